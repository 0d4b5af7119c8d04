// The alert catalogue, its answers and the settings its boxes write, the
// sleep notices, the helper installation flow against a recording helper
// service, the optimised-charging alert and bringing the application to the
// front; under QT_QPA_PLATFORM=offscreen, answered in advance or clicked.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/OptimizedBatteryChargingAlert.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/main_loop.h"
#include "platform/bundle/bundle.h"
#include "platform/cf/plist.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNLoginItem.h"
#include "tests/support/fake_charging_controller.h"
#include "tests/support/fake_helper.h"
#include "tests/support/gui.h"
#include "tests/support/test_context.h"

namespace {

namespace appkit = platform::appkit;
namespace cf = platform::cf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appkit::Alert;
using testsupport::alertButton;
using testsupport::runUntil;
using testsupport::whenAlertShows;

// What an alert showed.
struct Shown {
  std::string title;
  std::string text;
  // The alert style cast to long, so the expected values compare as plain numbers; with the AppKit
  // numbering, warning is 0, informational 1 and critical 2, which the showAlert cases below bear
  // out.
  long style;
  std::vector<std::string> buttons;
  // Whether the alert carries the suppression check box, the "box" the other cases tick or leave.
  bool suppression;
  // The defaulted comparison covers every field, so one EXPECT_EQ checks the whole alert at once.
  bool operator==(const Shown&) const = default;
};

// Lets gtest print a Shown when a comparison fails, for example: "Given" style 2 buttons "OK":
// Given text, with " with box" added when the check box is shown.
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  out << "\"" << shown.title << "\" style " << shown.style << " buttons";
  for (const auto& button : shown.buttons) out << " \"" << button << "\"";
  return out << (shown.suppression ? " with box" : "") << ": " << shown.text;
}

// Stands in as the process-wide URL opener and keeps each URL instead of opening it, so a case can
// prove that nothing went through the process's opener.
class Recorder final : public platform::workspace::URLOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// The module tag handed to the KalventoError values the fake helper service returns.
constexpr std::string_view kModule = "AlertsTest";

class Alerts : public testing::Test {
 protected:
  // Runs once, before any case of the suite, and sets the process-wide state that every case
  // shares: the GUI application, the simulated machine and the system version.
  static void SetUpTestSuite() {
    testsupport::guiApplication();
    // What asks the machine (error lines report it) asks a simulated Mac here.
    setenv("KALVENTO_MACHINE", "profile:macbook-air-m2", 1);
    // The system version is read once per run: 14.1 here.
    testsupport::useSystemVersion("14.1");
  }

  // Resets everything one case can leave behind for the next; AnswersAndTheSettingsTheBoxesStore
  // and FailedInstallsSwitchChargeControlOff also call it between their own sub-cases.
  void SetUp() override {
    // Drops answers queued by an earlier case so the next alert takes only this case's answer.
    Alert::clearNextAnswers();
    // Records every alert as it is shown; onMain stays true only while each alert so far was shown
    // on the main thread.
    Alert::setObserver([this](const Alert& alert, appkit::ModalResponse) {
      shown.push_back({alert.messageText(), alert.informativeText(), static_cast<long>(alert.alertStyle()),
                       alert.buttonTitles(), alert.showsSuppressionButton()});
      // An alert with no cancel button gives an empty optional, recorded as "(none)".
      const auto cancel = alert.cancelButtonIndex();
      escapes.push_back(cancel ? alert.buttonTitles().at(*cancel) : "(none)");
      onMain = onMain && platform::dispatch::isMainThread();
    });
    // With no delay a queued prompt runs on the next pass of the event loop, so promptsDone
    // returns quickly; TearDown puts the normal delay back.
    appkit::setPromptDelayForTesting(0ms);
    // Cleared so that a recorded exit can only come from the case now running.
    testsupport::recordedExits().clear();
    // Routes opens through the process opener to the recorder; the alerts under test are expected
    // to use the context's opener instead.
    platform::workspace::setURLOpener(recorder);
    // The context hands the alerts the shared settings and the fake helper service, so install and
    // remove calls land in service->calls.
    context->defaults = QNUserDefaults::shared();
    context->helperService = service;
    Logger::setEnabledTypes({"ERROR"});
    // Every setting back to its default: the settings file holds nothing.
    auto defaults = QNUserDefaults::shared();
    // Only keys in the registration table are removed; synchronize then writes the empty store, so
    // written() starts from an empty dictionary.
    for (const auto& [key, value] : defaults->registrationTable()) defaults->store().removeObject(key);
    defaults->store().synchronize();
    // Launch at login off, so the install flow still has a reason to ask about it.
    QNLoginItem::sharedLoginItem().setStartAtLogin(false);
    // As the application delegate does: the controller follows the setting.
    defaults->setDelegate(settings);
  }

  // The delegate is detached before anything else, so later settings writes no longer reach this
  // case's controller.
  void TearDown() override {
    QNUserDefaults::shared()->setDelegate({});
    Alert::setObserver(nullptr);
    // A leftover answer means an expected alert never showed; the queue is cleared afterwards so
    // the failure does not spill into the next case.
    EXPECT_EQ(Alert::pendingAnswers(), 0u) << "every answer given was asked for";
    Alert::clearNextAnswers();
    appkit::setPromptDelayForTesting(appkit::kPromptDelay);
    platform::workspace::setURLOpener(nullptr);
    Logger::setEnabledTypes({});
  }

  // What the settings file holds: only what was written.
  static cf::Dictionary written() {
    // The file backing the shared settings store.
    const auto file = QNUserDefaults::shared()->store().file();
    // No file counts as nothing written, so a case that stores nothing compares equal to an empty
    // Dictionary.
    if (!fs::exists(file)) return {};
    return *cf::readPlistFile(file).asDictionary();
  }

  // Queues the reply the next alert takes instead of waiting for a click; suppress ticks its check
  // box.
  static void answer(appkit::ModalResponse response, bool suppress = false) {
    Alert::setNextAnswer({response, suppress});
  }
  // Pumps the event loop until no prompt is queued and no modal is running; cases assert its
  // result before reading shown.
  static bool promptsDone() {
    return runUntil([] { return appkit::pendingPrompts() == 0 && !appkit::modalIsRunning(); });
  }

  std::vector<Shown> shown;
  // Kept apart from shown so the Escape test can compare one list of button titles.
  std::vector<std::string> escapes;  // the button Escape presses, per alert shown
  bool onMain = true;
  // Shared, because SetUp hands the same object to setURLOpener while the case still reads its
  // list.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Records the helper calls by name and returns the errors a case sets.
  std::shared_ptr<testsupport::FakeHelperService> service = std::make_shared<testsupport::FakeHelperService>();
  testsupport::TestContext context;
  testsupport::FakeChargingController controller;
  // Built from a reference to controller; members are constructed in declaration order, so
  // controller, declared just above, already exists.
  std::shared_ptr<ChargeControlSettingFollower> settings = std::make_shared<ChargeControlSettingFollower>(controller);
};

// --- the catalogue ------------------------------------------------------------------

TEST_F(Alerts, EveryAlertShowsItsTitleTextStyleButtonsAndBox) {
  // One alert: how to show it and exactly what it must display.
  struct Case {
    const char* name;
    std::function<void()> show;
    Shown expected;
  };
  const std::string notAMacBook =
      "It looks like you are running Kalvento on a Mac other than a MacBook. Kalvento is specifically designed to be "
      "used on MacBooks and won't be of much help on your Mac.";
  // Styles: showAlert passes critical and expects 2; showAlertOnMainThread passes warning and
  // expects 0.
  const std::vector<Case> cases{
      {"showNotAMacBookAlert", showNotAMacBookAlert, {"Not running on a MacBook!", notAMacBook, 0, {"Quit"}, false}},
      {"showAlert",
       [] { showAlert("Given", "Given text", NSAlertStyle::critical); },
       {"Given", "Given text", 2, {"OK"}, false}},
      {"showAlertOnMainThread",
       [] { showAlertOnMainThread("Later", "Later text", NSAlertStyle::warning); },
       {"Later", "Later text", 0, {"OK"}, false}},
      {"askUserToContinueOnUnknownMacBook",
       [this] { askUserToContinueOnUnknownMacBook(*context->defaults); },
       {"Unknown MacBook",
        "You appear to be running Kalvento on an unknown MacBook. However, Kalvento still seems to be able to control "
        "charging.",
        0,
        {"Continue", "Quit"},
        true}},
      {"askUserToLaunchAtLogin",
       [this] { askUserToLaunchAtLogin(*context->defaults); },
       {"Lauch Kalvento on Startup?",
        "To control battery charging, Kalvento needs to be running, continuously. It is highly recommended to "
        "starting Kalvento automatically on startup. You can change the startup behavior any time in the Kalvento "
        "preferences.",
        1,
        {"Launch at Login", "Skip"},
        true}},
      {"showRuntimeSupportRequiredAlert",
       [this] { showRuntimeSupportRequiredAlert(*context->urlOpener); },
       {"Runtime Support Required",
        "The Helper App requires Apple's Swift 5 Runtime Support for Command Line Tools, which is not installed on "
        "your Mac. Please download and install it from https://support.apple.com/kb/DL1998, then install the Helper "
        "App again.",
        1,
        {"Download", "Cancel"},
        false}},
      {"showContinueChargingNotice",
       [this] { showContinueChargingNotice(context->defaults); },
       {"Continue Charging",
        "Charging has been paused during sleep. Please, don't manually put your MacBook to sleep while charging. "
        "Pausing is indicated by a flashing orange LED on your MagSafe charging adapter.",
        1,
        {"OK"},
        true}},
      {"showChargeControlContinuedNotice",
       [this] { showChargeControlContinuedNotice(80, context->defaults); },
       {"Charge Control Continued",
        "Kalvento can not control charging during system sleep. Please, don't manually put your MacBook to sleep "
        "while charging. Charging has been continued. This may cause the battery to be charged above 80%. To prevent "
        "this, you can choose to stop charging while your Mac is asleep from the settings.",
        1,
        {"OK"},
        true}},
      {"askUserToPreventSleepWhileDischarging",
       [this] { askUserToPreventSleepWhileDischarging(*context->defaults); },
       {"Sleep will be Prevented",
        "Discharging in clamshell mode requires that sleep is prevented. If you continue, you will not be able to put "
        "your Mac to sleep until discharging is complete or manually disabled.",
        1,
        {"Prevent Sleep", "Cancel"},
        true}},
      {"askUserToRemoveHelper",
       [] { askUserToRemoveHelper(); },
       {"Remove Helper App?",
        "Continuing will completely remove the Helper App will from your system. Kalvento will not be able to control "
        "battery charging anymore.",
        1,
        {"Remove", "Cancel"},
        false}},
      {"showHelperRemovedAlert",
       showHelperRemovedAlert,
       {"Uninstallation Successfull",
        "The Kalvento Helper App was successfully removed from your system. Kalvento can no loger control battery "
        "charging.",
        1,
        {"OK"},
        false}},
      {"showHelperRemovalFailedAlert",
       [] { showHelperRemovalFailedAlert(); },
       {"Removing Helper App Failed", "The Kalvento Helper App could not be removed successfully.", 2, {"OK"}, false}},
      {"askUserToInstallHelper",
       [this] { askUserToInstallHelper(controller, *context); },
       {"Install Helper App?",
        "The installation of a Helper App is required to control battery charging.",
        1,
        {"Install", "Skip"},
        false}},
      {"OptimizedBatteryChargingAlert",
       [this] { OptimizedBatteryChargingAlert(*context).present(); },
       {"Optimised Battery Charging",
        "Kalvento noticed that 'Optimised Battery Charging' is enabled, which may interfere with Kalvento's 'Charge "
        "Control'. Please disable 'Optimised Battery Charging' to avoid unexpected behaviour.",
        0,
        {"Continue"},
        true}},
  };
  // Each case answers, shows and is checked on its own; shown is emptied first so size 1 means
  // exactly one alert per call.
  for (const Case& c : cases) {
    shown.clear();
    // The last button: nothing is installed, nothing is opened.
    answer(appkit::kAlertFirstButtonReturn + static_cast<long>(c.expected.buttons.size()) - 1);
    c.show();
    // Asynchronous prompts such as the sleep notices only show once the loop has run.
    ASSERT_TRUE(promptsDone()) << c.name;
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown.front(), c.expected) << c.name;
  }
  // Checked after the loop, because the observer clears onMain if any alert in the catalogue was
  // shown off the main thread.
  EXPECT_TRUE(onMain);
  // The context's opener saw nothing, so "Download" was not pressed.
  EXPECT_TRUE(context.urls->opened.empty());
  EXPECT_TRUE(recorder->opened.empty());
  // No install or remove reached the fake service, because every install alert was answered with
  // "Skip".
  EXPECT_TRUE(service->calls.empty());
}

// Escape answers as the negative button: "Cancel", a "Skip" that declines,
// or the only button. "Unknown MacBook" has none: "Quit" would end the
// program on a stray key.
TEST_F(Alerts, EscapePressesTheNegativeOrOnlyButton) {
  // Each alert paired with the title of the button its Escape key would press, or "(none)".
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {showNotAMacBookAlert, "Quit"},
      {[] { showAlert("Given", "Given text", NSAlertStyle::critical); }, "OK"},
      {[this] { askUserToContinueOnUnknownMacBook(*context->defaults); }, "(none)"},
      {[this] { askUserToLaunchAtLogin(*context->defaults); }, "Skip"},
      {[this] { showRuntimeSupportRequiredAlert(*context->urlOpener); }, "Cancel"},
      {[this] { showContinueChargingNotice(context->defaults); }, "OK"},
      {[this] { askUserToPreventSleepWhileDischarging(*context->defaults); }, "Cancel"},
      {[] { askUserToRemoveHelper(); }, "Cancel"},
      {[] { showHelperRemovalFailedAlert("The reason given: the script ended with status 1"); }, "OK"},
      {[] { showHelperInstallationFailedAlert("The reason given: the script ended with status 1"); }, "OK"},
      {[] { showCannotOpenAlert("https://kalvento.quorvantis.de/help/", "Could not open a URL"); }, "OK"},
      {[this] { askUserToInstallHelper(controller, *context); }, "Skip"},
      {[this] { OptimizedBatteryChargingAlert(*context).present(); }, "Continue"},
  };
  // Built in the same order as the cases, so every show must produce exactly one alert or the two
  // lists shift apart.
  std::vector<std::string> expected;
  for (const auto& [show, escape] : cases) {
    // The second-button reply keeps the install and remove alerts from acting; the Escape button
    // is read from the alert when it is shown, whatever the reply.
    answer(appkit::kAlertSecondButtonReturn);
    show();
    ASSERT_TRUE(promptsDone());
    expected.push_back(escape);
  }
  EXPECT_EQ(escapes, expected);
}

// The install alert's text and first button depend on the controller's broken and outdated flags.
TEST_F(Alerts, TheInstallAlertNamesTheStateOfTheHelper) {
  struct Case {
    bool broken, outdated;
    const char* text;
    const char* button;
  };
  // Broken takes precedence: broken and outdated together still read as broken, with "Install";
  // only outdated alone gives "Update".
  for (const Case& c :
       {Case{true, false, "Your Helper App installation is broken and needs to be reinstalled.", "Install"},
        Case{true, true, "Your Helper App installation is broken and needs to be reinstalled.", "Install"},
        Case{false, true, "Your Helper App installation needs to be updated.", "Update"}}) {
    shown.clear();
    controller.broken = c.broken;
    controller.outdated = c.outdated;
    // "Skip" is the second button; even then askUserToInstallHelper answers true.
    answer(appkit::kAlertSecondButtonReturn);
    EXPECT_TRUE(askUserToInstallHelper(controller, *context));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().text, c.text);
    EXPECT_EQ(shown.front().buttons, (std::vector<std::string>{c.button, "Skip"}));
  }
}

// --- answers and what the boxes store --------------------------------------------------

TEST_F(Alerts, AnswersAndTheSettingsTheBoxesStore) {
  // One answer to one question: the reply, the box, what the call returns and the exact keys left
  // in the settings file.
  struct Case {
    const char* name;
    std::function<bool()> ask;
    appkit::ModalResponse response;
    bool suppress;
    bool result;
    std::map<std::string, cf::Value> stored;
  };
  auto& defaults = *context->defaults;
  auto unknownMacBook = [&] { return askUserToContinueOnUnknownMacBook(defaults); };
  auto launchAtLogin = [&] { return askUserToLaunchAtLogin(defaults); };
  auto preventSleep = [&] { return askUserToPreventSleepWhileDischarging(defaults); };
  // 1000 is the first button and 1001 the second. A ticked box stores a key only for some answers:
  // "quit, box" stores nothing, while "skip, box" still stores DefaultsAskToLaunchAtLoginV2Key
  // false.
  const std::vector<Case> cases{
      {"continue, box", unknownMacBook, 1000, true, true, {{"DefaultsHideNotAMacBookAlertKey", true}}},
      {"continue", unknownMacBook, 1000, false, true, {}},
      {"quit, box", unknownMacBook, 1001, true, false, {}},
      {"launch", launchAtLogin, 1000, false, true, {}},
      {"launch, box", launchAtLogin, 1000, true, true, {{"DefaultsAskToLaunchAtLoginV2Key", false}}},
      {"skip, box", launchAtLogin, 1001, true, false, {{"DefaultsAskToLaunchAtLoginV2Key", false}}},
      {"prevent", preventSleep, 1000, false, true, {}},
      {"cancel, box", preventSleep, 1001, true, false, {{"DefaultsDontAskToPreventSleepWhenDischarginKey", true}}},
      {"remove", askUserToRemoveHelper, 1000, false, true, {}},
      {"keep", askUserToRemoveHelper, 1001, false, false, {}},
      {"sleep notice, box",
       [this] {
         // The notice returns nothing, so the lambda answers true to fit the shape of the case.
         showContinueChargingNotice(context->defaults);
         return true;
       },
       1000,
       true,
       true,
       {{"DefaultsTellUserNotToPutMacBookToSleepKey", false}}},
      {"optimised charging",
       [this] { return OptimizedBatteryChargingAlert(*context).present(), true; },
       1000,
       false,
       true,
       {}},
      {"optimised charging, box",
       [this] { return OptimizedBatteryChargingAlert(*context).present(), true; },
       1000,
       true,
       true,
       {{"DefaultsDontAskToDisableOptimisedBatteryChargingKey", true}}},
  };
  // Each answer starts from an empty settings file, so written() shows only what that answer
  // stored.
  for (const Case& c : cases) {
    // Runs the fixture's reset again, which empties the settings file between answers; the
    // observer and delegate are set up anew.
    SetUp();
    answer(c.response, c.suppress);
    EXPECT_EQ(c.ask(), c.result) << c.name;
    ASSERT_TRUE(promptsDone());
    cf::Dictionary expected;
    for (const auto& [key, value] : c.stored) expected.set(key, value);
    // The whole file is compared, so a key written by mistake fails the case as well.
    EXPECT_EQ(written(), expected) << c.name;
  }
}

TEST_F(Alerts, NotRunningOnAMacBookEndsTheProgram) {
  // The only button, "Quit".
  answer(appkit::kAlertFirstButtonReturn);
  showNotAMacBookAlert();
  // The exit is recorded with status 0 instead of ending the test process.
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
}

TEST_F(Alerts, DownloadOpensTheRuntimeSupportPage) {
  answer(appkit::kAlertFirstButtonReturn);
  // "Download" opens kRuntimeSupportDownloadURL through the opener passed in.
  showRuntimeSupportRequiredAlert(*context->urlOpener);
  EXPECT_EQ(context.urls->opened, std::vector<std::string>{std::string(kRuntimeSupportDownloadURL)});
  EXPECT_TRUE(recorder->opened.empty()) << "not through the process's opener";
}

// --- the sleep notices -------------------------------------------------------------------

TEST_F(Alerts, ASecondChargeControlContinuedNoticeWhileOneIsUpIsDropped) {
  // Replaces the fixture's observer, so here the alerts are counted by title and shown stays
  // empty.
  int continued = 0, paused = 0;
  Alert::setObserver([&](const Alert& alert, appkit::ModalResponse) {
    if (alert.messageText() == "Charge Control Continued") ++continued;
    if (alert.messageText() == "Continue Charging") ++paused;
  });
  // The callback runs while the first notice is on screen, so the two calls inside it meet an open
  // notice.
  whenAlertShows([&](QDialog& first) {
    showChargeControlContinuedNotice(80, context->defaults);  // dropped: one is on screen
    showContinueChargingNotice(context->defaults);            // the other notice comes after it
    EXPECT_TRUE(chargeControlContinuedNoticeIsShowing());
    // Closing the first lets the queued "Continue Charging" notice show, which the nested callback
    // then closes.
    alertButton(first, 0)->click();
    whenAlertShows([&](QDialog& second) {
      EXPECT_EQ(second.findChild<QLabel*>("alertMessage")->text(), "Continue Charging");
      alertButton(second, 0)->click();
    });
  });
  // Shows the first notice, which starts the sequence above; promptsDone then waits for both
  // notices to close.
  showChargeControlContinuedNotice(80, context->defaults);
  ASSERT_TRUE(promptsDone());
  // A count of 1 proves the dropped notice was not queued for later.
  EXPECT_EQ(continued, 1);
  EXPECT_EQ(paused, 1);
  EXPECT_FALSE(chargeControlContinuedNoticeIsShowing());
  EXPECT_FALSE(continueChargingNoticeIsShowing());

  // Once closed, the next one shows.
  answer(appkit::kAlertFirstButtonReturn);
  // Nothing is on screen now, so this one shows even though the percentage differs.
  showChargeControlContinuedNotice(75, context->defaults);
  ASSERT_TRUE(promptsDone());
  EXPECT_EQ(continued, 2);
}

TEST_F(Alerts, NoticesAndAlertsFromOtherThreadsComeOnTheMainThread) {
  // One answer for each of the two alerts the thread asks for.
  answer(appkit::kAlertFirstButtonReturn);
  answer(appkit::kAlertFirstButtonReturn);
  // Both calls return on the worker thread; the alerts appear only once the main loop runs, which
  // runUntil drives until two are recorded.
  std::thread([this] {
    showAlertOnMainThread("From a thread", "Text", NSAlertStyle::informational);
    showContinueChargingNotice(context->defaults);
  }).join();
  ASSERT_TRUE(runUntil([&] { return shown.size() == 2; }));
  EXPECT_TRUE(onMain);
}

// --- settings that cannot be saved ---------------------------------------------------

// A folder that refuses writes: mode bits for a user; for root, who ignores
// them, a read-only bind mount seen only by this thread's own mount
// namespace. Answers the reason the system gives, or nothing when it cannot.
std::optional<std::string> makeReadOnly(const fs::path& folder) {
  // A user other than root is held back by the mode bits: owner read and execute, no write.
  if (geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return "Permission denied";
  }
  // Static, so the unshare is tried once per process at the first call as root; MS_PRIVATE keeps
  // the mounts made here from reaching the parent namespace.
  static const bool ownNamespace =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // Binding the folder onto itself makes it a mount point, which the read-only remount below
  // needs.
  if (!ownNamespace || ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return std::nullopt;
  return "Read-only file system";
}

// A save that failed was only logged: the change was lost at the next start
// without a word. Now the first failure of a run is told, as a prompt (never
// inside the write, which may run in another modal's loop), naming the
// folder and the reason; later failures of the run stay in the log.
TEST_F(Alerts, SettingsThatCannotBeSavedAreToldOncePerRun) {
  // Each way of spoiling the folder returns the reason the alert must name, or nullopt when the
  // spoiling could not be done.
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"a file in place of the folder",
       [](const fs::path& folder) {
         // A plain file at the folder's path, so the folder can't be created.
         std::ofstream(folder) << "in the way";
         return std::optional<std::string>("a file stands where the folder should be");
       }},
      {"a folder that cannot be written",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         return makeReadOnly(folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case, so the two spoilings don't meet.
    const testsupport::TempDir dir{"settings-not-saved"};
    const fs::path folder = dir.path() / "config";
    const auto reason = c.spoil(folder);
    // When the folder could not be made read-only, the case fails and the next one still runs.
    if (!reason) {
      ADD_FAILURE() << "could not make " << folder << " read-only";
      continue;
    }
    // Its own settings object on a file inside the spoiled folder; the shared settings are not
    // touched.
    QNUserDefaults defaults(
        std::make_shared<platform::defaults::UserDefaults>(folder / "de.quorvantis.kalvento.plist", std::nullopt));
    shown.clear();
    tellUserWhenSettingsCannotBeSaved();  // a new run's
    answer(appkit::kAlertFirstButtonReturn);
    // The first change tries to save and fails.
    defaults.setShowNews(false);
    EXPECT_TRUE(shown.empty()) << "told later, not inside the write";
    ASSERT_TRUE(promptsDone());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Settings Not Saved");
    EXPECT_EQ(shown[0].style, static_cast<long>(NSAlertStyle::warning));
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
    // The text names the folder and the reason returned by spoil, for example "Permission denied"
    // for a user.
    EXPECT_EQ(shown[0].text, "Kalvento could not save your settings in this folder:\n\n" + folder.string() +
                                 "\n\nThe reason: " + *reason +
                                 ".\n\nYour changes are saved as soon as the folder can be written again; until "
                                 "then they last only until Kalvento quits.");
    // Two more failing saves in the same run, which must not prompt again.
    defaults.setShowDockIcon(true);
    defaults.setEnableHeatProtection(true);
    ASSERT_TRUE(promptsDone());
    EXPECT_EQ(shown.size(), 1u) << "once per run";
    EXPECT_FALSE(defaults.showNews()) << "the change lasts for the run";

    // Once the folder can be written again, the next save keeps every change.
    if (fs::is_directory(folder)) {
      if (geteuid() == 0) ::umount(folder.c_str());
      fs::permissions(folder, fs::perms::owner_all);
    } else {
      fs::remove(folder);
    }
    // This save succeeds and writes the whole store, so it also carries the earlier show-news and
    // dock-icon changes.
    defaults.setEnableHeatProtection(false);
    const cf::Value saved = cf::readPlistFile(folder / "de.quorvantis.kalvento.plist");
    ASSERT_NE(saved.asDictionary(), nullptr);
    EXPECT_EQ(saved.asDictionary()->getBool(QNUserDefaults::DefaultsShowNewsKey), false);
    EXPECT_EQ(saved.asDictionary()->getBool(QNUserDefaults::DefaultsShowDockIconKey), true);
    ASSERT_TRUE(promptsDone());
    // A successful save adds no alert.
    EXPECT_EQ(shown.size(), 1u);
  }
  // Clears the process-wide save failure handler, so failed saves in later tests do not queue this
  // prompt.
  platform::defaults::UserDefaults::setSaveFailureHandler(nullptr);
}

// --- installing the helper ----------------------------------------------------------

TEST_F(Alerts, SkippingTheInstallChangesNothing) {
  // "Skip".
  answer(appkit::kAlertSecondButtonReturn);
  EXPECT_TRUE(askUserToInstallHelper(controller, *context));
  EXPECT_TRUE(service->calls.empty());
  // Neither enable nor disable reached the controller.
  EXPECT_EQ(controller.count("enable") + controller.count("disable"), 0);
  // Nothing stored, not even the charge control setting.
  EXPECT_EQ(written(), cf::Dictionary{});
}

TEST_F(Alerts, InstallingEnablesChargeControlAndAsksAboutLaunchAtLoginOnce) {
  // A controller that is off reports being enabled, and its offer asks then:
  // the flow itself does not.
  answer(appkit::kAlertFirstButtonReturn);
  // Only the install alert shows, so shown holds one entry; the setting is stored as true.
  EXPECT_TRUE(askUserToInstallHelper(controller, *context));
  EXPECT_EQ(service->calls, std::vector<std::string>{"installHelperTool"});
  EXPECT_EQ(controller.count("enable"), 1);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(written().getBool("EnableChargeControlKey"), true);

  // A controller already on reports nothing, so the flow asks.
  shown.clear();
  // The alert now offers "Update", still the first button.
  controller.outdated = true;
  answer(appkit::kAlertFirstButtonReturn);  // Update
  // The second queued answer goes to the launch-at-login question.
  answer(appkit::kAlertFirstButtonReturn);  // Launch at Login
  EXPECT_TRUE(askUserToInstallHelper(controller, *context));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Lauch Kalvento on Startup?");
  // Answering "Launch at Login" switched the login item on.
  EXPECT_TRUE(QNLoginItem::sharedLoginItem().startAtLogin());

  // Starting at login already: no question.
  shown.clear();
  // With the login item on, only the install alert shows.
  answer(appkit::kAlertFirstButtonReturn);
  EXPECT_TRUE(askUserToInstallHelper(controller, *context));
  EXPECT_EQ(shown.size(), 1u);
  // The login item lives outside the fixture, so it is switched back off here.
  QNLoginItem::sharedLoginItem().setStartAtLogin(false);
}

// Every failure ends the same way: the setting is false and the controller disabled once; the
// cases differ in the calls made, the follow-up alerts and the log lines.
TEST_F(Alerts, FailedInstallsSwitchChargeControlOff) {
  struct Case {
    const char* name;
    bool broken;
    std::optional<KalventoError> uninstallError, installError;
    std::vector<std::string> calls;
    std::vector<std::string> alerts;  // after the install alert
    std::vector<std::string> logged;  // parts of one error line
    std::string says = {};            // part of the last alert's text
  };
  // "removal fails" has a broken controller, so the flow uninstalls first; that failure stops it
  // before any install, leaving uninstallHelperTool as the only call.
  const std::vector<Case> cases{
      {"removal fails",
       true,
       KalventoError::helperConnection("Removal refused.", {kModule}),
       std::nullopt,
       {"uninstallHelperTool"},
       {"Helper App can not be installed"},
       {"Error (un)installing helper: ", "Helper connection error. Removal refused."},
       "The reason given: Removal refused."},
      {"the administrator refuses",
       false,
       std::nullopt,
       KalventoError::helperInstallation("Unable to get a valid loading authorization reference to load Helper daemon",
                                         {kModule}),
       {"installHelperTool"},
       {"Helper App can not be installed"},
       {"Error (un)installing helper: "},
       "The administrator did not give permission, so nothing was changed."},
      {"no runtime support",
       false,
       std::nullopt,
       KalventoError::runtimeSupportMissing({kModule}),
       {"installHelperTool"},
       {"Runtime Support Required"},
       {}},
      {"not a MacBook",
       false,
       std::nullopt,
       KalventoError::wrongMacModel({kModule}),
       {"installHelperTool"},
       {"Helper App can not be installed"},
       {"Error - The Helper App can only be installed on MacBooks."}},
  };
  // Each failure starts from a reset fixture and a fresh log capture, so the log counts are per
  // case.
  for (const Case& c : cases) {
    SetUp();
    platform::log::Capture log;
    shown.clear();
    service->calls.clear();
    service->installError = c.installError;
    service->uninstallError = c.uninstallError;
    // Charge control on, as when the application offers an update of the helper.
    QNUserDefaults::shared()->setEnableChargeControl(true);
    // A fresh controller resets its call counts.
    controller = testsupport::FakeChargingController();
    controller.isEnabled = true;
    controller.broken = c.broken;
    // The first answer takes "Install" on the install alert; one more is queued for each alert
    // expected after it.
    answer(appkit::kAlertFirstButtonReturn);
    for (const auto& title : c.alerts) {
      // "Cancel" on the runtime alert, so nothing is opened; every other follow-up is answered
      // with its first button.
      answer(title == "Runtime Support Required" ? appkit::kAlertSecondButtonReturn : appkit::kAlertFirstButtonReturn);
    }
    // Each failure makes the flow answer false.
    EXPECT_FALSE(askUserToInstallHelper(controller, *context)) << c.name;
    ASSERT_TRUE(promptsDone());
    EXPECT_EQ(service->calls, c.calls) << c.name;
    std::vector<std::string> after;
    // Index 0 is the install alert itself; only the alerts after it are compared.
    for (size_t i = 1; i < shown.size(); ++i) after.push_back(shown[i].title);
    EXPECT_EQ(after, c.alerts) << c.name;
    // Only cases that give a text part check the last alert's text.
    if (!c.says.empty()) {
      EXPECT_NE(shown.back().text.find(c.says), std::string::npos) << c.name << ": " << shown.back().text;
    }
    // Set to true just before the call, the setting ends false after every failure.
    EXPECT_EQ(written().getBool("EnableChargeControlKey"), false) << c.name;
    EXPECT_EQ(controller.count("disable"), 1) << c.name;
    EXPECT_EQ(controller.count("enable"), 0) << c.name;
    for (const auto& part : c.logged) {
      EXPECT_EQ(log.countContaining(part), 1u) << c.name << ": " << testing::PrintToString(log.lines());
    }
  }
}

// --- the optimised-charging alert ----------------------------------------------------

class OptimisedChargingAlert : public Alerts {
 protected:
  // The fake bundle holds two pictures of different sizes, light 400 × 300 and dark 480 × 320, so
  // the view's size tells which picture was loaded.
  void SetUp() override {
    Alerts::SetUp();
    fs::create_directories(folder.path() / "Test.app/Contents/Resources");
    platform::bundle::setMainBundlePath(folder.path() / "Test.app");
    picture("macOS.14-optimized-battery-charging.light", 400, 300);
    picture("macOS.14-optimized-battery-charging.dark", 480, 320);
  }
  // The appearance file outlives the case, so light is written back before the base teardown.
  void TearDown() override {
    setDark(false);
    Alerts::TearDown();
  }
  // A flat SVG of the given size, named as the alert looks it up in the bundle's resources.
  void picture(const std::string& name, int width, int height) {
    std::ofstream(folder.path() / "Test.app/Contents/Resources" / (name + ".svg"))
        << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << height << "'><rect width='"
        << width << "' height='" << height << "' fill='#3070c0'/></svg>";
  }
  // Light writes an empty dictionary, and dark sets AppleInterfaceStyle to "Dark", into the global
  // preferences file under the user config folder.
  static void setDark(bool dark) {
    fs::create_directories(platform::paths::userConfigDir());
    cf::Dictionary global;
    if (dark) global.set("AppleInterfaceStyle", cf::Value("Dark"));
    cf::writePlistFileAtomically(platform::paths::userConfigDir() / ".GlobalPreferences.plist", global);
  }
  testsupport::TempDir folder{"obc-bundle"};
};

TEST_F(OptimisedChargingAlert, ThePictureFollowsTheSystemVersionAndAppearance) {
  // The first argument picks macOS.14 over macOS.13, the second dark over light.
  EXPECT_EQ(OptimizedBatteryChargingAlert::pictureName(true, false), "macOS.14-optimized-battery-charging.light");
  EXPECT_EQ(OptimizedBatteryChargingAlert::pictureName(true, true), "macOS.14-optimized-battery-charging.dark");
  EXPECT_EQ(OptimizedBatteryChargingAlert::pictureName(false, false), "macOS.13-optimized-battery-charging.light");
  EXPECT_EQ(OptimizedBatteryChargingAlert::pictureName(false, true), "macOS.13-optimized-battery-charging.dark");

  // 14.1, light: the 400 × 300 picture makes a 300 × 225 accessory view.
  OptimizedBatteryChargingAlert light(*context);
  // The picture is shown at three quarters of its size: 400 × 0.75 = 300 and 300 × 0.75 = 225.
  EXPECT_EQ(light.view()->size(), QSize(300, 225));
  ASSERT_NE(light.preferencesImageView(), nullptr);
  EXPECT_FALSE(light.preferencesImageView()->pixmap().isNull());

  // Chosen once, when the view loads.
  setDark(true);
  // The light view keeps its picture after the switch; only a new alert reads the appearance
  // again.
  EXPECT_EQ(light.view()->size(), QSize(300, 225));
  OptimizedBatteryChargingAlert dark(*context);
  // The dark picture at the same scale: 480 × 0.75 = 360 and 320 × 0.75 = 240.
  EXPECT_EQ(dark.view()->size(), QSize(360, 240));
}

TEST_F(OptimisedChargingAlert, WithoutThePictureTheViewStaysEmpty) {
  // At 14.1 in light mode the macOS.14 light picture is the one looked up, so removing it leaves
  // nothing to show.
  fs::remove(folder.path() / "Test.app/Contents/Resources/macOS.14-optimized-battery-charging.light.svg");
  OptimizedBatteryChargingAlert alert(*context);
  // Loading the view is what looks the picture up.
  alert.view();
  EXPECT_EQ(alert.preferencesImageView(), nullptr);
}

TEST_F(OptimisedChargingAlert, ItsButtonOpensTheBatterySettings) {
  OptimizedBatteryChargingAlert alert(*context);
  whenAlertShows([](QDialog& dialog) {
    // Found by its object name.
    auto* open = dialog.findChild<QPushButton*>("openPreferencesButton");
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(open->accessibleName().isEmpty());
    // Opens the battery settings, then the only button closes the alert with the box unticked.
    open->click();
    alertButton(dialog, 0)->click();
  });
  alert.present();
  EXPECT_EQ(context.urls->opened, std::vector<std::string>{platform::workspace::batterySettingsURL()});
  EXPECT_EQ(written(), cf::Dictionary{}) << "closed with the box unticked: it may come again";
}

// --- bringing the application to the front ---------------------------------------------

TEST_F(Alerts, BringAppToFrontMakesAWindowThatCanBecomeKeyTheActiveOne) {
  // Three windows: one that can take focus, one that refuses it and one never shown.
  QWidget plain, passive, hidden;
  passive.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  plain.show();
  passive.show();
  bringAppToFront();
  EXPECT_FALSE(hidden.isVisible()) << "only visible windows come to the front";
  // Only the plain window can become the active one.
  EXPECT_TRUE(runUntil([&] { return QApplication::activeWindow() == &plain; }));
}

// The update offer shown while the preferences are open stayed behind them:
// the windows came to the front in no particular order.
TEST_F(Alerts, BringAppToFrontLeavesTheWindowShownLastInFront) {
  std::vector<std::unique_ptr<QWidget>> windows;
  // Twelve windows shown one after another; the last shown must end up active.
  for (int i = 0; i < 12; ++i) {
    windows.push_back(std::make_unique<QWidget>());
    windows.back()->show();
  }
  bringAppToFront();
  EXPECT_TRUE(runUntil([&] { return QApplication::activeWindow() == windows.back().get(); }));
}

}  // namespace
