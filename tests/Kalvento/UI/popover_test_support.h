// A controller and a battery whose every answer a test sets, a recorder of
// what the presenters reach outside themselves, and the process's settings
// in a folder of the test's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/ChargingController.h"
#include "Kalvento/PowerSourceInfoProvider.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/UIEnvironment.h"
#include "tests/support/test_context.h"
#include "platform/bundle/bundle.h"
#include "platform/defaults/defaults.h"

class FakeController final : public ChargingController {
 public:
  double lower = 0.5, upper = 0.8;
  bool canDisconnect = false, canReconnect = false, canStop = false, canFull = false, canLimit = false;
  bool ready = true, helperInstalled = true, supportedHelper = true, supportsControl = true, isEnabled = true;
  bool clamshell = false, preventSleepDischarging = true, tooHot = false, tooCold = false;
  ChargingControllerPowerSupplyKey supply = ChargingControllerPowerSupplyKey::adapterCharging;
  StopDischargingMode stopCondition = StopDischargingMode::atUpperLimit;
  std::vector<std::string> commands;
  // Every limit written, in order ("lower 0.3").
  std::vector<std::string> limitWrites;

  double lowerChargingLimit() const override { return lower; }
  void setLowerChargingLimit(double limit) override {
    lower = limit;
    limitWrites.push_back("lower " + std::to_string(limit));
  }
  double upperChargingLimit() const override { return upper; }
  void setUpperChargingLimit(double limit) override {
    upper = limit;
    limitWrites.push_back("upper " + std::to_string(limit));
  }
  bool canDisconnectPowerAdapter() const override { return canDisconnect; }
  bool supportsDischaring() const override { return true; }
  bool canReconnectPowerAdapter() const override { return canReconnect; }
  bool canStopCharging() const override { return canStop; }
  bool canChargeToFull() const override { return canFull; }
  bool canChargeToLimit() const override { return canLimit; }
  bool isReady() const override { return ready; }
  bool isChargingToFull() const override { return false; }
  bool isChargingToLimit() const override { return false; }
  bool helperIsInstalled() const override { return helperInstalled; }
  bool isSupportedHelperVersion() const override { return supportedHelper; }
  std::string helperVersion() const override { return "1"; }
  bool supportsChargeControl() const override { return supportsControl; }
  bool helperInstallationIsBroken() const override { return false; }
  bool helperInstallationIsOutdated() const override { return false; }
  bool chargingIsStopped() const override { return false; }
  bool powerAdapterIsVirtuallyDisconnected() const override { return false; }
  bool isClamshellMode() const override { return clamshell; }
  ChargingControllerModeKey mode() const override { return ChargingControllerModeKey::chargingToLimit; }
  ChargingControllerPowerSupplyKey powerSupply() const override { return supply; }
  bool enabled() const override { return isEnabled; }
  StopChargingOnSleepMode stopChargingOnSleep() const override { return StopChargingOnSleepMode::never; }
  void setStopChargingOnSleep(StopChargingOnSleepMode) override {}
  StopDischargingMode stopDischargingCondition() const override { return stopCondition; }
  void setStopDischargingCondition(StopDischargingMode condition) override { stopCondition = condition; }
  bool automaticDischargingEnabled() const override { return false; }
  void setAutomaticDischargingEnabled(bool) override {}
  bool heatProtectionEnabled() const override { return false; }
  void setHeatProtectionEnabled(bool) override {}
  HeatProtectionMaxTemperatureKey heatProtectionMaxTemperature() const override {
    return HeatProtectionMaxTemperatureKey::baseTemperature;
  }
  bool batteryIsTooHot() const override { return tooHot; }
  bool batteryIsTooCold() const override { return tooCold; }
  PowerSourceInfoTemperatureUnit heatProtectionTemperatureUnit() const override { return {}; }
  PreventSystemSleepWhileChargingMode preventSystemSleepWhileCharging() const override {
    return PreventSystemSleepWhileChargingMode::never;
  }
  void setPreventSystemSleepWhileCharging(PreventSystemSleepWhileChargingMode) override {}
  bool preventSystemSleepWhileDischarging() const override { return preventSleepDischarging; }
  void setPreventSystemSleepWhileDischarging(bool prevent) override { preventSleepDischarging = prevent; }
  void startDischarging() override { commands.push_back("startDischarging"); }
  void stopDischarging() override { commands.push_back("stopDischarging"); }
  void updateContinouslyWithInterval(double) override {}
  void chargeToFull() override { commands.push_back("chargeToFull"); }
  void chargeToLimit() override { commands.push_back("chargeToLimit"); }
  void stopCharging() override { commands.push_back("stopCharging"); }
  void systemWillSleep() override {}
  void systemDidWakeFromSleep() override {}
  void resetAll() override {}
  void updateWithCompletion(Completion completion) override {
    commands.push_back("update");
    if (completion) completion(std::nullopt);
  }
  void update() override { commands.push_back("update"); }
  void enableWithCompletion(Completion completion) override {
    enable();
    if (completion) completion(std::nullopt);
  }
  void enable() override {
    isEnabled = true;
    commands.push_back("enable");
  }
  void disableWithCompletion(Completion completion) override {
    disable();
    if (completion) completion(std::nullopt);
  }
  void disable() override {
    isEnabled = false;
    commands.push_back("disable");
  }
};

class FakeBattery final : public PowerSourceInfoProvider {
 public:
  long level = 80;
  std::optional<std::string> health = "Good";
  std::optional<bool> charging = true;
  std::optional<long> cycles = 123, designCycles = 1000;
  std::optional<long> current = 4000, maximum = 4500, design = 5000, adapterWatts = 96;
  std::string timeToEmpty = "3:20", timeToFull = "1:05", power = "31.2 W", temperature = "30.5 °C";

  long batteryLevel() const override { return level; }
  ObservationToken observeBatteryLevel(LevelObserver) override { return 1; }
  void removeBatteryLevelObserver(ObservationToken) override {}
  bool batteryAvailable() const override { return true; }
  std::optional<std::string> batteryHealth() const override { return health; }
  std::optional<bool> optimizedBatteryChargingEngaged() const override { return false; }
  std::optional<bool> batteryIsFullyCharged() const override { return false; }
  std::optional<bool> batteryIsCharging() const override { return charging; }
  std::optional<long> batteryTimeToEmpty() const override { return 200; }
  std::optional<long> batteryTimeToFullCharge() const override { return 65; }
  std::optional<bool> batteryIsFinishingCharge() const override { return false; }
  std::optional<bool> batteryIsPresent() const override { return true; }
  std::optional<std::string> powerSourceState() const override { return "AC Power"; }
  std::optional<long> designCycleCount() const override { return designCycles; }
  std::optional<long> cycleCount() const override { return cycles; }
  std::optional<bool> atCriticalLevel() const override { return false; }
  std::optional<long> batteryCurrentRawCapacity() const override { return current; }
  std::optional<long> batteryMaxRawCapacity() const override { return maximum; }
  std::optional<long> batteryDesignRawCapacity() const override { return design; }
  std::optional<long> acAdapterPower() const override { return adapterWatts; }
  std::string batteryTimeToEmptyText() const override { return timeToEmpty; }
  std::string batteryTimeToFullChargeText() const override { return timeToFull; }
  std::string batteryPowerText() const override { return power; }
  std::string batteryTemperatureText(PowerSourceInfoTemperatureUnit) const override { return temperature; }
  double batteryTemperature(PowerSourceInfoTemperatureUnit) const override { return 30.5; }
  void update() override {}
};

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
