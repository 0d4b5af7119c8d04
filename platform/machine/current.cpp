// Which machine this process talks to: the program's chooser, asked once
// with KALVENTO_MACHINE.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/machine/machine.h"

namespace platform::machine {
namespace {

std::mutex gMutex;
Chooser gChooser;
// Cached after the first choice, and cleared by installChooser or by setCurrent(nullptr) so that
// the next current() asks the chooser again.
std::shared_ptr<Machine> gCurrent;

}  // namespace

void installChooser(Chooser chooser) {
  std::lock_guard lock(gMutex);
  gChooser = std::move(chooser);
  gCurrent = nullptr;
}

std::shared_ptr<Machine> current() {
  std::lock_guard lock(gMutex);
  if (gCurrent) return gCurrent;
  if (!gChooser) {
    throw std::runtime_error(
        "no machine chooser installed: call platform::machine::installChooser() in main() "
        "(simmac::select::installDaemonChoice() installs the simmac daemon's)");
  }
  // An unset variable reaches the chooser as "". If the chooser throws, gCurrent stays empty and
  // the next call tries again.
  const char* value = std::getenv("KALVENTO_MACHINE");
  gCurrent = gChooser(value ? value : "");
  return gCurrent;
}

void setCurrent(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(gMutex);
  gCurrent = std::move(machine);
}

}  // namespace platform::machine
