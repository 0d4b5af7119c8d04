// The updater against a feed server on 127.0.0.1, with bundles and feeds
// made by kalvento-make-update: what it offers, what it installs, and that a
// download it cannot trust leaves the installed bundle as it was.
#include "platform/update/updater.h"

#include <gtest/gtest.h>

#include "platform/update/recording_user_driver.h"
#include "tests/support/support.h"
#include "tests/support/update_fixture.h"

using namespace platform;
using namespace platform::update;
namespace fs = std::filesystem;

namespace {

// Every delegate event, by name, in the order it came.
class RecordingDelegate : public UpdaterDelegate, public UserDriverDelegate {
 public:
  bool gentle = false;
  std::function<void()> onHandleShowing;
  std::vector<std::string> events;
  std::vector<UpdateError> errors;
  std::vector<double> delays;

  std::optional<std::string> feedURLString(Updater&) override {
    events.push_back("feedURLString");
    return std::nullopt;
  }
  void updaterWillRelaunchApplication(Updater&) override { events.push_back("willRelaunch"); }
  void willInstallUpdate(Updater&, const FeedItem& item) override { events.push_back("willInstall " + item.version); }
  void updaterDidNotFindUpdate(Updater&) override { events.push_back("didNotFind"); }
  void didFindValidUpdate(Updater&, const FeedItem& item) override { events.push_back("didFind " + item.version); }
  bool supportsGentleScheduledUpdateReminders() override {
    events.push_back("supportsGentle");
    return gentle;
  }
  void willScheduleUpdateCheckAfterDelay(Updater&, double seconds) override {
    events.push_back("schedule");
    delays.push_back(seconds);
  }
  void willHandleShowingUpdate(bool handle, const FeedItem&, const UpdateState& state) override {
    events.push_back(std::string("willHandleShowing ") + (handle ? "handle" : "gentle") +
                     (state.userInitiated ? " user" : " scheduled"));
    if (onHandleShowing) onHandleShowing();
  }
  void didReceiveUserAttentionForUpdate(const FeedItem&) override { events.push_back("attention"); }
  void willFinishUpdateSession() override { events.push_back("finish"); }
  void didAbortWithError(Updater&, const UpdateError& error) override {
    events.push_back("abort");
    errors.push_back(error);
  }
};

using Events = std::vector<std::string>;

class UpdaterTest : public ::testing::Test {
 protected:
  testsupport::UpdateFixture fixture;
  std::string key = fixture.makeKey("release");
  fs::path installed = fixture.dir / "installed" / "Kalvento.app";
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
  std::shared_ptr<defaults::UserDefaults> settings =
      std::make_shared<defaults::UserDefaults>(fixture.dir / "settings.plist", std::nullopt);
  std::shared_ptr<RecordingUserDriver> driver = std::make_shared<RecordingUserDriver>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::vector<fs::path> relaunched;
  // What the relaunch hook, which may end the process, finds when it runs.
  struct AtRelaunch {
    std::vector<std::string> besides;
    Events delegateEvents;
    Events driverEvents;
  };
  std::vector<AtRelaunch> atRelaunch;
  std::shared_ptr<Updater> updater;

  void SetUp() override {
    fixture.makeBundle(installed, "1.0", key, fixture.feedURL());
    updater = makeUpdater();
  }

  std::shared_ptr<Updater> makeUpdater() {
    UpdaterConfiguration configuration{.hostBundle = installed, .settings = settings, .scheduler = scheduler};
    configuration.systemVersion = [] { return std::string("14.5"); };
    configuration.relaunch = [this](const fs::path& bundle) {
      relaunched.push_back(bundle);
      atRelaunch.push_back({testsupport::UpdateFixture::besides(installed), delegate->events, driver->events()});
    };
    return Updater::create(configuration, driver, delegate, delegate);
  }

  // Publishes version `version` of the bundle, signed with `signingKey`.
  std::vector<uint8_t> release(const std::string& version, const std::string& signingKey = "release",
                               const std::string& downloadURL = "") {
    const fs::path app = fixture.dir / ("v" + version) / "Kalvento.app";
    fixture.makeBundle(app, version, key, fixture.feedURL());
    return fixture.publish(app, signingKey, downloadURL);
  }

  void finishSession() {
    ASSERT_TRUE(
        dispatch::RunLoop::main()->runUntil([&] { return !updater->sessionInProgress(); }, std::chrono::seconds(20)));
  }
  void waitFor(const std::string& driverEvent) {
    ASSERT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return driver->saw(driverEvent); }, std::chrono::seconds(20)))
        << driverEvent;
  }
};

TEST_F(UpdaterTest, OffersNothingWhenTheFeedIsNotNewer) {
  release("1.0");
  updater->checkForUpdates();
  finishSession();
  EXPECT_EQ(delegate->events, (Events{"feedURLString", "didNotFind", "schedule", "finish"}));
  EXPECT_EQ(driver->events(), (Events{"check", "not found", "dismiss"}));
  EXPECT_EQ(updater->lastUpdateCheckDate(), cf::Date::from(scheduler->now()));
  EXPECT_EQ(updater->lastSuccessfulUpdateCheckDate(), cf::Date::from(scheduler->now()));

  // An older release and one for a newer system are not offered either.
  release("0.9");
  const fs::path app = fixture.dir / "v3.0" / "Kalvento.app";
  fixture.makeBundle(app, "3.0", key, fixture.feedURL());
  fixture.publish(app, "release", "", {"--minimum-system-version", "15.0"});
  updater->checkForUpdatesInBackground();
  finishSession();
  EXPECT_EQ(delegate->events.back(), "finish");
  EXPECT_EQ(delegate->events[delegate->events.size() - 3], "didNotFind");
  EXPECT_EQ(driver->events().size(), 4u);  // a scheduled check shows nothing (only the dismiss)
}

TEST_F(UpdaterTest, InstallsAGoodUpdateAndTheNewVersionRuns) {
  release("2.0");
  fixture.server.setReply("/notes/2.0.html", {200, "<p>Better</p>"});
  updater->checkForUpdates();
  waitFor("found 2.0 user");
  waitFor("notes <p>Better</p>");
  driver->choose(UpdateChoice::install);
  finishSession();

  EXPECT_EQ(delegate->events, (Events{"feedURLString", "didFind 2.0", "schedule", "willHandleShowing handle user",
                                      "attention", "willRelaunch", "willInstall 2.0", "finish"}));
  EXPECT_EQ(driver->events(),
            (Events{"check", "found 2.0 user", "notes <p>Better</p>", "download", "installing", "dismiss"}));
  const auto archiveSize = fs::file_size(fixture.dir / "Kalvento-2.0.tar");
  EXPECT_GT(driver->lastProgress().first, 0u);
  EXPECT_LE(driver->lastProgress().first, archiveSize);
  EXPECT_EQ(driver->lastProgress().second, archiveSize);
  EXPECT_EQ(relaunched, std::vector<fs::path>{installed});
  EXPECT_EQ(testsupport::UpdateFixture::runBundle(installed), "Kalvento 2.0");
  // The relaunch may end the process at once: by then the old bundle is gone
  // and the session has finished.
  ASSERT_EQ(atRelaunch.size(), 1u);
  EXPECT_TRUE(atRelaunch[0].besides.empty());
  EXPECT_EQ(atRelaunch[0].delegateEvents.back(), "finish");
  EXPECT_EQ(atRelaunch[0].driverEvents.back(), "dismiss");
  EXPECT_TRUE(testsupport::UpdateFixture::besides(installed).empty());
}

TEST_F(UpdaterTest, ADownloadItCannotTrustInstallsNothingAndSaysWhy) {
  const std::string before = testsupport::UpdateFixture::snapshot(installed);
  fixture.makeKey("stranger");
  struct Case {
    const char* what;
    std::function<void()> publish;
    UpdateError::Stage stage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"tampered download",
       [&] {
         std::vector<uint8_t> archive = release("2.0");
         archive[archive.size() / 2] ^= 0x01;
         fixture.serveDownload(fixture.downloadPath("2.0"), archive);
       },
       UpdateError::Stage::verification, "the signature does not match the download"},
      {"signed with another key", [&] { release("2.0", "stranger"); }, UpdateError::Stage::verification,
       "the signature does not match the download"},
      {"truncated file",
       [&] {
         std::vector<uint8_t> archive = release("2.0");
         archive.resize(archive.size() / 2);
         fixture.serveDownload(fixture.downloadPath("2.0"), archive);
       },
       UpdateError::Stage::verification, "incomplete"},
      {"missing file", [&] { release("2.0", "release", fixture.server.origin() + "/gone.tar"); },
       UpdateError::Stage::download, "answered 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fixture.feedFile());
    c.publish();
    delegate->errors.clear();
    driver->autoChoice = UpdateChoice::install;
    updater->checkForUpdates();
    finishSession();
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].stage, c.stage);
    EXPECT_NE(delegate->errors[0].message.find(c.reason), std::string::npos) << delegate->errors[0].message;
    EXPECT_EQ(driver->lastError(), delegate->errors[0].message);
    EXPECT_FALSE(delegate->events.empty() || delegate->events.back() != "finish");
    EXPECT_EQ(testsupport::UpdateFixture::snapshot(installed), before);
    EXPECT_TRUE(testsupport::UpdateFixture::besides(installed).empty());
    EXPECT_TRUE(relaunched.empty());
  }
}

TEST_F(UpdaterTest, AFeedWithAHostileDownloadAddressOffersNothing) {
  const std::string before = testsupport::UpdateFixture::snapshot(installed);
  const std::string port = std::to_string(fixture.server.port());
  struct Case {
    std::string url;
    const char* reason;
  } cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd is refused"},
      {"http://updates.example.org/Kalvento-2.0.tar", "plain http is allowed only to this machine"},
      {"http://localhost:" + port + "/downloads/Kalvento-2.0.tar", "plain http only from the feed's own host"},
      {"ftp://127.0.0.1/Kalvento-2.0.tar", "only https URLs are loaded"},
      {"Kalvento-2.0.tar", "not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(fixture.feedFile());
    release("2.0", "release", c.url);
    fixture.server.clearRequests();
    delegate->errors.clear();
    updater->checkForUpdates();
    finishSession();
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].stage, UpdateError::Stage::check);
    EXPECT_NE(delegate->errors[0].message.find(c.reason), std::string::npos) << delegate->errors[0].message;
    EXPECT_FALSE(driver->saw("found 2.0 user"));
    EXPECT_EQ(fixture.server.requestCount(), 1u);  // the feed only
    EXPECT_EQ(testsupport::UpdateFixture::snapshot(installed), before);
    // Loaded, but it could not tell: no successful check to show.
    EXPECT_EQ(updater->lastUpdateCheckDate(), cf::Date::from(scheduler->now()));
    EXPECT_EQ(updater->lastSuccessfulUpdateCheckDate(), std::nullopt);
  }
}

TEST_F(UpdaterTest, SchedulesChecksDailyAndKeepsTheLastCheckDate) {
  release("1.0");
  updater->start();
  EXPECT_EQ(scheduler->pendingDelays(), std::vector<dispatch::Duration>{std::chrono::seconds(30)});
  scheduler->advance(std::chrono::seconds(30));
  finishSession();
  EXPECT_EQ(fixture.server.requestCount(), 1u);
  EXPECT_EQ(scheduler->pendingDelays(), std::vector<dispatch::Duration>{std::chrono::hours(24)});
  EXPECT_EQ(delegate->delays, (std::vector<double>{30, 86400}));

  // The next run of the program counts from the date kept in the settings.
  scheduler->advance(std::chrono::hours(1));
  auto again = makeUpdater();
  again->start();
  updater.reset();  // its schedule goes with it
  EXPECT_EQ(scheduler->pendingDelays(), std::vector<dispatch::Duration>{std::chrono::hours(23)});
}

TEST_F(UpdaterTest, ScheduledFindsWaitAsGentleRemindersAndSkippedVersionsStayQuiet) {
  release("2.0");
  delegate->gentle = true;
  updater->checkForUpdatesInBackground();
  // Nothing shows it: the session waits with the offer.
  ASSERT_TRUE(
      dispatch::RunLoop::main()->runUntil([&] { return delegate->events.size() >= 5; }, std::chrono::seconds(20)));
  // The order of the update wrapper's table.
  EXPECT_EQ(delegate->events, (Events{"feedURLString", "didFind 2.0", "supportsGentle", "schedule",
                                      "willHandleShowing gentle scheduled"}));
  EXPECT_FALSE(driver->saw("found 2.0 scheduled"));

  // Asked to check, it shows the waiting offer; the user's attention and
  // choice come from the user interface.
  updater->checkForUpdates();
  EXPECT_TRUE(driver->saw("found 2.0 scheduled"));
  EXPECT_EQ(delegate->events.back(), "willHandleShowing gentle scheduled");
  driver->giveAttention();
  driver->choose(UpdateChoice::skip);
  EXPECT_EQ(delegate->events.back(), "finish");
  EXPECT_EQ(delegate->events[delegate->events.size() - 2], "attention");

  updater->checkForUpdatesInBackground();
  finishSession();
  EXPECT_EQ(delegate->events[delegate->events.size() - 3], "didNotFind");
  updater->checkForUpdates();  // the user still gets it
  waitFor("found 2.0 user");
  driver->choose(UpdateChoice::remindLater);
  EXPECT_FALSE(updater->sessionInProgress());
}

TEST_F(UpdaterTest, CancellingTheDownloadInstallsNothingAndShowsNoError) {
  release("2.0");
  const std::string before = testsupport::UpdateFixture::snapshot(installed);
  driver->cancelDownloads = true;
  driver->autoChoice = UpdateChoice::install;
  updater->checkForUpdates();
  finishSession();
  EXPECT_EQ(driver->lastError(), "");
  EXPECT_TRUE(delegate->errors.empty());
  EXPECT_EQ(testsupport::UpdateFixture::snapshot(installed), before);
}

}  // namespace
