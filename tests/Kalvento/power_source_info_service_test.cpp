/*
 * Tests PowerSourceInfoService in two ways: by feeding hand-built dictionaries straight into
 * _updateBasicBatteryInfo (the power source description) and _updateAdvancedBatteryInfo (the
 * registry table), or by calling update(), which reads both through the platform from the
 * simulated Mac that useMac picked. The cases then check the derived texts (time, power,
 * temperature), the rounded level, key fallbacks and wrong-kind values, failure logging, the
 * description report and the level observers. The PowerTest fixture supplies mac, log and
 * linesStartingWith. Changes made through mac, such as the level, faults or the adapter, only
 * reach the service on its next update().
 */
#include "Kalvento/PowerSourceInfoService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "tests/Kalvento/power_test_support.h"
#include "tests/support/scoped_env.h"

using namespace platform;
using cf::Dictionary;
using cf::Value;
using Unit = PowerSourceInfoTemperatureUnit;

namespace {

// The text the service gives for any derived value whose inputs are missing or unusable; the
// expected results of several tests share it.
constexpr const char* kNA = "Not Available";

// Sets `key` when `value` holds one.
template <class T>
void put(Dictionary& d, const char* key, const std::optional<T>& value) {
  // A nullopt case leaves the key out entirely, so the service sees an absent key rather than some
  // empty value.
  if (value) d.set(key, Value(*value));
}

// Each test gets a fresh service. State does carry over between calls within one test, and the
// adapter power test relies on that.
class PowerSourceInfoServiceTest : public powertest::PowerTest {
 protected:
  PowerSourceInfoService service;
};

// A battery description as the power source gives one.
Dictionary description(std::optional<bool> charging, std::optional<std::string> state, std::optional<long> toEmpty,
                       std::optional<long> toFull = std::nullopt) {
  // Only the type is always present, and every other key appears just when its case gives a value.
  Dictionary d{{"Type", "InternalBattery"}};
  put(d, "Is Charging", charging);
  put(d, "Power Source State", state);
  put(d, "Time to Empty", toEmpty);
  put(d, "Time to Full Charge", toFull);
  return d;
}

}  // namespace

// --- texts and level --------------------------------------------------------------

TEST_F(PowerSourceInfoServiceTest, TimeToEmptyText) {
  // On "AC Power" the result is "Infinite" whatever the charging flag. On battery, -1 means
  // "Calculating" and minutes split as 135 → 135/60 = 2 h and 135%60 = 15 → "2h 15m". Charging
  // while on battery, or any of the three keys missing, gives kNA.
  struct Case {
    std::optional<bool> charging;
    std::optional<std::string> state;
    std::optional<long> minutes;
    std::string expected;
  } cases[] = {
      {false, "AC Power", 120, "Infinite"},        {true, "AC Power", 120, "Infinite"},
      {false, "Battery Power", -1, "Calculating"}, {false, "Battery Power", 135, "2h 15m"},
      {false, "Battery Power", 0, "0h 0m"},        {true, "Battery Power", 135, kNA},
      {std::nullopt, "AC Power", 120, kNA},        {false, std::nullopt, 120, kNA},
      {false, "Battery Power", std::nullopt, kNA},
  };
  for (const auto& c : cases) {
    // Each call replaces the basic info wholesale. The last case, with no minutes, follows one
    // with 120 and still expects kNA, so no old key survives.
    service._updateBasicBatteryInfo(description(c.charging, c.state, c.minutes));
    EXPECT_EQ(service.batteryTimeToEmptyText(), c.expected)
        << c.state.value_or("-") << " " << c.minutes.value_or(-999) << " " << c.charging.value_or(false);
  }
}

TEST_F(PowerSourceInfoServiceTest, TimeToFullChargeText) {
  struct Case {
    std::optional<bool> charging;
    std::optional<long> minutes;
    std::string expected;
  } cases[] = {
      {true, 0, "Calculating"},    {true, -1, "Calculating"}, {true, 59, "0h 59m"},      {true, 135, "2h 15m"},
      {false, 30, "Not Charging"}, {std::nullopt, 30, kNA},   {true, std::nullopt, kNA},
  };
  for (const auto& c : cases) {
    // The state and time to empty stay fixed so that only the charging flag and the minutes vary.
    // When charging, both 0 and -1 read as "Calculating". When not charging, the minutes are
    // ignored.
    service._updateBasicBatteryInfo(description(c.charging, "AC Power", 0, c.minutes));
    EXPECT_EQ(service.batteryTimeToFullChargeText(), c.expected) << c.minutes.value_or(-999);
  }
}

// The power is |mV × mA| / 1e6. For example, 12000 × 1500 = 18,000,000 → "18.0 W" and 11400 × 2345
// = 26,733,000 → "26.7 W". The sign of the amperage is dropped, so charging and discharging print
// alike, and a zero product prints as "0 W" with no decimal.
TEST_F(PowerSourceInfoServiceTest, PowerText) {
  struct Case {
    std::optional<long> millivolts, milliamperes;
    std::string expected;
  } cases[] = {
      {12000, -1500, "18.0 W"}, {12000, 1500, "18.0 W"},    {11400, 2345, "26.7 W"},    {12000, 0, "0 W"},
      {0, -1500, "0 W"},        {std::nullopt, -1500, kNA}, {12000, std::nullopt, kNA},
  };
  for (const auto& c : cases) {
    Dictionary table;
    put(table, "Voltage", c.millivolts);
    put(table, "Amperage", c.milliamperes);
    service._updateAdvancedBatteryInfo(table);
    EXPECT_EQ(service.batteryPowerText(), c.expected)
        << c.millivolts.value_or(-1) << " mV, " << c.milliamperes.value_or(-1) << " mA";
  }
}

// The raw value is in hundredths of a degree Celsius. For example, 2512 → 25.12 °C, then 25.12 ×
// 9/5 + 32 = 77.216 °F and 25.12 + 273.15 = 298.27 K. The text rounds to one decimal, and a
// missing reading gives kNA as text and 0.0 as the number.
TEST_F(PowerSourceInfoServiceTest, TemperatureInEachUnit) {
  struct Case {
    std::optional<long> raw;
    Unit unit;
    std::string text;
    double value;
  } cases[] = {
      {2512, Unit::celsius, "25.1 \u00B0C", 25.12}, {2512, Unit::fahrenheit, "77.2 \u00B0F", 77.216},
      {2512, Unit::kelvin, "298.3 K", 298.27},      {-512, Unit::celsius, "-5.1 \u00B0C", -5.12},
      {std::nullopt, Unit::celsius, kNA, 0.0},      {std::nullopt, Unit::fahrenheit, kNA, 0.0},
      {std::nullopt, Unit::kelvin, kNA, 0.0},
  };
  for (const auto& c : cases) {
    Dictionary table;
    put(table, "VirtualTemperature", c.raw);
    service._updateAdvancedBatteryInfo(table);
    EXPECT_EQ(service.batteryTemperatureText(c.unit), c.text);
    EXPECT_NEAR(service.batteryTemperature(c.unit), c.value, 1e-9) << c.text;
  }
}

// The level is current/max × 100, rounded with halves going up. For example, 795/1000 → 79.5 → 80
// and 1/3 → 33.3 → 33. A missing capacity, a zero max, NaN, a string or a max of 1e-300 all give
// -1.
TEST_F(PowerSourceInfoServiceTest, LevelRoundsHalvesUpAndIsUnknownWithoutAUsableRatio) {
  struct Case {
    std::optional<Value> current, max;
    long level;
  } cases[] = {
      {Value(795), Value(1000), 80},   {Value(79), Value(100), 79},
      {Value(1), Value(200), 1},       {Value(29), Value(200), 15},  // 14.5, though the product is 14.499999999999998
      {Value(57), Value(200), 29},     {Value(1), Value(3), 33},
      {Value(79.9), Value(100), 79},  // the capacities count as whole numbers
      {Value(100), Value(100.0), 100}, {std::nullopt, Value(100), -1},
      {Value(80), std::nullopt, -1},   {Value(5), Value(0), -1},
      {Value(0), Value(0), -1},        {Value(std::nan("")), Value(100), -1},
      {Value(80), Value(1e-300), -1},  {Value("80"), Value(100), -1},
  };
  // The dictionary holds only the two capacities, so the level depends on nothing else.
  for (const auto& c : cases) {
    Dictionary d;
    put(d, "Current Capacity", c.current);
    put(d, "Max Capacity", c.max);
    service._updateBasicBatteryInfo(d);
    EXPECT_EQ(service.batteryLevel(), c.level)
        << (c.current ? describe(*c.current) : "-") << " / " << (c.max ? describe(*c.max) : "-");
  }
}

// --- reading the sources ------------------------------------------------------------

TEST_F(PowerSourceInfoServiceTest, RegistryKeysAndTheirFallbacks) {
  // VirtualTemperature wins over Temperature, and Temperature is also used when VirtualTemperature
  // is not a number. The AppleRaw capacities likewise win over the plain ones. Cases without
  // capacity keys expect nullopt, so each advanced update clears the old ones.
  struct Case {
    const char* what;
    Dictionary table;
    std::optional<long> temperature, maxRaw, currentRaw;
  } cases[] = {
      {"virtual temperature wins", {{"VirtualTemperature", 3050}, {"Temperature", 2990}}, 3050, {}, {}},
      {"plain temperature alone", {{"Temperature", 2990}}, 2990, {}, {}},
      {"virtual temperature of the wrong kind", {{"VirtualTemperature", "hot"}, {"Temperature", 2990}}, 2990, {}, {}},
      {"raw capacities win",
       {{"AppleRawMaxCapacity", 4175},
        {"MaxCapacity", 100},
        {"AppleRawCurrentCapacity", 3340},
        {"CurrentCapacity", 80}},
       {},
       4175,
       3340},
      {"only the plain capacities", {{"MaxCapacity", 7314}, {"CurrentCapacity", 5851}}, {}, 7314, 5851},
  };
  for (const auto& c : cases) {
    service._updateAdvancedBatteryInfo(c.table);
    EXPECT_EQ(service._temperature(), c.temperature) << c.what;
    EXPECT_EQ(service.batteryMaxRawCapacity(), c.maxRaw) << c.what;
    EXPECT_EQ(service.batteryCurrentRawCapacity(), c.currentRaw) << c.what;
  }
}

// Adapter power keeps its last value when the table lacks AdapterDetails or when AdapterDetails is
// not a dictionary. Only a dictionary without Watts clears it to nullopt.
TEST_F(PowerSourceInfoServiceTest, AdapterPowerStaysUntilATableNamesAnother) {
  service._updateAdvancedBatteryInfo({{"AdapterDetails", Dictionary{{"Watts", 96}}}});
  EXPECT_EQ(service.acAdapterPower(), 96);
  service._updateAdvancedBatteryInfo({});
  EXPECT_EQ(service.acAdapterPower(), 96);
  service._updateAdvancedBatteryInfo({{"AdapterDetails", "96 W"}});
  EXPECT_EQ(service.acAdapterPower(), 96);
  service._updateAdvancedBatteryInfo({{"AdapterDetails", Dictionary{{"Watts", 30}}}});
  EXPECT_EQ(service.acAdapterPower(), 30);
  service._updateAdvancedBatteryInfo({{"AdapterDetails", Dictionary{{"Description", "pd charger"}}}});
  EXPECT_EQ(service.acAdapterPower(), std::nullopt);
}

// Each key here holds a value of another kind than expected, and every one must read as nullopt
// rather than be converted. For example, 1 and 0.0 are not booleans, "80" and "212" are not
// numbers, and 12.5 is not a whole number of minutes.
TEST_F(PowerSourceInfoServiceTest, ValuesOfTheWrongKindAreAbsent) {
  service._updateBasicBatteryInfo({{"Is Present", 1},
                                   {"Is Charging", "yes"},
                                   {"Current Capacity", "80"},
                                   {"Max Capacity", true},
                                   {"Power Source State", 2},
                                   {"Is Charged", 0.0},
                                   {"BatteryHealth", false},
                                   {"Time to Empty", 12.5},
                                   {"Time to Full Charge", Dictionary{}},
                                   {"DesignCycleCount", cf::Array{}}});
  service._updateAdvancedBatteryInfo(
      {{"CycleCount", "212"}, {"Voltage", true}, {"Amperage", cf::Data{1, 2}}, {"AtCriticalLevel", 0}});
  // fields() gives every stored value at once, so all of them can be checked after the two
  // updates.
  const auto f = service.fields();
  EXPECT_EQ(f.batteryIsPresent, std::nullopt);
  EXPECT_EQ(f.batteryIsCharging, std::nullopt);
  EXPECT_EQ(f._batteryCurrentCapacity, std::nullopt);
  EXPECT_EQ(f._batteryMaxCapacity, std::nullopt);
  EXPECT_EQ(f.powerSourceState, std::nullopt);
  EXPECT_EQ(f.batteryIsFullyCharged, std::nullopt);
  EXPECT_EQ(f.batteryHealth, std::nullopt);
  EXPECT_EQ(f.batteryTimeToEmpty, std::nullopt);
  EXPECT_EQ(f.batteryTimeToFullCharge, std::nullopt);
  EXPECT_EQ(f.designCycleCount, std::nullopt);
  EXPECT_EQ(f.cycleCount, std::nullopt);
  EXPECT_EQ(f._voltage, std::nullopt);
  EXPECT_EQ(f._amperage, std::nullopt);
  EXPECT_EQ(f.atCriticalLevel, std::nullopt);

  // A whole number written as a real still counts, as the platform's numbers do.
  service._updateBasicBatteryInfo({{"Time to Empty", 135.0}, {"Current Capacity", 80.0}, {"Max Capacity", 100}});
  // 135.0 passes as a whole number of minutes, and the capacities 80.0/100 give level 80.
  EXPECT_EQ(service.batteryTimeToEmpty(), 135);
  EXPECT_EQ(service.batteryLevel(), 80);
}

// Every battery profile, read through the platform as the controller does.
struct Battery {
  const char* profile;
  const char* temperature;
};
class ProfileTest : public PowerSourceInfoServiceTest, public testing::WithParamInterface<Battery> {};

TEST_P(ProfileTest, FactsOnTheAdapterAndOnBattery) {
  // The expected numbers are read from the selected profile itself, so the test follows the
  // profile's data instead of repeating it.
  const auto& battery = *useMac(GetParam().profile)->profile().battery;
  service.update();
  EXPECT_TRUE(service.batteryAvailable());
  EXPECT_EQ(service.batteryLevel(), 80);
  EXPECT_EQ(service.batteryIsPresent(), true);
  EXPECT_EQ(service.batteryIsCharging(), true);
  EXPECT_EQ(service.powerSourceState(), "AC Power");
  EXPECT_EQ(service.batteryTimeToEmptyText(), "Infinite");
  EXPECT_EQ(service.cycleCount(), battery.cycleCount);
  EXPECT_EQ(service.batteryDesignRawCapacity(), battery.designCapacity);
  // In mAh on every Mac, though Apple silicon reports "MaxCapacity" in percent.
  EXPECT_EQ(service.batteryMaxRawCapacity(), battery.maxCapacity);
  // _temperature is in hundredths of a degree, so a profile temperature of 30.0 is expected as
  // lround(3000.0) = 3000.
  EXPECT_EQ(service._temperature(), std::lround(battery.temperature * 100));
  EXPECT_EQ(service.batteryTemperatureText(Unit::celsius), GetParam().temperature);
  EXPECT_EQ(service.acAdapterPower(), *mac->profile().adapterWatts);
  EXPECT_NE(service.batteryPowerText(), kNA);

  // Unplugging switches the state to "Battery Power" and stops charging, and the time-to-full text
  // follows the charging flag.
  mac->setAdapterPlugged(false);
  service.update();
  EXPECT_TRUE(service.batteryAvailable());
  EXPECT_EQ(service.powerSourceState(), "Battery Power");
  EXPECT_EQ(service.batteryIsCharging(), false);
  // 80 % at the simulated load of 0.125 C lasts 384 minutes.
  EXPECT_EQ(service.batteryTimeToEmptyText(), "6h 24m");
  EXPECT_EQ(service.batteryTimeToFullChargeText(), "Not Charging");
  // Unplugged, the registry has no adapter details: the last power stays.
  EXPECT_EQ(service.acAdapterPower(), *mac->profile().adapterWatts);

  // The new level reaches the service only through the update that follows.
  mac->setLevel(55);
  service.update();
  EXPECT_EQ(service.batteryLevel(), 55);
}

INSTANTIATE_TEST_SUITE_P(Batteries, ProfileTest,
                         testing::Values(Battery{"macbook-air-m1", "30.0 \u00B0C"},
                                         Battery{"macbook-air-m2", "30.0 \u00B0C"},
                                         Battery{"macbook-pro-m4", "29.5 \u00B0C"},
                                         Battery{"macbook-pro-intel", "31.0 \u00B0C"}),
                         [](const auto& info) {
                           // Hyphens are removed so the profile name can serve as a test name, for
                           // example "macbook-air-m1" → "macbookairm1".
                           std::string name = info.param.profile;
                           std::erase(name, '-');
                           return name;
                         });

// A Mac without a battery leaves the level at -1 and the fields at nullopt. It logs that no
// battery is available but no "Error: " line.
TEST_F(PowerSourceInfoServiceTest, ADesktopHasNoBattery) {
  useMac("mac-mini-m2");
  service.update();
  EXPECT_FALSE(service.batteryAvailable());
  EXPECT_EQ(service.batteryLevel(), -1);
  EXPECT_EQ(service.batteryIsPresent(), std::nullopt);
  EXPECT_EQ(service.cycleCount(), std::nullopt);
  EXPECT_TRUE(log->contains("No battery available."));
  EXPECT_TRUE(log->contains("Number of sources 0"));
  EXPECT_TRUE(linesStartingWith("Error: ").empty());
}

// Only lines beginning with one of the five step prefixes are kept, in log order. The expected
// list fixes the sequence in which update reads and logs, and the report is always the final line.
TEST_F(PowerSourceInfoServiceTest, UpdateLogsItsStepsInOrder) {
  useMac("macbook-air-m2");
  service.update();
  std::vector<std::string> steps;
  for (const auto& line : log->lines()) {
    for (const char* prefix :
         {"Adapter details: ", "Power Source Info ", "Number of sources ", "Battery available.", "Basic Information"}) {
      if (line.starts_with(prefix)) steps.push_back(prefix);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Adapter details: ", "Power Source Info ", "Number of sources ",
                                             "Battery available.", "Basic Information"}));
  EXPECT_TRUE(log->contains("Number of sources 1"));
  EXPECT_EQ(log->lines().back(), service.description());
  // The logged adapter details include the Watts key.
  EXPECT_NE(linesStartingWith("Adapter details: ")[0].find("Watts"), std::string::npos);
}

// --- failures -----------------------------------------------------------------------

TEST_F(PowerSourceInfoServiceTest, AnUnreadableRegistryLeavesTheBatteryUnavailableButRefreshesTheBasics) {
  useMac("macbook-pro-intel");
  service.update();
  ASSERT_TRUE(service.batteryAvailable());
  const auto temperature = service._temperature();

  // With the advanced table unreadable, the level still moves to 42, but the temperature keeps its
  // old value instead of taking 40.0. The basic info refreshes and the advanced info stays stale,
  // while batteryAvailable turns false.
  mac->setFaults({.unreadableRegistry = {"AppleSmartBattery"}});
  mac->setLevel(42);
  mac->setTemperature(40.0);
  service.update();
  EXPECT_FALSE(service.batteryAvailable());
  EXPECT_EQ(service.batteryLevel(), 42);
  EXPECT_EQ(service._temperature(), temperature);
  const auto errors = linesStartingWith("Error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Error: Kalvento/PowerSourceInfoService:")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" - Error collecting power source info. Failed getting advanced battery properties."))
      << errors[0];
  EXPECT_EQ(log->lines().back(), service.description());

  // The next cycle tries again.
  mac->setFaults({});
  // Once the fault is cleared, the new 40.0 °C arrives as 4000 hundredths.
  service.update();
  EXPECT_TRUE(service.batteryAvailable());
  EXPECT_EQ(service._temperature(), 4000);
}

// Unlike the unreadable registry, these failures stop the refresh before the basic info. The level
// stays at 80 though the Mac is set to 33, and "Battery available." is never logged.
TEST_F(PowerSourceInfoServiceTest, PowerSourceFailuresEndTheRefresh) {
  struct Case {
    // A member pointer, so each case turns on exactly one fault flag and leaves the others at
    // their defaults.
    bool simmac::Faults::*fault;
    std::string message;
  } cases[] = {
      {&simmac::Faults::powerSourcesUnavailable, "Could not update battery info. Variable should not be nil."},
      // The battery comes after the source without a description: the search
      // ends before it.
      {&simmac::Faults::powerSourceWithoutDescription,
       "Could not update battery info. Battery installed but no description available."},
  };
  for (const auto& c : cases) {
    useMac("macbook-air-m2");
    // A new service for each case, first shown to work on a healthy Mac, so no state from the
    // previous case carries over.
    PowerSourceInfoService fresh;
    fresh.update();
    ASSERT_TRUE(fresh.batteryAvailable());
    simmac::Faults faults;
    faults.*c.fault = true;
    mac->setFaults(faults);
    mac->setLevel(33);
    // Clearing the log here means the error count only covers the failing update.
    log->clear();
    fresh.update();
    EXPECT_FALSE(fresh.batteryAvailable()) << c.message;
    EXPECT_EQ(fresh.batteryLevel(), 80) << c.message;
    const auto errors = linesStartingWith("Error: ");
    ASSERT_EQ(errors.size(), 1u) << c.message;
    EXPECT_TRUE(errors[0].ends_with(c.message)) << errors[0];
    EXPECT_FALSE(log->contains("Battery available."));
  }
}

TEST_F(PowerSourceInfoServiceTest, AMachineThatCannotBeReachedIsLoggedNotThrown) {
  // With the current machine reset and the environment naming a machine this test sets up nowhere,
  // update must log the failure instead of throwing.
  testsupport::ScopedEnv env("KALVENTO_MACHINE", "somewhere-else");
  machine::setCurrent(nullptr);
  EXPECT_NO_THROW(service.update());
  EXPECT_FALSE(service.batteryAvailable());
  const auto errors = linesStartingWith("Error: Kalvento/PowerSourceInfoService:");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Could not update battery info. Variable should not be nil."), std::string::npos);
  EXPECT_EQ(log->lines().back(), service.description());
}

// --- report ---------------------------------------------------------------------------

TEST_F(PowerSourceInfoServiceTest, DescriptionOfAnEmptyService) {
  // With nothing read, each raw field shows MISSING, the level shows -1 and the derived texts show
  // "Not Available". The labels for fields with fallbacks use "and" here, since both keys are
  // missing.
  EXPECT_EQ(service.description(),
            "Basic Information\n"
            "Is Present: MISSING\n"
            "Is Charged: MISSING\n"
            "Is Charging: MISSING\n"
            "Current Capacity: MISSING\n"
            "Max Capacity: MISSING\n"
            "Battery Level: -1\n"
            "AtCriticalLevel: MISSING\n"
            "Power Source State: MISSING\n"
            "BatteryHealth: MISSING\n"
            "Optimized Battery Charging Engaged: MISSING\n"
            "Is Finishing Charge: MISSING\n"
            "DesignCycleCount: MISSING\n"
            "Time to Empty: MISSING\n"
            "Time to Empty: Not Available\n"
            "Time to Full Charge: MISSING\n"
            "Time to Full Charge: Not Available\n"
            "Advanced Information\n"
            "CycleCount: MISSING\n"
            "VirtualTemperature and Temperature: MISSING\n"
            "VirtualTemperature or Temperature: Not Available\n"
            "Voltage: MISSING\n"
            "Amperage: MISSING\n"
            "(Dis)charging with: Not Available\n"
            "AppleRawCurrentCapacity and CurrentCapacity: MISSING\n"
            "AppleRawMaxCapacity and MaxCapacity: MISSING\n"
            "DesignCapacity: MISSING\n"
            "AdapterDetails, Watts: MISSING");
}

// Current Capacity 79.5 prints as given, yet the level is 79 because the capacities count as whole
// numbers. Time to Full 0 while not charging reads "Not Charging".
TEST_F(PowerSourceInfoServiceTest, DescriptionOfAFullService) {
  service._updateBasicBatteryInfo({{"Type", "InternalBattery"},
                                   {"Is Present", true},
                                   {"Is Charging", false},
                                   {"Current Capacity", 79.5},
                                   {"Max Capacity", 100},
                                   {"Power Source State", "Battery Power"},
                                   {"Is Charged", false},
                                   {"BatteryHealth", "Good"},
                                   {"Optimized Battery Charging Engaged", true},
                                   {"Is Finishing Charge", false},
                                   {"DesignCycleCount", 1000},
                                   {"Time to Empty", 135},
                                   {"Time to Full Charge", 0}});
  service._updateAdvancedBatteryInfo({{"CycleCount", 212},
                                      {"VirtualTemperature", 2512},
                                      {"Amperage", -1500},
                                      {"Voltage", 12000},
                                      {"AtCriticalLevel", false},
                                      {"DesignCapacity", 4382},
                                      {"AppleRawMaxCapacity", 4175},
                                      {"AppleRawCurrentCapacity", 3298},
                                      {"AdapterDetails", Dictionary{{"Watts", 35}}}});
  // Once a value is present, fields with fallbacks are labelled with "or", and capacities read
  // from the raw keys gain " mAh".
  EXPECT_EQ(service.description(),
            "Basic Information\n"
            "Is Present: true\n"
            "Is Charged: false\n"
            "Is Charging: false\n"
            "Current Capacity: 79.5\n"
            "Max Capacity: 100\n"
            "Battery Level: 79\n"
            "AtCriticalLevel: false\n"
            "Power Source State: Battery Power\n"
            "BatteryHealth: Good\n"
            "Optimized Battery Charging Engaged: true\n"
            "Is Finishing Charge: false\n"
            "DesignCycleCount: 1000\n"
            "Time to Empty: 135\n"
            "Time to Empty: 2h 15m\n"
            "Time to Full Charge: 0\n"
            "Time to Full Charge: Not Charging\n"
            "Advanced Information\n"
            "CycleCount: 212\n"
            "VirtualTemperature or Temperature: 2512\n"
            "VirtualTemperature or Temperature: 25.1 \u00B0C\n"
            "Voltage: 12000\n"
            "Amperage: -1500\n"
            "(Dis)charging with: 18.0 W\n"
            "AppleRawCurrentCapacity or CurrentCapacity: 3298 mAh\n"
            "AppleRawMaxCapacity or MaxCapacity: 4175 mAh\n"
            "DesignCapacity: 4382 mAh\n"
            "AdapterDetails, Watts: 35");
}

// --- level observers --------------------------------------------------------------------

TEST_F(PowerSourceInfoServiceTest, LevelObserversHearOfEveryCapacityWriteOnTheWritingThread) {
  useMac("macbook-air-m2");
  struct Call {
    long oldLevel, newLevel;
    std::thread::id thread;
  };
  std::vector<Call> calls;
  // The callback is called directly on the thread that writes, with the level before and after the
  // write. The token is what removeBatteryLevelObserver needs later.
  const auto token = service.observeBatteryLevel([&](long oldLevel, long newLevel) {
    calls.push_back({oldLevel, newLevel, std::this_thread::get_id()});
  });

  std::thread::id writer;
  // The thread is joined before calls is read, so every callback has finished by then.
  std::thread([&] {
    writer = std::this_thread::get_id();
    service.update();
  }).join();
  // One call for each of the two capacities.
  ASSERT_EQ(calls.size(), 2u);
  // Both writes in an update report the level of the finished pair. The first goes from the
  // unknown -1 to 80, and the second repeats 80 → 80.
  EXPECT_EQ(calls[0].oldLevel, -1);
  EXPECT_EQ(calls[0].newLevel, 80);
  EXPECT_EQ(calls[1].oldLevel, 80);
  EXPECT_EQ(calls[1].newLevel, 80);
  EXPECT_EQ(calls[0].thread, writer);

  calls.clear();
  mac->setLevel(79);
  service.update();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].oldLevel, 80);
  EXPECT_EQ(calls[0].newLevel, 79);

  calls.clear();
  // A single capacity write gives exactly one call, and a missing max makes the level -1.
  service.set_batteryMaxCapacity(std::nullopt);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].newLevel, -1);

  // After removal, updates change the level but call nothing.
  service.removeBatteryLevelObserver(token);
  calls.clear();
  service.update();
  EXPECT_TRUE(calls.empty());
}

TEST_F(PowerSourceInfoServiceTest, ObserversNeverSeeALevelMadeOfOldAndNewCapacities) {
  // Both pairs are 50 %. A mix of old and new would show 100/100 = 100 or 50/200 = 25, so two
  // reports of 50 prove that neither mix was ever seen.
  service._updateBasicBatteryInfo({{"Current Capacity", 50}, {"Max Capacity", 100}});
  std::vector<long> levels;
  service.observeBatteryLevel([&](long, long newLevel) { levels.push_back(newLevel); });
  service._updateBasicBatteryInfo({{"Current Capacity", 100}, {"Max Capacity", 200}});
  EXPECT_EQ(levels, (std::vector<long>{50, 50}));
}
