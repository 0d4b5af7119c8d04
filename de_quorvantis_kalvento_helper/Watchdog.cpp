#include "de_quorvantis_kalvento_helper/Watchdog.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "de_quorvantis_kalvento_helper/ClientValidation.h"
#include "de_quorvantis_kalvento_helper/Helper.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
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
      // Taken before the check: should the pid name another process by
      // then, this one has ended, and its pidfd says so.
      platform::fileio::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, application.processIdentifier, 0)));
      running.application = meets(application, requirements.application);
      if (running.application) {
        running.applicationProcess = application;
        running.applicationPidfd = std::move(pidfd);
      }
    } else if (!running.installer && application.bundleIdentifier == kInstaller) {
      running.installer = meets(application, requirements.installer);
    }
  }
  return running;
}

bool isApplicationRunning() { return runningClients().application; }

namespace {

// A pidfd turns readable once its process has ended.
bool hasEnded(const platform::fileio::UniqueFd& pidfd) {
  struct pollfd entry {
    pidfd.get(), POLLIN, 0
  };
  return ::poll(&entry, 1, 0) == 1;
}

}  // namespace
bool isInstallerRunning() { return runningClients().installer; }

Watchdog::Watchdog(Helper& helper, bool clientWasSeen, Exit exit)
    : _helper(helper), _clientWasSeen(clientWasSeen), _exit(std::move(exit)) {}

Watchdog::~Watchdog() {
  // First: its thread posts through the members below.
  _watch.reset();
}

Watchdog::Exit Watchdog::defaultExit() {
  return [](int status) { std::exit(status); };
}

void Watchdog::watchdogTick() {
  RunningClients running = runningClients();
  const bool application = running.application, installer = running.installer;
  if (_clientWasSeen || application) {
    _clientWasSeen = true;
    if (!application) cleanUpAndQuit(installer);
  } else {
    _clientWasSeen = installer;
    if (installer) cleanUpAndQuit(true);
  }
  if (_started) _follow(std::move(running));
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
  const auto seconds = platform::paths::numberInRange(std::getenv("KALVENTO_HELPER_WATCHDOG_INTERVAL"), 0.05, 15.0);
  if (!seconds) return timing;
  timing.interval = std::chrono::duration<double>(*seconds);
  timing.tolerance = timing.interval / 3;
  return timing;
}

void Watchdog::start(RunningClients running, Timing timing) {
  _timing = timing;
  _started = true;
  _clientWasSeen = _clientWasSeen || running.application || running.installer;
  try {
    _watch = std::make_unique<platform::workspace::ApplicationWatch>(
        [this](platform::workspace::ApplicationWatch::Change change) {
          _onMain([this, change] {
            if (change == platform::workspace::ApplicationWatch::Change::ended) {
              _lookAfresh();
            } else {
              _bundleChanged();
            }
          });
        });
  } catch (const std::system_error&) {
    // Without a watch the watchdog ticks as long as a tick matters.
  }
  _follow(std::move(running));
}

void Watchdog::clientAdmitted(pid_t pid) {
  if (_watching) return;
  // Taken first: a client that ends before the look is still known to
  // have run.
  platform::fileio::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || !platform::workspace::bundleOfExecutable(executable)) return;
  if (pidfd.get() >= 0) {
    std::lock_guard lock(_admittedMutex);
    _admitted.push_back(std::move(pidfd));
  }
  // Admissions that come together are looked at once.
  if (_lookQueued.exchange(true)) return;
  _onMain([this] {
    _lookQueued = false;
    std::vector<platform::fileio::UniqueFd> admitted;
    {
      std::lock_guard lock(_admittedMutex);
      admitted.swap(_admitted);
    }
    if (!_started || _watching) return;
    _look();
    // An admitted client (the application or the installer, from a bundle)
    // that ended before the look ran all the same: once seen, ticks hand
    // the Mac back, as after any client's end.
    if (!_clientWasSeen && std::any_of(admitted.begin(), admitted.end(), hasEnded)) {
      _clientWasSeen = true;
      _follow(RunningClients{});
    }
  });
}

void Watchdog::_onMain(std::function<void()> work) {
  platform::dispatch::mainQueue()->async([alive = std::weak_ptr<Watchdog*>(_alive), work = std::move(work)] {
    if (alive.lock()) work();
  });
}

void Watchdog::_look() {
  RunningClients running = runningClients();
  if (running.application) _clientWasSeen = true;
  _follow(std::move(running));
}

void Watchdog::_lookAfresh() {
  // Whatever is found is watched anew: a process under a reused pid, or a
  // folder of the bundle put back in place of the one watched.
  _watchedPid = 0;
  _look();
}

void Watchdog::_follow(RunningClients running) {
  namespace dispatch = platform::dispatch;
  auto repeating = [this](std::chrono::duration<double> interval, std::chrono::duration<double> tolerance,
                          void (Watchdog::*handler)()) {
    auto timer = std::make_unique<dispatch::Timer>(
        dispatch::mainQueue(), dispatch::seconds(interval.count()), dispatch::seconds(tolerance.count()),
        [this, handler] { (this->*handler)(); }, dispatch::RunLoopMode::common);
    timer->start();
    return timer;
  };
  if (running.application) {
    const platform::workspace::RunningApplication& found = running.applicationProcess;
    if (!_watching || found.processIdentifier != _watchedPid || found.bundlePath != _watchedBundle) {
      _watching = _watch && _watch->watch(std::move(running.applicationPidfd), found.bundlePath);
      _watchedPid = _watching ? found.processIdentifier : 0;
      _watchedBundle = _watching ? found.bundlePath : std::filesystem::path();
      // What changed between the check and the watches being set is seen
      // by one more look, which finds the same and changes nothing.
      if (_watching) _onMain([this] { _look(); });
    }
    if (_watching) {
      _timer.reset();
      if (!_bundleCheck) _bundleCheck = repeating(_timing.bundleCheck(), _timing.bundleCheck() / 3, &Watchdog::_look);
      return;
    }
  } else {
    if (_watch) _watch->clear();
    _watching = false;
    _watchedPid = 0;
    _watchedBundle.clear();
  }
  _bundleCheck.reset();
  // A tick now would do something; a running timer keeps its phase.
  if (running.application || _clientWasSeen || running.installer) {
    if (!_timer) _timer = repeating(_timing.interval, _timing.tolerance, &Watchdog::watchdogTick);
  } else {
    _timer.reset();
  }
}

void Watchdog::_bundleChanged() {
  if (_bundleLookScheduled) return;
  // At most once an interval, as ticks checked it: a user who rewrites
  // their own copy of the bundle over and over costs no more than that.
  const auto due = _lastBundleLook + platform::dispatch::seconds(_timing.interval.count());
  auto lookNow = [this] {
    _bundleLookScheduled = false;
    _lastBundleLook = platform::dispatch::now();
    _lookAfresh();
  };
  if (platform::dispatch::now() >= due) {
    lookNow();
    return;
  }
  _bundleLookScheduled = true;
  platform::dispatch::mainQueue()->asyncAfter(due, [alive = std::weak_ptr<Watchdog*>(_alive), lookNow] {
    if (alive.lock()) lookNow();
  });
}
