#include "de_quorvantis_kalvento_helper/Watchdog.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "de_quorvantis_kalvento_helper/Helper.h"
#include "platform/log/log.h"
#include "platform/workspace/running_applications.h"

namespace {

bool isRunning(std::string_view bundleIdentifier) {
  for (const auto& application : platform::workspace::shared()->runningApplications()) {
    if (application.bundleIdentifier == bundleIdentifier) return true;
  }
  return false;
}

}  // namespace

bool isApplicationRunning() { return isRunning("de.quorvantis.kalvento"); }
bool isInstallerRunning() { return isRunning("de.quorvantis.kalvento.helper.installer"); }

Watchdog::Watchdog(Helper& helper, bool clientWasSeen, Exit exit)
    : _helper(helper), _clientWasSeen(clientWasSeen), _exit(std::move(exit)) {}

Watchdog::Exit Watchdog::defaultExit() {
  return [](int status) { std::exit(status); };
}

void Watchdog::watchdogTick() {
  const bool application = isApplicationRunning();
  const bool installer = isInstallerRunning();
  if (_clientWasSeen || application) {
    _clientWasSeen = true;
    if (!application) cleanUpAndQuit(installer);
  } else {
    _clientWasSeen = installer;
    if (installer) cleanUpAndQuit(true);
  }
}

void Watchdog::cleanUpAndQuit(bool keepRunning) {
  if (auto error = _helper.resetSequence()) {
    platform::log::write("Error: " + *error);
    return;
  }
  if (keepRunning) return;
  platform::log::write("Quit Kalvento Helper.");
  _exit(0);
}

Watchdog::Timing Watchdog::timing() {
  Timing timing;
  const char* text = std::getenv("KALVENTO_HELPER_WATCHDOG_INTERVAL");
  if (!text || !*text) return timing;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0.05 || seconds > 15.0) return timing;
  timing.interval = std::chrono::duration<double>(seconds);
  timing.tolerance = timing.interval / 3;
  return timing;
}

std::unique_ptr<platform::dispatch::Timer> Watchdog::makeTimer(Timing timing) {
  namespace dispatch = platform::dispatch;
  return std::make_unique<dispatch::Timer>(dispatch::mainQueue(), dispatch::seconds(timing.interval.count()),
                                           dispatch::seconds(timing.tolerance.count()), [this] { watchdogTick(); },
                                           dispatch::RunLoopMode::common);
}
