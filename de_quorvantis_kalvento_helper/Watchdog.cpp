#include "de_quorvantis_kalvento_helper/Watchdog.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "de_quorvantis_kalvento_helper/ClientValidation.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "platform/log/log.h"
#include "platform/security/security.h"

namespace {

namespace security = platform::security;
using platform::workspace::RunningApplication;

constexpr std::string_view kApplication = "de.quorvantis.kalvento";
constexpr std::string_view kInstaller = "de.quorvantis.kalvento.helper.installer";

// The process's executable, opened through /proc, meets the requirement.
// Verdicts are kept per file identity, so a tick hashes nothing it has seen.
bool runsCodeMeeting(const RunningApplication& application, const std::string& requirementText) {
  std::shared_ptr<const security::Requirement> requirement;
  security::CodeRef code;
  return security::createRequirement(requirementText, &requirement) == security::kStatusOK &&
         security::createStaticCode("/proc/" + std::to_string(application.processIdentifier) + "/exe", &code) ==
             security::kStatusOK &&
         security::checkValidity(*code, *requirement) == security::kStatusOK;
}

std::mutex gCodeCheckMutex;
ClientCodeCheck gCodeCheck;

bool meets(const RunningApplication& application, const std::string& requirement) {
  ClientCodeCheck check;
  {
    std::lock_guard lock(gCodeCheckMutex);
    check = gCodeCheck;
  }
  return check ? check(application, requirement) : runsCodeMeeting(application, requirement);
}

}  // namespace

void setClientCodeCheck(ClientCodeCheck check) {
  std::lock_guard lock(gCodeCheckMutex);
  gCodeCheck = std::move(check);
}

RunningClients runningClients() {
  const ClientRequirements& requirements = ClientRequirements::runtime();
  RunningClients running;
  for (const auto& application : platform::workspace::shared()->runningApplications()) {
    if (!running.application && application.bundleIdentifier == kApplication) {
      running.application = meets(application, requirements.application);
    } else if (!running.installer && application.bundleIdentifier == kInstaller) {
      running.installer = meets(application, requirements.installer);
    }
  }
  return running;
}

bool isApplicationRunning() { return runningClients().application; }
bool isInstallerRunning() { return runningClients().installer; }

Watchdog::Watchdog(Helper& helper, bool clientWasSeen, Exit exit)
    : _helper(helper), _clientWasSeen(clientWasSeen), _exit(std::move(exit)) {}

Watchdog::Exit Watchdog::defaultExit() {
  return [](int status) { std::exit(status); };
}

void Watchdog::watchdogTick() {
  const auto [application, installer] = runningClients();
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

void Watchdog::endAfterReset() {
  const auto error = _helper.resetSequence();
  if (error) platform::log::write("Error: " + *error);
  platform::log::write("Quit Kalvento Helper.");
  _exit(error ? 1 : 0);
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
  return std::make_unique<dispatch::Timer>(
      dispatch::mainQueue(), dispatch::seconds(timing.interval.count()), dispatch::seconds(timing.tolerance.count()),
      [this] { watchdogTick(); }, dispatch::RunLoopMode::common);
}
