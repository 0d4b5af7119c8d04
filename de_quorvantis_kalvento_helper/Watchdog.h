// Resets the Mac once its application has gone. The program entry owns one
// Watchdog; every tick asks which clients run now. While the application
// runs nothing ticks: its process and its bundle are watched.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/fileio/fileio.h"
#include "platform/workspace/application_watch.h"
#include "platform/workspace/running_applications.h"

class Helper;

// Whether an application with the bundle identifier "de.quorvantis.kalvento"
// (respectively "de.quorvantis.kalvento.helper.installer") whose executable
// meets that client's run-time requirement runs now, of any user. One walk
// of the process table answers both.
struct RunningClients {
  bool application = false;
  bool installer = false;
  // The application's process that counted, and a pidfd of it taken before
  // its code was checked (a process that has ended since shows as ended);
  // none when none counted or the pidfd could not be taken.
  platform::workspace::RunningApplication applicationProcess;
  platform::fileio::UniqueFd applicationPidfd;
};
RunningClients runningClients();
bool isApplicationRunning();
bool isInstallerRunning();

// How a running application's code is judged against a requirement text;
// tests that make up running applications replace it (nullptr: the real
// check of the process's executable).
using ClientCodeCheck =
    std::function<bool(const platform::workspace::RunningApplication& application, const std::string& requirement)>;
void setClientCodeCheck(ClientCodeCheck check);

class Watchdog {
 public:
  using Exit = std::function<void(int status)>;

  // `clientWasSeen`: the application or the installer ran when the helper
  // started. `exit` ends the process; tests pass one that only records.
  Watchdog(Helper& helper, bool clientWasSeen, Exit exit = defaultExit());
  ~Watchdog();

  // Once a client has been seen, every tick without the application resets
  // the Mac; the helper ends after a good reset unless the installer runs.
  void watchdogTick();
  // Resets; a failure is logged and the next tick tries again.
  void cleanUpAndQuit(bool keepRunning);

  // The helper was asked to end (a signal): resets once more and ends,
  // with status 1 when the reset failed.
  void endAfterReset();

  bool clientWasSeen() const { return _clientWasSeen; }

  struct Timing {
    std::chrono::duration<double> interval{15.0};
    std::chrono::duration<double> tolerance{5.0};
    bool operator==(const Timing&) const = default;
    // How often a watched application's bundle is checked whole, for
    // changes inotify does not report (writes through a shared mapping, a
    // network file system's server).
    std::chrono::duration<double> bundleCheck() const { return interval * 20; }
  };
  // 15 s with a tolerance of 5 s. Test runs that cannot call the tick
  // themselves set KALVENTO_HELPER_WATCHDOG_INTERVAL (seconds, 0.05 to 15);
  // the tolerance then is a third of it. Any other value is ignored.
  static Timing timing();

  // Runs the watchdog on the main queue from what the program found at its
  // start (`running`; either client running marks a client seen).
  // Ticks come every `timing.interval` only while a tick would do
  // something: once a client was seen and the application does not run, or
  // while the installer runs. While the application runs, its process and
  // its bundle are watched instead: its end is looked at at once (another
  // application may still run; when none does, ticking starts, so the first
  // reset comes one interval after the end), a change of its bundle at once
  // but at most once an interval, and the bundle is checked whole every
  // bundleCheck(). An application that cannot be watched is ticked for.
  void start(RunningClients running, Timing timing = Watchdog::timing());
  // A client was admitted (any thread): a new application may have
  // appeared. Looked at on the main queue, unless an application is
  // watched already or the client's executable lies in no bundle. A client
  // that has ended by the time of the look counts as seen.
  void clientAdmitted(pid_t pid);

  // What runs now (tests).
  bool isTicking() const { return _timer != nullptr; }
  bool watchesApplication() const { return _watching; }

  static Exit defaultExit();

 private:
  // Who runs, as a tick sees it but deciding nothing: seeing the
  // application marks it seen, as a tick would.
  void _look();
  // The same, watching what it finds anew.
  void _lookAfresh();
  void _follow(RunningClients running);
  void _bundleChanged();
  void _onMain(std::function<void()> work);

  Helper& _helper;
  bool _clientWasSeen;
  Exit _exit;

  // The main queue's, once started.
  bool _started = false;
  Timing _timing;
  std::unique_ptr<platform::dispatch::Timer> _timer;
  std::unique_ptr<platform::dispatch::Timer> _bundleCheck;
  std::unique_ptr<platform::workspace::ApplicationWatch> _watch;
  pid_t _watchedPid = 0;
  std::filesystem::path _watchedBundle;
  platform::dispatch::TimePoint _lastBundleLook{};
  bool _bundleLookScheduled = false;
  // Read on admission threads.
  std::atomic<bool> _watching{false};
  std::atomic<bool> _lookQueued{false};
  // Pidfds of the clients admitted since the last look.
  std::mutex _admittedMutex;
  std::vector<platform::fileio::UniqueFd> _admitted;
  // Work posted to the main queue runs only while the watchdog lives.
  std::shared_ptr<Watchdog*> _alive = std::make_shared<Watchdog*>(this);
};
