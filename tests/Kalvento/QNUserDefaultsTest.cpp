/*
 * Tests a settings layer over a property-list defaults store on a file in a fresh temporary
 * directory, so every test starts with nothing saved. A table of rows pairs each registered key
 * with its default and its own getter and setter, and drives the checks in table order. One check
 * is that the registration table has those keys and defaults in that order. Another is that each
 * setter notifies the delegate once, saves at once, and survives reopening. Others cover a
 * delegate that writes back from its callback or is held weakly, debug logging, the
 * temperature-unit mapping, and the date key that has no fixed default.
 */
#include "Kalvento/QNUserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Kalvento/Logger.h"
#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "tests/support/support.h"

using namespace platform;
using cf::Value;

namespace {

using Q = QNUserDefaults;

// One row per registered key: its default, and how to read it and write
// another value through its own accessors.
struct Row {
  std::string key;
  // The registered default, compared as a cf::Value so bools, numbers and dates share one column.
  Value expected;
  std::function<Value(const Q&)> get;
  // Writes a value that differs from the default. `other` is the value this write leaves behind.
  std::function<void(Q&)> setOther;
  Value other;
};

// Writes the negated default, e.g. default true writes false.
Row B(const char* key, bool d, bool (Q::*get)() const, void (Q::*set)(const bool&)) {
  return {key, d, [get](const Q& q) { return Value((q.*get)()); }, [set, d](Q& q) { (q.*set)(!d); }, !d};
}
// Writes the default plus 3, e.g. 1 becomes 4, which never equals the default.
Row I(const char* key, int d, long (Q::*get)() const, void (Q::*set)(const long&)) {
  return {key, d, [get](const Q& q) { return Value((q.*get)()); }, [set, d](Q& q) { (q.*set)(d + 3); }, d + 3};
}
// Writes the default minus 0.25, e.g. 0.5 becomes 0.25 and 0.8 becomes 0.55.
Row D(const char* key, double d, double (Q::*get)() const, void (Q::*set)(const double&)) {
  return {key, d, [get](const Q& q) { return Value((q.*get)()); }, [set, d](Q& q) { (q.*set)(d - 0.25); }, d - 0.25};
}

const std::vector<Row>& rows() {
  // The order must match the store's registration table, which the first test compares index by
  // index.
  static const std::vector<Row> table{
      B("DefaultsIsFirstStartKey", true, &Q::isFirstStart, &Q::setIsFirstStart),
      I("DefaultsStatusItemColorKey", 1, &Q::statusItemColor, &Q::setStatusItemColor),
      I("DefaultsStatusItemInfoTextModeWhenOnBatteryKey", 1, &Q::statusItemInfoTextModeWhenOnBattery,
        &Q::setStatusItemInfoTextModeWhenOnBattery),
      I("DefaultsStatusItemInfoTextModeWhenChargingKey", 1, &Q::statusItemInfoTextModeWhenCharging,
        &Q::setStatusItemInfoTextModeWhenCharging),
      I("DefaultsStatusItemInfoTextModeWhenChargingOnHoldKey", 1, &Q::statusItemInfoTextModeWhenChargingOnHold,
        &Q::setStatusItemInfoTextModeWhenChargingOnHold),
      B("DefaultsShowDockIconKey", false, &Q::showDockIcon, &Q::setShowDockIcon),
      B("EnableChargeControlKey", false, &Q::enableChargeControl, &Q::setEnableChargeControl),
      D("DefaultsChargeControlLowerLimitKey", 0.5, &Q::chargeControlLowerLimit, &Q::setChargeControlLowerLimit),
      D("DefaultsChargeControlUpperLimitKey", 0.8, &Q::chargeControlUpperLimit, &Q::setChargeControlUpperLimit),
      B("DefaultsPreventSleepWhileChargingKey", true, &Q::preventSleepWhileCharging, &Q::setPreventSleepWhileCharging),
      B("DefaultsPreventSleepWhileDischargingKey", true, &Q::preventSleepWhileDischarging,
        &Q::setPreventSleepWhileDischarging),
      B("DefaultsEnableAutomaticDischargeKey", false, &Q::enableAutomaticDischarge, &Q::setEnableAutomaticDischarge),
      I("DefaultsChargingSleepBehaviourKey", 0, &Q::chargingSleepBehaviour, &Q::setChargingSleepBehaviour),
      B("DefaultsEnableHeatProtectionKey", false, &Q::enableHeatProtection, &Q::setEnableHeatProtection),
      I("DefaultsHeatProtectionMaxTemperatureKey", 2, &Q::heatProtectionMaxTemperature,
        &Q::setHeatProtectionMaxTemperature),
      I("DefaultsTemperatureUnitItemKey", 0, &Q::temperatureUnitItem, &Q::setTemperatureUnitItem),
      B("DefaultsDontAskToPreventSleepWhenDischarginKey", false, &Q::dontAskToPreventSleepWhenDischarging,
        &Q::setDontAskToPreventSleepWhenDischarging),
      B("DefaultsDontAskToDisableOptimisedBatteryChargingKey", false, &Q::dontAskToDisableOptimisedBatteryCharging,
        &Q::setDontAskToDisableOptimisedBatteryCharging),
      B("DefaultsDontAskToConfirmAppTerminationKey", false, &Q::dontAskToConfirmAppTermination,
        &Q::setDontAskToConfirmAppTermination),
      B("DefaultsUpdatesIncludeBetaVersionsKey", false, &Q::updatesIncludeBetaVersions,
        &Q::setUpdatesIncludeBetaVersions),
      B("DefaultsAskToLaunchAtLoginV2Key", true, &Q::askToLaunchAtLogin, &Q::setAskToLaunchAtLogin),
      B("DefaultsTellUserNotToPutMacBookToSleepKey", true, &Q::tellUserNotToPutMacBookToSleep,
        &Q::setTellUserNotToPutMacBookToSleep),
      B("DefaultsInformUserToNotPutMacToSleepKey", true, &Q::informUserToNotPutMacToSleep,
        &Q::setInformUserToNotPutMacToSleep),
      {"DefaultsRadarDateKey", Value(), [](const Q& q) { return q.radarDate() ? Value(*q.radarDate()) : Value("absent"); },
       [](Q& q) { q.setRadarDate(cf::Date{700000000}); }, cf::Date{700000000}},
      B("DefaultsShowNewsKey", true, &Q::showNews, &Q::setShowNews),
      B("DefaultsReduceTransparency", false, &Q::reduceTransparency, &Q::setReduceTransparency),
      B("DefaultsHideNotAMacBookAlertKey", false, &Q::hideNotAMacBookAlert, &Q::setHideNotAMacBookAlert),
      B("DefaultsMuteAllNotificationsAndSoundsKey", false, &Q::muteAllNotificationsAndSounds,
        &Q::setMuteAllNotificationsAndSounds),
      B("DefaultsNotifyWhenChargingStartedKey", true, &Q::notifyWhenChargingStarted, &Q::setNotifyWhenChargingStarted),
      B("DefaultsNotifyWhenChargingStoppedKey", true, &Q::notifyWhenChargingStopped, &Q::setNotifyWhenChargingStopped),
      B("DefaultsNotifyWhenDischargingStoppedKey", true, &Q::notifyWhenDischargingStopped,
        &Q::setNotifyWhenDischargingStopped),
      B("DefaultsNotifyWhenFullyChargedKey", false, &Q::notifyWhenFullyCharged, &Q::setNotifyWhenFullyCharged),
      B("DefaultsNotifyWhenChargingLevelIsBelowLowerLimitKey", true, &Q::notifyWhenChargingLevelIsBelowLowerLimit,
        &Q::setNotifyWhenChargingLevelIsBelowLowerLimit),
      B("DefaultsNotifyWhenBatteryAtExtremeTemperatureKey", true, &Q::notifyWhenBatteryAtExtremeTemperature,
        &Q::setNotifyWhenBatteryAtExtremeTemperature),
      B("DefaultsPlaySoundWhenChargingStartedKey", false, &Q::playSoundWhenChargingStarted,
        &Q::setPlaySoundWhenChargingStarted),
      B("DefaultsPlaySoundWhenChargingStoppedKey", false, &Q::playSoundWhenChargingStopped,
        &Q::setPlaySoundWhenChargingStopped),
      B("DefaultsPlaySoundWhenDischargingStoppedKey", false, &Q::playSoundWhenDischargingStopped,
        &Q::setPlaySoundWhenDischargingStopped),
      B("DefaultsPlaySoundWhenFullyChargedKey", false, &Q::playSoundWhenFullyCharged, &Q::setPlaySoundWhenFullyCharged),
      B("DefaultsPlaySoundWhenChargingLevelIsBelowLowerLimitKey", false,
        &Q::playSoundWhenChargingLevelIsBelowLowerLimit, &Q::setPlaySoundWhenChargingLevelIsBelowLowerLimit),
      B("DefaultsPlaySoundWhenBatteryAtExtremeTemperatureKey", false, &Q::playSoundWhenBatteryAtExtremeTemperature,
        &Q::setPlaySoundWhenBatteryAtExtremeTemperature),
  };
  return table;
}

double nowSinceReferenceDate() {
  using namespace std::chrono;
  // Converts the current Unix time into cf::Date's seconds since its reference date, so it can
  // bracket the registered date.
  return cf::Date::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count()).secondsSinceReferenceDate;
}

// Records every reported key in order. The optional reaction runs inside the callback and may
// write back into the defaults.
struct Recorder : QNUserDefaultsDelegate {
  std::vector<std::string> keys;
  std::function<void(QNUserDefaults&, const std::string&)> reaction;
  void userDefaultsDidChange(QNUserDefaults& defaults, const std::string& keyPath) override {
    keys.push_back(keyPath);
    if (reaction) reaction(defaults, keyPath);
  }
};

class Settings : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path file = dir / "de.quorvantis.kalvento.plist";

  std::shared_ptr<QNUserDefaults> open() {
    // The store is opened on the test's file, so values saved by one instance are read by the next
    // one opened on it.
    return std::make_shared<QNUserDefaults>(std::make_shared<defaults::UserDefaults>(file, std::nullopt));
  }
};

}  // namespace

TEST_F(Settings, FortyKeysWithTheirDefaultsInTheOrderOfDeclaration) {
  const double before = nowSinceReferenceDate();
  auto settings = open();
  const double after = nowSinceReferenceDate();
  const auto& table = settings->registrationTable();
  // Both sizes are asserted before indexing, so a missing row fails here instead of reading past
  // the table.
  ASSERT_EQ(table.size(), 40u);
  ASSERT_EQ(rows().size(), 40u);
  for (size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    EXPECT_EQ(table[i].first, row.key) << i;
    // This key's default is the creation time, so it must fall between the two readings taken
    // around open().
    if (row.key == "DefaultsRadarDateKey") {
      auto date = table[i].second.asDate();
      ASSERT_TRUE(date);
      EXPECT_GE(date->secondsSinceReferenceDate, before);
      EXPECT_LE(date->secondsSinceReferenceDate, after);
      EXPECT_EQ(row.get(*settings), Value(*date)) << "a fresh user reads the moment the store was made";
      continue;
    }
    EXPECT_EQ(table[i].second, row.expected) << row.key;
    EXPECT_EQ(row.get(*settings), row.expected) << row.key;
  }
  // The registered item 0 maps to celsius, as the mapping test below shows.
  EXPECT_EQ(settings->temperatureUnit(), PowerSourceInfoTemperatureUnit::celsius);
  EXPECT_FALSE(std::filesystem::exists(file)) << "registered defaults are never saved";
}

TEST_F(Settings, EveryWriteReachesTheDelegateIsSavedAtOnceAndSurvivesARestart) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  settings->setDelegate(recorder);
  for (const Row& row : rows()) {
    // Cleared per row, so exactly one report, for this row's key, is expected from each write.
    recorder->keys.clear();
    row.setOther(*settings);
    EXPECT_EQ(recorder->keys, std::vector<std::string>{row.key});
    EXPECT_EQ(row.get(*settings), row.other) << row.key;
    // The file is read right after the write, which shows it was saved at once rather than later.
    const Value saved = cf::readPlistFile(file);
    ASSERT_TRUE(saved.asDictionary()->contains(row.key)) << row.key;
  }
  // The first instance is dropped before reopening, so the second can only read what reached the
  // file.
  settings.reset();
  auto restarted = open();
  for (const Row& row : rows()) EXPECT_EQ(row.get(*restarted), row.other) << row.key;
}

TEST_F(Settings, DelegateMayWriteBackFromItsCallback) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  // Clamps any lower limit under 0.1. Writing 0.05 reports once and the reaction writes 0.1, which
  // reports again. 0.1 is not below 0.1, so it stops: two keys.
  recorder->reaction = [](QNUserDefaults& defaults, const std::string& key) {
    if (key == "DefaultsChargeControlLowerLimitKey" && defaults.chargeControlLowerLimit() < 0.1)
      defaults.setChargeControlLowerLimit(0.1);
  };
  settings->setDelegate(recorder);
  settings->setChargeControlLowerLimit(0.05);
  EXPECT_DOUBLE_EQ(settings->chargeControlLowerLimit(), 0.1);
  EXPECT_EQ(recorder->keys.size(), 2u);
}

TEST_F(Settings, DelegateIsHeldWeaklyAndOnlyRegisteredKeysAreReported) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  settings->setDelegate(recorder);
  // A key outside the registration table is written straight to the store and must not be
  // reported.
  settings->store().setObject("QNDefaultsDateLastConfigUpdateKey", cf::Date{1});
  EXPECT_TRUE(recorder->keys.empty());
  // A registered key written directly to the store, not through a setter, is still reported.
  settings->store().setBool("DefaultsShowNewsKey", false);  // a write from elsewhere, as the preferences window's
  EXPECT_EQ(recorder->keys, std::vector<std::string>{"DefaultsShowNewsKey"});

  std::weak_ptr<Recorder> weak = recorder;
  recorder.reset();
  // The recorder expired once the test dropped it, so the settings held no strong reference to it.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(settings->delegate(), nullptr);
  settings->setShowNews(true);  // nobody to tell, and no crash
}

TEST_F(Settings, ChangesAreLoggedAsDebugLines) {
  auto settings = open();
  // DEBUG is enabled only around the write, so the capture holds just that change.
  Logger::setEnabledTypes({"DEBUG"});
  log::Capture log;
  settings->setShowDockIcon(true);
  Logger::setEnabledTypes({});
  EXPECT_TRUE(log.contains("User defaults changed for key: DefaultsShowDockIconKey"));
}

// Stored items 0, 1 and 2 map to celsius, fahrenheit and kelvin. Any other number, such as 3 or
// -1, reads as celsius.
TEST_F(Settings, TemperatureUnitReadsUnknownNumbersAsCelsius) {
  struct Case {
    long stored;
    PowerSourceInfoTemperatureUnit unit;
  } cases[] = {
      {0, PowerSourceInfoTemperatureUnit::celsius},    {1, PowerSourceInfoTemperatureUnit::fahrenheit},
      {2, PowerSourceInfoTemperatureUnit::kelvin},     {3, PowerSourceInfoTemperatureUnit::celsius},
      {-1, PowerSourceInfoTemperatureUnit::celsius},
  };
  auto settings = open();
  for (const auto& c : cases) {
    settings->setTemperatureUnitItem(c.stored);
    EXPECT_EQ(settings->temperatureUnit(), c.unit) << c.stored;
  }
}

TEST_F(Settings, RadarDateRemovedFallsBackToThisRunsDefaultAndOtherKindsReadAsAbsent) {
  auto settings = open();
  // Index 23 is DefaultsRadarDateKey's place in the registration table, the 24th row of rows().
  const auto registered = settings->registrationTable()[23].second.asDate();
  settings->setRadarDate(cf::Date{5});
  EXPECT_EQ(settings->radarDate(), cf::Date{5});
  // Clearing the date removes the key from the file, so the read falls back to this store's
  // registered default.
  settings->setRadarDate(std::nullopt);
  EXPECT_FALSE(cf::readPlistFile(file).asDictionary()->contains("DefaultsRadarDateKey"));
  EXPECT_EQ(settings->radarDate(), registered);
  // A string under the key is not a date, so the read gives no date instead of falling back to the
  // default.
  settings->store().setObject("DefaultsRadarDateKey", "tomorrow");
  EXPECT_EQ(settings->radarDate(), std::nullopt);
}
