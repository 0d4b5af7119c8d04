#include "Kalvento/QNUserDefaults.h"

#include <algorithm>
#include <chrono>

#include "Kalvento/Logger.h"

using platform::cf::Date;
using platform::cf::Value;

namespace {

struct CreationDate {};
constexpr CreationDate kCreationDate;

Value defaultValue(bool value, Date) { return Value(value); }
Value defaultValue(int value, Date) { return Value(value); }
Value defaultValue(double value, Date) { return Value(value); }
Value defaultValue(CreationDate, Date now) { return Value(now); }

}  // namespace

std::shared_ptr<QNUserDefaults> QNUserDefaults::shared() {
  static const auto shared = std::make_shared<QNUserDefaults>(platform::defaults::UserDefaults::standard());
  return shared;
}

QNUserDefaults::QNUserDefaults(std::shared_ptr<platform::defaults::UserDefaults> store) : _store(std::move(store)) {
  const Date created = Date::now();
#define QN_TABLE_ROW(kind, getter, setter, key, value) _table.emplace_back(std::string(key), defaultValue(value, created));
  QN_USER_DEFAULTS_TABLE(QN_TABLE_ROW)
#undef QN_TABLE_ROW

  platform::cf::Dictionary registration;
  for (const auto& [key, value] : _table) registration.set(key, value);
  _store->registerDefaults(registration);

  _observation = _store->addObserver([this](const std::string& key) {
    if (std::any_of(_table.begin(), _table.end(), [&](const auto& row) { return row.first == key; }))
      observeValueForKeyPath(key);
  });
  // An observation reports the current value as it starts; no delegate is
  // set yet, so only the log hears of it.
  for (const auto& [key, value] : _table) observeValueForKeyPath(key);
}

QNUserDefaults::~QNUserDefaults() { _store->removeObserver(_observation); }

std::shared_ptr<QNUserDefaultsDelegate> QNUserDefaults::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate.lock();
}

void QNUserDefaults::setDelegate(std::weak_ptr<QNUserDefaultsDelegate> delegate) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(delegate);
}

void QNUserDefaults::observeValueForKeyPath(const std::string& keyPath) {
  if (keyPath.empty()) return;
  Logger::log("User defaults changed for key: " + keyPath, "DEBUG");
  if (auto delegate = this->delegate()) delegate->userDefaultsDidChange(*this, keyPath);
}

PowerSourceInfoTemperatureUnit QNUserDefaults::temperatureUnit() const {
  switch (temperatureUnitItem()) {
    case 1: return PowerSourceInfoTemperatureUnit::fahrenheit;
    case 2: return PowerSourceInfoTemperatureUnit::kelvin;
    default: return PowerSourceInfoTemperatureUnit::celsius;
  }
}

void QNUserDefaults::writeBool(std::string_view key, bool value) {
  _store->setBool(key, value);
  _store->synchronize();
}

void QNUserDefaults::writeInteger(std::string_view key, long value) {
  _store->setInteger(key, value);
  _store->synchronize();
}

void QNUserDefaults::writeDouble(std::string_view key, double value) {
  _store->setDouble(key, value);
  _store->synchronize();
}

void QNUserDefaults::writeDate(std::string_view key, const DateValue& value) {
  if (value) _store->setObject(key, *value);
  else _store->removeObject(key);
  _store->synchronize();
}
