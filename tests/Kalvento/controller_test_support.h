// Fakes and a fixture for the charge controller and its helper client: a
// helper tool that keeps a little state and records what it was sent, a
// helper service that hands it out (or cannot), and a battery whose facts
// the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "tests/support/support.h"

namespace controllertest {

using namespace std::chrono_literals;
using Mode = ChargingControllerModeKey;
using Supply = ChargingControllerPowerSupplyKey;

// --- the helper tool -----------------------------------------------------------

class FakeHelper : public RemoteHelper {
 public:
  struct State {
    std::string version{kHelperVersion};
    bool canDisableCharging = true;
    bool canDisconnect = true;
    bool supportsLED = true;
    bool chargingDisabled = false;
    bool adapterDisconnected = false;
    bool systemSleepPrevented = false;
    bool displaySleepPrevented = false;
    uint8_t ledMode = 4;
  };

  State state() const {
    std::lock_guard lock(_mutex);
    return _state;
  }
  void change(const std::function<void(State&)>& edit) {
    std::lock_guard lock(_mutex);
    edit(_state);
  }

  // Every request in the order sent; "setMagSafeLEDMode::" carries its byte
  // ("setMagSafeLEDMode::6").
  std::vector<std::string> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  size_t count(const std::string& selector) const {
    std::lock_guard lock(_mutex);
    return static_cast<size_t>(std::count(_calls.begin(), _calls.end(), selector));
  }
  // The commands sent, without the queries.
  std::vector<std::string> commands() const {
    static const std::set<std::string> queries = {
        "isChargingDisabled:", "isPowerAdapterDisconnected:", "isSystemSleepPrevented:", "isDisplaySleepPrevented:",
        "helperVersion:",      "canDisconnectPowerAdapter:",  "canDisableCharging:",     "magSafeLEDMode:",
        "supportsMagSafeLED:"};
    std::vector<std::string> found;
    for (const auto& call : calls())
      if (!queries.contains(call)) found.push_back(call);
    return found;
  }
  void clearCalls() {
    std::lock_guard lock(_mutex);
    _calls.clear();
  }

  // The command answers with this error and changes nothing.
  void failCommand(const std::string& selector, std::string error) {
    std::lock_guard lock(_mutex);
    _commandErrors[selector] = std::move(error);
  }
  // The state query answers this instead of the state.
  void answerState(const std::string& selector, std::optional<bool> value, Error error) {
    std::lock_guard lock(_mutex);
    _stateAnswers[selector] = {value, std::move(error)};
  }
  void answerLEDMode(std::optional<uint8_t> value, Error error) {
    std::lock_guard lock(_mutex);
    _ledAnswer = {value, std::move(error)};
  }
  // Replies to `selector` wait for release(); silenced ones never come.
  void hold(const std::string& selector) {
    std::lock_guard lock(_mutex);
    _held.insert(selector);
  }
  void silence(const std::string& selector) {
    std::lock_guard lock(_mutex);
    _silenced.insert(selector);
  }
  // Sends the replies held for `selector`; answers how many.
  size_t release(const std::string& selector) {
    std::vector<platform::dispatch::Work> replies;
    {
      std::lock_guard lock(_mutex);
      _held.erase(selector);
      for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->first == selector) {
          replies.push_back(std::move(it->second));
          it = _pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& reply : replies) _replies->async(std::move(reply));
    return replies.size();
  }
  size_t heldReplies(const std::string& selector) const {
    std::lock_guard lock(_mutex);
    return static_cast<size_t>(
        std::count_if(_pending.begin(), _pending.end(), [&](const auto& entry) { return entry.first == selector; }));
  }

  // --- RemoteHelper --------------------------------------------------------------
  void executeScriptAt(const std::string&, OutputReply reply) override {
    deliver("executeScriptAt:then:", [reply] { reply(std::nullopt, "not here"); });
  }
  void isChargingDisabled(StateReply reply) override {
    queryState("isChargingDisabled:", &State::chargingDisabled, reply);
  }
  void isPowerAdapterDisconnected(StateReply reply) override {
    queryState("isPowerAdapterDisconnected:", &State::adapterDisconnected, reply);
  }
  void disableCharging(ErrorReply reply) override {
    command("disableCharging:", &State::chargingDisabled, true, reply);
  }
  void enableCharging(ErrorReply reply) override { command("enableCharging:", &State::chargingDisabled, false, reply); }
  void disconnectPowerAdapter(ErrorReply reply) override {
    command("disconnectPowerAdapter:", &State::adapterDisconnected, true, reply);
  }
  void reconnectPowerAdapter(ErrorReply reply) override {
    command("reconnectPowerAdapter:", &State::adapterDisconnected, false, reply);
  }
  void allowSystemSleep(ErrorReply reply) override {
    command("allowSystemSleep:", &State::systemSleepPrevented, false, reply);
  }
  void preventSystemSleep(ErrorReply reply) override {
    command("preventSystemSleep:", &State::systemSleepPrevented, true, reply);
  }
  void allowDisplaySleep(ErrorReply reply) override {
    command("allowDisplaySleep:", &State::displaySleepPrevented, false, reply);
  }
  void preventDisplaySleep(ErrorReply reply) override {
    command("preventDisplaySleep:", &State::displaySleepPrevented, true, reply);
  }
  void resetAll(ErrorReply reply) override { command("resetAll:", nullptr, false, reply); }
  void isSystemSleepPrevented(BoolReply reply) override {
    queryFlag("isSystemSleepPrevented:", &State::systemSleepPrevented, reply);
  }
  void isDisplaySleepPrevented(BoolReply reply) override {
    queryFlag("isDisplaySleepPrevented:", &State::displaySleepPrevented, reply);
  }
  void canDisconnectPowerAdapter(BoolReply reply) override {
    queryFlag("canDisconnectPowerAdapter:", &State::canDisconnect, reply);
  }
  void canDisableCharging(BoolReply reply) override {
    queryFlag("canDisableCharging:", &State::canDisableCharging, reply);
  }
  void supportsMagSafeLED(BoolReply reply) override { queryFlag("supportsMagSafeLED:", &State::supportsLED, reply); }
  void helperVersion(VersionReply reply) override {
    const std::string version = record("helperVersion:").version;
    deliver("helperVersion:", [reply, version] { reply(version); });
  }
  void magSafeLEDMode(LEDModeReply reply) override {
    const State state = record("magSafeLEDMode:");
    std::pair<std::optional<uint8_t>, Error> answer{state.ledMode, std::nullopt};
    {
      std::lock_guard lock(_mutex);
      if (_ledAnswer) answer = *_ledAnswer;
    }
    deliver("magSafeLEDMode:", [reply, answer] { reply(answer.first, answer.second); });
  }
  void setMagSafeLEDMode(uint8_t mode, ErrorReply reply) override {
    Error error;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back("setMagSafeLEDMode::" + std::to_string(mode));
      if (auto it = _commandErrors.find("setMagSafeLEDMode::"); it != _commandErrors.end())
        error = it->second;
      else
        _state.ledMode = mode;
    }
    deliver("setMagSafeLEDMode::", [reply, error] { reply(error); });
  }

 private:
  State record(const std::string& selector) {
    std::lock_guard lock(_mutex);
    _calls.push_back(selector);
    return _state;
  }

  void queryFlag(const std::string& selector, bool State::*field, const BoolReply& reply) {
    const bool value = record(selector).*field;
    deliver(selector, [reply, value] { reply(value); });
  }

  void queryState(const std::string& selector, bool State::*field, const StateReply& reply) {
    std::pair<std::optional<bool>, Error> answer{record(selector).*field, std::nullopt};
    {
      std::lock_guard lock(_mutex);
      if (auto it = _stateAnswers.find(selector); it != _stateAnswers.end()) answer = it->second;
    }
    deliver(selector, [reply, answer] { reply(answer.first, answer.second); });
  }

  void command(const std::string& selector, bool State::*field, bool value, const ErrorReply& reply) {
    Error error;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back(selector);
      if (auto it = _commandErrors.find(selector); it != _commandErrors.end())
        error = it->second;
      else if (field)
        _state.*field = value;
    }
    deliver(selector, [reply, error] { reply(error); });
  }

  // Replies come on a thread of their own, as from a connection's queue.
  void deliver(const std::string& selector, platform::dispatch::Work reply) {
    {
      std::lock_guard lock(_mutex);
      if (_silenced.contains(selector)) return;
      if (_held.contains(selector)) {
        _pending.emplace_back(selector, std::move(reply));
        return;
      }
    }
    _replies->async(std::move(reply));
  }

  mutable std::mutex _mutex;
  State _state;
  std::vector<std::string> _calls;
  std::map<std::string, std::string> _commandErrors;
  std::map<std::string, std::pair<std::optional<bool>, Error>> _stateAnswers;
  std::optional<std::pair<std::optional<uint8_t>, Error>> _ledAnswer;
  std::set<std::string> _held;
  std::set<std::string> _silenced;
  std::vector<std::pair<std::string, platform::dispatch::Work>> _pending;
  platform::dispatch::QueuePtr _replies = platform::dispatch::makeSerialQueue("fake-helper.replies");
};

// Hands out the fake helper; from the `failFrom`th request on it has none.
class FakeHelperService : public RemoteHelperService {
 public:
  explicit FakeHelperService(std::shared_ptr<FakeHelper> helper) : _helper(std::move(helper)) {}

  std::shared_ptr<RemoteHelper> remoteHelperProxy() override {
    if (_requests++ >= _failFrom) throw KalventoError::helperConnection("No connection.", {"Tests"});
    return _helper;
  }
  void failProxies(int fromRequest = 0) { _failFrom = _requests + fromRequest; }
  void restoreProxies() { _failFrom = INT32_MAX; }
  int proxyRequests() const { return _requests; }

 private:
  std::shared_ptr<FakeHelper> _helper;
  std::atomic<int> _requests{0};
  std::atomic<int> _failFrom{INT32_MAX};
};

// --- the battery ---------------------------------------------------------------

class FakeBattery : public PowerSourceInfoProvider {
 public:
  struct Facts {
    bool available = true;
    long level = 70;
    std::optional<std::string> state = "AC Power";
    std::optional<bool> charging = true;
    // Read back exactly in its own unit, converted in the others.
    std::optional<double> temperature = 25.0;
    PowerSourceInfoTemperatureUnit temperatureUnit = PowerSourceInfoTemperatureUnit::celsius;
    std::optional<bool> optimized = false;
  };

  Facts facts() const {
    std::lock_guard lock(_mutex);
    return _facts;
  }
  void change(const std::function<void(Facts&)>& edit) {
    std::lock_guard lock(_mutex);
    edit(_facts);
  }
  void setLevel(long level) {
    change([&](Facts& f) { f.level = level; });
  }
  void plug(bool plugged) {
    change([&](Facts& f) { f.state = plugged ? "AC Power" : "Battery Power"; });
  }
  void setTemperature(std::optional<double> value,
                      PowerSourceInfoTemperatureUnit unit = PowerSourceInfoTemperatureUnit::celsius) {
    change([&](Facts& f) {
      f.temperature = value;
      f.temperatureUnit = unit;
    });
  }

  // update() waits while the gate is closed.
  void closeGate() {
    std::lock_guard lock(_mutex);
    _gateOpen = false;
  }
  void openGate() {
    {
      std::lock_guard lock(_mutex);
      _gateOpen = true;
    }
    _cv.notify_all();
  }
  int updates() const { return _updates; }
  int mostAtOnce() const { return _mostAtOnce; }

  void update() override {
    const int inside = ++_inside;
    for (int most = _mostAtOnce; inside > most && !_mostAtOnce.compare_exchange_weak(most, inside);) {
    }
    ++_updates;
    {
      std::unique_lock lock(_mutex);
      _cv.wait(lock, [&] { return _gateOpen; });
    }
    --_inside;
  }

  long batteryLevel() const override { return facts().level; }
  ObservationToken observeBatteryLevel(LevelObserver) override { return 0; }
  void removeBatteryLevelObserver(ObservationToken) override {}
  bool batteryAvailable() const override { return facts().available; }
  std::optional<std::string> batteryHealth() const override { return std::nullopt; }
  std::optional<bool> optimizedBatteryChargingEngaged() const override { return facts().optimized; }
  std::optional<bool> batteryIsFullyCharged() const override { return std::nullopt; }
  std::optional<bool> batteryIsCharging() const override { return facts().charging; }
  std::optional<long> batteryTimeToEmpty() const override { return std::nullopt; }
  std::optional<long> batteryTimeToFullCharge() const override { return std::nullopt; }
  std::optional<bool> batteryIsFinishingCharge() const override { return std::nullopt; }
  std::optional<bool> batteryIsPresent() const override { return facts().available; }
  std::optional<std::string> powerSourceState() const override { return facts().state; }
  std::optional<long> designCycleCount() const override { return std::nullopt; }
  std::optional<long> cycleCount() const override { return std::nullopt; }
  std::optional<bool> atCriticalLevel() const override { return std::nullopt; }
  std::optional<long> batteryCurrentRawCapacity() const override { return std::nullopt; }
  std::optional<long> batteryMaxRawCapacity() const override { return std::nullopt; }
  std::optional<long> batteryDesignRawCapacity() const override { return std::nullopt; }
  std::optional<long> acAdapterPower() const override { return std::nullopt; }
  std::string batteryTimeToEmptyText() const override { return ""; }
  std::string batteryTimeToFullChargeText() const override { return ""; }
  std::string batteryPowerText() const override { return ""; }
  std::string batteryTemperatureText(PowerSourceInfoTemperatureUnit) const override { return ""; }
  // Unknown reads 0.0 in every unit.
  double batteryTemperature(PowerSourceInfoTemperatureUnit unit) const override {
    const Facts f = facts();
    if (!f.temperature) return 0.0;
    if (unit == f.temperatureUnit) return *f.temperature;
    double celsius = *f.temperature;
    if (f.temperatureUnit == PowerSourceInfoTemperatureUnit::fahrenheit) celsius = (celsius - 32.0) * 5.0 / 9.0;
    if (f.temperatureUnit == PowerSourceInfoTemperatureUnit::kelvin) celsius -= 273.15;
    if (unit == PowerSourceInfoTemperatureUnit::fahrenheit) return celsius * 9.0 / 5.0 + 32.0;
    if (unit == PowerSourceInfoTemperatureUnit::kelvin) return celsius + 273.15;
    return celsius;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  Facts _facts;
  bool _gateOpen = true;
  std::atomic<int> _updates{0};
  std::atomic<int> _inside{0};
  std::atomic<int> _mostAtOnce{0};
};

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
  std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Kalvento> controller;
  std::unique_ptr<platform::log::Capture> log;
  int started = 0;
  // Cycles started in ways settle() cannot see (an adapter command whose
  // proxy failed).
  int startedElsewhere = 0;
};

}  // namespace controllertest
