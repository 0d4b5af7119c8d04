// A charge controller that keeps what it is told and answers what a test (or
// the gallery) set: the state the views, presenters and alerts read, the
// commands received in order and the limits written. Single-threaded, as
// its users are: everything runs on the main thread.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Kalvento/ChargingController.h"

namespace testsupport {

// Every override reads or writes one public field directly, so a test sets the answers before
// acting and checks the fields, `commands` or `limitWrites` afterwards. Each action goes through
// command(), which appends first and then calls `onCommand` on the same thread, so a listener
// already finds its command in `commands`.
class FakeChargingController final : public ChargingController {
 public:
  // --- what the getters answer; the setters write the same fields --------------
  double lower = 0.5, upper = 0.8;
  bool isEnabled = false;  // enable() and disable() set it
  bool canDischarge = false;
  // All of these start false, so the controller offers no action until a test turns one on;
  // `supportsControl` alone starts true.
  bool canDisconnect = false, canReconnect = false, canStop = false, canFull = false, canLimit = false;
  bool supportsControl = true;
  bool clamshell = false, tooHot = false, tooCold = false;
  ChargingControllerModeKey currentMode = ChargingControllerModeKey::chargingToFull;
  ChargingControllerPowerSupplyKey supply = ChargingControllerPowerSupplyKey::adapterCharging;
  StopChargingOnSleepMode stopOnSleep = StopChargingOnSleepMode::whenChargingToLimit;
  StopDischargingMode stopCondition = StopDischargingMode::atUpperLimit;
  bool automaticDischarging = false, heatProtection = false;
  PreventSystemSleepWhileChargingMode preventSleepCharging = PreventSystemSleepWhileChargingMode::whenChargingToLimit;
  bool preventSleepDischarging = true;

  // --- the helper's installation, which readiness and the version follow ------
  bool notInstalled = false;  // the version reads "helper app not found"
  // Overrides `ready` and `helperInstalled`: while it is set, isReady() and helperIsInstalled()
  // both answer false whatever those fields hold.
  bool broken = false;        // neither ready nor installed
  bool outdated = false;      // not a supported version
  bool ready = true;          // false: not ready for a reason of its own
  bool helperInstalled = true;
  // helperVersion() returns this only when neither `notInstalled` nor `broken` is set.
  std::string version = "0.5.1";

  // --- what it was told ----------------------------------------------------------
  // Every command in order ("enable", "disable", "update", "chargeToFull", ...).
  std::vector<std::string> commands;
  // Every limit written, in order ("lower 0.300000").
  std::vector<std::string> limitWrites;
  // Hears each command as it comes.
  std::function<void(const std::string& command)> onCommand;

  // Counts exact matches only. The completion variants are logged under their plain names, so one
  // enableWithCompletion() adds one to count("enable").
  size_t count(const std::string& command) const {
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
  }

  // --- ChargingController ------------------------------------------------------------
  double lowerChargingLimit() const override { return lower; }
  // No range check and no comparison with `upper`, so a test can write a lower limit above the
  // upper one. std::to_string prints six decimals: 0.3 is logged as "lower 0.300000".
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
  bool supportsDischaring() const override { return canDischarge; }
  bool canReconnectPowerAdapter() const override { return canReconnect; }
  bool canStopCharging() const override { return canStop; }
  bool canChargeToFull() const override { return canFull; }
  bool canChargeToLimit() const override { return canLimit; }
  bool isReady() const override { return ready && !broken; }
  // Answers false whatever `currentMode` holds; isChargingToLimit, chargingIsStopped and
  // powerAdapterIsVirtuallyDisconnected are fixed the same way.
  bool isChargingToFull() const override { return false; }
  bool isChargingToLimit() const override { return false; }
  bool helperIsInstalled() const override { return helperInstalled && !broken; }
  bool isSupportedHelperVersion() const override { return !outdated; }
  // `notInstalled` is checked first, so with both flags set the text is "helper app not found".
  std::string helperVersion() const override {
    if (notInstalled) return "helper app not found";
    return broken ? "helper app installation broken" : version;
  }
  bool supportsChargeControl() const override { return supportsControl; }
  bool helperInstallationIsBroken() const override { return broken; }
  bool helperInstallationIsOutdated() const override { return outdated; }
  bool chargingIsStopped() const override { return false; }
  bool powerAdapterIsVirtuallyDisconnected() const override { return false; }
  bool isClamshellMode() const override { return clamshell; }
  ChargingControllerModeKey mode() const override { return currentMode; }
  ChargingControllerPowerSupplyKey powerSupply() const override { return supply; }
  bool enabled() const override { return isEnabled; }
  StopChargingOnSleepMode stopChargingOnSleep() const override { return stopOnSleep; }
  void setStopChargingOnSleep(StopChargingOnSleepMode mode) override { stopOnSleep = mode; }
  StopDischargingMode stopDischargingCondition() const override { return stopCondition; }
  void setStopDischargingCondition(StopDischargingMode condition) override { stopCondition = condition; }
  bool automaticDischargingEnabled() const override { return automaticDischarging; }
  void setAutomaticDischargingEnabled(bool enabled) override { automaticDischarging = enabled; }
  bool heatProtectionEnabled() const override { return heatProtection; }
  void setHeatProtectionEnabled(bool enabled) override { heatProtection = enabled; }
  // Fixed answer with no field behind it, so tests cannot change it.
  HeatProtectionMaxTemperatureKey heatProtectionMaxTemperature() const override {
    return HeatProtectionMaxTemperatureKey::baseTemperature;
  }
  bool batteryIsTooHot() const override { return tooHot; }
  bool batteryIsTooCold() const override { return tooCold; }
  // A value-initialised enum, with no field to change it.
  PowerSourceInfoTemperatureUnit heatProtectionTemperatureUnit() const override { return {}; }
  PreventSystemSleepWhileChargingMode preventSystemSleepWhileCharging() const override { return preventSleepCharging; }
  void setPreventSystemSleepWhileCharging(PreventSystemSleepWhileChargingMode mode) override {
    preventSleepCharging = mode;
  }
  bool preventSystemSleepWhileDischarging() const override { return preventSleepDischarging; }
  void setPreventSystemSleepWhileDischarging(bool prevent) override { preventSleepDischarging = prevent; }
  void startDischarging() override { command("startDischarging"); }
  void stopDischarging() override { command("stopDischarging"); }
  // The interval is dropped; only the name is logged.
  void updateContinouslyWithInterval(double) override { command("updateContinouslyWithInterval"); }
  void chargeToFull() override { command("chargeToFull"); }
  void chargeToLimit() override { command("chargeToLimit"); }
  void stopCharging() override { command("stopCharging"); }
  void systemWillSleep() override { command("systemWillSleep"); }
  void systemDidWakeFromSleep() override { command("systemDidWakeFromSleep"); }
  void resetAll() override { command("resetAll"); }
  // Logs "update" through update(), then runs the completion on the same thread with no error
  // before returning. A null completion is skipped.
  void updateWithCompletion(Completion completion) override {
    update();
    if (completion) completion(std::nullopt);
  }
  void update() override { command("update"); }
  void enableWithCompletion(Completion completion) override {
    enable();
    if (completion) completion(std::nullopt);
  }
  // The flag is set before command(), so an `onCommand` listener already sees enabled() answer
  // true.
  void enable() override {
    isEnabled = true;
    command("enable");
  }
  void disableWithCompletion(Completion completion) override {
    disable();
    if (completion) completion(std::nullopt);
  }
  // Mirrors enable(): `isEnabled` is cleared before listeners hear "disable".
  void disable() override {
    isEnabled = false;
    command("disable");
  }

 private:
  // The only place commands are logged, so `commands` and the calls to `onCommand` keep the same
  // order.
  void command(const std::string& name) {
    commands.push_back(name);
    if (onCommand) onCommand(name);
  }
};

}  // namespace testsupport
