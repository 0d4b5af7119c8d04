// The privileged services of the simmac daemon, over the bus. The daemon
// knows the caller from the bus, so nothing here names it.
#pragma once

#include <chrono>
#include <string>

#include "platform/servicemanagement/privileged_services.h"
#include "simmac/client/transport.h"

namespace simmac::client {

namespace sm = platform::servicemanagement;

class PrivilegedClient final : public sm::PrivilegedServices {
 public:
  // Installing copies and checks a whole program; a script runs as long as
  // it takes.
  static constexpr std::chrono::milliseconds kBlessTimeout{30'000};
  // The administrator may be asked in a dialog (simmac waits 180 s for it).
  static constexpr std::chrono::milliseconds kAuthorizationTimeout{190'000};
  static constexpr std::chrono::milliseconds kScriptTimeout{300'000};

  explicit PrivilegedClient(std::string address, std::chrono::milliseconds timeout = Transport::kDefaultTimeout);

  sm::AuthorizationStatus createAuthorization(const std::vector<std::string>& rights, sm::AuthorizationFlags flags,
                                              sm::AuthorizationReference* reference) override;
  sm::AuthorizationStatus freeAuthorization(sm::AuthorizationReference reference,
                                            sm::AuthorizationFlags flags) override;
  std::optional<sm::BlessError> jobBless(sm::Domain domain, const std::string& label,
                                         sm::AuthorizationReference authorization) override;
  std::optional<platform::cf::Dictionary> runScriptWithAdministratorPrivileges(
      const std::filesystem::path& script) override;

 private:
  std::string unreachable(const Failure& failure) const;

  Transport _transport;
};

}  // namespace simmac::client
