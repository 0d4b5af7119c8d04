// The application delegate in this process against recording pieces, a real
// controller and services over a simulated Mac in the process, the real
// settings store, a manual clock and a server on 127.0.0.1 for the
// configuration, the news and the analytics: the launch, the settings
// pushed into the controller, the settings-change dispatch, the callbacks,
// the prompts and the quit flow. Under QT_QPA_PLATFORM=offscreen; alerts are
// answered in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fstream>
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
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Tracker.h"
#include "platform/workspace/notifications.h"
#include "qn-utilities/QNLoginItem.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/fake_helper.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"
#include "tests/support/test_bundle.h"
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
    defaults->setDelegate({});
    for (const auto& [key, value] : defaults->registrationTable()) defaults->store().removeObject(key);
    defaults->store().synchronize();
    QNLoginItem::sharedLoginItem().setStartAtLogin(false);
    appkit::Application::shared().setStatusItemPopover(nullptr);
    appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::regular);
    // The run's services over the shared settings, as the program's.
    context->defaults = defaults;
    context->notificationCenter = platform::notifications::Center::create();
    context->notificationDispatcher = NotificationDispatcher::create(defaults, context->notificationCenter);
    context->workspaceNotifications = &platform::workspace::NotificationCenter::shared();
    context->terminate = [] { appkit::Application::shared().terminate(); };
    // The model check counts this Mac (Mac14,2) among the MacBooks.
    context->appConfig = configWith({});
  }

  void TearDown() override {
    appkit::Application::shared().setDelegate(nullptr);
    Alert::setObserver(nullptr);
    EXPECT_EQ(Alert::pendingAnswers(), 0u) << "every answer given was asked for";
    Alert::clearNextAnswers();
    if (delegate && delegate->kalvento()) delegate->kalvento()->setDelegate(nullptr);
    if (context->appConfig) context->appConfig->setDelegate(nullptr);
    QNUserDefaults::shared()->setDelegate({});
    Logger::setEnabledTypes({});
    appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
    // The application ends with _Exit while its controller's queues still
    // run; so does this program, or the destructors of the singletons made
    // so far would race those queues' threads. Registered last, it runs
    // before them.
    std::atexit([] {
      std::fflush(nullptr);
      std::_Exit(testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    });
  }

  // The remote configuration: `values` cached, the model identifiers of
  // this Mac unless given, and a server on 127.0.0.1 that answers the first
  // fetch after `delay` (long enough for a launch to set the delegate).
  std::shared_ptr<QNAppConfig> configWith(cf::Dictionary values, std::chrono::milliseconds delay = 0ms) {
    if (!values.find("11")) values.set("11", cf::Value(cf::Array{cf::Value(std::string("Mac14,2"))}));
    static int count = 0;
    const auto app =
        testsupport::makeBundle(configFolder.path() / ("Config" + std::to_string(++count) + ".app"),
                                cf::Dictionary{{"CFBundleShortVersionString", cf::Value(std::string("1.0"))},
                                               {"KalventoConfigurationServer", cf::Value(server.origin())}});
    cf::writePlistFileAtomically(configFolder.path() / "app-config-1.0.plist", values);
    server.setReply(configPath(), {404, "", {}, delay});
    auto config = std::make_shared<QNAppConfig>(QNAppConfig::Environment{
        std::make_shared<platform::bundle::Bundle>(app), QNUserDefaults::shared()->sharedStore(), configFolder.path()});
    return config->setup();
  }
  static std::string configPath() { return "/kalvento/configurations//app-config-1.0.plist"; }

  // A tracker that sends to the server; no ping until the radar date passes.
  void useTracker() {
    auto defaults = QNUserDefaults::shared();
    defaults->setRadarDate(cf::Date::fromUnix(static_cast<double>(std::time(nullptr)) + 48 * 3600));
    context->tracker = Tracker::create(
        context->appConfig, defaults,
        std::make_shared<analytics::AnalyticsClient>(analytics::AnalyticsClient::Options{
            .siteId = Tracker::kSiteId, .baseURL = server.origin() + std::string(Tracker::kEndpointPath)}),
        "1.0", "Mac14,2", Tracker::systemNow, [] { return 7; });
  }
  // The analytics events the server received so far, as "action / name".
  std::vector<std::string> sentEvents() {
    std::vector<std::string> events;
    for (const auto& request : server.requests()) {
      if (request.target != std::string(Tracker::kEndpointPath)) continue;
      std::string action, name;
      for (const auto& [field, value] : testsupport::HttpServer::formFields(request.body)) {
        if (field == "action") action = value;
        if (field == "name") name = value;
      }
      events.push_back(action + " / " + name);
    }
    return events;
  }
  size_t requestsFor(const std::string& target) const {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.target == target; });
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
    delegate = std::make_shared<AppDelegate>(components, *context);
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

  // The machine of the suite: a MacBook Air (M2) in this process.
  static simmac::SimulatedMac& mac() { return dynamic_cast<simmac::SimulatedMac&>(*platform::machine::current()); }

  testsupport::HttpServer server;
  testsupport::TempDir configFolder{"app-delegate-config"};
  testsupport::TestContext context;
  Recorder record;
  std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>(record);
  std::shared_ptr<FakePopover> popover = std::make_shared<FakePopover>(record);
  std::shared_ptr<FakePresenter> presenter;
  std::shared_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, TheLaunchRunsInItsOrder) {
  cf::Dictionary values;
  values.set("9", cf::Value(server.origin() + "/news"));
  context->appConfig = configWith(values, 2s);
  useTracker();
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setChargeControlLimits(0.5, 0.8);

  const Log expected{
      "statusItem.setButtonAction",
      "makeMainViewController",
      "makeMainPresenter",
      "popover.setContentViewController",
      "popover.setStatusItem",
      "popover.setAnimates true",
      "presenter.setReduceTransparency false",
      "mainView.setReduceTransparency false",
      "mainView.view.setReduceTransparency false",
      "presenter.update",
  };
  const Log launched = launch();
  ASSERT_EQ(launched, expected);
  auto& k = *delegate->kalvento();
  // The logger is set up before the model check, the Dock icon follows the
  // setting, the settings tell the delegate.
  EXPECT_TRUE(Logger::showFile && Logger::showFunction && Logger::showLine);
  EXPECT_TRUE(std::find(Logger::enabledTypes().begin(), Logger::enabledTypes().end(), "ERROR") !=
              Logger::enabledTypes().end());
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::accessory);
  EXPECT_EQ(QNUserDefaults::shared()->delegate(), delegate);
  // The controller: the stored limits, enabled, its delegate and the
  // dispatcher's wired, updates every 10 s.
  EXPECT_EQ(k.lowerChargingLimit(), 0.5);
  EXPECT_EQ(k.upperChargingLimit(), 0.8);
  EXPECT_TRUE(k.enabled());
  EXPECT_TRUE(delegate->chargeControlWasEnabledOnStartup());
  EXPECT_EQ(k.delegate(), delegate);
  EXPECT_EQ(context->notificationDispatcher->delegate(), delegate);
  EXPECT_EQ(k.updateInterval(), std::optional<platform::dispatch::Duration>(10s));
  EXPECT_EQ(appkit::Application::shared().statusItemPopover(), popover);
  EXPECT_EQ(context->appConfig->delegate(), delegate.get());
  EXPECT_EQ(context->notificationCenter->delegate(), delegate);
  // Enabled, the controller has the launch-at-login offer scheduled; the
  // first start opens the popover half a second later, the setting false
  // before.
  EXPECT_FALSE(QNUserDefaults::shared()->isFirstStart());
  EXPECT_EQ(context.clock->pendingDelays(), (std::vector<platform::dispatch::Duration>{appkit::kPromptDelay, 500ms}));
  // The news page is asked; the configuration's first answer tells the
  // tracker of the launch.
  EXPECT_TRUE(runUntil([&] { return requestsFor("/news") == 1; })) << "the news page is asked for";
  EXPECT_TRUE(runUntil([&] { return sentEvents() == Log{"App - Launched / "}; }, 10s))
      << testing::PrintToString(sentEvents());
}

TEST_F(AppDelegateTest, TheFirstStartOpensThePopoverHalfASecondLater) {
  launch();
  const size_t before = record.log.size();
  context.clock->advance(499ms);
  EXPECT_TRUE(record.since(before).empty());
  context.clock->advance(1ms);
  EXPECT_EQ(record.since(before), (Log{"popover.show", "presenter.update"}));
}

TEST_F(AppDelegateTest, ALaterLaunchWithChargeControlOffNeitherEnablesNorOpensNorLooksForNews) {
  cf::Dictionary values;
  values.set("9", cf::Value(server.origin() + "/news"));
  context->appConfig = configWith(values);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setShowNews(false);
  QNUserDefaults::shared()->setShowDockIcon(true);
  appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
  launch();
  EXPECT_FALSE(delegate->kalvento()->enabled());
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::regular);
  settle();
  EXPECT_TRUE(context.clock->pendingDelays().empty()) << "no first start, no launch-at-login offer while off";
  EXPECT_EQ(requestsFor("/news"), 0u);
}

TEST_F(AppDelegateTest, ALaunchWithoutConfigurationRuns) {
  context->appConfig = nullptr;
  QNUserDefaults::shared()->setHideNotAMacBookAlert(true);  // Mac14,2 is unknown without one
  launch();
  settle();
  EXPECT_TRUE(delegate->kalvento());
  EXPECT_TRUE(testsupport::recordedExits().empty());
}

// Where the Mac-model check ends the launch, nothing after it runs.
TEST_F(AppDelegateTest, TheModelCheckEndsOrContinuesTheLaunch) {
  struct Case {
    const char* name;
    const char* profile;  // the machine; none: the suite's MacBook Air, unknown without identifiers
    bool hideAlert;
    std::optional<appkit::ModalResponse> answer;
    bool launches;
    Log checkLog;
    const char* model;
  };
  const std::vector<Case> cases{
      {"not a MacBook",
       "mac-mini-m2",
       false,
       appkit::kAlertFirstButtonReturn,
       false,
       {"alert Not running on a MacBook! -> 1000", "statusItem.remove"},
       "Mac14,3"},
      {"unknown MacBook, quit",
       nullptr,
       false,
       appkit::kAlertSecondButtonReturn,
       false,
       {"alert Unknown MacBook -> 1001", "statusItem.remove"},
       "Mac14,2"},
      {"unknown MacBook, continue",
       nullptr,
       false,
       appkit::kAlertFirstButtonReturn,
       true,
       {"alert Unknown MacBook -> 1000", "statusItem.setButtonAction"},
       "Mac14,2"},
      {"unknown MacBook, asked not to ask",
       nullptr,
       true,
       std::nullopt,
       true,
       {"statusItem.setButtonAction"},
       "Mac14,2"},
  };
  const auto suiteMac = platform::machine::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cf::Dictionary noIdentifiers;
    noIdentifiers.set("11", cf::Value(cf::Array{}));
    context->appConfig = configWith(noIdentifiers);
    if (c.profile) platform::machine::setCurrent(simmac::SimulatedMac::fromProfile(c.profile));
    QNUserDefaults::shared()->setHideNotAMacBookAlert(c.hideAlert);
    if (c.answer) Alert::setNextAnswer({*c.answer, false});
    Logger::setEnabledTypes({"ERROR"});
    platform::log::Capture log;
    Log launched = launch();
    platform::machine::setCurrent(suiteMac);
    if (c.launches) {
      ASSERT_GE(launched.size(), c.checkLog.size());
      EXPECT_EQ(Log(launched.begin(), launched.begin() + static_cast<long>(c.checkLog.size())), c.checkLog);
      EXPECT_TRUE(delegate->kalvento());
      EXPECT_TRUE(testsupport::recordedExits().empty());
    } else {
      EXPECT_EQ(launched, c.checkLog);
      EXPECT_FALSE(delegate->kalvento());
      EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
    }
    EXPECT_EQ(log.countContaining(std::string("Error: Not a MacBook: ") + c.model), 1u);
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
  auto& k = *delegate->kalvento();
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
  auto& k = *delegate->kalvento();
  struct Case {
    std::function<void()> change;
    Log expected;
  };
  const Log apply{"presenter.setReduceTransparency false", "mainView.setReduceTransparency false",
                  "mainView.view.setReduceTransparency false", "presenter.update"};
  const std::vector<std::pair<const char*, Case>> cases{
      {"dock icon", {[&] { defaults->setShowDockIcon(true); }, {}}},
      {"colour", {[&] { defaults->setStatusItemColor(0); }, {}}},
      {"unit", {[&] { defaults->setTemperatureUnitItem(1); }, apply}},
      {"automatic discharge", {[&] { defaults->setEnableAutomaticDischarge(true); }, apply}},
      {"other key", {[&] { defaults->setNotifyWhenFullyCharged(true); }, {}}},
      {"limits", {[&] { defaults->setChargeControlLimits(0.4, 0.9); }, {}}},
  };
  appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    const size_t first = record.log.size();
    c.change();
    EXPECT_EQ(record.since(first), c.expected);
    // Applying runs a cycle too, whose report refreshes the presenter once more.
    settle();
    const Log since = record.since(first);
    EXPECT_EQ(std::count(since.begin(), since.end(), "presenter.update"), c.expected.empty() ? 0 : 2);
  }
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::regular);
  EXPECT_EQ(statusItem->fields["color"], "0");
  EXPECT_EQ(k.heatProtectionTemperatureUnit(), PowerSourceInfoTemperatureUnit::fahrenheit);
  EXPECT_TRUE(k.automaticDischargingEnabled());

  // Heat protection on stores the stopping sleep behaviour, which applies
  // once more.
  const size_t first = record.log.size();
  defaults->setEnableHeatProtection(true);
  EXPECT_EQ(defaults->chargingSleepBehaviour(), 1);
  const Log since = record.since(first);
  EXPECT_EQ(std::count(since.begin(), since.end(), "presenter.setReduceTransparency false"), 2);
}

// Writers of "EnableChargeControlKey" only store it; the dispatch switches
// the controller, once per change: each switch runs one cycle (one refresh
// of the presenter), and a value stored again runs none.
TEST_F(AppDelegateTest, TheChargeControlSettingSwitchesTheControllerOncePerChange) {
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  settle();
  auto defaults = QNUserDefaults::shared();
  auto& k = *delegate->kalvento();
  ASSERT_FALSE(k.enabled());
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    const size_t first = record.log.size();
    const size_t prompts = context.clock->pendingDelays().size();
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
    EXPECT_EQ(context.clock->pendingDelays().size(), prompts + (on ? 1 : 0));
  }
}

TEST_F(AppDelegateTest, TheStatusItemFollowsTheControllerAndTheSettings) {
  QNUserDefaults::shared()->setStatusItemInfoTextModeWhenOnBattery(4);
  QNUserDefaults::shared()->setStatusItemInfoTextModeWhenChargingOnHold(0);
  QNUserDefaults::shared()->setChargeControlLimits(0.125, 0.8);
  launch();
  delegate->kalventoDidUpdate(*delegate->kalvento());
  auto& f = statusItem->fields;
  EXPECT_EQ(f["warningLevel"], "13");
  EXPECT_EQ(f["batteryLevel"], std::to_string(context->powerSourceInfoService->batteryLevel()));
  EXPECT_EQ(f["onBattery"], "1");
  EXPECT_EQ(f["charging"], "1");
  EXPECT_EQ(f["onHold"], "0");
  EXPECT_EQ(f["color"], "1");
  if (delegate->kalvento()->powerSupply() == ChargingControllerPowerSupplyKey::adapterNotCharging) {
    EXPECT_EQ(f["time"], "\u00B7\u00B7\u00B7\u00B7\u00B7");
  }
}

TEST_F(AppDelegateTest, CallbacksReachThePresenterAndPromptsComeLater) {
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  settle();
  auto& k = *delegate->kalvento();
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
  EXPECT_TRUE(record.since(offered).empty());
  EXPECT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{appkit::kPromptDelay});
  Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  context.clock->advance(appkit::kPromptDelay);
  EXPECT_EQ(record.since(offered),
            (Log{"popover.dismiss", "alert Lauch Kalvento on Startup? -> 1000", "popover.show"}));
  EXPECT_TRUE(context->loginItem->startAtLogin());
  delegate->kalventoIsEnabled(k);
  EXPECT_TRUE(context.clock->pendingDelays().empty()) << "starts at login now";
}

TEST_F(AppDelegateTest, TheOutdatedHelperIsOfferedOncePerLaunchAndOnlyWhenChargeControlWasOn) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setAskToLaunchAtLogin(false);
  launch();
  settle();
  auto& k = *delegate->kalvento();
  ASSERT_TRUE(context.clock->pendingDelays().empty());
  k.setHelperIsInstalled(true);
  k.setHelperVersion("0.4.0");
  k.setIsSupportedHelperVersion(false);  // sends the callback itself
  const size_t first = record.log.size();
  delegate->kalventoHelperAppOutdated(k);
  EXPECT_EQ(record.since(first), Log{"presenter.showHelperAppOutdated"}) << "the offer was made once already";
  EXPECT_FALSE(delegate->chargeControlWasEnabledOnStartup());
  EXPECT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{appkit::kPromptDelay});
}

TEST_F(AppDelegateTest, ThePopoverTogglesUpdatesAndCountsClicks) {
  useTracker();
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  ASSERT_TRUE(runUntil([&] { return context->appConfig->isReady(); }));
  settle();
  const size_t first = record.log.size();
  statusItem->action();
  EXPECT_EQ(record.since(first), Log{"popover.show"});
  // Opening runs a cycle, whose report refreshes the presenter.
  EXPECT_TRUE(runUntil([&] {
    const Log since = record.since(first);
    return std::count(since.begin(), since.end(), "presenter.update") == 1;
  }));
  const size_t second = record.log.size();
  statusItem->action();
  EXPECT_EQ(record.since(second), Log{"popover.dismiss"});
  EXPECT_TRUE(runUntil(
      [&] {
        const Log sent = sentEvents();
        return std::count(sent.begin(), sent.end(), "User - Clicked / Status Item") == 2;
      },
      10s))
      << testing::PrintToString(sentEvents());

  // Notifications wait while it is open; a click on one opens it.
  platform::notifications::Notification note;
  EXPECT_TRUE(delegate->notificationDispatcher(*context->notificationDispatcher, note));
  popover->shown = true;
  EXPECT_FALSE(delegate->notificationDispatcher(*context->notificationDispatcher, note));
  popover->shown = false;
  delegate->didActivate(*context->notificationCenter, note);
  EXPECT_TRUE(popover->shown);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
}

// The machine's sleep and wake reach the controller; at wake the
// configuration is asked again and the daily ping goes out.
TEST_F(AppDelegateTest, SleepAndWakeReachTheController) {
  useTracker();
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  ASSERT_TRUE(runUntil([&] { return context->appConfig->isReady(); }));
  settle();
  const size_t asked = requestsFor(configPath());
  QNUserDefaults::shared()->setRadarDate(cf::Date::fromUnix(static_cast<double>(std::time(nullptr)) - 3600));
  Logger::setEnabledTypes({"INFO"});
  platform::log::Capture log;
  ASSERT_TRUE(mac().sleep());
  EXPECT_TRUE(runUntil([&] { return log.countContaining("System will go to sleep...") == 1; }));
  ASSERT_TRUE(mac().wake());
  EXPECT_TRUE(runUntil([&] { return log.countContaining("System did wake from sleep...") == 1; }));
  EXPECT_TRUE(runUntil([&] { return requestsFor(configPath()) == asked + 1; }, 10s))
      << "the configuration is asked again";
  EXPECT_TRUE(runUntil(
      [&] {
        const auto sent = sentEvents();
        return std::count(sent.begin(), sent.end(), "App - Ping / ") == 1;
      },
      10s))
      << testing::PrintToString(sentEvents());
}

// The news page is asked at launch; only a 200 reply opens the window.
TEST_F(AppDelegateTest, TheNewsWindowComesOnlyOnA200Reply) {
  struct Case {
    int status;
    bool shown;
  };
  for (const auto& c : {Case{404, false}, Case{500, false}, Case{200, true}}) {
    SCOPED_TRACE(c.status);
    SetUp();
    server.setReply("/news", {c.status, "<p>news</p>"});
    cf::Dictionary values;
    values.set("9", cf::Value(server.origin() + "/news"));
    context->appConfig = configWith(values);
    QNUserDefaults::shared()->setIsFirstStart(false);
    const size_t asked = requestsFor("/news");
    const size_t first = record.log.size();
    launch();
    ASSERT_TRUE(runUntil([&] { return requestsFor("/news") == asked + 1; }));
    settle();
    const Log since = record.since(first);
    EXPECT_EQ(std::count(since.begin(), since.end(), "news.showWindow"), c.shown ? 1 : 0);
    TearDown();
  }
}

TEST_F(AppDelegateTest, QuittingWithChargeControlOff) {
  launch();
  settle();
  Logger::setEnabledTypes({"INFO"});
  const size_t first = record.log.size();
  appkit::Application::shared().terminate();
  EXPECT_EQ(record.since(first), (Log{"statusItem.remove"}));
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  // The workspace's observers are gone.
  platform::log::Capture log;
  ASSERT_TRUE(mac().sleep());
  ASSERT_TRUE(mac().wake());
  settle();
  EXPECT_EQ(log.countContaining("System will go to sleep..."), 0u);
}

TEST_F(AppDelegateTest, QuittingWithChargeControlOnAsksAndHandsBack) {
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setAskToLaunchAtLogin(false);
  launch();
  settle();
  auto& app = appkit::Application::shared();
  auto& k = *delegate->kalvento();

  // Cancel (with the box ticked): nothing changes, the next quit asks not.
  Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, true});
  size_t first = record.log.size();
  app.terminate();
  EXPECT_EQ(record.since(first), (Log{"popover.dismiss", "alert Are you sure you want to quit Kalvento? -> 1001"}));
  EXPECT_TRUE(k.enabled());
  EXPECT_TRUE(QNUserDefaults::shared()->dontAskToConfirmAppTermination());
  EXPECT_TRUE(testsupport::recordedExits().empty());

  first = record.log.size();
  app.terminate();
  EXPECT_FALSE(k.enabled()) << "the last cycle disables";
  EXPECT_TRUE(record.since(first).empty());
  EXPECT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{8s});
  EXPECT_TRUE(app.isTerminating());
  app.terminate();  // a second request while waiting asks nothing
  EXPECT_TRUE(record.since(first).empty());
  EXPECT_TRUE(runUntil([] { return !testsupport::recordedExits().empty(); }));
  EXPECT_EQ(record.log.back(), "statusItem.remove");
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  // The deadline after the answer changes nothing.
  context.clock->advance(8s);
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_EQ(record.count("statusItem.remove"), 1u);
}

// A signal asks nobody; a last update that does not answer within 8 s (the
// helper holds its reply) ends the program anyway, and its late answer
// changes nothing.
TEST_F(AppDelegateTest, AnUnansweredLastUpdateEndsTheProgramAtTheDeadline) {
  const fs::path tool = platform::paths::resolve(RemoteHelperService::helperToolPath());
  fs::create_directories(tool.parent_path());
  std::ofstream{tool};
  auto helper = std::make_shared<testsupport::FakeHelper>();
  context->helperService = std::make_shared<testsupport::FakeHelperService>(helper);
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setAskToLaunchAtLogin(false);
  launch();
  settle();
  auto& app = appkit::Application::shared();
  helper->hold("helperVersion:");
  const size_t first = record.log.size();
  raise(SIGTERM);
  ASSERT_TRUE(runUntil([&] { return app.isTerminating(); }));
  EXPECT_TRUE(record.since(first).empty()) << "no question";
  ASSERT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{8s});
  Logger::setEnabledTypes({"ERROR"});
  platform::log::Capture log;
  context.clock->advance(8s);
  EXPECT_EQ(record.since(first), (Log{"statusItem.remove"}));
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_EQ(log.countContaining("Quitting without the last update: it did not finish within 8 seconds"), 1u);
  EXPECT_TRUE(runUntil([&] { return helper->heldReplies("helperVersion:") == 1; }))
      << testing::PrintToString(helper->calls());
  EXPECT_EQ(helper->release("helperVersion:"), 1u);  // the late answer
  settle();
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_EQ(record.count("statusItem.remove"), 1u);
  fs::remove(tool);
}

TEST_F(AppDelegateTest, TheDownloadOfferOpensTheMakersSite) {
  launch();
  settle();
  Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, false});
  const size_t first = record.log.size();
  delegate->askUserToDownloadHelper(*delegate->kalvento());
  delegate->askUserToDownloadHelper(*delegate->kalvento());
  EXPECT_EQ(record.since(first), (Log{"alert Download Helper App? -> 1000", "alert Download Helper App? -> 1001"}));
  EXPECT_EQ(context.urls->opened, std::vector<std::string>{"https://kalvento.quorvantis.de/helper"});
}
}  // namespace
