// The root object of the application: it makes and owns the controller, the
// menu-bar item, the popover and its main view and presenter; it runs the
// launch in its fixed order, pushes the user's settings into the controller
// and the views, answers the controller's callbacks, sleep and wake, the
// notification centre and the settings store, and runs the quit flow.
//
// Threads: main thread only, except appConfigDelegateIsReady (the remote
// configuration's thread) and the news reply (a loading thread), which hop
// to the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kalvento/AppContext.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/utilities/NotificationDispatcher.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/BatteryStatusItem.h"
#include "Kalvento/UI/MainView/MainView.h"
#include "Kalvento/UI/StatusItemPopover.h"
#include "platform/appkit/application.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notifications/notifications.h"
#include "platform/workspace/notifications.h"
#include "qn-utilities/QNAppConfig.h"

class AppDelegate final : public platform::appkit::ApplicationDelegate,
                          public KalventoDelegate,
                          public QNUserDefaultsDelegate,
                          public QNAppConfigDelegate,
                          public platform::notifications::CenterDelegate,
                          public NotificationDispatcherDelegate,
                          public StatusItemPopoverOwner,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  // How long a quit waits for the last update cycle before it ends anyway
  // (the helper's watchdog hands the machine back).
  static constexpr auto kTerminationDeadline = std::chrono::seconds(8);
  // Where "Download" of the download offer leads.
  static constexpr std::string_view kHelperDownloadURL = "https://kalvento.quorvantis.de/helper";

  // Puts the status item in the menu bar and makes its popover; the rest
  // is made at launch.
  explicit AppDelegate(const AppContext& context);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // --- ApplicationDelegate
  void applicationDidFinishLaunching() override;
  platform::appkit::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  bool applicationSupportsSecureRestorableState() const { return true; }

  void showPreferences();
  void togglePopover();
  void onSystemWillSleep();
  void onSystemDidWakeFromSleep();

  // --- QNUserDefaultsDelegate, QNAppConfigDelegate, notification centre
  void userDefaultsDidChange(QNUserDefaults& defaults, const std::string& keyPath) override;
  void appConfigDelegateIsReady(QNAppConfig& config) override;
  void didActivate(platform::notifications::Center& center,
                   const platform::notifications::Notification& notification) override;
  bool notificationDispatcher(NotificationDispatcher& dispatcher,
                              const platform::notifications::Notification& notification) override;

  // --- KalventoDelegate
  void kalventoDidUpdate(Kalvento& kalvento) override;
  void kalventoDidStartChargingToLimit(Kalvento& kalvento) override;
  void kalventoDidStartChargingToFull(Kalvento& kalvento) override;
  void kalventoDidStopCharging(Kalvento& kalvento) override;
  void kalventoIsDisabled(Kalvento& kalvento) override;
  void kalventoIsEnabled(Kalvento& kalvento) override;
  void kalventoDidNotFindHelperApp(Kalvento& kalvento) override;
  void kalventoHelperAppOutdated(Kalvento& kalvento) override;
  void kalventoDidNoticeOptimisedBatteryChargingEngaged(Kalvento& kalvento) override;
  void kalventoDidDisconnectPowerAdapter(Kalvento& kalvento) override;
  void kalventoDidPauseChargingDueToOverheating(Kalvento& kalvento) override;
  void kalventoDidContinueChargingAfterSleep(Kalvento& kalvento) override;
  void kalventoDidContinueChargingWhileSleeping(Kalvento& kalvento) override;

  // Read-only views for tests and the program.
  const std::shared_ptr<Kalvento>& kalvento() const { return _kalvento; }
  const BatteryStatusItem& statusItem() const { return *_batteryStatusItem; }
  const std::shared_ptr<MainViewController>& mainViewController() const { return _mainViewController; }
  const std::shared_ptr<MainViewPresenterImp>& mainViewPresenter() const { return _mainViewPresenter; }
  // StatusItemPopoverOwner: the popover the status button's highlight follows.
  std::shared_ptr<StatusItemPopover> popover() const override { return _popover; }
  bool chargeControlWasEnabledOnStartup() const { return _chargeControlWasEnabledOnStartup; }

  bool askUserToConfirmAppTermination();
  void askUserToDownloadHelper(ChargingController& chargingController);

 private:
  void _setupLogger();
  void _checkMacModel();
  void _updateDockIconPolicy();
  void _setupPopover();
  void _checkForNews();
  void _showNews();
  void _handleFirstStart();
  void _updateStatusItem();
  void _applySettings();
  StopChargingOnSleepMode _stopChargingOnSleepMode();
  PreventSystemSleepWhileChargingMode _preventSystemSleepWhileChargingMode();
  void _adjustSleepBehaviourForHeatProtection();
  // Shows a controller event in the popover; a new status text is printed
  // too ("status: …"), for runs in a terminal.
  void _forwardToMainPresenter(void (MainViewPresenter::*operation)());
  void _offerLaunchAtLogin();
  void _offerHelperInstallation();
  void _removeStatusItem();
  void _finishTermination(const std::optional<KalventoError>& error);
  std::shared_ptr<QNUserDefaults> _defaults();

  const AppContext& _context;

  const std::unique_ptr<BatteryStatusItem> _batteryStatusItem;
  const std::shared_ptr<StatusItemPopover> _popover;
  std::shared_ptr<MainViewController> _mainViewController;
  std::shared_ptr<Kalvento> _kalvento;
  std::shared_ptr<MainViewPresenterImp> _mainViewPresenter;
  bool _chargeControlWasEnabledOnStartup = false;
  bool _clickedBeforeLaunch = false;  // the status item was clicked before the launch
  std::string _printedStatus;

  bool _terminated = false;          // applicationWillTerminate has run
  bool _terminationReplied = false;  // the one answer to a terminateLater
  bool _statusItemRemoved = false;
  std::vector<platform::workspace::NotificationCenter::Token> _workspaceTokens;
};
