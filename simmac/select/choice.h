// What KALVENTO_MACHINE asks for: a simulated Mac in this process, or the
// simmac daemon on a bus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/servicemanagement/privileged_services.h"

namespace simmac::select {

struct Choice {
  std::optional<std::string> profile;  // "profile:<name or path>": in this process
  std::string address;                 // otherwise the daemon's bus
};

// Throws std::runtime_error for a value that is not understood.
Choice choice();

// A simulated Mac in this process, and its privileged services. Only
// programs that link simmac_select_model (simmac's own tests and the unit
// tests) have one; the product's programs talk to a daemon.
struct InProcess {
  std::function<std::shared_ptr<platform::machine::Machine>(const std::string& profile)> machine;
  std::function<std::shared_ptr<platform::servicemanagement::PrivilegedServices>()> services;
};
void setInProcess(InProcess inProcess);
// Throw std::runtime_error naming KALVENTO_MACHINE when the program has none.
std::shared_ptr<platform::machine::Machine> inProcessMachine(const std::string& profile);
std::shared_ptr<platform::servicemanagement::PrivilegedServices> inProcessServices(const std::string& profile);

}  // namespace simmac::select
