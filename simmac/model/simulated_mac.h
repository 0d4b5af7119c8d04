// One simulated Mac, built from a profile: its SMC, battery and adapter, lid,
// power settings and assertions. It answers the Machine interface as a real
// Mac would, and has control calls for people and tests (adapter, level,
// temperature, lid, sleep and wake, the clock) and failure switches for
// tests of callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "simmac/model/battery.h"
#include "simmac/model/profile.h"
#include "simmac/model/smc.h"

namespace simmac {

namespace machine = platform::machine;
namespace cf = platform::cf;

// A control call that this Mac cannot follow (no battery, no lid, a value
// out of range).
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Failure switches: while one is on, the matching call fails as the real
// platform may.
struct Faults {
  bool smcMissing = false;                     // no "AppleSMC" service
  bool smcOpenFails = false;                   // opening its user client fails
  std::set<std::string> unreadableRegistry;    // entries whose property table cannot be read
  bool powerSourcesUnavailable = false;        // the power-source information cannot be had
  bool powerSourceWithoutDescription = false;  // a source has no description
  bool assertionsUnavailable = false;          // the assertion list cannot be had
  bool assertionCreateFails = false;
  bool assertionReleaseFails = false;
  bool powerSettingFails = false;
  bool notificationsUnavailable = false;  // subscribing to events fails
};

// User-client connections of the SMC, for tests of callers that must not
// overlap their sessions.
struct SMCConnectionStats {
  uint64_t opened = 0;
  uint64_t closed = 0;
  uint64_t openNow = 0;
  uint64_t mostOpenAtOnce = 0;
};

struct Assertion {
  pid_t pid = 0;
  uint32_t id = 0;
  std::string type;
  uint32_t level = 0;
  std::string name;
};

// The whole state at one moment, for a status report.
struct Snapshot {
  std::string profile;
  bool hasBattery = false;
  double level = 0;  // percent
  bool adapterPlugged = false;
  bool onExternalPower = false;  // plugged and not virtually disconnected
  bool charging = false;
  double temperature = 0;  // °C
  bool temperaturePinned = false;
  std::map<std::string, std::vector<uint8_t>> chargeKeys;  // those of "CH0C" "CHTE" "BCLM" "CH0J" "CHIE" it has
  std::optional<uint8_t> led;                              // "ACLC"
  bool sleepDisabled = false;
  bool asleep = false;
  std::optional<bool> lidClosed;  // absent without a lid
  std::vector<Assertion> assertions;
  double speed = 1;
};
std::string describe(const Snapshot& snapshot);

class SimulatedMac final : public machine::Machine {
 public:
  explicit SimulatedMac(Profile profile);
  static std::shared_ptr<SimulatedMac> fromProfile(std::string_view nameOrPath);

  const Profile& profile() const { return _profile; }

  // --- Machine ---------------------------------------------------------------
  std::string architecture() override;
  std::string modelIdentifier() override;
  machine::Status smcOpen(const machine::Caller& caller, uint32_t& connection) override;
  machine::Status smcClose(uint32_t connection) override;
  machine::Status smcCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                          std::span<uint8_t> output) override;
  bool hasRegistryEntry(const std::string& name) override;
  std::optional<cf::Dictionary> registryProperties(const std::string& name) override;
  std::optional<cf::Array> powerSources() override;
  std::optional<cf::Dictionary> externalAdapterDetails() override;
  machine::Status setSystemPowerSetting(const machine::Caller& caller, const std::string& key,
                                        const cf::Value& value) override;
  cf::Dictionary systemPowerSettings() override;
  machine::Status createAssertion(const machine::Caller& caller, const std::string& type, uint32_t level,
                                  const std::string& name, uint32_t& assertionId) override;
  machine::Status releaseAssertion(const machine::Caller& caller, uint32_t assertionId) override;
  std::optional<cf::Dictionary> assertionsByProcess() override;
  std::optional<machine::Subscription> subscribe(std::function<void(machine::Event)> listener) override;

  // --- control ---------------------------------------------------------------
  void setAdapterPlugged(bool plugged);
  void setLevel(double percent);
  // A value pins the temperature (°C); nullopt lets it follow the battery.
  void setTemperature(std::optional<double> celsius);
  void setLidClosed(bool closed);
  // Goes to sleep unless "SleepDisabled" is on; answers whether it did.
  bool sleep();
  // Wakes from sleep; answers whether it was asleep.
  bool wake();
  // Simulated seconds per real second, for elapse().
  void setSpeed(double factor);
  double speed() const;
  // Moves the clock on by simulated seconds.
  void advance(double seconds);
  // Moves the clock on by real time times the speed.
  void elapse(std::chrono::duration<double> real);
  // The assertions of an ended process end with it.
  void processEnded(pid_t pid);
  // A key's bytes as the SMC holds them; absent for a key it lacks.
  std::optional<std::vector<uint8_t>> smcValue(std::string_view key) const;

  void setFaults(Faults faults);
  Faults faults() const;
  SMCConnectionStats smcConnectionStats() const;
  // The SMC writes callers made, oldest first.
  std::vector<SMCWrite> smcWrites() const;
  Snapshot snapshot() const;

  // Writes "/System/Library/CoreServices/SystemVersion.plist" under `systemRoot`
  // with the profile's "ProductVersion".
  void writeSystemVersion(const std::filesystem::path& systemRoot) const;

 private:
  struct Listeners;

  BatteryDrive driveLocked() const;
  bool virtuallyDisconnectedLocked() const;
  cf::Array powerSourcesLocked() const;
  std::optional<cf::Dictionary> adapterDetailsLocked() const;
  cf::Dictionary batteryRegistryLocked() const;
  void syncSensorsLocked();
  // Runs `change` under the lock, then tells listeners about it and about
  // any change of the power sources it made.
  template <class Change>
  void mutate(Change&& change);
  void publish(const std::vector<machine::Event>& events);

  const Profile _profile;
  mutable std::mutex _mutex;
  SMC _smc;
  std::optional<Battery> _battery;
  bool _adapterPlugged = false;
  std::optional<bool> _lidClosed;
  bool _asleep = false;
  bool _sleepDisabled = false;
  double _speed = 1;
  Faults _faults;
  std::map<uint32_t, machine::Caller> _connections;
  uint32_t _nextConnection = 0x1203;
  SMCConnectionStats _stats;
  std::vector<Assertion> _assertions;
  uint32_t _nextAssertion = 0x3e81;
  cf::Array _publishedSources;
  std::shared_ptr<Listeners> _listeners;
};

}  // namespace simmac
