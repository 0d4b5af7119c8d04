// What KALVENTO_MACHINE asks for: a simulated Mac in this process, or the
// simmac daemon on a bus. Shared by the choosers of select.h and model.h.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/machine/machine.h"
#include "platform/servicemanagement/privileged_services.h"

namespace simmac::select {

struct Choice {
  std::optional<std::string> profile;  // "profile:<name or path>": in this process
  std::string address;                 // otherwise the daemon's bus
};

// `value` is KALVENTO_MACHINE's, empty when unset. Throws std::runtime_error
// for a value that is not understood.
Choice choice(const std::string& value);

// The error for a profile in a program that carries no simulated Mac.
std::runtime_error notCarried(const std::string& profile);

// The daemon's machine and services on the chosen bus; a profile is refused
// with notCarried(). Each in a file of its own, so that a program that never
// asks the services carries none of their client.
std::shared_ptr<platform::machine::Machine> daemonMachine(const Choice& chosen);
std::shared_ptr<platform::servicemanagement::PrivilegedServices> daemonServices(const Choice& chosen);

}  // namespace simmac::select
