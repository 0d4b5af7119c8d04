/*
 * Checks QNUserDefaults against a plist file in a temporary folder of each test. A table of rows
 * pairs every registered key with its default and a way to read it and write another value through
 * the key's own accessors. The tests walk that table to check the registration order and defaults,
 * that each write reaches the delegate and is saved at once, and that a second object on the same
 * file reads it back. Further tests cover the temperature unit, the radar date's fallback and the
 * two charge limits, stored together or unusable.
 */
#include "Kalvento/QNUserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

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
  // The key as it appears in the registration table and in the saved file.
  std::string key;
  // The registered default; left empty for the radar date, whose default is the moment the store
  // is made and is checked on its own.
  Value expected;
  // Reads the key through its typed getter and wraps the result in a Value, so every row compares
  // the same way.
  std::function<Value(const Q&)> get;
  // Writes `other` through the key's setter; because it always differs from the default, a
  // read-back proves the write took effect.
  std::function<void(Q&)> setOther;
  Value other;
};

// A bool row writes the opposite of its default, e.g. default true writes and expects false.
Row B(const char* key, bool d, bool (Q::*get)() const, void (Q::*set)(const bool&)) {
  return {key, d, [get](const Q& q) { return Value((q.*get)()); }, [set, d](Q& q) { (q.*set)(!d); }, !d};
}
// An integer row writes its default plus 3, e.g. default 1 writes and expects 4; the getter's long
// result is what gets wrapped.
Row I(const char* key, int d, long (Q::*get)() const, void (Q::*set)(const long&)) {
  return {key, d, [get](const Q& q) { return Value((q.*get)()); }, [set, d](Q& q) { (q.*set)(d + 3); }, d + 3};
}
// A real row writes its default minus 0.25, e.g. 0.5 becomes 0.25 and 0.8 becomes 0.55, both still
// within 0 to 1.
Row D(const char* key, double d, double (Q::*get)() const, void (Q::*set)(const double&)) {
  return {key, d, [get](const Q& q) { return Value((q.*get)()); }, [set, d](Q& q) { (q.*set)(d - 0.25); }, d - 0.25};
}

// Built once, on first use. The rows must follow the registration order, since the first test
// compares them with the registration table index by index; the radar date is the 24th row (index
// 23). Its getter answers the text "absent" when no date can be read, so a missing date never
// equals a real one.
const std::vector<Row>& rows() {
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
      {"DefaultsRadarDateKey", Value(),
       [](const Q& q) { return q.radarDate() ? Value(*q.radarDate()) : Value("absent"); },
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

// The wall clock as seconds since the cf reference date, the unit the registered radar date is
// stored in, so the two compare directly.
double nowSinceReferenceDate() {
  using namespace std::chrono;
  return cf::Date::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count()).secondsSinceReferenceDate;
}

// Records each reported key in call order; `reaction`, when set, runs after the key is recorded
// and gets the same defaults object, so it can write back from inside the callback.
struct Recorder : QNUserDefaultsDelegate {
  std::vector<std::string> keys;
  std::function<void(QNUserDefaults&, const std::string&)> reaction;
  void userDefaultsDidChange(QNUserDefaults& defaults, const std::string& keyPath) override {
    keys.push_back(keyPath);
    if (reaction) reaction(defaults, keyPath);
  }
};

// The suite's folders are a static TempDir, so they outlive every test and the variables set below
// keep pointing at an existing folder.
class Settings : public ::testing::Test {
 protected:
  // An "ERROR" line also goes to analytics, whose shared objects keep their
  // files in the user's folders: those of the suite, not the real ones.
  static void SetUpTestSuite() {
    static const testsupport::TempDir folders;
    setenv("XDG_CONFIG_HOME", (folders / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folders / "data").c_str(), 1);
    unsetenv("KALVENTO_MAIN_BUNDLE");
  }

  // A new folder for each test, so each test starts with no settings file.
  testsupport::TempDir dir;
  // Declared after `dir` so that `dir` is already constructed when the path is built from it.
  std::filesystem::path file = dir / "de.quorvantis.kalvento.plist";

  // Each call makes a new object over the same file; calling it again after dropping the first
  // stands for a restart of the program.
  std::shared_ptr<QNUserDefaults> open() {
    return std::make_shared<QNUserDefaults>(std::make_shared<defaults::UserDefaults>(file, std::nullopt));
  }
};

}  // namespace

// `before` and `after` bracket the creation, so the registered radar date must fall between them.
TEST_F(Settings, FortyKeysWithTheirDefaultsInTheOrderOfDeclaration) {
  const double before = nowSinceReferenceDate();
  auto settings = open();
  const double after = nowSinceReferenceDate();
  const auto& table = settings->registrationTable();
  ASSERT_EQ(table.size(), 40u);
  ASSERT_EQ(rows().size(), 40u);
  for (size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    EXPECT_EQ(table[i].first, row.key) << i;
    // The radar date's default is the creation time, not a constant, so it is checked against the
    // bracket instead of `row.expected`.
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
  // The registered temperature unit item is 0, which reads as celsius.
  EXPECT_EQ(settings->temperatureUnit(), PowerSourceInfoTemperatureUnit::celsius);
  EXPECT_FALSE(std::filesystem::exists(file)) << "registered defaults are never saved";
}

// For each row the recorder is cleared first, so exactly one report with that row's key proves a
// single write makes a single call; the file is read straight after, so the key must already be on
// disk.
TEST_F(Settings, EveryWriteReachesTheDelegateIsSavedAtOnceAndSurvivesARestart) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  settings->setDelegate(recorder);
  for (const Row& row : rows()) {
    recorder->keys.clear();
    row.setOther(*settings);
    EXPECT_EQ(recorder->keys, std::vector<std::string>{row.key});
    EXPECT_EQ(row.get(*settings), row.other) << row.key;
    const Value saved = cf::readPlistFile(file);
    ASSERT_TRUE(saved.asDictionary()->contains(row.key)) << row.key;
  }
  // The first object is dropped before reopening, so the new one can only learn the values from
  // the file.
  settings.reset();
  auto restarted = open();
  for (const Row& row : rows()) EXPECT_EQ(row.get(*restarted), row.other) << row.key;
}

// Setting 0.05 reports the key; the reaction sees 0.05 < 0.1 and writes 0.1, which reports the key
// again; then 0.1 is not below 0.1, so the chain stops with two reports.
TEST_F(Settings, DelegateMayWriteBackFromItsCallback) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  recorder->reaction = [](QNUserDefaults& defaults, const std::string& key) {
    if (key == "DefaultsChargeControlLowerLimitKey" && defaults.chargeControlLowerLimit() < 0.1)
      defaults.setChargeControlLowerLimit(0.1);
  };
  settings->setDelegate(recorder);
  settings->setChargeControlLowerLimit(0.05);
  EXPECT_DOUBLE_EQ(settings->chargeControlLowerLimit(), 0.1);
  EXPECT_EQ(recorder->keys.size(), 2u);
}

// This key is not in the registration table, so a write to it through the store goes unreported.
TEST_F(Settings, DelegateIsHeldWeaklyAndOnlyRegisteredKeysAreReported) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  settings->setDelegate(recorder);
  settings->store().setObject("QNDefaultsDateLastConfigUpdateKey", cf::Date{1});
  EXPECT_TRUE(recorder->keys.empty());
  // A registered key written straight to the store, not through the typed setter, is still
  // reported.
  settings->store().setBool("DefaultsShowNewsKey", false);  // a write from elsewhere, as the preferences window's
  EXPECT_EQ(recorder->keys, std::vector<std::string>{"DefaultsShowNewsKey"});

  // Once the test's only strong reference is gone the recorder is expired, which shows the
  // settings object never kept it alive, and `delegate()` then answers null.
  std::weak_ptr<Recorder> weak = recorder;
  recorder.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(settings->delegate(), nullptr);
  settings->setShowNews(true);  // nobody to tell, and no crash
}

// The capture starts after `open()`, so only lines from the single write are seen; DEBUG is
// switched off again before checking.
TEST_F(Settings, ChangesAreLoggedAsDebugLines) {
  auto settings = open();
  Logger::setEnabledTypes({"DEBUG"});
  log::Capture log;
  settings->setShowDockIcon(true);
  Logger::setEnabledTypes({});
  EXPECT_TRUE(log.contains("User defaults changed for key: DefaultsShowDockIconKey"));
}

// Only 0, 1 and 2 map to units; any other stored number, above or below that range, reads as
// celsius.
TEST_F(Settings, TemperatureUnitReadsUnknownNumbersAsCelsius) {
  struct Case {
    long stored;
    PowerSourceInfoTemperatureUnit unit;
  } cases[] = {
      {0, PowerSourceInfoTemperatureUnit::celsius},  {1, PowerSourceInfoTemperatureUnit::fahrenheit},
      {2, PowerSourceInfoTemperatureUnit::kelvin},   {3, PowerSourceInfoTemperatureUnit::celsius},
      {-1, PowerSourceInfoTemperatureUnit::celsius},
  };
  auto settings = open();
  for (const auto& c : cases) {
    settings->setTemperatureUnitItem(c.stored);
    EXPECT_EQ(settings->temperatureUnit(), c.unit) << c.stored;
  }
}

// The registered date is taken before any write, to compare with after the stored date is removed.
TEST_F(Settings, RadarDateRemovedFallsBackToThisRunsDefaultAndOtherKindsReadAsAbsent) {
  auto settings = open();
  const auto registered = settings->registrationTable()[23].second.asDate();
  settings->setRadarDate(cf::Date{5});
  EXPECT_EQ(settings->radarDate(), cf::Date{5});
  // Removing the date drops the key from the file, and reading falls back to the date registered
  // at this object's creation.
  settings->setRadarDate(std::nullopt);
  EXPECT_FALSE(cf::readPlistFile(file).asDictionary()->contains("DefaultsRadarDateKey"));
  EXPECT_EQ(settings->radarDate(), registered);
  // A value of another kind under the key is not a date, so it reads as absent, not as the
  // registered date.
  settings->store().setObject("DefaultsRadarDateKey", "tomorrow");
  EXPECT_EQ(settings->radarDate(), std::nullopt);
}

// Both callbacks see (0.6, 0.9), so both limits are stored before the first report; a save of one
// limit at a time would show the old upper limit in the first callback.
TEST_F(Settings, BothLimitsAreStoredInOneSaveAndTheDelegateFindsBothNew) {
  auto settings = open();
  auto recorder = std::make_shared<Recorder>();
  std::vector<std::pair<double, double>> seen;
  recorder->reaction = [&](QNUserDefaults& defaults, const std::string&) {
    seen.emplace_back(defaults.chargeControlLowerLimit(), defaults.chargeControlUpperLimit());
  };
  settings->setDelegate(recorder);
  settings->setChargeControlLimits(0.6, 0.9);
  EXPECT_EQ(recorder->keys,
            (std::vector<std::string>{"DefaultsChargeControlLowerLimitKey", "DefaultsChargeControlUpperLimitKey"}));
  EXPECT_EQ(seen, (std::vector<std::pair<double, double>>{{0.6, 0.9}, {0.6, 0.9}}));
  EXPECT_EQ(settings->chargeControlLimits(), (Q::ChargeControlLimits{0.6, 0.9}));
  const Value saved = cf::readPlistFile(file);
  EXPECT_EQ(saved.asDictionary()->getReal("DefaultsChargeControlLowerLimitKey"), 0.6);
  EXPECT_EQ(saved.asDictionary()->getReal("DefaultsChargeControlUpperLimitKey"), 0.9);
}

// A pair that cannot be meant as stored (a mixed pair left by an older
// version, a hand-edited file) is not used: both limits read as their
// defaults, and one "ERROR" line per such pair says so.
TEST_F(Settings, UnusableStoredLimitsReadAsTheDefaultsForBoth) {
  // NaN stored as a limit must count as unusable, like a value out of range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value lower;
    std::optional<Value> upper;  // absent: not stored
    double readLower;
    double readUpper;
  } cases[] = {
      {"lower above upper", 0.6, 0.4, 0.5, 0.8},
      {"lower not a number", nan, 0.9, 0.5, 0.8},
      {"upper not a number", 0.2, nan, 0.5, 0.8},
      {"lower below zero", -0.1, 0.9, 0.5, 0.8},
      {"upper above one", 0.2, 1.5, 0.5, 0.8},
      {"equal limits", 0.7, 0.7, 0.7, 0.7},
      {"the ends", 0.0, 1.0, 0.0, 1.0},
      {"only the lower one stored, above the upper default", 0.9, std::nullopt, 0.5, 0.8},
      {"number texts", "0.3", "0.6", 0.3, 0.6},
  };
  // ERROR must be on, since the refusal of an unusable pair is reported as an ERROR line.
  Logger::setEnabledTypes({"ERROR"});
  for (const auto& c : cases) {
    // The file is rewritten as a whole for each case, so no key of an earlier case is left over.
    cf::Dictionary stored{{"DefaultsChargeControlLowerLimitKey", c.lower}};
    if (c.upper) stored.set("DefaultsChargeControlUpperLimitKey", *c.upper);
    cf::writePlistFileAtomically(file, stored);
    auto settings = open();
    // Capturing after `open()` keeps lines of the creation out of the count.
    log::Capture log;
    EXPECT_EQ(settings->chargeControlLimits(), (Q::ChargeControlLimits{c.readLower, c.readUpper})) << c.name;
    EXPECT_EQ(settings->chargeControlLowerLimit(), c.readLower) << c.name;
    EXPECT_EQ(settings->chargeControlUpperLimit(), c.readUpper) << c.name;
    // A case counts as usable unless it reads exactly the defaults 0.5 and 0.8; no usable case
    // stores that pair. For "lower above upper" it reads 0.5/0.8, so exactly one ERROR line is
    // expected even though the pair was read three times.
    const bool usable = c.readLower != 0.5 || c.readUpper != 0.8;
    size_t reported = 0;
    for (const auto& line : log.lines()) reported += line.starts_with("Stored charge limits are no usable pair");
    EXPECT_EQ(reported, usable ? 0u : 1u) << c.name;
  }
  // ERROR is switched off again so later tests in the process start without it.
  Logger::setEnabledTypes({});
}
