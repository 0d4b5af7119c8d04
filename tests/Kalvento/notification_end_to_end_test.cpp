// User notifications of the real controller: the helper installed and
// started by the bus, simmac playing the battery, and a recording
// notification service on the run's bus, which also stands for the session
// bus. Cycles are driven by calling update and waiting for their tails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/Logger.h"
#include "Kalvento/utilities/NotificationDispatcher.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "tests/Kalvento/end_to_end_support.h"
#include "tests/Kalvento/notification_test_support.h"
#include "tests/support/notification_server.h"

namespace {

using notificationtest::kSilent;
using notificationtest::kSound;
using notificationtest::Seen;

using namespace std::chrono_literals;
using Mode = ChargingControllerModeKey;
namespace dispatch = platform::dispatch;
using platform::notifications::Center;
using platform::notifications::Notification;

class Veto final : public NotificationDispatcherDelegate {
 public:
  bool notificationDispatcher(NotificationDispatcher&, const Notification&) override { return allow; }
  std::atomic<bool> allow{true};
};

class Delivered final : public platform::notifications::CenterDelegate {
 public:
  void didDeliver(Center&, const Notification&) override { ++count; }
  std::atomic<int> count{0};
};

class NotificationEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    std::string said;
    ASSERT_TRUE(run.installHelper(&said)) << said;
    Logger::setEnabledTypes({"ERROR", "NOTIFICATIONS"});
    log = std::make_unique<platform::log::Capture>();
  }
  void TearDown() override {
    if (kalvento) cycle();  // after every cycle still queued
    dispatcher.reset();
    log.reset();
    Logger::setEnabledTypes({});
  }

  // As the application starts: the controller is made off, handed to the
  // dispatcher, and switched on by the test.
  void start(int level, dispatch::Duration replyTimeout = 5s) {
    ASSERT_EQ(run.simmac({"level", std::to_string(level)}), 0);
    server = std::make_unique<testsupport::NotificationServer>(run.busAddress());
    center = Center::create({.replyTimeout = replyTimeout});
    center->setDelegate(delivered);
    kalvento = Kalvento::create(service, battery, false, 0.5, 0.8);
    dispatcher = NotificationDispatcher::create(defaults, center);
    dispatcher->setDelegate(veto);
    dispatcher->setKalvento(kalvento);
    dispatcher->setBatteryLevelProvider(battery);
    cycle();
  }

  void enable() {
    bool done = false;
    kalvento->enableWithCompletion([&](const std::optional<KalventoError>&) { done = true; });
    ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return done; }, 20s));
  }

  // One update cycle, to its tail on the main queue. Every notice it decided
  // on has been handed to the centre by then.
  void cycle() {
    bool done = false;
    kalvento->update([&](const std::optional<KalventoError>&) { done = true; });
    ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return done; }, 20s));
  }

  // The notices decided since the last call.
  std::vector<std::string> logged() { return notificationtest::logged(*log); }

  std::vector<Seen> shown() { return notificationtest::shown(*server, *center); }

  // The "ERROR" lines of notices the service did not take.
  size_t undelivered() const {
    size_t count = 0;
    for (const auto& line : log->lines())
      if (line.find("User notification not delivered: ") != std::string::npos) ++count;
    return count;
  }

  // Cycles until `count` notices were decided (at most `cycles`), then one
  // more, so that a notice too many would show.
  void cyclesUntilNoticed(size_t count, std::vector<std::string>& noticed, int cycles = 10) {
    for (int i = 0; i < cycles && noticed.size() < count; ++i) {
      cycle();
      for (auto& line : logged()) noticed.push_back(std::move(line));
    }
    cycle();
    for (auto& line : logged()) noticed.push_back(std::move(line));
  }

  endtoend::Run run;
  testsupport::TempDir settings{"kalvento-notify-settings"};
  std::shared_ptr<QNUserDefaults> defaults = std::make_shared<QNUserDefaults>(
      std::make_shared<platform::defaults::UserDefaults>(settings / "settings.plist", std::nullopt));
  std::shared_ptr<RemoteHelperService> service = std::make_shared<RemoteHelperService>();
  std::shared_ptr<PowerSourceInfoService> battery = std::make_shared<PowerSourceInfoService>();
  std::shared_ptr<Veto> veto = std::make_shared<Veto>();
  std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
  std::unique_ptr<testsupport::NotificationServer> server;
  std::shared_ptr<Center> center;
  std::shared_ptr<Kalvento> kalvento;
  std::shared_ptr<NotificationDispatcher> dispatcher;
  std::unique_ptr<platform::log::Capture> log;
};

// Limits 0.5 and 0.8; each kind with its own sound setting, some on, some off.
TEST_F(NotificationEndToEnd, EveryNoticeOfTheControllerAndTheBattery) {
  defaults->setPlaySoundWhenChargingStarted(true);
  defaults->setPlaySoundWhenDischargingStopped(true);
  defaults->setPlaySoundWhenFullyCharged(true);
  defaults->setPlaySoundWhenBatteryAtExtremeTemperature(true);
  defaults->setNotifyWhenFullyCharged(true);
  start(60);
  EXPECT_TRUE(shown().empty());
  logged();

  auto simmac = [this](std::vector<std::string> args) { return [this, args] { ASSERT_EQ(run.simmac(args), 0); }; };
  auto heatProtection = [this](bool on) {
    defaults->setEnableHeatProtection(on);
    kalvento->setHeatProtectionEnabled(on);
  };
  const Seen toLimit{"Charging to 80%", "Kalvento is charging to 80%", kSound};
  const Seen stopped{"Charging Stopped", "Kalvento has stopped charging", kSilent};
  const Seen low{"Low Charging Level", "Your charging level dopped below 50%", kSilent};
  const Seen powerOff{"Battery too Hot 🔥", "Power off your MacBook to prevent battery wear", kSound};
  struct Step {
    std::string name;
    std::function<void()> action;
    std::vector<Seen> expected;
  };
  const std::vector<Step> steps{
      {"switching on holds at 60 %", [this] { enable(); }, {stopped}},
      {"charging to the limit", [this] { kalvento->chargeToLimit(); }, {toLimit}},
      {"reaching 80 % on the adapter", simmac({"level", "80"}), {stopped}},
      {"discharging says nothing", [this] { kalvento->startDischarging(); }, {}},
      {"discharged to the lower limit",
       simmac({"level", "50"}),
       {{"Discharging Stopped", "Kalvento stopped discharging the battery", kSound}}},
      {"falling below 50 %", simmac({"level", "49"}), {low, toLimit}},
      {"further down says nothing", simmac({"level", "48"}), {}},
      {"up again", simmac({"level", "55"}), {}},
      {"below again", simmac({"level", "45"}), {low}},
      {"charging to full",
       [this] { kalvento->chargeToFull(); },
       {{"Charging to Full", "Kalvento is charging to full battery", kSound}}},
      {"full", simmac({"level", "100"}), {{"Fully Charged", "Your battery is charged to 100%", kSound}, stopped}},
      {"charging to the limit with heat protection",
       [&] {
         heatProtection(true);
         simmac({"level", "60"})();
         kalvento->chargeToLimit();
       },
       {toLimit}},
      {"a hot battery pauses charging",
       simmac({"temperature", "36.5"}),
       {{"Battery too Hot 🔥", "Kalvento paused charging to protect your battery from overheating", kSilent}}},
      {"cooled by a degree", simmac({"temperature", "34"}), {toLimit}},
      {"hot without heat protection",
       [&] {
         heatProtection(false);
         simmac({"temperature", "36.5"})();
       },
       {powerOff}},
      {"cold",
       simmac({"temperature", "5"}),
       {{"Battery too Cold ❄️", "Power off your MacBook to prevent battery wear", kSound}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.action();
    std::vector<std::string> noticed;
    cyclesUntilNoticed(step.expected.size(), noticed);
    EXPECT_EQ(shown(), step.expected) << run.status();
    EXPECT_EQ(noticed.size(), step.expected.size()) << testing::PrintToString(noticed);
  }

  dispatcher->notifyUpdateAvailable();
  EXPECT_EQ(shown(),
            std::vector<Seen>({{"Update Available", "Click to download the latest version of Kalvento.", kSilent}}));
  EXPECT_EQ(undelivered(), 0u);
}

TEST_F(NotificationEndToEnd, NothingWithChargeControlOffOrMuted) {
  start(60);
  enable();
  kalvento->chargeToLimit();
  cycle();
  ASSERT_EQ(shown().size(), 2u);
  logged();

  // Off: the controller charges to full, and nothing is said of it.
  bool done = false;
  kalvento->disableWithCompletion([&](const std::optional<KalventoError>&) { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return done; }, 20s));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"level", "80"}, {"adapter", "off"}, {"adapter", "on"}, {"level", "100"}, {"level", "70"}}) {
    ASSERT_EQ(run.simmac(args), 0);
    cycle();
  }
  EXPECT_EQ(kalvento->mode(), Mode::chargingToFull);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(logged().empty());

  // Muted: decided and logged, never shown.
  defaults->setMuteAllNotificationsAndSounds(true);
  enable();
  kalvento->chargeToLimit();
  cycle();
  ASSERT_EQ(run.simmac({"level", "45"}), 0);
  cycle();
  dispatcher->notifyUpdateAvailable();
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"Charging Stopped, Kalvento has stopped charging",
                                                "Charging to 80%, Kalvento is charging to 80%",
                                                "Low Charging Level, Your charging level dopped below 50%"}));
}

TEST_F(NotificationEndToEnd, AVetoDropsTheNotice) {
  start(60);
  veto->allow = false;
  enable();
  cycle();
  EXPECT_TRUE(shown().empty());
  veto->allow = true;
  kalvento->chargeToLimit();
  cycle();
  EXPECT_EQ(shown(), std::vector<Seen>({{"Charging to 80%", "Kalvento is charging to 80%", kSilent}}));
}

// The cycle hands the notice over and goes on: it ends while the service
// still holds the notice unanswered, and the ones after it end as well.
TEST_F(NotificationEndToEnd, AHungServiceDoesNotHoldUpTheCycle) {
  start(60, 60s);
  server->hang(true);
  enable();
  cycle();
  kalvento->chargeToLimit();
  cycle();
  ASSERT_TRUE(server->waitForCalls(2));
  dispatch::RunLoop::main()->drain();
  EXPECT_EQ(delivered->count, 0);
  EXPECT_EQ(undelivered(), 0u);

  EXPECT_EQ(server->answerHeld(), 2u);
  EXPECT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return delivered->count == 2; }, 10s));
}

// A service that never answers costs one "ERROR" line per notice, after the
// centre's wait; the notice is not counted as delivered.
TEST_F(NotificationEndToEnd, AnUnansweredNoticeIsOneErrorLine) {
  start(60, 300ms);
  server->hang(true);
  enable();
  cycle();
  ASSERT_TRUE(server->waitForCalls(1));
  ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return undelivered() > 0; }, 10s));
  dispatch::RunLoop::main()->runUntil([] { return false; }, 500ms);
  EXPECT_EQ(undelivered(), 1u);
  const auto lines = log->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with(
        "User notification not delivered: Charging Stopped: the notification service did not answer within 0.3 s");
  })) << testing::PrintToString(lines);
  EXPECT_EQ(delivered->count, 0);
  EXPECT_TRUE(center->deliveredNotifications().empty());
}

}  // namespace
