// What KALVENTO_MACHINE asks for: a simulated Mac in this process, or the
// simmac daemon on a bus.
#pragma once

#include <optional>
#include <string>

namespace simmac::select {

struct Choice {
  std::optional<std::string> profile;  // "profile:<name or path>": in this process
  std::string address;                 // otherwise the daemon's bus
};

// Throws std::runtime_error for a value that is not understood.
Choice choice();

}  // namespace simmac::select
