// What the user interface and the application delegate know of the charge
// controller, and the enums they exchange with it. The raw values are part
// of the interface: the settings, the helper tool and the views use them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento/PowerSourceInfoTemperatureUnit.h"

enum class ChargingControllerModeKey : long {
  chargingToLimit = 0,
  chargingToFull = 1,  // also the state while charge control is off
  chargingStopped = 2,
  discharging = 3,  // the adapter is virtually disconnected
  pausedOnOverheating = 4,
};

enum class ChargingControllerPowerSupplyKey : long {
  battery = 0,
  adapterNotCharging = 1,
  adapterCharging = 2,
  unknownSupply = 3,
};

enum class StopChargingOnSleepMode : long { whenChargingToLimit = 0, always = 1, never = 2 };

enum class PreventSystemSleepWhileChargingMode : long { whenChargingToLimit = 0, always = 1, never = 2 };

enum class StopDischargingMode : long { atUpperLimit = 0, atLowerLimit = 1 };

// The heat threshold as an offset from 35 °C, 95 °F or 308.15 K.
enum class HeatProtectionMaxTemperatureKey : long {
  baseMinusTwo = 0,
  baseMinusOne = 1,
  baseTemperature = 2,
  basePlusOne = 3,
  basePlusTwo = 4,
};

// The byte the helper writes to the MagSafe LED key.
enum class MagSafeLEDModeKey : uint8_t {
  ledAdapterDisconnected = 1,
  ledChargingStopped = 2,
  ledDefault = 4,
  ledChargingStoppedOnSleep = 6,
};

class ChargingController {
 public:
  // Called once per started cycle on the main queue; absent error: success.
  using Completion = std::function<void(const std::optional<KalventoError>& error)>;

  virtual ~ChargingController() = default;

  virtual double lowerChargingLimit() const = 0;
  virtual void setLowerChargingLimit(double limit) = 0;
  virtual double upperChargingLimit() const = 0;
  virtual void setUpperChargingLimit(double limit) = 0;
  virtual bool canDisconnectPowerAdapter() const = 0;
  virtual bool supportsDischaring() const = 0;
  virtual bool canReconnectPowerAdapter() const = 0;
  virtual bool canStopCharging() const = 0;
  virtual bool canChargeToFull() const = 0;
  virtual bool canChargeToLimit() const = 0;
  virtual bool isReady() const = 0;
  virtual bool isChargingToFull() const = 0;
  virtual bool isChargingToLimit() const = 0;
  virtual bool helperIsInstalled() const = 0;
  virtual bool isSupportedHelperVersion() const = 0;
  virtual std::string helperVersion() const = 0;
  virtual bool supportsChargeControl() const = 0;
  virtual bool helperInstallationIsBroken() const = 0;
  virtual bool helperInstallationIsOutdated() const = 0;
  virtual bool chargingIsStopped() const = 0;
  virtual bool powerAdapterIsVirtuallyDisconnected() const = 0;
  virtual bool isClamshellMode() const = 0;
  virtual ChargingControllerModeKey mode() const = 0;
  virtual ChargingControllerPowerSupplyKey powerSupply() const = 0;
  virtual bool enabled() const = 0;
  virtual StopChargingOnSleepMode stopChargingOnSleep() const = 0;
  virtual void setStopChargingOnSleep(StopChargingOnSleepMode mode) = 0;
  virtual StopDischargingMode stopDischargingCondition() const = 0;
  virtual void setStopDischargingCondition(StopDischargingMode condition) = 0;
  virtual bool automaticDischargingEnabled() const = 0;
  virtual void setAutomaticDischargingEnabled(bool enabled) = 0;
  virtual bool heatProtectionEnabled() const = 0;
  virtual void setHeatProtectionEnabled(bool enabled) = 0;
  virtual HeatProtectionMaxTemperatureKey heatProtectionMaxTemperature() const = 0;
  virtual bool batteryIsTooHot() const = 0;
  virtual bool batteryIsTooCold() const = 0;
  virtual PowerSourceInfoTemperatureUnit heatProtectionTemperatureUnit() const = 0;
  virtual PreventSystemSleepWhileChargingMode preventSystemSleepWhileCharging() const = 0;
  virtual void setPreventSystemSleepWhileCharging(PreventSystemSleepWhileChargingMode mode) = 0;
  virtual bool preventSystemSleepWhileDischarging() const = 0;
  virtual void setPreventSystemSleepWhileDischarging(bool prevent) = 0;
  virtual void startDischarging() = 0;
  virtual void stopDischarging() = 0;
  virtual void updateContinouslyWithInterval(double seconds) = 0;
  virtual void chargeToFull() = 0;
  virtual void chargeToLimit() = 0;
  virtual void stopCharging() = 0;
  virtual void systemWillSleep() = 0;
  virtual void systemDidWakeFromSleep() = 0;
  virtual void resetAll() = 0;
  virtual void updateWithCompletion(Completion completion) = 0;
  virtual void update() = 0;
  virtual void enableWithCompletion(Completion completion) = 0;
  virtual void enable() = 0;
  virtual void disableWithCompletion(Completion completion) = 0;
  virtual void disable() = 0;
};
