// The application delegate in this process with its real pieces (the
// menu-bar item, the popover, the main view and its presenter), a real
// controller and services over a simulated Mac in the process, the real
// settings store, a manual clock and a server on 127.0.0.1 for the
// configuration, the news and the analytics: the launch, the settings
// pushed into the controller, the settings-change dispatch, the callbacks,
// the prompts and the quit flow. Under QT_QPA_PLATFORM=offscreen; alerts are
// answered in advance.
#include <gtest/gtest.h>

#include <QPushButton>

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
#include "Kalvento/UI/PopoverContentView.h"
#include "Kalvento/UI/Update/UpdateUserDriver.h"
#include "Kalvento/UI/Update/UpdateWiring.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/status_bar.h"
#include "platform/workspace/notifications.h"
#include "qn-utilities/QNLoginItem.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/fake_helper.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"
#include "tests/support/test_bundle.h"
#include "tests/support/test_context.h"
#include "tests/support/update_fixture.h"

namespace {

namespace appkit = platform::appkit;
namespace cf = platform::cf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using appkit::Alert;
using testsupport::runUntil;
using Log = std::vector<std::string>;

class Recorder {
 public:
  void operator()(std::string entry) { log.push_back(std::move(entry)); }
  // The entries from `first` on.
  Log since(size_t first) const { return Log(log.begin() + static_cast<long>(first), log.end()); }
  size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }
  Log log;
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
    appkit::allowPromptsForTesting();
    Alert::clearNextAnswers();
    Alert::setObserver([this](const Alert& alert, appkit::ModalResponse response) {
      record("alert " + alert.messageText() + " -> " + std::to_string(response));
      popoverOpenAtAlerts.push_back(delegate && delegate->popover()->isVisible());
      const auto cancel = alert.cancelButtonIndex();
      escapes.push_back(cancel ? alert.buttonTitles().at(*cancel) : "(none)");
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
    if (delegate) appkit::StatusBar::systemStatusBar().removeStatusItem(delegate->statusItem().statusItem());
    if (!helperTool.empty()) fs::remove(helperTool);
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
  // fetch after `delay`.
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
    context->tracker = Tracker::create(context->appConfig, defaults, Tracker::clientForServer(server.origin()), "1.0",
                                       "Mac14,2", Tracker::systemNow, [] { return 7; });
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
  size_t sentCount(const std::string& event) {
    const Log sent = sentEvents();
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), event));
  }
  size_t requestsFor(const std::string& target) const {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.target == target; });
  }

  std::shared_ptr<AppDelegate> make() {
    delegate = std::make_shared<AppDelegate>(*context);
    appkit::Application::shared().setDelegate(delegate);
    return delegate;
  }

  // A helper tool that is installed and answers from this process; a test
  // may hold its replies.
  std::shared_ptr<testsupport::FakeHelper> installFakeHelper() {
    helperTool = platform::paths::resolve(RemoteHelperService::helperToolPath());
    fs::create_directories(helperTool.parent_path());
    std::ofstream{helperTool};
    auto helper = std::make_shared<testsupport::FakeHelper>();
    context->helperService = std::make_shared<testsupport::FakeHelperService>(helper);
    return helper;
  }

  // The news program of the bundle: a script that writes the URL it is
  // given to `newsShown`.
  void useNewsProgram() {
    const fs::path app = testsupport::makeBundle(configFolder.path() / "Kalvento.app", cf::Dictionary{});
    fs::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/MacOS/kalvento-news") << "#!/bin/sh\necho \"$1\" >> '" << newsShown.string() << "'\n";
    fs::permissions(app / "Contents/MacOS/kalvento-news", fs::perms::owner_all);
    context->mainBundle = std::make_shared<platform::bundle::Bundle>(app);
  }

  const BatteryStatusItem& item() const { return delegate->statusItem(); }
  bool inMenuBar() const {
    const auto& items = appkit::StatusBar::systemStatusBar().items();
    return std::find(items.begin(), items.end(), item().statusItem()) != items.end();
  }
  PopoverContentView* content() const {
    return dynamic_cast<PopoverContentView*>(delegate->mainViewController()->view());
  }

  // Launches; the alerts the launch showed.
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
  // The alerts shown, "alert <message> -> <answer>", and whether the popover
  // was open under each.
  Recorder record;
  std::vector<bool> popoverOpenAtAlerts;
  std::vector<std::string> escapes;  // the button Escape presses, per alert
  std::shared_ptr<AppDelegate> delegate;
  fs::path helperTool;
  fs::path newsShown = configFolder.path() / "news-shown";
};

TEST_F(AppDelegateTest, TheLaunchWiresThePiecesAndTheServices) {
  cf::Dictionary values;
  values.set("9", cf::Value(server.origin() + "/news"));
  context->appConfig = configWith(values);
  useTracker();
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setChargeControlLimits(0.5, 0.8);
  make();
  EXPECT_TRUE(inMenuBar()) << "the status item is there from the start";

  delegate->applicationDidFinishLaunching();
  EXPECT_TRUE(record.log.empty()) << "no alert";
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
  // The popover holds the main view, whose presenter is made and whose view
  // is loaded, below the status item; it is the process-wide one.
  const auto& popover = delegate->popover();
  EXPECT_EQ(popover->contentViewController(), delegate->mainViewController());
  EXPECT_EQ(delegate->mainViewController()->presenter(), delegate->mainViewPresenter());
  EXPECT_NE(content(), nullptr);
  EXPECT_FALSE(content()->reduceTransparency());
  EXPECT_EQ(popover->statusItem, item().statusItem());
  EXPECT_TRUE(popover->animates());
  EXPECT_EQ(appkit::Application::shared().statusItemPopover(), popover);
  EXPECT_EQ(context->appConfig->delegate(), delegate.get());
  EXPECT_EQ(context->notificationCenter->delegate(), delegate);
  // Enabled, the controller has the launch-at-login offer scheduled; the
  // first start opens the popover half a second later, the setting false
  // before.
  EXPECT_FALSE(QNUserDefaults::shared()->isFirstStart());
  EXPECT_EQ(context.clock->pendingDelays(), (std::vector<platform::dispatch::Duration>{appkit::kPromptDelay, 500ms}));
  EXPECT_FALSE(popover->isShown());
  // The first cycle's report reaches the status item.
  EXPECT_TRUE(runUntil([&] { return item().warningLevel() == 50; }));
  // The news page is asked; the configuration's first answer tells the
  // tracker of the launch.
  EXPECT_TRUE(runUntil([&] { return requestsFor("/news") == 1; })) << "the news page is asked for";
  EXPECT_TRUE(runUntil([&] { return sentEvents() == Log{"App - Launched / "}; }, 10s))
      << testing::PrintToString(sentEvents());
}

// The launch is told to the analytics once, whether the configuration's
// first answer comes before the launch listens for it or after.
struct ReadinessCase {
  const char* name;
  std::chrono::milliseconds replyDelay;
  bool readyBeforeLaunch;
};

class LaunchEventTest : public AppDelegateTest, public testing::WithParamInterface<ReadinessCase> {};

TEST_P(LaunchEventTest, TheLaunchIsSentOnce) {
  context->appConfig = configWith({}, GetParam().replyDelay);
  useTracker();
  if (GetParam().readyBeforeLaunch) {
    ASSERT_TRUE(runUntil([&] { return context->appConfig->isReady(); }));
  }
  launch();
  ASSERT_EQ(context->appConfig->isReady(), GetParam().readyBeforeLaunch) << "the order this case is about";
  EXPECT_TRUE(runUntil([&] { return !sentEvents().empty(); }, 10s));
  settle();
  EXPECT_EQ(sentEvents(), Log{"App - Launched / "});
}

INSTANTIATE_TEST_SUITE_P(Readiness, LaunchEventTest,
                         testing::Values(ReadinessCase{"ReadyBeforeTheLaunch", 0ms, true},
                                         ReadinessCase{"ReadyAfterTheLaunch", 2s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppDelegateTest, TheFirstStartOpensThePopoverHalfASecondLater) {
  launch();
  context.clock->advance(499ms);
  EXPECT_FALSE(delegate->popover()->isShown());
  context.clock->advance(1ms);
  EXPECT_TRUE(delegate->popover()->isShown());
}

TEST_F(AppDelegateTest, ALaterLaunchWithChargeControlOffNeitherEnablesNorOpensNorLooksForNews) {
  cf::Dictionary values;
  values.set("9", cf::Value(server.origin() + "/news"));
  context->appConfig = configWith(values);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setShowNews(false);
  QNUserDefaults::shared()->setShowDockIcon(true);
  QNUserDefaults::shared()->setReduceTransparency(true);
  appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
  launch();
  EXPECT_FALSE(delegate->kalvento()->enabled());
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::regular);
  EXPECT_TRUE(content()->reduceTransparency());
  settle();
  EXPECT_TRUE(context.clock->pendingDelays().empty()) << "no first start, no launch-at-login offer while off";
  EXPECT_FALSE(delegate->popover()->isShown());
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
    Log alerts;
    const char* model;
  };
  const std::vector<Case> cases{
      {"not a MacBook",
       "mac-mini-m2",
       false,
       appkit::kAlertFirstButtonReturn,
       false,
       {"alert Not running on a MacBook! -> 1000"},
       "Mac14,3"},
      {"unknown MacBook, quit",
       nullptr,
       false,
       appkit::kAlertSecondButtonReturn,
       false,
       {"alert Unknown MacBook -> 1001"},
       "Mac14,2"},
      {"unknown MacBook, continue",
       nullptr,
       false,
       appkit::kAlertFirstButtonReturn,
       true,
       {"alert Unknown MacBook -> 1000"},
       "Mac14,2"},
      {"unknown MacBook, asked not to ask", nullptr, true, std::nullopt, true, {}, "Mac14,2"},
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
    EXPECT_EQ(launch(), c.alerts);
    platform::machine::setCurrent(suiteMac);
    EXPECT_EQ(bool(delegate->kalvento()), c.launches);
    EXPECT_EQ(bool(delegate->mainViewPresenter()), c.launches);
    EXPECT_EQ(inMenuBar(), c.launches);
    EXPECT_EQ(testsupport::recordedExits(), c.launches ? std::vector<int>{} : std::vector<int>{0});
    EXPECT_EQ(log.countContaining(std::string("Error: Not a MacBook: ") + c.model), 1u);
    EXPECT_EQ(log.countContaining("AppDelegate.cpp, AppDelegate::_checkMacModel"), 1u)
        << "the logger, set up before the check, tells where";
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

// Each key reaches what follows it; the keys that apply the settings push
// them all into the controller and the popover's view, which shows whether
// a key applied: a value the controller was given behind the settings'
// back is the stored one again.
TEST_F(AppDelegateTest, SettingsChangesAreDispatchedByKey) {
  launch();
  settle();
  auto defaults = QNUserDefaults::shared();
  auto& k = *delegate->kalvento();
  struct Case {
    std::function<void()> change;
    bool applies;
  };
  const std::vector<std::pair<const char*, Case>> cases{
      {"dock icon", {[&] { defaults->setShowDockIcon(true); }, false}},
      {"colour", {[&] { defaults->setStatusItemColor(0); }, false}},
      {"unit", {[&] { defaults->setTemperatureUnitItem(1); }, true}},
      {"automatic discharge", {[&] { defaults->setEnableAutomaticDischarge(true); }, true}},
      {"other key", {[&] { defaults->setNotifyWhenFullyCharged(true); }, false}},
      {"limits", {[&] { defaults->setChargeControlLimits(0.4, 0.9); }, false}},
      {"transparency", {[&] { defaults->setReduceTransparency(!content()->reduceTransparency()); }, true}},
  };
  appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    const bool stored = defaults->preventSleepWhileDischarging();
    k.setPreventSystemSleepWhileDischarging(!stored);
    c.change();
    EXPECT_EQ(k.preventSystemSleepWhileDischarging() == stored, c.applies);
  }
  EXPECT_EQ(content()->reduceTransparency(), defaults->reduceTransparency());
  EXPECT_EQ(appkit::Application::shared().activationPolicy(), appkit::ActivationPolicy::regular);
  EXPECT_EQ(item().color(), BatteryStatusItemColor::monochrome);
  EXPECT_EQ(k.heatProtectionTemperatureUnit(), PowerSourceInfoTemperatureUnit::fahrenheit);
  EXPECT_TRUE(k.automaticDischargingEnabled());

  // Heat protection on stores the stopping sleep behaviour, which applies.
  defaults->store().setBool(QNUserDefaults::DefaultsPreventSleepWhileChargingKey, false);
  defaults->setEnableHeatProtection(true);
  EXPECT_EQ(defaults->chargingSleepBehaviour(), 1);
  EXPECT_TRUE(k.heatProtectionEnabled());
  EXPECT_EQ(k.stopChargingOnSleep(), StopChargingOnSleepMode::always);
}

// Writers of "EnableChargeControlKey" only store it; the dispatch switches
// the controller, once per change: each switch runs one cycle (one question
// to the helper for its version), and a value stored again runs none.
TEST_F(AppDelegateTest, TheChargeControlSettingSwitchesTheControllerOncePerChange) {
  auto helper = installFakeHelper();
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  settle();
  auto defaults = QNUserDefaults::shared();
  auto& k = *delegate->kalvento();
  ASSERT_FALSE(k.enabled());
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    const size_t cycles = helper->count("helperVersion:");
    const size_t prompts = context.clock->pendingDelays().size();
    defaults->setEnableChargeControl(on);
    EXPECT_EQ(k.enabled(), on);
    defaults->setEnableChargeControl(on);
    ASSERT_TRUE(runUntil([&] { return helper->count("helperVersion:") > cycles; }));
    settle();
    EXPECT_EQ(helper->count("helperVersion:"), cycles + 1);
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
  EXPECT_EQ(item().warningLevel(), 13);
  EXPECT_EQ(item().batteryLevel(), context->powerSourceInfoService->batteryLevel());
  EXPECT_EQ(item().infoTextModeWhenOnBattery(), BatteryStatusItemInfoTextWhenOnBattery::batteryLevel);
  EXPECT_EQ(item().infoTextModeWhenCharging(), BatteryStatusItemInfoTextWhenCharging::batteryLevel);
  EXPECT_EQ(item().infoTextModeWhenChargingOnHold(), BatteryStatusItemInfoTextWhenChargingOnHold::none);
  EXPECT_EQ(item().color(), BatteryStatusItemColor::colored);
  EXPECT_EQ(item().powerSupply(), delegate->kalvento()->powerSupply());
  if (delegate->kalvento()->powerSupply() == ChargingControllerPowerSupplyKey::adapterNotCharging) {
    EXPECT_EQ(item().timeRemaining(), kFiveMiddleDots);
  }
}

// The controller's events become the popover's status text, each new one
// printed too; the optimised-charging notice and the launch-at-login offer
// come later, never inside the callback.
TEST_F(AppDelegateTest, CallbacksReachThePresenterAndPromptsComeLater) {
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setChargeControlLimits(0.5, 0.8);
  launch();
  settle();
  auto& k = *delegate->kalvento();
  using Callback = void (AppDelegate::*)(Kalvento&);
  const std::vector<std::pair<Callback, std::string>> cases{
      {&AppDelegate::kalventoDidStartChargingToLimit, "Charging Started - The battery will be charged up to 80%."},
      {&AppDelegate::kalventoDidStartChargingToFull, "Charging Started - The battery will be charged up to 100%."},
      {&AppDelegate::kalventoDidStopCharging,
       "Charging Stopped - The battery will be charged to 80% when the charging level drops below 50%."},
      {&AppDelegate::kalventoIsDisabled, "Charge Control Disabled"},
      {&AppDelegate::kalventoDidNotFindHelperApp,
       "Charge Control Disabled - \u26D4\uFE0F Kalvento Helper App not installed."},
      {&AppDelegate::kalventoDidDisconnectPowerAdapter,
       k.stopDischargingCondition() == StopDischargingMode::atLowerLimit
           ? "Discharging - The battery will be discharged to 50%."
           : "Discharging - The battery will be discharged to 80%."},
      {&AppDelegate::kalventoDidPauseChargingDueToOverheating,
       "\U0001F525 Battery too Hot - Charging is disabled to protect the battery from overheating."},
  };
  testing::internal::CaptureStdout();
  std::string printed;
  for (const auto& [callback, text] : cases) {
    SCOPED_TRACE(text);
    ((*delegate).*callback)(k);
    EXPECT_EQ(delegate->mainViewPresenter()->userInfo(), text);
    printed += "status: " + text + "\n";
  }
  delegate->kalventoDidPauseChargingDueToOverheating(k);  // the same text: not printed again
  EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);

  Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  const size_t noticed = record.log.size();
  delegate->kalventoDidNoticeOptimisedBatteryChargingEngaged(k);
  EXPECT_TRUE(record.since(noticed).empty());
  EXPECT_TRUE(runUntil([&] { return record.since(noticed) == Log{"alert Optimised Battery Charging -> 1000"}; }));

  // Launch at login: asked later, never inside the callback; the popover
  // closes around the question and opens again.
  delegate->popover()->show();
  const size_t offered = record.log.size();
  delegate->kalventoIsEnabled(k);
  EXPECT_TRUE(record.since(offered).empty());
  EXPECT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{appkit::kPromptDelay});
  Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});
  context.clock->advance(appkit::kPromptDelay);
  EXPECT_EQ(record.since(offered), Log{"alert Lauch Kalvento on Startup? -> 1000"});
  EXPECT_FALSE(popoverOpenAtAlerts.back());
  EXPECT_TRUE(delegate->popover()->isShown());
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
  delegate->kalventoHelperAppOutdated(k);
  EXPECT_EQ(delegate->mainViewPresenter()->userInfo(),
            "Charge Control Disabled - \u26A0\uFE0F Kalvento Helper App needs to be updated.");
  EXPECT_FALSE(delegate->chargeControlWasEnabledOnStartup());
  EXPECT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{appkit::kPromptDelay})
      << "the offer was made once";
}

// The launch waits for the menu bar's first picture; a click on the item
// meanwhile is answered once the popover has its content, not lost.
TEST_F(AppDelegateTest, AClickBeforeTheLaunchOpensThePopoverOnceLaunched) {
  QNUserDefaults::shared()->setIsFirstStart(false);
  make();
  item().button()->click();
  EXPECT_FALSE(delegate->popover()->isShown());
  delegate->applicationDidFinishLaunching();
  EXPECT_TRUE(delegate->popover()->isShown());
  EXPECT_NE(content(), nullptr);
  item().button()->click();
  EXPECT_FALSE(delegate->popover()->isShown());
}

TEST_F(AppDelegateTest, ThePopoverTogglesUpdatesAndCountsClicks) {
  auto helper = installFakeHelper();
  useTracker();
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  ASSERT_TRUE(runUntil([&] { return context->appConfig->isReady(); }));
  settle();
  auto& popover = *delegate->popover();
  // Opening runs a cycle; closing none.
  const size_t cycles = helper->count("helperVersion:");
  item().button()->click();
  EXPECT_TRUE(popover.isShown());
  EXPECT_TRUE(runUntil([&] { return helper->count("helperVersion:") == cycles + 1; }));
  item().button()->click();
  EXPECT_FALSE(popover.isShown());
  settle();
  EXPECT_EQ(helper->count("helperVersion:"), cycles + 1);
  EXPECT_TRUE(runUntil([&] { return sentCount("User - Clicked / Status Item") == 2; }, 10s))
      << testing::PrintToString(sentEvents());

  // Notifications wait while it is open; a click on one opens it, and so
  // does a second start.
  platform::notifications::Notification note;
  EXPECT_TRUE(delegate->notificationDispatcher(*context->notificationDispatcher, note));
  popover.show();
  EXPECT_FALSE(delegate->notificationDispatcher(*context->notificationDispatcher, note));
  popover.dismiss();
  delegate->didActivate(*context->notificationCenter, note);
  EXPECT_TRUE(popover.isShown());
  popover.dismiss();
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  EXPECT_TRUE(popover.isShown());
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
  EXPECT_TRUE(runUntil([&] { return sentCount("App - Ping / ") == 1; }, 10s)) << testing::PrintToString(sentEvents());
}

// The news page is asked at launch; only a 200 reply starts the news
// window's program with its address.
TEST_F(AppDelegateTest, TheNewsWindowComesOnlyOnA200Reply) {
  for (const int status : {404, 500, 200}) {
    SCOPED_TRACE(status);
    SetUp();
    useNewsProgram();
    fs::remove(newsShown);
    server.setReply("/news", {status, "<p>news</p>"});
    cf::Dictionary values;
    values.set("9", cf::Value(server.origin() + "/news"));
    context->appConfig = configWith(values);
    QNUserDefaults::shared()->setIsFirstStart(false);
    const size_t asked = requestsFor("/news");
    testing::internal::CaptureStdout();
    launch();
    ASSERT_TRUE(runUntil([&] { return requestsFor("/news") == asked + 1; }));
    if (status == 200) {
      EXPECT_TRUE(runUntil([&] { return fs::exists(newsShown) && !testsupport::readFile(newsShown).empty(); }));
      EXPECT_EQ(testsupport::readFile(newsShown), server.origin() + "/news\n");
    } else {
      settle();
      EXPECT_FALSE(fs::exists(newsShown));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("news: shown\n") != std::string::npos, status == 200);
    TearDown();
  }
}

TEST_F(AppDelegateTest, QuittingWithChargeControlOff) {
  launch();
  settle();
  Logger::setEnabledTypes({"INFO"});
  testing::internal::CaptureStdout();
  appkit::Application::shared().terminate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "status item: removed\n");
  EXPECT_FALSE(inMenuBar());
  EXPECT_TRUE(record.log.empty()) << "no question";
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
  // The popover closes for the question.
  delegate->popover()->show();
  Alert::setNextAnswer({appkit::kAlertSecondButtonReturn, true});
  app.terminate();
  EXPECT_EQ(record.log, Log{"alert Are you sure you want to quit Kalvento? -> 1001"});
  EXPECT_FALSE(popoverOpenAtAlerts.back());
  EXPECT_TRUE(k.enabled());
  EXPECT_TRUE(QNUserDefaults::shared()->dontAskToConfirmAppTermination());
  EXPECT_TRUE(testsupport::recordedExits().empty());
  EXPECT_TRUE(inMenuBar());

  app.terminate();
  EXPECT_FALSE(k.enabled()) << "the last cycle disables";
  EXPECT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{8s});
  EXPECT_TRUE(app.isTerminating());
  EXPECT_TRUE(inMenuBar());
  app.terminate();  // a second request while waiting asks nothing
  EXPECT_EQ(record.log.size(), 1u);
  EXPECT_TRUE(runUntil([] { return !testsupport::recordedExits().empty(); }));
  EXPECT_FALSE(inMenuBar());
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  // The deadline after the answer changes nothing.
  context.clock->advance(8s);
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
}

// A signal asks nobody; a last update that does not answer within 8 s (the
// helper holds its reply) ends the program anyway, and its late answer
// changes nothing.
TEST_F(AppDelegateTest, AnUnansweredLastUpdateEndsTheProgramAtTheDeadline) {
  auto helper = installFakeHelper();
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setAskToLaunchAtLogin(false);
  launch();
  settle();
  auto& app = appkit::Application::shared();
  helper->hold("helperVersion:");
  raise(SIGTERM);
  ASSERT_TRUE(runUntil([&] { return app.isTerminating(); }));
  EXPECT_TRUE(record.log.empty()) << "no question";
  ASSERT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{8s});
  Logger::setEnabledTypes({"ERROR"});
  platform::log::Capture log;
  testing::internal::CaptureStdout();
  context.clock->advance(8s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "status item: removed\n");
  EXPECT_FALSE(inMenuBar());
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_EQ(log.countContaining("Quitting without the last update: it did not finish within 8 seconds"), 1u);
  EXPECT_TRUE(runUntil([&] { return helper->heldReplies("helperVersion:") == 1; }))
      << testing::PrintToString(helper->calls());
  EXPECT_EQ(helper->release("helperVersion:"), 1u);  // the late answer
  settle();
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
}

// A signal while a question is on screen and another waits behind it (the
// settings could not be saved): the question ends unanswered, the one
// waiting never comes, and the quit flow hands charging back and ends.
TEST_F(AppDelegateTest, ASignalQuitsPastTheDialogOnScreenAndThoseWaiting) {
  auto helper = installFakeHelper();
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  launch();
  settle();
  auto& k = *delegate->kalvento();
  ASSERT_TRUE(k.enabled());
  ASSERT_EQ(context.clock->pendingDelays(), std::vector<platform::dispatch::Duration>{appkit::kPromptDelay});
  const size_t callsBefore = helper->calls().size();
  testsupport::whenAlertShows([](QDialog&) {
    showSettingsNotSavedAlert("/home/user/.config", "No space left on device");
    raise(SIGTERM);
  });
  context.clock->advance(appkit::kPromptDelay);  // the launch-at-login offer
  ASSERT_TRUE(runUntil([] { return !testsupport::recordedExits().empty(); }));
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  EXPECT_FALSE(k.enabled()) << "the last cycle ran";
  EXPECT_GT(helper->calls().size(), callsBefore);
  EXPECT_FALSE(inMenuBar());
  // Past the prompts' delay: the waiting alert was never shown.
  runUntil([] { return false; }, 2 * appkit::kPromptDelay);
  EXPECT_EQ(record.log, Log{"alert Lauch Kalvento on Startup? -> " + std::to_string(appkit::kModalResponseAbort)});
  EXPECT_TRUE(QNUserDefaults::shared()->askToLaunchAtLogin()) << "an unanswered question stores nothing";
}

// An update the user installs relaunches the application: its quit asks
// nothing, and the last update runs before the program ends.
TEST_F(AppDelegateTest, TheRelaunchOfAnUpdateQuitsWithoutAsking) {
  testsupport::UpdateFixture fixture;
  const std::string key = fixture.makeKey("release");
  const fs::path installed = fixture.dir / "installed" / "Kalvento.app";
  const fs::path next = fixture.dir / "v2.0" / "Kalvento.app";
  fixture.makeBundle(installed, "1.0", key, fixture.feedURL());
  fixture.makeBundle(next, "2.0", key, fixture.feedURL());
  fixture.publish(next, "release");
  platform::bundle::setMainBundlePath(installed);
  context->mainBundle = platform::bundle::mainBundle();
  std::vector<fs::path> relaunched;
  auto environment = applicationUpdateEnvironment(*context);
  environment.scheduler = context.clock;
  environment.updater.hostBundle = installed;
  // The new program is not started; the application is asked to quit as
  // for a real relaunch.
  environment.updater.relaunch = [&relaunched, application = environment.application](const fs::path& bundle) {
    relaunched.push_back(bundle);
    application->terminate();
  };
  environment.sessionEvents = [](const std::string&) {};
  auto updates = std::make_shared<UpdateHelper>(environment);
  context->updateHelper = updates;
  QNUserDefaults::shared()->setEnableChargeControl(true);
  QNUserDefaults::shared()->setIsFirstStart(false);
  QNUserDefaults::shared()->setAskToLaunchAtLogin(false);
  launch();
  settle();

  updates->updaterController()->checkForUpdates();
  auto& driver = static_cast<UpdateUserDriver&>(*environment.userDriver);
  ASSERT_TRUE(runUntil([&] { return driver.updateWindow() && driver.updateWindow()->isVisible(); }, 20s));
  QPushButton* install = nullptr;
  for (auto* button : driver.updateWindow()->findChildren<QPushButton*>()) {
    if (button->accessibleName() == "Install") install = button;
  }
  ASSERT_NE(install, nullptr);
  install->click();
  ASSERT_TRUE(runUntil([&] { return !relaunched.empty(); }, 20s));
  ASSERT_TRUE(runUntil([] { return !testsupport::recordedExits().empty(); }));
  EXPECT_EQ(relaunched, std::vector<fs::path>{installed});
  EXPECT_TRUE(updates->wantsApplicationRelaunch());
  EXPECT_TRUE(record.log.empty()) << "no question";
  EXPECT_FALSE(delegate->kalvento()->enabled());
  EXPECT_FALSE(inMenuBar());
  EXPECT_EQ(testsupport::recordedExits(), std::vector<int>{0});
  platform::bundle::setMainBundlePath({});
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
  EXPECT_EQ(escapes.back(), "Skip") << "Escape declines";
}

}  // namespace
