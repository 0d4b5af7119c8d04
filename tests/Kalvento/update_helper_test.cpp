// The update wrapper with the real updater against a feed server on
// 127.0.0.1, bundles made by kalvento-make-update, and the Dock badge
// recorded on a private session bus.
#include "Kalvento/utilities/UpdateHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "Kalvento/QNUserDefaults.h"
#include "platform/docktile/docktile.h"
#include "platform/update/recording_user_driver.h"
#include "tests/support/launcher_entry_recorder.h"
#include "tests/support/support.h"
#include "tests/support/update_fixture.h"

using namespace platform;
using platform::update::UpdateChoice;
namespace fs = std::filesystem;

TEST(UpdateHelperText, FormatTimeIntervalNeverOverflows) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3725.5, "01:02:05.500"},
      {0, "00:00:00.000"},
      {86399.999, "23:59:59.999"},
      {172800, "48:00:00.000"},
      {1.7, "00:00:01.700"},
      {-3725.5, "-01:02:05.500"},
      {-0.0, "00:00:00.000"},
      {3.6e15, "1000000000000:00:00.000"},
      {1e300, "more than 2^53 s"},
      {std::numeric_limits<double>::infinity(), "more than 2^53 s"},
      {-std::numeric_limits<double>::infinity(), "more than -2^53 s"},
      {std::nan(""), "not a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimeInterval(c.seconds), c.text) << c.seconds;
}

TEST(UpdateHelperText, BetaChannelGoesBeforeTheFeedFileName) {
  struct Case {
    const char* url;
    const char* beta;
  } cases[] = {
      {"https://kalvento.quorvantis.de/feed/abcdefg.xml", "https://kalvento.quorvantis.de/feed/beta/abcdefg.xml"},
      {"https://kalvento.quorvantis.de/kalvento/appcast-kalvento.xml",
       "https://kalvento.quorvantis.de/kalvento/beta/appcast-kalvento.xml"},
      {"https://q.de/a.xml", "https://q.de/beta/a.xml"},
      {"https://q.de/feed/", "https://q.de/feed/beta/"},
      {"appcast.xml", "appcast.xml"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(betaChannelFeedURL(c.url), c.beta) << c.url;
}

namespace {

class RecordingApplication : public UpdateHelperApplication {
 public:
  explicit RecordingApplication(platform::docktile::DockTile& tile) : _tile(tile) {}
  void setActivationPolicy(ApplicationActivationPolicy policy) override {
    events.push_back(policy == ApplicationActivationPolicy::regular ? "regular" : "accessory");
  }
  void setDockTileBadgeLabel(const std::string& label) override {
    events.push_back("badge \"" + label + "\"");
    _tile.setBadgeLabel(label);
  }
  void bringAppToFront() override { events.push_back("front"); }
  void terminate() override {
    events.push_back("terminate");
    if (onTerminate) onTerminate();
  }
  std::vector<std::string> events;
  std::function<void()> onTerminate;

 private:
  platform::docktile::DockTile& _tile;
};

class RecordingNotifier : public UpdateNotifier {
 public:
  void notifyUpdateAvailable() override { ++count; }
  int count = 0;
};

class RecordingHelperDelegate : public UpdateHelperDelegate {
 public:
  void updateHelperDidNotFindUpdate(UpdateHelper&) override { events.push_back("didNotFind"); }
  void updateHelperDidFindUpdate(UpdateHelper&) override { events.push_back("didFind"); }
  std::vector<std::string> events;
};

class UpdateHelperTest : public ::testing::Test {
 protected:
  testsupport::PrivateBus bus;
  testsupport::LauncherEntryRecorder recorder;
  testsupport::UpdateFixture fixture;
  std::string key = fixture.makeKey("release");
  fs::path installed = fixture.dir / "installed" / "Kalvento.app";
  platform::docktile::DockTile tile{"de.quorvantis.kalvento"};
  std::shared_ptr<RecordingApplication> application = std::make_shared<RecordingApplication>(tile);
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<update::RecordingUserDriver> driver = std::make_shared<update::RecordingUserDriver>();
  std::shared_ptr<update::ManualScheduler> scheduler = std::make_shared<update::ManualScheduler>();
  std::shared_ptr<QNUserDefaults> defaults = std::make_shared<QNUserDefaults>(
      std::make_shared<defaults::UserDefaults>(fixture.dir / "settings.plist", std::nullopt));
  std::shared_ptr<RecordingHelperDelegate> delegate = std::make_shared<RecordingHelperDelegate>();
  std::vector<std::string> output;
  std::vector<fs::path> relaunched;
  std::unique_ptr<UpdateHelper> helper;

  void SetUp() override {
    fixture.makeBundle(installed, "1.0", key, fixture.feedURL());
    UpdateHelper::Environment environment{.application = application,
                                          .notifier = notifier,
                                          .userDriver = driver,
                                          .scheduler = scheduler,
                                          .defaults = defaults};
    environment.updater.hostBundle = installed;
    // As the application's own hook: the relaunch is arranged, then the
    // application quits, which may end the process at once.
    environment.updater.relaunch = [this](const fs::path& bundle) {
      relaunched.push_back(bundle);
      application->terminate();
    };
    environment.sessionEvents = [this](const std::string& line) { output.push_back(line); };
    helper = std::make_unique<UpdateHelper>(environment);
    helper->setDelegate(delegate);
  }

  void release(const std::string& version) {
    const fs::path app = fixture.dir / ("v" + version) / "Kalvento.app";
    fixture.makeBundle(app, version, key, fixture.feedURL());
    fixture.publish(app, "release");
  }
  void waitFor(const std::string& driverEvent) {
    ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return driver->saw(driverEvent); }, std::chrono::seconds(20)))
        << driverEvent;
  }
  void waitForBadges(size_t count) {
    ASSERT_TRUE(testsupport::eventually([&] { return recorder.badges().size() >= count; }, std::chrono::seconds(10)));
  }
};

using Events = std::vector<std::string>;

TEST_F(UpdateHelperTest, AScheduledFindShowsTheDockTileAtOnceAndTheBadgeAndNotificationLater) {
  release("2.0");
  EXPECT_EQ(scheduler->pendingDelays(), std::vector<dispatch::Duration>{std::chrono::seconds(30)});
  scheduler->advance(std::chrono::seconds(30));  // the first scheduled check
  waitFor("found 2.0 scheduled");                // shown through checkForUpdates, as a gentle reminder
  EXPECT_EQ(delegate->events, Events{"didFind"});
  EXPECT_EQ(application->events, Events{"regular"});
  EXPECT_EQ(notifier->count, 0);
  EXPECT_EQ(scheduler->pendingDelays(),
            (std::vector<dispatch::Duration>{std::chrono::milliseconds(1500), std::chrono::hours(24)}));

  scheduler->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(application->events, (Events{"regular", "badge \"1\""}));
  EXPECT_EQ(notifier->count, 1);
  waitForBadges(1);
  EXPECT_EQ(recorder.badges()[0].uri, "application://de.quorvantis.kalvento.desktop");
  EXPECT_EQ(recorder.badges()[0].count, 1);
  EXPECT_TRUE(recorder.badges()[0].visible);

  // The user turns to the update window, then puts it off.
  driver->giveAttention();
  EXPECT_EQ(output, Events{"didReceiveUserAttentionForUpdate"});
  EXPECT_EQ(application->events, (Events{"regular", "badge \"1\"", "badge \"\"", "accessory", "front"}));
  waitForBadges(2);
  EXPECT_FALSE(recorder.badges().back().visible);
  driver->choose(UpdateChoice::remindLater);
  EXPECT_EQ(output, (Events{"didReceiveUserAttentionForUpdate", "willFinishUpdateSession"}));
  EXPECT_EQ(application->events.back(), "accessory");
  EXPECT_FALSE(helper->wantsApplicationRelaunch());
}

TEST_F(UpdateHelperTest, AUserStartedFindShowsNeitherDockTileNorBadgeAndInstallingAsksForARelaunch) {
  release("2.0");
  defaults->setShowDockIcon(true);
  helper->updaterController()->checkForUpdates();
  waitFor("found 2.0 user");
  EXPECT_EQ(delegate->events, Events{"didFind"});
  // The showing counts as the user's attention: the badge is cleared, the
  // Dock icon the user asked for stays.
  EXPECT_EQ(application->events, (Events{"badge \"\"", "front"}));
  EXPECT_EQ(scheduler->pendingDelays(), std::vector<dispatch::Duration>{std::chrono::hours(24)});
  EXPECT_EQ(notifier->count, 0);

  // When the application is asked to quit, the session has ended and
  // nothing but the new bundle is left.
  std::vector<std::string> outputAtTerminate;
  std::vector<std::string> besidesAtTerminate{"not asked to quit"};
  application->onTerminate = [&] {
    outputAtTerminate = output;
    besidesAtTerminate = testsupport::UpdateFixture::besides(installed);
  };
  driver->choose(UpdateChoice::install);
  ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return !relaunched.empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(helper->wantsApplicationRelaunch());
  EXPECT_EQ(outputAtTerminate, (Events{"didReceiveUserAttentionForUpdate", "willFinishUpdateSession"}));
  EXPECT_TRUE(besidesAtTerminate.empty()) << besidesAtTerminate.front();
  EXPECT_TRUE(driver->saw("dismiss"));
  EXPECT_EQ(application->events.back(), "terminate");
  EXPECT_EQ(std::count(application->events.begin(), application->events.end(), "accessory"), 0);
  EXPECT_EQ(relaunched, std::vector<fs::path>{installed});
  EXPECT_EQ(testsupport::UpdateFixture::runBundle(installed), "Kalvento 2.0");
  for (const auto& badge : recorder.badges()) EXPECT_FALSE(badge.visible);
}

TEST_F(UpdateHelperTest, NothingNewerReachesTheDelegateAndTheBetaChannelReachesTheServer) {
  release("1.0");
  helper->updater()->checkForUpdates();
  ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return driver->saw("dismiss"); }, std::chrono::seconds(20)));
  EXPECT_EQ(delegate->events, Events{"didNotFind"});
  EXPECT_EQ(fixture.server.requests().back().target, "/feed/appcast.xml");

  defaults->setUpdatesIncludeBetaVersions(true);
  EXPECT_EQ(helper->feedURLString(), fixture.server.origin() + "/feed/beta/appcast.xml");
  fixture.serveFeed("/feed/beta/appcast.xml");
  helper->setDelegate(nullptr);  // without a delegate the answer is dropped
  helper->updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return !helper->updater()->sessionInProgress(); },
                                                  std::chrono::seconds(20)));
  EXPECT_EQ(fixture.server.requests().back().target, "/feed/beta/appcast.xml");
  EXPECT_EQ(delegate->events, Events{"didNotFind"});
}

}  // namespace
