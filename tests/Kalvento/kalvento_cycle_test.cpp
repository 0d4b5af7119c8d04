// The update cycle: ordering, the semaphore, helper states, the apply step
// (adapter, sleep, charging, LED), enabling and disabling, sleep and wake,
// the timer and the power-source notification.
#include <gtest/gtest.h>

#include <thread>

#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;
using platform::dispatch::RunLoop;

namespace {

// Adds a helper that begins one cycle and waits for its completion; tests raise `started` by the
// number of cycles they begin before calling settle().
class KalventoCycleTest : public ControllerTest {
 protected:
  // Starts a cycle whose completion notes "completion" among the callbacks.
  // `settling`: also wait for the cycles started along the way.
  std::optional<KalventoError> cycleNotingCompletion(bool settling = true) {
    // Nested optional: empty means the completion has not run yet, and holding nullopt means it
    // ran without an error.
    std::optional<std::optional<KalventoError>> outcome;
    ++started;
    controller->updateWithCompletion([&](const std::optional<KalventoError>& error) {
      recorder->add("completion");
      outcome = error;
    });
    // The completion runs on the main thread, so the main loop must be served for it to arrive;
    // the 10 s limit bounds a hang.
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return outcome.has_value(); }, 10s));
    if (settling) settle();
    // On a time-out the failed expectation above stands, and the answer is no error.
    return outcome.value_or(std::nullopt);
  }
};

TEST_F(KalventoCycleTest, CallbacksArriveOnTheMainThreadInOrderBeforeTheEnd) {
  make();
  battery->change([](FakeBattery::Facts& f) { f.optimized = true; });
  controller->setMode(Mode::chargingToLimit);
  // forget() clears earlier events, so only this cycle's callbacks are compared.
  forget();
  EXPECT_FALSE(cycleNotingCompletion());
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"startChargingToLimit", "optimised", "didUpdate", "completion"}));
  EXPECT_FALSE(recorder->offMain());
}

TEST_F(KalventoCycleTest, ABodyStartsOnlyWhenThePreviousOneHasEnded) {
  make();
  // With the gate closed the battery's body cannot finish. The cycle from make() counts as update
  // 1 and the first new body as update 2, while the second new body waits for the semaphore until
  // openGate, then reaches 3.
  battery->closeGate();
  started += 2;
  controller->update();
  controller->update();
  EXPECT_TRUE(testsupport::eventually([&] { return battery->updates() == 2; }, 1s)) << "the first body runs";
  EXPECT_EQ(battery->updates(), 2) << "the second waits";
  battery->openGate();
  settle();
  EXPECT_EQ(battery->updates(), 3);
  // A mostAtOnce of 1 means no two bodies ever overlapped.
  EXPECT_EQ(battery->mostAtOnce(), 1);
}

// A cycle that cannot get the semaphore in time gives up and leaves it as it
// was, so later cycles still run one at a time.
TEST_F(KalventoCycleTest, SemaphoreTimeOutReportsAndLeavesTheSemaphoreAlone) {
  // Waiting for the helper may take 2 s but waiting for the update semaphore only 100 ms, so a
  // cycle queued behind the gated one times out first.
  make(true, 0.5, 0.8, {.helperReply = 2s, .updateSemaphore = 100ms});
  // Twice: had the first time-out given the semaphore back, the second
  // waiting cycle would get in beside the one that holds it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    forget();
    const int before = battery->updates();
    battery->closeGate();
    ++started;
    controller->update();
    // This round's gated cycle is inside its body and holds the semaphore.
    ASSERT_TRUE(testsupport::eventually([&] { return battery->updates() == before + 1; }, 1s));

    // No settling here: the gated cycle stays blocked until openGate below.
    const auto error = cycleNotingCompletion(false);
    ASSERT_TRUE(error);
    // The time-out is reported as a helper connection error with Timeout in its description, and
    // it is logged as a helper communication error.
    EXPECT_EQ(error->kind(), KalventoError::Case::helperConnection);
    EXPECT_NE(error->localizedDescription().find(
                  " - Helper connection error. Error fetching info from Helper App. -  Timeout"),
              std::string::npos);
    // A timed-out cycle reaches only didUpdate and its completion, and the battery count staying
    // at before + 1 shows its body never ran.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"didUpdate", "completion"}));
    EXPECT_TRUE(log->contains("Error communicating with helper: " + error->localizedDescription()));
    EXPECT_EQ(battery->updates(), before + 1);
    battery->openGate();
    settle();
  }
  EXPECT_EQ(battery->mostAtOnce(), 1);
}

TEST_F(KalventoCycleTest, MissingHelperIsToldEveryCycleWithoutError) {
  installHelper(false);
  make();
  EXPECT_FALSE(cycleNotingCompletion());
  EXPECT_FALSE(cycleNotingCompletion());
  // Three notFound calls: one from the cycle make() starts and one from each of the two cycles
  // here.
  EXPECT_EQ(recorder->count("notFound"), 3u);
  EXPECT_EQ(recorder->count("didUpdate"), 3u);
  EXPECT_FALSE(controller->helperIsInstalled());
  EXPECT_EQ(controller->helperVersion(), Kalvento::helperNotFound);
  EXPECT_TRUE(helper->calls().empty());
  // Without an installed helper, no connection to it is even requested.
  EXPECT_EQ(service->proxyRequests(), 0);

  // Installed later: the next cycle finds it.
  installHelper(true);
  cycle();
  EXPECT_TRUE(controller->helperIsInstalled());
  EXPECT_EQ(controller->helperVersion(), "0.5.1");
}

TEST_F(KalventoCycleTest, OutdatedHelperIsToldEveryCycleAndNotAskedFurther) {
  helper->change([](FakeHelper::State& s) { s.version = "0.4.9"; });
  make();
  cycle();
  // 0.4.9 is below the minimum 0.5.1, so the cycle from make() and the one here each ask only for
  // the version and go no further.
  EXPECT_EQ(recorder->count("outdated"), 2u);
  EXPECT_TRUE(controller->helperInstallationIsOutdated());
  EXPECT_EQ(helper->calls(), (std::vector<std::string>{"helperVersion:", "helperVersion:"}));
  EXPECT_TRUE(log->contains("Helper version needs to be updated."));
}

TEST_F(KalventoCycleTest, BrokenHelperEndsTheCycleWithTheVersionError) {
  make();
  // Every proxy request fails, so the version check itself cannot complete.
  service->failProxies();
  const auto error = cycleNotingCompletion();
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("Error communicating with helper. "), std::string::npos);
  // Marked broken even though the supported check keeps its earlier result.
  EXPECT_EQ(controller->helperVersion(), Kalvento::helperInstallationBroken);
  EXPECT_TRUE(controller->helperInstallationIsBroken());
  EXPECT_TRUE(controller->isSupportedHelperVersion()) << "kept from before";
  // Once from the version check, once from the cycle.
  EXPECT_EQ(log->count("Error communicating with helper: " + error->localizedDescription()), 2u);
  EXPECT_EQ(recorder->events().back(), "completion");
}

struct VersionCase {
  const char* name;
  std::string version;
  bool supported;
};
// Gives each case its name in gtest output.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class KalventoVersionTest : public ControllerTest, public testing::WithParamInterface<VersionCase> {};

// Plain text order, character by character.
TEST_P(KalventoVersionTest, ComparesAsText) {
  helper->change([&](FakeHelper::State& s) { s.version = GetParam().version; });
  make();
  // For example, 0.10.0 sorts before 0.5.1 because '1' is below '5' at the third character. 0.5.10
  // sorts after 0.5.1 as the longer text with the same start, the broken marker sorts after it
  // because 'h' is above '0', and the empty text sorts first.
  EXPECT_EQ(controller->isSupportedHelperVersion(), GetParam().supported);
  EXPECT_EQ(controller->helperVersion(), GetParam().version);
  EXPECT_TRUE(log->contains("Installed helper version: " + GetParam().version));
  EXPECT_TRUE(log->contains("Minimum expected version: 0.5.1"));
}

// Each case's name becomes its test's name.
INSTANTIATE_TEST_SUITE_P(Cases, KalventoVersionTest,
                         testing::Values(VersionCase{"Same", "0.5.1", true}, VersionCase{"Older", "0.5.0", false},
                                         VersionCase{"TenSortsFirst", "0.10.0", false},
                                         VersionCase{"LongerPatch", "0.5.10", true}, VersionCase{"Newer", "0.6", true},
                                         VersionCase{"Empty", "", false},
                                         VersionCase{"NoNumber", "helper app installation broken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no battery, the cycle from make() decides nothing, so only didUpdate is recorded and the
// mode stays stopped.
TEST_F(KalventoCycleTest, WithoutBatteryNothingIsDecidedOrApplied) {
  battery->change([](FakeBattery::Facts& f) { f.available = false; });
  make();
  EXPECT_TRUE(helper->commands().empty());
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
  EXPECT_EQ(recorder->events(), std::vector<std::string>{"didUpdate"});
}

// --- apply step --------------------------------------------------------------

TEST_F(KalventoCycleTest, DischargingWithTheLidOpenDisconnectsOnceSleepIsPrevented) {
  make();
  forget();
  // Wrapped in starting(1, …) because startDischarging begins one cycle of its own.
  starting(1, [&] { controller->startDischarging(); });
  // First cycle: told, but the adapter waits for system sleep to be
  // prevented (the default while discharging).
  EXPECT_EQ(helper->commands(), std::vector<std::string>{"preventSystemSleep:"});
  // Told once here; after the next two cycles the count is 1 + 2 = 3.
  EXPECT_EQ(recorder->count("disconnect"), 1u);

  const int before = battery->updates();
  cycle();
  EXPECT_EQ(helper->count("disconnectPowerAdapter:"), 1u);
  // The disconnection started one more cycle.
  EXPECT_EQ(battery->updates(), before + 2);
  EXPECT_EQ(recorder->count("disconnect"), 3u) << "told every cycle";
  EXPECT_TRUE(controller->powerAdapterIsVirtuallyDisconnected());
  EXPECT_EQ(helper->count("disconnectPowerAdapter:"), 1u) << "not sent again";
}

TEST_F(KalventoCycleTest, DischargingWithTheLidClosedWaitsForBothKindsOfSleepPrevented) {
  make();
  // System sleep is not prevented by default while discharging and the lid is closed, so the
  // helper must first prevent both system and display sleep, and this first cycle sends no
  // disconnect.
  controller->setPreventSystemSleepWhileDischarging(false);
  mac->setLidClosed(true);
  forget();
  starting(1, [&] { controller->startDischarging(); });
  EXPECT_EQ(helper->count("disconnectPowerAdapter:"), 0u);
  EXPECT_EQ(helper->count("preventSystemSleep:"), 1u);
  EXPECT_EQ(helper->count("preventDisplaySleep:"), 1u);
  EXPECT_EQ(recorder->count("disconnect"), 0u);
  cycle();
  EXPECT_EQ(helper->count("disconnectPowerAdapter:"), 1u);
  // Told in this cycle and in the one the disconnection started.
  EXPECT_EQ(recorder->count("disconnect"), 2u);

  // Display sleep stays prevented while the adapter is out and the lid shut.
  cycle();
  EXPECT_TRUE(helper->state().displaySleepPrevented);
  // Opening the lid lets the next cycle release both kinds of sleep prevention.
  mac->setLidClosed(false);
  cycle();
  EXPECT_FALSE(helper->state().displaySleepPrevented);
  EXPECT_FALSE(helper->state().systemSleepPrevented);
}

TEST_F(KalventoCycleTest, AdapterCommandsStartOneMoreCycleEvenWhenTheHelperCannotBeReached) {
  make();
  controller->setPreventSystemSleepWhileDischarging(false);
  forget();
  // The version and five queries find the helper; the adapter command, the
  // seventh request, does not.
  controller->setMode(Mode::discharging);
  service->failProxies(6);
  const int before = battery->updates();
  ++startedElsewhere;
  cycle();
  // The test's own cycle plus the one begun despite the failed command gives before + 2.
  EXPECT_EQ(battery->updates(), before + 2);
  EXPECT_EQ(linesWith("Error disonnecting AP Power virtually using helper: Tests/fake_helper:"), 1u);
  EXPECT_EQ(helper->count("disconnectPowerAdapter:"), 0u);
  // Lets later requests reach the helper again.
  service->restoreProxies();
}

TEST_F(KalventoCycleTest, DisconnectGuardSendsNothingAndStartsNoCycle) {
  make();
  // The lid is closed and system sleep already prevented, but the helper refuses to prevent
  // display sleep, so the disconnect's precondition never holds.
  mac->setLidClosed(true);
  controller->setPreventSystemSleepWhileDischarging(false);
  helper->change([](FakeHelper::State& s) { s.systemSleepPrevented = true; });
  helper->failCommand("preventDisplaySleep:", "refused");
  controller->setMode(Mode::discharging);
  const int before = battery->updates();
  cycle();
  cycle();
  EXPECT_EQ(helper->count("disconnectPowerAdapter:"), 0u);
  // before + 2 is just the two cycles here: the guard begins no extra one, and each cycle logs the
  // refusal once.
  EXPECT_EQ(battery->updates(), before + 2);
  EXPECT_EQ(log->count("Error preventing display sleep using helper: refused"), 2u);
}

struct SleepCase {
  const char* name;
  PreventSystemSleepWhileChargingMode rule;
  Mode mode;
  bool prevented;
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class KalventoSystemSleepTest : public ControllerTest, public testing::WithParamInterface<SleepCase> {};

// System sleep is prevented only when the rule covers the charging mode, never while charging is
// stopped, and display sleep is never touched.
TEST_P(KalventoSystemSleepTest, PreventedWhileChargingByTheRule) {
  const SleepCase& c = GetParam();
  make();
  controller->setPreventSystemSleepWhileCharging(c.rule);
  controller->setMode(c.mode);
  cycle();
  EXPECT_EQ(helper->state().systemSleepPrevented, c.prevented);
  EXPECT_FALSE(helper->state().displaySleepPrevented);
}

using Prevent = PreventSystemSleepWhileChargingMode;
INSTANTIATE_TEST_SUITE_P(
    Cases, KalventoSystemSleepTest,
    testing::Values(SleepCase{"LimitWhenLimit", Prevent::whenChargingToLimit, Mode::chargingToLimit, true},
                    SleepCase{"FullWhenLimit", Prevent::whenChargingToLimit, Mode::chargingToFull, false},
                    SleepCase{"LimitAlways", Prevent::always, Mode::chargingToLimit, true},
                    SleepCase{"FullAlways", Prevent::always, Mode::chargingToFull, true},
                    SleepCase{"LimitNever", Prevent::never, Mode::chargingToLimit, false},
                    SleepCase{"FullNever", Prevent::never, Mode::chargingToFull, false},
                    SleepCase{"StoppedAlways", Prevent::always, Mode::chargingStopped, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KalventoCycleTest, SystemSleepIsNotPreventedWhileChargingIsStoppedForSleep) {
  make();
  controller->setPreventSystemSleepWhileCharging(Prevent::always);
  controller->setStopChargingOnSleep(StopChargingOnSleepMode::always);
  controller->setMode(Mode::chargingToLimit);
  cycle();
  EXPECT_TRUE(helper->state().systemSleepPrevented);
  starting(1, [&] { controller->systemWillSleep(); });
  // Stopping charging for sleep means the always rule for preventing system sleep no longer
  // applies.
  EXPECT_FALSE(helper->state().systemSleepPrevented);
  // Below the lower limit the decision asks for charging, which still waits.
  battery->setLevel(40);
  cycle();
  // The mode stays chargingToLimit, yet charging stays disabled and system sleep unprevented.
  EXPECT_EQ(controller->mode(), Mode::chargingToLimit);
  EXPECT_TRUE(helper->state().chargingDisabled);
  EXPECT_FALSE(helper->state().systemSleepPrevented);
}

// Each row names a starting state and the LED value the helper should end with.
struct LEDCase {
  const char* name;
  bool adapterDisconnected;
  bool chargingStopped;
  bool stoppedForSleep;
  uint8_t expected;
};
void PrintTo(const LEDCase& c, std::ostream* os) { *os << c.name; }

class KalventoLEDTest : public ControllerTest, public testing::WithParamInterface<LEDCase> {};

TEST_P(KalventoLEDTest, ChoosesTheLEDMode) {
  const LEDCase& c = GetParam();
  make();
  controller->setStopChargingOnSleep(StopChargingOnSleepMode::always);
  controller->setPreventSystemSleepWhileDischarging(false);
  // Three ways in: discharging disconnects the adapter, sleeping after a charging cycle holds
  // charging for sleep, and otherwise the mode is set directly.
  if (c.adapterDisconnected) {
    starting(1, [&] { controller->startDischarging(); });
  } else if (c.stoppedForSleep) {
    controller->setMode(Mode::chargingToLimit);
    cycle();
    starting(1, [&] { controller->systemWillSleep(); });
  } else {
    controller->setMode(c.chargingStopped ? Mode::chargingStopped : Mode::chargingToLimit);
  }
  cycle();
  EXPECT_EQ(helper->state().ledMode, c.expected);
  EXPECT_EQ(helper->count("setMagSafeLEDMode::" + std::to_string(c.expected)), 1u) << "sent once, then read back";
}

INSTANTIATE_TEST_SUITE_P(Cases, KalventoLEDTest,
                         testing::Values(LEDCase{"AdapterDisconnected", true, true, false, 1},
                                         LEDCase{"ChargingHeld", false, true, false, 2},
                                         LEDCase{"HeldForSleep", false, true, true, 6},
                                         LEDCase{"Charging", false, false, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without LED support the LED is neither asked about nor changed, so the fake's value stays at 4.
TEST_F(KalventoCycleTest, NoLEDWithoutItsSupport) {
  helper->change([](FakeHelper::State& s) { s.supportsLED = false; });
  make();
  cycle();
  EXPECT_EQ(helper->count("magSafeLEDMode:"), 0u);
  EXPECT_EQ(helper->state().ledMode, 4);
}

// --- on and off ----------------------------------------------------------------

TEST_F(KalventoCycleTest, EnablingSwitchesOnOnceAndCallsBackAtOnceWhenOn) {
  // make(false) leaves the controller off; the mode set while off is replaced by chargingStopped
  // in the cycle that enable begins.
  make(false);
  forget();
  controller->setMode(Mode::chargingToFull);
  starting(1, [&] { controller->enable(); });
  EXPECT_TRUE(controller->enabled());
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"isEnabled", "stopCharging", "didUpdate"}));

  bool called = false;
  // Already on: the completion runs before enableWithCompletion returns, isEnabled is not told
  // again and no cycle starts, so updates stay at 2.
  controller->enableWithCompletion([&](const std::optional<KalventoError>& error) {
    EXPECT_FALSE(error);
    called = true;
  });
  EXPECT_TRUE(called) << "before returning";
  RunLoop::main()->drain();
  EXPECT_EQ(recorder->count("isEnabled"), 1u);
  EXPECT_EQ(battery->updates(), 2);
}

TEST_F(KalventoCycleTest, DisablingWhileDischargingHandsEverythingBack) {
  make();
  controller->setStopChargingOnSleep(StopChargingOnSleepMode::never);
  starting(1, [&] { controller->startDischarging(); });
  cycle();
  ASSERT_TRUE(helper->state().adapterDisconnected);
  ASSERT_TRUE(helper->state().systemSleepPrevented);
  // The event list and update count are reset only after discharging is fully set up.
  forget();
  const int before = battery->updates();

  bool done = false;
  started += 1;
  controller->disableWithCompletion([&](const std::optional<KalventoError>& error) {
    EXPECT_FALSE(error);
    done = true;
  });
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(controller->mode(), Mode::chargingToFull);
  const FakeHelper::State state = helper->state();
  EXPECT_FALSE(state.adapterDisconnected);
  EXPECT_FALSE(state.systemSleepPrevented);
  EXPECT_FALSE(state.chargingDisabled);
  EXPECT_EQ(state.ledMode, 4);
  // isDisabled comes twice, once in the cycle disable begins and once in the cycle the
  // reconnection begins, matching before + 2.
  EXPECT_EQ(recorder->count("isDisabled"), 2u);
  EXPECT_EQ(recorder->count("startChargingToFull"), 0u);
  // The reconnection started one more cycle.
  EXPECT_EQ(helper->count("reconnectPowerAdapter:"), 1u);
  EXPECT_EQ(battery->updates(), before + 2);
}

// --- sleep and wake ------------------------------------------------------------

TEST_F(KalventoCycleTest, ChargingToTheLimitStopsForSleepAndResumesAtWake) {
  make();
  controller->setStopChargingOnSleep(StopChargingOnSleepMode::whenChargingToLimit);
  controller->setMode(Mode::chargingToLimit);
  cycle();
  // Charging to the limit under whenChargingToLimit stops charging for sleep and switches the LED
  // to 6.
  starting(1, [&] { controller->systemWillSleep(); });
  EXPECT_EQ(controller->mode(), Mode::chargingStopped);
  EXPECT_TRUE(helper->state().chargingDisabled);
  EXPECT_EQ(helper->state().ledMode, 6);

  forget();
  starting(1, [&] { controller->systemDidWakeFromSleep(); });
  EXPECT_EQ(recorder->events().front(), "continuedAfterSleep") << "told on the calling thread first";
  EXPECT_EQ(controller->mode(), Mode::chargingToLimit);
  EXPECT_FALSE(helper->state().chargingDisabled);
  EXPECT_EQ(helper->state().ledMode, 4);
}

TEST_F(KalventoCycleTest, SleepRules) {
  struct Case {
    const char* name;
    StopChargingOnSleepMode rule;
    Mode mode;
    bool plugged;
    Mode asleep;       // the mode after systemWillSleep
    int sleepCycles;   // cycles systemWillSleep starts
    const char* wake;  // the callback at wake, if any
    Mode awake;
  };
  // The plugged state and the rule decide whether sleep stops charging and which callback comes at
  // wake. On battery no wake callback comes, and discharging ends stopped without cycles.
  const Case cases[] = {
      {"limit, when charging to the limit", StopChargingOnSleepMode::whenChargingToLimit, Mode::chargingToLimit, true,
       Mode::chargingStopped, 1, "continuedAfterSleep", Mode::chargingToLimit},
      {"full, when charging to the limit", StopChargingOnSleepMode::whenChargingToLimit, Mode::chargingToFull, true,
       Mode::chargingToFull, 0, nullptr, Mode::chargingToFull},
      {"full, always", StopChargingOnSleepMode::always, Mode::chargingToFull, true, Mode::chargingStopped, 1,
       "continuedAfterSleep", Mode::chargingToFull},
      {"limit, always, on battery", StopChargingOnSleepMode::always, Mode::chargingToLimit, false,
       Mode::chargingStopped, 1, nullptr, Mode::chargingToLimit},
      {"limit, never", StopChargingOnSleepMode::never, Mode::chargingToLimit, true, Mode::chargingToLimit, 0,
       "continuedWhileSleeping", Mode::chargingToLimit},
      {"limit, never, on battery", StopChargingOnSleepMode::never, Mode::chargingToLimit, false, Mode::chargingToLimit,
       0, nullptr, Mode::chargingToLimit},
      {"discharging", StopChargingOnSleepMode::always, Mode::discharging, true, Mode::chargingStopped, 0, nullptr,
       Mode::chargingStopped},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    battery->plug(c.plugged);
    controller->setStopChargingOnSleep(c.rule);
    controller->setMode(c.mode);
    forget();
    const int before = battery->updates();
    controller->systemWillSleep();
    EXPECT_EQ(controller->mode(), c.asleep);
    started += c.sleepCycles;
    settle();
    EXPECT_EQ(battery->updates(), before + c.sleepCycles);

    forget();
    // Wake starts from the expected sleeping mode, whatever the cycles in between left.
    controller->setMode(c.asleep);
    controller->systemDidWakeFromSleep();
    EXPECT_EQ(controller->mode(), c.awake);
    const auto events = recorder->events();
    // Compares the first event, or the empty text when none came, with the expected wake callback.
    EXPECT_EQ(events.empty() ? "" : events.front(), c.wake ? c.wake : "");
    started = 1;
  }
}

// --- starting cycles -----------------------------------------------------------

TEST_F(KalventoCycleTest, TimerStartsCyclesAndHoldsTheControllerWeakly) {
  make();
  started += 1;
  // Ticks every 0.01 s.
  controller->updateContinouslyWithInterval(0.01);
  // settle() covers the first tick's cycle, counted by the raise above.
  settle();
  // Replaced, not added to.
  controller->updateContinouslyWithInterval(0.01);
  started += 1;
  // Six didUpdate calls within 5 s show that ticks keep coming after the timer is replaced.
  EXPECT_TRUE(RunLoop::main()->runUntil([&] { return recorder->count("didUpdate") >= 6; }, 5s));

  std::weak_ptr<Kalvento> weak = controller;
  IOPSNotificationService::shared()->setDelegate(nullptr);
  controller.reset();
  // The controller expires while the timer still exists, so the timer holds it weakly.
  EXPECT_TRUE(RunLoop::main()->runUntil([&] { return weak.expired(); }, 5s));
  const size_t ended = recorder->count("didUpdate");
  RunLoop::main()->runUntil([] { return false; }, 50ms);
  // 50 ms more of serving adds no didUpdate, so the timer stops with its controller.
  EXPECT_EQ(recorder->count("didUpdate"), ended);
}

// The tick only starts a cycle, so it does so on the background queue: the
// timer's cycles go on while the main thread serves nothing (a long handler,
// a nested loop), and each cycle's callbacks wait for it to come back, in one
// turn with the cycle's end.
TEST_F(KalventoCycleTest, TimerCyclesRunWhileTheMainThreadServesNothing) {
  make();
  settle();
  controller->setMode(Mode::chargingToLimit);
  forget();
  const int before = battery->updates();
  controller->updateContinouslyWithInterval(0.01);
  // At least four bodies run while the main loop is not served.
  EXPECT_TRUE(testsupport::eventually([&] { return battery->updates() >= before + 4; }, 5s));
  EXPECT_EQ(recorder->count("didUpdate"), 0u) << "nothing reached the delegate yet";

  std::weak_ptr<Kalvento> weak = controller;
  IOPSNotificationService::shared()->setDelegate(nullptr);
  controller.reset();
  // Serving the main loop now delivers the queued callbacks while the controller goes away.
  EXPECT_TRUE(RunLoop::main()->runUntil([&] { return weak.expired(); }, 5s));
  // Every cycle told its callback before its end.
  const auto events = recorder->events();
  ASSERT_FALSE(events.empty());
  // Steps in pairs: each cycle's charging callback, then its didUpdate; a last pair may be cut
  // short when the controller ends.
  for (size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i], "startChargingToLimit") << i;
    if (i + 1 < events.size()) {
      EXPECT_EQ(events[i + 1], "didUpdate") << i;
    }
  }
  EXPECT_FALSE(recorder->offMain());
}

TEST_F(KalventoCycleTest, PowerSourceNotificationStartsACycle) {
  make();
  ASSERT_EQ(IOPSNotificationService::shared()->delegate(), controller);
  const int before = battery->updates();
  // The adapter change comes from another thread, like the platform's notifications.
  std::thread([&] { mac->setAdapterPlugged(false); }).join();
  // Not while the main loop tracks events.
  RunLoop::main()->runUntilInMode(
      platform::dispatch::RunLoopMode::eventTracking, [] { return false; }, 50ms);
  EXPECT_EQ(battery->updates(), before);
  ++started;
  settle();
  // Served in the default mode, the notification begins exactly one cycle.
  EXPECT_EQ(battery->updates(), before + 1);
  EXPECT_TRUE(log->contains("IOPS Notification"));
}

}  // namespace
