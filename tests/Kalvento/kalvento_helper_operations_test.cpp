// What the controller asks of the helper: replies of every shape, late
// replies, failed proxies and time-outs with their log texts, the guards of
// the commands, and the installed check.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;
using platform::dispatch::RunLoop;

namespace {

// A helper wait short enough for replies held back by the test to miss it.
constexpr Kalvento::Waits kShortWaits{.helperReply = 100ms, .updateSemaphore = 4s};

class KalventoHelperOperationsTest : public ControllerTest {};

// selector names the helper call to hold back, and field is the getter that call's reply sets.
// arrange readies the fake so the late reply carries true.
struct LateCase {
  const char* name;
  std::string selector;
  bool (Kalvento::*field)() const;
  std::function<void(FakeHelper::State&)> arrange;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class KalventoLateReplyTest : public ControllerTest, public testing::WithParamInterface<LateCase> {};

// The time-out writes false; the reply, when it comes, writes its value.
TEST_P(KalventoLateReplyTest, LateReplyOverwritesTheTimeOut) {
  const LateCase& c = GetParam();
  make(true, 0.5, 0.8, kShortWaits);
  helper->change(c.arrange);
  helper->hold(c.selector);
  // With the reply held past the 100 ms wait, the cycle times out, writes false and logs once.
  // Releasing the one held call then lets its true value land, which eventually() polls for.
  cycle();
  EXPECT_FALSE(((*controller).*c.field)());
  EXPECT_EQ(linesWith("Connection timed out."), 1u);
  ASSERT_EQ(helper->release(c.selector), 1u);
  EXPECT_TRUE(testsupport::eventually([&] { return ((*controller).*c.field)(); }));
}

// With the fake's defaults the canDisableCharging reply is already true, so that row needs no
// arrangement. The adapter row sets adapterDisconnected so that its reply is true.
INSTANTIATE_TEST_SUITE_P(Cases, KalventoLateReplyTest,
                         testing::Values(LateCase{"ChargeControlSupport", "canDisableCharging:",
                                                  &Kalvento::supportsChargeControl, [](FakeHelper::State&) {}},
                                         LateCase{"AdapterDisconnected", "isPowerAdapterDisconnected:",
                                                  &Kalvento::powerAdapterIsVirtuallyDisconnected,
                                                  [](FakeHelper::State& s) { s.adapterDisconnected = true; }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KalventoHelperOperationsTest, LateReplyToStartChargingStillNotesIt) {
  make(true, 0.5, 0.8, kShortWaits);
  helper->hold("enableCharging:");
  controller->setMode(Mode::chargingToLimit);
  // The start command times out, so charging still reads as stopped. Its released reply later
  // clears chargingIsStopped.
  cycle();
  EXPECT_TRUE(log->contains("Error start charging using helper: Connection timed out."));
  EXPECT_TRUE(controller->chargingIsStopped());
  helper->release("enableCharging:");
  EXPECT_TRUE(testsupport::eventually([&] { return !controller->chargingIsStopped(); }));
}

// value and error are the two parts of an isChargingDisabled reply, and either may be absent.
// expected is chargingIsStopped after one cycle that starts from stopped.
struct StateReplyCase {
  const char* name;
  std::optional<bool> value;
  RemoteHelper::Error error;
  bool expected;
  const char* line;  // written for this reply, if any
};
void PrintTo(const StateReplyCase& c, std::ostream* os) { *os << c.name; }

class KalventoStateReplyTest : public ControllerTest, public testing::WithParamInterface<StateReplyCase> {};

TEST_P(KalventoStateReplyTest, ChargingDisabledReply) {
  const StateReplyCase& c = GetParam();
  helper->change([](FakeHelper::State& s) { s.canDisconnect = false; });
  make();
  ASSERT_TRUE(controller->chargingIsStopped());
  // The stop command would hide what the reply did: discharge, on a Mac
  // that cannot, above the limit where it would stop.
  controller->setMode(Mode::discharging);
  battery->setLevel(90);
  // The log is cleared so that only lines from this cycle are counted.
  log->clear();
  helper->answerState("isChargingDisabled:", c.value, c.error);
  cycle();
  EXPECT_EQ(controller->chargingIsStopped(), c.expected);
  EXPECT_EQ(linesWith("Charging disabled: "), c.value ? 1u : 0u);
  if (c.line) {
    EXPECT_TRUE(log->contains(c.line)) << c.line;
  }
  if (!c.value && !c.error) {
    EXPECT_EQ(linesWith("Error"), 0u);
  }
}

// A value wins over an error and is logged. An error alone is logged and reads as not stopped. A
// reply with neither keeps the stopped state from creation and logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, KalventoStateReplyTest,
    testing::Values(StateReplyCase{"Value", false, std::nullopt, false, "Charging disabled: false"},
                    StateReplyCase{"ValueAndError", false, "odd", false, "Charging disabled: false"},
                    StateReplyCase{"ErrorOnly", std::nullopt, "SMC busy", false,
                                   "Error communicating with helper: SMC busy"},
                    StateReplyCase{"Neither", std::nullopt, std::nullopt, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KalventoHelperOperationsTest, LEDModeRepliesThatAreNoModeChangeNothing) {
  make();
  cycle();
  helper->clearCalls();
  // Replies of 3, 0 and 255 are taken as no mode: no log line, no error, and no resend of mode 2.
  for (uint8_t noMode : {3, 0, 255}) {
    log->clear();
    helper->answerLEDMode(noMode, std::nullopt);
    cycle();
    EXPECT_EQ(linesWith("MagSafe LED mode: "), 0u) << int(noMode);
    EXPECT_EQ(linesWith("Error"), 0u) << int(noMode);
  }
  EXPECT_EQ(helper->count("setMagSafeLEDMode::2"), 0u) << "the stored mode is still 2";

  // 6 is logged by its name. Because it differs from the stored 2, the controller sends 2 exactly
  // once.
  helper->answerLEDMode(6, std::nullopt);
  cycle();
  EXPECT_TRUE(log->contains("MagSafe LED mode: ledChargingStoppedOnSleep (6)"));
  EXPECT_EQ(helper->count("setMagSafeLEDMode::2"), 1u);
}

TEST_F(KalventoHelperOperationsTest, FailedLEDModeQueryDropsTheSupportUntilAsked) {
  make();
  // The failed query logs its error and stops LED commands, even though the fake's mode of 4
  // differs. The next good answer of 4 restores them and sends 2 once.
  helper->answerLEDMode(std::nullopt, "no LED here");
  helper->change([](FakeHelper::State& s) { s.ledMode = 4; });
  helper->clearCalls();
  cycle();
  EXPECT_TRUE(log->contains("Error communicating with helper: no LED here"));
  EXPECT_EQ(helper->count("setMagSafeLEDMode::2"), 0u);
  helper->answerLEDMode(4, std::nullopt);
  cycle();
  EXPECT_EQ(helper->count("setMagSafeLEDMode::2"), 1u);
}

// Each query's texts when the helper does not answer in time.
TEST_F(KalventoHelperOperationsTest, QueryTimeOutTexts) {
  struct Case {
    std::string selector;
    const char* text;
  };
  const Case cases[] = {
      {"isSystemSleepPrevented:",
       "Error communicating with helper. Failed checking if system sleep is prevented. - Connection timed out."},
      {"isDisplaySleepPrevented:",
       "Error communicating with helper. Failed checking if display sleep is prevented. - Connection timed out."},
      {"canDisableCharging:", "Error communicating with helper. Connection timed out."},
      {"supportsMagSafeLED:", "Error communicating with helper. Connection timed out."},
      {"canDisconnectPowerAdapter:", "Error communicating with helper. Connection timed out."},
      {"isChargingDisabled:", "Error communicating with helper. Connection timed out."},
      {"magSafeLEDMode:", "Error communicating with helper. Connection timed out."},
      {"isPowerAdapterDisconnected:", "Error communicating with helper. Connection timed out."},
  };
  Logger::showFunction = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // A fresh fake helper, service and recorder each round keep an earlier silenced selector from
    // carrying over.
    helper = std::make_shared<FakeHelper>();
    service = std::make_shared<FakeHelperService>(helper);
    recorder = std::make_shared<Recorder>();
    make(true, 0.5, 0.8, kShortWaits);
    log->clear();
    helper->silence(c.selector);
    cycle();
    const auto lines = log->lines();
    ASSERT_EQ(linesWith("timed out"), 1u);
    // With showFunction on, each line carries a function part before ", ", so the query's text
    // must end the line right after it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.ends_with(std::string(", ") + c.text); }));
  }
}

// The function name in each line is the operation's own.
TEST_F(KalventoHelperOperationsTest, LinesNameTheOperation) {
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  make(true, 0.5, 0.8, kShortWaits);
  // Silencing the LED command while the fake's mode of 4 differs forces one timed-out command line
  // whose prefix can be checked.
  helper->silence("setMagSafeLEDMode::");
  helper->change([](FakeHelper::State& s) { s.ledMode = 4; });
  cycle();
  const auto lines = log->lines();
  auto has = [&](std::string_view part) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("[KalventoHelperOperations.cpp, _setMagSafeLEDMode(_:), Line: "));
  EXPECT_TRUE(has("] Error Error setting MagSafe LED mode: Connection timed out."));
  EXPECT_TRUE(has(", _updateIsChargeControlSupported(), Line: "));
  EXPECT_TRUE(has(", _updateHelperVersion(), Line: "));
  EXPECT_TRUE(has("] Charge Control supported: true"));
  EXPECT_TRUE(has("] Virtual Power Diconnection supported: true"));
  EXPECT_TRUE(has("] System sleep prevented: false"));
}

TEST_F(KalventoHelperOperationsTest, FailedProxyTextsOfTheQueries) {
  make();
  log->clear();
  service->failProxies(1);  // the version still gets through
  EXPECT_FALSE(cycle());
  service->restoreProxies();
  for (const char* text : {"Failed checking if system sleep is prevented. Error connecting to helper: ",
                           "Failed checking if display sleep is prevented. Error connecting to helper: "})
    EXPECT_EQ(linesWith(text), 1u) << text;
  // Those two, and the two capability queries with the plain text.
  EXPECT_EQ(linesWith("Error connecting to helper: Tests/fake_helper:"), 4u);
  // With the capability queries failed, both supports read false.
  EXPECT_FALSE(controller->supportsChargeControl());
  EXPECT_FALSE(controller->supportsDischaring());
}

TEST_F(KalventoHelperOperationsTest, CommandReplyErrorsAreLoggedAndChangeNothing) {
  make();
  helper->failCommand("enableCharging:", "SMC refused");
  helper->failCommand("setMagSafeLEDMode::", "LED refused");
  helper->change([](FakeHelper::State& s) { s.ledMode = 4; });
  controller->setMode(Mode::chargingToLimit);
  cycle();
  // A refused start leaves charging stopped, and a refused LED command leaves the fake's mode at
  // 4.
  EXPECT_TRUE(log->contains("Error start charging using helper: SMC refused"));
  EXPECT_TRUE(controller->chargingIsStopped());
  EXPECT_TRUE(log->contains("Error setting MagSafe LED mode: LED refused"));
  EXPECT_EQ(helper->state().ledMode, 4);
  helper->failCommand("disableCharging:", "stop refused");
  helper->change([](FakeHelper::State& s) { s.chargingDisabled = false; });
  controller->setMode(Mode::chargingStopped);
  cycle();
  // A refused stop leaves charging running. It is logged once as an Error line whose text holds
  // the " - Helper connection error." form.
  EXPECT_FALSE(controller->chargingIsStopped());
  EXPECT_EQ(linesWith("Error: "), 1u);
  EXPECT_EQ(linesWith(" - Helper connection error. Error stop charging using helper: stop refused"), 1u);
}

TEST_F(KalventoHelperOperationsTest, ResetAllOnlyWhenReady) {
  make(true, 0.5, 0.8, kShortWaits);
  helper->clearCalls();
  controller->resetAll();
  // When ready, resetAll sends exactly one call, and a silent helper and a failed proxy each log
  // their own text.
  EXPECT_EQ(helper->calls(), std::vector<std::string>{"resetAll:"});
  helper->silence("resetAll:");
  controller->resetAll();
  EXPECT_TRUE(log->contains("Error resetting helper: Connection timed out."));
  service->failProxies();
  controller->resetAll();
  EXPECT_EQ(linesWith("Error resetting helper: Tests/fake_helper:"), 1u);
  service->restoreProxies();

  // With no battery, resetAll sends nothing at all.
  battery->change([](FakeBattery::Facts& f) { f.available = false; });
  helper->clearCalls();
  controller->resetAll();
  EXPECT_TRUE(helper->calls().empty());
}

TEST_F(KalventoHelperOperationsTest, MagSafeLEDModeIsSentOnlyWhenItDiffers) {
  make();
  // Creation sends mode 2 once. Three more cycles, with the fake already at 2, send nothing more.
  EXPECT_EQ(helper->count("setMagSafeLEDMode::2"), 1u);
  cycles(3);
  EXPECT_EQ(helper->count("setMagSafeLEDMode::2"), 1u);
}

TEST_F(KalventoHelperOperationsTest, SandboxWithoutHelperFileIsNotInstalled) {
  // The environment variable marks a sandbox container. With no helper file, creation logs the
  // attention line and tells notFound once, and installing the file lets the next cycle see it.
  setenv("APP_SANDBOX_CONTAINER_ID", "de.quorvantis.kalvento", 1);
  installHelper(false);
  make();
  EXPECT_TRUE(log->contains("!!Attention!! Running in sandbox and helper is not installed."));
  EXPECT_FALSE(controller->helperIsInstalled());
  EXPECT_EQ(recorder->count("notFound"), 1u);
  installHelper(true);
  cycle();
  EXPECT_TRUE(controller->helperIsInstalled());
}

}  // namespace
