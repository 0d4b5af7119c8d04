/*
 * Implements the application's root delegate. At launch it checks the machine, wires the status
 * item's button, creates the charge controller and main presenter, registers for sleep and wake,
 * applies stored settings and starts the controller's periodic update. Settings changes arrive
 * through userDefaultsDidChange and go either to a status-item refresh or to _applySettings.
 * _applySettings pushes each setting into the controller, then updates the presenter and the
 * controller. Controller callbacks update the popover and status item, while launch-at-login and
 * helper offers are deferred through the context's scheduler. Quitting disables charge control
 * asynchronously and answers terminateLater once, either on completion or after an eight-second
 * deadline.
 */
#include "Kalvento/AppDelegate.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <QProcess>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/Tracker.h"
#include "Kalvento/UI/PopoverContentView.h"
#include "platform/appkit/status_bar.h"
#include "platform/log/log.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/main_loop.h"
#include "platform/paths/paths.h"
#include "platform/bundle/bundle.h"
#include "platform/url/url.h"
#include "platform/workspace/notifications.h"
#include "platform/workspace/url_opener.h"
#include "qn-utilities/QNHelper.h"
#include "qn-utilities/QNLoginItem.h"

namespace appkit = platform::appkit;
namespace dispatch = platform::dispatch;
namespace workspace = platform::workspace;

// --- the delegate --------------------------------------------------------------------

namespace {

// Returns whatever popover the application currently holds for its status item. It may be null, so
// the callers here test it before use.
std::shared_ptr<appkit::PopoverControl> statusItemPopover() {
  return appkit::Application::shared().statusItemPopover();
}

// Loads `url` (no cache, 10 s) and hands the HTTP status (0 without a reply)
// to `completion` on a loading thread.
void loadNews(const platform::bundle::Bundle* bundle, const std::string& url, std::function<void(long)> completion) {
  // A development build asks no server (its Info.plist names none), so a run
  // or a test never leaves the machine; the news address of the bundled
  // configuration is the maker's. A page on this machine is always asked.
  const auto server = bundle ? bundle->stringForInfoKey(QNAppConfig::kServerInfoKey) : std::nullopt;
  // Skips the request when there is no bundle, or the bundle names no configuration server, unless
  // the URL is a loopback one. The completion still runs, with 0, but synchronously on the calling
  // thread rather than on a loading thread.
  if ((!server || server->empty()) && !platform::url::isLoopback(url)) {
    Logger::log("No news check: this build names no configuration server", "INFO");
    completion(0);
    return;
  }
  platform::url::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  // The body is not used: a little of it is enough to see the status.
  request.maxBodyBytes = 64u << 10;
  // A response that did not complete is reported as status 0. The caller's test for 200 therefore
  // treats it like any other failure.
  platform::url::loadAsync(std::move(request), [completion = std::move(completion)](platform::url::Response response) {
    completion(response.completed() ? response.statusCode : 0);
  });
}

// A line on standard output, for runs in a terminal.
void say(const std::string& line) { std::cout << line << std::endl; }

// A programming error of the bundle: logged, then the program ends.
[[noreturn]] void fatal(const std::string& message) {
  Logger::log(message, "ERROR");
  // fflush(nullptr) flushes every open stdio output stream, because abort ends the process without
  // flushing buffered output.
  std::fflush(nullptr);
  std::abort();
}

}  // namespace

// The constructor's button action only records the click. applicationDidFinishLaunching replaces
// it with the toggling action and, as its last step, toggles the popover once if the flag was set.
// Capturing this is sound because the button belongs to the item this object owns.
AppDelegate::AppDelegate(const AppContext& context)
    : _context(context),
      _batteryStatusItem(std::make_unique<BatteryStatusItem>()),
      _popover(std::make_shared<StatusItemPopover>()) {
  // The item is in the menu bar before the launch has run (which waits for
  // the bar's first picture): a click then is kept and answered once the
  // popover has its content. The button is part of the item this owns.
  if (auto* button = _batteryStatusItem->button()) button->setAction([this] { _clickedBeforeLaunch = true; });
}

std::shared_ptr<QNUserDefaults> AppDelegate::_defaults() { return _context.defaults; }

// The order matters. The Mac check runs before anything is created. The controller exists before
// the dispatcher, presenter and popover that take it. Settings are applied before the periodic
// update starts, and the recorded early click is replayed only once the popover has its content.
void AppDelegate::applicationDidFinishLaunching() {
  tellUserWhenSettingsCannotBeSaved();
  _setupLogger();
  _checkMacModel();
  // A quit asked for by the check ends the program here, before anything
  // else of the launch runs.
  if (_terminated) return;
  _updateDockIconPolicy();
  auto defaults = _defaults();
  // weak_from_this and shared_from_this require this object to be owned by a std::shared_ptr by
  // now. Otherwise the weak pointer is empty and shared_from_this throws std::bad_weak_ptr.
  defaults->setDelegate(weak_from_this());
  Logger::log(std::string("Running in sandbox: ") + (QNHelper::isSandboxEnvironment() ? "true" : "false") + ".",
              "DEBUG");
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // fatal aborts the program, so the wiring below never runs with a null button.
  if (!_batteryStatusItem->button()) fatal("Error: the status item has no button");
  // Replaces the constructor's recording action. The weak capture keeps the button, owned through
  // this delegate, from holding the delegate alive.
  _batteryStatusItem->button()->setAction([weak] {
    if (auto self = weak.lock()) self->togglePopover();
  });
  // Read only by kalventoHelperAppOutdated, which offers a helper install at most once, and only
  // when charge control was on at startup.
  _chargeControlWasEnabledOnStartup = defaults->enableChargeControl();
  const auto limits = defaults->chargeControlLimits();
  // The controller is created with the stored lower and upper limits. Later changes of the
  // charge-control switch go through followChargeControlSetting on this same controller.
  _kalvento =
      Kalvento::create(_context.helperService, _context.powerSourceInfoService, false, limits.lower, limits.upper);
  _kalvento->setDelegate(shared_from_this());
  // The dispatcher is optional in the context. Without it, this wiring is skipped.
  if (auto dispatcher = _context.notificationDispatcher) {
    dispatcher->setDelegate(shared_from_this());
    dispatcher->setKalvento(_kalvento);
    dispatcher->setBatteryLevelProvider(_context.powerSourceInfoService);
  }
  _mainViewController = std::make_shared<MainViewController>();
  // The presenter gets the whole context, as well as the view controller, battery service and
  // controller.
  _mainViewPresenter =
      MainViewPresenterImp::create(_mainViewController, _context.powerSourceInfoService, _kalvento, _context);
  _setupPopover();
  // Each observer's token is kept so that applicationWillTerminate can remove both. With the weak
  // capture, a notification arriving after the delegate is gone does nothing.
  if (auto* workspace = _context.workspaceNotifications) {
    _workspaceTokens.push_back(workspace->addObserver(workspace::WorkspaceNotification::willSleep, [weak] {
      if (auto self = weak.lock()) self->onSystemWillSleep();
    }));
    _workspaceTokens.push_back(workspace->addObserver(workspace::WorkspaceNotification::didWake, [weak] {
      if (auto self = weak.lock()) self->onSystemDidWakeFromSleep();
    }));
  }
  // Brings the controller in line with the stored switch before the first settings push and the
  // first update cycle.
  if (defaults->enableChargeControl() && !_kalvento->enabled()) _kalvento->enable();
  _applySettings();
  // Test runs wait for fewer seconds between cycles: KALVENTO_UPDATE_INTERVAL
  // (seconds, 1 to 10) takes the place of the 10 s.
  _kalvento->updateContinouslyWithInterval(
      platform::paths::numberInRange(std::getenv("KALVENTO_UPDATE_INTERVAL"), 1, 10).value_or(10.0));
  // Only schedules the popover, which appears 500 ms later through the context's scheduler.
  _handleFirstStart();
  if (_context.appConfig) _context.appConfig->setDelegate(this);
  if (_context.notificationCenter) _context.notificationCenter->setDelegate(weak_from_this());
  // The request itself is asynchronous, so the launch does not wait for it.
  if (defaults->showNews()) _checkForNews();
  appkit::moveToApplicationsFolderIfNecessary();
  // std::exchange reads and clears the flag in one step, so a click made before launch is answered
  // exactly once.
  if (std::exchange(_clickedBeforeLaunch, false)) togglePopover();
}

void AppDelegate::_setupLogger() {
  Logger::showFile = true;
  Logger::showFunction = true;
  Logger::showLine = true;
  // Enables the ERROR level. The three flags above decide what each logged line carries.
  Logger::enable("ERROR");
}

void AppDelegate::_checkMacModel() {
  std::vector<std::string> identifiers;
  // Without a remote configuration, or when it has no identifier list, an empty list is passed and
  // QNHelper decides alone.
  if (_context.appConfig) identifiers = _context.appConfig->modelIdentifiers().value_or(std::vector<std::string>{});
  if (QNHelper::isMacBookWithModelIdentifiers(identifiers)) return;
  const std::string model = QNHelper::modelIdentifier();
  Logger::log("Error: Not a MacBook: " + (model.empty() ? std::string("Unknow Mac") : model), "ERROR");
  // When charging cannot be disabled on this machine, the user only gets an alert and the launch
  // goes on. Only a machine that supports it offers the choice to quit.
  if (!RemoteHelperService::isDisablingChargingSupported()) {
    showNotAMacBookAlert();
    return;
  }
  // A user who suppressed the question earlier is not asked again, and the launch continues.
  if (_defaults()->hideNotAMacBookAlert()) return;
  if (!askUserToContinueOnUnknownMacBook(*_defaults())) {
    // Declining runs the context's quit flow, then returns to the launch.
    _context.terminate();
    return;
  }
  Logger::log("User opted to continue with unknown Mac", "INFO");
}

void AppDelegate::_updateDockIconPolicy() {
  // Regular gives the application a Dock icon; accessory keeps it to the menu bar.
  appkit::Application::shared().setActivationPolicy(_defaults()->showDockIcon() ? appkit::ActivationPolicy::regular
                                                                                : appkit::ActivationPolicy::accessory);
}

void AppDelegate::_setupPopover() {
  _popover->setContentViewController(_mainViewController);
  // Registering the popover with the application makes it what statusItemPopover() returns to the
  // offers and to the quit flow.
  _popover->statusItem = _batteryStatusItem->statusItem();
  _popover->setAnimates(true);
  appkit::Application::shared().setStatusItemPopover(_popover);
}

void AppDelegate::_handleFirstStart() {
  auto defaults = _defaults();
  if (!defaults->isFirstStart()) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The first-start flag is cleared at once below, not when the popover shows. A quit within the
  // 500 ms still counts the first start as done.
  _context.scheduler->after(std::chrono::milliseconds(500), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->_popover->show();
    if (self->_mainViewPresenter) self->_mainViewPresenter->update();
  });
  defaults->setIsFirstStart(false);
}

void AppDelegate::_checkForNews() {
  const auto url = _context.appConfig ? _context.appConfig->newsUrl() : std::nullopt;
  // https, or http to this machine: what the news window itself will load.
  if (!url || !platform::url::isAllowed(*url)) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The window is shown only on status 200. Any other status, including 0 for no reply or a
  // skipped check, shows nothing. The reply arrives on a loading thread, so showing hops to the
  // main queue.
  loadNews(_context.mainBundle.get(), *url, [weak](long status) {
    if (status != 200) return;
    dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->_showNews();
    });
  });
}

// The news window runs in a program of its own beside this one
// (kalvento-news): Qt WebEngine sets up OpenGL when it loads, the drivers
// write executable code into memory, and the helper refuses a client that
// carries such code.
void AppDelegate::_showNews() {
  // The URL is read again rather than captured, so the news program gets the configuration's
  // current value. If there is no value, nothing starts.
  const auto url = _context.appConfig ? _context.appConfig->newsUrl() : std::nullopt;
  if (!url) return;
  std::error_code error;
  // Outside a bundle, the folder is that of the running executable, read through /proc/self/exe. A
  // failed read sets error, and the start below is skipped. In a bundle, error stays clear.
  const auto folder = _context.mainBundle ? _context.mainBundle->bundlePath() / "Contents/MacOS"
                                          : std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  const auto program = folder / "kalvento-news";
  // startDetached leaves the news program running on its own, with the URL as its only argument.
  if (error || !QProcess::startDetached(QString::fromStdString(program.string()), {QString::fromStdString(*url)})) {
    platform::log::write("Cannot start the news window (" + program.string() + ")", platform::log::Level::error);
    return;
  }
  say("news: shown");
  bringAppToFront();
}

// Rebuilds every part of the menu-bar item from the controller, the battery service and the stored
// settings. It does nothing before the controller exists.
void AppDelegate::_updateStatusItem() {
  if (!_kalvento) return;
  auto defaults = _defaults();
  auto& item = *_batteryStatusItem;
  auto& battery = *_context.powerSourceInfoService;
  const auto supply = _kalvento->powerSupply();
  // The warning level is the controller's lower limit as a rounded percent.
  item.setWarningLevel(static_cast<int>(kalvento_limits::roundedPercent(_kalvento->lowerChargingLimit())));
  item.setBatteryLevel(static_cast<int>(battery.batteryLevel()));
  item.setPowerSupply(supply);
  // Any nonzero stored value means colored; only 0 gives monochrome.
  item.setColor(defaults->statusItemColor() != 0 ? BatteryStatusItemColor::colored
                                                 : BatteryStatusItemColor::monochrome);
  // A stored value out of range shows the battery level.
  item.setInfoTextModeWhenOnBattery(
      BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(defaults->statusItemInfoTextModeWhenOnBattery())
          .value_or(BatteryStatusItemInfoTextWhenOnBattery::batteryLevel));
  item.setInfoTextModeWhenCharging(
      BatteryStatusItemInfoTextWhenChargingFromRawValue(defaults->statusItemInfoTextModeWhenCharging())
          .value_or(BatteryStatusItemInfoTextWhenCharging::batteryLevel));
  // There are two modes here: a nonzero stored value shows the battery level, and 0 shows nothing.
  item.setInfoTextModeWhenChargingOnHold(defaults->statusItemInfoTextModeWhenChargingOnHold() != 0
                                             ? BatteryStatusItemInfoTextWhenChargingOnHold::batteryLevel
                                             : BatteryStatusItemInfoTextWhenChargingOnHold::none);
  item.setPowerConsumption(battery.batteryPowerText());
  // Time left is shown only on battery and while charging from the adapter. Every other supply
  // shows five middle dots (U+00B7).
  switch (supply) {
    case ChargingControllerPowerSupplyKey::battery: item.setTimeRemaining(battery.batteryTimeToEmptyText()); break;
    case ChargingControllerPowerSupplyKey::adapterCharging:
      item.setTimeRemaining(battery.batteryTimeToFullChargeText());
      break;
    default: item.setTimeRemaining("\u00B7\u00B7\u00B7\u00B7\u00B7"); break;
  }
}

// Heat protection wins over the stored choice: with it on, charging always stops on sleep.
// Otherwise a stored value of 1 means stop when charging to the limit, and any other value means
// never.
StopChargingOnSleepMode AppDelegate::_stopChargingOnSleepMode() {
  auto defaults = _defaults();
  if (defaults->enableHeatProtection()) return StopChargingOnSleepMode::always;
  return defaults->chargingSleepBehaviour() == 1 ? StopChargingOnSleepMode::whenChargingToLimit
                                                 : StopChargingOnSleepMode::never;
}

// Preventing sleep needs the setting to be on. Heat protection then raises the mode from
// whenChargingToLimit to always.
PreventSystemSleepWhileChargingMode AppDelegate::_preventSystemSleepWhileChargingMode() {
  auto defaults = _defaults();
  if (!defaults->preventSleepWhileCharging()) return PreventSystemSleepWhileChargingMode::never;
  return defaults->enableHeatProtection() ? PreventSystemSleepWhileChargingMode::always
                                          : PreventSystemSleepWhileChargingMode::whenChargingToLimit;
}

// Pushes each setting into the controller, refreshes the presenter, then asks the controller for
// an update so the new values take effect in a cycle at once. Each part is skipped while its
// object has not been made.
void AppDelegate::_applySettings() {
  auto defaults = _defaults();
  if (_kalvento) {
    _kalvento->setStopChargingOnSleep(_stopChargingOnSleepMode());
    _kalvento->setPreventSystemSleepWhileCharging(_preventSystemSleepWhileChargingMode());
    _kalvento->setPreventSystemSleepWhileDischarging(defaults->preventSleepWhileDischarging());
    _kalvento->setAutomaticDischargingEnabled(defaults->enableAutomaticDischarge());
    _kalvento->setHeatProtectionEnabled(defaults->enableHeatProtection());
    // Stored values 0 to 4 are cast straight to the enum. Anything else, such as -1 or 7, falls
    // back to baseTemperature.
    const long temperature = defaults->heatProtectionMaxTemperature();
    _kalvento->setHeatProtectionMaxTemperature(temperature >= 0 && temperature <= 4
                                                   ? static_cast<HeatProtectionMaxTemperatureKey>(temperature)
                                                   : HeatProtectionMaxTemperatureKey::baseTemperature);
    _kalvento->setHeatProtectionTemperatureUnit(defaults->temperatureUnit());
  }
  if (_mainViewPresenter) {
    // Loading the view makes the panes and their presenters.
    if (auto* content = dynamic_cast<PopoverContentView*>(_mainViewController->view())) {
      content->setReduceTransparency(defaults->reduceTransparency());
    }
    _mainViewPresenter->update();
  }
  if (_kalvento) _kalvento->update();
}

// With heat protection on, the stored sleep behaviour is forced to 1 (stop when charging to the
// limit). Turning heat protection off leaves the stored value as it is.
void AppDelegate::_adjustSleepBehaviourForHeatProtection() {
  auto defaults = _defaults();
  if (defaults->chargingSleepBehaviour() != 1 && defaults->enableHeatProtection()) {
    defaults->setChargingSleepBehaviour(1);
  }
}

// Routes each changed key to the work it needs. Status-item keys only redraw the item, controller
// and view keys reapply all settings, and the charge-control switch goes through
// followChargeControlSetting. Any other key is ignored.
void AppDelegate::userDefaultsDidChange(QNUserDefaults&, const std::string& key) {
  using D = QNUserDefaults;
  if (key == D::DefaultsShowDockIconKey) {
    _updateDockIconPolicy();
  } else if (key == D::DefaultsStatusItemColorKey || key == D::DefaultsStatusItemInfoTextModeWhenOnBatteryKey ||
             key == D::DefaultsStatusItemInfoTextModeWhenChargingKey ||
             key == D::DefaultsStatusItemInfoTextModeWhenChargingOnHoldKey) {
    _updateStatusItem();
  } else if (key == D::DefaultsTemperatureUnitItemKey) {
    // The controller takes the new unit at once too, so the heat limit it
    // uses is the one the preferences show.
    _applySettings();
  } else if (key == D::DefaultsChargingSleepBehaviourKey || key == D::DefaultsPreventSleepWhileChargingKey ||
             key == D::DefaultsPreventSleepWhileDischargingKey || key == D::DefaultsEnableAutomaticDischargeKey) {
    _applySettings();
  } else if (key == D::DefaultsEnableHeatProtectionKey) {
    // The stored sleep behaviour is adjusted first, so the settings applied next are read after
    // that change.
    _adjustSleepBehaviourForHeatProtection();
    _applySettings();
  } else if (key == D::DefaultsHeatProtectionMaxTemperatureKey || key == D::DefaultsReduceTransparency) {
    _applySettings();
  } else if (key == D::EnableChargeControlKey) {
    if (_kalvento) followChargeControlSetting(*_defaults(), *_kalvento);
  }
}

// Reports an app event with true here and with false on wake. Both calls are skipped without a
// tracker.
void AppDelegate::appConfigDelegateIsReady(QNAppConfig&) {
  if (_context.tracker) _context.tracker->trackAppEvent(true);
}

void AppDelegate::didActivate(platform::notifications::Center&, const platform::notifications::Notification&) {
  bringAppToFront();
  _popover->show();
}

// Answers true only while the popover is not shown.
bool AppDelegate::notificationDispatcher(NotificationDispatcher&, const platform::notifications::Notification&) {
  return !_popover->isShown();
}

// Reopening shows the popover. Returning false tells the application to skip its own reopen
// handling.
bool AppDelegate::applicationShouldHandleReopen(bool) {
  _popover->show();
  return false;
}

void AppDelegate::showPreferences() {
  if (_mainViewPresenter) _mainViewPresenter->showPreferences();
}

// --- events ----------------------------------------------------------------------------

void AppDelegate::togglePopover() {
  // Opening also asks the controller for an update; closing does not.
  if (_popover->isShown()) {
    _popover->dismiss();
  } else {
    bringAppToFront();
    _popover->show();
    if (_kalvento) _kalvento->update();
  }
  const auto& config = _context.appConfig;
  // Both opening and closing are tracked, but only with a configuration and a tracker, and with
  // neither opt-out set.
  if (config && !config->optOut() && !config->userOptOut() && _context.tracker) {
    _context.tracker->trackUserEvent("User - Clicked", "Status Item");
  }
}

void AppDelegate::onSystemWillSleep() {
  Logger::log("System will go to sleep...", "INFO");
  if (_kalvento) _kalvento->systemWillSleep();
}

void AppDelegate::onSystemDidWakeFromSleep() {
  Logger::log("System did wake from sleep...", "INFO");
  if (_kalvento) _kalvento->systemDidWakeFromSleep();
  if (_context.appConfig) _context.appConfig->update();
  if (_context.tracker) _context.tracker->trackAppEvent(false);
}

// _printedStatus holds the last printed text. For example, two showChargingStopped calls in a row
// that leave the same text print one line.
void AppDelegate::_forwardToMainPresenter(void (MainViewPresenter::*operation)()) {
  if (!_mainViewPresenter) return;
  ((*_mainViewPresenter).*operation)();
  const std::string& text = _mainViewPresenter->userInfo();
  if (text == _printedStatus) return;
  _printedStatus = text;
  say("status: " + text);
}

// Each update cycle refreshes both the presenter and the menu-bar item.
void AppDelegate::kalventoDidUpdate(Kalvento&) {
  if (_mainViewPresenter) _mainViewPresenter->update();
  _updateStatusItem();
}
void AppDelegate::kalventoDidStartChargingToLimit(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showChargingStartedToLimit);
}
void AppDelegate::kalventoDidStartChargingToFull(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showChargingStartedToFull);
}
void AppDelegate::kalventoDidStopCharging(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showChargingStopped);
}
void AppDelegate::kalventoIsDisabled(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showChargeControlDisabled);
}
void AppDelegate::kalventoDidNotFindHelperApp(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showHelperAppNotInstalled);
}
// Goes to the presenter directly, so it prints no status line.
void AppDelegate::kalventoDidNoticeOptimisedBatteryChargingEngaged(Kalvento&) {
  if (_mainViewPresenter) _mainViewPresenter->showOptimisedBatteryChargingAlert();
}
void AppDelegate::kalventoDidDisconnectPowerAdapter(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showDischarging);
}
void AppDelegate::kalventoDidPauseChargingDueToOverheating(Kalvento&) {
  _forwardToMainPresenter(&MainViewPresenter::showChargingPausedDueToOverheating);
}

// Both sleep notices appear only while the stored setting to warn about sleep is on.
void AppDelegate::kalventoDidContinueChargingAfterSleep(Kalvento&) {
  if (_defaults()->tellUserNotToPutMacBookToSleep()) showContinueChargingNotice(_defaults());
}

void AppDelegate::kalventoDidContinueChargingWhileSleeping(Kalvento& kalvento) {
  if (_defaults()->tellUserNotToPutMacBookToSleep()) {
    // The notice names the upper limit as a rounded percent.
    showChargeControlContinuedNotice(static_cast<int>(kalvento_limits::roundedPercent(kalvento.upperChargingLimit())),
                                     _defaults());
  }
}

void AppDelegate::kalventoIsEnabled(Kalvento&) {
  // There is no offer when the item already starts at login or the user turned the question off.
  // loginItem is dereferenced without a test, so it is expected to be set by the time charge
  // control is enabled.
  if (_context.loginItem->startAtLogin() || !_defaults()->askToLaunchAtLogin()) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The prompt is scheduled rather than shown here, so its modal dialog never runs inside the
  // controller's callback.
  _context.scheduler->schedulePrompt([weak] {
    if (auto self = weak.lock()) self->_offerLaunchAtLogin();
  });
}

// The popover is closed while the modal question runs and reopened only if it was open. The answer
// is written straight to the login item.
void AppDelegate::_offerLaunchAtLogin() {
  auto popover = statusItemPopover();
  const bool wasOpen = popover && popover->isVisible();
  if (popover) popover->dismiss();
  _context.loginItem->setStartAtLogin(askUserToLaunchAtLogin(*_defaults()));
  if (wasOpen) popover->show();
}

void AppDelegate::kalventoHelperAppOutdated(Kalvento& kalvento) {
  _forwardToMainPresenter(&MainViewPresenter::showHelperAppOutdated);
  // Allows at most one offer per run. The flag is cleared before the checks below, so a later
  // outdated report never offers again, even if this one returns early.
  if (!_chargeControlWasEnabledOnStartup) return;
  _chargeControlWasEnabledOnStartup = false;
  // Offers only when an installed helper has an unsupported version that is not the
  // broken-installation marker. In every other case, only the presenter message above is shown.
  if (!kalvento.helperIsInstalled() || kalvento.isSupportedHelperVersion() ||
      kalvento.helperVersion() == Kalvento::helperInstallationBroken) {
    return;
  }
  // Never inside the callback: the offer's dialog would hold up the cycle
  // that reported it.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  _context.scheduler->schedulePrompt([weak] {
    if (auto self = weak.lock()) self->_offerHelperInstallation();
  });
}

void AppDelegate::_offerHelperInstallation() {
  if (!_kalvento) return;
  auto popover = statusItemPopover();
  const bool wasOpen = popover && popover->isVisible();
  if (popover) popover->dismiss();
  // In a sandbox, the user is offered a download instead of an install, and the popover stays
  // closed. Otherwise it reopens only if it was open and the install dialog returned true.
  if (QNHelper::isSandboxEnvironment()) {
    askUserToDownloadHelper(*_kalvento);
    return;
  }
  if (askUserToInstallHelper(*_kalvento, _context) && wasOpen) popover->show();
}

// --- quitting --------------------------------------------------------------------------

void AppDelegate::_removeStatusItem() {
  // std::exchange makes the removal run once, although both the immediate and the deferred quit
  // paths call it.
  if (std::exchange(_statusItemRemoved, true)) return;
  appkit::StatusBar::systemStatusBar().removeStatusItem(_batteryStatusItem->statusItem());
  say("status item: removed");
}

appkit::TerminateReply AppDelegate::applicationShouldTerminate() {
  // With no controller, or charge control off, there is nothing to disable, so the quit goes
  // through at once.
  if (!_kalvento || !_kalvento->enabled()) {
    _removeStatusItem();
    return appkit::TerminateReply::terminateNow;
  }
  auto& application = appkit::Application::shared();
  const bool relaunch = _context.updateHelper && _context.updateHelper->wantsApplicationRelaunch();
  // The confirmation is skipped for an update relaunch, for an unattended quit, and when the user
  // suppressed it. Cancelling keeps the application running and leaves the controller untouched.
  if (!relaunch && !application.terminationIsUnattended() && !_defaults()->dontAskToConfirmAppTermination()) {
    if (auto popover = statusItemPopover()) popover->dismiss();
    if (!askUserToConfirmAppTermination()) return appkit::TerminateReply::terminateCancel;
  }
  // Reset before both the completion and the deadline are armed. Whichever reaches
  // _finishTermination first answers, and the other finds the flag already set.
  _terminationReplied = false;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  _kalvento->disableWithCompletion([weak](const std::optional<KalventoError>& error) {
    if (auto self = weak.lock()) self->_finishTermination(error);
  });
  // The last cycle may hang on a helper that does not answer; the program
  // ends anyway, and the helper's watchdog hands the machine back.
  _context.scheduler->afterInAnyMode(kTerminationDeadline, [weak] {
    auto self = weak.lock();
    if (!self || self->_terminationReplied) return;
    Logger::log("Quitting without the last update: it did not finish within 8 seconds", "ERROR");
    self->_finishTermination(std::nullopt);
  });
  return appkit::TerminateReply::terminateLater;
}

void AppDelegate::_finishTermination(const std::optional<KalventoError>& error) {
  // Answered once: a late completion after the deadline changes nothing.
  if (std::exchange(_terminationReplied, true)) return;
  // An error is only logged; the quit goes ahead either way.
  if (error) Logger::log("Error disabling charge control: " + error->localizedDescription(), "ERROR");
  _removeStatusItem();
  // Answering true lets the deferred quit go on.
  appkit::Application::shared().replyToApplicationShouldTerminate(true);
}

void AppDelegate::applicationWillTerminate() {
  _terminated = true;
  // The tokens are swapped out first, so a second call removes nothing. workspaceNotifications is
  // dereferenced only when tokens exist, and tokens were added only when it was set.
  for (auto token : std::exchange(_workspaceTokens, {})) _context.workspaceNotifications->removeObserver(token);
}

// The suppression choice is saved whichever button was pressed. Any response other than the second
// button (Cancel) counts as Quit.
bool AppDelegate::askUserToConfirmAppTermination() {
  appkit::Alert alert;
  alert.setMessageText("Are you sure you want to quit Kalvento?");
  alert.setInformativeText("When Kalvento quits, it can no longer control your battery charging.");
  alert.setAlertStyle(appkit::AlertStyle::warning);
  alert.setShowsSuppressionButton(true);
  alert.addButtonWithTitle("Quit");
  alert.addButtonWithTitle("Cancel");
  const auto response = alert.runModal();
  if (alert.suppressionButtonChecked()) _defaults()->setDontAskToConfirmAppTermination(true);
  return response != appkit::kAlertSecondButtonReturn;
}

void AppDelegate::askUserToDownloadHelper(ChargingController& chargingController) {
  appkit::Alert alert;
  alert.setMessageText("Download Helper App?");
  // The text follows the controller's state: a broken install is checked first, then an outdated
  // one, and otherwise the helper is treated as not installed.
  if (chargingController.helperInstallationIsBroken()) {
    alert.setInformativeText(
        "Your Helper App installation is broken. Please, download and reinstall the free Helper App from our website.");
  } else if (chargingController.helperInstallationIsOutdated()) {
    alert.setInformativeText(
        "Your Helper App installation needs to be updated. Please, download and install the lastes version of the "
        "free Helper App from our website.");
  } else {
    alert.setInformativeText(
        "Please, download and install a free Helper App from our website in order enable Kalvento to control battery "
        "charging.");
  }
  alert.setAlertStyle(appkit::AlertStyle::informational);
  alert.addButtonWithTitle("Download");
  alert.addButtonWithTitle("Skip");
  // Index 1 makes Skip the cancel button.
  alert.setCancelButtonIndex(1);
  // Only Download opens the address. If it cannot be opened, an alert names the URL and the
  // reason.
  if (alert.runModal() == appkit::kAlertFirstButtonReturn) {
    workspace::openURL(*_context.urlOpener, kHelperDownloadURL,
                       [](const std::string& why) { showCannotOpenAlert(std::string(kHelperDownloadURL), why); });
  }
}
