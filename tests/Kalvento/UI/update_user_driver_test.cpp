// The updater's dialogs under QT_QPA_PLATFORM=offscreen, their controls
// found and pressed by accessible name: the update-available window and its
// answers, release notes from a hostile server, the progress window, the
// alerts; then the real updater and update wrapper wired as the application
// wires them, against a feed server on 127.0.0.1, with the Dock badge and
// the notification recorded on a private session bus.
#include "Kalvento/UI/Update/UpdateUserDriver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>

#include <fstream>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/Update/UpdateWiring.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "platform/bundle/bundle.h"
#include "platform/defaults/defaults.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"
#include "tests/support/launcher_entry_recorder.h"
#include "tests/support/notification_server.h"
#include "Kalvento/utilities/NotificationDispatcher.h"
#include "tests/support/test_context.h"
#include "tests/support/update_fixture.h"

namespace {

namespace appkit = platform::appkit;
namespace update = platform::update;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::runUntil;
using update::UpdateChoice;

// Matches by accessible name, not by text or object name, and returns the first match; nullptr for
// a null window or no match.
QPushButton* buttonNamed(QWidget* window, const QString& name) {
  if (!window) return nullptr;
  for (auto* button : window->findChildren<QPushButton*>())
    if (button->accessibleName() == name) return button;
  return nullptr;
}

// Reads the label's accessible name, not its text. A label missing or hidden inside the window
// reads as an empty string, so the two cases look alike.
std::string labelText(QWidget* window, const char* objectName) {
  auto* label = window ? window->findChild<QLabel*>(objectName) : nullptr;
  return label && label->isVisibleTo(window) ? label->accessibleName().toStdString() : "";
}

// Plain text with the markup stripped; unlike the helpers above, window must not be null.
std::string notesText(QWidget* window) {
  auto* notes = window->findChild<QTextBrowser*>("updateReleaseNotes");
  return notes ? notes->toPlainText().toStdString() : "";
}

// Version and short version are the same. Passing an empty notes link gives an item without
// release notes.
update::FeedItem item(const std::string& version, const std::string& notes = "https://127.0.0.1/notes.html") {
  update::FeedItem result;
  result.version = version;
  result.shortVersion = version;
  result.releaseNotesLink = notes;
  result.enclosure = update::Enclosure{"https://127.0.0.1/Kalvento.tar", 3'400'000, "application/x-tar", "c2ln"};
  return result;
}

// What alerts said as they closed.
struct AlertRecord {
  std::vector<std::string> seen;
  AlertRecord() {
    // Sets the alerts' prompt delay to 10 ms for the test. The observer then records "message |
    // informative" for each alert.
    appkit::setPromptDelayForTesting(10ms);
    appkit::Alert::setObserver([this](const appkit::Alert& alert, appkit::ModalResponse) {
      seen.push_back(alert.messageText() + " | " + alert.informativeText());
    });
  }
  // The observer captures this, so it is removed here. Any queued answers are cleared so they
  // cannot leak into a later test.
  ~AlertRecord() {
    appkit::Alert::setObserver(nullptr);
    appkit::Alert::clearNextAnswers();
  }
};

class UpdateDialogs : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::guiApplication(); }
  // The name and current version that the texts quote, as in "(you have 1.0)".
  UpdateUserDriver driver{{"Kalvento", "1.0"}};
  std::vector<UpdateChoice> replies;
  int attention = 0;

  // Shows the offer with the given user-initiated flag. It then waits until the window is really
  // visible, so callers can find its controls.
  void offer(bool userInitiated, const update::FeedItem& offered = item("2.0")) {
    driver.showUpdateFound(
        offered, update::UpdateState{userInitiated}, [this] { ++attention; },
        [this](UpdateChoice choice) { replies.push_back(choice); });
    ASSERT_TRUE(runUntil([&] { return driver.updateWindow() && driver.updateWindow()->isVisible(); }));
  }
  // Off the screen: the driver's word for it is not enough.
  static bool gone(const QPointer<QWidget>& window) {
    // True once the widget is deleted (the QPointer goes null) or hidden.
    return runUntil([&] { return !window || !window->isVisible(); });
  }
};

TEST_F(UpdateDialogs, TheUpdateWindowSaysWhatIsNewAndAnswersOnceWithTheUsersChoice) {
  struct Case {
    const char* action;  // a button's accessible name, "close" or "escape"
    UpdateChoice choice;
  } cases[] = {
      {"Install", UpdateChoice::install},        {"Remind Me Later", UpdateChoice::remindLater},
      {"Skip This Version", UpdateChoice::skip}, {"close", UpdateChoice::remindLater},
      {"escape", UpdateChoice::remindLater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case starts a fresh offer on the same driver, so the replies of earlier cases are
    // dropped first.
    replies.clear();
    offer(true);
    QWidget* window = driver.updateWindow();
    // Taken before answering, because the driver's updateWindow() turns null afterwards while the
    // widget may still exist.
    QPointer<QWidget> shown(window);
    EXPECT_EQ(window->windowTitle(), "Software Update");
    EXPECT_EQ(labelText(window, "updateMessage"), "A new version of Kalvento is available!");
    EXPECT_EQ(labelText(window, "updateInformativeText"),
              "Kalvento 2.0 is now available (you have 1.0). Would you like to install it now?");
    EXPECT_EQ(notesText(window), "Loading the release notes…");
    ASSERT_NE(buttonNamed(window, "Install"), nullptr);
    // The default button, so Return chooses Install.
    EXPECT_TRUE(buttonNamed(window, "Install")->isDefault());
    const std::string action = c.action;
    if (action == "close") {
      window->close();
    } else if (action == "escape") {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(window, &escape);
    } else {
      buttonNamed(window, QString::fromStdString(action))->click();
    }
    // The driver forgets the window, the widget really leaves the screen, and exactly one choice
    // arrives.
    EXPECT_TRUE(runUntil([&] { return driver.updateWindow() == nullptr; }));
    EXPECT_TRUE(gone(shown));
    EXPECT_EQ(replies, std::vector<UpdateChoice>{c.choice});
    // The session ends after the answer: nothing answers twice.
    driver.dismissUpdateInstallation();
    EXPECT_EQ(replies.size(), 1u);
  }
}

TEST_F(UpdateDialogs, AScheduledFindWaitsForTheUserToTurnToIt) {
  offer(false);
  // The predicate is never true, so this only runs the event loop for 100 ms.
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(attention, 0);  // shown is not seen
  // The press goes to the notes viewport, a child widget, and still counts as the user turning to
  // the window.
  QWidget* notes = driver.updateWindow()->findChild<QTextBrowser*>("updateReleaseNotes")->viewport();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), notes->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(notes, &press);
  EXPECT_EQ(attention, 1);
  // Asking for the update again brings the window forward, as attention.
  driver.showUpdateInFocus();
  EXPECT_EQ(attention, 2);
  EXPECT_TRUE(replies.empty());
  // The session ends without an answer (another check took over).
  QPointer<QWidget> shown(driver.updateWindow());
  driver.dismissUpdateInstallation();
  EXPECT_TRUE(runUntil([&] { return driver.updateWindow() == nullptr; }));
  EXPECT_TRUE(gone(shown));
  EXPECT_TRUE(replies.empty());
}

TEST_F(UpdateDialogs, ReleaseNotesAreInertTextThatLoadsNothing) {
  // The server only counts requests: every remote resource in the notes points at its origin.
  testsupport::HttpServer server;
  const std::string origin = server.origin();
  // Files the notes name exist and could be read, were anything read.
  testsupport::TempDir files{"update-notes"};
  // Real readable files, so an empty resource below shows nothing was read rather than that the
  // read failed.
  QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((files.path() / "pixel.png").string()));
  std::ofstream(files.path() / "style.css") << "p { color: red }\n";
  const std::string image = "file://" + (files.path() / "pixel.png").string();
  const std::string style = "file://" + (files.path() / "style.css").string();
  offer(true);
  driver.showUpdateReleaseNotes(
      "<h3>Kalvento 2.0</h3><script>document.title='ran'</script>"
      "<link rel=\"stylesheet\" href=\"" +
      style +
      "\">"
      "<link rel=\"stylesheet\" href=\"" +
      origin +
      "/style.css\">"
      "<p>Cooler charging.<img src=\"" +
      origin +
      "/pixel.png\">"
      "<img src=\"" +
      image + "\"> <a href=\"" + origin +
      "/go\">More</a></p>"
      "<iframe src=\"" +
      origin + "/frame\"></iframe>");
  QWidget* window = driver.updateWindow();
  window->grab();  // laid out and painted: every resource it would load is asked for
  const std::string shown = notesText(window);
  EXPECT_NE(shown.find("Kalvento 2.0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Cooler charging."), std::string::npos) << shown;
  // "ran" would appear if the script ran or if its source were shown as text, so both are ruled
  // out.
  EXPECT_EQ(shown.find("ran"), std::string::npos) << shown;
  QTextDocument* document = window->findChild<QTextBrowser*>("updateReleaseNotes")->document();
  // The document holds no data for either file URL after layout and painting.
  EXPECT_TRUE(
      document->resource(QTextDocument::ImageResource, QUrl(QString::fromStdString(image))).toByteArray().isEmpty());
  EXPECT_TRUE(document->resource(QTextDocument::StyleSheetResource, QUrl(QString::fromStdString(style)))
                  .toByteArray()
                  .isEmpty());
  // Gives any request 200 ms to reach the server before the count is checked.
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(server.requestCount(), 0u);

  struct Case {
    std::function<void()> show;
    const char* text;
  } cases[] = {
      {[&] { driver.showUpdateReleaseNotes("Fixed: level < 5 % & more"); }, "Fixed: level < 5 % & more"},
      {[&] { driver.showUpdateReleaseNotesFailedToDownload("the server answered 404"); },
       "The release notes could not be loaded: the server answered 404."},
  };
  for (const Case& c : cases) {
    c.show();
    EXPECT_EQ(notesText(window), c.text);
  }
  driver.dismissUpdateInstallation();
  // An empty notes link shows a fixed placeholder instead of loading text.
  offer(true, item("2.0", ""));
  EXPECT_EQ(notesText(driver.updateWindow()), "This version comes without release notes.");
}

TEST_F(UpdateDialogs, TheProgressWindowFollowsDownloadExtractionAndInstallation) {
  int cancels = 0;
  driver.showUserInitiatedUpdateCheck();
  QWidget* window = driver.progressWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Updating Kalvento");
  EXPECT_EQ(labelText(window, "updateProgressTitle"), "Checking for updates…");
  // While checking there is nothing to stop, so Cancel is disabled.
  EXPECT_FALSE(buttonNamed(window, "Cancel")->isEnabled());

  driver.showDownloadInitiated([&] { ++cancels; });
  // Starting the download reuses the checking window.
  EXPECT_EQ(driver.progressWindow(), window);
  EXPECT_EQ(labelText(window, "updateProgressTitle"), "Downloading update…");
  driver.showDownloadProgress(1'700'000, 3'400'000);
  auto* bar = window->findChild<QProgressBar*>("updateProgressBar");
  EXPECT_EQ(bar->accessibleName(), "Progress");
  // 1.7 of 3.4 MB is half, checked without depending on the bar's range.
  EXPECT_EQ(bar->value() * 2, bar->maximum());
  // Decimal units: 1'700'000 bytes reads as 1.7 MB.
  EXPECT_EQ(labelText(window, "updateProgressDetail"), "1.7 MB of 3.4 MB");

  // Everything is in: the archive is checked and unpacked.
  driver.showDownloadProgress(3'400'000, 3'400'000);
  // Received equals expected (3.4 of 3.4 MB), so the title turns to extracting and Cancel stays
  // disabled.
  EXPECT_EQ(labelText(window, "updateProgressTitle"), "Extracting update…");
  EXPECT_EQ(labelText(window, "updateProgressDetail"), "3.4 MB downloaded");
  EXPECT_FALSE(buttonNamed(window, "Cancel")->isEnabled());
  driver.showInstallingUpdate();
  EXPECT_EQ(labelText(window, "updateProgressTitle"), "Installing update…");
  EXPECT_EQ(labelText(window, "updateProgressDetail"), "Kalvento starts again once the update is installed.");
  // Closing is ignored while installing, and no cancel is reported.
  window->close();  // cannot be stopped now
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(cancels, 0);
  QPointer<QWidget> shown(window);
  driver.dismissUpdateInstallation();
  EXPECT_TRUE(runUntil([&] { return driver.progressWindow() == nullptr; }));
  EXPECT_TRUE(gone(shown));

  // Cancel, and closing the window, stop a download once.
  for (const char* how : {"button", "close"}) {
    SCOPED_TRACE(how);
    cancels = 0;
    driver.showDownloadInitiated([&] { ++cancels; });
    window = driver.progressWindow();
    // An expected length of 0 means unknown, so the detail shows only the count: 1000 bytes reads
    // as 1.0 KB.
    driver.showDownloadProgress(1000, 0);  // no length known: a busy bar and the count
    EXPECT_EQ(labelText(window, "updateProgressDetail"), "1.0 KB");
    if (std::string(how) == "button") {
      buttonNamed(window, "Cancel")->click();
    } else {
      window->close();
    }
    // A second stop after the first must not call the cancel callback again.
    buttonNamed(window, "Cancel")->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(labelText(window, "updateProgressTitle"), "Cancelling…");
    // After cancelling, progress reports leave the title unchanged.
    driver.showDownloadProgress(2000, 3000);  // late reports change nothing
    EXPECT_EQ(labelText(window, "updateProgressTitle"), "Cancelling…");
    driver.dismissUpdateInstallation();
    EXPECT_TRUE(runUntil([&] { return driver.progressWindow() == nullptr; }));
  }
}

TEST_F(UpdateDialogs, ErrorsAndNothingNewerComeAsAlertsAfterTheCheckWindowCloses) {
  AlertRecord alerts;
  // One answer is queued for each of the two alerts this test expects.
  appkit::Alert::setNextAnswer({});
  appkit::Alert::setNextAnswer({});
  driver.showUserInitiatedUpdateCheck();
  QPointer<QWidget> checking(driver.progressWindow());
  // The error closes the checking window first; only then does the alert appear.
  driver.showUpdaterError("Update check failed: the feed answered 500.");
  EXPECT_TRUE(runUntil([&] { return driver.progressWindow() == nullptr; }));
  EXPECT_TRUE(gone(checking));
  driver.showUserInitiatedUpdateCheck();
  driver.showUpdateNotFound();
  // Both alerts closed, in order: the error, then nothing newer.
  ASSERT_TRUE(runUntil([&] { return alerts.seen.size() == 2; }));
  EXPECT_EQ(alerts.seen, (std::vector<std::string>{
                             "Update Error! | Update check failed: the feed answered 500.",
                             "You're up to date! | Kalvento 1.0 is currently the newest version available.",
                         }));
  EXPECT_TRUE(runUntil([&] { return driver.progressWindow() == nullptr; }));
}

TEST(UpdateByteCount, ReadsAsAPersonWritesIt) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},        {1, "1 byte"},           {999, "999 bytes"},      {1000, "1.0 KB"},
      {1'740'000, "1.7 MB"}, {99'940, "99.9 KB"},     {99'960, "100 KB"},      {999'999, "1.0 MB"},
      {3'400'000, "3.4 MB"}, {512'000'000, "512 MB"}, {UINT64_MAX, "18.4 EB"},
  };
  // Worked cases: 1 is singular; 99'960 rounds to 100 and drops the decimal; 999'999 rounds up
  // into MB; UINT64_MAX is about 1.84 × 10^19, so 18.4 EB.
  for (const Case& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

// The update wrapper with the application's wiring: the appkit application
// object, the launcher-entry badge, the dispatcher's notification and these
// dialogs, against real updates.
class UpdateWiringTest : public ::testing::Test {
 protected:
  testsupport::PrivateBus bus;
  testsupport::LauncherEntryRecorder badges;
  // Members start in declaration order, so the bus exists before the server is given its address.
  // Likewise the fixture exists before key, installed and defaults use it.
  testsupport::NotificationServer notifications{bus.address()};
  testsupport::UpdateFixture fixture;
  std::string key = fixture.makeKey("release");
  fs::path installed = fixture.dir / "installed" / "Kalvento.app";
  // Scheduled checks happen only when the test advances this scheduler.
  std::shared_ptr<update::ManualScheduler> scheduler = std::make_shared<update::ManualScheduler>();
  std::shared_ptr<QNUserDefaults> defaults = std::make_shared<QNUserDefaults>(
      std::make_shared<platform::defaults::UserDefaults>(fixture.dir / "settings.plist", std::nullopt));
  std::vector<fs::path> relaunched;
  testsupport::TestContext context;
  std::unique_ptr<UpdateHelper> helper;
  UpdateHelper::Environment environment;

  void SetUp() override {
    testsupport::guiApplication();
    appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
    // The installed bundle is version 1.0, signed with the fixture key and pointing at the
    // fixture's feed.
    fixture.makeBundle(installed, "1.0", key, fixture.feedURL());
    platform::bundle::setMainBundlePath(installed);
    context->defaults = defaults;
    context->mainBundle = platform::bundle::mainBundle();
    context->notificationDispatcher = NotificationDispatcher::shared();
    // Built as the application builds it, then given the test scheduler and defaults. Relaunches
    // are recorded instead of performed and session events are dropped. The helper is created only
    // after these changes.
    environment = applicationUpdateEnvironment(*context);
    environment.scheduler = scheduler;
    environment.defaults = defaults;
    environment.updater.hostBundle = installed;
    environment.updater.relaunch = [this](const fs::path& bundle) { relaunched.push_back(bundle); };
    environment.sessionEvents = [](const std::string&) {};
    helper = std::make_unique<UpdateHelper>(environment);
  }
  void TearDown() override {
    // The helper goes first, while the main bundle path it was built with is still set.
    helper.reset();
    platform::bundle::setMainBundlePath({});
    // Restored because the scheduled-find test switches the policy to regular.
    appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
  }

  // Valid only because the application wiring installs an UpdateUserDriver as the user driver.
  UpdateUserDriver& driver() { return static_cast<UpdateUserDriver&>(*environment.userDriver); }
  // Builds a bundle of the given version with the same key and feed, and publishes it under
  // "release". Returns the published bytes.
  std::vector<uint8_t> release(const std::string& version) {
    const fs::path app = fixture.dir / ("v" + version) / "Kalvento.app";
    fixture.makeBundle(app, version, key, fixture.feedURL());
    return fixture.publish(app, "release");
  }
  QPushButton* install() {
    // Up to 20 s for the real check, feed fetch and window to appear; nullptr if they do not.
    if (!runUntil([&] { return driver().updateWindow() && driver().updateWindow()->isVisible(); }, 20s)) return nullptr;
    return buttonNamed(driver().updateWindow(), "Install");
  }
};

TEST_F(UpdateWiringTest, InstallPressedInTheWindowSwapsInTheNewVersion) {
  release("2.0");
  fixture.server.setReply("/notes/2.0.html", {200, "<h3>New</h3><p>Cooler charging.</p>"});
  helper->updaterController()->checkForUpdates();
  QPushButton* button = install();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(labelText(driver().updateWindow(), "updateInformativeText"),
            "Kalvento 2.0 is now available (you have 1.0). Would you like to install it now?");
  // The heading and the paragraph become separate lines of plain text.
  EXPECT_TRUE(runUntil([&] { return notesText(driver().updateWindow()) == "New\nCooler charging."; }, 20s))
      << notesText(driver().updateWindow());
  button->click();
  // Once the session ends, the recorded relaunch names the installed path and running that bundle
  // reports the new version.
  ASSERT_TRUE(runUntil([&] { return !helper->updater()->sessionInProgress(); }, 20s));
  EXPECT_EQ(relaunched, std::vector<fs::path>{installed});
  EXPECT_TRUE(helper->wantsApplicationRelaunch());
  EXPECT_EQ(testsupport::UpdateFixture::runBundle(installed), "Kalvento 2.0");
  EXPECT_TRUE(runUntil([&] { return !driver().updateWindow() && !driver().progressWindow(); }));
}

TEST_F(UpdateWiringTest, ATamperedDownloadSaysWhyInAnAlertAndInstallsNothing) {
  AlertRecord alerts;
  std::vector<uint8_t> bytes = release("2.0");
  // Flips one bit in the middle of the published archive, and serves the changed bytes as the
  // download.
  bytes[bytes.size() / 2] ^= 0x01;
  fixture.serveDownload(fixture.downloadPath("2.0"), bytes);
  // A snapshot taken before the update, compared after it to show the installed bundle did not
  // change.
  const std::string before = testsupport::UpdateFixture::snapshot(installed);
  helper->updaterController()->checkForUpdates();
  QPushButton* button = install();
  ASSERT_NE(button, nullptr);
  button->click();
  appkit::Alert::setNextAnswer({});
  ASSERT_TRUE(runUntil([&] { return alerts.seen.size() == 1; }, 20s));
  // rfind from position 0 returning 0 means the record starts with this prefix.
  EXPECT_EQ(alerts.seen[0].rfind("Update Error! | The update was not installed: ", 0), 0u) << alerts.seen[0];
  EXPECT_EQ(testsupport::UpdateFixture::snapshot(installed), before);
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(driver().progressWindow(), nullptr);
}

TEST_F(UpdateWiringTest, AScheduledFindShowsTheDockTileThenTheBadgeAndTheNotification) {
  release("2.0");
  scheduler->advance(30s);  // the first scheduled check
  ASSERT_NE(install(), nullptr);
  // A scheduled find shows the Dock tile (regular policy) at once, before any notification.
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::regular);
  EXPECT_EQ(notifications.calls().size(), 0u);

  // 1.5 s later the notification is posted and the badge shows a count of 1.
  scheduler->advance(1500ms);
  ASSERT_TRUE(notifications.waitForCalls(1));
  EXPECT_EQ(notifications.calls()[0].summary, "Update Available");
  EXPECT_EQ(notifications.calls()[0].body, "Click to download the latest version of Kalvento.");
  ASSERT_TRUE(testsupport::eventually([&] { return badges.badges().size() == 1; }, 10s));
  EXPECT_EQ(badges.badges()[0].count, 1);
  EXPECT_TRUE(badges.badges()[0].visible);

  // The user turns to the window: the badge and the Dock tile go.
  QWidget* window = driver().updateWindow();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), window->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // A press on the window counts as attention: the badge is hidden and the policy goes back to
  // accessory.
  QApplication::sendEvent(window, &press);
  ASSERT_TRUE(testsupport::eventually([&] { return badges.badges().size() == 2; }, 10s));
  EXPECT_FALSE(badges.badges()[1].visible);
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::accessory);
  // Remind Me Later ends the session without installing, so nothing is relaunched.
  buttonNamed(window, "Remind Me Later")->click();
  ASSERT_TRUE(runUntil([&] { return !helper->updater()->sessionInProgress(); }, 20s));
  EXPECT_TRUE(relaunched.empty());
}

}  // namespace
