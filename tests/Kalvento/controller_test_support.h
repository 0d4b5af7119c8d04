// A fixture for the charge controller and its helper client, with the fakes
// of tests/support (the helper tool, its service, the battery) and a
// recorder of the controller's delegate calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/IOPSNotificationService.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/Logger.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/machine/machine.h"
#include "platform/paths/paths.h"
#include "simmac/model/simulated_mac.h"
#include "tests/Kalvento/power_test_support.h"
#include "tests/support/fake_battery.h"
#include "tests/support/fake_helper.h"
#include "tests/support/support.h"

namespace controllertest {

using namespace std::chrono_literals;
using Mode = ChargingControllerModeKey;
using Supply = ChargingControllerPowerSupplyKey;

// The fakes of tests/support, with the facts these tests start from.
using testsupport::FakeBattery;
using testsupport::FakeHelper;
using testsupport::FakeHelperService;

// --- the delegate --------------------------------------------------------------

class Recorder : public KalventoDelegate {
 public:
  void kalventoDidUpdate(Kalvento&) override { add("didUpdate"); }
  void kalventoDidStartChargingToLimit(Kalvento&) override { add("startChargingToLimit"); }
  void kalventoDidStartChargingToFull(Kalvento&) override { add("startChargingToFull"); }
  void kalventoDidStopCharging(Kalvento&) override { add("stopCharging"); }
  void kalventoIsDisabled(Kalvento&) override { add("isDisabled"); }
  void kalventoIsEnabled(Kalvento&) override { add("isEnabled"); }
  void kalventoDidNotFindHelperApp(Kalvento&) override { add("notFound"); }
  void kalventoHelperAppOutdated(Kalvento&) override { add("outdated"); }
  void kalventoDidNoticeOptimisedBatteryChargingEngaged(Kalvento&) override { add("optimised"); }
  void kalventoDidDisconnectPowerAdapter(Kalvento&) override { add("disconnect"); }
  void kalventoDidPauseChargingDueToOverheating(Kalvento&) override { add("pauseOverheating"); }
  void kalventoDidContinueChargingAfterSleep(Kalvento&) override { add("continuedAfterSleep"); }
  void kalventoDidContinueChargingWhileSleeping(Kalvento&) override { add("continuedWhileSleeping"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  size_t count(const std::string& event) const {
    const auto all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  void clear() {
    std::lock_guard lock(_mutex);
    _events.clear();
  }
  bool offMain() const { return _offMain; }

  // Also for what the test itself wants to place among the callbacks.
  void add(std::string event) {
    if (!platform::dispatch::isMainThread()) _offMain = true;
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _events;
  std::atomic<bool> _offMain{false};
};

// --- the fixture ---------------------------------------------------------------

// A system root of the suite's own with a system version, set before anything
// reads it (the version is read once per process).
inline const std::filesystem::path& useSystemRoot(const std::string& productVersion) {
  static const struct Root {
    testsupport::TempDir dir{"kalvento-controller"};
    explicit Root(const std::string& version) {
      std::filesystem::create_directories(dir / "System/Library/CoreServices");
      std::ofstream(dir / "System/Library/CoreServices/SystemVersion.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>ProductVersion</key><string>"
          << version << "</string></dict></plist>\n";
      platform::paths::setSystemRoot(dir.path());
    }
  } root(productVersion);
  return root.dir.path();
}

class ControllerTest : public testing::Test {
 protected:
  static constexpr const char* kSystemVersion = "14.5";

  static void SetUpTestSuite() {
    useSystemRoot(kSystemVersion);
    powertest::useOwnUserFolders();
  }

  void SetUp() override {
    mac = simmac::SimulatedMac::fromProfile("macbook-air-m2");
    platform::machine::setCurrent(mac);
    installHelper(true);
    Logger::setEnabledTypes({"ERROR", "HELPER_TOOL", "DEBUG"});
    log = std::make_unique<platform::log::Capture>();
  }

  void TearDown() override {
    if (controller) settle();
    IOPSNotificationService::shared()->setDelegate(nullptr);
    controller.reset();
    platform::dispatch::RunLoop::main()->drain();
    log.reset();
    Logger::setEnabledTypes({});
    Logger::showFile = Logger::showFunction = Logger::showLine = false;
    unsetenv("APP_SANDBOX_CONTAINER_ID");
    platform::machine::setCurrent(nullptr);
  }

  static std::filesystem::path helperFile() { return platform::paths::resolve(RemoteHelperService::helperToolPath()); }
  static void installHelper(bool installed) {
    std::error_code ignored;
    std::filesystem::remove(helperFile(), ignored);
    if (!installed) return;
    std::filesystem::create_directories(helperFile().parent_path());
    std::ofstream(helperFile()) << "helper";
  }

  // A controller as the application makes it; its first cycle has ended.
  std::shared_ptr<Kalvento> make(bool enabled = true, double lower = 0.5, double upper = 0.8,
                                 Kalvento::Waits waits = {}) {
    controller = Kalvento::create(service, battery, enabled, lower, upper, waits);
    controller->setDelegate(recorder);
    started = 1;
    settle();
    return controller;
  }

  // One cycle, as `update(completion:)` starts it; serves the main loop until
  // its completion and every cycle started along the way have ended.
  std::optional<KalventoError> cycle() {
    std::optional<std::optional<KalventoError>> outcome;
    ++started;
    controller->updateWithCompletion([&](const std::optional<KalventoError>& error) { outcome = error; });
    EXPECT_TRUE(platform::dispatch::RunLoop::main()->runUntil([&] { return outcome.has_value(); }, 10s));
    settle();
    return outcome.value_or(std::nullopt);
  }

  void cycles(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }

  // Runs `action`, which starts `count` cycles, and waits for them.
  void starting(int count, const std::function<void()>& action) {
    started += count;
    action();
    settle();
  }

  // Every cycle ends with kalventoDidUpdate; the adapter commands start one
  // more each.
  void settle() {
    auto ended = [&] {
      const size_t expected = static_cast<size_t>(started) + helper->count("disconnectPowerAdapter:") +
                              helper->count("reconnectPowerAdapter:") + static_cast<size_t>(startedElsewhere);
      return recorder->count("didUpdate") >= expected;
    };
    EXPECT_TRUE(platform::dispatch::RunLoop::main()->runUntil(ended, 10s))
        << "cycles ended: " << recorder->count("didUpdate") << ", started: " << started;
  }

  // Forgets what was told and sent so far, once every cycle has ended.
  void forget() {
    settle();
    recorder->clear();
    helper->clearCalls();
    started = 0;
    startedElsewhere = 0;
  }

  // The captured lines that contain `text`.
  size_t linesWith(std::string_view text) const {
    size_t n = 0;
    for (const auto& line : log->lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<simmac::SimulatedMac> mac;
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::shared_ptr<FakeHelperService> service = std::make_shared<FakeHelperService>(helper);
  std::shared_ptr<FakeBattery> battery = [] {
    auto battery = std::make_shared<FakeBattery>(70);
    battery->setTemperature(25.0);
    return battery;
  }();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Kalvento> controller;
  std::unique_ptr<platform::log::Capture> log;
  int started = 0;
  // Cycles started in ways settle() cannot see (an adapter command whose
  // proxy failed).
  int startedElsewhere = 0;
};

}  // namespace controllertest
