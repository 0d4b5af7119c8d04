// The built-in battery's facts, read from the power-source information and
// the "AppleSmartBattery" registry entry, and their display texts.
//
// update() runs on the controller's update queue while the main thread reads;
// every field is guarded by one mutex that no platform call is made under,
// so the getters only ever wait for a few copies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kalvento/PowerSourceInfoProvider.h"
#include "platform/cf/value.h"
#include "platform/dispatch/observable.h"

class PowerSourceInfoService : public PowerSourceInfoProvider {
 public:
  // Every field as of the last refresh.
  struct Fields {
    bool batteryAvailable = false;
    std::optional<std::string> batteryHealth;
    std::optional<bool> optimizedBatteryChargingEngaged;
    std::optional<bool> batteryIsFullyCharged;
    std::optional<bool> batteryIsCharging;
    std::optional<long> batteryTimeToEmpty;
    std::optional<long> batteryTimeToFullCharge;
    std::optional<bool> batteryIsFinishingCharge;
    std::optional<bool> batteryIsPresent;
    std::optional<std::string> powerSourceState;
    std::optional<long> designCycleCount;
    std::optional<long> cycleCount;
    std::optional<long> _temperature;  // hundredths of a degree Celsius
    std::optional<long> _voltage;      // mV
    std::optional<long> _amperage;     // mA, negative while discharging
    // On the power source's own scale; any number, only the ratio counts.
    std::optional<double> _batteryCurrentCapacity;
    std::optional<double> _batteryMaxCapacity;
    std::optional<bool> atCriticalLevel;
    std::optional<long> batteryCurrentRawCapacity;
    std::optional<long> batteryMaxRawCapacity;
    std::optional<long> batteryDesignRawCapacity;
    std::optional<long> acAdapterPower;
  };

  PowerSourceInfoService() = default;
  static std::shared_ptr<PowerSourceInfoService> shared();

  Fields fields() const;

  bool batteryAvailable() const override;
  std::optional<std::string> batteryHealth() const override;
  std::optional<bool> optimizedBatteryChargingEngaged() const override;
  std::optional<bool> batteryIsFullyCharged() const override;
  std::optional<bool> batteryIsCharging() const override;
  std::optional<long> batteryTimeToEmpty() const override;
  std::optional<long> batteryTimeToFullCharge() const override;
  std::optional<bool> batteryIsFinishingCharge() const override;
  std::optional<bool> batteryIsPresent() const override;
  std::optional<std::string> powerSourceState() const override;
  std::optional<long> designCycleCount() const override;
  std::optional<long> cycleCount() const override;
  std::optional<bool> atCriticalLevel() const override;
  std::optional<long> batteryCurrentRawCapacity() const override;
  std::optional<long> batteryMaxRawCapacity() const override;
  std::optional<long> batteryDesignRawCapacity() const override;
  std::optional<long> acAdapterPower() const override;

  std::optional<long> _temperature() const;
  std::optional<long> _voltage() const;
  std::optional<long> _amperage() const;
  std::optional<double> _batteryCurrentCapacity() const;
  std::optional<double> _batteryMaxCapacity() const;
  // Each write tells the level's observers.
  void set_batteryCurrentCapacity(std::optional<double> capacity);
  void set_batteryMaxCapacity(std::optional<double> capacity);

  long batteryLevel() const override;
  ObservationToken observeBatteryLevel(LevelObserver observer) override;
  void removeBatteryLevelObserver(ObservationToken token) override;

  std::string batteryTimeToEmptyText() const override;
  std::string batteryTimeToFullChargeText() const override;
  std::string batteryPowerText() const override;
  std::string batteryTemperatureText(PowerSourceInfoTemperatureUnit unit) const override;
  double batteryTemperature(PowerSourceInfoTemperatureUnit unit) const override;

  // The multi-line report for the log.
  std::string description() const;

  void update() override;

  // The steps of update().
  void _collectPowerAdapterInfo();
  // The internal battery's description; absent without one. Throws
  // KalventoError.
  std::optional<platform::cf::Dictionary> _getBasicBatteryDescription();
  // The battery registry entry's property table. Throws KalventoError.
  std::optional<platform::cf::Dictionary> _getAdvancedBatteryProperties();
  void _updateBasicBatteryInfo(const platform::cf::Dictionary& description);
  void _updateAdvancedBatteryInfo(const platform::cf::Dictionary& properties);

  // The texts, from one consistent set of fields.
  static long batteryLevel(const Fields& fields);
  static std::string batteryTimeToEmptyText(const Fields& fields);
  static std::string batteryTimeToFullChargeText(const Fields& fields);
  static std::string batteryPowerText(const Fields& fields);
  static std::string batteryTemperatureText(const Fields& fields, PowerSourceInfoTemperatureUnit unit);
  static double batteryTemperature(const Fields& fields, PowerSourceInfoTemperatureUnit unit);
  static std::string description(const Fields& fields);

 private:
  template <class T>
  T read(T Fields::*field) const {
    std::lock_guard lock(_mutex);
    return _fields.*field;
  }
  void setBatteryAvailable(bool available);
  // A capacity to write, which may be absent.
  struct CapacityWrite {
    std::optional<double> value;
  };
  // Writes the capacities that are given, then tells the level's observers
  // once per capacity written.
  void setCapacities(std::optional<CapacityWrite> current, std::optional<CapacityWrite> max);

  mutable std::mutex _mutex;
  Fields _fields;
  platform::dispatch::Observable<long> _batteryLevel{-1};
};
