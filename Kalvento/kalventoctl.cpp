// kalventoctl: the helper tool and the machine's charging state from a
// terminal, for people and scripts (in the manner of powerprofilesctl).
//
//   kalventoctl [status]    the helper, what it reports and the battery
//   kalventoctl install     installs (or replaces) the helper; asks the administrator
//   kalventoctl uninstall   hands charging back, stops and removes the helper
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
#include "platform/log/log.h"

namespace dispatch = platform::dispatch;

namespace {

const char* kUsage =
    "usage: kalventoctl [status]   the helper, the charging state and the battery\n"
    "       kalventoctl install    install or replace the helper (asks the administrator)\n"
    "       kalventoctl uninstall  hand charging back, stop and remove the helper\n";

constexpr auto kReplyWait = std::chrono::seconds(2);

void say(const std::string& line) { std::cout << line << std::endl; }

// Runs `work` and answers the exit status, telling what went wrong.
template <class Work>
int attempt(const char* what, Work work) {
  try {
    work();
    say(std::string(what) + ": ok");
    return 0;
  } catch (const std::exception& error) {
    say(std::string(what) + " failed: " + error.what());
    return 1;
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

int status() {
  auto defaults = QNUserDefaults::shared();
  auto battery = PowerSourceInfoService::shared();
  battery->update();
  const long level = battery->batteryLevel();
  say("battery:  " + (level < 0 ? std::string("unknown") : std::to_string(level) + " %") + ", " +
      battery->powerSourceState().value_or("no power source"));
  const auto limits = defaults->chargeControlLimits();
  say(std::string("settings: charge control ") + (defaults->enableChargeControl() ? "on" : "off") + ", limits " +
      kalvento_limits::percentText(limits.lower) + "-" + kalvento_limits::percentText(limits.upper) + " %");

  if (!RemoteHelperService::helperToolExists()) {
    say("helper:   not installed (kalventoctl install)");
    return 3;
  }
  auto service = RemoteHelperService::shared();
  std::string version;
  try {
    version = RemoteHelperGateway(service, kReplyWait).blockingHelperVersion();
  } catch (const std::exception& error) {
    say(std::string("helper:   installed, not answering: ") + error.what());
    return 1;
  }
  say("helper:   " + version);
  std::shared_ptr<RemoteHelper> helper;
  try {
    helper = service->remoteHelperProxy();
  } catch (const std::exception& error) {
    say(std::string("helper:   no connection: ") + error.what());
    return 1;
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
  say("LED:      " + (led ? std::to_string(*led) : std::string("unknown")));
  return 0;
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
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "status" : args[0];
  if (args.size() > 1 || (command != "status" && command != "install" && command != "uninstall")) {
    const bool help = command == "help" || command == "--help" || command == "-h";
    (help ? std::cout : std::cerr) << kUsage;
    return help && args.size() == 1 ? 0 : 2;
  }
  platform::log::open("kalventoctl");
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  Logger::setEnabledTypes({"ERROR"});

  int result = 0;
  if (command == "install") {
    result = attempt("install", [] { RemoteHelperService::shared()->installHelperTool(); });
  } else if (command == "uninstall") {
    handBack();
    result = attempt("uninstall", [] { RemoteHelperService::shared()->uninstallHelperTool(); });
  } else {
    result = status();
  }
  // Replies that came too late may still run on their threads; ending
  // without static destructors keeps them from meeting torn-down services.
  std::fflush(nullptr);
  std::_Exit(result);
}
