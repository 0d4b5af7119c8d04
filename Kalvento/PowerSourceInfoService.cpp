/*
 * Keeps the built-in battery's facts in one Fields record guarded by a mutex, and turns them into
 * the level and display texts. update() reads the power-source list and the "AppleSmartBattery"
 * registry entry, and each step writes its fields under the lock only after its platform calls are
 * done. Single getters copy one field under the lock. Text and report methods take one snapshot
 * through fields() and compute from it with static functions. Capacity writes go through
 * setCapacities, which recomputes the level under the lock and tells the Observable outside it.
 * Errors inside update() are logged as "ERROR" and mark the battery unavailable.
 */
#include "Kalvento/PowerSourceInfoService.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "platform/iokit/iokit.h"

namespace cf = platform::cf;
namespace iokit = platform::iokit;
using Unit = PowerSourceInfoTemperatureUnit;

namespace {

constexpr std::string_view kModule = "Kalvento";
constexpr std::string_view kNotAvailable = "Not Available";
// Used when either the power-source information or its source list cannot be copied.
constexpr std::string_view kNoInfo = "Could not update battery info. Variable should not be nil.";

// Beyond this a double no longer names a long.
constexpr double kLongLimit = 9.2e18;

// A whole number, as an integer or as a real without a fraction.
std::optional<long> integerFor(const cf::Dictionary& dictionary, std::string_view key) {
  // A missing key and a value of another kind both end as absent.
  const cf::Value* value = dictionary.find(key);
  if (!value) return std::nullopt;
  // An integer value is taken as it is; a real is tried only when the value is not an integer.
  if (auto integer = value->asInteger()) return static_cast<long>(*integer);
  auto real = value->asReal();
  // A real must be finite, have no fraction and lie within ±9.2e18. So 80.0 gives 80, while 79.5,
  // NaN and 1e19 give absent.
  if (!real || !std::isfinite(*real) || std::trunc(*real) != *real || std::fabs(*real) > kLongLimit)
    return std::nullopt;
  return static_cast<long>(*real);
}

// The first key that holds a whole number.
std::optional<long> integerFor(const cf::Dictionary& dictionary, std::string_view key, std::string_view fallback) {
  // The fallback key is read only when the first key is missing or not whole. With no
  // "VirtualTemperature" and "Temperature" at 3050, the result is 3050.
  if (auto value = integerFor(dictionary, key)) return value;
  return integerFor(dictionary, fallback);
}

// "%.1f", whatever the process's locale.
std::string oneDecimal(double value) {
  char buffer[64];
  // to_chars ignores the locale, so the decimal point is always '.'. For example, 7.56 gives
  // "7.6".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  // A value too long for 64 characters in fixed form fails the conversion and comes back as "nan".
  return error == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// A number as the platform describes one: 80, 79.5.
std::string numberText(double value) {
  char buffer[64];
  // The shortest form that reads back to the same double: 80.0 gives "80", and 79.5 gives "79.5".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::string hoursAndMinutes(long minutes) {
  // 135 minutes give "2h 15m". Both callers turn away values below 0 or 1 first.
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

// The report's lines: "label: value", or "label: MISSING".
class Report {
 public:
  void heading(std::string_view text) { add(std::string(text)); }
  void item(std::string_view label, const std::optional<std::string>& value) {
    // An absent value reads "MISSING", so a reader can tell a missing key from a false or zero
    // value.
    add(std::string(label) + ": " + value.value_or("MISSING"));
  }
  // A value that is never absent.
  void text(std::string_view label, std::string value) { item(label, std::optional<std::string>(std::move(value))); }
  void item(std::string_view label, std::optional<bool> value) {
    item(label, value ? std::optional<std::string>(*value ? "true" : "false") : std::nullopt);
  }
  void item(std::string_view label, std::optional<long> value, std::string_view unit = "") {
    // The unit is appended as given, so " mAh" carries its own space: 4500 gives "4500 mAh".
    item(label, value ? std::optional<std::string>(std::to_string(*value) + std::string(unit)) : std::nullopt);
  }
  void item(std::string_view label, std::optional<double> value) {
    item(label, value ? std::optional<std::string>(numberText(*value)) : std::nullopt);
  }
  // A value read from either of two keys: its absent form names both.
  void either(std::string_view first, std::string_view second, std::optional<long> value, std::string_view unit) {
    // A present value reads "A or B: v"; an absent one reads "A and B: MISSING", since neither key
    // held it.
    if (value)
      item(std::string(first) + " or " + std::string(second), value, unit);
    else
      item(std::string(first) + " and " + std::string(second), std::optional<std::string>());
  }
  std::string text() const { return _text; }

 private:
  void add(const std::string& line) {
    // Lines are joined with '\n' and no newline follows the last one.
    if (!_text.empty()) _text += '\n';
    _text += line;
  }
  std::string _text;
};

}  // namespace

std::shared_ptr<PowerSourceInfoService> PowerSourceInfoService::shared() {
  // A function-local static is built once, even when several threads call it first. Every call
  // shares that one instance.
  static const auto shared = std::make_shared<PowerSourceInfoService>();
  return shared;
}

// --- fields ---------------------------------------------------------------------

PowerSourceInfoService::Fields PowerSourceInfoService::fields() const {
  // One locked copy of all fields, so values computed from it come from the same refresh.
  std::lock_guard lock(_mutex);
  return _fields;
}

// Each getter locks only for its own field. Two getter calls in a row may see different refreshes,
// so callers that need values from one refresh use fields().
bool PowerSourceInfoService::batteryAvailable() const { return read(&Fields::batteryAvailable); }
std::optional<std::string> PowerSourceInfoService::batteryHealth() const { return read(&Fields::batteryHealth); }
std::optional<bool> PowerSourceInfoService::optimizedBatteryChargingEngaged() const {
  return read(&Fields::optimizedBatteryChargingEngaged);
}
std::optional<bool> PowerSourceInfoService::batteryIsFullyCharged() const {
  return read(&Fields::batteryIsFullyCharged);
}
std::optional<bool> PowerSourceInfoService::batteryIsCharging() const { return read(&Fields::batteryIsCharging); }
std::optional<long> PowerSourceInfoService::batteryTimeToEmpty() const { return read(&Fields::batteryTimeToEmpty); }
std::optional<long> PowerSourceInfoService::batteryTimeToFullCharge() const {
  return read(&Fields::batteryTimeToFullCharge);
}
std::optional<bool> PowerSourceInfoService::batteryIsFinishingCharge() const {
  return read(&Fields::batteryIsFinishingCharge);
}
std::optional<bool> PowerSourceInfoService::batteryIsPresent() const { return read(&Fields::batteryIsPresent); }
std::optional<std::string> PowerSourceInfoService::powerSourceState() const { return read(&Fields::powerSourceState); }
std::optional<long> PowerSourceInfoService::designCycleCount() const { return read(&Fields::designCycleCount); }
std::optional<long> PowerSourceInfoService::cycleCount() const { return read(&Fields::cycleCount); }
std::optional<bool> PowerSourceInfoService::atCriticalLevel() const { return read(&Fields::atCriticalLevel); }
std::optional<long> PowerSourceInfoService::batteryCurrentRawCapacity() const {
  return read(&Fields::batteryCurrentRawCapacity);
}
std::optional<long> PowerSourceInfoService::batteryMaxRawCapacity() const {
  return read(&Fields::batteryMaxRawCapacity);
}
std::optional<long> PowerSourceInfoService::batteryDesignRawCapacity() const {
  return read(&Fields::batteryDesignRawCapacity);
}
std::optional<long> PowerSourceInfoService::acAdapterPower() const { return read(&Fields::acAdapterPower); }
std::optional<long> PowerSourceInfoService::_temperature() const { return read(&Fields::_temperature); }
std::optional<long> PowerSourceInfoService::_voltage() const { return read(&Fields::_voltage); }
std::optional<long> PowerSourceInfoService::_amperage() const { return read(&Fields::_amperage); }
std::optional<double> PowerSourceInfoService::_batteryCurrentCapacity() const {
  return read(&Fields::_batteryCurrentCapacity);
}
std::optional<double> PowerSourceInfoService::_batteryMaxCapacity() const { return read(&Fields::_batteryMaxCapacity); }

void PowerSourceInfoService::setBatteryAvailable(bool available) {
  std::lock_guard lock(_mutex);
  _fields.batteryAvailable = available;
}

// Writes only the current capacity and leaves the maximum as it is. An absent value makes the
// level -1.
void PowerSourceInfoService::set_batteryCurrentCapacity(std::optional<double> capacity) {
  setCapacities(CapacityWrite{capacity}, std::nullopt);
}

void PowerSourceInfoService::set_batteryMaxCapacity(std::optional<double> capacity) {
  setCapacities(std::nullopt, CapacityWrite{capacity});
}

// The outer optional chooses whether a capacity is written; the inner one, in CapacityWrite, is
// the value written, which may be absent. This lets a caller clear a capacity without touching the
// other.
void PowerSourceInfoService::setCapacities(std::optional<CapacityWrite> current, std::optional<CapacityWrite> max) {
  long level;
  {
    std::lock_guard lock(_mutex);
    if (current) _fields._batteryCurrentCapacity = current->value;
    if (max) _fields._batteryMaxCapacity = max->value;
    // The level is computed under the same lock as the writes, so it matches the capacities just
    // stored.
    level = batteryLevel(_fields);
  }
  // Outside the lock: observers may read the service again.
  if (current) _batteryLevel.set(level);
  // When both capacities are written, set is called twice with the same level.
  if (max) _batteryLevel.set(level);
}

// --- level --------------------------------------------------------------------

long PowerSourceInfoService::batteryLevel() const {
  std::lock_guard lock(_mutex);
  return batteryLevel(_fields);
}

BatteryLevelProvider::ObservationToken PowerSourceInfoService::observeBatteryLevel(LevelObserver observer) {
  // Observers are kept by the Observable, not under _mutex, so registering never waits for a
  // refresh.
  return _batteryLevel.observe(std::move(observer));
}

void PowerSourceInfoService::removeBatteryLevelObserver(ObservationToken token) { _batteryLevel.removeObserver(token); }

long PowerSourceInfoService::batteryLevel(const Fields& fields) {
  // Either capacity missing gives -1, the "unknown" level of BatteryLevelProvider.
  if (!fields._batteryCurrentCapacity || !fields._batteryMaxCapacity) return -1;
  const double current = *fields._batteryCurrentCapacity;
  const double max = *fields._batteryMaxCapacity;
  // The capacities count as whole numbers; a ratio that is no finite number
  // (a maximum of 0, say) is as unknown as a missing capacity.
  if (!std::isfinite(current) || !std::isfinite(max)) return -1;
  // Both capacities are cut to whole numbers before dividing, so 79.9 and 100.7 count as 79 and
  // 100. A maximum below 1 becomes 0, and the division then gives an infinity or NaN.
  const double level = std::round(kalvento_limits::percentOf(std::trunc(current) / std::trunc(max)));
  // A result that is not finite or is too large for a long gives -1, which keeps the cast below in
  // range.
  if (!std::isfinite(level) || std::fabs(level) > kLongLimit) return -1;
  return static_cast<long>(level);
}

// --- texts --------------------------------------------------------------------

std::string PowerSourceInfoService::batteryTimeToEmptyText() const { return batteryTimeToEmptyText(fields()); }
std::string PowerSourceInfoService::batteryTimeToFullChargeText() const {
  return batteryTimeToFullChargeText(fields());
}
std::string PowerSourceInfoService::batteryPowerText() const { return batteryPowerText(fields()); }
std::string PowerSourceInfoService::batteryTemperatureText(Unit unit) const {
  return batteryTemperatureText(fields(), unit);
}
double PowerSourceInfoService::batteryTemperature(Unit unit) const { return batteryTemperature(fields(), unit); }
std::string PowerSourceInfoService::description() const { return description(fields()); }

std::string PowerSourceInfoService::batteryTimeToEmptyText(const Fields& fields) {
  // Any of the three facts missing gives "Not Available", even when the others would decide the
  // text.
  if (!fields.batteryIsCharging || !fields.powerSourceState || !fields.batteryTimeToEmpty)
    return std::string(kNotAvailable);
  // A state other than "Battery Power" means the machine runs on external power, so the battery is
  // not emptying.
  if (*fields.powerSourceState != "Battery Power") return "Infinite";
  if (*fields.batteryIsCharging) return std::string(kNotAvailable);
  // A negative time to empty reads "Calculating"; 135 minutes read "2h 15m".
  if (*fields.batteryTimeToEmpty < 0) return "Calculating";
  return hoursAndMinutes(*fields.batteryTimeToEmpty);
}

std::string PowerSourceInfoService::batteryTimeToFullChargeText(const Fields& fields) {
  if (!fields.batteryTimeToFullCharge || !fields.batteryIsCharging) return std::string(kNotAvailable);
  if (!*fields.batteryIsCharging) return "Not Charging";
  // Values below 1, including 0, read "Calculating".
  if (*fields.batteryTimeToFullCharge < 1) return "Calculating";
  return hoursAndMinutes(*fields.batteryTimeToFullCharge);
}

std::string PowerSourceInfoService::batteryPowerText(const Fields& fields) {
  if (!fields._voltage || !fields._amperage) return std::string(kNotAvailable);
  // A zero factor gives "0 W" with no decimal, unlike the other results.
  if (*fields._voltage == 0 || *fields._amperage == 0) return "0 W";
  // Millivolts and milliamps are each divided by 1000 to give watts. The absolute value shows
  // discharging as positive: 12000 mV and -1500 mA give 18.0, so the text is "18.0 W".
  const double watts =
      std::fabs(static_cast<double>(*fields._voltage) / 1000.0 * static_cast<double>(*fields._amperage) / 1000.0);
  return oneDecimal(watts) + " W";
}

double PowerSourceInfoService::batteryTemperature(const Fields& fields, Unit unit) {
  // An absent temperature gives 0.0, which looks the same as 0 °C. The text form checks for
  // absence on its own.
  if (!fields._temperature) return 0.0;
  // The field is in hundredths of a degree: 3050 gives 30.5 °C, which is 86.9 °F or 303.65 K.
  const double celsius = static_cast<double>(*fields._temperature) / 100.0;
  switch (unit) {
    case Unit::fahrenheit: return celsius * 1.8 + 32.0;
    case Unit::kelvin: return celsius + 273.15;
    case Unit::celsius: break;
  }
  return celsius;
}

std::string PowerSourceInfoService::batteryTemperatureText(const Fields& fields, Unit unit) {
  if (!fields._temperature) return std::string(kNotAvailable);
  const std::string value = oneDecimal(batteryTemperature(fields, unit));
  switch (unit) {
    case Unit::fahrenheit: return value + " \u00B0F";
    case Unit::kelvin: return value + " K";
    case Unit::celsius: break;
  }
  return value + " \u00B0C";
}

std::string PowerSourceInfoService::description(const Fields& f) {
  Report r;
  r.heading("Basic Information");
  r.item("Is Present", f.batteryIsPresent);
  r.item("Is Charged", f.batteryIsFullyCharged);
  r.item("Is Charging", f.batteryIsCharging);
  r.item("Current Capacity", f._batteryCurrentCapacity);
  r.item("Max Capacity", f._batteryMaxCapacity);
  // The level is always shown, and it reads "-1" rather than "MISSING" when unknown.
  r.text("Battery Level", std::to_string(batteryLevel(f)));
  r.item("AtCriticalLevel", f.atCriticalLevel);
  r.item("Power Source State", f.powerSourceState);
  r.item("BatteryHealth", f.batteryHealth);
  r.item("Optimized Battery Charging Engaged", f.optimizedBatteryChargingEngaged);
  r.item("Is Finishing Charge", f.batteryIsFinishingCharge);
  r.item("DesignCycleCount", f.designCycleCount);
  r.item("Time to Empty", f.batteryTimeToEmpty);
  // "Time to Empty" and "Time to Full Charge" each take two lines: the raw minutes, then the
  // display text.
  r.text("Time to Empty", batteryTimeToEmptyText(f));
  r.item("Time to Full Charge", f.batteryTimeToFullCharge);
  r.text("Time to Full Charge", batteryTimeToFullChargeText(f));
  r.heading("Advanced Information");
  r.item("CycleCount", f.cycleCount);
  // The raw value in hundredths of a degree, with no unit, followed by the Celsius text.
  r.either("VirtualTemperature", "Temperature", f._temperature, "");
  r.text("VirtualTemperature or Temperature", batteryTemperatureText(f, Unit::celsius));
  r.item("Voltage", f._voltage);
  r.item("Amperage", f._amperage);
  r.text("(Dis)charging with", batteryPowerText(f));
  r.either("AppleRawCurrentCapacity", "CurrentCapacity", f.batteryCurrentRawCapacity, " mAh");
  r.either("AppleRawMaxCapacity", "MaxCapacity", f.batteryMaxRawCapacity, " mAh");
  r.item("DesignCapacity", f.batteryDesignRawCapacity, " mAh");
  r.item("AdapterDetails, Watts", f.acAdapterPower);
  return r.text();
}

// --- refresh --------------------------------------------------------------------

void PowerSourceInfoService::update() {
  // The update body must go on whatever the platform does, so nothing leaves
  // here: a machine that cannot be reached at all fails like any source.
  try {
    // The adapter details are only logged here; the stored adapter power comes from the registry
    // entry's "AdapterDetails".
    _collectPowerAdapterInfo();
    if (auto description = _getBasicBatteryDescription()) {
      _updateBasicBatteryInfo(*description);
      setBatteryAvailable(true);
    } else {
      setBatteryAvailable(false);
    }
    // Read back after the basic step, so the registry entry is queried only when an internal
    // battery was found.
    if (batteryAvailable()) {
      if (auto properties = _getAdvancedBatteryProperties()) _updateAdvancedBatteryInfo(*properties);
    }
  } catch (const KalventoError& error) {
    // A throw from any step ends the refresh. Fields already written keep their new values, and
    // fields not yet reached keep those of the last refresh. Nothing is cleared.
    Logger::log("Error: " + error.errorDescription(), "ERROR");
    setBatteryAvailable(false);
  } catch (const std::exception& error) {
    Logger::log("Error: " + std::string(error.what()), "ERROR");
    setBatteryAvailable(false);
  }
  // Logged after success and failure alike, so every refresh leaves a report.
  Logger::log(description(), "POWER_SOURCE_INFO_DETAILS");
}

void PowerSourceInfoService::_collectPowerAdapterInfo() {
  const auto details = iokit::copyExternalPowerAdapterDetails();
  Logger::log("Adapter details: " + (details ? cf::describe(cf::Value(*details)) : std::string("none")),
              "POWER_SOURCE_INFO_DETAILS");
}

std::optional<cf::Dictionary> PowerSourceInfoService::_getBasicBatteryDescription() {
  const auto info = iokit::copyPowerSourcesInfo();
  if (!info) throw KalventoError::powerSourceInfoService(std::string(kNoInfo), {kModule});
  const auto sources = iokit::copyPowerSourcesList(*info);
  if (!sources) throw KalventoError::powerSourceInfoService(std::string(kNoInfo), {kModule});

  Logger::log("Power Source Info " + iokit::describe(*info), "POWER_SOURCE_INFO_DETAILS");
  Logger::log("Number of sources " + std::to_string(sources->size()), "POWER_SOURCE_INFO_DETAILS");

  // The first source whose "Type" is "InternalBattery" is used. A source without a description
  // throws, even when a later source is the battery.
  for (const iokit::PowerSourceRef source : *sources) {
    const cf::Dictionary* description = iokit::getPowerSourceDescription(*info, source);
    if (!description) {
      throw KalventoError::powerSourceInfoService(
          "Could not update battery info. Battery installed but no description available.", {kModule});
    }
    if (description->getString("Type") == "InternalBattery") {
      Logger::log("Battery available.", "POWER_SOURCE_INFO");
      return *description;
    }
  }
  // Having no battery is not an error: update() marks it unavailable without logging an "ERROR".
  Logger::log("No battery available.", "POWER_SOURCE_INFO");
  return std::nullopt;
}

std::optional<cf::Dictionary> PowerSourceInfoService::_getAdvancedBatteryProperties() {
  const iokit::Object service = iokit::getMatchingService(iokit::serviceNameMatching("AppleSmartBattery"));
  if (!service) {
    throw KalventoError::powerSourceInfoService("Failed connecting to Apple Smart Battery mach service.", {kModule});
  }
  std::optional<cf::Dictionary> properties;
  // The service object is released before throwing, so a failed read does not keep it.
  if (iokit::registryEntryCreateProperties(service, properties) != iokit::kSuccess) {
    iokit::objectRelease(service);
    throw KalventoError::powerSourceInfoService("Failed getting advanced battery properties.", {kModule});
  }
  // A failed release throws even though the properties were read, so this refresh stores none of
  // them and marks the battery unavailable.
  if (iokit::objectRelease(service) != iokit::kSuccess) {
    throw KalventoError::powerSourceInfoService("Failed releasing mach service object.", {kModule});
  }
  return properties;
}

void PowerSourceInfoService::_updateBasicBatteryInfo(const cf::Dictionary& d) {
  // The capacities are read from the dictionary before the lock is taken, since setCapacities
  // takes the lock itself.
  const CapacityWrite current{d.getNumber("Current Capacity")};
  const CapacityWrite max{d.getNumber("Max Capacity")};
  {
    std::lock_guard lock(_mutex);
    // Every field is overwritten, so a key missing from this description clears the value from the
    // last refresh.
    _fields.batteryIsPresent = d.getBool("Is Present");
    _fields.batteryIsCharging = d.getBool("Is Charging");
    _fields.powerSourceState = d.getString("Power Source State");
    _fields.batteryIsFullyCharged = d.getBool("Is Charged");
    _fields.batteryHealth = d.getString("BatteryHealth");
    _fields.optimizedBatteryChargingEngaged = d.getBool("Optimized Battery Charging Engaged");
    _fields.batteryIsFinishingCharge = d.getBool("Is Finishing Charge");
    _fields.designCycleCount = integerFor(d, "DesignCycleCount");
    _fields.batteryTimeToEmpty = integerFor(d, "Time to Empty");
    _fields.batteryTimeToFullCharge = integerFor(d, "Time to Full Charge");
  }
  // Both in one step, so no observer sees a level made of a new current and
  // an old maximum capacity.
  setCapacities(current, max);
}

void PowerSourceInfoService::_updateAdvancedBatteryInfo(const cf::Dictionary& d) {
  std::lock_guard lock(_mutex);
  _fields.cycleCount = integerFor(d, "CycleCount");
  // "VirtualTemperature" is preferred, and "Temperature" is read only when that key is missing or
  // not whole.
  _fields._temperature = integerFor(d, "VirtualTemperature", "Temperature");
  _fields._amperage = integerFor(d, "Amperage");
  _fields._voltage = integerFor(d, "Voltage");
  _fields.atCriticalLevel = d.getBool("AtCriticalLevel");
  _fields.batteryDesignRawCapacity = integerFor(d, "DesignCapacity");
  // The "AppleRaw" keys are preferred, with the plain capacity keys as fallbacks.
  _fields.batteryMaxRawCapacity = integerFor(d, "AppleRawMaxCapacity", "MaxCapacity");
  _fields.batteryCurrentRawCapacity = integerFor(d, "AppleRawCurrentCapacity", "CurrentCapacity");
  // The adapter's details come and go with the adapter; the last known power
  // stays until a table names another.
  if (const cf::Dictionary* details = d.getDictionary("AdapterDetails")) {
    // A details table with no whole "Watts" value clears the stored power.
    _fields.acAdapterPower = integerFor(*details, "Watts");
  }
}
