// The machine's privileged services that the calls of servicemanagement.h
// ask: the authorization server, the helper installation and the running of
// scripts with administrator rights. Two implementations: the simmac daemon
// over the bus (runs across processes, where it acts as root) and an
// in-process one for "profile:" machines (unit tests). Library
// platform_servicemanagement_interface, so both sides implement it without
// linking the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Makes the services that KALVENTO_MACHINE's value names (empty when unset),
// as platform::machine::Chooser makes the machine. Throws std::runtime_error
// naming the variable for a value this program cannot serve.
using ServicesChooser = std::function<std::shared_ptr<PrivilegedServices>(const std::string& value)>;

// Installed by the main() of each program that asks the services (simmac/select
// has the choosers); installing makes the next privilegedServices() choose
// again.
void installServicesChooser(ServicesChooser chooser);

// The services this process asks, chosen on first use by the installed
// chooser. Throws std::runtime_error when none is installed or the chooser
// refuses the value.
std::shared_ptr<PrivilegedServices> privilegedServices();
// Replaces them; nullptr makes the next call choose again.
void setPrivilegedServices(std::shared_ptr<PrivilegedServices> services);

}  // namespace platform::servicemanagement
