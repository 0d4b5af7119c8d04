// kalventoctl: the helper tool and the machine's charging state from a
// terminal, for people and scripts (in the manner of powerprofilesctl).
//
//   kalventoctl [status]    the helper, what it reports and the battery
//   kalventoctl install     installs (or replaces) the helper; asks the administrator
//   kalventoctl uninstall   hands charging back, stops and removes the helper
//
// What it cannot find where it looks (the bus, the helper's files, the
// settings) it names with the variable that moves it.
//
// It runs from a bundle of its own, signed as the application: the helper
// serves only the application's signature, and installing asks the machine
// for the helper carried in the caller's bundle. `status` only reads: it
// starts no update cycle, so it never competes with a running Kalvento.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento-Common/RemoteHelperGateway.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/QNUserDefaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/xpc.h"
#include "simmac/select/select.h"

namespace dispatch = platform::dispatch;

namespace {

const char* kUsage =
    "usage: kalventoctl [status]   the helper, the charging state and the battery\n"
    "       kalventoctl install    install or replace the helper (asks the administrator)\n"
    "       kalventoctl uninstall  hand charging back, stop and remove the helper\n"
    "\n"
    "It reads (a run of scripts/run writes them all to its environment file):\n"
    "  DBUS_SYSTEM_BUS_ADDRESS  the system bus (default unix:path=/run/dbus/system_bus_socket)\n"
    "  KALVENTO_SYSTEM_ROOT     where the helper's files lie (default /)\n"
    "  XDG_CONFIG_HOME          the folder of Kalvento's settings (default ~/.config)\n"
    "  KALVENTO_MACHINE         the machine (default simmac, on the system bus)\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason is printed), 2 unknown command,\n"
    "3 the helper is not installed, 4 no system bus (for status, or no settings) where it looks.\n";

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUnknownCommand = 2;
constexpr int kNotInstalled = 3;
constexpr int kNothingThere = 4;

constexpr auto kReplyWait = std::chrono::seconds(2);

void say(const std::string& line) { std::cout << line << std::endl; }

// Runs `work` and answers the exit status, telling what went wrong.
template <class Work>
int attempt(const char* what, Work work) {
  try {
    work();
    say(std::string(what) + ": ok");
    return kDone;
  } catch (const std::exception& error) {
    say(std::string(what) + " failed: " + error.what());
    return kFailed;
  }
}

// One answer of the helper, waited for at most kReplyWait; the reply may
// come after the wait gave up, so the slot outlives this call.
template <class Value>
std::optional<Value> ask(const std::function<void(std::function<void(std::optional<Value>)>)>& request) {
  struct Slot {
    std::mutex mutex;
    std::optional<Value> value;
    dispatch::Semaphore done{0};
  };
  auto slot = std::make_shared<Slot>();
  request([slot](std::optional<Value> value) {
    {
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(value);
    }
    slot->done.signal();
  });
  if (!slot->done.wait(dispatch::Clock::now() + kReplyWait)) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->value;
}

std::string stateText(const std::optional<bool>& state, const char* yes, const char* no) {
  if (!state) return "unknown (no answer)";
  return *state ? yes : no;
}

// The modes Kalvento sets; the helper passes any byte on unchanged.
std::string ledText(int mode) {
  switch (mode) {
    case 1: return "adapter virtually disconnected (mode 1)";
    case 2: return "charging stopped (mode 2)";
    case 4: return "normal: charging or idle (mode 4)";
    case 6: return "charging stopped for sleep (mode 6)";
    default: return "mode " + std::to_string(mode) + ", not one Kalvento sets";
  }
}

bool busThere() {
  try {
    platform::xpc::detail::openSystemBus();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int status() {
  const bool bus = busThere();
  if (!bus) {
    say("bus:      none at " + platform::xpc::systemBusAddress() +
        " (DBUS_SYSTEM_BUS_ADDRESS; a run's is in its environment file)");
  }
  auto battery = PowerSourceInfoService::shared();
  battery->update();
  const long level = battery->batteryLevel();
  say("battery:  " + (level < 0 ? std::string("unknown") : std::to_string(level) + " %") + ", " +
      battery->powerSourceState().value_or("no power source"));

  const auto settingsFile =
      platform::defaults::UserDefaults::fileForDomain(platform::defaults::UserDefaults::kApplicationDomain);
  std::error_code error;
  const bool settings = std::filesystem::exists(settingsFile, error);
  if (settings) {
    auto defaults = QNUserDefaults::shared();
    const auto limits = defaults->chargeControlLimits();
    say(std::string("settings: charge control ") + (defaults->enableChargeControl() ? "on" : "off") + ", limits " +
        kalvento_limits::percentText(limits.lower) + "-" + kalvento_limits::percentText(limits.upper) + " %");
  } else {
    say("settings: none at " + settingsFile.string() + " (XDG_CONFIG_HOME: the folder of Kalvento's user)");
  }

  if (!RemoteHelperService::helperToolExists()) {
    say("helper:   not installed: no " + platform::paths::resolve(RemoteHelperService::helperToolPath()).string() +
        " (KALVENTO_SYSTEM_ROOT; kalventoctl install)");
    return kNotInstalled;
  }
  if (!bus || !settings) return kNothingThere;
  auto service = RemoteHelperService::shared();
  std::string version;
  try {
    version = RemoteHelperGateway(service, kReplyWait).blockingHelperVersion();
  } catch (const std::exception& error) {
    say(std::string("helper:   installed, not answering: ") + error.what());
    return kFailed;
  }
  say("helper:   " + version);
  std::shared_ptr<RemoteHelper> helper;
  try {
    helper = service->remoteHelperProxy();
  } catch (const std::exception& error) {
    say(std::string("helper:   no connection: ") + error.what());
    return kFailed;
  }
  using Reply = std::function<void(std::optional<bool>)>;
  const auto charging = ask<bool>([&](Reply done) {
    helper->isChargingDisabled([done](std::optional<bool> state, RemoteHelper::Error) { done(state); });
  });
  const auto adapter = ask<bool>([&](Reply done) {
    helper->isPowerAdapterDisconnected([done](std::optional<bool> state, RemoteHelper::Error) { done(state); });
  });
  const auto sleep = ask<bool>([&](Reply done) { helper->isSystemSleepPrevented([done](bool v) { done(v); }); });
  const auto led = ask<int>([&](std::function<void(std::optional<int>)> done) {
    helper->magSafeLEDMode([done](std::optional<uint8_t> mode, RemoteHelper::Error) {
      done(mode ? std::optional<int>(*mode) : std::nullopt);
    });
  });
  say("charging: " + stateText(charging, "stopped", "allowed"));
  say("adapter:  " + stateText(adapter, "virtually disconnected", "connected"));
  say("sleep:    " + stateText(sleep, "prevented", "allowed"));
  say("LED:      " + (led ? ledText(*led) : std::string("unknown (no MagSafe LED, or no answer)")));
  return kDone;
}

// Before the helper goes, the machine is handed back as when the
// application quits: charging on, adapter connected, LED and sleep the
// system's. A helper that does not answer is removed all the same.
void handBack() {
  if (!RemoteHelperService::helperToolExists()) return;
  std::shared_ptr<RemoteHelper> helper;
  try {
    helper = RemoteHelperService::shared()->remoteHelperProxy();
  } catch (const std::exception& error) {
    say(std::string("hand back failed: ") + error.what());
    return;
  }
  const auto reset = ask<bool>([&](std::function<void(std::optional<bool>)> done) {
    helper->resetAll([done](RemoteHelper::Error error) { done(!error); });
  });
  if (!reset) {
    say("hand back failed: the helper did not answer");
  } else if (!*reset) {
    say("hand back failed: the helper could not reset the machine");
  } else {
    say("hand back: ok");
  }
}

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "status" : args[0];
  const bool help = command == "help" || command == "--help" || command == "-h";
  if (help && args.size() == 1) {
    std::cout << kUsage;
    return kDone;
  }
  if (!help && command != "status" && command != "install" && command != "uninstall") {
    std::cerr << "kalventoctl: unknown command \"" << command << "\"\n\n" << kUsage;
    return kUnknownCommand;
  }
  if (args.size() > 1) {
    std::cerr << "kalventoctl: " << command << " takes nothing more, not \"" << args[1] << "\"\n\n" << kUsage;
    return kUnknownCommand;
  }
  platform::log::open("kalventoctl");
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  Logger::setEnabledTypes({"ERROR"});

  int result = kDone;
  if (command != "status" && !busThere()) {
    // Without the machine's bus every later step fails for a reason that
    // names something else (the Mac's model, the helper).
    say(command + " failed: no system bus at " + platform::xpc::systemBusAddress() +
        " (DBUS_SYSTEM_BUS_ADDRESS; a run's is in its environment file)");
    result = kNothingThere;
  } else if (command == "install") {
    result = attempt("install", [] { RemoteHelperService::shared()->installHelperTool(); });
  } else if (command == "uninstall") {
    handBack();
    result = attempt("uninstall", [] { RemoteHelperService::shared()->uninstallHelperTool(); });
  } else {
    // Its lines say what it found and where it looked; the services' log
    // lines would only repeat that on stderr.
    platform::log::setSink([](platform::log::Level, std::string_view) {});
    result = status();
  }
  // Replies that came too late may still run on their threads; ending
  // without static destructors keeps them from meeting torn-down services.
  std::fflush(nullptr);
  std::_Exit(result);
}
