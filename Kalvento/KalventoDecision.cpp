// The controller's mode decision, the heat and cold tests, when discharging
// starts and stops, and the end of the discharge override.
#include "Kalvento/Kalvento.h"
#include "Kalvento/KalventoLimits.h"

using kalvento_limits::ceiledPercent;
using kalvento_limits::roundedPercent;

namespace {

// One count for the whole process, kept across enabling, disabling and the
// adapter.
std::atomic<int> gDischargeOverrideExpiryCount{0};

// Number of counted calls to _expireDischargeOverride after which the override is cleared; the
// count then starts again at 0.
constexpr int kDischargeOverrideCycles = 3;

// Returns 35 °C expressed in the requested unit; Celsius, and any value outside the three cases,
// gives 35.0.
double baseTemperature(PowerSourceInfoTemperatureUnit unit) {
  switch (unit) {
    case PowerSourceInfoTemperatureUnit::kelvin: return 308.15;
    case PowerSourceInfoTemperatureUnit::fahrenheit: return 95.0;
    case PowerSourceInfoTemperatureUnit::celsius: break;
  }
  return 35.0;
}

double temperatureOffset(HeatProtectionMaxTemperatureKey key) {
  switch (key) {
    case HeatProtectionMaxTemperatureKey::baseMinusTwo: return -2.0;
    case HeatProtectionMaxTemperatureKey::baseMinusOne: return -1.0;
    case HeatProtectionMaxTemperatureKey::basePlusOne: return 1.0;
    case HeatProtectionMaxTemperatureKey::basePlusTwo: return 2.0;
    case HeatProtectionMaxTemperatureKey::baseTemperature: break;
  }
  return 0.0;
}

}  // namespace

// Reads the counter shared by every instance in the process; within this file only an expiry sets
// it back to 0.
int Kalvento::dischargeOverrideExpiryCount() { return gDischargeOverrideExpiryCount; }

bool Kalvento::_isBatteryTooHot() const {
  const PowerSourceInfoTemperatureUnit unit = _heatProtectionTemperatureUnit;
  const double temperature = _powerSourceInfoProvider->batteryTemperature(unit);
  // Example: Celsius with basePlusOne gives max 36.0. A reading of 36.2 reports hot, and while
  // paused on overheating 35.4 still does; only 35.0 or less ends the pause.
  const double max = baseTemperature(unit) + temperatureOffset(_heatProtectionMaxTemperature);
  if (temperature > max) return true;
  // Cooling down by a whole degree ends a pause, so it does not flicker at
  // the threshold.
  if (mode() == Mode::pausedOnOverheating) return temperature > max - 1.0;
  return false;
}

bool Kalvento::_isBatteryTooCold() const {
  // Always reads in Celsius, whatever unit heat protection uses; anything below 10 °C counts as
  // too cold.
  return _powerSourceInfoProvider->batteryTemperature(PowerSourceInfoTemperatureUnit::celsius) < 10.0;
}

// Acts only when ready and charge control is supported. The first chain makes at most one
// transition from the current mode. The discharge check may then override that choice. The heat
// check runs last so it judges the final mode.
void Kalvento::_updateMode() {
  if (!_ready() || !_supportsChargeControl) return;

  const Supply supply = powerSupply();
  const long level = _batteryLevel();
  const Mode current = mode();
  if (!_enabled) {
    setMode(Mode::chargingToFull);
  } else if (current == Mode::chargingToFull && supply != Supply::battery) {
    // Full charge counts as reached only at level 100 with the provider not reporting the battery
    // as charging, so a battery still charging at 100 keeps this mode.
    if (level >= 100 && _powerSourceInfoProvider->batteryIsCharging() != true) setMode(Mode::chargingStopped);
  } else if (current == Mode::chargingToLimit && supply == Supply::adapterCharging) {
    // Example: an upper limit of 0.8 gives 80, so charging stops at level 80 or above.
    if (level >= roundedPercent(upperChargingLimit())) setMode(Mode::chargingStopped);
  } else if (current == Mode::chargingStopped && supply == Supply::adapterNotCharging) {
    // Example: a lower limit of 0.75 gives 75, so charging resumes at level 74. The override flag
    // then blocks automatic discharging until _expireDischargeOverride clears it.
    if (level < roundedPercent(lowerChargingLimit())) {
      _overideAutomaticDischargingEnabled = true;
      setMode(Mode::chargingToLimit);
    }
  } else if (current == Mode::discharging) {
    if (_shouldStopDischarging()) setMode(Mode::chargingStopped);
  }

  // Uses the ceiled upper limit and a strict comparison: with 0.805 the threshold is 81, so
  // discharging starts at level 82.
  if (_shouldStartAutomaticDischarging()) setMode(Mode::discharging);

  const Mode decided = mode();
  if (_enabled && _heatProtectionEnabled && (decided == Mode::chargingToLimit || decided == Mode::chargingToFull) &&
      batteryIsTooHot()) {
    // Saved so that ending the pause returns to the charging mode it interrupted.
    _modeBeforeChargingPausedOnOverheating = decided;
    setMode(Mode::pausedOnOverheating);
  } else if (decided == Mode::pausedOnOverheating && !batteryIsTooHot()) {
    setMode(_modeBeforeChargingPausedOnOverheating);
  }
}

bool Kalvento::_shouldStartAutomaticDischarging() const {
  return canDisconnectPowerAdapter() && !_overideAutomaticDischargingEnabled && _automaticDischargingEnabled &&
         _batteryLevel() > ceiledPercent(upperChargingLimit());
}

bool Kalvento::_shouldStopDischarging() const {
  switch (stopDischargingCondition()) {
    case StopDischargingMode::atUpperLimit: return _batteryLevel() <= roundedPercent(upperChargingLimit());
    case StopDischargingMode::atLowerLimit: return _batteryLevel() <= ceiledPercent(lowerChargingLimit());
  }
  return false;
}

void Kalvento::_updateStopDischargingCondition() {
  // The stop point stays put while discharging.
  if (powerAdapterIsVirtuallyDisconnected()) return;
  // Example with upper limit 80: from level 85 discharging stops at 80; from level 80 or below it
  // runs down to the lower limit instead.
  _stopDischargingCondition = _batteryLevel() <= roundedPercent(upperChargingLimit())
                                  ? StopDischargingMode::atLowerLimit
                                  : StopDischargingMode::atUpperLimit;
}

// Counts a call only while on battery and not discharging. Adapter supply or discharging returns
// early and leaves the count unchanged. The third counted call clears the override.
void Kalvento::_expireDischargeOverride() {
  const Supply supply = powerSupply();
  if (supply == Supply::adapterNotCharging || supply == Supply::adapterCharging || mode() == Mode::discharging) return;
  if (++gDischargeOverrideExpiryCount >= kDischargeOverrideCycles) {
    _overideAutomaticDischargingEnabled = false;
    gDischargeOverrideExpiryCount = 0;
  }
}
