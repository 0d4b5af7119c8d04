// The read side of the battery facts: what the controller, the presenters,
// the status item and the notification dispatcher hold. Abstract, so their
// tests can hand in a fake.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Kalvento/PowerSourceInfoTemperatureUnit.h"

class BatteryLevelProvider {
 public:
  using LevelObserver = std::function<void(long oldLevel, long newLevel)>;
  using ObservationToken = std::size_t;

  virtual ~BatteryLevelProvider() = default;

  // Percent of the maximum capacity; -1 when unknown.
  virtual long batteryLevel() const = 0;

  // Observers hear of every write of the capacities the level is made of,
  // with the level before and after (which may be equal), on the writing
  // thread.
  virtual ObservationToken observeBatteryLevel(LevelObserver observer) = 0;
  virtual void removeBatteryLevelObserver(ObservationToken token) = 0;
};

class PowerSourceInfoProvider : public BatteryLevelProvider {
 public:
  virtual bool batteryAvailable() const = 0;
  virtual std::optional<std::string> batteryHealth() const = 0;
  virtual std::optional<bool> optimizedBatteryChargingEngaged() const = 0;
  virtual std::optional<bool> batteryIsFullyCharged() const = 0;
  virtual std::optional<bool> batteryIsCharging() const = 0;
  virtual std::optional<long> batteryTimeToEmpty() const = 0;       // minutes
  virtual std::optional<long> batteryTimeToFullCharge() const = 0;  // minutes
  virtual std::optional<bool> batteryIsFinishingCharge() const = 0;
  virtual std::optional<bool> batteryIsPresent() const = 0;
  virtual std::optional<std::string> powerSourceState() const = 0;
  virtual std::optional<long> designCycleCount() const = 0;
  virtual std::optional<long> cycleCount() const = 0;
  virtual std::optional<bool> atCriticalLevel() const = 0;
  virtual std::optional<long> batteryCurrentRawCapacity() const = 0;  // mAh
  virtual std::optional<long> batteryMaxRawCapacity() const = 0;      // mAh
  virtual std::optional<long> batteryDesignRawCapacity() const = 0;   // mAh
  virtual std::optional<long> acAdapterPower() const = 0;             // watts

  virtual std::string batteryTimeToEmptyText() const = 0;
  virtual std::string batteryTimeToFullChargeText() const = 0;
  virtual std::string batteryPowerText() const = 0;
  virtual std::string batteryTemperatureText(PowerSourceInfoTemperatureUnit unit) const = 0;
  virtual double batteryTemperature(PowerSourceInfoTemperatureUnit unit) const = 0;

  // Reads the platform again; never throws.
  virtual void update() = 0;
};
