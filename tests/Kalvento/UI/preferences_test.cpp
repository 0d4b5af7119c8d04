// The preferences window and its presenter under QT_QPA_PLATFORM=offscreen:
// the toolbar, the frame rule, the unknown tags, the controls bound to their
// settings keys, the presenter's tables and its flows against a recording
// helper service.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <map>
#include <set>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/Preferences/PreferencesViewController.h"
#include "Kalvento/UI/Preferences/PreferencesViewPresenter.h"
#include "Kalvento/UI/Preferences/PreferencesViewViewModel.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/main_loop.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/bundle.h"
#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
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
using Q = QNUserDefaults;

// The module name given to every KalventoError that the tests make.
constexpr std::string_view kModule = "PreferencesTest";

// Members are built in declaration order: settings needs *controller, and windowController needs
// *context, so both must stay below what they use.
class Preferences : public testing::Test {
 protected:
  // Once for the suite, before the first fixture and its window exist: the GUI application, the
  // application's bundle as the main one, and the system version.
  static void SetUpTestSuite() {
    testsupport::guiApplication();
    platform::bundle::setMainBundlePath(KALVENTO_BUNDLE);
    testsupport::useSystemVersion("14.1");
  }

  // Each test starts with no queued alert answers, prompts shown without delay, log lines
  // collected for loggedLine, and the login item off. Each alert is recorded as "title | text", so
  // tests split on " | " to get the title alone.
  void SetUp() override {
    appkit::Alert::clearNextAnswers();
    appkit::Alert::setObserver([this](const appkit::Alert& alert, appkit::ModalResponse) {
      alerts.push_back(alert.messageText() + " | " + alert.informativeText());
    });
    appkit::setPromptDelayForTesting(0ms);
    Logger::setEnabledTypes({"ERROR", "UPDATER"});
    platform::log::setSink([this](platform::log::Level, std::string_view line) { logged.emplace_back(line); });
    auto defaults = QNUserDefaults::shared();
    // Removes the stored value of each registered key and writes the store, so no test sees values
    // left by an earlier one.
    for (const auto& [key, value] : defaults->registrationTable()) defaults->store().removeObject(key);
    defaults->store().synchronize();
    QNLoginItem::sharedLoginItem().setStartAtLogin(false);
    controller->notInstalled = false;
    // As the application delegate does: the controller follows the setting.
    defaults->setDelegate(settings);
    context->defaults = defaults;
    context->helperService = service;
    context->scheduler = mainLoopScheduler();
  }

  // The delegate is cleared first, so later writes to the shared settings no longer reach this
  // test's controller. Any answer that was queued but never asked for fails the test before the
  // queue is cleared.
  void TearDown() override {
    QNUserDefaults::shared()->setDelegate({});
    appkit::Alert::setObserver(nullptr);
    EXPECT_EQ(appkit::Alert::pendingAnswers(), 0u) << "every answer given was asked for";
    appkit::Alert::clearNextAnswers();
    appkit::setPromptDelayForTesting(appkit::kPromptDelay);
    platform::log::setSink(nullptr);
    Logger::setEnabledTypes({});
  }

  // The presenter binds itself to this fixture's window, so a test must call this before it
  // expects a button or label to reach the presenter or show its view model.
  std::shared_ptr<PreferencesViewPresenterImp> makePresenter() {
    return PreferencesViewPresenterImp::create(windowController, nullptr, controller, *context);
  }

  template <class T>
  T* outlet(const char* name) {
    // Looks up a window child by object name and type; a missing or wrongly typed outlet is
    // handled by requireOutlet, not by the test.
    return appkit::requireOutlet<T>(windowController->window(), name);
  }

  bool loggedLine(const std::string& part) const {
    return std::any_of(logged.begin(), logged.end(), [&](const auto& line) { return line.find(part) != line.npos; });
  }

  // Waits until no prompt is pending and no modal loop runs. It returns runUntil's result, so the
  // tests can assert that a flow ended instead of checking its state halfway.
  static bool promptsDone() {
    return testsupport::runUntil([] { return appkit::pendingPrompts() == 0 && !appkit::modalIsRunning(); });
  }

  std::vector<std::string> alerts;
  std::vector<std::string> logged;
  std::shared_ptr<testsupport::FakeChargingController> controller =
      std::make_shared<testsupport::FakeChargingController>();
  std::shared_ptr<ChargeControlSettingFollower> settings = std::make_shared<ChargeControlSettingFollower>(*controller);
  // The recording helper service. Tests read its calls and set installError or uninstallError to
  // make a flow fail.
  std::shared_ptr<testsupport::FakeHelperService> service = std::make_shared<testsupport::FakeHelperService>();
  // The shared settings (the window's bindings write them) and the prompts
  // of the main loop.
  testsupport::TestContext context;
  // Built in the fixture, before any presenter, so each test can first check the window with no
  // presenter attached.
  std::shared_ptr<PreferencesViewController> windowController = std::make_shared<PreferencesViewController>(*context);
};

// --- the window ------------------------------------------------------------------

TEST_F(Preferences, TheToolbarShowsTheFivePanesInOrderWithTitlesTagsAndPictures) {
  auto* window = windowController->window();
  ASSERT_TRUE(window->toolbar());
  EXPECT_EQ(window->toolbar()->identifier(), "Kalvento.preferences.toolbar");
  EXPECT_EQ(window->windowTitle(), "General");
  EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "View1ItemIdentifier");
  EXPECT_EQ(window->toolbar()->displayMode(), appkit::ToolbarDisplayMode::iconAndLabel);
  EXPECT_EQ(window->toolbarStyle(), appkit::WindowToolbarStyle::preference);
  EXPECT_FALSE(window->toolbar()->allowsUserCustomization());
  // Collected as identifier, label and tag so the whole row order is compared at once. A missing
  // tag becomes -1 and would fail the comparison.
  std::vector<std::tuple<std::string, std::string, long>> items;
  for (const auto& item : window->toolbar()->items()) {
    items.emplace_back(item->itemIdentifier(), item->label(), item->tag().value_or(-1));
    EXPECT_EQ(item->paletteLabel(), item->label());
    EXPECT_EQ(item->toolTip(), "");
    ASSERT_TRUE(item->image()) << item->label();
    EXPECT_TRUE(item->image()->isTemplate());
    EXPECT_EQ(window->buttonForItem(item->itemIdentifier())->accessibleName().toStdString(), item->label());
  }
  // Tags do not follow the toolbar order: Charge Control is second on screen but has tag 3, and
  // Updates has tag 4.
  const std::vector<std::tuple<std::string, std::string, long>> expected = {
      {"View1ItemIdentifier", "General", 0},
      {"View4ItemIdentifier", "Charge Control", 3},
      {"View2ItemIdentifier", "Appearance", 1},
      {"View3ItemIdentifier", "Alerts", 2},
      {"View6ItemIdentifier", "Updates", 4}};
  EXPECT_EQ(items, expected);
  appkit::Toolbar& toolbar = *window->toolbar();
  // View5 has a pane (changePanesToTag(6) shows Debug), but the controller makes no toolbar item
  // for it even when asked with true.
  EXPECT_EQ(windowController->itemForItemIdentifier(toolbar, "View5ItemIdentifier", true), nullptr)
      << "the debug pane is never offered";
}

// The window is moved first so that a kept top-left corner is not just the default position.
TEST_F(Preferences, EachSwitchKeepsTheTopLeftCornerAndFitsThePane) {
  auto* window = windowController->window();
  window->move(140, 90);
  const QPoint corner = window->frame().topLeft();
  ASSERT_GT(window->toolbarHeight(), 0);
  for (const auto& item : window->toolbar()->items()) {
    item->performAction();
    const long tag = *item->tag();
    // Tag to pane number: tag 4 gives view 6 and any other tag gives tag + 1, so the toolbar order
    // 0, 3, 1, 2, 4 shows views 1, 4, 2, 3 and 6.
    const int number = tag == 4 ? 6 : static_cast<int>(tag) + 1;
    QWidget* pane = windowController->view(number);
    EXPECT_EQ(window->windowTitle().toStdString(), item->label());
    EXPECT_EQ(window->frame().topLeft(), corner) << item->label();
    EXPECT_EQ(window->frame().width(), pane->width()) << item->label();
    // The frame is the pane plus 20 plus the toolbar's height. Width and height both come from the
    // chosen pane, which is why panes of different heights move the bottom edge and not the
    // corner.
    EXPECT_EQ(window->frame().height(), pane->height() + 20 + window->toolbarHeight()) << item->label();
    EXPECT_EQ(pane->parentWidget(), windowController->contentView());
    // Only one pane at a time is a direct child of the content view; the pane shown before is
    // taken out.
    EXPECT_EQ(windowController->contentView()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
  }
  // The pane already shown, chosen again: the same frame.
  const QRect before = window->frame();
  window->toolbar()->items().back()->performAction();
  EXPECT_EQ(window->frame(), before);
  // The panes differ in height, so the rule was put to work.
  EXPECT_NE(windowController->view(1)->height(), windowController->view(3)->height());
}

// With the toolbar hidden its height counts as 0, so the frame is exactly the pane plus 20. Tag 2
// shows view 3.
TEST_F(Preferences, WithTheToolbarHiddenTheWindowIsTwentyPointsTallerThanThePane) {
  auto* window = windowController->window();
  window->toolbar()->setVisible(false);
  EXPECT_EQ(window->toolbarHeight(), 0);
  windowController->changePanesToTag(2);
  EXPECT_EQ(window->frame().height(), windowController->view(3)->height() + 20);
}

// Tag 1 shows Appearance first, so the test can see that the bad tags leave that title and that
// frame alone.
TEST_F(Preferences, UnknownTagsAreLoggedAndChangeNothing) {
  auto* window = windowController->window();
  windowController->changePanesToTag(1);
  const QRect frame = window->frame();
  // Tag 5 and a missing tag are each logged; a null sender for changePanes is neither logged nor
  // acted on, as far as these checks go.
  windowController->changePanesToTag(5);
  windowController->changePanesToTag(std::nullopt);
  windowController->changePanes(nullptr);
  EXPECT_TRUE(loggedLine("Unknown tag: Optional(5)"));
  EXPECT_TRUE(loggedLine("Unknown tag: nil"));
  EXPECT_EQ(window->windowTitle(), "Appearance");
  EXPECT_EQ(window->frame(), frame);
  // Tag 6 is no toolbar item's tag, yet it still selects the Debug pane.
  windowController->changePanesToTag(6);
  EXPECT_EQ(window->windowTitle(), "Debug");
}

// Each box is checked for four things: its first state matches the store, a click flips the key,
// the file is written at once, and a change made in the store shows in the box.
TEST_F(Preferences, EachControlWritesItsKeyAndFollowsAChangeMadeElsewhere) {
  auto store = QNUserDefaults::shared()->sharedStore();
  const std::vector<std::pair<const char*, std::string_view>> boxes = {
      {"showNewsCheckBox", Q::DefaultsShowNewsKey},
      {"showDockIconCheckBox", Q::DefaultsShowDockIconKey},
      {"reduceTransparencyCheckBox", Q::DefaultsReduceTransparency},
      {"notifyWhenFullyChargedCheckBox", Q::DefaultsNotifyWhenFullyChargedKey},
      {"notifyWhenChargingLevelIsLowCheckBox", Q::DefaultsNotifyWhenChargingLevelIsBelowLowerLimitKey},
      {"playSoundWhenBatteryAtExtremeTemperatureCheckBox", Q::DefaultsPlaySoundWhenBatteryAtExtremeTemperatureKey},
      {"muteAllNotificationsAndSoundsCheckBox", Q::DefaultsMuteAllNotificationsAndSoundsKey},
      {"preventSleepWhileDischargingCheckBox", Q::DefaultsPreventSleepWhileDischargingKey},
      {"dischargeAutomaticallyCheckBox", Q::DefaultsEnableAutomaticDischargeKey},
      {"enableHeatProtectionCheckBox", Q::DefaultsEnableHeatProtectionKey},
      {"includeBetaVersionsCheckBox", Q::DefaultsUpdatesIncludeBetaVersionsKey},
  };
  // Each pass ends by writing the initial value back, so every box starts from the state it had
  // when the window was built.
  for (const auto& [name, key] : boxes) {
    auto* box = outlet<QAbstractButton>(name);
    const bool initial = store->boolForKey(key);
    EXPECT_EQ(box->isChecked(), initial) << name;
    EXPECT_FALSE(box->accessibleName().isEmpty() && box->text().isEmpty()) << name;
    // Enabled first because a click on a disabled button does nothing in Qt; some boxes may be
    // disabled by the pane's own state.
    box->setEnabled(true);
    box->click();
    EXPECT_EQ(store->boolForKey(key), !initial) << name;
    // Written to the file at once.
    const auto file = cf::readPlistFile(store->file());
    EXPECT_EQ(file.asDictionary()->getBool(std::string(key)), !initial) << name;
    // A screen reader's toggle does not click; it writes all the same.
    box->toggle();
    EXPECT_EQ(cf::readPlistFile(store->file()).asDictionary()->getBool(std::string(key)), initial) << name;
    store->setBool(key, !initial);
    EXPECT_EQ(box->isChecked(), !initial) << name << " follows a change made elsewhere";
    store->setBool(key, initial);
  }
  // Each row gives the outlet, its key, the index to choose and the integer expected in the store
  // afterwards.
  const std::vector<std::tuple<const char*, std::string_view, int, long>> popUps = {
      {"temperatureUnitPopUp", Q::DefaultsTemperatureUnitItemKey, 2, 2},
      {"statusItemColorPopUp", Q::DefaultsStatusItemColorKey, 0, 0},
      {"infoTextOnBatteryPopUp", Q::DefaultsStatusItemInfoTextModeWhenOnBatteryKey, 3, 3},
      {"infoTextOnHoldPopUp", Q::DefaultsStatusItemInfoTextModeWhenChargingOnHoldKey, 0, 0},
      {"chargingSleepBehaviourPopUp", Q::DefaultsChargingSleepBehaviourKey, 1, 1},
      {"heatProtectionMaxTemperaturePopUp", Q::DefaultsHeatProtectionMaxTemperatureKey, 4, 4},
  };
  for (const auto& [name, key, index, value] : popUps) {
    auto* popUp = outlet<QComboBox>(name);
    EXPECT_FALSE(popUp->accessibleName().isEmpty()) << name;
    popUp->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so the
    // signal is emitted by hand to act as that choice.
    Q_EMIT popUp->activated(index);
    EXPECT_EQ(store->integerForKey(key), value) << name;
    store->setInteger(key, 1);
    EXPECT_EQ(popUp->currentIndex(), 1) << name << " follows a change made elsewhere";
    // 9 is no item's value, so the list shows no selection (index -1) instead of keeping its old
    // item.
    store->setInteger(key, 9);
    EXPECT_EQ(popUp->currentIndex(), -1) << name << ": a stored value that is no item's";
  }
}

// The box starts off because SetUp turns the login item off. A click must both set the item and
// create the autostart desktop entry.
TEST_F(Preferences, TheLaunchAtLoginBoxFollowsTheAutostartEntry) {
  auto* box = outlet<QAbstractButton>("launchAtLoginCheckBox");
  EXPECT_FALSE(box->isChecked());
  box->click();
  EXPECT_TRUE(QNLoginItem::sharedLoginItem().startAtLogin());
  EXPECT_TRUE(fs::exists(QNLoginItem::autostartFolder() / "de.quorvantis.kalvento.desktop"));
  QNLoginItem::sharedLoginItem().setStartAtLogin(false);
  // Turning the item off from outside must uncheck the box, which shows the box follows the login
  // item and does not just remember its own clicks.
  EXPECT_FALSE(box->isChecked());
  box->toggle();  // as a screen reader does
  EXPECT_TRUE(QNLoginItem::sharedLoginItem().startAtLogin());
}

// Without a title bar to click (no window manager) and without the mouse:
// Ctrl+W and Escape close the window, which comes back when asked again.
TEST_F(Preferences, CtrlWAndEscapeCloseTheWindow) {
  QWidget* window = windowController->window();
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_W, Qt::ControlModifier}, {Qt::Key_Escape, Qt::NoModifier}}) {
    SCOPED_TRACE(key);
    windowController->showWindow();
    window->activateWindow();
    // Waits for activation because a window shortcut only fires while its window is active;
    // sending the key earlier would test nothing.
    ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == window; }));
    QWidget* focus = outlet<QWidget>("showNewsCheckBox");
    focus->setFocus();
    QTest::keyClick(focus, key, modifiers);
    EXPECT_FALSE(window->isVisible());
  }
}

// Ctrl+Q quits as the popover's Quit does, wherever the focus is.
TEST_F(Preferences, CtrlQRunsTheQuitFlow) {
  // terminate is replaced by a counter, so the quit flow can run without ending the test program.
  int quits = 0;
  context->terminate = [&] { ++quits; };
  QWidget* window = windowController->window();
  windowController->showWindow();
  window->activateWindow();
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == window; }));
  // Three different kinds of focus widget: a drop-down, a check box and a push button. A shortcut
  // handled by only one kind would miss a count.
  for (const char* focus : {"temperatureUnitPopUp", "showNewsCheckBox", "installHelperButton"}) {
    SCOPED_TRACE(focus);
    QWidget* control = outlet<QWidget>(focus);
    control->setFocus();
    const int before = quits;
    QTest::keyClick(control, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, before + 1);
  }
  EXPECT_EQ(quits, 3);
  QTest::keyClick(outlet<QWidget>("showNewsCheckBox"), Qt::Key_Q);
  EXPECT_EQ(quits, 3) << "Q alone is no command";
  // The window stays visible because the counting terminate does not close it.
  EXPECT_TRUE(window->isVisible());
  window->close();
}

// Escape in an open drop-down closes the drop-down and leaves the window;
// the next Escape closes the window.
TEST_F(Preferences, EscapeInAnOpenDropDownClosesOnlyTheDropDown) {
  QWidget* window = windowController->window();
  windowController->showWindow();
  window->activateWindow();
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == window; }));
  auto* box = outlet<QComboBox>("temperatureUnitPopUp");
  box->setFocus();
  box->showPopup();
  ASSERT_TRUE(testsupport::runUntil([] { return QApplication::activePopupWidget() != nullptr; }));
  QWidget* popup = QApplication::activePopupWidget();
  // The key goes to the popup's focus widget when it has one, since that is where a real key press
  // would land.
  QWidget* target = popup->focusWidget() ? popup->focusWidget() : popup;
  QTest::keyClick(target, Qt::Key_Escape);
  EXPECT_TRUE(testsupport::runUntil([] { return QApplication::activePopupWidget() == nullptr; }));
  EXPECT_FALSE(popup->isVisible());
  EXPECT_TRUE(window->isVisible());
  // Only the second Escape, sent to the box once the popup is gone, reaches the window and closes
  // it.
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
}

// Tab visits the toolbar's chosen item (the arrow keys choose another, as
// in any group of exclusive buttons), then the pane's controls as they
// stand on screen, every enabled one, on every pane.
TEST_F(Preferences, TabFollowsTheReadingOrderOnEveryPane) {
  // The presenter fills the view model for a Mac that can discharge before any tab cycle is
  // measured.
  auto presenter = makePresenter();
  controller->canDischarge = true;
  presenter->updateViewModel();
  auto* window = windowController->window();
  windowController->showWindow();
  window->activateWindow();
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == window; }));
  const auto& identifiers = PreferencesViewController::itemIdentifiers();
  window->buttonForItem(identifiers.front())->click();
  // Focus is set with the tab reason, as a real Tab press would give it, so the cycle starts from
  // the chosen toolbar item.
  window->buttonForItem(identifiers.front())->setFocus(Qt::TabFocusReason);
  for (size_t pane = 0; pane < identifiers.size(); ++pane) {
    SCOPED_TRACE(identifiers[pane]);
    QToolButton* item = window->buttonForItem(identifiers[pane]);
    ASSERT_EQ(QApplication::focusWidget(), item);
    ASSERT_TRUE(item->isChecked());
    const std::vector<QWidget*> cycle = testsupport::tabCycle(item);
    std::vector<std::string> names;
    for (QWidget* widget : cycle) names.push_back(widget->objectName().toStdString());
    // The cycle starts at the toolbar item; only the widgets after it are checked for reading
    // order and completeness.
    const std::vector<QWidget*> controls(cycle.begin() + 1, cycle.end());
    EXPECT_EQ(testsupport::againstReadingOrder(controls), std::vector<std::string>{});
    std::set<QWidget*> reachable;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
      // Reachable means visible, enabled and able to take Tab focus. Tool buttons are left out
      // because the toolbar is entered by one item and moved with the arrow keys.
      if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
          !dynamic_cast<QToolButton*>(widget)) {
        reachable.insert(widget);
      }
    }
    EXPECT_FALSE(reachable.empty());
    EXPECT_EQ(std::set<QWidget*>(controls.begin(), controls.end()), reachable) << testing::PrintToString(names);
    // Right: the next pane.
    QTest::keyClick(item, Qt::Key_Right);
  }
  // The loop also presses Right on the last item; the title staying Updates shows that this key
  // does not wrap around to the first pane.
  EXPECT_EQ(window->windowTitle(), "Updates") << "Right on the last item stays";
}

// A screen reader hears what each drop-down list sets, its item as the
// value, and finds its caption through the label relation.
TEST_F(Preferences, EveryDropDownIsNamedAndLabelledByItsCaption) {
  // Each case gives the outlet, the accessible name expected, and the text of the caption label.
  struct Case {
    const char* outlet;
    const char* name;
    const char* caption;
  };
  const Case cases[] = {
      {"temperatureUnitPopUp", "Temperature unit", "Temperature unit:"},
      {"statusItemColorPopUp", "Menu bar icon", "Menu bar icon:"},
      {"infoTextOnBatteryPopUp", "On battery, show", "On battery, show:"},
      {"infoTextChargingPopUp", "While charging, show", "While charging, show:"},
      {"infoTextOnHoldPopUp", "While on hold, show", "While on hold, show:"},
      {"chargingSleepBehaviourPopUp", "When the Mac sleeps while charging to the limit", "When the Mac sleeps:"},
      {"upperDischargingLimitPopUp", "Stop discharging", "Stop discharging:"},
      {"heatProtectionMaxTemperaturePopUp", "Maximum temperature", "Maximum temperature:"},
  };
  auto presenter = makePresenter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outlet);
    auto* box = outlet<QComboBox>(c.outlet);
    ASSERT_GE(box->count(), 1);
    // The last item is chosen so the accessible value is compared with a real current text, not
    // with an empty one.
    box->setCurrentIndex(box->count() - 1);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::ComboBox);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), c.name);
    EXPECT_EQ(accessible->text(QAccessible::Value), box->currentText());
    const auto labels = accessible->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front().first->text(QAccessible::Name).toStdString(), c.caption);
    // The relation must hold both ways: the caption names the box as the widget it labels.
    EXPECT_EQ(labels.front().first->relations(QAccessible::Labelled).value(0).first, accessible);
  }
}

TEST_F(Preferences, ButtonsDoNothingWithoutAPresenterAndReachItWithOne) {
  // Without a presenter these clicks must reach no service call; the fake records every call in
  // calls.
  for (const char* name : {"installHelperButton", "resetChargeControlSettingsButton", "checkForUpdatesButton"}) {
    outlet<QAbstractButton>(name)->click();
  }
  EXPECT_TRUE(service->calls.empty());
  // Heat protection is set after the presenter exists, so the reset visibly turns it off through
  // the button.
  auto presenter = makePresenter();
  QNUserDefaults::shared()->setEnableHeatProtection(true);
  outlet<QAbstractButton>("resetChargeControlSettingsButton")->click();
  EXPECT_FALSE(QNUserDefaults::shared()->enableHeatProtection());
}

// --- the presenter -----------------------------------------------------------------

TEST_F(Preferences, TheHelperStateGivesTheStatusTextAndTheButtons) {
  // Each case gives three helper flags on the fake controller and the status text, install button
  // title and remove button state that they lead to.
  struct Case {
    bool notInstalled, broken, outdated;
    std::string status, button;
    bool removable;
  };
  const Case cases[] = {
      {true, false, false, "\u26D4\uFE0F not installed", "Install", false},
      {false, true, false, "\u26A0\uFE0F installation corrupted", "Repair", true},
      {false, false, true, "0.5.1 \u26A0\uFE0F outdated", "Update", true},
      {false, false, false, "0.5.1", "Reinstall", true},
  };
  auto presenter = makePresenter();
  for (const Case& c : cases) {
    controller->notInstalled = c.notInstalled;
    controller->broken = c.broken;
    controller->outdated = c.outdated;
    // The flags are read only when the view model is updated, so each case refreshes it before
    // checking.
    presenter->updateViewModel();
    auto model = presenter->viewModel();
    EXPECT_EQ(model->helperVersion.get(), c.status);
    EXPECT_EQ(model->helperInstallationBtnTitle.get(), c.button);
    EXPECT_EQ(model->helperRemoveBtnEnabled.get(), c.removable) << c.status;
    // The window shows them, as plain text.
    auto* label = outlet<QLabel>("helperVersionLabel");
    EXPECT_EQ(label->text().toStdString(), c.status);
    // Plain text, so the status is shown as it is written and is never read as markup.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(outlet<QAbstractButton>("installHelperButton")->text().toStdString(), c.button);
    EXPECT_EQ(outlet<QWidget>("removeHelperButton")->isEnabled(), c.removable);
  }
}

TEST_F(Preferences, TheLimitLabelsCarryThePercentOfTheirLimit) {
  // Limits 0.5 and 0.8 appear as 50% and 80% in every title that names them.
  controller->setLowerChargingLimit(0.5);
  controller->setUpperChargingLimit(0.8);
  auto presenter = makePresenter();
  auto model = presenter->viewModel();
  EXPECT_EQ(model->dischargeAutomaticallyTitle.get(), "Discharge automatically to 80% limit");
  EXPECT_EQ(model->dischargeAutomaticallyInfoText.get(),
            "Discharging will start automatically when the battery level is above 80%.");
  EXPECT_EQ(model->upperDischargingLimitItemText.get(), "When reaching 80% limit");
  EXPECT_EQ(model->notifyWhenChargingLevelIsLowTitle.get(), "Notify when charging level is below 50% limit");
  EXPECT_EQ(model->playSoundWhenChargingLevelIsLowTitle.get(), "Play sound when charging level is below 50% limit");
  EXPECT_EQ(outlet<QAbstractButton>("notifyWhenChargingLevelIsLowCheckBox")->text(),
            "Notify when charging level is below 50% limit");
  // 0.745 is 74.5 percent; the test expects 75, not 74.
  controller->setUpperChargingLimit(0.745);
  presenter->updateViewModel();
  EXPECT_EQ(model->upperDischargingLimitItemText.get(), "When reaching 75% limit") << "half away from zero";
}

TEST_F(Preferences, TheTemperatureLabelsFollowTheUnit) {
  // Unit items 0, 1 and 2 give °C, °F and K. Unit 5 is none of these, and this row expects the
  // Celsius labels for it.
  const std::map<long, std::vector<std::string>> cases = {
      {0, {"33 °C", "34 °C", "35 °C", "36 °C", "37 °C"}},
      {1, {"93 °F", "94 °F", "95 °F", "96 °F", "97 °F"}},
      {2, {"306 K", "307 K", "308 K", "309 K", "310 K"}},
      {5, {"33 °C", "34 °C", "35 °C", "36 °C", "37 °C"}},
  };
  auto presenter = makePresenter();
  auto* popUp = outlet<QComboBox>("heatProtectionMaxTemperaturePopUp");
  for (const auto& [unit, labels] : cases) {
    QNUserDefaults::shared()->setTemperatureUnitItem(unit);
    presenter->updateViewModel();
    for (int i = 0; i < 5; ++i) {
      // The model's label and the drop-down's item text must agree, so the window rebuilds its
      // items when the unit changes.
      EXPECT_EQ(presenter->viewModel()->maxTemperatureLabel(i).get(), labels[i]) << unit;
      EXPECT_EQ(popUp->itemText(i).toStdString(), labels[i]) << unit;
    }
  }
}

// With a broken stub the controller is not ready: no hint is shown even though it cannot
// discharge, and the hint text uses the tertiary color.
TEST_F(Preferences, ANotReadyControllerShowsNeitherDischargeHintNorReadiness) {
  controller->broken = true;  // the stub is not ready then
  controller->canDischarge = false;
  auto presenter = makePresenter();
  EXPECT_EQ(presenter->viewModel()->dischargingNotSupported.get(), false);
  EXPECT_EQ(presenter->viewModel()->chargeControlerReady.get(), false);
  EXPECT_EQ(presenter->viewModel()->dischargingHelperTextColor.get(), PreferencesTextColor::tertiaryLabelColor);
  controller->broken = false;
  presenter->updateViewModel();
  // Once ready, the same Mac that cannot discharge shows the hint.
  EXPECT_EQ(presenter->viewModel()->dischargingNotSupported.get(), true);
  EXPECT_EQ(presenter->viewModel()->chargeControlerReady.get(), true);
}

// On a Mac that cannot discharge, the hint row made the pane's texts
// overlap: the pane kept the height it had without the hint.
TEST_F(Preferences, EveryTextOfAPaneHasTheRoomItNeeds) {
  // Both ways round, since the hint row exists only when the Mac cannot discharge and so changes
  // the pane's height.
  for (const bool canDischarge : {false, true}) {
    controller->canDischarge = canDischarge;
    auto presenter = makePresenter();
    windowController->window()->show();
    for (const long tag : {0, 1, 2, 3, 4}) {
      windowController->changePanesToTag(tag);
      QWidget* pane = windowController->view(tag == 4 ? 6 : static_cast<int>(tag) + 1);
      for (QLabel* label : pane->findChildren<QLabel*>()) {
        // Hidden labels and empty labels are skipped; only text a user could see has to fit.
        if (!label->isVisibleTo(pane) || label->text().isEmpty()) continue;
        // heightForWidth is the height the label's wrapped text needs at its current width; a
        // smaller height clips lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->text().toStdString() << " (can discharge: " << canDischarge << ")";
      }
    }
    windowController->window()->close();
  }
}

// The Charge Control pane on a Mac that cannot discharge, whichever way it
// comes to show the hint: chosen before the window opens (the first pane
// shown), or shown while the hint appears (the controller gets ready).
TEST_F(Preferences, TheDischargeHintHasItsRoomWhicheverWayThePaneIsShown) {
  controller->canDischarge = false;
  auto check = [&](const char* how) {
    // Events are processed first so that layouts queued by the pane change or the view model
    // update have run before anything is measured.
    QApplication::processEvents();
    QWidget* pane = windowController->view(4);
    ASSERT_EQ(pane->parentWidget(), windowController->contentView()) << how;
    auto* hint = outlet<QLabel>("dischargingNotSupportedLabel");
    EXPECT_TRUE(hint->isVisible()) << how;
    for (QLabel* label : pane->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(pane) || label->text().isEmpty()) continue;
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString() << " " << how;
      // The bottom of each label, mapped into pane coordinates, must not pass the pane's height,
      // so no text lies below the frame.
      EXPECT_LE(label->mapTo(pane, QPoint(0, label->height())).y(), pane->height())
          << label->text().toStdString() << " " << how;
    }
    EXPECT_EQ(windowController->window()->frame().height(),
              pane->height() + 20 + windowController->window()->toolbarHeight())
        << how;
  };
  {
    auto presenter = makePresenter();
    auto* window = windowController->window();
    // The Charge Control item is chosen before the window is shown, so it is the first pane the
    // window opens on.
    window->buttonForItem("View4ItemIdentifier")->click();
    presenter->showPreferencesWindow();
    check("chosen first");
    window->close();
  }
  {
    // Not ready at first, so the hint is hidden when the pane is shown and only appears later,
    // while the pane is already on screen.
    controller->broken = true;  // not ready: no hint yet
    auto presenter = makePresenter();
    windowController->showWindow();
    windowController->changePanesToTag(3);
    EXPECT_FALSE(outlet<QLabel>("dischargingNotSupportedLabel")->isVisible());
    controller->broken = false;
    presenter->updateViewModel();
    check("appearing while shown");
    windowController->window()->close();
  }
}

// With no update helper in the context, the last check is "unknown" and the download button stays
// disabled.
TEST_F(Preferences, UpdateTextsWithoutAnUpdaterAndAfterEachAnswer) {
  auto presenter = makePresenter();
  auto model = presenter->viewModel();
  EXPECT_EQ(model->lastUpdateCheckDateLabelText.get(), "unknown");
  EXPECT_EQ(model->upToDateLabelText.get(), "Kalvento has not checked for updates since it started.");
  EXPECT_EQ(model->downloadBtnEnabled.get(), false);
  // Neither call may fail without an update helper; the texts checked afterwards show they changed
  // nothing.
  presenter->onCheckForUpdates();
  presenter->onDownloadUpdate();  // nothing without an updater
  // A helper that is never started, passed only because the delegate methods take one; the texts
  // come from which method is called.
  UpdateHelper helper(UpdateHelper::Environment{.startUpdater = false});
  presenter->updateHelperDidFindUpdate(helper);
  EXPECT_EQ(model->upToDateLabelText.get(), "A new version of Kalvento is available.");
  EXPECT_EQ(model->downloadBtnEnabled.get(), true);
  EXPECT_TRUE(outlet<QWidget>("downloadUpdateButton")->isEnabled());
  presenter->updateHelperDidNotFindUpdate(helper);
  EXPECT_EQ(model->upToDateLabelText.get(), "Kalvento is up to date.");
  EXPECT_EQ(model->downloadBtnEnabled.get(), false);
  EXPECT_EQ(outlet<QLabel>("upToDateLabel")->text(), "Kalvento is up to date.");
}

// A scheduled check that failed before the window was first opened: the
// pane says so and why, and "Last checked" names no check that told nothing.
TEST_F(Preferences, TheWindowMadeAfterAFailedScheduledCheckShowsTheFailure) {
  // The helper gets an application that does nothing, so its session does not reach a real Dock or
  // quit the program.
  struct NoDockTile final : UpdateHelperApplication {
    void setActivationPolicy(ApplicationActivationPolicy) override {}
    void setDockTileBadgeLabel(const std::string&) override {}
    void bringAppToFront() override {}
    void terminate() override {}
  };
  auto helper = std::make_shared<UpdateHelper>(
      UpdateHelper::Environment{.application = std::make_shared<NoDockTile>(), .startUpdater = false});
  ASSERT_EQ(helper->lastCheck().outcome, UpdateHelper::CheckOutcome::none);
  // A background check with no feed address fails; the wait gives the failure time to be stored in
  // lastCheck before any presenter exists.
  helper->updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(testsupport::runUntil([&] { return helper->lastCheck().outcome == UpdateHelper::CheckOutcome::failed; }));
  context->updateHelper = helper;
  // Made only after the failure, so the pane's texts must come from the helper's stored last check
  // and not from a delegate call.
  auto presenter = PreferencesViewPresenterImp::create(windowController, nullptr, controller, *context);
  auto model = presenter->viewModel();
  EXPECT_EQ(model->upToDateLabelText.get(), helper->lastCheck().failure);
  EXPECT_TRUE(model->upToDateLabelText.get()->starts_with("Update check failed: "));
  // "never", since a failed check is not counted as the last one.
  EXPECT_EQ(model->lastUpdateCheckDateLabelText.get(), "never");
  EXPECT_EQ(model->downloadBtnEnabled.get(), false);
}

// The check failed, yet the pane said "up to date". This build names no
// update feed, so the button's check fails at once; the pane on screen grows
// to show the whole reason, said for a user.
TEST_F(Preferences, AFailedCheckShowsItsReasonInThePane) {
  // No Dock tile: the session's end would publish its badge on a bus thread.
  struct NoDockTile final : UpdateHelperApplication {
    void setActivationPolicy(ApplicationActivationPolicy) override {}
    void setDockTileBadgeLabel(const std::string&) override {}
    void bringAppToFront() override {}
    void terminate() override {}
  };
  auto helper = std::make_shared<UpdateHelper>(
      UpdateHelper::Environment{.application = std::make_shared<NoDockTile>(), .startUpdater = false});
  context->updateHelper = helper;
  auto presenter = PreferencesViewPresenterImp::create(windowController, nullptr, controller, *context);
  auto model = presenter->viewModel();
  // A found update is reported first, so the pane starts out saying an update is available, with
  // the download button enabled, before the failing check.
  presenter->updateHelperDidFindUpdate(*helper);
  windowController->window()->show();
  windowController->changePanesToTag(4);
  outlet<QAbstractButton>("checkForUpdatesButton")->click();
  const std::string reason =
      "Update check failed: this copy of Kalvento was built without an update address, so it cannot look for new "
      "versions.";
  // The check runs from the button and fails on the main loop, so the test waits for the text
  // instead of reading it at once.
  EXPECT_TRUE(testsupport::runUntil([&] { return model->upToDateLabelText.get() == reason; }))
      << model->upToDateLabelText.get().value_or("(none)");
  EXPECT_EQ(model->downloadBtnEnabled.get(), false);
  auto* status = outlet<QLabel>("upToDateLabel");
  EXPECT_TRUE(testsupport::runUntil([&] { return status->text().toStdString() == reason; }));
  EXPECT_GE(status->height(), status->heightForWidth(status->width()));
  // Taller than one line of the label's font, so the reason wraps, and the first check shows the
  // label grew to hold it.
  EXPECT_GT(status->heightForWidth(status->width()), status->fontMetrics().height()) << "a reason of several lines";
  EXPECT_FALSE(outlet<QWidget>("downloadUpdateButton")->isEnabled());
  windowController->window()->close();
  helper->setDelegate(nullptr);  // the presenter holds the helper
}

// Every setter runs before the observer is added, so only writes made by creating the presenter or
// by the reset are recorded.
TEST_F(Preferences, ResetWritesExactlyTheFiveKeysInOrder) {
  auto defaults = QNUserDefaults::shared();
  defaults->setChargeControlLimits(0.4, 0.7);
  defaults->setChargingSleepBehaviour(1);
  defaults->setEnableChargeControl(true);
  defaults->setEnableAutomaticDischarge(true);
  defaults->setPreventSleepWhileCharging(false);
  defaults->setHeatProtectionMaxTemperature(4);
  std::vector<std::string> writes;
  // The observer stays until the reset ends, so creating the presenter must write none of the keys
  // either.
  const auto token = defaults->store().addObserver([&](const std::string& key) { writes.push_back(key); });
  auto presenter = makePresenter();
  presenter->onResetChargeControlSettingsToDefaults();
  defaults->store().removeObserver(token);
  EXPECT_EQ(writes,
            (std::vector<std::string>{"DefaultsEnableAutomaticDischargeKey", "DefaultsPreventSleepWhileChargingKey",
                                      "DefaultsPreventSleepWhileDischargingKey", "DefaultsEnableHeatProtectionKey",
                                      "DefaultsHeatProtectionMaxTemperatureKey"}));
  const auto file = cf::readPlistFile(defaults->store().file());
  const auto* saved = file.asDictionary();
  EXPECT_EQ(saved->getBool("DefaultsEnableAutomaticDischargeKey"), false);
  EXPECT_EQ(saved->getBool("DefaultsPreventSleepWhileChargingKey"), true);
  EXPECT_EQ(saved->getBool("DefaultsPreventSleepWhileDischargingKey"), true);
  EXPECT_EQ(saved->getBool("DefaultsEnableHeatProtectionKey"), false);
  // The maximum temperature goes back to item 2; limits, sleep behaviour and charge control keep
  // the values set above.
  EXPECT_EQ(defaults->heatProtectionMaxTemperature(), 2);
  EXPECT_EQ(defaults->chargeControlLimits(), (Q::ChargeControlLimits{0.4, 0.7}));
  EXPECT_EQ(defaults->chargingSleepBehaviour(), 1);
  EXPECT_TRUE(defaults->enableChargeControl());
  // The window shows the reset at once.
  EXPECT_FALSE(outlet<QAbstractButton>("dischargeAutomaticallyCheckBox")->isChecked());
  // The window reads the reset from the store at once, without a view model update.
  EXPECT_EQ(outlet<QComboBox>("heatProtectionMaxTemperaturePopUp")->currentIndex(), 2);
}

// Starts with no helper installed. The second press comes while the first flow still runs and must
// add no second install call.
TEST_F(Preferences, ASuccessfulInstallStoresTrueAndEnablesTheController) {
  controller->notInstalled = true;
  auto presenter = makePresenter();
  presenter->onInstallHelperApp();
  presenter->onInstallHelperApp();  // pressed twice while the flow runs
  ASSERT_TRUE(promptsDone());
  EXPECT_EQ(service->calls, std::vector<std::string>{"installHelperTool"});
  EXPECT_TRUE(QNUserDefaults::shared()->enableChargeControl());
  EXPECT_TRUE(controller->isEnabled);
  // The flow disables the controller once before installing; storing true afterwards enables it
  // again.
  EXPECT_EQ(controller->count("disable"), 1);
  EXPECT_FALSE(presenter->flowIsRunning());
  EXPECT_TRUE(windowController->window()->isVisible());
  windowController->window()->close();
}

TEST_F(Preferences, ARepairRemovesFirstAndAFailureRestoresTheStateBeforeTheFlow) {
  // A broken helper makes the install button a repair, which removes the old helper before
  // installing.
  controller->broken = true;
  controller->isEnabled = true;
  QNUserDefaults::shared()->setEnableChargeControl(true);
  service->uninstallError = KalventoError::helperInstallation("removal refused <b>bold</b>", {kModule});
  auto presenter = makePresenter();
  // One answer, for the failure alert; the flow stops at the failed removal, so no other prompt is
  // shown.
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  presenter->onInstallHelperApp();
  ASSERT_TRUE(promptsDone());
  EXPECT_EQ(service->calls, std::vector<std::string>{"uninstallHelperTool"})
      << "nothing installed after a failed removal";
  EXPECT_TRUE(controller->isEnabled);
  EXPECT_TRUE(QNUserDefaults::shared()->enableChargeControl());
  // The log line carries the error's full localized description, while the alert, checked below,
  // gives only the reason.
  const std::string description = service->uninstallError->localizedDescription();
  EXPECT_TRUE(loggedLine("Error (un)installing helper: " + description));
  ASSERT_EQ(alerts.size(), 1u);
  // The reason in words, not the error's file, line and kind.
  EXPECT_TRUE(
      alerts[0].starts_with("Helper App can not be installed | The reason given: removal refused <b>bold</b>\n"))
      << alerts[0];
  windowController->window()->close();
}

// The administrator refuses the removal: the user hears so in the removal's
// failure alert, and charge control is back as it was.
TEST_F(Preferences, ARefusedRemovalSaysWhyAndPutsChargeControlBack) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  controller->isEnabled = true;
  // A connection error carrying "User canceled." is shown as the administrator refusing
  // permission.
  service->uninstallError = KalventoError::helperConnection("User canceled.", {kModule});
  auto presenter = makePresenter();
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});  // "Remove"
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});  // failed: "OK"
  presenter->onRemoveHelperApp();
  ASSERT_TRUE(promptsDone());
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1],
            "Removing Helper App Failed | The Kalvento Helper App could not be removed successfully.\n\nThe "
            "administrator did not give permission, so nothing was changed.");
  // After the refusal, both the controller and the stored key are as they were before the flow.
  EXPECT_TRUE(controller->isEnabled);
  EXPECT_TRUE(QNUserDefaults::shared()->enableChargeControl());
  EXPECT_FALSE(presenter->flowIsRunning());
  windowController->window()->close();
}

TEST_F(Preferences, NamedInstallErrorsShowTheirDialogAndRestoreTheController) {
  controller->isEnabled = true;
  // The wrong-model error gets its own logged message, but the alert title is the same as for any
  // failed install.
  service->installError = KalventoError::wrongMacModel({kModule});
  auto presenter = makePresenter();
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  presenter->onInstallHelperApp();
  ASSERT_TRUE(promptsDone());
  EXPECT_TRUE(loggedLine("Error - The Helper App can only be installed on MacBooks."));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].substr(0, alerts[0].find(" | ")), "Helper App can not be installed");
  EXPECT_TRUE(controller->isEnabled);
  // The key was cleared in SetUp and the failed flow stores nothing, so it stays false while the
  // controller is enabled again.
  EXPECT_FALSE(QNUserDefaults::shared()->enableChargeControl()) << "the key keeps its value";
}

TEST_F(Preferences, RemovingAsksThenRemovesAndStoresFalse) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  controller->isEnabled = true;
  auto presenter = makePresenter();
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});  // "Remove"
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});  // removed: "OK"
  presenter->onRemoveHelperApp();
  // A second press while the question or the removal is still running must not ask again or call
  // the service again.
  presenter->onRemoveHelperApp();  // while it runs: nothing
  ASSERT_TRUE(promptsDone());
  EXPECT_EQ(service->calls, std::vector<std::string>{"uninstallHelperTool"});
  EXPECT_FALSE(QNUserDefaults::shared()->enableChargeControl());
  EXPECT_FALSE(controller->isEnabled);
  // The flow disables the controller itself. Storing false afterwards must send no second disable.
  EXPECT_EQ(controller->count("disable"), 1) << "storing false after the flow's own disabling sends nothing more";
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].substr(0, alerts[0].find(" | ")), "Remove Helper App?");
  windowController->window()->close();
}

TEST_F(Preferences, RemovingWithoutAHelperOrDecliningDoesNothing) {
  // With no helper installed, the first remove returns without asking, which is why only one
  // question is counted.
  auto presenter = makePresenter();
  controller->notInstalled = true;
  presenter->onRemoveHelperApp();
  controller->notInstalled = false;
  // The second button declines the question; no service call and no disabling may follow.
  appkit::Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, false});  // "Cancel"
  presenter->onRemoveHelperApp();
  ASSERT_TRUE(promptsDone());
  EXPECT_EQ(alerts.size(), 1u) << "only the question, once";
  EXPECT_TRUE(service->calls.empty());
  EXPECT_EQ(controller->count("disable"), 0);
  EXPECT_FALSE(presenter->flowIsRunning());
}

TEST_F(Preferences, AFailedRemovalReportsAndRestoresTheController) {
  controller->isEnabled = true;
  service->uninstallError = KalventoError::helperInstallation("no", {kModule});
  auto presenter = makePresenter();
  // Two answers: one for the question and one for the failure alert.
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  presenter->onRemoveHelperApp();
  ASSERT_TRUE(promptsDone());
  // The removal's log line has its own wording, which is different from the install flow's
  // "(un)installing".
  EXPECT_TRUE(loggedLine("Error removing helper: " + service->uninstallError->localizedDescription()));
  EXPECT_TRUE(controller->isEnabled);
  EXPECT_EQ(alerts.size(), 2u);
  windowController->window()->close();
}

}  // namespace

namespace {

// The "ERROR" lines of the flows name where they were written: the file,
// the function and the line of the call, not those of a shared helper.
TEST_F(Preferences, EachErrorLineNamesItsOwnCallSite) {
  // Turns on file, function and line in every log line. The Restore guard below turns them off
  // again even when an ASSERT leaves the test early.
  Logger::showFile = Logger::showFunction = Logger::showLine = true;
  struct Restore {
    ~Restore() { Logger::showFile = Logger::showFunction = Logger::showLine = false; }
  } restore;
  auto presenter = makePresenter();
  // Three failing flows in a row: a named install error, a plain install error, and a failed
  // removal. Each queues the answers its alerts need.
  service->installError = KalventoError::wrongMacModel({kModule});
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  presenter->onInstallHelperApp();
  ASSERT_TRUE(promptsDone());
  service->installError = KalventoError::helperInstallation("refused", {kModule});
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  presenter->onInstallHelperApp();
  ASSERT_TRUE(promptsDone());
  service->uninstallError = KalventoError::helperInstallation("no", {kModule});
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  presenter->onRemoveHelperApp();
  ASSERT_TRUE(promptsDone());
  windowController->window()->close();

  // Two of the messages come from the same function but must still be written from two different
  // lines.
  const std::pair<std::string, std::string> expected[] = {
      {"PreferencesViewPresenterImp::_installFailed", "Error - The Helper App can only be installed on MacBooks."},
      {"PreferencesViewPresenterImp::_installFailed", "Error (un)installing helper: "},
      {"PreferencesViewPresenterImp::_remove", "Error removing helper: "},
  };
  std::set<std::string> lines;
  for (const auto& [function, message] : expected) {
    // Takes the first logged line that contains the message; earlier flows in this test logged
    // other messages, so each message picks out its own line.
    const auto line = std::find_if(logged.begin(), logged.end(),
                                   [&](const std::string& l) { return l.find(message) != std::string::npos; });
    ASSERT_NE(line, logged.end()) << message;
    const std::string prefix = "[PreferencesViewPresenter.cpp, " + function + ", Line: ";
    ASSERT_EQ(line->substr(0, prefix.size()), prefix) << *line;
    // The text between the prefix and the first ']' is the line number. For example, "... Line:
    // 123] Error ..." gives "123".
    const std::string number = line->substr(prefix.size(), line->find(']') - prefix.size());
    lines.insert(number);
    // The message must start right after "] ", so nothing is inserted between the location and the
    // text.
    EXPECT_EQ(line->substr(line->find("] ") + 2, message.size()), message) << *line;
  }
  // Three different numbers show that each message is written from its own call site.
  EXPECT_EQ(lines.size(), 3u) << "three call sites, three lines";
}

}  // namespace
