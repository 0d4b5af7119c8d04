/*
 * Implements the Machine interface for one simulated Mac from a Profile, with all state behind a
 * single mutex. Methods whose names end in Locked expect _mutex to be held. Changes go through
 * mutate: it runs the change under the lock, refreshes the battery temperature key in the SMC,
 * rebuilds the power-source array and compares it with the last published one. Only after
 * releasing the lock does it deliver the collected events to listeners. The charging state is
 * never stored; driveLocked derives it each time from the adapter flag, the SMC charge keys and
 * the sleep state, so writes made through smcCall change charging directly.
 */
#include "simmac/model/simulated_mac.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/cf/plist.h"

namespace simmac {
namespace {

using machine::Event;

// The charge keys that snapshot copies, each only when the SMC has it.
const char* const kChargeKeys[] = {"CH0C", "CHTE", "BCLM", "CH0J", "CHIE"};
// createAssertion accepts only these assertion types.
const char* const kAssertionTypes[] = {"PreventUserIdleDisplaySleep", "PreventUserIdleSystemSleep",
                                       "PreventSystemSleep", "NoIdleSleepAssertion", "NoDisplaySleepAssertion"};
// An assertion level must be exactly one of these two values; any other value, such as 100, is a
// bad argument.
constexpr uint32_t kAssertionLevelOff = 0;
constexpr uint32_t kAssertionLevelOn = 255;
constexpr int kDesignCycleCount = 1000;
// AtCriticalLevel is set when the Mac runs on battery at or below this percent.
constexpr int kCriticalLevel = 5;
// Example: a 30 W adapter reports a current of 30*1000*1000/20000 = 1500.
constexpr int kAdapterMillivolts = 20000;

// Returns false for an absent key and for an all-zero value.
bool anyNonZero(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes && std::any_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b != 0; });
}

// Looks only at the first byte; an absent or empty value counts as off.
bool firstNonZero(const std::optional<std::vector<uint8_t>>& bytes) { return bytes && !bytes->empty() && (*bytes)[0]; }

// Signed 7.8 fixed point, big-endian.
std::vector<uint8_t> sp78(double value) {
  // The value is clamped to ±127 so it fits int16 after scaling by 256. Example: 30.5 gives 7808,
  // which is 0x1E80, sent as {0x1E, 0x80}; -1 gives 0xFF00.
  const auto fixed = static_cast<int16_t>(std::lround(std::clamp(value, -127.0, 127.0) * 256));
  const auto raw = static_cast<uint16_t>(fixed);
  return {static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw & 0xFF)};
}

void requireFinite(double value, const char* what) {
  // Range checks written as "< 0 || > 100" let NaN through, so callers run this check first.
  if (!std::isfinite(value)) throw ControlError(std::string(what) + " must be a finite number");
}

}  // namespace

// Kept apart from _mutex and shared, so that a subscription's closure can hold a weak_ptr.
// Removing a listener after the Mac is gone is then a no-op.
struct SimulatedMac::Listeners {
  std::mutex mutex;
  std::map<uint64_t, std::function<void(Event)>> listeners;
  uint64_t next = 0;
};

SimulatedMac::SimulatedMac(Profile profile)
    : _profile(std::move(profile)), _smc(_profile.smcKeys), _listeners(std::make_shared<Listeners>()) {
  if (_profile.battery) _battery.emplace(*_profile.battery);
  // The adapter starts plugged in only when the profile has one.
  _adapterPlugged = _profile.adapterWatts.has_value();
  // Lid::none leaves _lidClosed empty, and setLidClosed later refuses; an empty _lidClosed is how
  // the code marks a Mac without a lid.
  if (_profile.lid != Lid::none) _lidClosed = _profile.lid == Lid::closed;
  syncSensorsLocked();
  // Seeds the published sources so the first mutate emits powerSourcesChanged only on a real
  // change.
  _publishedSources = powerSourcesLocked();
}

std::shared_ptr<SimulatedMac> SimulatedMac::fromProfile(std::string_view nameOrPath) {
  return std::make_shared<SimulatedMac>(loadProfile(nameOrPath));
}

// --- state derived from the keys ----------------------------------------------

bool SimulatedMac::virtuallyDisconnectedLocked() const {
  // A non-zero first byte in either key keeps a plugged adapter from powering the Mac.
  return firstNonZero(_smc.value("CH0J")) || firstNonZero(_smc.value("CHIE"));
}

BatteryDrive SimulatedMac::driveLocked() const {
  BatteryDrive drive;
  drive.onExternalPower = _adapterPlugged && !virtuallyDisconnectedLocked();
  // CH0C counts only its first byte, while CHTE counts any non-zero byte.
  drive.chargeInhibited = firstNonZero(_smc.value("CH0C")) || anyNonZero(_smc.value("CHTE"));
  // Without BCLM, chargeLimit keeps the BatteryDrive default.
  if (auto bclm = _smc.value("BCLM")) drive.chargeLimit = (*bclm)[0];
  drive.asleep = _asleep;
  return drive;
}

void SimulatedMac::syncSensorsLocked() {
  // Only TB0T is kept in step, and only on a Mac with a battery. It runs after every change, so
  // SMC reads see the battery's current temperature.
  if (_battery) _smc.setValue("TB0T", sp78(_battery->temperature()));
}

cf::Array SimulatedMac::powerSourcesLocked() const {
  // A Mac without a battery reports no power sources at all.
  if (!_battery) return {};
  const BatteryDrive drive = driveLocked();
  const Battery& b = *_battery;
  const bool charging = b.isCharging(drive);
  // BatteryHealth is "Good" when the maximum capacity is at least 80 percent of the design
  // capacity. Example: 4000 against 5000 gives 40000 >= 40000, so "Good"; 3990 gives "Fair". "Is
  // Charged" needs external power, no charging and exactly 100 percent.
  return {cf::Dictionary{
      {"Type", "InternalBattery"},
      {"Name", "InternalBattery-0"},
      {"Transport Type", "Internal"},
      {"Is Present", true},
      {"Is Charging", charging},
      {"Current Capacity", b.percent()},
      {"Max Capacity", 100},
      {"Power Source State", drive.onExternalPower ? "AC Power" : "Battery Power"},
      {"Is Charged", drive.onExternalPower && !charging && b.percent() == 100},
      {"BatteryHealth", b.maxCapacity() * 10 >= b.designCapacity() * 8 ? "Good" : "Fair"},
      {"Optimized Battery Charging Engaged", false},
      {"Is Finishing Charge", charging && b.percent() >= 95},
      {"DesignCycleCount", kDesignCycleCount},
      {"Time to Empty", b.timeToEmpty(drive)},
      {"Time to Full Charge", b.timeToFull(drive)},
  }};
}

std::optional<cf::Dictionary> SimulatedMac::adapterDetailsLocked() const {
  // Details need the adapter both plugged in and present in the profile.
  if (!_adapterPlugged || !_profile.adapterWatts) return std::nullopt;
  const int watts = *_profile.adapterWatts;
  return cf::Dictionary{
      {"Watts", watts},
      {"Voltage", kAdapterMillivolts},
      {"Current", watts * 1000 * 1000 / kAdapterMillivolts},
      {"Description", "pd charger"},
  };
}

cf::Dictionary SimulatedMac::batteryRegistryLocked() const {
  const BatteryDrive drive = driveLocked();
  // Callers reach this only when hasRegistryEntry found a battery.
  const Battery& b = *_battery;
  const bool appleSilicon = _profile.architecture == "arm64";
  // Reported in hundredths of a degree: 30.25 °C becomes 3025.
  const int temperature = static_cast<int>(std::lround(b.temperature() * 100));
  cf::Dictionary table{
      {"CycleCount", b.cycleCount()},
      {"DesignCycleCount9C", kDesignCycleCount},
      {"Temperature", temperature},
      {"Amperage", b.amperage(drive)},
      {"Voltage", b.voltage(drive)},
      {"AtCriticalLevel", !drive.onExternalPower && b.percent() <= kCriticalLevel},
      {"DesignCapacity", b.designCapacity()},
      {"ExternalConnected", drive.onExternalPower},
      {"IsCharging", b.isCharging(drive)},
      {"FullyCharged", drive.onExternalPower && !b.isCharging(drive) && b.percent() == 100},
  };
  // Apple silicon reports capacities in percent and the raw ones beside them;
  // Intel Macs report mAh and no virtual temperature.
  if (appleSilicon) {
    table.set("VirtualTemperature", temperature);
    table.set("AppleRawMaxCapacity", b.maxCapacity());
    table.set("AppleRawCurrentCapacity", b.currentCapacity());
    table.set("MaxCapacity", 100);
    table.set("CurrentCapacity", b.percent());
  } else {
    table.set("MaxCapacity", b.maxCapacity());
    table.set("CurrentCapacity", b.currentCapacity());
  }
  if (auto details = adapterDetailsLocked()) table.set("AdapterDetails", *details);
  return table;
}

// --- events -------------------------------------------------------------------

template <class Change>
void SimulatedMac::mutate(Change&& change) {
  // Events are gathered under the lock and delivered after it is released. A listener that calls
  // back into this Mac therefore does not block on the non-recursive _mutex.
  std::vector<Event> events;
  {
    std::lock_guard lock(_mutex);
    change(events);
    // The sensors are synced before the sources are rebuilt, so both reflect the change just made.
    syncSensorsLocked();
    cf::Array sources = powerSourcesLocked();
    // Power-source events are found by comparing the tables, not by asking each change to report
    // them.
    if (sources != _publishedSources) {
      _publishedSources = std::move(sources);
      events.push_back(Event::powerSourcesChanged);
    }
  }
  publish(events);
}

void SimulatedMac::publish(const std::vector<Event>& events) {
  if (events.empty()) return;
  // The listeners are copied under their lock and called outside it, so a listener may subscribe
  // or unsubscribe during delivery without deadlock. Every listener gets each event in order.
  std::vector<std::function<void(Event)>> listeners;
  {
    std::lock_guard lock(_listeners->mutex);
    for (const auto& [id, listener] : _listeners->listeners) listeners.push_back(listener);
  }
  for (Event event : events) {
    for (const auto& listener : listeners) listener(event);
  }
}

std::optional<machine::Subscription> SimulatedMac::subscribe(std::function<void(Event)> listener) {
  {
    std::lock_guard lock(_mutex);
    // _mutex is released before the listener lock is taken, so the two locks are never held at
    // once here.
    if (_faults.notificationsUnavailable) return std::nullopt;
  }
  std::lock_guard lock(_listeners->mutex);
  // Pre-increment makes ids start at 1; ids are never reused.
  const uint64_t id = ++_listeners->next;
  _listeners->listeners.emplace(id, std::move(listener));
  // The closure erases only its own id; once the Mac's listener table is destroyed, the lock fails
  // and nothing happens.
  return machine::Subscription([weak = std::weak_ptr<Listeners>(_listeners), id] {
    if (auto listeners = weak.lock()) {
      std::lock_guard lock(listeners->mutex);
      listeners->listeners.erase(id);
    }
  });
}

// --- facts --------------------------------------------------------------------

std::string SimulatedMac::architecture() { return _profile.architecture; }
std::string SimulatedMac::modelIdentifier() { return _profile.modelIdentifier; }

// --- SMC ----------------------------------------------------------------------

machine::Status SimulatedMac::smcOpen(const machine::Caller& caller, uint32_t& connection) {
  std::lock_guard lock(_mutex);
  // The connection is zeroed first, so every failure returns 0.
  connection = 0;
  // A missing SMC takes precedence over a failing open: with both faults on, the result is
  // kNoDevice.
  if (_faults.smcMissing) return machine::kNoDevice;
  if (_faults.smcOpenFails) return machine::kError;
  connection = _nextConnection++;
  _connections.emplace(connection, caller);
  ++_stats.opened;
  // openNow is incremented before the comparison, so the peak includes this connection.
  _stats.mostOpenAtOnce = std::max(_stats.mostOpenAtOnce, ++_stats.openNow);
  return machine::kSuccess;
}

machine::Status SimulatedMac::smcClose(uint32_t connection) {
  std::lock_guard lock(_mutex);
  // An unknown or already closed connection leaves the stats unchanged.
  if (_connections.erase(connection) == 0) return machine::kBadArgument;
  ++_stats.closed;
  --_stats.openNow;
  return machine::kSuccess;
}

machine::Status SimulatedMac::smcCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                                      std::span<uint8_t> output) {
  machine::Status status = machine::kSuccess;
  // Runs through mutate because a write to a charge key can change the derived drive and hence the
  // published sources. Root status is passed to the SMC as uid 0.
  mutate([&](std::vector<Event>&) {
    auto it = _connections.find(connection);
    if (it == _connections.end()) {
      status = machine::kNotOpen;
      return;
    }
    // Only kUserClientMethod is served; every other selector is a bad argument.
    if (selector != smc::kUserClientMethod) {
      status = machine::kBadArgument;
      return;
    }
    status = _smc.answer(input, output, it->second.uid == 0);
  });
  return status;
}

std::optional<std::vector<uint8_t>> SimulatedMac::smcValue(std::string_view key) const {
  std::lock_guard lock(_mutex);
  return _smc.value(key);
}

std::vector<SMCWrite> SimulatedMac::smcWrites() const {
  std::lock_guard lock(_mutex);
  return _smc.writes();
}

SMCConnectionStats SimulatedMac::smcConnectionStats() const {
  std::lock_guard lock(_mutex);
  return _stats;
}

// --- registry and power sources -------------------------------------------------

bool SimulatedMac::hasRegistryEntry(const std::string& name) {
  std::lock_guard lock(_mutex);
  // AppleSMC exists unless its fault is on, AppleSmartBattery only with a battery, IOPMrootDomain
  // always, and no other name.
  if (name == "AppleSMC") return !_faults.smcMissing;
  if (name == "AppleSmartBattery") return _battery.has_value();
  return name == "IOPMrootDomain";
}

std::optional<cf::Dictionary> SimulatedMac::registryProperties(const std::string& name) {
  // hasRegistryEntry takes _mutex itself, so it is called before locking here; the state may
  // change between the two locks.
  if (!hasRegistryEntry(name)) return std::nullopt;
  std::lock_guard lock(_mutex);
  if (_faults.unreadableRegistry.contains(name)) return std::nullopt;
  if (name == "AppleSmartBattery") return batteryRegistryLocked();
  if (name == "IOPMrootDomain") {
    cf::Dictionary table;
    // AppleClamshellState appears only on a Mac with a lid; otherwise the table is empty.
    if (_lidClosed) table.set("AppleClamshellState", *_lidClosed);
    return table;
  }
  // AppleSMC, the only other name that passes, gets a table holding just its class.
  return cf::Dictionary{{"IOClass", name}};
}

std::optional<cf::Array> SimulatedMac::powerSources() {
  std::lock_guard lock(_mutex);
  if (_faults.powerSourcesUnavailable) return std::nullopt;
  cf::Array sources = powerSourcesLocked();
  // A source whose description cannot be had comes first, so a search meets it.
  if (_faults.powerSourceWithoutDescription) sources.insert(sources.begin(), cf::Value(std::string()));
  return sources;
}

std::optional<cf::Dictionary> SimulatedMac::externalAdapterDetails() {
  std::lock_guard lock(_mutex);
  return adapterDetailsLocked();
}

// --- power management -------------------------------------------------------------

machine::Status SimulatedMac::setSystemPowerSetting(const machine::Caller& caller, const std::string& key,
                                                    const cf::Value& value) {
  machine::Status status = machine::kSuccess;
  mutate([&](std::vector<Event>&) {
    // Checks run in order: privilege first, then the key and value, then the fault, so an
    // unprivileged caller sees kNotPrivileged even when the fault is on.
    if (caller.uid != 0) {
      status = machine::kNotPrivileged;
    } else if (key != "SleepDisabled" || !value.asBool()) {
      status = machine::kBadArgument;
    } else if (_faults.powerSettingFails) {
      status = machine::kError;
    } else {
      _sleepDisabled = *value.asBool();
    }
  });
  return status;
}

cf::Dictionary SimulatedMac::systemPowerSettings() {
  std::lock_guard lock(_mutex);
  return {{"SleepDisabled", _sleepDisabled}};
}

machine::Status SimulatedMac::createAssertion(const machine::Caller& caller, const std::string& type, uint32_t level,
                                              const std::string& name, uint32_t& assertionId) {
  std::lock_guard lock(_mutex);
  // Zeroed first, so every failure returns id 0.
  assertionId = 0;
  const bool knownType = std::any_of(std::begin(kAssertionTypes), std::end(kAssertionTypes),
                                     [&](const char* known) { return type == known; });
  // An empty name is also a bad argument; all argument checks come before the fault.
  if (!knownType || (level != kAssertionLevelOff && level != kAssertionLevelOn) || name.empty())
    return machine::kBadArgument;
  if (_faults.assertionCreateFails) return machine::kError;
  // Ids count up from _nextAssertion and are never reused.
  assertionId = _nextAssertion++;
  _assertions.push_back({caller.pid, assertionId, type, level, name});
  return machine::kSuccess;
}

machine::Status SimulatedMac::releaseAssertion(const machine::Caller& caller, uint32_t assertionId) {
  std::lock_guard lock(_mutex);
  // The fault is checked before the lookup, so it fails even for ids that exist.
  if (_faults.assertionReleaseFails) return machine::kError;
  // Only the process that created an assertion can release it.
  auto it = std::find_if(_assertions.begin(), _assertions.end(),
                         [&](const Assertion& a) { return a.id == assertionId && a.pid == caller.pid; });
  if (it == _assertions.end()) return machine::kNotFound;
  _assertions.erase(it);
  return machine::kSuccess;
}

std::optional<cf::Dictionary> SimulatedMac::assertionsByProcess() {
  std::lock_guard lock(_mutex);
  if (_faults.assertionsUnavailable) return std::nullopt;
  // A std::map orders the groups by numeric pid; each key in the result is the pid in decimal
  // text.
  std::map<pid_t, cf::Array> byPid;
  for (const Assertion& a : _assertions) {
    byPid[a.pid].push_back(cf::Dictionary{
        {"AssertName", a.name},
        {"AssertType", a.type},
        {"AssertLevel", a.level},
        {"AssertionId", static_cast<int64_t>(a.id)},
    });
  }
  cf::Dictionary result;
  for (auto& [pid, list] : byPid) result.set(std::to_string(pid), std::move(list));
  return result;
}

void SimulatedMac::processEnded(pid_t pid) {
  std::lock_guard lock(_mutex);
  // Open SMC connections of the process are also closed and counted as closed. This takes the lock
  // directly, not through mutate, so no events follow.
  std::erase_if(_assertions, [pid](const Assertion& a) { return a.pid == pid; });
  for (auto it = _connections.begin(); it != _connections.end();) {
    if (it->second.pid == pid) {
      it = _connections.erase(it);
      ++_stats.closed;
      --_stats.openNow;
    } else {
      ++it;
    }
  }
}

// --- control ----------------------------------------------------------------------

void SimulatedMac::setAdapterPlugged(bool plugged) {
  // _profile is const, so this check needs no lock.
  if (!_profile.adapterWatts) throw ControlError("this Mac has no power adapter");
  // Plugging in or unplugging reaches listeners only through the power-source comparison in
  // mutate.
  mutate([&](std::vector<Event>&) { _adapterPlugged = plugged; });
}

void SimulatedMac::setLevel(double percent) {
  if (!_battery) throw ControlError("this Mac has no battery");
  requireFinite(percent, "the level");
  if (percent < 0 || percent > 100) throw ControlError("the level must be between 0 and 100 percent");
  mutate([&](std::vector<Event>&) { _battery->setLevel(percent); });
}

void SimulatedMac::setTemperature(std::optional<double> celsius) {
  if (!_battery) throw ControlError("this Mac has no battery");
  if (celsius) {
    requireFinite(*celsius, "the temperature");
    if (*celsius < -20 || *celsius > 80) throw ControlError("the temperature must be between -20 and 80 °C");
  }
  mutate([&](std::vector<Event>&) { _battery->setTemperature(celsius); });
}

void SimulatedMac::setLidClosed(bool closed) {
  // _lidClosed is empty only when the profile has no lid, and that never changes afterward.
  if (!_lidClosed) throw ControlError("this Mac has no lid");
  mutate([&](std::vector<Event>&) { _lidClosed = closed; });
}

bool SimulatedMac::sleep() {
  bool slept = false;
  mutate([&](std::vector<Event>& events) {
    // A refused sleep adds no event and returns false.
    if (_asleep || _sleepDisabled) return;
    events.push_back(Event::willSleep);
    _asleep = slept = true;
  });
  return slept;
}

bool SimulatedMac::wake() {
  bool woke = false;
  mutate([&](std::vector<Event>& events) {
    if (!_asleep) return;
    _asleep = false;
    woke = true;
    events.push_back(Event::didWake);
  });
  return woke;
}

void SimulatedMac::setSpeed(double factor) {
  requireFinite(factor, "the speed");
  // Zero and negative speeds are refused, as is anything above one million.
  if (factor <= 0 || factor > 1e6) throw ControlError("the speed must be above 0 and at most 1000000");
  std::lock_guard lock(_mutex);
  // The speed changes under the lock without mutate, so no events follow.
  _speed = factor;
}

double SimulatedMac::speed() const {
  std::lock_guard lock(_mutex);
  return _speed;
}

void SimulatedMac::advance(double seconds) {
  requireFinite(seconds, "the time");
  if (seconds < 0) throw ControlError("the clock does not go back");
  mutate([&](std::vector<Event>&) {
    // The drive is computed once for the whole step, so the battery advances under a single drive
    // state for all of the elapsed seconds.
    if (_battery) _battery->advance(seconds, driveLocked());
  });
}

// Example: 2 real seconds at speed 60 advance the clock by 120 simulated seconds. speed() and
// mutate lock separately, one after the other.
void SimulatedMac::elapse(std::chrono::duration<double> real) { advance(real.count() * speed()); }

void SimulatedMac::setFaults(Faults faults) {
  std::lock_guard lock(_mutex);
  // New faults apply from the next call and emit no events.
  _faults = std::move(faults);
}

Faults SimulatedMac::faults() const {
  std::lock_guard lock(_mutex);
  return _faults;
}

// --- reports ----------------------------------------------------------------------

Snapshot SimulatedMac::snapshot() const {
  std::lock_guard lock(_mutex);
  Snapshot s;
  s.profile = _profile.name;
  s.hasBattery = _battery.has_value();
  // The drive is computed even without a battery, because onExternalPower is still reported.
  const BatteryDrive drive = driveLocked();
  if (_battery) {
    s.level = _battery->level();
    s.charging = _battery->isCharging(drive);
    s.temperature = _battery->temperature();
    s.temperaturePinned = _battery->temperaturePinned();
  }
  s.adapterPlugged = _adapterPlugged;
  s.onExternalPower = drive.onExternalPower;
  for (const char* key : kChargeKeys) {
    if (auto bytes = _smc.value(key)) s.chargeKeys.emplace(key, *bytes);
  }
  // Only the first byte of ACLC is reported.
  if (auto led = _smc.value("ACLC")) s.led = (*led)[0];
  s.sleepDisabled = _sleepDisabled;
  s.asleep = _asleep;
  s.lidClosed = _lidClosed;
  s.assertions = _assertions;
  s.speed = _speed;
  return s;
}

std::string describe(const Snapshot& s) {
  // snprintf truncates anything longer than the buffer instead of overflowing it.
  char line[160];
  std::string out = "profile: " + s.profile + "\n";
  if (s.hasBattery) {
    // The charge text has three cases: "charging", "not charging" on external power, and
    // "discharging" otherwise.
    std::snprintf(line, sizeof line, "battery: %.1f %%, %s, %.1f °C (%s)\n", s.level,
                  s.charging ? "charging" : (s.onExternalPower ? "not charging" : "discharging"), s.temperature,
                  s.temperaturePinned ? "set by hand" : "automatic");
    out += line;
  } else {
    out += "battery: none\n";
  }
  out += std::string("adapter: ") +
         (!s.adapterPlugged ? "unplugged" : (s.onExternalPower ? "plugged in" : "plugged in, virtually disconnected")) +
         "\n";
  out += "SMC:";
  for (const auto& [key, bytes] : s.chargeKeys) {
    out += " " + key + "=";
    for (uint8_t b : bytes) {
      // Each byte is printed as two hex digits: a BCLM byte of 80 prints "BCLM=50".
      std::snprintf(line, sizeof line, "%02x", b);
      out += line;
    }
  }
  if (s.led) out += " ACLC=" + std::to_string(*s.led);
  out += "\n";
  out += std::string("sleep: ") + (s.sleepDisabled ? "disabled" : "allowed") + ", " + (s.asleep ? "asleep" : "awake") +
         "\n";
  // An empty lidClosed prints "none".
  out += std::string("lid: ") + (!s.lidClosed ? "none" : (*s.lidClosed ? "closed" : "open")) + "\n";
  out += "assertions:";
  if (s.assertions.empty()) out += " none";
  for (const Assertion& a : s.assertions) {
    out += "\n  pid " + std::to_string(a.pid) + ": " + a.type + " \"" + a.name + "\" (id " + std::to_string(a.id) +
           ", level " + std::to_string(a.level) + ")";
  }
  std::snprintf(line, sizeof line, "\nspeed: %g\n", s.speed);
  out += line;
  return out;
}

void SimulatedMac::writeSystemVersion(const std::filesystem::path& systemRoot) const {
  const auto folder = systemRoot / "System/Library/CoreServices";
  // The folders are created first, so the write works under an empty root. The plist holds only
  // ProductName and ProductVersion.
  std::filesystem::create_directories(folder);
  platform::cf::writePlistFileAtomically(
      folder / "SystemVersion.plist", cf::Dictionary{{"ProductName", "macOS"}, {"ProductVersion", _profile.osVersion}});
}

}  // namespace simmac
