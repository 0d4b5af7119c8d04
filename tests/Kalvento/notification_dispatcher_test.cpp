// NotificationDispatcher with the real controller (its helper and battery
// faked, its observable fields set directly), a battery level the test sets,
// settings of the test's own, and the real notification centre talking to a
// recording notification service on a private bus.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento/utilities/NotificationDispatcher.h"
#include "platform/defaults/defaults.h"
#include "tests/Kalvento/controller_test_support.h"
#include "tests/Kalvento/notification_test_support.h"
#include "tests/support/notification_server.h"

namespace {

using notificationtest::kSilent;
using notificationtest::kSound;
using notificationtest::Seen;

using namespace std::chrono_literals;
using controllertest::Mode;
using testsupport::FakeBattery;
namespace dispatch = platform::dispatch;
using platform::notifications::Center;
using platform::notifications::Notification;

// Records the title of each notification it is asked about and answers with allow. It sets offMain
// if it is ever called off the main thread, and later tests check that flag.
class Veto final : public NotificationDispatcherDelegate {
 public:
  bool notificationDispatcher(NotificationDispatcher&, const Notification& notification) override {
    if (!dispatch::isMainThread()) offMain = true;
    asked.push_back(notification.title);
    return allow;
  }
  // Atomic, because the test changes it while other threads may be running the dispatcher.
  std::atomic<bool> allow{true};
  std::atomic<bool> offMain{false};
  std::vector<std::string> asked;  // main thread only
};

using Setter = void (QNUserDefaults::*)(const bool&);

// Each test gets the real controller, a dispatcher wired to it, settings in a temporary plist, a
// battery level the test sets, and a notification server on a private bus.
class NotificationDispatcherTest : public controllertest::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // NOTIFICATIONS lines are what logged() reads back. ERROR lines are what linesWith counts for
    // limits that are not finite numbers.
    Logger::setEnabledTypes({"ERROR", "NOTIFICATIONS"});
    // As the application makes them: the controller is off while the
    // dispatcher gets it.
    make(false);
    // The server is started on the private bus once the controller exists; the centre was already
    // made when the fixture's fields were built.
    server = std::make_unique<testsupport::NotificationServer>(bus.address());
    // The dispatcher gets its delegate, controller and level provider before charge control is
    // switched on at the end, so it is already watching when the controller becomes enabled.
    dispatcher = NotificationDispatcher::create(defaults, center);
    dispatcher->setDelegate(veto);
    dispatcher->setKalvento(controller);
    dispatcher->setBatteryLevelProvider(levels);
    controller->setEnabled(true);
  }

  void TearDown() override {
    // The dispatcher goes first, so it stops watching before the server and the controller are
    // torn down.
    dispatcher.reset();
    server.reset();
    ControllerTest::TearDown();
  }

  // Returns the notices shown since the previous call, so calling it alone discards whatever came
  // before.
  std::vector<Seen> shown() { return notificationtest::shown(*server, *center); }

  std::vector<std::string> logged() { return notificationtest::logged(*log); }

  // Sets all six sound switches at once; a test then sets one back, so only that one differs.
  void setAllSounds(bool on) {
    for (Setter setter :
         {&QNUserDefaults::setPlaySoundWhenChargingStarted, &QNUserDefaults::setPlaySoundWhenChargingStopped,
          &QNUserDefaults::setPlaySoundWhenDischargingStopped, &QNUserDefaults::setPlaySoundWhenFullyCharged,
          &QNUserDefaults::setPlaySoundWhenChargingLevelIsBelowLowerLimit,
          &QNUserDefaults::setPlaySoundWhenBatteryAtExtremeTemperature})
      ((*defaults).*setter)(on);
  }

  testsupport::TempDir dir{"kalvento-dispatcher"};
  testsupport::PrivateBus bus;
  std::unique_ptr<testsupport::NotificationServer> server;
  std::shared_ptr<Center> center = Center::create();
  std::shared_ptr<QNUserDefaults> defaults = std::make_shared<QNUserDefaults>(
      std::make_shared<platform::defaults::UserDefaults>(dir / "settings.plist", std::nullopt));
  // The battery reads 70 to start, which is above the lower limit the low-level tests use.
  std::shared_ptr<FakeBattery> levels = std::make_shared<FakeBattery>(70);
  std::shared_ptr<Veto> veto = std::make_shared<Veto>();
  std::shared_ptr<NotificationDispatcher> dispatcher;
};

// Every kind of notice: its texts, its sound setting, its on/off setting.
TEST_F(NotificationDispatcherTest, EveryNoticeHasItsTextsItsSoundAndItsSwitch) {
  // before puts the controller or battery into the state that event then changes. notify and sound
  // are the setters for this case's own switches.
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<void()> event;
    Setter notify;
    Setter sound;
    std::string title;
    std::string text;
  };
  // mode and level turn a value into a closure, so the table can hold both kinds of step.
  auto mode = [this](Mode m) { return [this, m] { controller->setMode(m); }; };
  auto level = [this](long l) { return [this, l] { levels->setLevel(l); }; };
  const std::vector<Case> cases{
      {"charging to the limit", mode(Mode::chargingStopped), mode(Mode::chargingToLimit),
       &QNUserDefaults::setNotifyWhenChargingStarted, &QNUserDefaults::setPlaySoundWhenChargingStarted,
       "Charging to 80%", "Kalvento is charging to 80%"},
      {"charging to full", mode(Mode::chargingStopped), mode(Mode::chargingToFull),
       &QNUserDefaults::setNotifyWhenChargingStarted, &QNUserDefaults::setPlaySoundWhenChargingStarted,
       "Charging to Full", "Kalvento is charging to full battery"},
      {"charging stopped", mode(Mode::chargingToLimit), mode(Mode::chargingStopped),
       &QNUserDefaults::setNotifyWhenChargingStopped, &QNUserDefaults::setPlaySoundWhenChargingStopped,
       "Charging Stopped", "Kalvento has stopped charging"},
      {"charging stopped after a pause", mode(Mode::pausedOnOverheating), mode(Mode::chargingStopped),
       &QNUserDefaults::setNotifyWhenChargingStopped, &QNUserDefaults::setPlaySoundWhenChargingStopped,
       "Charging Stopped", "Kalvento has stopped charging"},
      {"discharging stopped", mode(Mode::discharging), mode(Mode::chargingStopped),
       &QNUserDefaults::setNotifyWhenDischargingStopped, &QNUserDefaults::setPlaySoundWhenDischargingStopped,
       "Discharging Stopped", "Kalvento stopped discharging the battery"},
      {"paused for heat", mode(Mode::chargingToLimit), mode(Mode::pausedOnOverheating),
       &QNUserDefaults::setNotifyWhenChargingStopped, &QNUserDefaults::setPlaySoundWhenChargingStopped,
       "Battery too Hot 🔥", "Kalvento paused charging to protect your battery from overheating"},
      {"too hot", [this] { controller->setBatteryIsTooHot(false); }, [this] { controller->setBatteryIsTooHot(true); },
       &QNUserDefaults::setNotifyWhenBatteryAtExtremeTemperature,
       &QNUserDefaults::setPlaySoundWhenBatteryAtExtremeTemperature, "Battery too Hot 🔥",
       "Power off your MacBook to prevent battery wear"},
      {"too cold", [this] { controller->setBatteryIsTooCold(false); },
       [this] { controller->setBatteryIsTooCold(true); }, &QNUserDefaults::setNotifyWhenBatteryAtExtremeTemperature,
       &QNUserDefaults::setPlaySoundWhenBatteryAtExtremeTemperature, "Battery too Cold ❄️",
       "Power off your MacBook to prevent battery wear"},
      {"fully charged", level(90), level(100), &QNUserDefaults::setNotifyWhenFullyCharged,
       &QNUserDefaults::setPlaySoundWhenFullyCharged, "Fully Charged", "Your battery is charged to 100%"},
      {"low level", level(60), level(40), &QNUserDefaults::setNotifyWhenChargingLevelIsBelowLowerLimit,
       &QNUserDefaults::setPlaySoundWhenChargingLevelIsBelowLowerLimit, "Low Charging Level",
       "Your charging level dopped below 50%"},
  };
  for (const auto& c : cases) {
    struct Pass {
      bool notify;
      bool sound;
    };
    // Three passes per case: on and silent, on with sound, and off with its sound on, which must
    // still show nothing.
    for (const Pass pass : {Pass{true, false}, Pass{true, true}, Pass{false, true}}) {
      SCOPED_TRACE(c.name + (pass.notify ? "" : ", off") + (pass.sound ? ", with sound" : ""));
      // Set on every pass, because the fully charged notice is off by default.
      defaults->setNotifyWhenFullyCharged(true);  // off by default
      ((*defaults).*c.notify)(pass.notify);
      // All sounds are set opposite to this pass, then this case's own sound is set back, so a
      // wrong sound setting would show up as the wrong sound.
      setAllSounds(!pass.sound);
      ((*defaults).*c.sound)(pass.sound);
      // The state before the event is reached first, then shown() and logged() drain whatever it
      // produced, so only the event's own notice is compared.
      c.before();
      shown();
      logged();
      c.event();
      const auto seen = shown();
      // With the notice off only the absence on screen is checked; the log is not compared on this
      // pass.
      if (!pass.notify) {
        EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
        continue;
      }
      EXPECT_EQ(seen, std::vector<Seen>({{c.title, c.text, pass.sound ? kSound : kSilent}}));
      // Each shown notice writes one log line, "title, text".
      EXPECT_EQ(logged(), std::vector<std::string>{c.title + ", " + c.text});
    }
  }
}

// Setting the same mode again says nothing, and entering discharging says nothing; leaving
// discharging for chargingStopped gives "Discharging Stopped".
TEST_F(NotificationDispatcherTest, DischargingNeverSaysAnythingNorDoesTheSameModeTwice) {
  controller->setMode(Mode::chargingToLimit);
  controller->setMode(Mode::chargingToLimit);
  controller->setMode(Mode::discharging);
  controller->setMode(Mode::discharging);
  controller->setMode(Mode::chargingStopped);
  controller->setMode(Mode::chargingStopped);
  EXPECT_EQ(shown(), std::vector<Seen>({{"Charging to 80%", "Kalvento is charging to 80%", kSilent},
                                        {"Discharging Stopped", "Kalvento stopped discharging the battery", kSilent}}));
}

// Off, the mode is still followed, so switching on replays nothing.
TEST_F(NotificationDispatcherTest, ChargeControlOffSendsNoModeNoticeAndSwitchingOnReplaysNone) {
  // While charge control is off the dispatcher keeps track of the mode, so on again in the same
  // chargingStopped mode nothing is replayed, and only a later change shows.
  controller->setEnabled(false);
  controller->setMode(Mode::chargingToLimit);
  controller->setMode(Mode::discharging);
  controller->setMode(Mode::chargingStopped);
  controller->setMode(Mode::pausedOnOverheating);
  controller->setMode(Mode::chargingStopped);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(logged().empty());

  controller->setEnabled(true);
  controller->setMode(Mode::chargingStopped);
  EXPECT_TRUE(shown().empty());
  controller->setMode(Mode::chargingToFull);
  EXPECT_EQ(shown(), std::vector<Seen>({{"Charging to Full", "Kalvento is charging to full battery", kSilent}}));
}

// A flow that switches charge control off and puts it back (a failed
// removal of the helper) tells of no event: paused, the mode changes are
// followed silently; resumed, only a mode other than the one before counts.
TEST_F(NotificationDispatcherTest, APausedFlowThatPutsTheModeBackSaysNothing) {
  // Every case starts from chargingStopped, the mode the outer resume compares against.
  controller->setMode(Mode::chargingStopped);
  shown();
  struct Case {
    const char* name;
    std::vector<Mode> during;  // charge control off for the first, on again after
    std::vector<Seen> seen;
  } cases[] = {
      {"put back as it was", {Mode::chargingToFull, Mode::chargingStopped}, {}},
      {"ended elsewhere",
       {Mode::chargingToFull, Mode::chargingStopped, Mode::chargingToLimit},
       {{"Charging to 80%", "Kalvento is charging to 80%", kSilent}}},
  };
  for (const auto& c : cases) {
    controller->setMode(Mode::chargingStopped);
    shown();
    // Two pauses nest, so the first resume leaves notices paused and only the second one takes
    // effect.
    dispatcher->pauseModeNotifications();
    dispatcher->pauseModeNotifications();  // nested: the outer resume counts
    // The first mode of during is set while charge control is off, the rest once it is on again,
    // and all of them while paused.
    controller->setEnabled(false);
    controller->setMode(c.during.front());
    controller->setEnabled(true);
    for (size_t i = 1; i < c.during.size(); ++i) controller->setMode(c.during[i]);
    dispatcher->resumeModeNotifications();
    EXPECT_TRUE(shown().empty()) << c.name;
    // The outer resume compares the current mode with chargingStopped: the same gives nothing, and
    // chargingToLimit gives one "Charging to 80%".
    dispatcher->resumeModeNotifications();
    EXPECT_EQ(shown(), c.seen) << c.name;
  }
  // Resumed, changes are told again.
  controller->setMode(Mode::chargingToFull);
  EXPECT_EQ(shown(), std::vector<Seen>({{"Charging to Full", "Kalvento is charging to full battery", kSilent}}));
}

// The too-hot notice is left out only when heat protection, stop notices and charge control are
// all on, as the heat-pause notice stands in for it. Turning any one of the three off brings the
// too-hot notice back.
TEST_F(NotificationDispatcherTest, TheHeatPauseNoticeStandsForTheTooHotNotice) {
  struct Case {
    bool heatProtection;
    bool notifyStopped;
    bool enabled;
    bool extremeNotice;
  };
  for (const Case& c : {Case{true, true, true, false}, Case{true, false, true, true}, Case{false, true, true, true},
                        Case{true, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "heat protection " << c.heatProtection << ", stop notices " << c.notifyStopped
                                    << ", enabled " << c.enabled);
    defaults->setEnableHeatProtection(c.heatProtection);
    defaults->setNotifyWhenChargingStopped(c.notifyStopped);
    controller->setEnabled(c.enabled);
    controller->setBatteryIsTooHot(false);
    controller->setBatteryIsTooHot(true);
    const auto seen = shown();
    if (c.extremeNotice) {
      EXPECT_EQ(seen,
                std::vector<Seen>({{"Battery too Hot 🔥", "Power off your MacBook to prevent battery wear", kSilent}}));
    } else {
      EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    }
    // Staying hot, or cooling, says nothing.
    controller->setBatteryIsTooHot(true);
    controller->setBatteryIsTooHot(false);
    EXPECT_TRUE(shown().empty());
  }
}

// Walks the lower-limit flag through each step. 49 sets it and shows the notice, 30 stays below,
// and 50 is not below, so it clears. -1 counts as below. 100 clears the flag unless the full
// notice is on, in which case the flag is kept and the next drop to 40 is silent. A drop while the
// low notice is off still sets the flag.
TEST_F(NotificationDispatcherTest, TheLowLevelNoticeComesOncePerDropBelowTheLowerLimit) {
  const Seen low{"Low Charging Level", "Your charging level dopped below 50%", kSilent};
  const Seen full{"Fully Charged", "Your battery is charged to 100%", kSilent};
  struct Step {
    std::string name;
    long level;
    std::vector<Seen> expected;
    bool lowNotice = true;
    bool fullNotice = false;
  };
  const std::vector<Step> steps{
      {"above", 60, {}},
      {"below", 49, {low}},
      {"further down", 30, {}},
      {"at the limit clears", 50, {}},
      {"below again", 45, {low}},
      {"back above", 70, {}},
      {"unknown counts as below", -1, {low}},
      {"full, its notice off, clears", 100, {}},
      {"below once more", 20, {low}},
      {"full with its notice keeps the flag", 100, {full}, true, true},
      {"so below says nothing", 40, {}, true, true},
      {"above", 55, {}},
      {"below with the notice off sets the flag", 45, {}, false},
      {"so the notice on says nothing", 44, {}},
      {"above", 51, {}},
      {"below", 49, {low}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Both switches are set before the level, so each step's level is judged under that step's
    // switches.
    defaults->setNotifyWhenChargingLevelIsBelowLowerLimit(step.lowNotice);
    defaults->setNotifyWhenFullyCharged(step.fullNotice);
    levels->setLevel(step.level);
    EXPECT_EQ(shown(), step.expected);
  }
}

// While muted nothing is shown and the delegate is never asked, yet each notice still writes its
// log line. The update notice writes none, muted or not.
TEST_F(NotificationDispatcherTest, MutingSilencesEveryNoticeButTheLog) {
  defaults->setMuteAllNotificationsAndSounds(true);
  controller->setMode(Mode::chargingToLimit);
  controller->setBatteryIsTooCold(true);
  levels->setLevel(40);
  dispatcher->notifyUpdateAvailable();
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"Charging to 80%, Kalvento is charging to 80%",
                                      "Battery too Cold ❄️, Power off your MacBook to prevent battery wear",
                                      "Low Charging Level, Your charging level dopped below 50%"}));
  EXPECT_TRUE(veto->asked.empty());

  defaults->setMuteAllNotificationsAndSounds(false);
  dispatcher->notifyUpdateAvailable();
  EXPECT_EQ(shown(),
            std::vector<Seen>({{"Update Available", "Click to download the latest version of Kalvento.", kSilent}}));
  EXPECT_TRUE(logged().empty());
}

TEST_F(NotificationDispatcherTest, AVetoDropsTheNotificationForGood) {
  // A vetoed notification is dropped for good: allowing again afterwards does not resend "Charging
  // to 80%" or the update notice.
  veto->allow = false;
  controller->setMode(Mode::chargingToLimit);
  dispatcher->notifyUpdateAvailable();
  EXPECT_TRUE(shown().empty());
  veto->allow = true;
  // From the update queue too the delegate is asked on the main thread.
  std::atomic<bool> set{false};
  // The mode is changed from the global queue. runUntil turns the main run loop until the delegate
  // has been asked a third time, so the hand-off to the main thread can happen.
  dispatch::globalQueue()->async([&] {
    controller->setMode(Mode::chargingStopped);
    set = true;
  });
  ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return set && veto->asked.size() == 3; }, 10s));
  EXPECT_EQ(shown(), std::vector<Seen>({{"Charging Stopped", "Kalvento has stopped charging", kSilent}}));
  EXPECT_EQ(veto->asked, (std::vector<std::string>{"Charging to 80%", "Update Available", "Charging Stopped"}));
  EXPECT_FALSE(veto->offMain);
}

TEST_F(NotificationDispatcherTest, PercentagesAreRoundedAndALimitThatIsNoNumberSendsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double limit;
    std::string percent;  // "": none
  };
  for (const Case& c : {Case{0.55, "55%"}, Case{0.555, "56%"}, Case{0.29, "29%"}, Case{1.5, "100%"}, Case{nan, ""},
                        Case{infinity, ""}, Case{-infinity, ""}}) {
    SCOPED_TRACE(c.limit);
    // Each case sets the limit, moves to chargingStopped, then drains the notices and clears the
    // log. Only the move to chargingToLimit is judged: 0.555 gives 56%, and a limit of 1.5 shows
    // as 100%.
    controller->setUpperChargingLimit(c.limit);
    controller->setMode(Mode::chargingStopped);
    shown();
    log->clear();
    controller->setMode(Mode::chargingToLimit);
    const auto seen = shown();
    const auto errors = linesWith("is not a finite number");
    if (c.percent.empty()) {
      EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
      EXPECT_EQ(errors, 1u);
    } else {
      EXPECT_EQ(seen,
                std::vector<Seen>({{"Charging to " + c.percent, "Kalvento is charging to " + c.percent, kSilent}}));
      EXPECT_EQ(errors, 0u);
    }
  }

  // A lower limit that is no number: no notice, and one line until the
  // level can be compared again.
  for (const double limit : {nan, infinity}) {
    SCOPED_TRACE(limit);
    // The lower limit is reset to 0.5 and the level to 100 first, so the low-level flag is clear
    // before the limit stops being a number.
    controller->setLowerChargingLimit(0.5);
    levels->setLevel(100);
    shown();
    log->clear();
    controller->setLowerChargingLimit(limit);
    for (const long level : {40, 30, 100, 20}) levels->setLevel(level);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(linesWith("No notification: the lower charging limit is not a finite number"), 1u);
  }
}

// The remembered mode is read and replaced in one step, so changes
// announced on two threads at once never both count as the same change:
// between two modes, the notices alternate.
TEST_F(NotificationDispatcherTest, ModeChangesFromTwoThreadsAreEachTakenOnce) {
  // Muted, so each notice only writes its log line and the count comes from the log.
  defaults->setMuteAllNotificationsAndSounds(true);
  constexpr int kRounds = 2000;
  auto flip = [&](Mode first, Mode second) {
    for (int i = 0; i < kRounds; ++i) {
      controller->setMode(first);
      controller->setMode(second);
    }
  };
  // The two threads set the same two modes in opposite order, so their changes interleave on every
  // round.
  std::thread a(flip, Mode::chargingToLimit, Mode::chargingToFull);
  std::thread b(flip, Mode::chargingToFull, Mode::chargingToLimit);
  a.join();
  b.join();
  const auto lines = logged();
  const auto toLimit = std::count(lines.begin(), lines.end(), "Charging to 80%, Kalvento is charging to 80%");
  const auto toFull = std::count(lines.begin(), lines.end(), "Charging to Full, Kalvento is charging to full battery");
  // Every logged line is one of the two mode notices, and no notice of another kind is sent.
  EXPECT_EQ(toLimit + toFull, static_cast<long>(lines.size()));
  EXPECT_LE(std::abs(toLimit - toFull), 1) << toLimit << " to the limit, " << toFull << " to full";
}

}  // namespace
