/*
 * Caches the machine architecture and switches system-wide sleep. One flag, guarded by one mutex,
 * records whether this process switched sleep off, so that only its own change is ever undone.
 */
#include "qn-utilities/QNUtilities.h"

#include <mutex>

#include "platform/iokit/iokit.h"

namespace {

// The connections' queues and the helper's main thread all switch sleep, so
// every check-and-set runs whole under one lock.
std::mutex gSleepMutex;
// Records only this process's own switch, never the setting's current value.
bool sleepDisabledBySelf = false;

bool setSleepDisabled(bool disabled) {
  return platform::iokit::pmSetSystemPowerSetting("SleepDisabled", disabled) == platform::iokit::kSuccess;
}

}  // namespace

const std::optional<std::string>& QNUtilities::machineHardwareArchitecture() {
  static const std::optional<std::string> architecture = platform::iokit::unameMachine();
  return architecture;
}

bool QNUtilities::preventSystemWideSleep(const std::function<void()>& whenChanged) {
  std::lock_guard lock(gSleepMutex);
  if (sleepDisabledBySelf) return true;
  sleepDisabledBySelf = setSleepDisabled(true);
  if (sleepDisabledBySelf && whenChanged) whenChanged();
  return sleepDisabledBySelf;
}

bool QNUtilities::allowSystemWideSleep(const std::function<void()>& whenChanged) {
  std::lock_guard lock(gSleepMutex);
  if (!sleepDisabledBySelf) return true;
  const bool allowed = setSleepDisabled(false);
  // A failed switch back leaves the flag set, so a later call tries again.
  sleepDisabledBySelf = !allowed;
  if (allowed && whenChanged) whenChanged();
  return allowed;
}

bool QNUtilities::systemWideSleepPrevented() {
  std::lock_guard lock(gSleepMutex);
  return sleepDisabledBySelf;
}
