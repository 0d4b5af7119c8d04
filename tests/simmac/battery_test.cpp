/*
 * Drives the simulated Mac's battery model and checks it through the calls an application would
 * make: the power-source description, the AppleSmartBattery registry entry, SMC key writes and the
 * adapter details. use() makes a hardware profile the current machine, and TearDown clears it.
 * Tests set the level, the adapter and the temperature, advance simulated seconds, and then check
 * that both views agree on direction, charging state and limits. A parameter table covers the
 * charge-control keys for each profile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "simmac/model/simulated_mac.h"
#include "tests/simmac/smc_client.h"

using namespace platform;
using simmac::SimulatedMac;

namespace {

class Battery : public testing::Test {
 protected:
  // Clears the current machine so the next test cannot see this one.
  void TearDown() override { machine::setCurrent(nullptr); }

  // Keeps the machine in `mac` so the test can drive the same object that the platform calls read.
  std::shared_ptr<SimulatedMac> use(const std::string& profile) {
    mac = SimulatedMac::fromProfile(profile);
    machine::setCurrent(mac);
    return mac;
  }

  // The internal battery's description, through the power-source calls.
  static cf::Dictionary description() {
    // Returns an empty dictionary when no info exists or no source has type InternalBattery.
    auto info = iokit::copyPowerSourcesInfo();
    if (!info) return {};
    auto list = iokit::copyPowerSourcesList(*info);
    for (auto source : *list) {
      const cf::Dictionary* d = iokit::getPowerSourceDescription(*info, source);
      if (d && d->getString("Type") == "InternalBattery") return *d;
    }
    return {};
  }

  // Copies the properties of the service matched by name. The result is an empty dictionary if no
  // table was produced, for example on a machine without a battery.
  static cf::Dictionary registry(const std::string& name) {
    iokit::Object entry = iokit::getMatchingService(iokit::serviceNameMatching(name));
    std::optional<cf::Dictionary> table;
    iokit::registryEntryCreateProperties(entry, table);
    // Releases the reference taken by getMatchingService once the table has been copied.
    iokit::objectRelease(entry);
    return table.value_or(cf::Dictionary{});
  }

  std::shared_ptr<SimulatedMac> mac;
};

// Start level in percent, adapter state, and SMC writes applied in order. These are followed by
// the charging flag, the power-source state and the direction expected after ten simulated
// minutes.
struct FlowCase {
  const char* what;
  const char* profile;
  double level;
  bool plugged;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> writes;
  bool charging;
  const char* state;
  int direction;  // +1 rises, 0 holds, -1 falls
};
// Makes failures name the case by `what`.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.what; }

class BatteryFlow : public Battery, public testing::WithParamInterface<FlowCase> {};

// Later writes win: CH0CClearedChargesAgain sets CH0C to 1 and then 0, so charging resumes. BCLM
// at 80 charges from 50 but holds at 80, and a limit of 10 below the level holds. Unplugged runs
// fall whatever CH0C says.
const FlowCase kFlows[] = {
    {"ChargesOnTheAdapter", "macbook-air-m2", 50, true, {}, true, "AC Power", +1},
    {"CH0CHolds", "macbook-air-m2", 50, true, {{"CH0C", {1}}}, false, "AC Power", 0},
    {"CH0CClearedChargesAgain", "macbook-air-m2", 50, true, {{"CH0C", {1}}, {"CH0C", {0}}}, true, "AC Power", +1},
    {"CHTEAnyByteHolds", "macbook-pro-m4", 50, true, {{"CHTE", {0, 0, 1, 0}}}, false, "AC Power", 0},
    {"BCLMAboveTheLevelCharges", "macbook-pro-intel", 50, true, {{"BCLM", {80}}}, true, "AC Power", +1},
    {"BCLMAtTheLevelHolds", "macbook-pro-intel", 80, true, {{"BCLM", {80}}}, false, "AC Power", 0},
    {"BCLMTenHolds", "macbook-pro-intel", 50, true, {{"BCLM", {10}}}, false, "AC Power", 0},
    {"CH0JDischargesOnTheAdapter", "macbook-air-m2", 50, true, {{"CH0J", {1}}}, false, "Battery Power", -1},
    {"CHIEDischargesOnTheAdapter", "macbook-pro-m4", 50, true, {{"CHIE", {8}}}, false, "Battery Power", -1},
    {"UnpluggedDischarges", "macbook-air-m2", 50, false, {}, false, "Battery Power", -1},
    {"UnpluggedDischargesWhateverCH0CSays", "macbook-air-m2", 50, false, {{"CH0C", {1}}}, false, "Battery Power", -1},
    {"IntelUnpluggedDischarges", "macbook-pro-intel", 50, false, {}, false, "Battery Power", -1},
};

}  // namespace

TEST_P(BatteryFlow, FollowsTheKeys) {
  const FlowCase& c = GetParam();
  use(c.profile);
  mac->setLevel(c.level);
  mac->setAdapterPlugged(c.plugged);
  // Each write must return 0, or the case stops here.
  for (const auto& [key, bytes] : c.writes) ASSERT_EQ(smcclient::write(key, bytes).result(), 0) << key;

  // The capacity is read before time moves, as the baseline.
  const int before = static_cast<int>(*description().getInteger("Current Capacity"));
  mac->advance(600);
  const cf::Dictionary d = description();
  const int after = static_cast<int>(*d.getInteger("Current Capacity"));

  EXPECT_EQ(d.getBool("Is Charging"), c.charging);
  EXPECT_EQ(d.getString("Power Source State"), c.state);
  // The expression gives the sign of the change; for example 50 to 52 gives 1 - 0 = 1.
  EXPECT_EQ((after > before) - (after < before), c.direction) << before << " -> " << after;

  const cf::Dictionary battery = registry("AppleSmartBattery");
  const int64_t amperage = *battery.getInteger("Amperage");
  // The registry amperage is positive while rising, negative while falling and zero while holding.
  EXPECT_EQ((amperage > 0) - (amperage < 0), c.direction);
  EXPECT_EQ(battery.getBool("IsCharging"), c.charging);
  // ExternalConnected is false in the CH0J and CHIE cases, even with the adapter plugged, because
  // those cases fall.
  EXPECT_EQ(battery.getBool("ExternalConnected"), c.direction >= 0);
  // Time to Empty is positive only while falling, and Time to Full Charge only while charging.
  EXPECT_EQ(*d.getInteger("Time to Empty") > 0, c.direction < 0);
  EXPECT_EQ(*d.getInteger("Time to Full Charge") > 0, c.charging);
}

// Names each instance after its case so it can be filtered by name.
INSTANTIATE_TEST_SUITE_P(Keys, BatteryFlow, testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Battery, ChargingStopsAtFull) {
  // This profile starts on the adapter, since it charges without setAdapterPlugged.
  use("macbook-air-m2");
  mac->setLevel(95);
  mac->advance(3 * 3600);
  const cf::Dictionary d = description();
  EXPECT_EQ(d.getInteger("Current Capacity"), 100);
  EXPECT_EQ(d.getBool("Is Charging"), false);
  EXPECT_EQ(d.getBool("Is Charged"), true);
  EXPECT_EQ(d.getInteger("Time to Full Charge"), 0);
  EXPECT_EQ(registry("AppleSmartBattery").getInteger("Amperage"), 0);
  // The level is capped at exactly 100, not just near it.
  EXPECT_DOUBLE_EQ(mac->snapshot().level, 100);
}

// From 60 with the limit at 80, charging stops at 80; Is Charged stays false because the level is
// below 100.
TEST_F(Battery, BCLMLimitStopsChargingAtTheLimit) {
  use("macbook-pro-intel");
  mac->setLevel(60);
  ASSERT_EQ(smcclient::write("BCLM", {80}).result(), 0);
  mac->advance(3 * 3600);
  const cf::Dictionary d = description();
  EXPECT_EQ(d.getInteger("Current Capacity"), 80);
  EXPECT_EQ(d.getBool("Is Charging"), false);
  EXPECT_EQ(d.getBool("Is Charged"), false);
  EXPECT_NEAR(mac->snapshot().level, 80, 0.1);
}

TEST_F(Battery, DischargeSlowsInSleepAndEndsAtEmpty) {
  use("macbook-air-m2");
  mac->setAdapterPlugged(false);
  mac->setLevel(50);
  mac->advance(3600);
  // The loss over one awake hour is the baseline for the sleeping hour below.
  const double awakeLoss = 50 - mac->snapshot().level;
  mac->setLevel(50);
  ASSERT_TRUE(mac->sleep());
  mac->advance(3600);
  // Asleep, the same hour must lose less than a tenth of the awake loss.
  EXPECT_LT(50 - mac->snapshot().level, awakeLoss / 10);
  mac->wake();
  // Forty-eight awake hours drain to 0 and set the critical flag.
  mac->advance(48 * 3600);
  EXPECT_EQ(description().getInteger("Current Capacity"), 0);
  EXPECT_EQ(registry("AppleSmartBattery").getBool("AtCriticalLevel"), true);
}

TEST_F(Battery, TemperatureIsPinnedUntilSetBackToAutomatic) {
  use("macbook-air-m2");
  mac->setLevel(50);
  mac->setTemperature(36.5);
  mac->advance(3600);
  cf::Dictionary table = registry("AppleSmartBattery");
  // The registry holds hundredths of a degree: 36.5 becomes 3650.
  EXPECT_EQ(table.getInteger("Temperature"), 3650);
  EXPECT_EQ(table.getInteger("VirtualTemperature"), 3650);
  // sp78: 36.5 × 256 = 0x2480.
  EXPECT_EQ(mac->smcValue("TB0T"), (std::vector<uint8_t>{0x24, 0x80}));

  // Passing nullopt unpins the temperature; after another hour it has moved down from 36.5 but
  // stays above 25.
  mac->setTemperature(std::nullopt);
  EXPECT_FALSE(mac->snapshot().temperaturePinned);
  mac->advance(3600);
  const double drifted = mac->snapshot().temperature;
  EXPECT_LT(drifted, 36.0);
  EXPECT_GT(drifted, 25.0);
}

TEST_F(Battery, RegistryTablesDifferByArchitecture) {
  use("macbook-air-m2");
  mac->setLevel(50);
  cf::Dictionary arm = registry("AppleSmartBattery");
  // On this profile MaxCapacity is a percentage, and the raw figure has its own key.
  EXPECT_EQ(arm.getInteger("AppleRawMaxCapacity"), 4175);
  EXPECT_EQ(arm.getInteger("MaxCapacity"), 100);
  EXPECT_EQ(arm.getInteger("CurrentCapacity"), 50);
  EXPECT_EQ(arm.getInteger("DesignCapacity"), 4382);
  EXPECT_EQ(arm.getInteger("CycleCount"), 212);
  EXPECT_GT(*arm.getInteger("Voltage"), 10000);
  ASSERT_NE(arm.getDictionary("AdapterDetails"), nullptr);
  EXPECT_EQ(arm.getDictionary("AdapterDetails")->getInteger("Watts"), 35);

  // Switching profiles makes a new current machine; the Intel table reports MaxCapacity as a raw
  // figure and has no raw or virtual keys.
  use("macbook-pro-intel");
  cf::Dictionary intel = registry("AppleSmartBattery");
  EXPECT_FALSE(intel.contains("VirtualTemperature"));
  EXPECT_FALSE(intel.contains("AppleRawMaxCapacity"));
  EXPECT_EQ(intel.getInteger("MaxCapacity"), 7314);
  EXPECT_TRUE(intel.contains("Temperature"));
}

TEST_F(Battery, AdapterDetailsOnlyWithTheAdapter) {
  use("macbook-pro-m4");
  ASSERT_TRUE(iokit::copyExternalPowerAdapterDetails());
  EXPECT_EQ(iokit::copyExternalPowerAdapterDetails()->getInteger("Watts"), 70);
  // Virtually disconnected, the adapter is still plugged in.
  smcclient::write("CHIE", {8});
  EXPECT_TRUE(iokit::copyExternalPowerAdapterDetails());
  mac->setAdapterPlugged(false);
  // Only unplugging removes the details, both from the call and from the registry table.
  EXPECT_FALSE(iokit::copyExternalPowerAdapterDetails());
  EXPECT_FALSE(registry("AppleSmartBattery").contains("AdapterDetails"));
}

TEST_F(Battery, DescriptionCarriesEveryKey) {
  use("macbook-air-m2");
  const cf::Dictionary d = description();
  EXPECT_EQ(d.getString("Type"), "InternalBattery");
  EXPECT_EQ(d.getBool("Is Present"), true);
  EXPECT_EQ(d.getInteger("Max Capacity"), 100);
  EXPECT_EQ(d.getString("BatteryHealth"), "Good");
  EXPECT_EQ(d.getBool("Optimized Battery Charging Engaged"), false);
  EXPECT_EQ(d.getBool("Is Finishing Charge"), false);
  EXPECT_EQ(d.getInteger("DesignCycleCount"), 1000);
  // The default level is 80, so the battery is not charged.
  EXPECT_EQ(d.getBool("Is Charged"), false);
  EXPECT_TRUE(d.getInteger("Time to Empty"));
  EXPECT_TRUE(d.getInteger("Time to Full Charge"));
}

TEST_F(Battery, DesktopHasNoBattery) {
  use("mac-mini-m2");
  auto info = iokit::copyPowerSourcesInfo();
  ASSERT_TRUE(info);
  // A desktop profile answers with info but an empty source list, and no battery service is
  // matched.
  EXPECT_TRUE(iokit::copyPowerSourcesList(*info)->empty());
  EXPECT_EQ(iokit::getMatchingService(iokit::serviceNameMatching("AppleSmartBattery")), 0u);
  EXPECT_FALSE(iokit::copyExternalPowerAdapterDetails());
  // Battery controls throw on a machine without a battery.
  EXPECT_THROW(mac->setLevel(50), simmac::ControlError);
  EXPECT_THROW(mac->setAdapterPlugged(false), simmac::ControlError);
  EXPECT_THROW(mac->setTemperature(30), simmac::ControlError);
  mac->advance(3600);  // nothing to follow, nothing breaks
}

TEST_F(Battery, PowerSourceEventsComeWithChangesOnly) {
  use("macbook-air-m2");
  int changes = 0;
  // Counts only powerSourcesChanged events.
  auto subscription = mac->subscribe([&](machine::Event e) { changes += e == machine::Event::powerSourcesChanged; });
  ASSERT_TRUE(subscription);

  mac->setLevel(50);
  EXPECT_EQ(changes, 1);
  smcclient::write("CH0C", {1});  // stops charging
  // Holding is a change, so this write is the second event.
  EXPECT_EQ(changes, 2);
  smcclient::write("CH0C", {1});  // the same again
  mac->advance(600);              // holding: nothing moves
  EXPECT_EQ(changes, 2);
  mac->setAdapterPlugged(false);
  EXPECT_EQ(changes, 3);
  mac->advance(1800);
  // Half an hour of discharging moves the level, which makes the fourth event.
  EXPECT_EQ(changes, 4);

  // After the reset, no more callbacks arrive.
  subscription->reset();
  mac->setAdapterPlugged(true);
  EXPECT_EQ(changes, 4);
}

TEST_F(Battery, ControlValuesOutOfRangeAreRefused) {
  use("macbook-air-m2");
  // Levels outside 0 to 100 and NaN are refused, as are 150 degrees, negative time and a zero
  // speed.
  EXPECT_THROW(mac->setLevel(101), simmac::ControlError);
  EXPECT_THROW(mac->setLevel(-1), simmac::ControlError);
  EXPECT_THROW(mac->setLevel(std::nan("")), simmac::ControlError);
  EXPECT_THROW(mac->setTemperature(150), simmac::ControlError);
  EXPECT_THROW(mac->advance(-1), simmac::ControlError);
  EXPECT_THROW(mac->setSpeed(0), simmac::ControlError);
  // The refused calls left the default level of 80 untouched.
  EXPECT_DOUBLE_EQ(mac->snapshot().level, 80);
}

TEST_F(Battery, ElapsedRealTimeRunsAtTheSpeedFactor) {
  use("macbook-air-m2");
  mac->setAdapterPlugged(false);
  mac->setLevel(50);
  mac->setSpeed(60);
  // At speed 60, sixty real seconds are one simulated hour.
  mac->elapse(std::chrono::seconds(60));  // an hour of simulated time
  auto atSpeed = mac->snapshot().level;
  mac->setLevel(50);
  mac->advance(3600);
  // The same hour run through advance gives the same level, so elapse only scales time.
  EXPECT_NEAR(mac->snapshot().level, atSpeed, 1e-9);
  EXPECT_LT(atSpeed, 40);
}
