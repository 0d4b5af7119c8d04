/*
 * Keeps the application's settings in a user defaults store and reports their changes. The
 * constructor builds one table row per entry of the settings list, in declaration order. It
 * registers that table with the store in one call and starts an observation. Each change to a key
 * in the table is logged, then passed to the delegate. Reads and writes go straight to the store,
 * and every write ends with a synchronize. The two charge limits are read as one pair and checked;
 * an unusable pair is replaced by the registered defaults and logged once for each distinct pair.
 */
#include "Kalvento/QNUserDefaults.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "Kalvento/Logger.h"

using platform::cf::Date;
using platform::cf::Value;

namespace {

// Tag type for the one table row whose default is not a constant but the moment the table is
// built.
struct CreationDate {};
constexpr CreationDate kCreationDate;

// The overload is chosen by the C++ type of the default in the table, so `true` becomes a bool
// value, `1` an int value and `0.5` a double value.
Value defaultValue(bool value, Date) { return Value(value); }
Value defaultValue(int value, Date) { return Value(value); }
Value defaultValue(double value, Date) { return Value(value); }
// Turns the tag into the time captured once in the constructor, so the tag's row gets that one
// moment.
Value defaultValue(CreationDate, Date now) { return Value(now); }

}  // namespace

// A function-local static is built once, with thread-safe initialisation, and the same pointer
// comes back on every call.
std::shared_ptr<QNUserDefaults> QNUserDefaults::shared() {
  static const auto shared = std::make_shared<QNUserDefaults>(platform::defaults::UserDefaults::standard());
  return shared;
}

QNUserDefaults::QNUserDefaults(std::shared_ptr<platform::defaults::UserDefaults> store) : _store(std::move(store)) {
  const Date created = Date::now();
// Expands once per table row, so `_table` keeps the order of declaration.
#define QN_TABLE_ROW(kind, getter, setter, key, value) \
  _table.emplace_back(std::string(key), defaultValue(value, created));
  QN_USER_DEFAULTS_TABLE(QN_TABLE_ROW)
#undef QN_TABLE_ROW

  platform::cf::Dictionary registration;
  // All defaults are collected into one dictionary before any observation starts.
  for (const auto& [key, value] : _table) registration.set(key, value);
  _store->registerDefaults(registration);

  // The observer captures `this`; the destructor removes it before the members are destroyed. Keys
  // that are not in the table are dropped after a linear scan of it.
  _observation = _store->addObserver([this](const std::string& key) {
    if (std::any_of(_table.begin(), _table.end(), [&](const auto& row) { return row.first == key; }))
      observeValueForKeyPath(key);
  });
  // An observation reports the current value as it starts; no delegate is
  // set yet, so only the log hears of it.
  for (const auto& [key, value] : _table) observeValueForKeyPath(key);
}

// Stops callbacks that would otherwise reach a destroyed object through the captured `this`.
QNUserDefaults::~QNUserDefaults() { _store->removeObserver(_observation); }

std::shared_ptr<QNUserDefaultsDelegate> QNUserDefaults::delegate() const {
  std::lock_guard lock(_mutex);
  // Yields null once the delegate has been destroyed.
  return _delegate.lock();
}

void QNUserDefaults::setDelegate(std::weak_ptr<QNUserDefaultsDelegate> delegate) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(delegate);
}

void QNUserDefaults::observeValueForKeyPath(const std::string& keyPath) {
  // An empty key is ignored: nothing is logged and the delegate is not told.
  if (keyPath.empty()) return;
  Logger::log("User defaults changed for key: " + keyPath, "DEBUG");
  // The strong copy keeps the delegate alive for the whole call, even if `setDelegate` replaces it
  // meanwhile.
  if (auto delegate = this->delegate()) delegate->userDefaultsDidChange(*this, keyPath);
}

PowerSourceInfoTemperatureUnit QNUserDefaults::temperatureUnit() const {
  // Any stored number other than 1 or 2, such as 7 or -1, reads as celsius.
  switch (temperatureUnitItem()) {
    case 1: return PowerSourceInfoTemperatureUnit::fahrenheit;
    case 2: return PowerSourceInfoTemperatureUnit::kelvin;
    default: return PowerSourceInfoTemperatureUnit::celsius;
  }
}

namespace {

std::string number(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  // The shortest form that reads back as the same double; if conversion fails, the text is "?".
  return error == std::errc() ? std::string(text, end) : "?";
}

bool isFraction(double value) { return value >= 0.0 && value <= 1.0; }  // false for NaN

}  // namespace

QNUserDefaults::ChargeControlLimits QNUserDefaults::chargeControlLimits() const {
  // Both keys are read in one call.
  const auto read = _store->doublesForKeys({DefaultsChargeControlLowerLimitKey, DefaultsChargeControlUpperLimitKey});
  const ChargeControlLimits stored{read[0], read[1]};
  // The bounds are inclusive, so 0.2 with 0.2 is accepted, while 0.9 with 0.7 or 1.2 with 0.8
  // falls through.
  if (isFraction(stored.lower) && isFraction(stored.upper) && stored.lower <= stored.upper) return stored;

  // These numbers apply only when a table row's value is not a number. Otherwise the table's
  // values win.
  ChargeControlLimits registered{0.5, 0.8};
  for (const auto& [key, value] : _table) {
    if (key == DefaultsChargeControlLowerLimitKey) registered.lower = value.asNumber().value_or(registered.lower);
    if (key == DefaultsChargeControlUpperLimitKey) registered.upper = value.asNumber().value_or(registered.upper);
  }
  // The message includes the stored pair, so a different unusable pair is logged again, but the
  // same pair read repeatedly is logged once.
  const std::string message = "Stored charge limits are no usable pair (lower " + number(stored.lower) + ", upper " +
                              number(stored.upper) + "); using the defaults " + number(registered.lower) + " and " +
                              number(registered.upper);
  bool report;
  {
    // The lock covers only the comparison and the update; the log call runs after it is released.
    std::lock_guard lock(_mutex);
    report = message != _reportedLimits;
    if (report) _reportedLimits = message;
  }
  if (report) Logger::log(message, "ERROR");
  return registered;
}

double QNUserDefaults::readLimit(std::string_view key) const {
  const ChargeControlLimits limits = chargeControlLimits();
  // Both single getters go through the checked pair. With a stored lower of 1.2 and upper of 0.8,
  // the getters return 0.5 and 0.8.
  return key == DefaultsChargeControlLowerLimitKey ? limits.lower : limits.upper;
}

void QNUserDefaults::setChargeControlLimits(double lower, double upper) {
  // The values are stored as given. An unusable pair only shows when it is next read through
  // `chargeControlLimits`.
  _store->setObjects({{std::string(DefaultsChargeControlLowerLimitKey), Value(lower)},
                      {std::string(DefaultsChargeControlUpperLimitKey), Value(upper)}});
  _store->synchronize();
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

// An empty optional removes the stored value instead of writing one.
void QNUserDefaults::writeDate(std::string_view key, const DateValue& value) {
  if (value)
    _store->setObject(key, *value);
  else
    _store->removeObject(key);
  _store->synchronize();
}
