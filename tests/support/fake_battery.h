// A battery whose facts a test sets: every answer of the power-source
// provider, level observers told of each level written, and an update()
// that counts its calls and waits while a gate is closed. Safe from any
// thread, as the controller reads it from its update queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Kalvento/PowerSourceInfoProvider.h"

namespace testsupport {

class FakeBattery final : public PowerSourceInfoProvider {
 public:
  // A healthy battery on the adapter.
  struct Facts {
    bool available = true;
    long level = 80;
    std::optional<std::string> state = "AC Power";
    std::optional<bool> charging = true;
    std::optional<bool> optimized = false;
    std::optional<bool> fullyCharged = false, finishing = false, present = true, critical = false;
    std::optional<std::string> health = "Good";
    std::optional<long> cycles = 123, designCycles = 1000;
    std::optional<long> current = 4000, maximum = 4500, design = 5000;  // mAh
    std::optional<long> adapterWatts = 96;
    std::optional<long> minutesToEmpty = 200, minutesToFull = 65;
    std::string timeToEmpty = "3:20", timeToFull = "1:05", power = "31.2 W";
    // Read back exactly in its own unit, converted in the others; unknown
    // reads 0.0. The text is the same in every unit.
    std::optional<double> temperature = 30.5;
    PowerSourceInfoTemperatureUnit temperatureUnit = PowerSourceInfoTemperatureUnit::celsius;
    std::string temperatureText = "30.5 °C";
  };

  FakeBattery() = default;
  explicit FakeBattery(long level) { _facts.level = level; }

  Facts facts() const;
  // Edits the facts quietly; setLevel() is a write the observers hear of.
  void change(const std::function<void(Facts&)>& edit);
  // As a write of the capacities: observers hear of it on this thread.
  void setLevel(long level);
  void plug(bool plugged);
  void setTemperature(std::optional<double> value,
                      PowerSourceInfoTemperatureUnit unit = PowerSourceInfoTemperatureUnit::celsius);

  // update() waits while the gate is closed.
  void closeGate();
  void openGate();
  int updates() const { return _updates; }
  int mostAtOnce() const { return _mostAtOnce; }

  // --- PowerSourceInfoProvider -----------------------------------------------------
  long batteryLevel() const override { return facts().level; }
  ObservationToken observeBatteryLevel(LevelObserver observer) override;
  void removeBatteryLevelObserver(ObservationToken token) override;
  bool batteryAvailable() const override { return facts().available; }
  std::optional<std::string> batteryHealth() const override { return facts().health; }
  std::optional<bool> optimizedBatteryChargingEngaged() const override { return facts().optimized; }
  std::optional<bool> batteryIsFullyCharged() const override { return facts().fullyCharged; }
  std::optional<bool> batteryIsCharging() const override { return facts().charging; }
  std::optional<long> batteryTimeToEmpty() const override { return facts().minutesToEmpty; }
  std::optional<long> batteryTimeToFullCharge() const override { return facts().minutesToFull; }
  std::optional<bool> batteryIsFinishingCharge() const override { return facts().finishing; }
  std::optional<bool> batteryIsPresent() const override { return facts().present; }
  std::optional<std::string> powerSourceState() const override { return facts().state; }
  std::optional<long> designCycleCount() const override { return facts().designCycles; }
  std::optional<long> cycleCount() const override { return facts().cycles; }
  std::optional<bool> atCriticalLevel() const override { return facts().critical; }
  std::optional<long> batteryCurrentRawCapacity() const override { return facts().current; }
  std::optional<long> batteryMaxRawCapacity() const override { return facts().maximum; }
  std::optional<long> batteryDesignRawCapacity() const override { return facts().design; }
  std::optional<long> acAdapterPower() const override { return facts().adapterWatts; }
  std::string batteryTimeToEmptyText() const override { return facts().timeToEmpty; }
  std::string batteryTimeToFullChargeText() const override { return facts().timeToFull; }
  std::string batteryPowerText() const override { return facts().power; }
  std::string batteryTemperatureText(PowerSourceInfoTemperatureUnit) const override { return facts().temperatureText; }
  double batteryTemperature(PowerSourceInfoTemperatureUnit unit) const override;
  void update() override;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  Facts _facts;
  bool _gateOpen = true;
  std::map<ObservationToken, LevelObserver> _observers;
  ObservationToken _lastToken = 0;
  std::atomic<int> _updates{0};
  std::atomic<int> _inside{0};
  std::atomic<int> _mostAtOnce{0};
};

}  // namespace testsupport
