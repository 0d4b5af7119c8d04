// The controller's getters, setters, commands and delegate delivery.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Kalvento/KalventoStatus.h"
#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;
using platform::dispatch::RunLoop;

namespace {

class KalventoModelTest : public ControllerTest {};

TEST_F(KalventoModelTest, CreationStoresTheLimitsUnboundedAndRunsAFirstCycle) {
  // The lower limit 0.05 is kept as given, so creation bypasses the setter's raise. The single
  // battery update shows that the first cycle ran during creation.
  make(false, 0.05, 0.9);
  EXPECT_DOUBLE_EQ(controller->lowerChargingLimit(), 0.05);
  EXPECT_DOUBLE_EQ(controller->upperChargingLimit(), 0.9);
  EXPECT_FALSE(controller->enabled());
  EXPECT_EQ(battery->updates(), 1);
  // Charge control off: the first decision hands charging to the system.
  EXPECT_EQ(controller->mode(), Mode::chargingToFull);
  EXPECT_EQ(IOPSNotificationService::shared()->delegate(), controller);
}

TEST_F(KalventoModelTest, CreationEnabledHoldsChargingAndTellsNobodyYet) {
  make(true);
  EXPECT_TRUE(controller->enabled());
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
  // Enabled at creation, the first decision holds charging.
  EXPECT_TRUE(controller->chargingIsStopped());
  // The delegate came after creation, so it missed kalventoIsEnabled.
  EXPECT_EQ(recorder->count("isEnabled"), 0u);
  EXPECT_EQ(recorder->count("stopCharging"), 1u);
}

TEST_F(KalventoModelTest, LowerLimitSetterRaisesSmallValuesAndSaysSo) {
  make();
  recorder->clear();
  controller->setLowerChargingLimit(0.05);
  // Below 0.1 the lower setter raises the value to 0.1 and tells didUpdate. 0.1 itself and NaN are
  // stored as given, and the upper setter stores 0.05 unraised. After the drain, didUpdate has
  // therefore been heard once in all.
  EXPECT_DOUBLE_EQ(controller->lowerChargingLimit(), 0.1);
  // On the main thread the callback arrives before the setter returns.
  EXPECT_EQ(recorder->events(), std::vector<std::string>{"didUpdate"});

  controller->setLowerChargingLimit(0.1);
  EXPECT_DOUBLE_EQ(controller->lowerChargingLimit(), 0.1);
  controller->setLowerChargingLimit(std::nan(""));
  EXPECT_TRUE(std::isnan(controller->lowerChargingLimit()));
  controller->setUpperChargingLimit(0.05);
  EXPECT_DOUBLE_EQ(controller->upperChargingLimit(), 0.05);
  RunLoop::main()->drain();
  EXPECT_EQ(recorder->count("didUpdate"), 1u);
}

TEST_F(KalventoModelTest, CallbacksFromOtherThreadsArriveOnTheMainThreadLater) {
  make();
  recorder->clear();
  // From another thread didUpdate is queued to the main run loop. Nothing arrives before the
  // drain, then exactly one event arrives on the main thread.
  std::thread([&] { controller->setLowerChargingLimit(0.01); }).join();
  EXPECT_TRUE(recorder->events().empty());
  RunLoop::main()->drain();
  EXPECT_EQ(recorder->events(), std::vector<std::string>{"didUpdate"});
  EXPECT_FALSE(recorder->offMain());
}

// Getters, each with every other condition holding.
struct GetterCase {
  const char* name;
  double lower;
  double upper;
  long level;
  Mode mode;
  bool chargingStopped;
  bool (Kalvento::*getter)() const;
  bool expected;
};
void PrintTo(const GetterCase& c, std::ostream* os) { *os << c.name; }

class KalventoGetterTest : public ControllerTest, public testing::WithParamInterface<GetterCase> {};

TEST_P(KalventoGetterTest, AnswersByTheRoundedLimits) {
  const GetterCase& c = GetParam();
  make(true, c.lower, c.upper);
  battery->setLevel(c.level);
  controller->setMode(c.mode);
  controller->setChargingIsStopped(c.chargingStopped);
  EXPECT_EQ(((*controller).*c.getter)(), c.expected);
}

// canStopCharging needs a level at or above round(lower × 100) and is false when already stopped,
// unless paused for heat. canChargeToLimit needs a level below round(upper × 100) and a mode other
// than chargingToLimit. canChargeToFull needs a level below 100. canDisconnectPowerAdapter is
// false while discharging.
INSTANTIATE_TEST_SUITE_P(
    Cases, KalventoGetterTest,
    testing::Values(
        // round(50.5) = 51
        GetterCase{"StopAt50Below0505", 0.505, 0.8, 50, Mode::chargingToLimit, false, &Kalvento::canStopCharging,
                   false},
        GetterCase{"StopAt51With0505", 0.505, 0.8, 51, Mode::chargingToLimit, false, &Kalvento::canStopCharging, true},
        GetterCase{"StopWhileAlreadyStopped", 0.5, 0.8, 70, Mode::chargingToLimit, true, &Kalvento::canStopCharging,
                   false},
        GetterCase{"StopWhilePausedForHeat", 0.5, 0.8, 70, Mode::pausedOnOverheating, true, &Kalvento::canStopCharging,
                   true},
        GetterCase{"StopInStoppedMode", 0.5, 0.8, 70, Mode::chargingStopped, false, &Kalvento::canStopCharging, false},
        GetterCase{"LimitAt80", 0.5, 0.8, 80, Mode::chargingStopped, true, &Kalvento::canChargeToLimit, false},
        GetterCase{"LimitAt79", 0.5, 0.8, 79, Mode::chargingStopped, true, &Kalvento::canChargeToLimit, true},
        GetterCase{"LimitAt79With0795", 0.5, 0.795, 79, Mode::chargingStopped, true, &Kalvento::canChargeToLimit, true},
        GetterCase{"LimitAt80With0795", 0.5, 0.795, 80, Mode::chargingStopped, true, &Kalvento::canChargeToLimit,
                   false},
        GetterCase{"LimitWhileChargingToLimit", 0.5, 0.8, 60, Mode::chargingToLimit, false, &Kalvento::canChargeToLimit,
                   false},
        GetterCase{"FullAt100", 0.5, 0.8, 100, Mode::chargingStopped, true, &Kalvento::canChargeToFull, false},
        GetterCase{"FullAt99", 0.5, 0.8, 99, Mode::chargingStopped, true, &Kalvento::canChargeToFull, true},
        GetterCase{"DisconnectAbove", 0.5, 0.8, 90, Mode::chargingStopped, true, &Kalvento::canDisconnectPowerAdapter,
                   true},
        GetterCase{"DisconnectWhileDischarging", 0.5, 0.8, 90, Mode::discharging, true,
                   &Kalvento::canDisconnectPowerAdapter, false},
        GetterCase{"Ready", 0.5, 0.8, 70, Mode::chargingStopped, true, &Kalvento::isReady, true},
        GetterCase{"Discharging", 0.5, 0.8, 70, Mode::chargingStopped, true, &Kalvento::supportsDischaring, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KalventoModelTest, HeatBlocksChargingCommandsOnlyWithProtectionOn) {
  make();
  battery->setLevel(60);
  // Being too hot blocks the two charge commands only once protection is on.
  controller->setBatteryIsTooHot(true);
  EXPECT_TRUE(controller->canChargeToLimit());
  EXPECT_TRUE(controller->canChargeToFull());
  controller->setHeatProtectionEnabled(true);
  EXPECT_FALSE(controller->canChargeToLimit());
  EXPECT_FALSE(controller->canChargeToFull());
}

TEST_F(KalventoModelTest, DisabledOrNotOnACAllowsNoCommand) {
  make();
  battery->setLevel(60);
  // Off AC no command is allowed. Being disabled also blocks the charge commands while isReady
  // stays true.
  battery->plug(false);
  EXPECT_FALSE(controller->canChargeToLimit());
  EXPECT_FALSE(controller->canStopCharging());
  battery->plug(true);
  EXPECT_TRUE(controller->canChargeToLimit());
  controller->setEnabled(false);
  EXPECT_FALSE(controller->canChargeToLimit());
  EXPECT_FALSE(controller->canChargeToFull());
  EXPECT_TRUE(controller->isReady());
}

TEST_F(KalventoModelTest, PowerSupply) {
  make();
  struct Case {
    const char* name;
    bool available;
    std::optional<std::string> state;
    bool supportsChargeControl;
    bool chargingStopped;
    std::optional<bool> charging;
    Supply expected;
  };
  // No battery, no state, or a state other than AC or battery gives unknownSupply. On AC with
  // charge control, the helper-held flag decides. Without it, the battery's charging flag decides,
  // and unknown counts as charging.
  const Case cases[] = {
      {"no battery", false, "AC Power", true, false, true, Supply::unknownSupply},
      {"held by the helper", true, "AC Power", true, true, true, Supply::adapterNotCharging},
      {"charging by the helper", true, "AC Power", true, false, false, Supply::adapterCharging},
      {"unsupported, not charging", true, "AC Power", false, false, false, Supply::adapterNotCharging},
      {"unsupported, charging", true, "AC Power", false, true, true, Supply::adapterCharging},
      {"unsupported, unknown", true, "AC Power", false, false, std::nullopt, Supply::adapterCharging},
      {"battery", true, "Battery Power", true, false, true, Supply::battery},
      {"no state", true, std::nullopt, true, false, true, Supply::unknownSupply},
      {"other state", true, "UPS Power", true, false, true, Supply::unknownSupply},
  };
  for (const Case& c : cases) {
    battery->change([&](FakeBattery::Facts& f) {
      f.available = c.available;
      f.state = c.state;
      f.charging = c.charging;
    });
    controller->setSupportsChargeControl(c.supportsChargeControl);
    controller->setChargingIsStopped(c.chargingStopped);
    EXPECT_EQ(controller->powerSupply(), c.expected) << c.name;
  }
}

TEST_F(KalventoModelTest, HelperStatesSeenByTheUserInterface) {
  make();
  EXPECT_FALSE(controller->helperInstallationIsBroken());
  EXPECT_FALSE(controller->helperInstallationIsOutdated());
  // A version equal to helperInstallationBroken marks the installation broken, and an unsupported
  // version marks it outdated. A helper that is not installed clears both.
  controller->setHelperVersion(std::string(Kalvento::helperInstallationBroken));
  EXPECT_TRUE(controller->helperInstallationIsBroken());
  controller->setIsSupportedHelperVersion(false);
  EXPECT_TRUE(controller->helperInstallationIsOutdated());
  controller->setHelperIsInstalled(false);
  EXPECT_FALSE(controller->helperInstallationIsBroken());
  EXPECT_FALSE(controller->helperInstallationIsOutdated());
  // Every false is told, on the main thread at once.
  controller->setHelperIsInstalled(false);
  controller->setIsSupportedHelperVersion(false);
  // Each false told again counts: the two setters were each called twice with false, giving 2 and
  // 2.
  EXPECT_EQ(recorder->count("notFound"), 2u);
  EXPECT_EQ(recorder->count("outdated"), 2u);
}

TEST_F(KalventoModelTest, ObserversHearEveryModeChangeOnTheWritingThread) {
  make();
  std::vector<std::pair<Mode, Mode>> seen;
  std::atomic<bool> offMain{false};
  auto token = controller->modeObservation().observe([&](Mode before, Mode after) {
    if (!platform::dispatch::isMainThread()) offMain = true;
    seen.emplace_back(before, after);
  });
  // A setMode on the test thread reaches the observer before returning, with the before and after
  // modes.
  controller->setMode(Mode::chargingToLimit);
  EXPECT_EQ(seen, (std::vector<std::pair<Mode, Mode>>{{Mode::chargingStopped, Mode::chargingToLimit}}));
  helper->change([](FakeHelper::State& s) { s.chargingDisabled = false; });
  battery->setLevel(80);
  cycle();  // the decision stops charging at the limit, on the update queue
  EXPECT_EQ(seen.back(), std::make_pair(Mode::chargingToLimit, Mode::chargingStopped));
  EXPECT_TRUE(offMain);
  controller->modeObservation().removeObserver(token);
  const size_t heard = seen.size();
  // After removeObserver, a mode change is no longer heard.
  controller->setMode(Mode::chargingToFull);
  EXPECT_EQ(seen.size(), heard);
}

// Which commands keep automatic discharging from starting right away: with
// it on and the level above the upper limit, the command's own cycle starts
// discharging unless the override was set.
TEST_F(KalventoModelTest, CommandsThatSetTheDischargeOverride) {
  struct Case {
    const char* name;
    void (Kalvento::*command)();
    Mode expected;
  };
  const Case cases[] = {
      {"chargeToFull", &Kalvento::chargeToFull, Mode::chargingToFull},
      {"chargeToLimit", &Kalvento::chargeToLimit, Mode::chargingToLimit},
      {"stopDischarging", &Kalvento::stopDischarging, Mode::chargingStopped},
      {"stopCharging", &Kalvento::stopCharging, Mode::discharging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper state is reset, and the level is set to 70 before make(), so creation does not
    // discharge. Only the command's own cycle at 90 can do so.
    helper->change([](FakeHelper::State& s) { s = FakeHelper::State{}; });
    battery->setLevel(70);
    make();
    controller->setAutomaticDischargingEnabled(true);
    battery->setLevel(90);
    // chargeToFull, chargeToLimit and stopDischarging set the override, so their mode survives the
    // cycle. stopCharging does not, so discharging starts.
    starting(1, [&] { ((*controller).*c.command)(); });
    EXPECT_EQ(controller->mode(), c.expected);
    recorder->clear();
    helper->clearCalls();
    started = 0;
  }
}

TEST_F(KalventoModelTest, SetModeToFullSetsTheOverride) {
  make();
  controller->setAutomaticDischargingEnabled(true);
  battery->setLevel(90);
  // Setting chargingToFull directly also sets the override, so the cycle at 90 keeps it.
  controller->setMode(Mode::chargingToFull);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingToFull);
}

// Limits that are no usable fraction: nothing reaches an integer conversion,
// and a limit that is not a number counts as full charge.
TEST_F(KalventoModelTest, LimitsThatAreNotFractions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double lower;
    double upper;
    long level;
    bool canChargeToLimit;
    bool canStopCharging;
  };
  // A NaN upper counts as 100, so 99 can still charge to the limit. -inf clamps to 0 and 7.0 to
  // 100, and neither lets the level charge. A NaN lower counts as 100, so 99 cannot stop. -3.0 is
  // raised by the setter to 0.1, so 50 can stop.
  const Case cases[] = {
      {"upper not a number", 0.5, nan, 99, true, true},
      {"upper infinite", 0.5, inf, 99, true, true},
      {"upper below zero", 0.5, -inf, 60, false, true},
      {"upper above one", 0.5, 7.0, 100, false, true},
      {"lower not a number", nan, 0.8, 99, false, false},
      {"lower below zero, raised by the setter", -3.0, 0.8, 50, true, true},
  };
  make();
  // The mode and stopped flag are fixed first, so only the limits and the level change the
  // answers.
  controller->setMode(Mode::chargingToFull);
  controller->setChargingIsStopped(false);
  for (const Case& c : cases) {
    controller->setLowerChargingLimit(c.lower);
    controller->setUpperChargingLimit(c.upper);
    battery->setLevel(c.level);
    EXPECT_EQ(controller->canChargeToLimit(), c.canChargeToLimit) << c.name;
    EXPECT_EQ(controller->canStopCharging(), c.canStopCharging) << c.name;
  }
}

TEST_F(KalventoModelTest, UpperLimitThatIsNotANumberNeverHoldsCharging) {
  make(true, 0.5, std::numeric_limits<double>::quiet_NaN());
  controller->chargeToLimit();
  ++started;
  settle();
  // A NaN upper works as 100: at 99 two cycles keep chargingToLimit, and reaching 100 stops
  // charging.
  battery->setLevel(99);
  cycles(2);
  EXPECT_EQ(controller->mode(), Mode::chargingToLimit);
  battery->setLevel(100);
  cycle();
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
}

// The line the bundle's program prints for --status.
TEST_F(KalventoModelTest, StatusLineShowsALimitThatIsNotANumberAsText) {
  make(true, 0.145, std::numeric_limits<double>::quiet_NaN());
  battery->setLevel(64);
  const std::string line = kalventoStatusLine(*controller, *battery);
  // 0.145 shows as 15 and the NaN upper as nan. A -inf upper prints after the dash as 15--inf.
  EXPECT_NE(line.find(", level 64 %, AC Power, limits 15-nan %, "), std::string::npos) << line;
  controller->setUpperChargingLimit(-std::numeric_limits<double>::infinity());
  EXPECT_NE(kalventoStatusLine(*controller, *battery).find("limits 15--inf %"), std::string::npos);
}

}  // namespace
