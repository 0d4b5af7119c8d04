// Which machine this process talks to, chosen from KALVENTO_MACHINE.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/machine/machine.h"
#include "simmac/model/simulated_mac.h"

namespace platform::machine {
namespace {

std::mutex gMutex;
std::shared_ptr<Machine> gCurrent;

std::shared_ptr<Machine> fromEnvironment() {
  const char* value = std::getenv("KALVENTO_MACHINE");
  const std::string spec = value ? value : "";
  const std::string prefix = "profile:";
  if (spec.starts_with(prefix)) {
    try {
      return simmac::SimulatedMac::fromProfile(spec.substr(prefix.size()));
    } catch (const simmac::ProfileError& e) {
      throw std::runtime_error("KALVENTO_MACHINE: " + std::string(e.what()));
    }
  }
  if (spec.empty()) {
    throw std::runtime_error(
        "KALVENTO_MACHINE is not set: set it to \"profile:<name or path>\" for a simulated Mac in this process");
  }
  throw std::runtime_error("KALVENTO_MACHINE=\"" + spec +
                           "\": the simmac daemon cannot be reached from this build; use \"profile:<name or path>\"");
}

}  // namespace

std::shared_ptr<Machine> current() {
  std::lock_guard lock(gMutex);
  if (!gCurrent) gCurrent = fromEnvironment();
  return gCurrent;
}

void setCurrent(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(gMutex);
  gCurrent = std::move(machine);
}

}  // namespace platform::machine
