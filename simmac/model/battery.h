// The battery's physics, kept simple but plausible: a charge current that
// tapers above 80 %, a steady load on battery power, a voltage that follows
// the level and a temperature that drifts towards what the battery is doing.
#pragma once

#include <optional>

#include "simmac/model/profile.h"

namespace simmac {

// What the rest of the machine asks of the battery at a moment.
struct BatteryDrive {
  bool onExternalPower = false;  // the adapter powers the Mac (plugged and not virtually disconnected)
  bool chargeInhibited = false;  // an SMC key says not to charge
  double chargeLimit = 100;      // charging stops at this level (percent)
  bool asleep = false;
};

class Battery {
 public:
  explicit Battery(const BatterySetup& setup);

  void advance(double seconds, const BatteryDrive& drive);

  bool isCharging(const BatteryDrive& drive) const;
  bool isDischarging(const BatteryDrive& drive) const { return !drive.onExternalPower; }

  double level() const { return _level; }
  // The level in whole percent, as the power source reports it.
  int percent() const;
  void setLevel(double percent);

  double temperature() const { return _temperature; }
  bool temperaturePinned() const { return _pinned; }
  // A value pins the temperature; nullopt lets it follow the battery again.
  void setTemperature(std::optional<double> celsius);

  int designCapacity() const { return _designCapacity; }
  int maxCapacity() const { return _maxCapacity; }
  int currentCapacity() const;  // mAh
  int cycleCount() const { return _cycleCount; }

  int amperage(const BatteryDrive& drive) const;  // mA, negative while discharging
  int voltage(const BatteryDrive& drive) const;   // mV
  // Minutes; 0 when not discharging or not charging.
  int timeToEmpty(const BatteryDrive& drive) const;
  int timeToFull(const BatteryDrive& drive) const;

 private:
  double chargeCurrent(double level) const;    // mA
  double dischargeCurrent(bool asleep) const;  // mA, positive

  int _designCapacity;
  int _maxCapacity;
  int _cycleCount;
  double _level;
  double _temperature;
  bool _pinned = false;
  double _dischargedSinceCycle = 0;  // percent
};

}  // namespace simmac
