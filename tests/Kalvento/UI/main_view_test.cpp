// The main view and its presenter: the status texts, the fade, the gear
// menu's actions seen where they land, Escape, the screenshot, the
// optimised-charging alert.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Kalvento/KalventoLimits.h"
#include "Kalvento/UI/MainView/BatterySlider.h"
#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"
#include "Kalvento/UI/MainView/ChargeControlView.h"
#include "Kalvento/UI/MainView/MainView.h"
#include "Kalvento/UI/Preferences/PreferencesViewController.h"
#include "Kalvento/UI/Preferences/PreferencesViewPresenter.h"
#include "Kalvento/UI/Preferences/PreferencesViewViewModel.h"
#include "platform/appkit/appearance.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "platform/appkit/popover.h"
#include "platform/cf/plist.h"
#include "platform/workspace/url_opener.h"
#include "tests/Kalvento/UI/popover_test_support.h"
#include "qn-utilities/QNLoginItem.h"
#include "tests/support/gui.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// Writes the global domain file with or without the dark style key, then refreshes the shared
// appearance at once rather than waiting for it to notice the file. The events are then processed
// so that widgets repaint in the new appearance.
void setDark(bool dark) {
  platform::cf::Dictionary global;
  if (dark) global.set("AppleInterfaceStyle", platform::cf::Value("Dark"));
  platform::cf::writePlistFileAtomically(platform::appkit::Appearance::globalDomainFile(), global);
  platform::appkit::Appearance::shared().refresh();
  QApplication::processEvents();
}

// How far the widget's most distinct pixel stands from the window colour
// (grey levels): a picture drawn in the text colour of the other
// appearance hardly stands out at all.
int contrastWithWindow(QWidget* widget) {
  // Gray levels run from 0 to 255. For example, a window at 236 with a darkest pixel at 30 gives
  // 206, and a picture drawn in a colour close to the window's colour stays near 0.
  const QImage image = widget->grab().toImage();
  const int window = qGray(widget->palette().color(QPalette::Window).rgb());
  int strongest = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x)
      strongest = std::max(strongest, std::abs(qGray(image.pixel(x, y)) - window));
  }
  return strongest;
}

// Stands in as the status item's popover. It starts out shown and counts the calls to show and
// dismiss that the presenter makes. isShown and isVisible both report the same flag.
struct RecordingPopover final : platform::appkit::PopoverControl {
  bool shown = true;
  int dismissals = 0;
  bool isShown() const override { return shown; }
  bool isVisible() const override { return shown; }
  int shownCount = 0;
  void show() override {
    shown = true;
    ++shownCount;
  }
  void dismiss() override {
    shown = false;
    ++dismissals;
  }
};

class MainViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::guiApplication();
    // Deferred alerts come up after 20 ms, so tests can wait for them in a short loop.
    platform::appkit::setPromptDelayForTesting(std::chrono::milliseconds(20));
    platform::appkit::Application::shared().setStatusItemPopover(popover);
    // These are static and outlive a test, so they are cleared here; otherwise a text or label
    // height left by an earlier test could suppress a fade or a resize in this one.
    MainViewPresenterImp::lastShownText().clear();
    MainViewPresenterImp::lastLabelHeight() = -1;
    view = std::make_shared<MainViewController>();
    presenter = MainViewPresenterImp::create(view, battery, controller, *context);
  }
  // Waits for queued alerts to run before uninstalling the popover, so that no prompt from this
  // test runs later against a popover that is gone.
  void TearDown() override {
    testsupport::runUntil([] { return platform::appkit::pendingPrompts() == 0; });
    platform::appkit::Application::shared().setStatusItemPopover(nullptr);
  }
  // Waits up to 5 s until no fade runs, so the label holds its final text at full opacity before
  // it is read.
  QString shownText() {
    testsupport::runUntil([&] { return !view->runningFade(); }, std::chrono::seconds(5));
    return view->generalInfoLabel()->text();
  }

  // The members are initialised in declaration order: context refers into outside, and defaults,
  // controller and the others come after it, so outside must stay first.
  PopoverContext outside;
  testsupport::TestContext& context = outside.context;
  std::shared_ptr<QNUserDefaults> defaults = context->defaults;
  std::shared_ptr<RecordingPopover> popover = std::make_shared<RecordingPopover>();
  std::shared_ptr<FakeChargingController> controller = popoverController();
  std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
  std::shared_ptr<MainViewController> view;
  std::shared_ptr<MainViewPresenterImp> presenter;
};

TEST_F(MainViewTest, EveryStatusTextWithLimitsFiftyAndEighty) {
  struct Case {
    // A pointer to the presenter method under test. stop selects which limit a discharging text
    // names: the upper limit (80) or the lower limit (50).
    void (MainViewPresenterImp::*show)();
    StopDischargingMode stop;
    const char* text;
  };
  const Case cases[] = {
      {&MainViewPresenterImp::showChargingStopped, StopDischargingMode::atUpperLimit,
       "Charging Stopped - The battery will be charged to 80% when the charging level drops below 50%."},
      {&MainViewPresenterImp::showChargingStartedToLimit, StopDischargingMode::atUpperLimit,
       "Charging Started - The battery will be charged up to 80%."},
      {&MainViewPresenterImp::showChargingStartedToFull, StopDischargingMode::atUpperLimit,
       "Charging Started - The battery will be charged up to 100%."},
      {&MainViewPresenterImp::showChargeControlDisabled, StopDischargingMode::atUpperLimit, "Charge Control Disabled"},
      {&MainViewPresenterImp::showHelperAppNotInstalled, StopDischargingMode::atUpperLimit,
       "Charge Control Disabled - \u26D4\uFE0F Kalvento Helper App not installed."},
      {&MainViewPresenterImp::showHelperAppOutdated, StopDischargingMode::atUpperLimit,
       "Charge Control Disabled - \u26A0\uFE0F Kalvento Helper App needs to be updated."},
      {&MainViewPresenterImp::showDischarging, StopDischargingMode::atUpperLimit,
       "Discharging - The battery will be discharged to 80%."},
      {&MainViewPresenterImp::showDischarging, StopDischargingMode::atLowerLimit,
       "Discharging - The battery will be discharged to 50%."},
      {&MainViewPresenterImp::showChargingPausedDueToOverheating, StopDischargingMode::atUpperLimit,
       "\U0001F525 Battery too Hot - Charging is disabled to protect the battery from overheating."},
  };
  // A text set before the view loads shows with the first update after.
  presenter->showChargeControlDisabled();
  // Loads the view; the text set before this point reaches the label only with the update that
  // follows.
  view->view();
  presenter->update();
  EXPECT_EQ(shownText(), "Charge Control Disabled");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    controller->stopCondition = c.stop;
    (presenter.get()->*c.show)();
    EXPECT_EQ(presenter->userInfo(), c.text);
    EXPECT_EQ(shownText().toStdString(), c.text);
  }
}

TEST_F(MainViewTest, TheStatusFadesOutThenInAndOnlyWhenTheTextChanges) {
  view->view();
  const int before = view->fadeCount();
  presenter->showChargingStopped();
  // The change starts a 250 ms fade out to opacity 0.
  ASSERT_TRUE(view->runningFade());
  EXPECT_EQ(view->runningFade()->duration(), 250);
  EXPECT_DOUBLE_EQ(view->runningFade()->endValue().toDouble(), 0.0);
  // The text is unchanged, so no fade is added: the count stays at before + 1.
  presenter->showChargingStopped();  // the same text again
  EXPECT_EQ(view->fadeCount(), before + 1);
  // After the fade out, a 1000 ms fade in to opacity 1 follows.
  ASSERT_TRUE(testsupport::runUntil([&] { return view->runningFade() && view->runningFade()->duration() == 1000; }));
  EXPECT_DOUBLE_EQ(view->runningFade()->endValue().toDouble(), 1.0);
  shownText();
  EXPECT_NEAR(view->generalInfoAlpha(), 1.0, 1e-9);
  controller->upper = 0.9;
  presenter->showChargingStopped();
  // The upper limit of 0.9 changes the text, so the same call fades again.
  EXPECT_EQ(view->fadeCount(), before + 2);
  EXPECT_EQ(shownText(),
            "Charging Stopped - The battery will be charged to 90% when the charging level drops below 50%.");
  // Stopped, started, stopped shows each in turn.
  presenter->showChargingStartedToFull();
  presenter->showChargingStopped();
  // Stopped, then started, then stopped again is two changes of text, so two more fades: before +
  // 4.
  EXPECT_EQ(view->fadeCount(), before + 4);
}

TEST(MainViewFadeScale, IsOneUnlessAScaleFromZeroToOneIsSet) {
  // Only a number from 0 to 1 inclusive is taken as it is, 0 included. An unset or empty value, a
  // number outside that range, "nan" and a number with trailing text such as "0.5s" all give 1.
  const std::pair<const char*, double> cases[] = {{nullptr, 1}, {"", 1},  {"0", 0},   {"0.1", 0.1}, {"1", 1},
                                                  {"-0.5", 1},  {"2", 1}, {"nan", 1}, {"0.5s", 1}};
  for (const auto& [value, scale] : cases) {
    EXPECT_DOUBLE_EQ(MainViewController::fadeScale(value), scale) << (value ? value : "(unset)");
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    // Linearises one sRGB channel in 0..1: values up to 0.04045 scale linearly, and the rest
    // follow the 2.4 power curve.
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // The lighter luminance goes on top, so the ratio is never below 1. Black on white gives (1 +
  // 0.05) / (0 + 0.05) = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The captions and the status text read at 4.5:1 or more on the popover's
// material and on the opaque background of reduced transparency, in both
// appearances, and are enabled: a screen reader announces none of them as
// unavailable.
TEST_F(MainViewTest, CaptionsAndStatusAreEnabledAndReadable) {
  QWidget* root = view->view();
  presenter->showChargingStopped();
  shownText();
  std::vector<QLabel*> labels;
  // The eight captions and the three named labels must give eleven labels, so the size check fails
  // if any caption is missing or appears twice.
  for (const char* caption : {"Current Charge", "Full Charge Capacity", "Design Capacity", "Health", "Cycle Count",
                              "Condition", "Temperature", "Power Source"}) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
      if (label->text() == caption) labels.push_back(label);
    }
  }
  for (const char* name : {"batteryChargingTitleLabel", "batteryRemainingTimeTitleLabel", "generalInfoLabel"}) {
    labels.push_back(root->findChild<QLabel*>(name));
  }
  ASSERT_EQ(labels.size(), 11u);
  for (const bool dark : {false, true}) {
    setDark(dark);
    // The popover's material and the opaque window colour of the appearance: each label must reach
    // 4.5:1 against both.
    const QColor backgrounds[] = {platform::appkit::PopoverWindow::materialColor(dark),
                                  platform::appkit::Appearance::palette(dark).color(QPalette::Window)};
    for (QLabel* label : labels) {
      SCOPED_TRACE(label->objectName().toStdString() + " " + label->text().toStdString() + (dark ? " dark" : " light"));
      EXPECT_TRUE(label->isEnabled());
      EXPECT_FALSE(QAccessible::queryAccessibleInterface(label)->state().disabled);
      // The colour of the active group in the label's own foreground role is what the label paints
      // with; it must be the secondary label colour of the appearance in force.
      const QColor text = label->palette().color(QPalette::Active, label->foregroundRole());
      EXPECT_EQ(text, platform::appkit::Appearance::secondaryLabelColor(dark));
      for (const QColor& background : backgrounds) EXPECT_GE(contrastRatio(text, background), 4.5);
    }
  }
  EXPECT_NEAR(view->generalInfoAlpha(), 1.0, 1e-9) << "no opacity dims the status text further";
  // Leaves the appearance light for the tests that come after.
  setDark(false);
}

// Limits on a half percent, where a bare round of the floating-point
// product and a person's rounding part: every percentage the user sees or
// hears (the knobs' labels and accessible values, the buttons, the status
// text, the preferences' texts) is the one the controller compares with.
TEST_F(MainViewTest, EveryPercentageOfALimitIsTheControllers) {
  struct Case {
    double lower, upper;
    long lowerPercent, upperPercent;
  };
  const Case cases[] = {
      {0.105, 0.285, 11, 29},  // 28.499999999999996 as a bare product
      {0.145, 0.575, 15, 58},  // 14.499999999999998 and 57.49999999999999
      {0.555, 0.805, 56, 81}, {0.125, 0.995, 13, 100}, {0.545, 0.555, 55, 56},
  };
  view->view();
  // A preferences presenter with no view, working over the same controller and context, so its
  // texts are built from the same limits.
  auto preferences = PreferencesViewPresenterImp::create(nullptr, nullptr, controller, *context);
  const auto& pane = *view->chargeControlViewController();
  BatterySlider* slider = pane.batterySlider();
  // Child 0 is the lower knob and child 1 the upper one; both report their value as text and as a
  // number.
  QAccessibleInterface* knobs = QAccessible::queryAccessibleInterface(slider);
  ASSERT_EQ(knobs->childCount(), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lower) + " " + std::to_string(c.upper));
    // The percent the controller compares with. Each half rounds up, so 0.125 gives 13 and 0.995
    // gives 100; every text below must use this number.
    ASSERT_EQ(kalvento_limits::roundedPercent(c.lower), c.lowerPercent) << "what the controller compares with";
    ASSERT_EQ(kalvento_limits::roundedPercent(c.upper), c.upperPercent) << "what the controller compares with";
    const std::string lo = std::to_string(c.lowerPercent) + "%";
    const std::string hi = std::to_string(c.upperPercent) + "%";
    controller->lower = c.lower;
    controller->upper = c.upper;
    controller->stopCondition = StopDischargingMode::atUpperLimit;
    // Pushes the limits to the slider, the buttons and the status pieces that the checks below
    // read.
    presenter->update();

    EXPECT_EQ(BatterySliderStyleKit::labelText(slider->lowerValue()), lo);
    EXPECT_EQ(BatterySliderStyleKit::labelText(slider->upperValue()), hi);
    EXPECT_EQ(knobs->child(0)->text(QAccessible::Value).toStdString(), lo);
    EXPECT_EQ(knobs->child(1)->text(QAccessible::Value).toStdString(), hi);
    EXPECT_EQ(knobs->child(0)->valueInterface()->currentValue().toLongLong(), c.lowerPercent);
    EXPECT_EQ(knobs->child(1)->valueInterface()->currentValue().toLongLong(), c.upperPercent);

    // With the atUpperLimit mode, the discharge button names the upper limit; after the switch to
    // atLowerLimit and a new update, it names the lower limit.
    EXPECT_EQ(pane.chargeToLimitBtn()->text().toStdString(), "Charge to " + hi);
    EXPECT_EQ(pane.chargeToLimitBtn()->accessibleName().toStdString(), "Charge to " + hi);
    EXPECT_EQ(pane.disconnectACPowerBtn()->text().toStdString(), "Discharge to " + hi);
    controller->stopCondition = StopDischargingMode::atLowerLimit;
    presenter->update();
    EXPECT_EQ(pane.disconnectACPowerBtn()->text().toStdString(), "Discharge to " + lo);

    presenter->showChargingStopped();
    EXPECT_EQ(presenter->userInfo(), "Charging Stopped - The battery will be charged to " + hi +
                                         " when the charging level drops below " + lo + ".");
    presenter->showChargingStartedToLimit();
    EXPECT_EQ(presenter->userInfo(), "Charging Started - The battery will be charged up to " + hi + ".");
    presenter->showDischarging();
    EXPECT_EQ(presenter->userInfo(), "Discharging - The battery will be discharged to " + lo + ".");

    // The model is rebuilt from the controller's current limits, so each row's texts match its own
    // percentages.
    preferences->updateViewModel();
    const auto model = preferences->viewModel();
    EXPECT_EQ(model->dischargeAutomaticallyTitle.get(), "Discharge automatically to " + hi + " limit");
    EXPECT_EQ(model->dischargeAutomaticallyInfoText.get(),
              "Discharging will start automatically when the battery level is above " + hi + ".");
    EXPECT_EQ(model->upperDischargingLimitItemText.get(), "When reaching " + hi + " limit");
    EXPECT_EQ(model->notifyWhenChargingLevelIsLowTitle.get(), "Notify when charging level is below " + lo + " limit");
    EXPECT_EQ(model->playSoundWhenChargingLevelIsLowTitle.get(),
              "Play sound when charging level is below " + lo + " limit");
  }
}

// A preferences presenter becomes the update wrapper's delegate and holds the
// wrapper in turn; a context that ends lets go of both (and of the settings
// behind them), which LeakSanitizer otherwise reports.
TEST(PopoverContextLifetime, APresenterMadeOverTheContextEndsWithIt) {
  // Weak pointers observe the presenter and the wrapper without keeping them alive. Both must
  // expire once the context leaves scope, so the link between presenter and wrapper does not keep
  // either of them alive.
  std::weak_ptr<UpdateHelper> wrapper;
  std::weak_ptr<PreferencesViewPresenterImp> presenter;
  {
    PopoverContext outside;
    auto made = PreferencesViewPresenterImp::create(nullptr, nullptr, popoverController(), *outside.context);
    // Creating the presenter makes it the update wrapper's delegate.
    ASSERT_EQ(outside.context->updateHelper->delegate(), made);
    wrapper = outside.context->updateHelper;
    presenter = made;
  }
  EXPECT_TRUE(presenter.expired());
  EXPECT_TRUE(wrapper.expired());
}

TEST_F(MainViewTest, GearMenuItemsAndTheirActions) {
  view->view();
  QStringList titles;
  // Separators are skipped; the remaining titles must appear in exactly this order.
  for (QAction* action : view->mainMenu()->actions()) {
    if (!action->isSeparator()) titles << action->text();
  }
  EXPECT_EQ(titles, (QStringList{"Visit Website", "Check for Updates…", "Help", "Contact Support…", "Launch at Login",
                                 "Preferences…", "Take Screenshot", "About Kalvento", "Quit Kalvento"}));
  // Finds each action by its object name under the loaded view.
  auto trigger = [&](const char* name) { view->view()->findChild<QAction*>(name)->trigger(); };

  // The updater's check the user starts: it fails at once here, having no
  // feed address, and says so.
  trigger("checkForUpdateMenuItem");
  // Starting the check dismisses the popover once, and the failure is recorded with its reason.
  EXPECT_EQ(popover->dismissals, 1);
  ASSERT_EQ(outside.updateChecks->failures.size(), 1u);
  EXPECT_NE(outside.updateChecks->failures.front().find("without an update address"), std::string::npos);

  // One preferences window, made on the first "Preferences…", shown each
  // time, and refreshed with every update.
  trigger("preferencesMenuItem");
  // The preferences presenter is created on the first trigger; the second trigger must reuse it.
  PreferencesViewPresenterImp* preferences = presenter->preferencesPresenter();
  ASSERT_NE(preferences, nullptr);
  trigger("preferencesMenuItem");
  EXPECT_EQ(presenter->preferencesPresenter(), preferences);
  QWidget* window = presenter->preferencesViewController()->window();
  EXPECT_TRUE(window->isVisible());
  controller->upper = 0.9;
  presenter->update();
  // A presenter update reaches the open preferences model as well.
  EXPECT_EQ(preferences->viewModel()->upperDischargingLimitItemText.get(), "When reaching 90% limit");
  window->close();
  // Each showing records one view event, so two triggers give two entries.
  EXPECT_EQ(outside.tracked(), (std::vector<std::string>{"view Preferences/General", "view Preferences/General"}));

  EXPECT_EQ(context.terminations, 0);
  trigger("quitMenuItem");
  // Quit is counted by the context instead of ending the process.
  EXPECT_EQ(context.terminations, 1);

  QNLoginItem& loginItem = *context->loginItem;
  loginItem.setStartAtLogin(true);
  // openMenu returns only when the menu closes, so a timer closes it 50 ms later; on opening, the
  // Launch at Login item takes its check from the login item.
  QTimer::singleShot(50, [&] { view->mainMenu()->close(); });
  view->openMenu();
  EXPECT_TRUE(view->launchAtLoginMenuItem()->isChecked());
  trigger("launchAtLoginMenuItem");
  EXPECT_FALSE(loginItem.startAtLogin());
  // None of these actions opened an address.
  EXPECT_TRUE(context.urls->opened.empty());
}

// The gear menu shows Ctrl+, and Ctrl+Q beside its items: typed while the
// popover has the keyboard, or while the menu is open, they do what it says.
TEST_F(MainViewTest, TheGearMenusShortcutsWorkInThePopover) {
  QWidget* root = view->view();
  // Key clicks reach only the active window, so the view is shown and the test waits until it is
  // active before each shortcut.
  auto activate = [&] {
    root->show();
    root->activateWindow();
    return testsupport::runUntil([&] { return QApplication::activeWindow() == root; });
  };
  ASSERT_TRUE(activate());
  QTest::keyClick(root, Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_NE(presenter->preferencesPresenter(), nullptr);
  QWidget* preferences = presenter->preferencesViewController()->window();
  EXPECT_TRUE(preferences->isVisible());
  EXPECT_EQ(outside.tracked(), (std::vector<std::string>{"view Preferences/General"}));
  preferences->close();
  ASSERT_TRUE(activate());
  // Preferences were closed, so the view is made active again before Ctrl+Q.
  QTest::keyClick(root, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(context.terminations, 1);

  bool menuClosed = false;
  // Timers of the menu's own, so none fires after the test.
  QTimer::singleShot(50, view->mainMenu(), [&] {
    // While the menu is open, it is the active popup and receives the shortcut; the action must
    // both quit and close the menu.
    if (QWidget* menu = QApplication::activePopupWidget()) QTest::keyClick(menu, Qt::Key_Q, Qt::ControlModifier);
    menuClosed = !view->mainMenu()->isVisible();
  });
  // A later close, so that openMenu returns even if the shortcut does not close the menu.
  QTimer::singleShot(200, view->mainMenu(), [&] { view->mainMenu()->close(); });
  view->openMenu();
  EXPECT_EQ(context.terminations, 2);
  EXPECT_TRUE(menuClosed);
  root->hide();
}

// The gear and the power source's picture are drawn in the text colour:
// the one of the appearance on screen, also after it changes.
TEST_F(MainViewTest, TheGearAndThePowerPictureFollowTheAppearance) {
  // Starts from light. The charging supply selects the bolt picture, and each check runs after a
  // switch, light to dark and back, so both pictures must be redrawn each way.
  setDark(false);
  controller->supply = ChargingControllerPowerSupplyKey::adapterCharging;
  view->view();
  presenter->update();
  QWidget* picture = view->batteryViewController()->powerSourceImage();
  ASSERT_EQ(view->batteryViewController()->powerSourceImageName(), "bolt.fill.svg");
  EXPECT_GT(contrastWithWindow(view->menuButton()), 100);
  EXPECT_GT(contrastWithWindow(picture), 100);
  setDark(true);
  EXPECT_GT(contrastWithWindow(view->menuButton()), 100);
  EXPECT_GT(contrastWithWindow(picture), 100);
  setDark(false);
  EXPECT_GT(contrastWithWindow(view->menuButton()), 100);
  EXPECT_GT(contrastWithWindow(picture), 100);
}

TEST_F(MainViewTest, WebSiteHelpAndTheSupportMailFromTheBundlesConfiguration) {
  view->view();
  for (const char* item : {"visitWebsiteMenuItem", "helpMenuItem", "contactMenuItem"}) {
    view->view()->findChild<QAction*>(item)->trigger();
  }
  // The three actions open their addresses in order: the website, help, then the support mail.
  const auto& opened = context.urls->opened;
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "https://kalvento.quorvantis.de/");
  EXPECT_EQ(opened[1], "https://kalvento.quorvantis.de/help/");
  const std::string mail = opened[2];
  // The bundle's version and build: digits and dots, which stay as they are.
  const std::string version = context->mainBundle->stringForInfoKey("CFBundleShortVersionString").value_or("?");
  const std::string build = context->mainBundle->stringForInfoKey("CFBundleVersion").value_or("?");
  // Version and build as they appear percent-encoded in the mail: %20 is a space, %28 and %29 are
  // parentheses, %3A is a colon and %0A a line break.
  const std::string both = version + "%20%28Build%20" + build + "%29";
  // A result of 0 from rfind with position 0 means the mail starts with this prefix.
  EXPECT_EQ(mail.rfind("mailto:support@quorvantis.de?subject=Kalvento%20" + both + "%20%28", 0), 0u) << mail;
  EXPECT_NE(mail.find("%20Feedback&body=Kalvento%20version%3A%20" + both), std::string::npos) << mail;
  EXPECT_NE(mail.find("%0AMacBook%20model%3A%20"), std::string::npos) << mail;
  EXPECT_NE(mail.find("%0A%0APlease%20describe%20your%20problem"), std::string::npos) << mail;
  EXPECT_TRUE(platform::workspace::isSafeMailtoURL(mail));
}

// Without a browser or a mail program nothing opens: the user is told, with
// the address to copy, once for each choice.
TEST_F(MainViewTest, WhatTheDesktopCannotOpenIsToldWithItsAddress) {
  view->view();
  // The address opener fails with this message for every address.
  context.urls->failWith =
      "Could not open a URL: xdg-open found no program to open it with, such as a web browser "
      "(status 3)";
  for (const char* item : {"visitWebsiteMenuItem", "helpMenuItem", "contactMenuItem"}) {
    // Each alert gets its answer queued ahead of time, so none waits for a person.
    platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertFirstButtonReturn, false});
    view->view()->findChild<QAction*>(item)->trigger();
  }
  // The alerts come up after a delay, so the test waits until all three are recorded.
  ASSERT_TRUE(testsupport::runUntil([&] { return outside.alerts.size() == 3; })) << outside.alerts.size();
  EXPECT_EQ(outside.alerts, (std::vector<std::string>{"The Page Could Not Be Opened", "The Page Could Not Be Opened",
                                                      "The Mail Could Not Be Written"}));
  // Each alert text holds its address on a line of its own, so it can be copied, followed by the
  // opener's failure message.
  const std::vector<std::string> addresses{"\nhttps://kalvento.quorvantis.de/\n",
                                           "\nhttps://kalvento.quorvantis.de/help/\n", "\nsupport@quorvantis.de\n"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(outside.alertTexts[i].find(addresses[i]), std::string::npos) << outside.alertTexts[i];
    EXPECT_NE(outside.alertTexts[i].find(*context.urls->failWith), std::string::npos) << outside.alertTexts[i];
  }
}

TEST_F(MainViewTest, EscapeClosesThePopoverAndOtherKeysPassOn) {
  view->view();
  // Only Escape dismisses the popover; any other key leaves it shown.
  QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
  QCoreApplication::sendEvent(view->view(), &other);
  EXPECT_EQ(popover->dismissals, 0);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(view->view(), &escape);
  EXPECT_EQ(popover->dismissals, 1);
}

TEST_F(MainViewTest, TheOptimisedChargingAlertComesOncePerRunAndLater) {
  view->view();
  platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertFirstButtonReturn, false});
  presenter->showOptimisedBatteryChargingAlert();
  // The alert comes up only after the call has returned, so nothing is recorded yet.
  EXPECT_TRUE(outside.alerts.empty());  // not inside the controller's callback
  ASSERT_TRUE(testsupport::runUntil([&] { return !outside.alerts.empty(); }));
  EXPECT_EQ(outside.alerts, (std::vector<std::string>{"Optimised Battery Charging"}));
  // Showing the alert dismisses the popover once.
  EXPECT_EQ(popover->dismissals, 1);
  presenter->showOptimisedBatteryChargingAlert();
  // A second request in the same run asks nothing more, even after every queued prompt has run.
  testsupport::runUntil([] { return platform::appkit::pendingPrompts() == 0; });
  EXPECT_EQ(outside.alerts.size(), 1u);
}

TEST_F(MainViewTest, TheOptimisedChargingAlertRespectsTheSetting) {
  defaults->setDontAskToDisableOptimisedBatteryCharging(true);
  platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertFirstButtonReturn, false});
  presenter->showOptimisedBatteryChargingAlert();
  testsupport::runUntil([] { return platform::appkit::pendingPrompts() == 0; });
  EXPECT_TRUE(outside.alerts.empty());
  // The answer queued above is never used, which shows that no alert was shown.
  EXPECT_EQ(platform::appkit::Alert::pendingAnswers(), 1u) << "nothing asked";
  EXPECT_EQ(popover->dismissals, 0);
}

TEST_F(MainViewTest, TheScreenshotReplacesALinkInsteadOfWritingThroughIt) {
  const testsupport::TempDir home{"screenshot"};
  // The screenshot path lies under HOME, which is redirected here to a temporary folder that
  // contains a Pictures folder.
  const testsupport::ScopedEnv homeIsHere("HOME", home.path().string());
  const fs::path folder = home.path() / "Pictures";
  fs::create_directories(folder);
  const fs::path victim = folder / "victim";
  std::ofstream(victim) << "keep";
  // The screenshot path starts out as a link to another file.
  fs::create_symlink(victim, MainViewPresenterImp::screenshotPath());
  view->view()->resize(300, 600);
  presenter->takeScreenshot();
  // After the screenshot the path is a regular file holding a readable image, while the linked
  // file keeps its text; two entries in the folder means no extra file was left behind.
  EXPECT_FALSE(fs::is_symlink(MainViewPresenterImp::screenshotPath()));
  QImage written(QString::fromStdString(MainViewPresenterImp::screenshotPath()));
  EXPECT_FALSE(written.isNull());
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  size_t files = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(MainViewTest, TheViewGrowsAndShrinksWithTheStatusTextAndThePaneKeepsItsShape) {
  QWidget* root = view->view();
  root->show();
  auto* slider = root->findChild<QWidget*>("batterySlider");
  auto* button = root->findChild<QWidget*>("stopChargingBtn");
  ASSERT_TRUE(slider && button);
  struct Shape {
    int gap, height;
  };
  // Waits for the fade and lets the layout settle, then measures the distance from slider to
  // button and the view's height.
  auto shape = [&] {
    testsupport::runUntil([&] { return !view->runningFade(); }, std::chrono::seconds(5));
    QCoreApplication::processEvents();
    return Shape{button->y() - slider->y(), root->height()};
  };
  presenter->showChargeControlDisabled();  // one line
  const Shape oneLine = shape();
  // Counts only the showings caused by the text change below.
  popover->shownCount = 0;
  presenter->showChargingStopped();  // three lines
  const Shape threeLines = shape();
  EXPECT_EQ(threeLines.gap, oneLine.gap);
  EXPECT_GT(threeLines.height, oneLine.height);
  EXPECT_EQ(popover->shownCount, 1);  // the open popover takes the new height
  presenter->showChargeControlDisabled();
  const Shape again = shape();
  EXPECT_EQ(again.gap, oneLine.gap);
  // Going back to one line restores both the height and the spacing measured for one line.
  EXPECT_EQ(again.height, oneLine.height);
}

TEST_F(MainViewTest, SupportMailURLKeepsEveryComponentInItsPlace) {
  EXPECT_TRUE(platform::workspace::isSafeMailtoURL("mailto:help@example.com?subject=a%20b&body=c"));
  // A second recipient after a comma, a space in a query value and a second question mark each
  // make the mail address unsafe.
  EXPECT_FALSE(platform::workspace::isSafeMailtoURL("mailto:help@example.com,evil@example.com?subject=a"));
  EXPECT_FALSE(platform::workspace::isSafeMailtoURL("mailto:help@example.com?subject=a&bcc=x@y.z b"));
  EXPECT_FALSE(platform::workspace::isSafeMailtoURL("mailto:help@example.com?subject=a?b"));
  // A query part and the display-name form are both rejected as plain addresses, while a plus tag
  // in the local part is accepted.
  EXPECT_FALSE(platform::workspace::isPlainMailAddress("help@example.com?cc=evil@example.com"));
  EXPECT_FALSE(platform::workspace::isPlainMailAddress("Help <help@example.com>"));
  EXPECT_TRUE(platform::workspace::isPlainMailAddress("support+kalvento@quorvantis.de"));
}

}  // namespace
