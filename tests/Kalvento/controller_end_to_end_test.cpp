// The charge controller against the real helper: installed through the
// bundle's program, started on demand by the bus, writing the SMC keys of
// simmac. The battery moves by simmac's commands (or, once, by its clock);
// cycles are driven by calling update and waiting for their tails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "platform/dispatch/dispatch.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

using namespace std::chrono_literals;
using Mode = ChargingControllerModeKey;

class RecordingDelegate final : public KalventoDelegate {
 public:
  void kalventoDidStopCharging(Kalvento&) override { add("kalventoDidStopCharging"); }
  void kalventoIsDisabled(Kalvento&) override { add("kalventoIsDisabled"); }
  void kalventoDidDisconnectPowerAdapter(Kalvento&) override { add("kalventoDidDisconnectPowerAdapter"); }
  void kalventoDidPauseChargingDueToOverheating(Kalvento&) override { add("kalventoDidPauseChargingDueToOverheating"); }
  void kalventoDidStartChargingToLimit(Kalvento&) override { add("kalventoDidStartChargingToLimit"); }

  bool heard(const std::string& callback) {
    std::lock_guard lock(_mutex);
    return std::find(_heard.begin(), _heard.end(), callback) != _heard.end();
  }
  void clear() {
    std::lock_guard lock(_mutex);
    _heard.clear();
  }

 private:
  void add(std::string callback) {
    std::lock_guard lock(_mutex);
    _heard.push_back(std::move(callback));
  }
  std::mutex _mutex;
  std::vector<std::string> _heard;
};

class ControllerEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    std::string said;
    ASSERT_TRUE(run.installHelper(&said)) << said;
  }
  void TearDown() override {
    if (kalvento) cycle();  // after every cycle still queued
  }

  void start(int level, double lower = 0.5, double upper = 0.8) {
    ASSERT_EQ(run.simmac({"level", std::to_string(level)}), 0);
    kalvento = Kalvento::create(service, battery, true, lower, upper);
    kalvento->setDelegate(delegate);
  }

  // One update cycle, to its tail on the main queue.
  void cycle() {
    bool done = false;
    kalvento->update([&](const std::optional<KalventoError>&) { done = true; });
    ASSERT_TRUE(platform::dispatch::RunLoop::main()->runUntil([&] { return done; }, 20s));
  }

  // Cycles until the controller and simmac show `part`, at most `cycles`.
  bool cyclesUntil(const std::function<bool()>& reached, int cycles = 10) {
    for (int i = 0; i < cycles; ++i) {
      cycle();
      if (reached()) return true;
    }
    return false;
  }
  bool modeBecomes(Mode mode, const std::string& smc) {
    return cyclesUntil([&] { return kalvento->mode() == mode && run.shows(smc); });
  }

  endtoend::Run run;
  std::shared_ptr<RemoteHelperService> service = std::make_shared<RemoteHelperService>();
  std::shared_ptr<PowerSourceInfoService> battery = std::make_shared<PowerSourceInfoService>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Kalvento> kalvento;
};

TEST_F(ControllerEndToEnd, KeepsTheBatteryBetweenTheLimitsOnTheAdapter) {
  start(45);
  ASSERT_TRUE(modeBecomes(Mode::chargingToLimit, "CH0C=00")) << run.status();
  EXPECT_TRUE(delegate->heard("kalventoDidStartChargingToLimit"));

  // Below the upper limit charging goes on; at it, charging stops.
  ASSERT_EQ(run.simmac({"level", "79"}), 0);
  cycle();
  EXPECT_EQ(kalvento->mode(), Mode::chargingToLimit);
  EXPECT_TRUE(run.shows("CH0C=00")) << run.status();
  ASSERT_EQ(run.simmac({"level", "80"}), 0);
  ASSERT_TRUE(modeBecomes(Mode::chargingStopped, "CH0C=01")) << run.status();
  EXPECT_TRUE(run.shows("not charging")) << run.status();
  EXPECT_EQ(battery->batteryLevel(), 80);
  EXPECT_TRUE(kalvento->chargingIsStopped());

  // Held above the lower limit; charging again below it.
  ASSERT_EQ(run.simmac({"level", "50"}), 0);
  cycle();
  EXPECT_EQ(kalvento->mode(), Mode::chargingStopped);
  EXPECT_TRUE(run.shows("CH0C=01")) << run.status();
  ASSERT_EQ(run.simmac({"level", "49"}), 0);
  EXPECT_TRUE(modeBecomes(Mode::chargingToLimit, "CH0C=00")) << run.status();

  // Up to the limit by simmac's own clock (0.6 % a second), the level
  // reaching Kalvento through the power source's notifications. How far past
  // 80 % it gets depends on how long a cycle takes on a busy machine.
  ASSERT_EQ(run.simmac({"level", "78"}), 0);
  ASSERT_EQ(run.simmac({"speed", "30"}), 0);
  const bool stopped = cyclesUntil([&] { return kalvento->mode() == Mode::chargingStopped; }, 2000);
  ASSERT_EQ(run.simmac({"speed", "0.001"}), 0);
  ASSERT_TRUE(stopped) << run.status();
  EXPECT_TRUE(run.shows("CH0C=01")) << run.status();
  EXPECT_TRUE(run.shows("not charging")) << run.status();
  EXPECT_GE(battery->batteryLevel(), 80);
}

TEST_F(ControllerEndToEnd, DischargesToTheStopPointThenReconnects) {
  start(70);
  ASSERT_TRUE(modeBecomes(Mode::chargingStopped, "CH0C=01")) << run.status();

  kalvento->startDischarging();
  ASSERT_TRUE(modeBecomes(Mode::discharging, "CH0J=01")) << run.status();
  EXPECT_TRUE(run.shows("battery: 70")) << run.status();
  EXPECT_TRUE(kalvento->powerAdapterIsVirtuallyDisconnected());
  EXPECT_EQ(kalvento->stopDischargingCondition(), StopDischargingMode::atLowerLimit);
  EXPECT_TRUE(delegate->heard("kalventoDidDisconnectPowerAdapter"));

  ASSERT_EQ(run.simmac({"level", "51"}), 0);
  cycle();
  EXPECT_EQ(kalvento->mode(), Mode::discharging);
  ASSERT_EQ(run.simmac({"level", "50"}), 0);
  EXPECT_TRUE(modeBecomes(Mode::chargingStopped, "CH0J=00")) << run.status();
  EXPECT_TRUE(run.shows("CH0C=01")) << run.status();
}

TEST_F(ControllerEndToEnd, DisablingHandsEverythingBack) {
  start(70);
  ASSERT_TRUE(modeBecomes(Mode::chargingStopped, "CH0C=01")) << run.status();
  kalvento->startDischarging();
  ASSERT_TRUE(modeBecomes(Mode::discharging, "CH0J=01")) << run.status();
  ASSERT_TRUE(run.shows("sleep: disabled")) << run.status();

  bool done = false;
  kalvento->disableWithCompletion([&](const std::optional<KalventoError>&) { done = true; });
  ASSERT_TRUE(platform::dispatch::RunLoop::main()->runUntil([&] { return done; }, 20s));
  EXPECT_TRUE(cyclesUntil([&] { return run.shows("CH0C=00 CH0J=00 ACLC=4") && run.shows("sleep: allowed"); }))
      << run.status();
  EXPECT_EQ(kalvento->mode(), Mode::chargingToFull);
  EXPECT_TRUE(delegate->heard("kalventoIsDisabled"));
}

// A cycle has decided to stop charging when charge control is switched off,
// and the switch-off's own cycle gives up waiting for it (as when a helper is
// slow and the program then quits): the running cycle stops nothing.
TEST_F(ControllerEndToEnd, ACycleUnderWayTakesNothingOnceSwitchedOff) {
  ASSERT_EQ(run.simmac({"level", "45"}), 0);
  kalvento =
      Kalvento::create(service, battery, true, 0.5, 0.8, Kalvento::Waits{.helperReply = 2s, .updateSemaphore = 200ms});
  kalvento->setDelegate(delegate);
  ASSERT_TRUE(modeBecomes(Mode::chargingToLimit, "CH0C=00")) << run.status();
  delegate->clear();

  std::atomic<bool> armed = true;
  std::atomic<bool> switchedOff = false;
  std::optional<KalventoError> switchOffError;
  auto observation = kalvento->modeObservation();
  const auto token = observation.observe([&](const Mode&, const Mode& decided) {
    if (decided != Mode::chargingStopped || !armed.exchange(false)) return;
    // On the cycle's thread, between its decision and its apply step.
    kalvento->disableWithCompletion([&](const std::optional<KalventoError>& error) {
      switchOffError = error;
      switchedOff = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!switchedOff && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  });
  // The helper's answer that charging stopped; a power-source change would
  // start a cycle that hands it back at once, so simmac alone cannot tell.
  std::atomic<bool> stopped = false;
  auto charging = kalvento->chargingIsStoppedObservation();
  const auto chargingToken = charging.observe([&](const bool&, const bool& now) {
    if (now) stopped = true;
  });
  ASSERT_EQ(run.simmac({"level", "90"}), 0);
  cycle();
  observation.removeObserver(token);
  charging.removeObserver(chargingToken);
  ASSERT_TRUE(switchedOff);
  ASSERT_TRUE(switchOffError) << "the switch-off's cycle ran after the one under way";
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(delegate->heard("kalventoDidStopCharging"));
  EXPECT_TRUE(run.shows("CH0C=00 CH0J=00 ACLC=4")) << run.status();

  cycle();
  EXPECT_EQ(kalvento->mode(), Mode::chargingToFull);
  EXPECT_TRUE(run.shows("CH0C=00 CH0J=00 ACLC=4") && run.shows("sleep: allowed") && run.shows("adapter: plugged in\n"))
      << run.status();
}

TEST_F(ControllerEndToEnd, ATooHotBatteryPausesChargingUntilItCooledByADegree) {
  start(60);
  kalvento->setHeatProtectionEnabled(true);
  kalvento->chargeToLimit();
  ASSERT_TRUE(modeBecomes(Mode::chargingToLimit, "CH0C=00")) << run.status();

  ASSERT_EQ(run.simmac({"temperature", "36.5"}), 0);
  ASSERT_TRUE(modeBecomes(Mode::pausedOnOverheating, "CH0C=01")) << run.status();
  EXPECT_TRUE(kalvento->batteryIsTooHot());
  EXPECT_TRUE(delegate->heard("kalventoDidPauseChargingDueToOverheating"));

  ASSERT_EQ(run.simmac({"temperature", "34.5"}), 0);
  cycle();
  EXPECT_EQ(kalvento->mode(), Mode::pausedOnOverheating);
  EXPECT_TRUE(run.shows("CH0C=01")) << run.status();

  ASSERT_EQ(run.simmac({"temperature", "34"}), 0);
  EXPECT_TRUE(modeBecomes(Mode::chargingToLimit, "CH0C=00")) << run.status();
  EXPECT_FALSE(kalvento->batteryIsTooHot());
}

}  // namespace
