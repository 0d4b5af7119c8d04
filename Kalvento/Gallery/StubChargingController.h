// A charge controller that only keeps what it is told: the state the alerts
// ask about, and the commands it received. For the gallery, which shows the
// alerts without a machine, and for the tests of the alerts.
#pragma once

#include <functional>
#include <string>

#include "Kalvento/ChargingController.h"

// Every can… query, isChargingToFull and isChargingToLimit answer false. Only supportsDischaring
// (through canDischarge) and supportsChargeControl (always true) say yes, so an alert sees a
// controller that controls charging but offers no actions.
class StubChargingController final : public ChargingController {
 public:
  // State the alerts read.
  bool broken = false;
  // Read negated by isSupportedHelperVersion, and as it stands by helperInstallationIsOutdated.
  bool outdated = false;
  // Read by enabled(). enable() sets it and disable() clears it, so a test can preset it and then
  // watch the commands change it.
  bool isEnabled = false;
  // Wins over broken in helperVersion, but helperIsInstalled and isReady follow only broken, so a
  // stub with just this set still reports an installed, ready helper.
  bool notInstalled = false;  // helperVersion is "helper app not found"
  bool canDischarge = false;
  // Commands received, in order ("enable", "disable", "update", ...).
  std::function<void(const std::string& command)> onCommand;
  // Each call to enable counts, including those made through enableWithCompletion. The same holds
  // for disableCount.
  int enableCount = 0;
  int disableCount = 0;

  // The limits are stored as given, with no bound and no lower-below-upper check.
  double lowerChargingLimit() const override { return _lower; }
  void setLowerChargingLimit(double limit) override { _lower = limit; }
  double upperChargingLimit() const override { return _upper; }
  void setUpperChargingLimit(double limit) override { _upper = limit; }
  bool canDisconnectPowerAdapter() const override { return false; }
  bool supportsDischaring() const override { return canDischarge; }
  bool canReconnectPowerAdapter() const override { return false; }
  bool canStopCharging() const override { return false; }
  bool canChargeToFull() const override { return false; }
  bool canChargeToLimit() const override { return false; }
  // Both isReady and helperIsInstalled come only from broken.
  bool isReady() const override { return !broken; }
  bool isChargingToFull() const override { return false; }
  bool isChargingToLimit() const override { return false; }
  bool helperIsInstalled() const override { return !broken; }
  bool isSupportedHelperVersion() const override { return !outdated; }
  // notInstalled is checked first. Otherwise broken picks the broken text, and a healthy stub
  // reports a fixed version string.
  std::string helperVersion() const override {
    if (notInstalled) return "helper app not found";
    return broken ? "helper app installation broken" : "0.5.1";
  }
  bool supportsChargeControl() const override { return true; }
  bool helperInstallationIsBroken() const override { return broken; }
  bool helperInstallationIsOutdated() const override { return outdated; }
  bool chargingIsStopped() const override { return false; }
  bool powerAdapterIsVirtuallyDisconnected() const override { return false; }
  bool isClamshellMode() const override { return false; }
  // Fixed answers: the commands never change the mode or the supply, so chargeToFull only reports
  // its name.
  ChargingControllerModeKey mode() const override { return ChargingControllerModeKey::chargingToFull; }
  ChargingControllerPowerSupplyKey powerSupply() const override {
    return ChargingControllerPowerSupplyKey::adapterCharging;
  }
  bool enabled() const override { return isEnabled; }
  StopChargingOnSleepMode stopChargingOnSleep() const override { return _stopOnSleep; }
  void setStopChargingOnSleep(StopChargingOnSleepMode mode) override { _stopOnSleep = mode; }
  StopDischargingMode stopDischargingCondition() const override { return _stopDischarging; }
  void setStopDischargingCondition(StopDischargingMode condition) override { _stopDischarging = condition; }
  bool automaticDischargingEnabled() const override { return _automaticDischarging; }
  void setAutomaticDischargingEnabled(bool enabled) override { _automaticDischarging = enabled; }
  bool heatProtectionEnabled() const override { return _heatProtection; }
  void setHeatProtectionEnabled(bool enabled) override { _heatProtection = enabled; }
  HeatProtectionMaxTemperatureKey heatProtectionMaxTemperature() const override {
    return HeatProtectionMaxTemperatureKey::baseTemperature;
  }
  bool batteryIsTooHot() const override { return false; }
  bool batteryIsTooCold() const override { return false; }
  // A value-initialised unit.
  PowerSourceInfoTemperatureUnit heatProtectionTemperatureUnit() const override { return {}; }
  PreventSystemSleepWhileChargingMode preventSystemSleepWhileCharging() const override { return _preventCharging; }
  void setPreventSystemSleepWhileCharging(PreventSystemSleepWhileChargingMode mode) override {
    _preventCharging = mode;
  }
  bool preventSystemSleepWhileDischarging() const override { return _preventDischarging; }
  void setPreventSystemSleepWhileDischarging(bool prevent) override { _preventDischarging = prevent; }
  void startDischarging() override { command("startDischarging"); }
  void stopDischarging() override { command("stopDischarging"); }
  // The interval is dropped; only the command name is reported.
  void updateContinouslyWithInterval(double) override { command("updateContinouslyWithInterval"); }
  void chargeToFull() override { command("chargeToFull"); }
  void chargeToLimit() override { command("chargeToLimit"); }
  void stopCharging() override { command("stopCharging"); }
  void systemWillSleep() override { command("systemWillSleep"); }
  void systemDidWakeFromSleep() override { command("systemDidWakeFromSleep"); }
  void resetAll() override { command("resetAll"); }
  // The completion runs at once, on the caller's thread, with no error and after the command is
  // reported. A null completion is skipped.
  void updateWithCompletion(Completion completion) override {
    command("update");
    if (completion) completion(std::nullopt);
  }
  // Reports the same name as updateWithCompletion, so a listener cannot tell the two apart.
  void update() override { command("update"); }
  // Going through enable() means the flag, the count and the "enable" report all change before the
  // completion runs.
  void enableWithCompletion(Completion completion) override {
    enable();
    if (completion) completion(std::nullopt);
  }
  // The state and the count change before onCommand runs, so a listener already sees isEnabled
  // true and the new count.
  void enable() override {
    isEnabled = true;
    ++enableCount;
    command("enable");
  }
  void disableWithCompletion(Completion completion) override {
    disable();
    if (completion) completion(std::nullopt);
  }
  void disable() override {
    isEnabled = false;
    ++disableCount;
    command("disable");
  }

 private:
  // With no onCommand set, commands are dropped silently.
  void command(const std::string& name) {
    if (onCommand) onCommand(name);
  }

  // Defaults: lower 0.5 and upper 0.8.
  double _lower = 0.5;
  double _upper = 0.8;
  StopChargingOnSleepMode _stopOnSleep = StopChargingOnSleepMode::whenChargingToLimit;
  StopDischargingMode _stopDischarging = StopDischargingMode::atUpperLimit;
  bool _automaticDischarging = false;
  bool _heatProtection = false;
  PreventSystemSleepWhileChargingMode _preventCharging = PreventSystemSleepWhileChargingMode::whenChargingToLimit;
  // This setting starts true, unlike the other boolean settings.
  bool _preventDischarging = true;
};
