/*
 * Implements the test battery declared in fake_battery.h. Every fact is read as a copy taken under
 * one mutex, and edits run under the same lock. setLevel tells observers outside the lock.
 * update() records how many calls overlap, then blocks on a condition variable until the gate is
 * open.
 */
#include "tests/support/fake_battery.h"

#include <utility>
#include <vector>

namespace testsupport {

FakeBattery::Facts FakeBattery::facts() const {
  std::lock_guard lock(_mutex);
  return _facts;
}

// The edit runs while the mutex is held, so it must not call back into this battery; the mutex is
// not recursive and would deadlock.
void FakeBattery::change(const std::function<void(Facts&)>& edit) {
  std::lock_guard lock(_mutex);
  edit(_facts);
}

void FakeBattery::plug(bool plugged) {
  change([&](Facts& f) { f.state = plugged ? "AC Power" : "Battery Power"; });
}

void FakeBattery::setTemperature(std::optional<double> value, PowerSourceInfoTemperatureUnit unit) {
  change([&](Facts& f) {
    f.temperature = value;
    f.temperatureUnit = unit;
  });
}

void FakeBattery::closeGate() {
  std::lock_guard lock(_mutex);
  _gateOpen = false;
}

void FakeBattery::openGate() {
  {
    std::lock_guard lock(_mutex);
    _gateOpen = true;
  }
  // Notified after the lock is released, so waking update() calls can take it at once.
  _cv.notify_all();
}

void FakeBattery::setLevel(long level) {
  long old;
  std::vector<LevelObserver> observers;
  {
    std::lock_guard lock(_mutex);
    old = std::exchange(_facts.level, level);
    // Observers are copied under the lock and called from the copy. One removed meanwhile may
    // still hear this change once.
    for (const auto& [token, observer] : _observers) observers.push_back(observer);
  }
  // Outside the lock, so observers may read the battery.
  for (const auto& observer : observers) observer(old, level);
}

BatteryLevelProvider::ObservationToken FakeBattery::observeBatteryLevel(LevelObserver observer) {
  std::lock_guard lock(_mutex);
  // Tokens start at 1 and only grow, so a removed token is never handed out again.
  _observers.emplace(++_lastToken, std::move(observer));
  return _lastToken;
}

void FakeBattery::removeBatteryLevelObserver(ObservationToken token) {
  std::lock_guard lock(_mutex);
  _observers.erase(token);
}

double FakeBattery::batteryTemperature(PowerSourceInfoTemperatureUnit unit) const {
  const Facts f = facts();
  if (!f.temperature) return 0.0;
  if (unit == f.temperatureUnit) return *f.temperature;
  double celsius = *f.temperature;
  // Every conversion goes through Celsius: 86 °F read in Celsius gives (86 - 32) * 5 / 9 = 30.
  if (f.temperatureUnit == PowerSourceInfoTemperatureUnit::fahrenheit) celsius = (celsius - 32.0) * 5.0 / 9.0;
  if (f.temperatureUnit == PowerSourceInfoTemperatureUnit::kelvin) celsius -= 273.15;
  if (unit == PowerSourceInfoTemperatureUnit::fahrenheit) return celsius * 9.0 / 5.0 + 32.0;
  if (unit == PowerSourceInfoTemperatureUnit::kelvin) return celsius + 273.15;
  return celsius;
}

void FakeBattery::update() {
  const int inside = ++_inside;
  // Raises the peak to this call's count unless another thread already stored one at least as
  // high. A failed compare_exchange_weak reloads most, which ends the loop in that case.
  for (int most = _mostAtOnce; inside > most && !_mostAtOnce.compare_exchange_weak(most, inside);) {
  }
  // Counted before waiting, so a test can see a call that the closed gate is holding.
  ++_updates;
  {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _gateOpen; });
  }
  --_inside;
}

}  // namespace testsupport
