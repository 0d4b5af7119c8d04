// The charge-control and battery panes: the props built from the
// controller and the battery, what the view shows, and the presenter's
// flows against a recording controller, seen outside where they land.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/UI/MainView/BatteryView.h"
#include "Kalvento/UI/MainView/ChargeControlView.h"
#include "Kalvento/UI/MainView/MainView.h"
#include "platform/appkit/main_loop.h"
#include "tests/Kalvento/UI/popover_test_support.h"
#include "tests/support/gui.h"
#include "tests/support/scoped_env.h"

namespace {

using Supply = ChargingControllerPowerSupplyKey;

class PanesTest : public ::testing::Test {
 protected:
  // Each test gets a new view, presenter and pane built on the shared fakes.
  void SetUp() override {
    testsupport::guiApplication();
    // Deferred prompts come after 20 ms, keeping runUntil waits short.
    platform::appkit::setPromptDelayForTesting(std::chrono::milliseconds(20));
    // As the application delegate does: the controller follows the setting.
    defaults->setDelegate(settings);
    view = std::make_shared<MainViewController>();
    presenter = MainViewPresenterImp::create(view, battery, controller, *context);
    // Builds the view before the pane's pointer is taken from it.
    view->view();
    pane = view->chargeControlViewController().get();
    // Anything recorded while the view and presenter were being set up is dropped, so each test
    // sees only its own writes and commands.
    controller->limitWrites.clear();
    controller->commands.clear();
  }
  void TearDown() override {
    // Lets every deferred prompt finish, so none fires during a later test; the timeout result is
    // ignored.
    testsupport::runUntil([] { return platform::appkit::pendingPrompts() == 0; });
  }
  // Valid only after SetUp has created the presenter.
  ChargeControlViewPresenter& chargePresenter() { return *presenter->chargeControlPresenter(); }

  PopoverContext outside;
  // Members are built in order: outside first, then this reference into it, then the defaults
  // taken from it.
  testsupport::TestContext& context = outside.context;
  std::shared_ptr<QNUserDefaults> defaults = context->defaults;
  std::shared_ptr<FakeChargingController> controller = popoverController();
  // Built from *controller, so it must stay declared after controller.
  std::shared_ptr<ChargeControlSettingFollower> settings = std::make_shared<ChargeControlSettingFollower>(*controller);
  std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
  std::shared_ptr<MainViewController> view;
  std::shared_ptr<MainViewPresenterImp> presenter;
  // Owned by the view; valid as long as view lives.
  ChargeControlViewController* pane = nullptr;
};

TEST_F(PanesTest, ButtonTitlesAndEnabledStatesFollowTheController) {
  struct Case {
    const char* what;
    // Fields: what the controller allows, whether it is ready, supports control and is enabled,
    // followed by the expected adapter title, slider state and switch state.
    bool canStop, canLimit, canFull, canDisconnect, canReconnect, ready, supports, enabled;
    StopDischargingMode stop;
    const char* adapterTitle;
    bool slider, toggle;
  };
  // The adapter title reads "Stop Discharging" when reconnecting is possible, otherwise it names
  // the lower (50%) or upper (80%) limit per the stop mode. The slider needs ready, supported and
  // enabled together; the switch is off when not ready or disabled, but stays on without support.
  const Case cases[] = {
      {"all off", false, false, false, false, false, true, true, true, StopDischargingMode::atUpperLimit,
       "Discharge to 80%", true, true},
      {"charging to limit", true, false, true, true, false, true, true, true, StopDischargingMode::atUpperLimit,
       "Discharge to 80%", true, true},
      {"discharge to lower", true, true, true, true, false, true, true, true, StopDischargingMode::atLowerLimit,
       "Discharge to 50%", true, true},
      {"discharging", false, true, true, true, true, true, true, true, StopDischargingMode::atLowerLimit,
       "Stop Discharging", true, true},
      {"not ready", false, false, false, false, false, false, true, true, StopDischargingMode::atUpperLimit,
       "Discharge to 80%", false, false},
      {"no support", false, false, false, false, false, true, false, true, StopDischargingMode::atUpperLimit,
       "Discharge to 80%", false, true},
      {"disabled", false, false, true, false, false, true, true, false, StopDischargingMode::atUpperLimit,
       "Discharge to 80%", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller->canStop = c.canStop;
    controller->canLimit = c.canLimit;
    controller->canFull = c.canFull;
    controller->canDisconnect = c.canDisconnect;
    controller->canReconnect = c.canReconnect;
    controller->ready = c.ready;
    controller->supportsControl = c.supports;
    controller->isEnabled = c.enabled;
    controller->stopCondition = c.stop;
    presenter->update();
    EXPECT_EQ(pane->stopChargingBtn()->isEnabled(), c.canStop);
    EXPECT_EQ(pane->chargeToLimitBtn()->isEnabled(), c.canLimit);
    EXPECT_EQ(pane->chargeToLimitBtn()->text(), "Charge to 80%");
    EXPECT_EQ(pane->chargeToFullBtn()->isEnabled(), c.canFull);
    // The adapter button covers both directions, so either permission enables it.
    EXPECT_EQ(pane->disconnectACPowerBtn()->isEnabled(), c.canDisconnect || c.canReconnect);
    EXPECT_EQ(pane->disconnectACPowerBtn()->text().toStdString(), c.adapterTitle);
    EXPECT_EQ(pane->disconnectACPowerBtn()->accessibleName().toStdString(), c.adapterTitle);
    EXPECT_EQ(pane->batterySlider()->isEnabled(), c.slider);
    EXPECT_EQ(pane->chargeControlEnabledSwitch()->isChecked(), c.toggle);
  }
  // 0.125 is 12.5 percent, which becomes 13.
  controller->upper = 0.125;  // halves round away from zero
  EXPECT_EQ(ChargeControlViewPresenterImp::props(*controller).chargeToLimitBtnText, "Charge to 13%");
}

TEST_F(PanesTest, ShowingTheControllersLimitsWritesNoUnchosenPairBack) {
  controller->lower = 0.6;
  // These limits are shown but never chosen by the user, so they must not be written back.
  controller->upper = 0.9;  // both above the old pair 0.5 / 0.8
  presenter->update();
  EXPECT_DOUBLE_EQ(pane->batterySlider()->lowerValue(), 0.6);
  EXPECT_DOUBLE_EQ(pane->batterySlider()->upperValue(), 0.9);
  controller->lower = 0.2;
  controller->upper = 0.3;
  presenter->update();
  EXPECT_DOUBLE_EQ(pane->batterySlider()->lowerValue(), 0.2);
  EXPECT_DOUBLE_EQ(pane->batterySlider()->upperValue(), 0.3);
  // Two updates, one above and one below the old pair, record no write to the controller.
  EXPECT_TRUE(controller->limitWrites.empty());
}

TEST_F(PanesTest, ReleasingAKnobStoresTheValueAndSendsItRounded) {
  // While dragging, the raw value goes straight to the controller, with no tracking event.
  pane->batterySliderDidChangeLowerValue(*pane->batterySlider(), 0.5549);
  EXPECT_EQ(controller->limitWrites, (std::vector<std::string>{"lower 0.554900"}));
  EXPECT_TRUE(outside.tracked().empty());
  pane->batterySliderDidFinishChangingLowerValue(*pane->batterySlider(), 0.5549);
  // On release the event carries the value rounded to two places: 0.5549 becomes 0.55.
  EXPECT_EQ(outside.tracked(), (std::vector<std::string>{"User - Slided/Lower Limit 0.55"}));
  EXPECT_EQ(controller->commands, (std::vector<std::string>{"update"}));
  // Defaults keep the unrounded 0.5549, and the upper limit keeps its 0.8.
  EXPECT_DOUBLE_EQ(defaults->chargeControlLowerLimit(), 0.5549);
  EXPECT_DOUBLE_EQ(defaults->chargeControlUpperLimit(), 0.8);

  // A lower knob that pushed the upper one stores both.
  controller->lower = controller->upper = 0.9;
  // Both limits are read back from the controller, so a push of the upper knob to 0.9 is stored as
  // well.
  pane->batterySliderDidFinishChangingLowerValue(*pane->batterySlider(), 0.9);
  EXPECT_DOUBLE_EQ(defaults->chargeControlLowerLimit(), 0.9);
  EXPECT_DOUBLE_EQ(defaults->chargeControlUpperLimit(), 0.9);
  pane->batterySliderDidFinishChangingUpperValue(*pane->batterySlider(), 0.555);
  // 0.555 is tracked as 0.56.
  EXPECT_EQ(outside.tracked().back(), "User - Slided/Upper Limit 0.56");
}

// Without a mouse: Tab reaches the lower knob, then the upper one, and the
// arrow keys move the one with the focus; a screen reader finds the knobs
// as two sliders in percent and sets them. Each change is stored.
TEST_F(PanesTest, TheLimitsAreSetWithTheKeyboardAndByAScreenReader) {
  BatterySlider* slider = pane->batterySlider();
  QWidget* root = view->view();
  root->show();
  root->activateWindow();
  // Key events need the window to be active, hence the wait.
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == root; }));
  slider->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(slider->hasFocus());
  // Left takes the lower knob one percent down, from 0.5 to 0.49.
  QTest::keyClick(slider, Qt::Key_Left);
  EXPECT_DOUBLE_EQ(defaults->chargeControlLowerLimit(), 0.49);
  EXPECT_DOUBLE_EQ(defaults->chargeControlUpperLimit(), 0.8);
  // Tab first moves from the lower knob to the upper one, keeping focus on the slider.
  QTest::keyClick(slider, Qt::Key_Tab);
  EXPECT_TRUE(slider->hasFocus());
  QTest::keyClick(slider, Qt::Key_Right);
  // Right adds 0.01 and PageUp 0.1: 0.8 + 0.01 + 0.1 = 0.91, stored in defaults and sent to the
  // controller.
  QTest::keyClick(slider, Qt::Key_PageUp);
  EXPECT_DOUBLE_EQ(defaults->chargeControlUpperLimit(), 0.91);
  EXPECT_DOUBLE_EQ(controller->upper, 0.91);
  // A second Tab leaves the slider.
  QTest::keyClick(slider, Qt::Key_Tab);
  EXPECT_FALSE(slider->hasFocus());

  QAccessibleInterface* group = QAccessible::queryAccessibleInterface(slider);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->text(QAccessible::Name), "Charge limits");
  ASSERT_EQ(group->childCount(), 2);
  const char* names[] = {"Lower limit", "Upper limit"};
  // 49 and 91 are the percentages left by the keys above; setting 40 and 95 then stores 0.4 and
  // 0.95.
  const int shown[] = {49, 91};
  const int chosen[] = {40, 95};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    QAccessibleInterface* knob = group->child(i);
    ASSERT_TRUE(knob);
    EXPECT_EQ(knob->role(), QAccessible::Slider);
    EXPECT_EQ(knob->text(QAccessible::Name), names[i]);
    QAccessibleValueInterface* value = knob->valueInterface();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->currentValue().toInt(), shown[i]);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    value->setCurrentValue(chosen[i]);
    EXPECT_EQ(value->currentValue().toInt(), chosen[i]);
  }
  EXPECT_DOUBLE_EQ(defaults->chargeControlLowerLimit(), 0.4);
  EXPECT_DOUBLE_EQ(defaults->chargeControlUpperLimit(), 0.95);
  root->hide();
}

// Tab goes through the popover as it reads: the switch, the slider's two
// knobs, the four buttons row by row, the gear.
TEST_F(PanesTest, TabFollowsTheReadingOrderInThePopover) {
  // All four buttons are enabled, since Qt skips disabled widgets when moving focus with Tab.
  controller->canStop = controller->canLimit = controller->canFull = controller->canDisconnect = true;
  presenter->update();
  QWidget* root = view->view();
  root->show();
  root->activateWindow();
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == root; }));
  auto* toggle = root->findChild<QWidget*>("chargeControlEnabledSwitch");
  ASSERT_TRUE(toggle);
  toggle->setFocus(Qt::TabFocusReason);
  const std::vector<QWidget*> cycle = testsupport::tabCycle(toggle);
  std::vector<std::string> names;
  for (QWidget* widget : cycle) names.push_back(widget->objectName().toStdString());
  // batterySlider appears twice, once for each knob.
  EXPECT_EQ(names,
            (std::vector<std::string>{"chargeControlEnabledSwitch", "batterySlider", "batterySlider", "stopChargingBtn",
                                      "chargeToLimitBtn", "chargeToFullBtn", "disconnectACPowerBtn", "menuButton"}));
  EXPECT_EQ(testsupport::againstReadingOrder(cycle), std::vector<std::string>{});
  root->hide();
}

TEST_F(PanesTest, CommandButtonsSendTheirEventBeforeTheCommand) {
  controller->canStop = controller->canLimit = controller->canFull = controller->canDisconnect = true;
  presenter->update();
  pane->stopChargingBtn()->click();
  pane->chargeToLimitBtn()->click();
  pane->chargeToFullBtn()->click();
  pane->disconnectACPowerBtn()->click();
  // Tracked names, including their spelling, are compared as given.
  EXPECT_EQ(outside.tracked(),
            (std::vector<std::string>{"User - Clicked/Stopp Charging", "User - Clicked/Charge to Limit",
                                      "User - Clicked/Charge to Full", "User - Clicked/Disconnect Power"}));
  EXPECT_EQ(controller->commands,
            (std::vector<std::string>{"stopCharging", "chargeToLimit", "chargeToFull", "startDischarging"}));
  // With reconnecting possible the same action reconnects, sending stopDischarging and a different
  // tracked name.
  controller->canReconnect = true;
  chargePresenter().onDisconnectACPower();
  EXPECT_EQ(controller->commands.back(), "stopDischarging");
  EXPECT_EQ(outside.tracked().back(), "User - Clicked/Reconnect Power");
}

// A screen reader's press acts before the call returns, as a click does,
// not after Qt's 100 ms click animation; a disabled button does nothing.
TEST_F(PanesTest, AScreenReadersPressOfACommandButtonActsAtOnce) {
  controller->canStop = controller->canDisconnect = true;
  presenter->update();
  // The ASSERTs return only from this lambda, so the test goes on after a failure inside it.
  auto press = [](QPushButton* button) {
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->role(), QAccessible::Button);
    EXPECT_EQ(read->text(QAccessible::Name), button->text());
    ASSERT_TRUE(read->actionInterface());
    EXPECT_TRUE(read->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  };
  press(pane->disconnectACPowerBtn());
  // The command is there before the press returns, with no wait.
  EXPECT_EQ(controller->commands, (std::vector<std::string>{"startDischarging"}));
  controller->canReconnect = true;
  presenter->update();
  // After update the adapter button's title changes to the reconnect action.
  ASSERT_EQ(pane->disconnectACPowerBtn()->text(), "Stop Discharging");
  press(pane->disconnectACPowerBtn());
  EXPECT_EQ(controller->commands, (std::vector<std::string>{"startDischarging", "stopDischarging"}));

  controller->canStop = false;
  presenter->update();
  ASSERT_FALSE(pane->stopChargingBtn()->isEnabled());
  press(pane->stopChargingBtn());
  // The press on the disabled button added nothing, so the count stays 2.
  EXPECT_EQ(controller->commands.size(), 2u);
}

TEST_F(PanesTest, InClamshellModeDischargingAsksFirst) {
  controller->canDisconnect = true;
  controller->clamshell = true;
  controller->preventSleepDischarging = false;
  // The queued answer picks the second button, which the alert handles as Cancel.
  platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertSecondButtonReturn, false});  // "Cancel"
  chargePresenter().onDisconnectACPower();
  EXPECT_EQ(outside.alerts, (std::vector<std::string>{"Sleep will be Prevented"}));
  EXPECT_TRUE(controller->commands.empty());
  // A cancelled prompt sends no command and tracks nothing.
  EXPECT_TRUE(outside.tracked().empty());
  // With the don't-ask setting on, no second alert comes and discharging starts.
  defaults->setDontAskToPreventSleepWhenDischarging(true);
  chargePresenter().onDisconnectACPower();
  EXPECT_EQ(outside.alerts.size(), 1u);
  EXPECT_EQ(controller->commands, (std::vector<std::string>{"startDischarging"}));
}

TEST_F(PanesTest, SwitchingOnWithoutTheHelperStoresNothingAndPromptsOnceLater) {
  controller->helperInstalled = false;
  controller->isEnabled = false;
  presenter->update();
  auto* toggle = pane->chargeControlEnabledSwitch();
  // Queued before the clicks; the single deferred prompt uses it.
  platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertSecondButtonReturn, false});  // "Skip"
  toggle->click();
  // The switch shows the real state at once.
  EXPECT_FALSE(toggle->isChecked());
  // The second click also stores nothing; it still brings no second alert.
  toggle->click();
  EXPECT_TRUE(outside.alerts.empty());  // later, not inside the click
  EXPECT_FALSE(defaults->enableChargeControl());
  EXPECT_TRUE(controller->commands.empty());
  ASSERT_TRUE(testsupport::runUntil([&] { return !outside.alerts.empty(); }));
  testsupport::runUntil([] { return platform::appkit::pendingPrompts() == 0; });
  // Two clicks give exactly one prompt.
  EXPECT_EQ(outside.alerts, (std::vector<std::string>{"Install Helper App?"}));
  EXPECT_TRUE(controller->commands.empty()) << "skipped: nothing installed, nothing switched";

  {
    // In a sandbox the helper cannot be installed: no offer.
    const testsupport::ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", "test");
    outside.alerts.clear();
    platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertSecondButtonReturn, false});
    chargePresenter().onChargeControlSwitchChanged(true);
    testsupport::runUntil([] { return platform::appkit::pendingPrompts() == 0; });
    EXPECT_TRUE(outside.alerts.empty());
    // The queued answer is still unused, so no alert was shown; clearing it keeps it from reaching
    // a later test.
    EXPECT_EQ(platform::appkit::Alert::pendingAnswers(), 1u) << "nothing asked";
    platform::appkit::Alert::clearNextAnswers();
  }

  // Off needs no helper.
  defaults->setEnableChargeControl(true);
  controller->commands.clear();
  chargePresenter().onChargeControlSwitchChanged(false);
  EXPECT_FALSE(defaults->enableChargeControl());
  EXPECT_EQ(controller->commands, (std::vector<std::string>{"disable"}));
  EXPECT_EQ(outside.tracked(), (std::vector<std::string>{"User - Clicked/Disable Charge Control"}));

  // With the helper there, switching on stores, sends and tracks at once.
  controller->helperInstalled = true;
  chargePresenter().onChargeControlSwitchChanged(true);
  EXPECT_TRUE(defaults->enableChargeControl());
  EXPECT_EQ(controller->commands.back(), "enable");
  EXPECT_EQ(outside.tracked().back(), "User - Clicked/Enable Charge Control");
}

// --- the battery pane ---

BatteryViewProps propsOf(const FakeBattery& battery, const FakeChargingController& controller) {
  // The temperature unit is fixed to Celsius, so the temperature texts below are in °C.
  return BatteryViewPresenterImp::props(battery, controller, PowerSourceInfoTemperatureUnit::celsius);
}

// A screen reader finds the level bar as a progress bar with the level as
// its value, and no value while the level is unknown.
TEST_F(PanesTest, TheLevelBarTellsScreenReadersTheLevel) {
  auto* bar = view->batteryViewController()->batteryLevelIndicator();
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(bar);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->role(), QAccessible::ProgressBar);
  EXPECT_EQ(read->text(QAccessible::Name), "Battery level");
  ASSERT_TRUE(read->valueInterface());
  // The fake battery starts at 80.
  EXPECT_EQ(read->valueInterface()->currentValue().toInt(), 80);
  EXPECT_EQ(read->valueInterface()->maximumValue().toInt(), 100);
  battery->setLevel(57);
  presenter->update();
  EXPECT_EQ(read->valueInterface()->currentValue().toInt(), 57);
  battery->setLevel(-1);
  presenter->update();
  // An unknown level of -1 shows as a negative value, not as 0.
  EXPECT_LT(read->valueInterface()->currentValue().toInt(), 0);
}

TEST_F(PanesTest, BatteryTextsForHealthCyclesAndLevel) {
  struct Health {
    std::optional<long> maximum, design;
    const char* text;
  };
  // Health is maximum over design as a percentage with one decimal: 4500/5000 gives 90.0%,
  // 4321/5000 gives 86.4%, 4444/5000 gives 88.9%, and 4999/5000 rounds to 100.0%. 5200/5000 is
  // capped at 100.0%. A missing maximum or a zero or negative design gives Not Available.
  for (const Health& h :
       {Health{4500, 5000, "90.0%"}, Health{5200, 5000, "100.0%"}, Health{4321, 5000, "86.4%"},
        Health{4444, 5000, "88.9%"}, Health{4999, 5000, "100.0%"}, Health{std::nullopt, 5000, "Not Available"},
        Health{4500, 0, "Not Available"}, Health{0, 0, "Not Available"}, Health{4500, -3, "Not Available"}}) {
    battery->change([&](FakeBattery::Facts& f) {
      f.maximum = h.maximum;
      f.design = h.design;
    });
    EXPECT_EQ(propsOf(*battery, *controller).batteryHealthLabelText, h.text);
  }
  // With design cycles known the text reads "123 of 1000"; without them just the count; without
  // the count, Not Available.
  EXPECT_EQ(propsOf(*battery, *controller).batteryCycleCountLabelText, "123 of 1000");
  battery->change([](FakeBattery::Facts& f) { f.designCycles.reset(); });
  EXPECT_EQ(propsOf(*battery, *controller).batteryCycleCountLabelText, "123");
  battery->change([](FakeBattery::Facts& f) { f.cycles.reset(); });
  EXPECT_EQ(propsOf(*battery, *controller).batteryCycleCountLabelText, "Not Available");

  battery->setLevel(-1);
  controller->ready = false;
  auto props = propsOf(*battery, *controller);
  EXPECT_EQ(props.batteryLevelLabelText, "Not Available");
  EXPECT_EQ(props.batteryLevelIndicatorValue, -1);
  EXPECT_EQ(props.powerSourceImageBatteryLevel, -1);
  // The warning mark sits at 20 when not ready and at 50 when ready.
  EXPECT_DOUBLE_EQ(props.batteryLevelIndicatorWarningValue, 20.0);
  controller->ready = true;
  EXPECT_DOUBLE_EQ(propsOf(*battery, *controller).batteryLevelIndicatorWarningValue, 50.0);
  battery->change([](FakeBattery::Facts& f) { f.current.reset(); });
  EXPECT_EQ(propsOf(*battery, *controller).batteryCurrentChargeLabelText, "Not Available");
  // The design is still -3 from the last health case, and that value is printed as it is.
  EXPECT_EQ(propsOf(*battery, *controller).batteryDesignCapacityLabelText, "-3 mAh");
}

TEST_F(PanesTest, TemperatureColdWinsOverHot) {
  // With both flags set, the cold prefix and the cold tool tip win.
  controller->tooHot = controller->tooCold = true;
  auto props = propsOf(*battery, *controller);
  EXPECT_EQ(props.batteryTemperatureLabelText, "\u2744\uFE0F 30.5 °C");
  EXPECT_EQ(props.batteryHealthLabelToolTip,
            "The battery is too cold. Please, power off your MacBook to avoid battery wear.");
  controller->tooCold = false;
  props = propsOf(*battery, *controller);
  EXPECT_EQ(props.batteryTemperatureLabelText, "\U0001F525 30.5 °C");
  controller->tooHot = false;
  props = propsOf(*battery, *controller);
  EXPECT_EQ(props.batteryTemperatureLabelText, "30.5 °C");
  EXPECT_EQ(props.batteryHealthLabelToolTip, "The battery is in its comfort zone.");
}

TEST_F(PanesTest, PowerTimeSourceAndPicturePerSupply) {
  struct Case {
    Supply supply;
    std::optional<bool> charging;
    std::optional<long> watts;
    const char *title, *power, *timeTitle, *time, *source, *picture;
  };
  // Each row gives a supply and the charging state and adapter watts, followed by the expected
  // texts and picture. An unknown charging state and wattage gives Not Available and a generic
  // adapter name; an unknown supply has no source name and an empty picture.
  const Case cases[] = {
      {Supply::adapterCharging, true, 96, "Charging with", "31.2 W", "Time to Full Charge", "1:05", "96W Charger",
       "bolt.fill.svg"},
      {Supply::adapterCharging, false, 96, "Charging with", "Calculating", "Time to Full Charge", "Calculating",
       "96W Charger", "bolt.fill.svg"},
      {Supply::adapterCharging, std::nullopt, std::nullopt, "Charging with", "Not Available", "Time to Full Charge",
       "Not Available", "Power Adapter", "bolt.fill.svg"},
      {Supply::adapterNotCharging, true, std::nullopt, "Charging with", "Not Charging", "Time to Full Charge", "\u23AF",
       "Power Adapter", "powerplug.svg"},
      {Supply::battery, false, 96, "Discharging with", "31.2 W", "Time to Empty Battery", "3:20", "Battery", "battery"},
      {Supply::unknownSupply, false, 96, "Discharging with", "31.2 W", "Time to Empty Battery", "3:20", "Not Available",
       ""},
  };
  auto* batteryPane = view->batteryViewController().get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    controller->supply = c.supply;
    battery->change([&](FakeBattery::Facts& f) {
      f.charging = c.charging;
      f.adapterWatts = c.watts;
    });
    presenter->update();
    EXPECT_EQ(batteryPane->label("batteryChargingTitleLabel")->text().toStdString(), c.title);
    EXPECT_EQ(batteryPane->label("batteryChargingPowerValueLabel")->text().toStdString(), c.power);
    EXPECT_EQ(batteryPane->label("batteryRemainingTimeTitleLabel")->text().toStdString(), c.timeTitle);
    EXPECT_EQ(batteryPane->label("batteryRemainingTimeValueLabel")->text().toStdString(), c.time);
    EXPECT_EQ(batteryPane->label("powerSourceLabel")->text().toStdString(), c.source);
    EXPECT_EQ(batteryPane->powerSourceImageName(), c.picture);
    // The pixmap is null exactly when no picture name is expected.
    EXPECT_EQ(batteryPane->powerSourceImage()->pixmap().isNull(), std::string(c.picture).empty());
    // What a screen reader reads for the picture, also when only the text changed.
    EXPECT_EQ(batteryPane->powerSourceImage()->accessibleName().toStdString(), c.source);
  }
  // After the loop the level text is still the fake battery's 80%, and the tool tip is the
  // comfort-zone one, since neither temperature flag is set.
  EXPECT_EQ(batteryPane->label("batteryLevelLabel")->text(), "80%");
  EXPECT_EQ(batteryPane->label("batteryTemperatureLabel")->toolTip(), "The battery is in its comfort zone.");
}

}  // namespace
