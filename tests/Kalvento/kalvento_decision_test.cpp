// The mode decision: limits, charging to full, discharging, the discharge
// override and heat protection, driven through whole cycles.
#include <gtest/gtest.h>

#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;
using Unit = PowerSourceInfoTemperatureUnit;

namespace {

class KalventoDecisionTest : public ControllerTest {
 protected:
  // Puts the controller in `mode` with the helper holding charging or not,
  // then runs one cycle.
  Mode decide(Mode mode, bool chargingHeld) {
    // The helper's chargingDisabled flag is set before setMode so that the single cycle starts
    // from a known held or released state. The result is the mode left after that one cycle.
    helper->change([&](FakeHelper::State& s) { s.chargingDisabled = chargingHeld; });
    controller->setMode(mode);
    cycle();
    return controller->mode();
  }
};

// One row of the limit table. It holds the limits as fractions, the mode set before the cycle and
// whether the helper holds charging. It also holds the battery facts: level, power-source state
// text, and a charging flag where nullopt means unknown. The last field is the mode expected after
// one cycle.
struct LimitCase {
  const char* name;
  double lower;
  double upper;
  Mode mode;
  bool chargingHeld;
  long level;
  std::optional<std::string> state;
  std::optional<bool> charging;
  Mode expected;
};
// This PrintTo overload makes gtest name a failing case by its name, not by a byte dump of the
// struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class KalventoLimitTest : public KalventoDecisionTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(KalventoLimitTest, DecidesTheMode) {
  const LimitCase& c = GetParam();
  // The first argument turns the controller on, so the limits decide the mode.
  make(true, c.lower, c.upper);
  battery->change([&](FakeBattery::Facts& f) {
    f.level = c.level;
    f.state = c.state;
    f.charging = c.charging;
  });
  EXPECT_EQ(decide(c.mode, c.chargingHeld), c.expected);
}

// These are the two power-source state texts the rows use. The rows on kBattery show that no mode
// changes while running on battery.
const std::optional<std::string> kAC = "AC Power";
const std::optional<std::string> kBattery = "Battery Power";

// How to read the rows. In chargingToLimit on AC, charging stops once the level reaches
// round(upper × 100): with 0.795 that is 80, so 79 keeps charging and 80 stops. A held
// chargingStopped resumes once the level falls below round(lower × 100): with 0.505 that is 51, so
// 50 resumes and 51 stays held. chargingToFull stops at 100 only when charging is false or
// unknown, never at 99.
INSTANTIATE_TEST_SUITE_P(
    Cases, KalventoLimitTest,
    testing::Values(
        LimitCase{"ToLimitAt79", 0.5, 0.8, Mode::chargingToLimit, false, 79, kAC, true, Mode::chargingToLimit},
        LimitCase{"ToLimitAt80", 0.5, 0.8, Mode::chargingToLimit, false, 80, kAC, true, Mode::chargingStopped},
        // round(79.5) = 80
        LimitCase{"ToLimitAt79With0795", 0.5, 0.795, Mode::chargingToLimit, false, 79, kAC, true,
                  Mode::chargingToLimit},
        LimitCase{"ToLimitAt80With0795", 0.5, 0.795, Mode::chargingToLimit, false, 80, kAC, true,
                  Mode::chargingStopped},
        LimitCase{"ToLimitOnBattery", 0.5, 0.8, Mode::chargingToLimit, false, 90, kBattery, false,
                  Mode::chargingToLimit},
        LimitCase{"HeldAt50", 0.5, 0.8, Mode::chargingStopped, true, 50, kAC, false, Mode::chargingStopped},
        LimitCase{"HeldAt49", 0.5, 0.8, Mode::chargingStopped, true, 49, kAC, false, Mode::chargingToLimit},
        // round(50.5) = 51
        LimitCase{"HeldAt50With0505", 0.505, 0.8, Mode::chargingStopped, true, 50, kAC, false, Mode::chargingToLimit},
        LimitCase{"HeldAt51With0505", 0.505, 0.8, Mode::chargingStopped, true, 51, kAC, false, Mode::chargingStopped},
        LimitCase{"HeldOnBatteryBelow", 0.5, 0.8, Mode::chargingStopped, true, 30, kBattery, false,
                  Mode::chargingStopped},
        LimitCase{"FullAt100StillCharging", 0.5, 0.8, Mode::chargingToFull, false, 100, kAC, true,
                  Mode::chargingToFull},
        LimitCase{"FullAt100Done", 0.5, 0.8, Mode::chargingToFull, false, 100, kAC, false, Mode::chargingStopped},
        LimitCase{"FullAt100Unknown", 0.5, 0.8, Mode::chargingToFull, false, 100, kAC, std::nullopt,
                  Mode::chargingStopped},
        LimitCase{"FullAt99", 0.5, 0.8, Mode::chargingToFull, false, 99, kAC, false, Mode::chargingToFull},
        LimitCase{"FullAt100OnBattery", 0.5, 0.8, Mode::chargingToFull, false, 100, kBattery, false,
                  Mode::chargingToFull}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KalventoDecisionTest, RestartFromTheLowerLimitBlocksAutomaticDischarging) {
  make();
  controller->setAutomaticDischargingEnabled(true);
  battery->setLevel(49);
  // A held controller below the lower limit restarts charging to the limit, and that restart is
  // what sets the block on automatic discharging.
  EXPECT_EQ(decide(Mode::chargingStopped, true), Mode::chargingToLimit);
  // Far above the upper limit at once: charging stops, discharging waits.
  battery->setLevel(95);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
  // A second cycle at 95 shows that the block outlasts the cycle that stopped charging, not just
  // that one decision.
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
}

TEST_F(KalventoDecisionTest, ChargeControlOffHandsChargingBackEveryCycle) {
  // With charge control off, each cycle forces chargingToFull whatever mode was set before. Each
  // cycle tells the delegate isDisabled: the creation cycle plus the two decides give the count of
  // 3.
  make(false);
  EXPECT_EQ(controller->mode(), Mode::chargingToFull);
  EXPECT_EQ(decide(Mode::pausedOnOverheating, true), Mode::chargingToFull);
  EXPECT_EQ(decide(Mode::discharging, true), Mode::chargingToFull);
  EXPECT_EQ(recorder->count("isDisabled"), 3u);
}

TEST_F(KalventoDecisionTest, NoDecisionWithoutBatteryOrChargeControlSupport) {
  make(false);
  // With no battery the cycle makes no decision, so the mode set before it survives. With the
  // battery back but canDisableCharging false the same holds. No command reaches the helper in
  // either case.
  battery->change([](FakeBattery::Facts& f) { f.available = false; });
  EXPECT_EQ(decide(Mode::chargingToLimit, false), Mode::chargingToLimit);
  battery->change([](FakeBattery::Facts& f) { f.available = true; });
  helper->change([](FakeHelper::State& s) { s.canDisableCharging = false; });
  EXPECT_EQ(decide(Mode::discharging, false), Mode::discharging);
  EXPECT_TRUE(helper->commands().empty());
}

TEST_F(KalventoDecisionTest, AutomaticDischargingStartsAboveTheUpperLimitAndStopsAtIt) {
  make();
  controller->setAutomaticDischargingEnabled(true);
  controller->setPreventSystemSleepWhileDischarging(false);
  // At exactly 80 the level is at the upper limit, not above it, so charging stops but discharging
  // does not start.
  battery->setLevel(80);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);

  // The adapter goes in the cycle that starts discharging; the stop point is
  // still that of the level it started at, not of the cycle before.
  battery->setLevel(81);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::discharging);
  EXPECT_EQ(controller->stopDischargingCondition(), StopDischargingMode::atUpperLimit);
  EXPECT_TRUE(helper->state().adapterDisconnected);
  EXPECT_TRUE(controller->powerAdapterIsVirtuallyDisconnected());
  // Once the adapter reads as unplugged, 81 keeps discharging. Reaching 80, the upper limit, ends
  // it and the helper reconnects the adapter.
  battery->plug(false);
  battery->setLevel(81);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::discharging);

  battery->setLevel(80);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
  EXPECT_FALSE(helper->state().adapterDisconnected);
}

// keepsAt is the lowest level that still discharges, and stopsAt is the level at which discharging
// ends, which is ceil(lower × 100).
struct ManualDischargeCase {
  const char* name;
  double lower;
  long keepsAt;
  long stopsAt;
};
void PrintTo(const ManualDischargeCase& c, std::ostream* os) { *os << c.name; }

class KalventoManualDischargeTest : public KalventoDecisionTest,
                                    public testing::WithParamInterface<ManualDischargeCase> {};

// Started at or below the upper limit, discharging goes down to
// ceil(lower × 100).
TEST_P(KalventoManualDischargeTest, StopsAtTheLowerLimit) {
  const ManualDischargeCase& c = GetParam();
  make(true, c.lower, 0.8);
  controller->setPreventSystemSleepWhileDischarging(false);
  starting(1, [&] { controller->startDischarging(); });
  EXPECT_EQ(controller->mode(), Mode::discharging);
  EXPECT_EQ(controller->stopDischargingCondition(), StopDischargingMode::atLowerLimit);
  battery->plug(false);
  battery->setLevel(c.keepsAt);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::discharging);
  battery->setLevel(c.stopsAt);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
}

INSTANTIATE_TEST_SUITE_P(Cases, KalventoManualDischargeTest,
                         testing::Values(ManualDischargeCase{"Lower05", 0.5, 51, 50},
                                         ManualDischargeCase{"Lower0505", 0.505, 52, 51},
                                         // 0.55 × 100 is 55.00000000000001 in floating point.
                                         ManualDischargeCase{"Lower055", 0.55, 56, 55}),
                         [](const auto& info) { return std::string(info.param.name); });

// The override of chargeToFull ends after the third cycle on battery.
TEST_F(KalventoDecisionTest, DischargeOverrideExpiresAfterThreeCyclesOnBattery) {
  make();
  controller->setAutomaticDischargingEnabled(true);
  battery->setLevel(90);
  starting(1, [&] { controller->chargeToFull(); });
  // Two cycles on the adapter at 90 still leave chargingToFull, because the override keeps
  // automatic discharging from starting.
  cycles(2);
  EXPECT_EQ(controller->mode(), Mode::chargingToFull) << "blocked on the adapter";

  battery->plug(false);
  // The expiry count is static on Kalvento, so it is read rather than assumed to be zero. From a
  // count of 0, two battery cycles run here, leaving the override one battery cycle short of
  // expiring.
  const int toGo = 3 - Kalvento::dischargeOverrideExpiryCount();
  for (int i = 1; i < toGo; ++i) cycle();
  battery->plug(true);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingToFull) << "one cycle short";

  // This battery cycle is the third one. It expires the override and resets the static count to 0,
  // so the next cycle on the adapter at 90 discharges.
  battery->plug(false);
  cycle();
  EXPECT_EQ(Kalvento::dischargeOverrideExpiryCount(), 0);
  battery->plug(true);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::discharging);
}

TEST_F(KalventoDecisionTest, OverrideDoesNotExpireWithoutAdapterDisconnectionSupport) {
  make();
  // Without adapter disconnection support, battery cycles leave the static expiry count alone.
  // Four cycles, more than the three that would expire the override, leave it as it was read
  // before.
  helper->change([](FakeHelper::State& s) { s.canDisconnect = false; });
  const int before = Kalvento::dischargeOverrideExpiryCount();
  battery->plug(false);
  cycles(4);
  EXPECT_EQ(Kalvento::dischargeOverrideExpiryCount(), before);
}

// --- heat --------------------------------------------------------------------

struct HeatCase {
  const char* name;
  Unit unit;
  // The setting moves the maximum from the unit's base. In Celsius, baseMinusTwo gives 33 where
  // baseTemperature gives 35.
  HeatProtectionMaxTemperatureKey setting;
  double atMax;  // not yet too hot
  double above;  // too hot
  double band;   // still too hot while paused
  double cool;   // ends the pause
};
void PrintTo(const HeatCase& c, std::ostream* os) { *os << c.name; }

class KalventoHeatTest : public KalventoDecisionTest, public testing::WithParamInterface<HeatCase> {
 protected:
  // Every case starts in chargingToLimit with charging released, so a pause shows up as
  // chargingDisabled turning true.
  void SetUp() override {
    KalventoDecisionTest::SetUp();
    make();
    controller->setHeatProtectionEnabled(true);
    controller->setHeatProtectionTemperatureUnit(GetParam().unit);
    controller->setHeatProtectionMaxTemperature(GetParam().setting);
    helper->change([](FakeHelper::State& s) { s.chargingDisabled = false; });
    controller->setMode(Mode::chargingToLimit);
  }
  void at(double temperature) {
    // The temperature is given in the case's own unit, the same unit the controller was set to
    // compare in.
    battery->setTemperature(temperature, GetParam().unit);
    cycle();
  }
};

TEST_P(KalventoHeatTest, PausesAboveTheMaximumAndResumesOneDegreeBelow) {
  const HeatCase& c = GetParam();
  at(c.atMax);
  EXPECT_FALSE(controller->batteryIsTooHot());
  EXPECT_EQ(controller->mode(), Mode::chargingToLimit);

  // Just 0.1 above the maximum counts as too hot. The controller pauses, disables charging and
  // sends one pauseOverheating callback.
  at(c.above);
  EXPECT_TRUE(controller->batteryIsTooHot());
  EXPECT_EQ(controller->mode(), Mode::pausedOnOverheating);
  EXPECT_TRUE(helper->state().chargingDisabled);
  EXPECT_EQ(recorder->count("pauseOverheating"), 1u);

  // Half a degree under the maximum the pause still holds, and each paused cycle tells
  // pauseOverheating again, which brings the count to 2.
  at(c.band);
  EXPECT_EQ(controller->mode(), Mode::pausedOnOverheating);
  EXPECT_EQ(recorder->count("pauseOverheating"), 2u);

  // One degree under the maximum, for example 34 against 35, ends the pause. It restores
  // chargingToLimit and releases charging.
  at(c.cool);
  EXPECT_FALSE(controller->batteryIsTooHot());
  EXPECT_EQ(controller->mode(), Mode::chargingToLimit);
  EXPECT_FALSE(helper->state().chargingDisabled);
}

// 95 °F and 308.15 K are both 35 °C, so the base maximum is the same heat in all three units. The
// one- and two-degree keys shift it in the unit shown, for example 96 for basePlusOne in
// Fahrenheit.
INSTANTIATE_TEST_SUITE_P(
    Units, KalventoHeatTest,
    testing::Values(
        HeatCase{"Celsius", Unit::celsius, HeatProtectionMaxTemperatureKey::baseTemperature, 35.0, 35.1, 34.5, 34.0},
        HeatCase{"CelsiusMinusTwo", Unit::celsius, HeatProtectionMaxTemperatureKey::baseMinusTwo, 33.0, 33.1, 32.5,
                 32.0},
        HeatCase{"CelsiusPlusTwo", Unit::celsius, HeatProtectionMaxTemperatureKey::basePlusTwo, 37.0, 37.1, 36.5, 36.0},
        HeatCase{"Fahrenheit", Unit::fahrenheit, HeatProtectionMaxTemperatureKey::baseTemperature, 95.0, 95.1, 94.5,
                 94.0},
        HeatCase{"FahrenheitPlusOne", Unit::fahrenheit, HeatProtectionMaxTemperatureKey::basePlusOne, 96.0, 96.1, 95.5,
                 95.0},
        HeatCase{"Kelvin", Unit::kelvin, HeatProtectionMaxTemperatureKey::baseTemperature, 308.15, 308.25, 307.65,
                 307.15},
        HeatCase{"KelvinMinusOne", Unit::kelvin, HeatProtectionMaxTemperatureKey::baseMinusOne, 307.15, 307.25, 306.65,
                 306.15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KalventoDecisionTest, HeatWithoutProtectionKeepsChargingModeButNeverStartsCharging) {
  make();
  battery->setTemperature(40.0);
  // Without heat protection the mode stays chargingToLimit even at 40 degrees, but batteryIsTooHot
  // is still tracked.
  EXPECT_EQ(decide(Mode::chargingToLimit, true), Mode::chargingToLimit);
  EXPECT_TRUE(controller->batteryIsTooHot());
  // Charging stays disabled while the battery is hot, whatever the setting.
  EXPECT_EQ(helper->count("enableCharging:"), 0u);
  EXPECT_TRUE(controller->chargingIsStopped());
  EXPECT_EQ(recorder->count("startChargingToLimit"), 1u);

  battery->setTemperature(30.0);
  cycle();
  // Once the battery cools to 30, one cycle sends the start command it held back, exactly once.
  EXPECT_EQ(helper->count("enableCharging:"), 1u);
  EXPECT_FALSE(controller->chargingIsStopped());
}

TEST_F(KalventoDecisionTest, SwitchingHeatProtectionOffDoesNotEndAPause) {
  make();
  controller->setHeatProtectionEnabled(true);
  battery->setTemperature(36.0);
  EXPECT_EQ(decide(Mode::chargingToFull, false), Mode::pausedOnOverheating);
  // Turning protection off mid-pause does not unpause; the pause ends only through temperature.
  controller->setHeatProtectionEnabled(false);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::pausedOnOverheating);
  // The saved mode returns once it is cool enough.
  battery->setTemperature(34.0);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingToFull);
}

TEST_F(KalventoDecisionTest, WithoutATemperatureTheBatteryIsNotHotButCold) {
  make();
  controller->setHeatProtectionEnabled(true);
  // A missing temperature reads as too cold and not too hot. 10.0 is not too cold while 9.9 is, so
  // the cold bound lies between them.
  battery->setTemperature(std::nullopt);
  cycle();
  EXPECT_FALSE(controller->batteryIsTooHot());
  EXPECT_TRUE(controller->batteryIsTooCold());
  battery->setTemperature(10.0);
  cycle();
  EXPECT_FALSE(controller->batteryIsTooCold());
  battery->setTemperature(9.9);
  cycle();
  EXPECT_TRUE(controller->batteryIsTooCold());
}

// Heat and cold are measured even when the helper cannot be used.
TEST_F(KalventoDecisionTest, HeatAndColdAreRefreshedWithoutTheHelper) {
  // The helper is removed before make(), so even the creation cycle runs without it and still
  // marks the battery hot at 50.
  installHelper(false);
  battery->setTemperature(50.0);
  make();
  EXPECT_TRUE(controller->batteryIsTooHot());
  EXPECT_FALSE(controller->batteryIsTooCold());
}

}  // namespace
