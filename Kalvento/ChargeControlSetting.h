// "EnableChargeControlKey" is the one way charge control is switched on and
// off: the charge-control switch, the preferences' helper flows and the
// install question only store it, and whoever is the settings store's
// delegate (the application delegate; in the gallery and in test programs a
// ChargeControlSettingFollower) hands every write of it to
// followChargeControlSetting.
//
// Threads: the writer's thread, which is the main thread.
#pragma once

#include <string>

#include "Kalvento/ChargingController.h"
#include "Kalvento/QNUserDefaults.h"

// Brings the controller to the stored state: enabled when the setting is on
// and the controller off, disabled when the setting is off and the controller
// on. When the two agree nothing happens, so a value stored again, or false
// stored after a flow has switched the controller off itself, sends the
// helper nothing.
void followChargeControlSetting(const QNUserDefaults& defaults, ChargingController& controller);

// The settings delegate where no application delegate dispatches: only
// "EnableChargeControlKey" reaches the controller, which must outlive it.
class ChargeControlSettingFollower final : public QNUserDefaultsDelegate {
 public:
  explicit ChargeControlSettingFollower(ChargingController& controller) : _controller(controller) {}
  void userDefaultsDidChange(QNUserDefaults& defaults, const std::string& keyPath) override;

 private:
  ChargingController& _controller;
};
