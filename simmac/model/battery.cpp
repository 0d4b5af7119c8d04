/*
 * Steps the battery model through time in one-second slices. Each slice picks charging,
 * discharging or idle from the drive, moves the level and counts cycles, and lets the temperature
 * drift towards that state's target unless it is pinned. The reported figures (amperage, voltage
 * and times to empty or full) are all derived from the level and the max capacity.
 */
#include "simmac/model/battery.h"

#include <algorithm>
#include <cmath>

namespace simmac {
namespace {

constexpr double kSecondsPerHour = 3600;
// Fractions of the capacity per hour.
constexpr double kFastChargeRate = 0.7;
constexpr double kTrickleChargeRate = 0.1;
constexpr double kTaperFrom = 80;
constexpr double kLoadRate = 0.125;
constexpr double kSleepLoadRate = 0.005;
// How quickly the temperature follows (seconds) and where it heads (°C).
constexpr double kThermalTimeConstant = 600;
constexpr double kChargingTemperature = 33;
constexpr double kDischargingTemperature = 31;
constexpr double kIdleTemperature = 29;
constexpr double kSleepTemperature = 27;

}  // namespace

Battery::Battery(const BatterySetup& setup)
    : _designCapacity(setup.designCapacity),
      _maxCapacity(setup.maxCapacity),
      _cycleCount(setup.cycleCount),
      _level(setup.level),
      _temperature(setup.temperature) {}

bool Battery::isCharging(const BatteryDrive& drive) const {
  return drive.onExternalPower && !drive.chargeInhibited && _level < std::min(100.0, drive.chargeLimit);
}

double Battery::chargeCurrent(double level) const {
  double rate = kFastChargeRate;
  // The rate falls linearly from fast to trickle between 80 % and 100 %. For example, at level 90
  // the rate is 0.7 − 0.6 × 10 / 20 = 0.4 of the capacity per hour.
  if (level > kTaperFrom) {
    rate -= (kFastChargeRate - kTrickleChargeRate) * (level - kTaperFrom) / (100 - kTaperFrom);
  }
  return rate * _maxCapacity;
}

double Battery::dischargeCurrent(bool asleep) const { return (asleep ? kSleepLoadRate : kLoadRate) * _maxCapacity; }

void Battery::advance(double seconds, const BatteryDrive& drive) {
  // Small steps, so the level stops close to where a limit says.
  double target = kIdleTemperature;
  while (seconds > 0) {
    const double dt = std::min(seconds, 1.0);
    seconds -= dt;
    if (isCharging(drive)) {
      // The current divided by the capacity is the fraction per hour. At level 50 this is 0.7 ×
      // 100 / 3600 ≈ 0.019 percent per one-second slice.
      const double gained = chargeCurrent(_level) / _maxCapacity * 100 * dt / kSecondsPerHour;
      _level = std::min(_level + gained, 100.0);
      target = kChargingTemperature;
    } else if (isDischarging(drive)) {
      // Capped at the level, so the level never goes below zero.
      const double lost = std::min(_level, dischargeCurrent(drive.asleep) / _maxCapacity * 100 * dt / kSecondsPerHour);
      _level -= lost;
      _dischargedSinceCycle += lost;
      // Only the excess over 100 is kept, so partial discharges add up and each full 100 % counts
      // one cycle.
      if (_dischargedSinceCycle >= 100) {
        _dischargedSinceCycle -= 100;
        ++_cycleCount;
      }
      target = drive.asleep ? kSleepTemperature : kDischargingTemperature;
    } else {
      target = drive.asleep ? kSleepTemperature : kIdleTemperature;
    }
    // Exponential approach: each one-second slice closes 1 − e^(−1/600) ≈ 0.17 % of the gap to the
    // target.
    if (!_pinned) _temperature += (target - _temperature) * (1 - std::exp(-dt / kThermalTimeConstant));
  }
}

int Battery::percent() const { return static_cast<int>(std::lround(_level)); }

void Battery::setLevel(double percent) { _level = std::clamp(percent, 0.0, 100.0); }

void Battery::setTemperature(std::optional<double> celsius) {
  _pinned = celsius.has_value();
  if (celsius) _temperature = *celsius;
}

int Battery::currentCapacity() const { return static_cast<int>(std::lround(_level / 100 * _maxCapacity)); }

int Battery::amperage(const BatteryDrive& drive) const {
  if (isCharging(drive)) return static_cast<int>(std::lround(chargeCurrent(_level)));
  if (isDischarging(drive)) return -static_cast<int>(std::lround(dischargeCurrent(drive.asleep)));
  return 0;
}

int Battery::voltage(const BatteryDrive& drive) const {
  // Three cells from 3.6 V empty to 4.2 V full, a little higher under charge.
  const double perCell = 3600 + 6 * _level + (isCharging(drive) ? 50 : 0);
  // At level 50 without charging, a cell is 3600 + 300 = 3900 mV, so the pack reads 11700 mV.
  return static_cast<int>(std::lround(3 * perCell));
}

int Battery::timeToEmpty(const BatteryDrive& drive) const {
  if (!isDischarging(drive)) return 0;
  // With a max capacity of 5000 mAh at level 50 and awake, this is 2500 / 625 = 4 h, so 240
  // minutes.
  return static_cast<int>(std::lround(_level / 100 * _maxCapacity / dischargeCurrent(drive.asleep) * 60));
}

int Battery::timeToFull(const BatteryDrive& drive) const {
  if (!isCharging(drive)) return 0;
  // Whole-percent slices at the current of each.
  double hours = 0;
  // Each slice ends at the next whole percent and uses the current at its start. From 79.4 the
  // first slice is 0.6, and then 80 to 81.
  for (double level = _level; level < 100; level = std::floor(level) + 1) {
    const double slice = std::min(std::floor(level) + 1, 100.0) - level;
    hours += slice / 100 * _maxCapacity / chargeCurrent(level);
  }
  return static_cast<int>(std::lround(hours * 60));
}

}  // namespace simmac
