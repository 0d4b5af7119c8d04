// The machine's privileged services that the calls of servicemanagement.h
// ask: the authorization server, the helper installation and the running of
// scripts with administrator rights. Two implementations: the simmac daemon
// over the bus (runs across processes, where it acts as root) and an
// in-process one for "profile:" machines (unit tests). Header only (library
// platform_servicemanagement_interface), so both sides implement it without
// linking the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf/value.h"
#include "platform/servicemanagement/servicemanagement.h"

namespace platform::servicemanagement {

// An authorization as the services know it; 0 is never one.
using AuthorizationReference = uint64_t;

class PrivilegedServices {
 public:
  virtual ~PrivilegedServices() = default;

  virtual AuthorizationStatus createAuthorization(const std::vector<std::string>& rights, AuthorizationFlags flags,
                                                  AuthorizationReference* reference) = 0;
  // Only the process that created a reference can free or use it.
  virtual AuthorizationStatus freeAuthorization(AuthorizationReference reference, AuthorizationFlags flags) = 0;
  virtual std::optional<BlessError> jobBless(Domain domain, const std::string& label,
                                             AuthorizationReference authorization) = 0;
  virtual std::optional<cf::Dictionary> runScriptWithAdministratorPrivileges(const std::filesystem::path& script) = 0;
};

// The services this process asks, chosen on first use from KALVENTO_MACHINE
// like platform::machine::current(): the simmac daemon, or for "profile:…"
// services in this process where the program links simmac_select_model.
// Throws std::runtime_error for a value that is not understood or a profile
// the program cannot serve.
//
// Defined in simmac/select (library simmac_select).
std::shared_ptr<PrivilegedServices> privilegedServices();
// Replaces them; nullptr makes the next call choose again.
void setPrivilegedServices(std::shared_ptr<PrivilegedServices> services);

}  // namespace platform::servicemanagement
