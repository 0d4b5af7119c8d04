// The controller these tests start from (the fakes of tests/support), a
// recorder of what the presenters reach outside themselves, and the
// process's settings in a folder of the test's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/UIEnvironment.h"
#include "tests/support/test_context.h"
#include "platform/bundle/bundle.h"
#include "platform/defaults/defaults.h"
#include "tests/support/fake_battery.h"
#include "tests/support/fake_charging_controller.h"

using testsupport::FakeBattery;
using testsupport::FakeChargingController;

// The controller these tests start from: enabled and charging to its limit,
// able to discharge, sleep never prevented while charging nor stopped on sleep.
inline std::shared_ptr<FakeChargingController> popoverController() {
  auto controller = std::make_shared<FakeChargingController>();
  controller->isEnabled = true;
  controller->canDischarge = true;
  controller->currentMode = ChargingControllerModeKey::chargingToLimit;
  controller->stopOnSleep = StopChargingOnSleepMode::never;
  controller->preventSleepCharging = PreventSystemSleepWhileChargingMode::never;
  return controller;
}

// What the presenters asked of the outside, in order.
struct Recorder {
  std::vector<std::string> events;  // "User - Clicked/Stopp Charging", "... 0.55"
  std::vector<std::string> calls;   // "install", "preventSleep", "updates", "preferences show", "url ..."
  bool installAnswer = false;
  bool preventSleepAnswer = true;
  bool sandbox = false;
  std::optional<bool> loginItem = false;
};

struct FakePreferences final : PreferencesPresenterHandle {
  Recorder* recorder;
  explicit FakePreferences(Recorder* r) : recorder(r) {}
  void showWindow() override { recorder->calls.push_back("preferences show"); }
  void refreshViewModel() override { recorder->calls.push_back("preferences refresh"); }
};

// Settings in memory; the environment's recorders write into `recorder`.
inline std::shared_ptr<QNUserDefaults> installRecorders(Recorder& recorder) {
  // The pictures and the remote configuration's local copy.
  static const bool bundled = [] {
    platform::bundle::setMainBundlePath(POPOVER_TEST_BUNDLE);
    return true;
  }();
  (void)bundled;
  resetUIEnvironment();
  // A fresh settings file in the test's config folder (guiApplication() made it).
  static int count = 0;
  const std::filesystem::path file =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / ("popover-" + std::to_string(++count) + ".plist");
  auto defaults =
      std::make_shared<QNUserDefaults>(std::make_shared<platform::defaults::UserDefaults>(file, std::nullopt));
  auto& environment = uiEnvironment();
  environment.trackUserEvent = [&recorder](const std::string& action, const std::string& name,
                                           std::optional<float> value) {
    std::string line = action + "/" + name;
    if (value) {
      char text[32];
      std::snprintf(text, sizeof text, " %.2f", *value);
      line += text;
    }
    recorder.events.push_back(line);
  };
  environment.trackView = [&recorder](const std::vector<std::string>& path) {
    recorder.calls.push_back("view " + path.front() + "/" + path.back());
  };
  environment.askUserToInstallHelper = [&recorder](ChargingController&) {
    recorder.calls.push_back("install");
    return recorder.installAnswer;
  };
  environment.askUserToPreventSleepWhileDischarging = [&recorder] {
    recorder.calls.push_back("preventSleep");
    return recorder.preventSleepAnswer;
  };
  environment.isSandboxEnvironment = [&recorder] { return recorder.sandbox; };
  environment.checkForUpdates = [&recorder] { recorder.calls.push_back("updates"); };
  environment.makePreferences = [&recorder](auto, auto) {
    recorder.calls.push_back("preferences made");
    return std::make_shared<FakePreferences>(&recorder);
  };
  environment.presentOptimisedChargingAlert = [&recorder] { recorder.calls.push_back("optimised alert"); };
  environment.openURL = [&recorder](const std::string& url) {
    recorder.calls.push_back("url " + url);
    return true;
  };
  environment.startAtLogin = [&recorder] { return recorder.loginItem; };
  environment.setStartAtLogin = [&recorder](bool on) {
    recorder.loginItem = on;
    recorder.calls.push_back(on ? "login on" : "login off");
  };
  environment.infoString = [](const std::string& key) -> std::optional<std::string> {
    if (key == "CFBundleShortVersionString") return "2.0";
    if (key == "CFBundleVersion") return "45";
    return std::nullopt;
  };
  environment.terminate = [&recorder] { recorder.calls.push_back("terminate"); };
  return defaults;
}
