// A value whose observers hear of every change, with the old and the new
// value, on the thread that wrote it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::dispatch {

template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T& oldValue, const T& newValue)>;
  using Token = size_t;

  explicit Observable(T initial = T{}) : _value(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(_mutex);
    return _value;
  }

  // Observers run after the lock is released, so they may read or write back.
  void set(T value) {
    T old;
    std::vector<Observer> observers;
    {
      std::lock_guard lock(_mutex);
      old = std::exchange(_value, value);
      for (auto& [token, observer] : _observers) observers.push_back(observer);
    }
    for (auto& observer : observers) observer(old, value);
  }

  Token observe(Observer observer) {
    std::lock_guard lock(_mutex);
    _observers.emplace_back(++_lastToken, std::move(observer));
    return _lastToken;
  }

  void removeObserver(Token token) {
    std::lock_guard lock(_mutex);
    std::erase_if(_observers, [token](const auto& entry) { return entry.first == token; });
  }

 private:
  mutable std::mutex _mutex;
  T _value;
  std::vector<std::pair<Token, Observer>> _observers;
  Token _lastToken = 0;
};

}  // namespace platform::dispatch
