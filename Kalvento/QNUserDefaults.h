// The application's settings store: the 40 registered keys with their
// defaults and one typed accessor pair each, over the user defaults of the
// application's domain. Every write is saved at once, and every write of a
// registered key reaches the delegate (held weakly), with no lock held, so
// the delegate may write back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Kalvento/PowerSourceInfoTemperatureUnit.h"
#include "platform/cf/value.h"
#include "platform/defaults/defaults.h"

// Declared early because the delegate callback receives the store by reference.
class QNUserDefaults;

// The receiver of change reports. It is held weakly by the store and called after the change is
// logged.
class QNUserDefaultsDelegate {
 public:
  // A virtual destructor, so a delegate can be destroyed through a base pointer.
  virtual ~QNUserDefaultsDelegate() = default;
  // The default body does nothing, so a subclass overrides only what it needs. It gets the changed
  // key as text, and this may be a key it just wrote itself.
  virtual void userDefaultsDidChange(QNUserDefaults& /*defaults*/, const std::string& /*keyPath*/) {}
};

// kind, getter, setter, key, default. The order is the order of declaration;
// the date default is the moment the store is created.
#define QN_USER_DEFAULTS_TABLE(X)                                                                                    \
  X(Bool, isFirstStart, setIsFirstStart, DefaultsIsFirstStartKey, true)                                              \
  X(Integer, statusItemColor, setStatusItemColor, DefaultsStatusItemColorKey, 1)                                     \
  X(Integer, statusItemInfoTextModeWhenOnBattery, setStatusItemInfoTextModeWhenOnBattery,                            \
    DefaultsStatusItemInfoTextModeWhenOnBatteryKey, 1)                                                               \
  X(Integer, statusItemInfoTextModeWhenCharging, setStatusItemInfoTextModeWhenCharging,                              \
    DefaultsStatusItemInfoTextModeWhenChargingKey, 1)                                                                \
  X(Integer, statusItemInfoTextModeWhenChargingOnHold, setStatusItemInfoTextModeWhenChargingOnHold,                  \
    DefaultsStatusItemInfoTextModeWhenChargingOnHoldKey, 1)                                                          \
  X(Bool, showDockIcon, setShowDockIcon, DefaultsShowDockIconKey, false)                                             \
  X(Bool, enableChargeControl, setEnableChargeControl, EnableChargeControlKey, false)                                \
  X(Limit, chargeControlLowerLimit, setChargeControlLowerLimit, DefaultsChargeControlLowerLimitKey, 0.5)             \
  X(Limit, chargeControlUpperLimit, setChargeControlUpperLimit, DefaultsChargeControlUpperLimitKey, 0.8)             \
  X(Bool, preventSleepWhileCharging, setPreventSleepWhileCharging, DefaultsPreventSleepWhileChargingKey, true)       \
  X(Bool, preventSleepWhileDischarging, setPreventSleepWhileDischarging, DefaultsPreventSleepWhileDischargingKey,    \
    true)                                                                                                            \
  X(Bool, enableAutomaticDischarge, setEnableAutomaticDischarge, DefaultsEnableAutomaticDischargeKey, false)         \
  X(Integer, chargingSleepBehaviour, setChargingSleepBehaviour, DefaultsChargingSleepBehaviourKey, 0)                \
  X(Bool, enableHeatProtection, setEnableHeatProtection, DefaultsEnableHeatProtectionKey, false)                     \
  X(Integer, heatProtectionMaxTemperature, setHeatProtectionMaxTemperature, DefaultsHeatProtectionMaxTemperatureKey, \
    2)                                                                                                               \
  X(Integer, temperatureUnitItem, setTemperatureUnitItem, DefaultsTemperatureUnitItemKey, 0)                         \
  X(Bool, dontAskToPreventSleepWhenDischarging, setDontAskToPreventSleepWhenDischarging,                             \
    DefaultsDontAskToPreventSleepWhenDischarginKey, false)                                                           \
  X(Bool, dontAskToDisableOptimisedBatteryCharging, setDontAskToDisableOptimisedBatteryCharging,                     \
    DefaultsDontAskToDisableOptimisedBatteryChargingKey, false)                                                      \
  X(Bool, dontAskToConfirmAppTermination, setDontAskToConfirmAppTermination,                                         \
    DefaultsDontAskToConfirmAppTerminationKey, false)                                                                \
  X(Bool, updatesIncludeBetaVersions, setUpdatesIncludeBetaVersions, DefaultsUpdatesIncludeBetaVersionsKey, false)   \
  X(Bool, askToLaunchAtLogin, setAskToLaunchAtLogin, DefaultsAskToLaunchAtLoginV2Key, true)                          \
  X(Bool, tellUserNotToPutMacBookToSleep, setTellUserNotToPutMacBookToSleep,                                         \
    DefaultsTellUserNotToPutMacBookToSleepKey, true)                                                                 \
  X(Bool, informUserToNotPutMacToSleep, setInformUserToNotPutMacToSleep, DefaultsInformUserToNotPutMacToSleepKey,    \
    true)                                                                                                            \
  X(Date, radarDate, setRadarDate, DefaultsRadarDateKey, kCreationDate)                                              \
  X(Bool, showNews, setShowNews, DefaultsShowNewsKey, true)                                                          \
  X(Bool, reduceTransparency, setReduceTransparency, DefaultsReduceTransparency, false)                              \
  X(Bool, hideNotAMacBookAlert, setHideNotAMacBookAlert, DefaultsHideNotAMacBookAlertKey, false)                     \
  X(Bool, muteAllNotificationsAndSounds, setMuteAllNotificationsAndSounds, DefaultsMuteAllNotificationsAndSoundsKey, \
    false)                                                                                                           \
  X(Bool, notifyWhenChargingStarted, setNotifyWhenChargingStarted, DefaultsNotifyWhenChargingStartedKey, true)       \
  X(Bool, notifyWhenChargingStopped, setNotifyWhenChargingStopped, DefaultsNotifyWhenChargingStoppedKey, true)       \
  X(Bool, notifyWhenDischargingStopped, setNotifyWhenDischargingStopped, DefaultsNotifyWhenDischargingStoppedKey,    \
    true)                                                                                                            \
  X(Bool, notifyWhenFullyCharged, setNotifyWhenFullyCharged, DefaultsNotifyWhenFullyChargedKey, false)               \
  X(Bool, notifyWhenChargingLevelIsBelowLowerLimit, setNotifyWhenChargingLevelIsBelowLowerLimit,                     \
    DefaultsNotifyWhenChargingLevelIsBelowLowerLimitKey, true)                                                       \
  X(Bool, notifyWhenBatteryAtExtremeTemperature, setNotifyWhenBatteryAtExtremeTemperature,                           \
    DefaultsNotifyWhenBatteryAtExtremeTemperatureKey, true)                                                          \
  X(Bool, playSoundWhenChargingStarted, setPlaySoundWhenChargingStarted, DefaultsPlaySoundWhenChargingStartedKey,    \
    false)                                                                                                           \
  X(Bool, playSoundWhenChargingStopped, setPlaySoundWhenChargingStopped, DefaultsPlaySoundWhenChargingStoppedKey,    \
    false)                                                                                                           \
  X(Bool, playSoundWhenDischargingStopped, setPlaySoundWhenDischargingStopped,                                       \
    DefaultsPlaySoundWhenDischargingStoppedKey, false)                                                               \
  X(Bool, playSoundWhenFullyCharged, setPlaySoundWhenFullyCharged, DefaultsPlaySoundWhenFullyChargedKey, false)      \
  X(Bool, playSoundWhenChargingLevelIsBelowLowerLimit, setPlaySoundWhenChargingLevelIsBelowLowerLimit,               \
    DefaultsPlaySoundWhenChargingLevelIsBelowLowerLimitKey, false)                                                   \
  X(Bool, playSoundWhenBatteryAtExtremeTemperature, setPlaySoundWhenBatteryAtExtremeTemperature,                     \
    DefaultsPlaySoundWhenBatteryAtExtremeTemperatureKey, false)

// Each setting's key, getter and setter are generated from the one settings list. The key list,
// the registered defaults and the accessors therefore cannot drift apart.
class QNUserDefaults {
 public:
  using BoolValue = bool;
  using IntegerValue = long;
  using DoubleValue = double;
  using LimitValue = double;  // one of the two charge limits, read as a pair
  using DateValue = std::optional<platform::cf::Date>;

// Each key's text is its own identifier. For example, `DefaultsShowNewsKey` holds the text
// "DefaultsShowNewsKey". Renaming a constant therefore changes the key under which the value is
// stored.
#define QN_KEY_CONSTANT(kind, getter, setter, key, value) static constexpr std::string_view key = #key;
  QN_USER_DEFAULTS_TABLE(QN_KEY_CONSTANT)
#undef QN_KEY_CONSTANT

  // The store of the run, over the standard user defaults; made on first use.
  static std::shared_ptr<QNUserDefaults> shared();

  // Registers the defaults in `store` and starts observing it.
  explicit QNUserDefaults(std::shared_ptr<platform::defaults::UserDefaults> store);
  ~QNUserDefaults();
  QNUserDefaults(const QNUserDefaults&) = delete;
  QNUserDefaults& operator=(const QNUserDefaults&) = delete;

  std::shared_ptr<QNUserDefaultsDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QNUserDefaultsDelegate> delegate);

// Token pasting picks the value type and the private read and write helper from the row's kind. A
// Bool row gets `BoolValue` with `readBool` and `writeBool`. A Limit row gets `readLimit` and
// `writeLimit`. A Date row reads and writes an optional date.
#define QN_ACCESSORS(kind, getter, setter, key, value)   \
  kind##Value getter() const { return read##kind(key); } \
  void setter(const kind##Value& v) { write##kind(key, v); }
  // Expands to one getter and one setter per row.
  QN_USER_DEFAULTS_TABLE(QN_ACCESSORS)
#undef QN_ACCESSORS

  PowerSourceInfoTemperatureUnit temperatureUnit() const;

  // A lower and upper fraction of full charge.
  struct ChargeControlLimits {
    double lower;
    double upper;
    // Equal only when both members are equal.
    bool operator==(const ChargeControlLimits&) const = default;
  };
  // Both charge limits. A stored pair that is not two fractions from 0 to 1
  // with the lower one not above the upper one is not used: both limits
  // read as their registered defaults, and an "ERROR" line says so. The two
  // single getters read through this.
  ChargeControlLimits chargeControlLimits() const;
  // Stores both limits in one save, so the file never holds one new limit
  // with the other old one; the delegate then hears of both keys.
  void setChargeControlLimits(double lower, double upper);

  // The registered keys with their defaults, in the order of declaration.
  const std::vector<std::pair<std::string, platform::cf::Value>>& registrationTable() const { return _table; }
  // The reference stays valid as long as this object, which holds the store through a const shared
  // pointer.
  platform::defaults::UserDefaults& store() const { return *_store; }
  // Callers that need the store to outlive this object can share ownership through this pointer.
  const std::shared_ptr<platform::defaults::UserDefaults>& sharedStore() const { return _store; }

 private:
  // Plain reads pass straight to the store with no check. `readLimit` is the only one that
  // validates.
  bool readBool(std::string_view key) const { return _store->boolForKey(key); }
  long readInteger(std::string_view key) const { return _store->integerForKey(key); }
  double readDouble(std::string_view key) const { return _store->doubleForKey(key); }
  // Returns one member of the checked pair, so reading one limit may log an error about both.
  double readLimit(std::string_view key) const;
  DateValue readDate(std::string_view key) const { return _store->dateForKey(key); }
  void writeBool(std::string_view key, bool value);
  void writeInteger(std::string_view key, long value);
  void writeDouble(std::string_view key, double value);
  // A single limit is saved on its own. The pair check happens only when it is read back.
  void writeLimit(std::string_view key, double value) { writeDouble(key, value); }
  // An empty value removes the key.
  void writeDate(std::string_view key, const DateValue& value);

  // Called by the store's observer and once for every table row at construction.
  void observeValueForKeyPath(const std::string& keyPath);

  // Never reseated after construction, so `store()` always refers to the same object.
  const std::shared_ptr<platform::defaults::UserDefaults> _store;
  // Filled in the constructor and only read afterwards, so the readers take no lock.
  std::vector<std::pair<std::string, platform::cf::Value>> _table;
  // The token from `addObserver`, handed back to the store in the destructor.
  platform::defaults::UserDefaults::Token _observation = 0;
  // Guards `_delegate` and `_reportedLimits`. It is mutable so the const methods `delegate()` and
  // `chargeControlLimits()` can lock it.
  mutable std::mutex _mutex;
  // Weak, so the store never keeps its delegate alive.
  std::weak_ptr<QNUserDefaultsDelegate> _delegate;
  // Compared and replaced only under `_mutex`. It is mutable because the const read of the limits
  // updates it.
  mutable std::string _reportedLimits;  // the last unusable pair logged
};
