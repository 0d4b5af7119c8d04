// platform/appkit under QT_QPA_PLATFORM=offscreen: the main queue's modes in
// Qt's loop, the alert dialog, the application object, images, the
// appearance and interface files.
#include <signal.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>

#include <atomic>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/appkit/alert.h"
#include "platform/appkit/appearance.h"
#include "platform/appkit/application.h"
#include "platform/appkit/image.h"
#include "platform/appkit/main_loop.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/bundle.h"
#include "platform/cf/plist.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/gui.h"

namespace {

namespace appkit = platform::appkit;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::alertButton;
using testsupport::runUntil;
using testsupport::whenAlertShows;

// Shared fixture. SetUp makes sure a GUI application exists and clears queued alert answers, the
// alert observer and recorded exits, so that no test sees what an earlier one left behind.
// TearDown puts the prompt delay back for tests that shortened it.
class AppKit : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::guiApplication();
    appkit::Alert::clearNextAnswers();
    appkit::Alert::setObserver(nullptr);
    testsupport::recordedExits().clear();
  }
  void TearDown() override { appkit::setPromptDelayForTesting(appkit::kPromptDelay); }

  // Builds an alert with fixed texts and the given buttons, runs it modally and returns the
  // response.
  static appkit::ModalResponse runAlert(const std::vector<std::string>& buttons, bool suppression = false) {
    appkit::Alert alert;
    alert.setMessageText("Message");
    alert.setInformativeText("Informative text");
    for (const auto& title : buttons) alert.addButtonWithTitle(title);
    alert.setShowsSuppressionButton(suppression);
    return alert.runModal();
  }
};

// --- the main queue in Qt's loop ----------------------------------------------------

TEST_F(AppKit, DefaultModeWorkWaitsForTheAlertWhileTimerTicksAndCommonWorkGoOn) {
  bool defaultRan = false;
  bool commonRan = false;
  int ticks = 0;
  // Starts true, so the check below passes only if the third tick actually ran and saw the
  // default-mode job still waiting.
  bool defaultRanBeforeClose = true;

  appkit::Alert alert;
  alert.setMessageText("Waiting");
  // Inside the alert's modal loop, this posts one default-mode job, one job on the main queue and
  // a 10 ms repeating timer. The third tick closes the alert with its first button.
  whenAlertShows([&](QDialog& dialog) {
    dispatch::mainExecutor().post([&] { defaultRan = true; }, dispatch::RunLoopMode::defaultMode);
    dispatch::mainQueue()->async([&] { commonRan = true; });
    auto timer = std::make_shared<dispatch::Timer>(dispatch::mainQueue(), 10ms, 0ms, [&, dialogPtr = &dialog] {
      if (++ticks == 3) {
        defaultRanBeforeClose = defaultRan;
        alertButton(*dialogPtr, 0)->click();
      }
    });
    timer->start();
    // Kept until the alert has closed.
    QObject::connect(&dialog, &QDialog::finished, [timer] { timer->invalidate(); });
  });
  // The timer and the main-queue job ran during the modal loop; the default-mode job ran only
  // after the loop ended.
  EXPECT_EQ(alert.runModal(), appkit::kAlertFirstButtonReturn);
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(commonRan);
  EXPECT_FALSE(defaultRanBeforeClose);
  EXPECT_TRUE(runUntil([&] { return defaultRan; }));
}

TEST_F(AppKit, DefaultModeWorkWaitsWhileAMenuRuns) {
  bool ran = false;
  QMenu menu;
  menu.addAction("Item");
  // Posts default-mode work 20 ms after the menu opens and checks 50 ms later that it has not run
  // before closing the menu.
  QTimer::singleShot(20, [&] {
    dispatch::mainExecutor().post([&] { ran = true; }, dispatch::RunLoopMode::defaultMode);
    QTimer::singleShot(50, [&] {
      EXPECT_FALSE(ran);
      menu.close();
    });
  });
  appkit::popUpMenu(menu, QPoint(10, 10));
  // Once the menu has closed, the deferred job runs.
  EXPECT_TRUE(runUntil([&] { return ran; }));
}

TEST_F(AppKit, APromptComesAfterItsDelayAndNeverInsideAnotherAlert) {
  // A 10 ms delay, so the 100 ms wait below is well past it.
  appkit::setPromptDelayForTesting(10ms);
  bool promptRan = false;
  bool promptInsideModal = true;
  bool promptRanBeforeClose = true;
  whenAlertShows([&](QDialog& dialog) {
    appkit::schedulePrompt([&] {
      promptRan = true;
      promptInsideModal = appkit::modalIsRunning();
    });
    // Scheduled but not yet run, because the alert's modal loop holds it back.
    EXPECT_EQ(appkit::pendingPrompts(), 1u);
    // Well past the delay, the alert still up.
    QTimer::singleShot(100, &dialog, [&] {
      promptRanBeforeClose = promptRan;
      alertButton(dialog, 0)->click();
    });
  });
  runAlert({"OK"});
  // Past its delay, but still held while the alert was up; it ran only afterwards, outside any
  // modal loop, and left nothing pending.
  EXPECT_FALSE(promptRanBeforeClose);
  EXPECT_TRUE(runUntil([&] { return promptRan; }));
  EXPECT_FALSE(promptInsideModal);
  EXPECT_EQ(appkit::pendingPrompts(), 0u);
}

TEST_F(AppKit, APromptWaitsHalfASecond) {
  EXPECT_EQ(appkit::kPromptDelay, 500ms);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  appkit::schedulePrompt([&] { waited = std::chrono::steady_clock::now() - start; });
  ASSERT_TRUE(runUntil([&] { return waited.count() != 0; }));
  // Measured from scheduling, so the real 500 ms delay must have passed before the prompt ran.
  EXPECT_GE(waited, 500ms);
}

TEST_F(AppKit, MainQueueWorkFromAnotherThreadRunsOnTheMainThread) {
  std::atomic<bool> onMain{false};
  std::atomic<bool> done{false};
  // The job is posted from a second thread, which is joined before the main loop runs, so the job
  // can only run on the main thread.
  std::thread([&] {
    dispatch::mainQueue()->async([&] {
      onMain = dispatch::isMainThread();
      done = true;
    });
  }).join();
  ASSERT_TRUE(runUntil([&] { return done.load(); }));
  EXPECT_TRUE(onMain);
}

// --- the alert --------------------------------------------------------------------------

TEST_F(AppKit, EachButtonAnswersThousandPlusItsIndex) {
  const std::vector<std::string> buttons{"First", "Second", "Third"};
  for (int index = 0; index < 3; ++index) {
    whenAlertShows([index](QDialog& dialog) { alertButton(dialog, index)->click(); });
    // Buttons answer 1000, 1001 and 1002 in the order they were added.
    EXPECT_EQ(runAlert(buttons), 1000 + index);
  }
}

// Return goes to the second, focused button yet still answers the first.
TEST_F(AppKit, ReturnPressesTheFirstButtonWhereverTheFocusIs) {
  whenAlertShows([](QDialog& dialog) {
    alertButton(dialog, 1)->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(alertButton(dialog, 1), &press);
  });
  EXPECT_EQ(runAlert({"Install", "Skip"}), appkit::kAlertFirstButtonReturn);
}

// Escape and closing the window press the cancel button: the one named,
// else "Cancel", else the only one; an alert with none stays open.
TEST_F(AppKit, EscapeAndClosingPressTheCancelButton) {
  struct Case {
    std::vector<std::string> buttons;
    // Index passed to setCancelButtonIndex, if any.
    std::optional<size_t> named;
    bool byClosing;
    // 0 means the alert must stay open; the test then presses the first button to end it.
    appkit::ModalResponse expected;  // 0: nothing happens
  };
  // Traced: Remove/Cancel picks the button titled Cancel, 1001; Cancel/Skip picks it at index 0; a
  // lone OK is the cancel button, and so is the OK added to an alert with no buttons. Install/Skip
  // and Continue/Quit have no cancel button, so they stay open. A named index wins over the
  // titles, and an index of 5, past the buttons, leaves the alert open.
  const std::vector<Case> cases{
      {{"Remove", "Cancel"}, {}, false, 1001},
      {{"Cancel", "Skip"}, {}, false, 1000},
      {{"Remove", "Cancel"}, {}, true, 1001},
      {{"OK"}, {}, false, 1000},
      {{}, {}, false, 1000},
      {{"OK"}, {}, true, 1000},
      {{"Install", "Skip"}, {}, true, 0},
      {{"Continue", "Quit"}, {}, false, 0},
      {{"Launch at Login", "Skip"}, 1, false, 1001},
      {{"Install", "Skip"}, 1, true, 1001},
      {{"Download", "Cancel"}, 0, false, 1000},
      {{"Install", "Skip"}, 5, false, 0},
  };
  for (const Case& c : cases) {
    // Labels failures with the first title and how the alert was dismissed.
    SCOPED_TRACE((c.buttons.empty() ? std::string("(none)") : c.buttons.front()) + (c.byClosing ? " closed" : " esc"));
    appkit::Alert alert;
    alert.setMessageText("Escape");
    for (const std::string& title : c.buttons) alert.addButtonWithTitle(title);
    if (c.named) alert.setCancelButtonIndex(*c.named);
    bool stillOpen = false;
    whenAlertShows([&](QDialog& dialog) {
      if (c.byClosing) {
        dialog.close();
      } else {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &escape);
      }
      // Read straight after the event; an alert still visible is closed with its first button so
      // that runModal can return.
      stillOpen = dialog.isVisible();
      if (stillOpen) alertButton(dialog, 0)->click();
    });
    const auto response = alert.runModal();
    if (c.expected == 0) {
      EXPECT_TRUE(stillOpen);
      EXPECT_EQ(response, appkit::kAlertFirstButtonReturn);
    } else {
      EXPECT_FALSE(stillOpen);
      EXPECT_EQ(response, c.expected);
    }
  }
}

TEST_F(AppKit, TextsArePlainAndEveryControlHasAnAccessibleName) {
  const std::string message = "<b>Not bold</b> & <a href=\"https://example.com\">no link</a>";
  const std::string informative = "<i>plain</i>\nsecond line";
  appkit::Alert alert;
  alert.setMessageText(message);
  alert.setInformativeText(informative);
  alert.addButtonWithTitle("Save & Quit");
  alert.addButtonWithTitle("Cancel");
  alert.setShowsSuppressionButton(true);
  whenAlertShows([&](QDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      // Markup and links must show as literal text and stay inert.
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
      EXPECT_FALSE(label->openExternalLinks());
    }
    EXPECT_EQ(dialog.findChild<QLabel*>("alertMessage")->text().toStdString(), message);
    EXPECT_EQ(dialog.findChild<QLabel*>("alertInformativeText")->text().toStdString(), informative);
    EXPECT_EQ(alertButton(dialog, 0)->accessibleName().toStdString(), "Save & Quit");
    // Every label and button needs an accessible name; the suppression box takes its title as its
    // name.
    for (QWidget* control : dialog.findChildren<QWidget*>()) {
      if (qobject_cast<QLabel*>(control) || qobject_cast<QAbstractButton*>(control)) {
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
      }
    }
    EXPECT_EQ(dialog.findChild<QCheckBox*>("alertSuppressionButton")->accessibleName().toStdString(),
              appkit::Alert::kSuppressionTitle);
    alertButton(dialog, 1)->click();
  });
  // The second button answers kAlertSecondButtonReturn.
  EXPECT_EQ(alert.runModal(), appkit::kAlertSecondButtonReturn);
}

TEST_F(AppKit, TheSuppressionBoxIsReadAfterTheAlertCloses) {
  for (bool tick : {false, true}) {
    appkit::Alert alert;
    alert.setMessageText("Box");
    alert.setShowsSuppressionButton(true);
    whenAlertShows([tick](QDialog& dialog) {
      if (tick) dialog.findChild<QCheckBox*>("alertSuppressionButton")->click();
      alertButton(dialog, 0)->click();
    });
    alert.runModal();
    // The box's state is still readable after the dialog has gone.
    EXPECT_EQ(alert.suppressionButtonChecked(), tick);
  }
  // Without the box, there is none to tick.
  whenAlertShows([](QDialog& dialog) {
    // Without setShowsSuppressionButton there is no box at all.
    EXPECT_EQ(dialog.findChild<QCheckBox*>("alertSuppressionButton"), nullptr);
    alertButton(dialog, 0)->click();
  });
  runAlert({});
}

TEST_F(AppKit, AnAlertGivenNoButtonHasOK) {
  appkit::Alert alert;
  // An empty queued answer lets runModal return without showing anything, yet the missing button
  // is still filled in.
  appkit::Alert::setNextAnswer({});
  alert.runModal();
  // An alert with no buttons gets a single OK.
  EXPECT_EQ(alert.buttonTitles(), std::vector<std::string>{"OK"});
}

TEST_F(AppKit, AnswersGivenInAdvanceAnswerInOrderWithoutShowing) {
  std::vector<std::pair<std::string, appkit::ModalResponse>> seen;
  // The observer sees each alert answered from the queue; such an alert has no window.
  appkit::Alert::setObserver([&](const appkit::Alert& alert, appkit::ModalResponse response) {
    seen.emplace_back(alert.messageText(), response);
    EXPECT_EQ(alert.window(), nullptr);
  });
  // Queued answers are used first in, first out, each by the next alert run.
  appkit::Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, true});
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, true});
  appkit::Alert first, second;
  first.setMessageText("first");
  first.setShowsSuppressionButton(true);
  second.setMessageText("second");
  EXPECT_EQ(first.runModal(), 1001);
  EXPECT_EQ(second.runModal(), 1000);
  EXPECT_TRUE(first.suppressionButtonChecked());
  // The queued answer asked for the box to be ticked, but this alert has no box.
  EXPECT_FALSE(second.suppressionButtonChecked()) << "an alert without the box has nothing ticked";
  EXPECT_EQ(appkit::Alert::pendingAnswers(), 0u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, appkit::ModalResponse>>{{"first", 1001}, {"second", 1000}}));
}

TEST_F(AppKit, TheAccessoryViewIsShownThenHandedBack) {
  auto accessory = std::make_unique<QLabel>("accessory");
  accessory->setAccessibleName("accessory");
  accessory->setFixedSize(420, 80);
  appkit::Alert alert;
  alert.setMessageText("With accessory");
  // The alert borrows the view; the unique_ptr keeps owning it.
  alert.setAccessoryView(accessory.get());
  whenAlertShows([&](QDialog& dialog) {
    EXPECT_EQ(accessory->parent(), &dialog);
    EXPECT_TRUE(accessory->isVisible());
    // The labels stretch to at least the accessory's 420 pixels.
    EXPECT_GE(dialog.findChild<QLabel*>("alertMessage")->width(), 420) << "the texts take the accessory's width";
    alertButton(dialog, 0)->click();
  });
  alert.runModal();
  // After the alert closes, the view is detached and hidden again.
  EXPECT_EQ(accessory->parent(), nullptr);
  EXPECT_FALSE(accessory->isVisible());
}

// --- the application --------------------------------------------------------------------

class RecordingDelegate final : public appkit::ApplicationDelegate {
 public:
  appkit::TerminateReply reply = appkit::TerminateReply::terminateNow;
  int asked = 0;
  int willTerminate = 0;
  int reopened = 0;
  // When set, asked instead of answering `reply` (it may run an alert).
  std::function<appkit::TerminateReply()> ask;
  appkit::TerminateReply applicationShouldTerminate() override {
    ++asked;
    return ask ? ask() : reply;
  }
  void applicationWillTerminate() override { ++willTerminate; }
  bool applicationShouldHandleReopen(bool) override {
    ++reopened;
    // Records the reopen and answers false.
    return false;
  }
};

class AppKitApplication : public AppKit {
 protected:
  // Installs a fresh recording delegate. TearDown allows prompts again, answers any pending
  // termination with false, removes the delegate and restores the accessory policy, so the shared
  // application starts each test alike.
  void SetUp() override {
    AppKit::SetUp();
    app().setDelegate(delegate);
  }
  void TearDown() override {
    appkit::allowPromptsForTesting();
    app().replyToApplicationShouldTerminate(false);
    app().setDelegate(nullptr);
    app().setActivationPolicy(appkit::ActivationPolicy::accessory);
    AppKit::TearDown();
  }
  static appkit::Application& app() { return appkit::Application::shared(); }
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// terminateCancel neither exits nor calls applicationWillTerminate. Exits are recorded in
// testsupport::recordedExits while the process carries on.
TEST_F(AppKitApplication, TerminateFollowsTheDelegatesAnswer) {
  delegate->reply = appkit::TerminateReply::terminateCancel;
  app().terminate();
  EXPECT_TRUE(testsupport::recordedExits().empty());
  EXPECT_EQ(delegate->willTerminate, 0);

  delegate->reply = appkit::TerminateReply::terminateLater;
  app().terminate();
  // terminateLater leaves the application terminating until replyToApplicationShouldTerminate; a
  // second terminate does not ask again.
  EXPECT_TRUE(app().isTerminating());
  app().terminate();
  EXPECT_EQ(delegate->asked, 2) << "no second question while the answer is pending";
  EXPECT_TRUE(testsupport::recordedExits().empty());
  app().replyToApplicationShouldTerminate(true);
  // Replying true exits with 0 and calls applicationWillTerminate once.
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_EQ(delegate->willTerminate, 1);

  delegate->reply = appkit::TerminateReply::terminateNow;
  app().terminate();
  EXPECT_EQ(testsupport::recordedExits(), (std::vector<int>{0, 0}));
  // terminateNow exits at once; closing the last window is not allowed to quit the application.
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

TEST_F(AppKitApplication, ASignalEndsTheAlertsOnScreenThenEntersTheQuitFlow) {
  delegate->reply = appkit::TerminateReply::terminateLater;
  // Nobody is there to answer: the alert ends unanswered, and the quit
  // flow comes after its loop, not inside it.
  // A prompt waiting behind the alert never comes: it would hold the quit
  // up in turn.
  bool promptRan = false;
  whenAlertShows([&](QDialog&) {
    appkit::schedulePrompt([&] { promptRan = true; });
    // SIGTERM during the alert ends it with kModalResponseAbort. The delegate is asked only after
    // the modal loop, and the prompt scheduled behind the alert is dropped.
    raise(SIGTERM);
  });
  EXPECT_EQ(runAlert({"OK"}), appkit::kModalResponseAbort);
  EXPECT_EQ(delegate->asked, 0);
  ASSERT_TRUE(runUntil([&] { return delegate->asked == 1; }));
  EXPECT_TRUE(testsupport::recordedExits().empty());
  ASSERT_TRUE(runUntil([] { return appkit::pendingPrompts() == 0; }));
  EXPECT_FALSE(promptRan);
  // An alert run now answers at once, unshown.
  EXPECT_EQ(runAlert({"OK"}), appkit::kModalResponseAbort);
  // A second signal while the quit waits ends the program at once.
  raise(SIGINT);
  ASSERT_TRUE(runUntil([&] { return !testsupport::recordedExits().empty(); }));
  // The second signal exited without asking the delegate again.
  EXPECT_EQ(delegate->asked, 1);
  EXPECT_EQ(delegate->willTerminate, 1);
}

// The quit confirmation is on screen when a signal (or the session's end)
// comes: nobody will answer it, so it ends unanswered and the quit goes on.
// A delegate that cancels all the same is asked again, unattended.
TEST_F(AppKitApplication, ASignalWhileTheDelegateAsksEndsTheQuestionAndTheQuitGoesOn) {
  std::vector<appkit::ModalResponse> answers;
  std::vector<bool> unattended;
  // Builds the delegate's question. When asked unattended it answers terminateNow; otherwise it
  // shows a Quit/Cancel alert, interrupts it with SIGTERM, and answers terminateCancel only for
  // the second button, else unlessCancelled.
  auto confirm = [&](appkit::TerminateReply unlessCancelled) {
    return [&, unlessCancelled] {
      unattended.push_back(app().terminationIsUnattended());
      if (unattended.back()) return appkit::TerminateReply::terminateNow;
      whenAlertShows([&](QDialog&) { raise(SIGTERM); });
      answers.push_back(runAlert({"Quit", "Cancel"}));
      return answers.back() == appkit::kAlertSecondButtonReturn ? appkit::TerminateReply::terminateCancel
                                                                : unlessCancelled;
    };
  };

  delegate->ask = confirm(appkit::TerminateReply::terminateLater);
  app().terminate();
  // The interrupted alert answered abort, so terminateLater left the quit pending until the reply
  // below.
  EXPECT_EQ(answers, std::vector<appkit::ModalResponse>{appkit::kModalResponseAbort});
  EXPECT_TRUE(app().isTerminating());
  EXPECT_TRUE(testsupport::recordedExits().empty()) << "the quit flow waits for its last cycle, not cut short";
  app().replyToApplicationShouldTerminate(true);
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});

  answers.clear();
  testsupport::recordedExits().clear();
  appkit::allowPromptsForTesting();  // as a new run: the signal above refused prompts for good
  delegate->ask = confirm(appkit::TerminateReply::terminateCancel);
  delegate->asked = 0;
  // This time the delegate cancels after the interrupted alert, so it is asked a second time,
  // unattended, and answers terminateNow: two questions, and a third unattended entry.
  app().terminate();
  ASSERT_TRUE(runUntil([&] { return !testsupport::recordedExits().empty(); }));
  EXPECT_EQ(delegate->asked, 2);
  EXPECT_EQ(unattended, (std::vector<bool>{false, false, true}));
}

TEST_F(AppKitApplication, TheRegularPolicyHasATaskbarEntryAndAccessoryNone) {
  // The accessory policy has no taskbar window.
  EXPECT_EQ(app().dockTileWindow(), nullptr);
  app().setActivationPolicy(appkit::ActivationPolicy::regular);
  QWidget* tile = app().dockTileWindow();
  ASSERT_NE(tile, nullptr);
  // The regular policy adds a minimised tile window that windows() does not list.
  EXPECT_TRUE(tile->isMinimized());
  EXPECT_FALSE(tile->windowTitle().isEmpty());
  const auto windows = app().windows();
  EXPECT_EQ(std::count(windows.begin(), windows.end(), tile), 0);

  // Restored from the taskbar: the delegate hears of it, the tile stays minimised.
  tile->setWindowState(Qt::WindowNoState);
  // Restoring the tile counts as a reopen for the delegate, after which the tile is minimised
  // again.
  ASSERT_TRUE(runUntil([&] { return delegate->reopened >= 1; }));
  EXPECT_TRUE(runUntil([&] { return tile->isMinimized(); }));
  // The window system's echoes of both changes are not a second restore.
  runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(delegate->reopened, 1);
  EXPECT_TRUE(tile->isMinimized());

  // Going back to accessory removes the tile.
  app().setActivationPolicy(appkit::ActivationPolicy::accessory);
  EXPECT_EQ(app().dockTileWindow(), nullptr);
}

// --- images, appearance, interface files --------------------------------------------

class AppKitResources : public AppKit {
 protected:
  // Creates an empty bundle with a Resources folder in a temporary directory and makes it the main
  // bundle, so that Image::named looks there.
  void SetUp() override {
    AppKit::SetUp();
    fs::create_directories(folder.path() / "Test.app/Contents/Resources");
    platform::bundle::setMainBundlePath(folder.path() / "Test.app");
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(folder.path() / "Test.app/Contents/Resources" / name) << content;
  }
  testsupport::TempDir folder{"appkit-resources"};
};

TEST_F(AppKitResources, ImagesByNameFromTheBundle) {
  write("square.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><rect width='40' height='30' "
        "fill='#ff0000'/></svg>");
  QImage png(8, 4, QImage::Format_ARGB32);
  png.fill(Qt::blue);
  png.save(QString::fromStdString((folder.path() / "Test.app/Contents/Resources/dot.png").string()));
  write("broken.svg", "<svg");

  auto svg = appkit::Image::named("square");
  ASSERT_TRUE(svg);
  // The image reports its SVG size; at scale 2.0 a 40×30 render is 80×60 pixels, red in the
  // middle.
  EXPECT_EQ(svg->size(), QSizeF(40, 30));
  const QImage rendered = svg->render(QSizeF(40, 30), 2.0);
  EXPECT_EQ(rendered.size(), QSize(80, 60));
  EXPECT_EQ(rendered.pixelColor(40, 30), QColor(Qt::red));
  // The name works with or without its extension.
  ASSERT_TRUE(appkit::Image::named("square.svg"));

  auto dot = appkit::Image::named("dot");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->size(), QSizeF(8, 4));

  // A missing file, broken SVG data, a path with .. and an empty name each give no image.
  for (const char* missing : {"absent", "broken", "../Test.app/Contents/Resources/square", ""}) {
    EXPECT_FALSE(appkit::Image::named(missing)) << missing;
  }

  // A template image keeps its shape in the colour asked for.
  svg->setTemplate(true);
  EXPECT_EQ(svg->render(QSizeF(40, 30), 1.0, Qt::green).pixelColor(20, 15), QColor(Qt::green));
}

TEST_F(AppKitResources, AppearanceFollowsTheGlobalDomainWithinASecond) {
  auto& appearance = appkit::Appearance::shared();
  std::vector<bool> heard;
  // The observer is told true for dark and false for light each time the global domain file
  // changes.
  const auto token = appearance.observe([&](bool dark) { heard.push_back(dark); });
  auto setStyle = [](const char* style) {
    platform::cf::Dictionary global;
    if (style) global.set("AppleInterfaceStyle", platform::cf::Value(style));
    platform::cf::writePlistFileAtomically(appkit::Appearance::globalDomainFile(), global);
  };
  ASSERT_FALSE(appearance.isDark());

  // The watcher answers within a second; the wait is longer so a loaded machine does not fail it.
  setStyle("Dark");
  EXPECT_TRUE(runUntil([&] { return heard.size() == 1; }, 5s));
  EXPECT_TRUE(appearance.isDark());
  // Dark mode also switches the palette to a dark window colour, lightness below 128.
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 128);

  setStyle("Light");
  EXPECT_TRUE(runUntil([&] { return heard.size() == 2; }, 5s));
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);
  // The observer is removed and the file deleted so that later tests start in light mode.
  appearance.removeObserver(token);
  fs::remove(appkit::Appearance::globalDomainFile());
}

// The folder may not exist when the application starts, may be removed and
// made again, and the file may be written in place: each is seen, and
// nothing polls in between.
TEST_F(AppKitResources, AppearanceSeesAFolderMadeLaterAndTheFileWrittenInPlace) {
  auto& appearance = appkit::Appearance::shared();
  ASSERT_FALSE(appearance.isDark());
  const std::string saved = std::getenv("XDG_CONFIG_HOME");
  // A folder that does not exist yet, so the watcher has to start from an existing ancestor.
  const fs::path config = folder.path() / "home/later/config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  appearance.refresh();  // the file moved: watched anew, from an ancestor
  std::vector<bool> heard;
  const auto token = appearance.observe([&](bool dark) { heard.push_back(dark); });
  const fs::path file = appkit::Appearance::globalDomainFile();
  auto dark = [](bool on) {
    platform::cf::Dictionary global;
    if (on) global.set("AppleInterfaceStyle", platform::cf::Value("Dark"));
    return platform::cf::Value(global);
  };

  fs::create_directories(config);
  // An atomic write after the folder appears is heard as dark.
  platform::cf::writePlistFileAtomically(file, dark(true));
  EXPECT_TRUE(runUntil([&] { return heard.size() == 1; }, 5s));

  {
    // Truncating and rewriting the same file, rather than replacing it, is heard as light.
    std::ofstream inPlace(file, std::ios::trunc | std::ios::binary);
    const auto data = platform::cf::serializePlist(dark(false), platform::cf::PlistFormat::xml);
    inPlace.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  EXPECT_TRUE(runUntil([&] { return heard.size() == 2; }, 5s));

  // Removing the folder and making it again is noticed, and the next write is heard as dark.
  fs::remove_all(folder.path() / "home/later");
  fs::create_directories(config);
  platform::cf::writePlistFileAtomically(file, dark(true));
  EXPECT_TRUE(runUntil([&] { return heard.size() == 3; }, 5s));
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));

  fs::remove(file);
  // Deleting the file is a change too: a fourth notification.
  EXPECT_TRUE(runUntil([&] { return heard.size() == 4; }, 5s));
  appearance.removeObserver(token);
  // Points the watcher back at the previous configuration folder, which holds no dark setting.
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  appearance.refresh();
  EXPECT_FALSE(appearance.isDark());
}

// View controller that counts viewDidLoad calls and fetches its title outlet there; requireOutlet
// ends the program if no child of that name exists.
class Probe final : public appkit::ViewController {
 public:
  explicit Probe(std::string nib) : ViewController(std::move(nib)) {}
  int loaded = 0;
  QLabel* title = nullptr;

 protected:
  void viewDidLoad() override {
    ++loaded;
    title = appkit::requireOutlet<QLabel>(view(), "title");
  }
};

// Registers interface factories by name during static initialisation; the stored results let the
// test check that both ran. Probe's view has a QLabel named title, and Empty's view has no
// children.
const bool gProbeRegistered = appkit::registerInterface("Probe", [] {
  auto view = std::make_unique<QWidget>();
  (new QLabel("Title", view.get()))->setObjectName("title");
  return view;
});
const bool gEmptyRegistered = appkit::registerInterface("Empty", [] { return std::make_unique<QWidget>(); });

TEST_F(AppKit, AViewLoadsOnceAndFindsItsOutlets) {
  ASSERT_TRUE(gProbeRegistered && gEmptyRegistered);
  Probe probe("Probe");
  // The view is loaded lazily, on the first call to view(), and only once.
  EXPECT_FALSE(probe.isViewLoaded());
  QWidget* view = probe.view();
  EXPECT_EQ(probe.view(), view);
  EXPECT_EQ(probe.loaded, 1);
  ASSERT_NE(probe.title, nullptr);
  EXPECT_EQ(probe.title->text(), "Title");
}

// Not a fixture test: the child that dies makes its own application and
// leaves no folders behind.
TEST(AppKitInterfaces, AMissingOutletOrInterfaceEndsTheProgram) {
  // threadsafe re-runs the test binary for each death statement, so the child builds its own
  // application as the comment above needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        appkit::Application::shared();
        Probe probe("Empty");
        probe.view();
      },
      "Missing outlet \"title\"");
  // A name with no registered interface ends the program, naming the interface.
  EXPECT_DEATH(
      {
        appkit::Application::shared();
        Probe probe("NoSuchInterface");
        probe.view();
      },
      "Missing interface file \"NoSuchInterface\"");
}

}  // namespace
