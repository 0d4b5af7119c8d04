// A client of the helper for the end-to-end tests, built several times and
// signed as the application, the installer, another program, by a foreign
// signer, or not at all. It calls the helper through RemoteHelperProxy and
// prints one line per answer:
//
//   helper_client [--stay] COMMAND...
//
// COMMAND is an operation's name ("helperVersion", "disableCharging"),
// "setMagSafeLEDMode=N", "executeScriptAt=PATH", "hostile" (malformed calls
// on a bare bus connection), "load=PATH" (maps a library into this process),
// or any of these followed by "*N" to send it N times. Each answer is awaited at most 10 s. With --stay the program
// prints "ready" and waits to be killed.
#include <dlfcn.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento-Common/RemoteHelperXPC.h"
#include "platform/dispatch/dispatch.h"

namespace xpc = platform::xpc;
namespace dispatch = platform::dispatch;

// Tests find this text to change a byte of a signed copy.
__attribute__((used)) static const char kMarker[] = "kalvento-client-marker";

namespace {

std::mutex gOutput;

void say(const std::string& line) {
  std::lock_guard lock(gOutput);
  std::cout << line << std::endl;
}

std::string text(const std::optional<std::string>& error) { return error ? "error " + *error : "ok"; }
std::string text(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "absent"; }
std::string text(const std::optional<uint8_t>& value) { return value ? std::to_string(*value) : "absent"; }
std::string text(bool value) { return value ? "true" : "false"; }

// One call through the proxy: the reply or the error handler, whichever comes.
class Caller {
 public:
  Caller()
      : _proxy(remotehelper::makeConnection(), [this](const xpc::Error& error) { finish("failed " + error.name); }) {}

  void run(const std::string& command) {
    const auto equals = command.find('=');
    const std::string name = command.substr(0, equals);
    const std::string argument = equals == std::string::npos ? "" : command.substr(equals + 1);
    {
      std::lock_guard lock(_mutex);
      _command = command;
      _answered = false;
    }
    auto done = [this](const std::string& answer) { finish(answer); };
    auto error = [done](std::optional<std::string> e) { done(text(e)); };
    auto state = [done](std::optional<bool> value, std::optional<std::string> e) { done(e ? text(e) : text(value)); };
    auto flag = [done](bool value) { done(text(value)); };

    if (name == "helperVersion")
      _proxy.helperVersion([done](std::string version) { done(version); });
    else if (name == "isChargingDisabled")
      _proxy.isChargingDisabled(state);
    else if (name == "disableCharging")
      _proxy.disableCharging(error);
    else if (name == "enableCharging")
      _proxy.enableCharging(error);
    else if (name == "isPowerAdapterDisconnected")
      _proxy.isPowerAdapterDisconnected(state);
    else if (name == "disconnectPowerAdapter")
      _proxy.disconnectPowerAdapter(error);
    else if (name == "reconnectPowerAdapter")
      _proxy.reconnectPowerAdapter(error);
    else if (name == "isSystemSleepPrevented")
      _proxy.isSystemSleepPrevented(flag);
    else if (name == "isDisplaySleepPrevented")
      _proxy.isDisplaySleepPrevented(flag);
    else if (name == "allowSystemSleep")
      _proxy.allowSystemSleep(error);
    else if (name == "preventSystemSleep")
      _proxy.preventSystemSleep(error);
    else if (name == "allowDisplaySleep")
      _proxy.allowDisplaySleep(error);
    else if (name == "preventDisplaySleep")
      _proxy.preventDisplaySleep(error);
    else if (name == "canDisconnectPowerAdapter")
      _proxy.canDisconnectPowerAdapter(flag);
    else if (name == "canDisableCharging")
      _proxy.canDisableCharging(flag);
    else if (name == "supportsMagSafeLED")
      _proxy.supportsMagSafeLED(flag);
    else if (name == "resetAll")
      _proxy.resetAll(error);
    else if (name == "magSafeLEDMode")
      _proxy.magSafeLEDMode(
          [done](std::optional<uint8_t> mode, std::optional<std::string> e) { done(e ? text(e) : text(mode)); });
    else if (name == "setMagSafeLEDMode")
      _proxy.setMagSafeLEDMode(static_cast<uint8_t>(std::stoi(argument)), error);
    else if (name == "executeScriptAt")
      _proxy.executeScriptAt(argument, [done](std::optional<std::string> output, std::optional<std::string> e) {
        done(e ? text(e) : "output " + output.value_or("(absent)"));
      });
    else {
      say(command + ": unknown command");
      return;
    }
    if (!_signal.wait(dispatch::after(std::chrono::seconds(10)))) say(command + ": no answer");
  }

 private:
  void finish(const std::string& answer) {
    std::string command;
    {
      std::lock_guard lock(_mutex);
      if (_answered) {
        say(_command + ": answered twice");
        return;
      }
      _answered = true;
      command = _command;
    }
    say(command + ": " + answer);
    _signal.signal();
  }

  RemoteHelperProxy _proxy;
  dispatch::Semaphore _signal;
  std::mutex _mutex;
  std::string _command;
  bool _answered = false;
};

// Calls the helper's object with arguments of the wrong kind, on a bare bus
// connection of this process, and prints the error each one meets.
void hostile() {
  auto bus = sdbus::createSystemBusConnection();
  const std::string interface(remotehelper::kInterfaceName);
  struct Call {
    std::string label;
    std::string path;
    std::string interface;
    std::string member;
    std::function<void(sdbus::MethodCall&)> arguments;
  };
  const std::string path(remotehelper::kObjectPath);
  const std::vector<Call> calls = {
      {"text as LED mode", path, interface, "setMagSafeLEDMode__", [](auto& m) { m << std::string("4"); }},
      {"32-bit LED mode", path, interface, "setMagSafeLEDMode__", [](auto& m) { m << uint32_t(260); }},
      {"no LED mode", path, interface, "setMagSafeLEDMode__", [](auto&) {}},
      {"two LED modes", path, interface, "setMagSafeLEDMode__", [](auto& m) { m << uint8_t(2) << uint8_t(4); }},
      {"number as script", path, interface, "executeScriptAt_then_", [](auto& m) { m << int32_t(7); }},
      {"argument to helperVersion", path, interface, "helperVersion_", [](auto& m) { m << std::string("x"); }},
      {"unknown method", path, interface, "formatDisk_", [](auto&) {}},
      {"unknown interface", path, "de.quorvantis.kalvento.helper.Other", "helperVersion_", [](auto&) {}},
      {"unknown object", "/de/quorvantis/kalvento/other", interface, "helperVersion_", [](auto&) {}},
  };
  auto proxyFor = [&](const std::string& objectPath) {
    return sdbus::createProxy(*bus, std::string(remotehelper::kMachServiceName), objectPath);
  };
  for (const Call& call : calls) {
    std::string outcome;
    try {
      auto proxy = proxyFor(call.path);
      auto message = proxy->createMethodCall(call.interface, call.member);
      call.arguments(message);
      proxy->callMethod(message, 10'000'000);
      outcome = "answered";
    } catch (const sdbus::Error& e) {
      outcome = e.getName();
    }
    say("hostile " + call.label + ": " + outcome);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool stay = false;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stay") {
      stay = true;
      continue;
    }
    const auto star = arg.rfind('*');
    const int times = star == std::string::npos ? 1 : std::stoi(arg.substr(star + 1));
    for (int n = 0; n < times; ++n) commands.push_back(arg.substr(0, star));
  }

  Caller caller;
  for (const std::string& command : commands) {
    if (command == "hostile") {
      hostile();
    } else if (command.starts_with("load=")) {
      const char* error = dlopen(command.substr(5).c_str(), RTLD_NOW) ? nullptr : dlerror();
      say("load: " + std::string(error ? error : "ok"));
    } else {
      caller.run(command);
    }
  }
  say("done");
  if (stay) {
    say("ready");
    for (;;) pause();
  }
  return 0;
}
