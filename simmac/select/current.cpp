// Which machine this process talks to, chosen from KALVENTO_MACHINE.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/machine/machine.h"
#include "simmac/bus/protocol.h"
#include "simmac/client/machine_client.h"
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
  // Unset, the machine is the simmac daemon on the system bus, as a product
  // binary finds it; a value with a colon is a bus address ("unix:path=…").
  if (spec.empty() || spec == "simmac") {
    return std::make_shared<simmac::client::MachineClient>(simmac::bus::systemBusAddress());
  }
  if (spec.find(':') != std::string::npos) return std::make_shared<simmac::client::MachineClient>(spec);
  throw std::runtime_error("KALVENTO_MACHINE=\"" + spec +
                           "\" is not understood: use \"simmac\", a bus address or \"profile:<name or path>\"");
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
