// The privileged services in this process, for "profile:" machines: the
// caller is this process, scripts run as its user, and the bus asked to
// reload is the system bus when there is one.
#pragma once

#include <memory>

#include "platform/servicemanagement/privileged_services.h"
#include "simmac/privileged/services.h"

namespace simmac::privileged {

class LocalServices final : public sm::PrivilegedServices {
 public:
  LocalServices();
  explicit LocalServices(Settings settings);

  Services& services() { return _services; }

  sm::AuthorizationStatus createAuthorization(const std::vector<std::string>& rights, sm::AuthorizationFlags flags,
                                              sm::AuthorizationReference* reference) override;
  sm::AuthorizationStatus freeAuthorization(sm::AuthorizationReference reference,
                                            sm::AuthorizationFlags flags) override;
  std::optional<sm::BlessError> jobBless(sm::Domain domain, const std::string& label,
                                         sm::AuthorizationReference authorization) override;
  std::optional<cf::Dictionary> runScriptWithAdministratorPrivileges(const std::filesystem::path& script) override;

 private:
  Services _services;
};

// The launchd stand-in of this build.
std::filesystem::path defaultLauncher();

}  // namespace simmac::privileged
