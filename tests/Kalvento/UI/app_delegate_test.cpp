// The application delegate in this process against recording pieces and
// services, a real controller over a simulated Mac in the process, and the
// real settings store: the launch order step by step, the settings pushed
// into the controller, the settings-change dispatch, the callbacks, the
// prompts and the quit flow. Under QT_QPA_PLATFORM=offscreen; alerts are
// answered in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Kalvento/AppDelegate.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "platform/log/log.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/main_loop.h"
#include "platform/cf/plist.h"
#include "platform/paths/paths.h"
#include "qn-utilities/QNLoginItem.h"
#include "tests/support/gui.h"
#include "tests/support/test_context.h"

namespace {

namespace appkit = platform::appkit;
namespace cf = platform::cf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appkit::Alert;
using testsupport::runUntil;
using Log = std::vector<std::string>;

std::string yes(bool value) { return value ? "true" : "false"; }

class Recorder {
 public:
  void operator()(std::string entry) { log.push_back(std::move(entry)); }
  // The entries from `first` on.
  Log since(size_t first) const { return Log(log.begin() + static_cast<long>(first), log.end()); }
  size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }
  Log log;
};

class FakeStatusItem final : public AppStatusItem {
 public:
  explicit FakeStatusItem(Recorder& r) : record(r) {}
  void setWarningLevel(long v) override { fields["warningLevel"] = std::to_string(v); }
  void setBatteryLevel(long v) override { fields["batteryLevel"] = std::to_string(v); }
  void setPowerSupply(ChargingControllerPowerSupplyKey v) override {
    fields["powerSupply"] = std::to_string(static_cast<long>(v));
  }
  void setColor(long v) override { fields["color"] = std::to_string(v); }
  void setInfoTextModeWhenOnBattery(long v) override { fields["onBattery"] = std::to_string(v); }
  void setInfoTextModeWhenCharging(long v) override { fields["charging"] = std::to_string(v); }
  void setInfoTextModeWhenChargingOnHold(long v) override { fields["onHold"] = std::to_string(v); }
  void setPowerConsumption(const std::string& v) override { fields["power"] = v; }
  void setTimeRemaining(const std::string& v) override { fields["time"] = v; }
  bool setButtonAction(std::function<void()> a) override {
    record("statusItem.setButtonAction");
    action = std::move(a);
    return true;
  }
  void removeFromStatusBar() override { record("statusItem.remove"); }

  Recorder& record;
  std::function<void()> action;
  std::map<std::string, std::string> fields;
};

class FakePopover final : public AppPopover {
 public:
  explicit FakePopover(Recorder& r) : record(r) {}
  bool isShown() const override { return shown; }
  bool isVisible() const override { return shown; }
  void show() override {
    record("popover.show");
    shown = true;
  }
  void dismiss() override {
    record("popover.dismiss");
    shown = false;
  }
  void setContentViewController(std::shared_ptr<AppMainViewController>) override {
    record("popover.setContentViewController");
  }
  void setStatusItem(AppStatusItem&) override { record("popover.setStatusItem"); }
  void setAnimates(bool a) override { record("popover.setAnimates " + yes(a)); }
  Recorder& record;
  bool shown = false;
};

class FakeMainView final : public AppMainViewController {
 public:
  explicit FakeMainView(Recorder& r) : record(r) {}
  void setReduceTransparency(bool r) override { record("mainView.setReduceTransparency " + yes(r)); }
  void loadViewAndSetReduceTransparency(bool r) override { record("mainView.view.setReduceTransparency " + yes(r)); }
  Recorder& record;
};

class FakePresenter final : public AppMainPresenter {
 public:
  explicit FakePresenter(Recorder& r) : record(r) {}
  void update() override { record("presenter.update"); }
  void setReduceTransparency(bool r) override { record("presenter.setReduceTransparency " + yes(r)); }
  void showPreferences() override { record("presenter.showPreferences"); }
  void showChargingStartedToLimit() override { record("presenter.showChargingStartedToLimit"); }
  void showChargingStartedToFull() override { record("presenter.showChargingStartedToFull"); }
  void showChargingStopped() override { record("presenter.showChargingStopped"); }
  void showChargeControlDisabled() override { record("presenter.showChargeControlDisabled"); }
  void showHelperAppNotInstalled() override { record("presenter.showHelperAppNotInstalled"); }
  void showHelperAppOutdated() override { record("presenter.showHelperAppOutdated"); }
  void showOptimisedBatteryChargingAlert() override { record("presenter.showOptimisedBatteryChargingAlert"); }
  void showDischarging() override { record("presenter.showDischarging"); }
  void showChargingPausedDueToOverheating() override { record("presenter.showChargingPausedDueToOverheating"); }
  Recorder& record;
};

class FakeNews final : public AppNewsWindow {
 public:
  explicit FakeNews(Recorder& r) : record(r) {}
  void showWindow() override { record("news.showWindow"); }
  Recorder& record;
};

// The real services where they are harmless in a test, recorded; the rest
// recorded only.
class RecordingServices final : public AppServices {
 public:
  explicit RecordingServices(Recorder& r) : record(r) {}

  void takeUpdateHelper() override { record("UpdateHelper.shared"); }
  std::shared_ptr<QNAppConfig> appConfig() override { return config; }
  bool isMacBookWithModelIdentifiers(const std::vector<std::string>& ids) override {
    record("isMacBook " + std::to_string(ids.size()) + " (logger file " + yes(Logger::showFile) + " function " +
           yes(Logger::showFunction) + " line " + yes(Logger::showLine) + ")");
    return macBook;
  }
  std::string modelIdentifier() override { return "Mac14,2"; }
  bool isDisablingChargingSupported() override {
    record("isDisablingChargingSupported");
    return canDisableCharging;
  }
  bool isSandboxEnvironment() override {
    record("isSandboxEnvironment (settings delegate " + yes(QNUserDefaults::shared()->delegate() != nullptr) + ")");
    return sandbox;
  }
  void setActivationPolicy(appkit::ActivationPolicy p) override {
    record(std::string("setActivationPolicy ") + (p == appkit::ActivationPolicy::regular ? "regular" : "accessory"));
  }
  std::shared_ptr<Kalvento> makeController(std::shared_ptr<PowerSourceInfoService> provider, double lower,
                                           double upper) override {
    record("makeController " + kalvento_limits::percentText(lower) + " " + kalvento_limits::percentText(upper));
    controller = AppServices::makeController(std::move(provider), lower, upper);
    return controller;
  }
  void enableController(Kalvento& k) override {
    record("enableController");
    AppServices::enableController(k);
  }
  void updateController(Kalvento&) override { record("updateController"); }
  void disableController(Kalvento& k, ChargingController::Completion completion) override {
    record("disableController");
    k.setEnabled(false);
    disableCompletion = std::move(completion);
  }
  void startUpdates(Kalvento&, double interval) override {
    record("startUpdates " + std::to_string(static_cast<int>(interval)));
  }
  void wireNotificationDispatcher(std::shared_ptr<NotificationDispatcherDelegate> delegate, std::shared_ptr<Kalvento> k,
                                  std::shared_ptr<PowerSourceInfoService>) override {
    record("wireNotificationDispatcher (controller delegate " + yes(k->delegate() != nullptr) + ")");
    dispatcherDelegate = std::move(delegate);
  }
  void observeWorkspace(std::function<void()> willSleep, std::function<void()> didWake) override {
    record("observeWorkspace");
    sleep = std::move(willSleep);
    wake = std::move(didWake);
  }
  void removeWorkspaceObservers() override { record("removeWorkspaceObservers"); }
  void setAppConfigDelegate(QNAppConfig&, QNAppConfigDelegate*) override { record("setAppConfigDelegate"); }
  void setUserNotificationCenterDelegate(std::weak_ptr<platform::notifications::CenterDelegate>) override {
    record("setUserNotificationCenterDelegate");
  }
  void loadNews(const std::string& url, std::function<void(long)> completion) override {
    record("loadNews " + url);
    newsCompletion = std::move(completion);
  }
  void promptToMoveToApplications() override { record("promptToMoveToApplications"); }
  void terminate() override {
    record("terminate");
    AppServices::terminate();
  }
  void replyToApplicationShouldTerminate(bool t) override {
    record("replyToApplicationShouldTerminate " + yes(t));
    AppServices::replyToApplicationShouldTerminate(t);
  }
  bool wantsApplicationRelaunch() override { return relaunch; }
  bool terminationIsUnattended() override { return unattended; }
  bool startsAtLogin() override { return startAtLogin; }
  void setStartAtLogin(bool s) override {
    record("setStartAtLogin " + yes(s));
    startAtLogin = s;
  }
  void trackAppEvent(bool launched) override { record("trackAppEvent " + yes(launched)); }
  void trackUserEvent(const std::string& action, const std::string& name) override {
    record("trackUserEvent " + action + " / " + name);
  }
  void refreshAppConfig() override { record("refreshAppConfig"); }
  void openURL(const std::string& url) override { record("openURL " + url); }
  void after(platform::dispatch::Duration delay, platform::dispatch::Work work) override {
    record("after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + " ms");
    delayed.push_back(std::move(work));
  }
  void schedulePrompt(platform::dispatch::Work work) override {
    record("schedulePrompt");
    prompts.push_back(std::move(work));
  }
  void afterInAnyMode(platform::dispatch::Duration delay, platform::dispatch::Work work) override {
    record("afterInAnyMode " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
    deadline = std::move(work);
  }

  Recorder& record;
  std::shared_ptr<QNAppConfig> config;
  bool macBook = true, canDisableCharging = true, sandbox = false, relaunch = false, unattended = false;
  bool startAtLogin = false;
  std::shared_ptr<Kalvento> controller;
  std::shared_ptr<NotificationDispatcherDelegate> dispatcherDelegate;
  std::function<void()> sleep, wake;
  std::function<void(long)> newsCompletion;
  std::vector<platform::dispatch::Work> delayed, prompts;
  platform::dispatch::Work deadline;
  ChargingController::Completion disableCompletion;
};

class AppDelegateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::guiApplication();
    setenv("KALVENTO_MACHINE", "profile:macbook-air-m2", 1);
    static const testsupport::TempDir root{"app-delegate-root"};
    platform::paths::setSystemRoot(root.path());
  }

  void SetUp() override {
    Alert::clearNextAnswers();
    Alert::setObserver([this](const Alert& alert, appkit::ModalResponse response) {
      record("alert " + alert.messageText() + " -> " + std::to_string(response));
    });
    testsupport::recordedExits().clear();
    Logger::setEnabledTypes({});
    Logger::showFile = Logger::showFunction = Logger::showLine = false;
    auto defaults = QNUserDefaults::shared();
    context->defaults = defaults;
    defaults->setDelegate({});
    for (const auto& [key, value] : defaults->registrationTable()) defaults->store().removeObject(key);
    defaults->store().synchronize();
    appkit::Application::shared().setStatusItemPopover(nullptr);
  }

  void TearDown() override {
    appkit::Application::shared().setDelegate(nullptr);
    Alert::setObserver(nullptr);
    EXPECT_EQ(Alert::pendingAnswers(), 0u) << "every answer given was asked for";
    Alert::clearNextAnswers();
    if (services->controller) services->controller->setDelegate(nullptr);
    QNUserDefaults::shared()->setDelegate({});
    Logger::setEnabledTypes({});
    // The application ends with _Exit while its controller's queues still
    // run; so does this program, or the destructors of the singletons made
    // so far would race those queues' threads. Registered last, it runs
    // before them.
    std::atexit([] {
      std::fflush(nullptr);
      std::_Exit(testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    });
  }

  // The remote configuration, from a cached file with `values`.
  std::shared_ptr<QNAppConfig> configWith(const cf::Dictionary& values) {
    cf::writePlistFileAtomically(configFolder.path() / "app-config-.plist", values);
    auto config = std::make_shared<QNAppConfig>(
        QNAppConfig::Environment{nullptr, QNUserDefaults::shared()->sharedStore(), configFolder.path()});
    return config->setup();
  }

  std::shared_ptr<AppDelegate> make() {
    AppComponents components{
        .statusItem = statusItem,
        .popover = popover,
        .makeMainViewController = [this]() -> std::shared_ptr<AppMainViewController> {
          record("makeMainViewController");
          return std::make_shared<FakeMainView>(record);
        },
        .makeMainPresenter = [this](auto, auto, auto) -> std::shared_ptr<AppMainPresenter> {
          record("makeMainPresenter");
          presenter = std::make_shared<FakePresenter>(record);
          return presenter;
        },
        .makeNewsWindow = [this]() -> std::shared_ptr<AppNewsWindow> { return std::make_shared<FakeNews>(record); }};
    delegate = std::make_shared<AppDelegate>(components, *context, services);
    appkit::Application::shared().setDelegate(delegate);
    return delegate;
  }

  // Launches; the entries the launch itself made.
  Log launch() {
    make();
    const size_t first = record.log.size();
    delegate->applicationDidFinishLaunching();
    return record.since(first);
  }

  // Lets the controller's first cycles deliver their callbacks.
  void settle() {
    runUntil([] { return false; }, 300ms);
  }

  // The settings are the shared ones, which the recording services answer too.
  testsupport::TestContext context;
  Recorder record;
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>(record);
  std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>(record);
  std::shared_ptr<FakePopover> popover = std::make_shared<FakePopover>(record);
  std::shared_ptr<FakePresenter> presenter;
  std::shared_ptr<AppDelegate> delegate;
  testsupport::TempDir configFolder{"app-delegate-config"};
};

TEST_F(AppDelegateTest, TheLaunchRunsStepByStepInItsOrder) {
  cf::Dictionary values;
  values.set("9", cf::Value(std::string("https://news.example/kalvento")));
  services->config = configWith(values);
  QNUserDefaults::shared()->setEnableChargeControl(true);

  const Log expected{
      "UpdateHelper.shared",                                     // 1
      "isMacBook 0 (logger file true function true line true)",  // 2, 3
      "setActivationPolicy accessory",                           // 4
      "isSandboxEnvironment (settings delegate true)",           // 5, 6
      "statusItem.setButtonAction",                              // 7
      "makeController 50 80",                                    // 8-10
      "wireNotificationDispatcher (controller delegate true)",   // 11
      "makeMainViewController",                                  // 12
      "makeMainPresenter",                                       // 13
      "popover.setContentViewController",                        // 14
      "popover.setStatusItem",
      "popover.setAnimates true",
      "observeWorkspace",                       // 15
      "enableController",                       // 16
      "schedulePrompt",                         // kalventoIsEnabled: the launch-at-login offer, later
      "presenter.setReduceTransparency false",  // 17
      "mainView.setReduceTransparency false",
      "mainView.view.setReduceTransparency false",
      "presenter.update",
      "updateController",
      "startUpdates 10",                         // 18
      "after 500 ms",                            // 19
      "setAppConfigDelegate",                    // 20
      "setUserNotificationCenterDelegate",       // 21
      "loadNews https://news.example/kalvento",  // 22
      "promptToMoveToApplications",              // 23
  };
  const Log launched = launch();
  ASSERT_EQ(launched, expected);
  EXPECT_TRUE(delegate->chargeControlWasEnabledOnStartup());
  EXPECT_TRUE(services->controller->enabled());
  EXPECT_EQ(appkit::Application::shared().statusItemPopover(), popover);
  EXPECT_TRUE(std::find(Logger::enabledTypes().begin(), Logger::enabledTypes().end(), "ERROR") !=
              Logger::enabledTypes().end());
  // The first start: the setting is false before the popover opens.
  EXPECT_FALSE(QNUserDefaults::shared()->isFirstStart());
  ASSERT_EQ(services->delayed.size(), 1u);
  const size_t before = record.log.size();
  services->delayed[0]();
  EXPECT_EQ(record.since(before), (Log{"popover.show", "presenter.update"}));
}

TEST_F(AppDelegateTest, ALaterLaunchWithChargeControlOffNeitherEnablesNorOpensNorLooksForNews) {
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setShowNews(false);
  QNUserDefaults::shared()->setShowDockIcon(true);
  const Log launched = launch();
  EXPECT_EQ(std::count(launched.begin(), launched.end(), "enableController"), 0);
  EXPECT_EQ(std::count(launched.begin(), launched.end(), "after 500 ms"), 0);
  EXPECT_EQ(std::count(launched.begin(), launched.end(), "setActivationPolicy regular"), 1);
  EXPECT_EQ(std::count(launched.begin(), launched.end(), "setAppConfigDelegate"), 0) << "no configuration";
  EXPECT_TRUE(std::none_of(launched.begin(), launched.end(), [](auto& e) { return e.starts_with("loadNews"); }));
  EXPECT_FALSE(services->controller->enabled());
  settle();
  EXPECT_EQ(record.count("schedulePrompt"), 0u) << "no launch-at-login offer while off";
}

// Where the Mac-model check ends the launch, nothing after it runs.
TEST_F(AppDelegateTest, TheModelCheckEndsOrContinuesTheLaunch) {
  struct Case {
    const char* name;
    bool canDisableCharging;
    bool hideAlert;
    std::optional<appkit::ModalResponse> answer;
    bool launches;
    Log checkLog;
  };
  const std::vector<Case> cases{
      {"not a MacBook",
       false,
       false,
       std::nullopt,
       false,
       {"isDisablingChargingSupported", "alert Not running on a MacBook! -> 1000", "statusItem.remove",
        "removeWorkspaceObservers"}},
      {"unknown MacBook, quit",
       true,
       false,
       appkit::kAlertSecondButtonReturn,
       false,
       {"isDisablingChargingSupported", "alert Unknown MacBook -> 1001", "terminate", "statusItem.remove",
        "removeWorkspaceObservers"}},
      {"unknown MacBook, continue",
       true,
       false,
       appkit::kAlertFirstButtonReturn,
       true,
       {"isDisablingChargingSupported", "alert Unknown MacBook -> 1000"}},
      {"unknown MacBook, asked not to ask", true, true, std::nullopt, true, {"isDisablingChargingSupported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    services = std::make_shared<RecordingServices>(record);
    services->macBook = false;
    services->canDisableCharging = c.canDisableCharging;
    QNUserDefaults::shared()->setHideNotAMacBookAlert(c.hideAlert);
    if (c.answer) Alert::setNextAnswer({*c.answer, false});
    if (!c.canDisableCharging) Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
    Logger::setEnabledTypes({"ERROR"});
    platform::log::Capture log;
    Log launched = launch();
    launched.erase(launched.begin(), launched.begin() + 2);  // UpdateHelper.shared, isMacBook
    if (c.launches) {
      ASSERT_GE(launched.size(), c.checkLog.size());
      EXPECT_EQ(Log(launched.begin(), launched.begin() + static_cast<long>(c.checkLog.size())), c.checkLog);
      EXPECT_TRUE(services->controller);
      EXPECT_TRUE(testsupport::recordedExits().empty());
    } else {
      EXPECT_EQ(launched, c.checkLog);
      EXPECT_FALSE(services->controller);
      EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
    }
    EXPECT_EQ(log.countContaining("Error: Not a MacBook: Mac14,2"), 1u);
    TearDown();
  }
}

// What the controller is given for the stored settings.
TEST_F(AppDelegateTest, TheSettingsReachTheControllerAsModes) {
  struct Case {
    bool heat;
    long sleepBehaviour;
    bool preventWhileCharging;
    long maxTemperature;
    StopChargingOnSleepMode stop;
    PreventSystemSleepWhileChargingMode prevent;
    HeatProtectionMaxTemperatureKey temperature;
  };
  using S = StopChargingOnSleepMode;
  using P = PreventSystemSleepWhileChargingMode;
  using T = HeatProtectionMaxTemperatureKey;
  const std::vector<Case> cases{
      {false, 0, true, 2, S::never, P::whenChargingToLimit, T::baseTemperature},
      {false, 1, true, 0, S::whenChargingToLimit, P::whenChargingToLimit, T::baseMinusTwo},
      {true, 1, true, 4, S::always, P::always, T::basePlusTwo},
      {true, 1, false, 5, S::always, P::never, T::baseTemperature},
      {false, 7, false, -1, S::never, P::never, T::baseTemperature},
  };
  launch();
  auto defaults = QNUserDefaults::shared();
  auto& k = *services->controller;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heat << " " << c.sleepBehaviour << " " << c.preventWhileCharging << " "
                                    << c.maxTemperature);
    defaults->store().setInteger(QNUserDefaults::DefaultsChargingSleepBehaviourKey, c.sleepBehaviour);
    defaults->store().setBool(QNUserDefaults::DefaultsEnableHeatProtectionKey, c.heat);
    defaults->store().setBool(QNUserDefaults::DefaultsPreventSleepWhileChargingKey, c.preventWhileCharging);
    defaults->setHeatProtectionMaxTemperature(c.maxTemperature);  // dispatched: applies
    EXPECT_EQ(k.stopChargingOnSleep(), c.stop);
    EXPECT_EQ(k.preventSystemSleepWhileCharging(), c.prevent);
    EXPECT_EQ(k.heatProtectionMaxTemperature(), c.temperature);
    EXPECT_EQ(k.heatProtectionEnabled(), c.heat);
  }
}

TEST_F(AppDelegateTest, SettingsChangesAreDispatchedByKey) {
  launch();
  settle();
  auto defaults = QNUserDefaults::shared();
  struct Case {
    std::function<void()> change;
    Log expected;
  };
  const Log apply{"presenter.setReduceTransparency false", "mainView.setReduceTransparency false",
                  "mainView.view.setReduceTransparency false", "presenter.update", "updateController"};
  const std::vector<std::pair<const char*, Case>> cases{
      {"dock icon", {[&] { defaults->setShowDockIcon(true); }, {"setActivationPolicy regular"}}},
      {"colour", {[&] { defaults->setStatusItemColor(0); }, {}}},
      {"unit", {[&] { defaults->setTemperatureUnitItem(1); }, apply}},
      {"automatic discharge", {[&] { defaults->setEnableAutomaticDischarge(true); }, apply}},
      {"other key", {[&] { defaults->setNotifyWhenFullyCharged(true); }, {}}},
      {"limits", {[&] { defaults->setChargeControlLimits(0.4, 0.9); }, {}}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    const size_t first = record.log.size();
    c.change();
    EXPECT_EQ(record.since(first), c.expected);
  }
  EXPECT_EQ(statusItem->fields["color"], "0");
  EXPECT_EQ(services->controller->heatProtectionTemperatureUnit(), PowerSourceInfoTemperatureUnit::fahrenheit);

  // Heat protection on stores the stopping sleep behaviour, which applies
  // once more.
  const size_t first = record.log.size();
  defaults->setEnableHeatProtection(true);
  EXPECT_EQ(defaults->chargingSleepBehaviour(), 1);
  EXPECT_EQ(std::count(record.log.begin() + static_cast<long>(first), record.log.end(), "updateController"), 2);
}

// Writers of "EnableChargeControlKey" only store it; the dispatch switches
// the controller, once per change: each switch runs one cycle (one refresh
// of the presenter), and a value stored again runs none.
TEST_F(AppDelegateTest, TheChargeControlSettingSwitchesTheControllerOncePerChange) {
  launch();
  settle();
  auto defaults = QNUserDefaults::shared();
  auto& k = *services->controller;
  ASSERT_FALSE(k.enabled());
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    const size_t first = record.log.size();
    defaults->setEnableChargeControl(on);
    EXPECT_EQ(k.enabled(), on);
    defaults->setEnableChargeControl(on);
    ASSERT_TRUE(runUntil([&] {
      return std::count(record.log.begin() + static_cast<long>(first), record.log.end(), "presenter.update") > 0;
    }));
    settle();
    const Log since = record.since(first);
    EXPECT_EQ(std::count(since.begin(), since.end(), "presenter.update"), 1) << testing::PrintToString(since);
    // Switched on, the controller reports it, and the launch-at-login offer is scheduled once.
    EXPECT_EQ(std::count(since.begin(), since.end(), "schedulePrompt"), on ? 1 : 0);
  }
}

TEST_F(AppDelegateTest, TheStatusItemFollowsTheControllerAndTheSettings) {
  QNUserDefaults::shared()->setStatusItemInfoTextModeWhenOnBattery(4);
  QNUserDefaults::shared()->setStatusItemInfoTextModeWhenChargingOnHold(0);
  QNUserDefaults::shared()->setChargeControlLimits(0.125, 0.8);
  launch();
  delegate->kalventoDidUpdate(*services->controller);
  auto& f = statusItem->fields;
  EXPECT_EQ(f["warningLevel"], "13");
  EXPECT_EQ(f["batteryLevel"], std::to_string(PowerSourceInfoService::shared()->batteryLevel()));
  EXPECT_EQ(f["onBattery"], "1");
  EXPECT_EQ(f["charging"], "1");
  EXPECT_EQ(f["onHold"], "0");
  EXPECT_EQ(f["color"], "1");
  if (services->controller->powerSupply() == ChargingControllerPowerSupplyKey::adapterNotCharging) {
    EXPECT_EQ(f["time"], "\u00B7\u00B7\u00B7\u00B7\u00B7");
  }
}

TEST_F(AppDelegateTest, CallbacksReachThePresenterAndPromptsComeLater) {
  launch();
  settle();
  auto& k = *services->controller;
  const size_t first = record.log.size();
  delegate->kalventoDidStartChargingToLimit(k);
  delegate->kalventoDidStartChargingToFull(k);
  delegate->kalventoDidStopCharging(k);
  delegate->kalventoIsDisabled(k);
  delegate->kalventoDidNotFindHelperApp(k);
  delegate->kalventoDidNoticeOptimisedBatteryChargingEngaged(k);
  delegate->kalventoDidDisconnectPowerAdapter(k);
  delegate->kalventoDidPauseChargingDueToOverheating(k);
  EXPECT_EQ(record.since(first),
            (Log{"presenter.showChargingStartedToLimit", "presenter.showChargingStartedToFull",
                 "presenter.showChargingStopped", "presenter.showChargeControlDisabled",
                 "presenter.showHelperAppNotInstalled", "presenter.showOptimisedBatteryChargingAlert",
                 "presenter.showDischarging", "presenter.showChargingPausedDueToOverheating"}));

  // Launch at login: asked later, never inside the callback; the popover
  // closes around the question and opens again.
  popover->shown = true;
  appkit::Application::shared().setStatusItemPopover(popover);
  const size_t offered = record.log.size();
  delegate->kalventoIsEnabled(k);
  EXPECT_EQ(record.since(offered), Log{"schedulePrompt"});
  Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  services->prompts.back()();
  EXPECT_EQ(record.since(offered), (Log{"schedulePrompt", "popover.dismiss", "alert Lauch Kalvento on Startup? -> 1000",
                                        "setStartAtLogin true", "popover.show"}));
  const size_t again = record.log.size();
  delegate->kalventoIsEnabled(k);
  EXPECT_TRUE(record.since(again).empty()) << "starts at login now";
}

TEST_F(AppDelegateTest, TheOutdatedHelperIsOfferedOncePerLaunchAndOnlyWhenChargeControlWasOn) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  launch();
  settle();
  auto& k = *services->controller;
  k.setHelperIsInstalled(true);
  k.setHelperVersion("0.4.0");
  k.setIsSupportedHelperVersion(false);  // sends the callback itself
  const size_t first = record.log.size();
  delegate->kalventoHelperAppOutdated(k);
  EXPECT_EQ(record.since(first), Log{"presenter.showHelperAppOutdated"}) << "the offer was made once already";
  EXPECT_FALSE(delegate->chargeControlWasEnabledOnStartup());
  ASSERT_FALSE(services->prompts.empty());
  EXPECT_GE(record.count("schedulePrompt"), 1u);
}

TEST_F(AppDelegateTest, ThePopoverTogglesUpdatesAndCountsClicks) {
  cf::Dictionary values;
  services->config = configWith(values);
  launch();
  settle();
  const size_t first = record.log.size();
  statusItem->action();
  statusItem->action();
  EXPECT_EQ(record.since(first), (Log{"popover.show", "updateController", "trackUserEvent User - Clicked / Status Item",
                                      "popover.dismiss", "trackUserEvent User - Clicked / Status Item"}));

  // Notifications wait while it is open; a click on one opens it.
  platform::notifications::Notification note;
  const auto center = platform::notifications::Center::create();
  const auto dispatcher = NotificationDispatcher::create(QNUserDefaults::shared(), center);
  EXPECT_TRUE(delegate->notificationDispatcher(*dispatcher, note));
  popover->shown = true;
  EXPECT_FALSE(delegate->notificationDispatcher(*dispatcher, note));
  popover->shown = false;
  delegate->didActivate(*center, note);
  EXPECT_TRUE(popover->shown);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
}

TEST_F(AppDelegateTest, SleepAndWakeReachTheController) {
  launch();
  settle();
  Logger::setEnabledTypes({"INFO"});
  platform::log::Capture log;
  const size_t first = record.log.size();
  services->sleep();
  services->wake();
  EXPECT_EQ(record.since(first), (Log{"refreshAppConfig", "trackAppEvent false"}));
  EXPECT_EQ(log.countContaining("System will go to sleep..."), 1u);
  EXPECT_EQ(log.countContaining("System did wake from sleep..."), 1u);
}

TEST_F(AppDelegateTest, TheNewsWindowComesOnlyOnA200Reply) {
  cf::Dictionary values;
  values.set("9", cf::Value(std::string("https://news.example/kalvento")));
  services->config = configWith(values);
  launch();
  for (long status : {404L, 0L, 500L}) services->newsCompletion(status);
  settle();
  EXPECT_EQ(record.count("news.showWindow"), 0u);
  services->newsCompletion(200);
  EXPECT_TRUE(runUntil([&] { return record.count("news.showWindow") == 1; }));
}

TEST_F(AppDelegateTest, QuittingWithChargeControlOff) {
  launch();
  settle();
  const size_t first = record.log.size();
  appkit::Application::shared().terminate();
  EXPECT_EQ(record.since(first), (Log{"statusItem.remove", "removeWorkspaceObservers"}));
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
}

TEST_F(AppDelegateTest, QuittingWithChargeControlOnAsksAndHandsBack) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  settle();
  auto& app = appkit::Application::shared();

  // Cancel (with the box ticked): nothing changes, the next quit asks not.
  Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, true});
  size_t first = record.log.size();
  app.terminate();
  EXPECT_EQ(record.since(first), (Log{"popover.dismiss", "alert Are you sure you want to quit Kalvento? -> 1001"}));
  EXPECT_TRUE(services->controller->enabled());
  EXPECT_TRUE(QNUserDefaults::shared()->dontAskToConfirmAppTermination());
  EXPECT_TRUE(testsupport::recordedExits().empty());

  first = record.log.size();
  app.terminate();
  EXPECT_EQ(record.since(first), (Log{"disableController", "afterInAnyMode 8 s"}));
  EXPECT_TRUE(app.isTerminating());
  app.terminate();  // a second request while waiting asks nothing
  EXPECT_EQ(record.since(first).size(), 2u);
  services->disableCompletion(KalventoError::helperConnection("no answer", {"test"}));
  EXPECT_EQ(record.since(first), (Log{"disableController", "afterInAnyMode 8 s", "statusItem.remove",
                                      "replyToApplicationShouldTerminate true", "removeWorkspaceObservers"}));
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  // The deadline after the answer changes nothing.
  services->deadline();
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
}

TEST_F(AppDelegateTest, AnUnansweredLastUpdateEndsTheProgramAtTheDeadline) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  launch();
  settle();
  services->unattended = true;  // a signal: no confirmation
  const size_t first = record.log.size();
  appkit::Application::shared().terminate();
  EXPECT_EQ(record.since(first), (Log{"disableController", "afterInAnyMode 8 s"}));
  services->deadline();
  EXPECT_EQ(record.since(first), (Log{"disableController", "afterInAnyMode 8 s", "statusItem.remove",
                                      "replyToApplicationShouldTerminate true", "removeWorkspaceObservers"}));
  services->disableCompletion(std::nullopt);  // late: answered already
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_EQ(record.count("replyToApplicationShouldTerminate true"), 1u);
}

TEST_F(AppDelegateTest, TheRelaunchOfAnUpdateQuitsWithoutAsking) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  launch();
  settle();
  services->relaunch = true;
  const size_t first = record.log.size();
  appkit::Application::shared().terminate();
  EXPECT_EQ(record.since(first), (Log{"disableController", "afterInAnyMode 8 s"}));
  services->disableCompletion(std::nullopt);
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
}

TEST_F(AppDelegateTest, TheDownloadOfferOpensTheMakersSite) {
  launch();
  settle();
  Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, false});
  const size_t first = record.log.size();
  delegate->askUserToDownloadHelper(*services->controller);
  delegate->askUserToDownloadHelper(*services->controller);
  EXPECT_EQ(record.since(first),
            (Log{"alert Download Helper App? -> 1000", "openURL https://kalvento.quorvantis.de/helper",
                 "alert Download Helper App? -> 1001"}));
}

}  // namespace
