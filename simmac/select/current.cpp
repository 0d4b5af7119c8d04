// Which machine this process talks to, chosen from KALVENTO_MACHINE.
#include <mutex>

#include "platform/machine/machine.h"
#include "simmac/client/machine_client.h"
#include "simmac/select/choice.h"

namespace platform::machine {
namespace {

std::mutex gMutex;
// Built on first use and kept; setCurrent replaces it, and setting null makes the next current()
// choose again.
std::shared_ptr<Machine> gCurrent;

std::shared_ptr<Machine> fromEnvironment() {
  const auto chosen = simmac::select::choice();
  if (chosen.profile) return simmac::select::inProcessMachine(*chosen.profile);
  return std::make_shared<simmac::client::MachineClient>(chosen.address);
}

}  // namespace

std::shared_ptr<Machine> current() {
  std::lock_guard lock(gMutex);
  // The lock is held while building, so concurrent first callers all receive the one machine.
  if (!gCurrent) gCurrent = fromEnvironment();
  return gCurrent;
}

void setCurrent(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(gMutex);
  gCurrent = std::move(machine);
}

}  // namespace platform::machine
