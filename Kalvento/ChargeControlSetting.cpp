/*
 * Keeps the charging controller's enabled state in step with the stored charge-control setting,
 * and reacts to writes of that one key only.
 */
#include "Kalvento/ChargeControlSetting.h"

void followChargeControlSetting(const QNUserDefaults& defaults, ChargingController& controller) {
  const bool on = defaults.enableChargeControl();
  if (on == controller.enabled()) return;
  if (on) {
    controller.enable();
  } else {
    controller.disable();
  }
}

void ChargeControlSettingFollower::userDefaultsDidChange(QNUserDefaults& defaults, const std::string& keyPath) {
  if (keyPath == QNUserDefaults::EnableChargeControlKey) followChargeControlSetting(defaults, _controller);
}
