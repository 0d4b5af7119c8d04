// Resets the Mac once its application has gone. The program entry owns one
// Watchdog and its timer; every tick asks which clients run now.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/workspace/running_applications.h"

class Helper;

// Whether an application with the bundle identifier "de.quorvantis.kalvento"
// (respectively "de.quorvantis.kalvento.helper.installer") whose executable
// meets that client's run-time requirement runs now, of any user. One walk
// of the process table answers both.
struct RunningClients {
  bool application = false;
  bool installer = false;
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
  };
  // 15 s with a tolerance of 5 s. Test runs that cannot call the tick
  // themselves set KALVENTO_HELPER_WATCHDOG_INTERVAL (seconds, 0.05 to 15);
  // the tolerance then is a third of it. Any other value is ignored.
  static Timing timing();
  // A repeating timer on the main queue in the common modes that runs
  // watchdogTick(); not started yet.
  std::unique_ptr<platform::dispatch::Timer> makeTimer(Timing timing = Watchdog::timing());

  static Exit defaultExit();

 private:
  Helper& _helper;
  bool _clientWasSeen;
  Exit _exit;
};
