// The charge controller: the user's limits and charge-control settings, the
// helper tool's state as last reported, and the charging mode, decided and
// applied in update cycles.
//
// Threads: the main thread sets limits and settings and reads state; each
// cycle's body runs on the background queue, one at a time; helper replies
// arrive on the helper's reply thread, also after their wait gave up. Every
// field is an atomic or an observable, except the delegate, the version text
// and the timer, which share one mutex that is never held while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Kalvento-Common/RemoteHelperGateway.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargingController.h"
#include "Kalvento/IOPSNotificationService.h"
#include "Kalvento/Logger.h"
#include "Kalvento/PowerSourceInfoProvider.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/observable.h"

class Kalvento;

// Every callback arrives on the main thread; all are optional.
class KalventoDelegate {
 public:
  virtual ~KalventoDelegate() = default;
  virtual void kalventoDidUpdate(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidStartChargingToLimit(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidStartChargingToFull(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidStopCharging(Kalvento& /*kalvento*/) {}
  virtual void kalventoIsDisabled(Kalvento& /*kalvento*/) {}
  virtual void kalventoIsEnabled(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidNotFindHelperApp(Kalvento& /*kalvento*/) {}
  virtual void kalventoHelperAppOutdated(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidNoticeOptimisedBatteryChargingEngaged(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidDisconnectPowerAdapter(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidPauseChargingDueToOverheating(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidContinueChargingAfterSleep(Kalvento& /*kalvento*/) {}
  virtual void kalventoDidContinueChargingWhileSleeping(Kalvento& /*kalvento*/) {}
};

// Lets a party observe one of the controller's observable fields without
// being able to write it.
template <class T>
class KalventoObservation {
 public:
  using Observable = platform::dispatch::Observable<T>;
  explicit KalventoObservation(Observable& observable) : _observable(observable) {}
  // Told with the old and the new value on the thread that writes.
  typename Observable::Token observe(typename Observable::Observer observer) {
    return _observable.observe(std::move(observer));
  }
  void removeObserver(typename Observable::Token token) { _observable.removeObserver(token); }

 private:
  Observable& _observable;
};

class Kalvento final : public ChargingController,
                       public IOPSNotificationServiceDelegate,
                       public std::enable_shared_from_this<Kalvento> {
 public:
  // How long the controller waits; only tests shorten them.
  struct Waits {
    platform::dispatch::Duration helperReply = std::chrono::seconds(2);
    platform::dispatch::Duration updateSemaphore = std::chrono::seconds(4);
  };

  static constexpr std::string_view helperNotFound = "helper app not found";
  static constexpr std::string_view helperInstallationBroken = "helper app installation broken";
  static constexpr std::string_view minimumHelperVersion = "0.5.1";

  // Runs a first cycle (enabling first when `enabled`) and becomes the
  // delegate of the shared IOPSNotificationService.
  static std::shared_ptr<Kalvento> create(std::shared_ptr<RemoteHelperService> remoteHelperService,
                                          std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                          bool enabled, double lowerChargingLimit, double upperChargingLimit);
  static std::shared_ptr<Kalvento> create(std::shared_ptr<RemoteHelperService> remoteHelperService,
                                          std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                          bool enabled, double lowerChargingLimit, double upperChargingLimit,
                                          Waits waits);

  Kalvento() = delete;
  Kalvento(const Kalvento&) = delete;
  Kalvento& operator=(const Kalvento&) = delete;
  ~Kalvento() override;

  std::shared_ptr<KalventoDelegate> delegate() const;
  void setDelegate(std::shared_ptr<KalventoDelegate> delegate);

  // --- ChargingController ---------------------------------------------------
  double lowerChargingLimit() const override;
  // A value below 0.1 is raised to 0.1, which the delegate hears of.
  void setLowerChargingLimit(double limit) override;
  double upperChargingLimit() const override;
  void setUpperChargingLimit(double limit) override;
  bool canDisconnectPowerAdapter() const override;
  bool supportsDischaring() const override;
  bool canReconnectPowerAdapter() const override;
  bool canStopCharging() const override;
  bool canChargeToFull() const override;
  bool canChargeToLimit() const override;
  bool isReady() const override;
  bool isChargingToFull() const override;
  bool isChargingToLimit() const override;
  bool helperIsInstalled() const override;
  bool isSupportedHelperVersion() const override;
  std::string helperVersion() const override;
  bool supportsChargeControl() const override;
  bool helperInstallationIsBroken() const override;
  bool helperInstallationIsOutdated() const override;
  bool chargingIsStopped() const override;
  bool powerAdapterIsVirtuallyDisconnected() const override;
  bool isClamshellMode() const override;
  ChargingControllerModeKey mode() const override;
  ChargingControllerPowerSupplyKey powerSupply() const override;
  bool enabled() const override;
  StopChargingOnSleepMode stopChargingOnSleep() const override;
  void setStopChargingOnSleep(StopChargingOnSleepMode mode) override;
  StopDischargingMode stopDischargingCondition() const override;
  void setStopDischargingCondition(StopDischargingMode condition) override;
  bool automaticDischargingEnabled() const override;
  void setAutomaticDischargingEnabled(bool enabled) override;
  bool heatProtectionEnabled() const override;
  void setHeatProtectionEnabled(bool enabled) override;
  HeatProtectionMaxTemperatureKey heatProtectionMaxTemperature() const override;
  bool batteryIsTooHot() const override;
  bool batteryIsTooCold() const override;
  PowerSourceInfoTemperatureUnit heatProtectionTemperatureUnit() const override;
  PreventSystemSleepWhileChargingMode preventSystemSleepWhileCharging() const override;
  void setPreventSystemSleepWhileCharging(PreventSystemSleepWhileChargingMode mode) override;
  bool preventSystemSleepWhileDischarging() const override;
  void setPreventSystemSleepWhileDischarging(bool prevent) override;
  void startDischarging() override;
  void stopDischarging() override;
  void updateContinouslyWithInterval(double seconds) override;
  // The time between continuous updates; none before they start.
  std::optional<platform::dispatch::Duration> updateInterval() const;
  void chargeToFull() override;
  void chargeToLimit() override;
  void stopCharging() override;
  void systemWillSleep() override;
  void systemDidWakeFromSleep() override;
  void resetAll() override;
  void updateWithCompletion(Completion completion) override;
  void update() override;
  void enableWithCompletion(Completion completion) override;
  void enable() override;
  void disableWithCompletion(Completion completion) override;
  void disable() override;

  // Starts one cycle; returns at once. The completion may be empty.
  void update(Completion completion);

  // --- setters of the fields the interface shows read-only ------------------
  void setHelperVersion(std::string version);
  void setSupportsChargeControl(bool supported);
  // Observable.
  void setChargingIsStopped(bool stopped);
  void setPowerAdapterIsVirtuallyDisconnected(bool disconnected);
  // Tells the delegate `kalventoDidNotFindHelperApp` on every false.
  void setHelperIsInstalled(bool installed);
  // Tells the delegate `kalventoHelperAppOutdated` on every false.
  void setIsSupportedHelperVersion(bool supported);
  // Observable; charging to full also blocks automatic discharging.
  void setMode(ChargingControllerModeKey mode);
  // A store, neither updating nor notifying; it waits out a command of a
  // running cycle that takes something from the system (the fence below).
  void setEnabled(bool enabled);
  void setBatteryIsTooHot(bool hot);
  void setBatteryIsTooCold(bool cold);
  void setHeatProtectionMaxTemperature(HeatProtectionMaxTemperatureKey key);
  void setHeatProtectionTemperatureUnit(PowerSourceInfoTemperatureUnit unit);

  KalventoObservation<ChargingControllerModeKey> modeObservation() { return KalventoObservation(_mode); }
  KalventoObservation<bool> batteryIsTooHotObservation() { return KalventoObservation(_batteryIsTooHot); }
  KalventoObservation<bool> batteryIsTooColdObservation() { return KalventoObservation(_batteryIsTooCold); }
  KalventoObservation<bool> chargingIsStoppedObservation() { return KalventoObservation(_chargingIsStopped); }
  KalventoObservation<bool> powerAdapterIsVirtuallyDisconnectedObservation() {
    return KalventoObservation(_powerAdapterIsVirtuallyDisconnected);
  }

  // --- IOPSNotificationServiceDelegate ---------------------------------------
  void notificationServiceDidReceivedNotification(IOPSNotificationService& service) override;

  // The process-wide count of cycles towards the end of the discharge
  // override (0 to 2).
  static int dischargeOverrideExpiryCount();

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  // Only through create().
  Kalvento(Token, std::shared_ptr<RemoteHelperService> remoteHelperService,
           std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider, double lowerChargingLimit,
           double upperChargingLimit, Waits waits);

 private:
  using Mode = ChargingControllerModeKey;
  using Supply = ChargingControllerPowerSupplyKey;

  // --- trampoline: on the main thread now, from elsewhere through the main queue
  using Callback = void (KalventoDelegate::*)(Kalvento&);
  void _notifyDelegate(Callback callback);
  // What a cycle's body sends from its own thread goes to the main queue with
  // the cycle's tail, in order and before kalventoDidUpdate: one wake-up of
  // the main thread a cycle.
  struct HeldCallbacks {
    const Kalvento* owner;
    std::vector<Callback> callbacks;
  };
  static thread_local HeldCallbacks* tHeldCallbacks;
  void _notifyDidUpdate();
  void _notifyDidStartChargingToLimit();
  void _notifyDidStartChargingToFull();
  void _notifyDidStopCharging();
  void _notifyIsDisabled();
  void _notifyIsEnabled();
  void _notifyDidNotFindHelperApp();
  void _notifyHelperAppOutdated();
  void _notifyDidNoticeOptimisedBatteryChargingEngaged();
  void _notifyDidDisconnectPowerAdapter();
  void _notifyDidPauseChargingDueToOverheating();

  // --- battery facts
  bool _batteryAvailable() const;
  long _batteryLevel() const;
  bool _onAC() const;
  bool _onAdapter() const;
  bool _ready() const;

  // --- helper operations
  void _disconnectPowerAdapter();
  void _reconnectPowerAdapter();
  void _setMagSafeLEDMode(MagSafeLEDModeKey mode);
  void _preventSystemSleep();
  void _allowSystemSleep();
  void _preventDisplaySleep();
  void _allowDisplaySleep();
  void _stopCharging();
  void _startCharging();
  void _updateIsHelperInstalled();
  void _updateHelperVersion();
  void _updateIsSystemSleepPrevented();
  void _updateIsDisplaySleepPrevented();
  void _updateIsChargeControlSupported();
  void _updateIsMagSafeLEDSupported();
  void _updateIsVirtualPowerAdapterDisconnectionSupported();
  void _updateIsChargingDisabled();
  void _updateMagSafeLEDMode();
  void _updateIsPowerAdapterVirtuallyDisconnected();

  // The common shape of the helper requests.
  std::shared_ptr<RemoteHelper> _proxy(const Logger::Site& site, std::string_view failurePrefix);
  struct Command;
  void _sendCommand(const Command& command);
  // A command whose texts share one prefix.
  void _sendCommand(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::ErrorReply),
                    std::string_view prefix, std::function<void(Kalvento&)> onSuccess = {});
  void _sendAdapterCommand(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::ErrorReply),
                           std::string_view prefix);
  void _queryFlag(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::BoolReply),
                  std::atomic<bool> Kalvento::*field, std::string_view valuePrefix, std::string_view timeoutText,
                  std::string_view proxyFailurePrefix);
  void _queryState(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::StateReply),
                   void (Kalvento::*store)(bool), std::string_view valuePrefix);

  // --- decision
  bool _isBatteryTooHot() const;
  bool _isBatteryTooCold() const;
  void _updateMode();
  bool _shouldStartAutomaticDischarging() const;
  bool _shouldStopDischarging() const;
  void _updateStopDischargingCondition();
  void _expireDischargeOverride();

  // --- cycle
  void _runCycle(const Completion& completion);
  std::optional<KalventoError> _cycleBody();
  void _applyMode();
  bool _shouldDisconnectPowerAdapter() const;
  bool _shouldPreventSystemSleep() const;
  bool _shouldPreventDisplaySleep() const;
  void _checkOptimisedBatteryCharging();
  MagSafeLEDModeKey _chosenMagSafeLEDMode() const;
  // Runs a command that takes charging, the adapter, sleep or the LED from
  // the system only while charge control is on, and answers whether it ran.
  // Switching off waits for one that is running, so once it has returned no
  // cycle already under way takes anything again.
  template <class Command>
  bool _whileEnabled(Command&& command) {
    std::lock_guard lock(_takeOverFence);
    if (!_enabled) return false;
    command();
    return true;
  }

  const Waits _waits;
  std::mutex _takeOverFence;

  mutable std::mutex _mutex;  // _delegate, _helperVersion, _updateTimer
  std::shared_ptr<KalventoDelegate> _delegate;
  std::atomic<double> _lowerChargingLimit{0.5};
  std::atomic<double> _upperChargingLimit{0.8};
  std::string _helperVersion{helperNotFound};
  std::atomic<bool> _supportsChargeControl{false};
  std::atomic<bool> _isSystemSleepPrevented{false};
  std::atomic<bool> _isDisplaySleepPrevented{false};
  platform::dispatch::Observable<bool> _chargingIsStopped{false};
  platform::dispatch::Observable<bool> _powerAdapterIsVirtuallyDisconnected{false};
  std::atomic<bool> _supportsVirtualPowerAdapterDisconnection{false};
  std::atomic<bool> _helperIsInstalled{false};
  std::atomic<bool> _supportsMagSafeLED{false};
  std::atomic<MagSafeLEDModeKey> _magSafeLEDMode{MagSafeLEDModeKey::ledChargingStopped};
  std::atomic<bool> _isSupportedHelperVersion{false};
  platform::dispatch::Observable<Mode> _mode{Mode::chargingStopped};
  std::atomic<bool> _chargingStoppedOnSleep{false};
  std::atomic<bool> _chargingContinuedOnSleep{false};
  std::atomic<Mode> _modeWhenChargingStoppenOnSleep{Mode::chargingStopped};
  std::atomic<bool> _conectedToPowerWhenChargingStoppenOnSleep{false};
  std::atomic<bool> _conectedToPowerWhenChargingContinuedOnSleep{false};
  std::atomic<Mode> _modeBeforeChargingPausedOnOverheating{Mode::pausedOnOverheating};
  std::atomic<bool> _enabled{false};
  std::atomic<StopChargingOnSleepMode> _stopChargingOnSleep{StopChargingOnSleepMode::never};
  std::atomic<StopDischargingMode> _stopDischargingCondition{StopDischargingMode::atUpperLimit};
  std::atomic<PreventSystemSleepWhileChargingMode> _preventSystemSleepWhileCharging{
      PreventSystemSleepWhileChargingMode::whenChargingToLimit};
  std::atomic<bool> _preventSystemSleepWhileDischarging{true};
  std::atomic<bool> _automaticDischargingEnabled{false};
  std::atomic<bool> _heatProtectionEnabled{false};
  platform::dispatch::Observable<bool> _batteryIsTooHot{false};
  platform::dispatch::Observable<bool> _batteryIsTooCold{false};
  std::atomic<HeatProtectionMaxTemperatureKey> _heatProtectionMaxTemperature{
      HeatProtectionMaxTemperatureKey::baseTemperature};
  std::atomic<PowerSourceInfoTemperatureUnit> _heatProtectionTemperatureUnit{PowerSourceInfoTemperatureUnit::celsius};
  std::atomic<bool> _overideAutomaticDischargingEnabled{false};
  const std::shared_ptr<RemoteHelperService> _remoteHelperService;
  const std::shared_ptr<RemoteHelperGateway> _remoteHelperGateway;
  const std::shared_ptr<PowerSourceInfoProvider> _powerSourceInfoProvider;
  const std::shared_ptr<platform::dispatch::Semaphore> _updateSemaphore;
  std::unique_ptr<platform::dispatch::Timer> _updateTimer;
};
