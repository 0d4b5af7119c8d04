// The update cycle and its apply step, the timer, switching charge control
// on and off, and sleep and wake.
#include <algorithm>

#include "Kalvento/Kalvento.h"
#include "qn-utilities/QNHelper.h"

namespace dispatch = platform::dispatch;

namespace {

constexpr std::string_view kModule = "Kalvento";

// A timer needs a positive, finite interval; like the platform's timers,
// anything shorter than a tenth of a millisecond counts as that.
double usableInterval(double seconds) {
  if (!(seconds >= 0.0001)) return 0.0001;
  return std::min(seconds, 1e9);
}

}  // namespace

// --- starting cycles -----------------------------------------------------------

void Kalvento::update() { update(nullptr); }

void Kalvento::updateWithCompletion(Completion completion) { update(std::move(completion)); }

void Kalvento::update(Completion completion) {
  dispatch::globalQueue(dispatch::QoS::background)
      ->async([self = shared_from_this(), completion = std::move(completion)] { self->_runCycle(completion); });
}

void Kalvento::updateContinouslyWithInterval(double seconds) {
  std::unique_ptr<dispatch::Timer> previous;
  {
    std::lock_guard lock(_mutex);
    previous = std::move(_updateTimer);
  }
  if (previous) previous->invalidate();
  update(nullptr);
  // The tick only starts a cycle on the background queue, so it fires there
  // and runs the cycle itself: a cycle then wakes the main thread once, for
  // its tail, and no thread only to hand the tick on.
  auto timer = std::make_unique<dispatch::Timer>(
      dispatch::globalQueue(dispatch::QoS::background), dispatch::seconds(usableInterval(seconds)),
      dispatch::seconds(5.0),
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->_runCycle(nullptr);
      },
      dispatch::RunLoopMode::common);
  timer->start();
  std::lock_guard lock(_mutex);
  _updateTimer = std::move(timer);
}

std::optional<dispatch::Duration> Kalvento::updateInterval() const {
  std::lock_guard lock(_mutex);
  if (!_updateTimer) return std::nullopt;
  return _updateTimer->interval();
}

void Kalvento::notificationServiceDidReceivedNotification(IOPSNotificationService& /*service*/) {
  Logger::log("IOPS Notification", "DEBUG", Logger::Site("notificationServiceDidReceivedNotification(_:)"));
  update(nullptr);
}

// --- the cycle -----------------------------------------------------------------

void Kalvento::_runCycle(const Completion& completion) {
  std::optional<KalventoError> error;
  HeldCallbacks held{this, {}};
  bool holdsSemaphore = false;
  {
    struct Holding {
      HeldCallbacks* previous;
      explicit Holding(HeldCallbacks* callbacks) : previous(std::exchange(tHeldCallbacks, callbacks)) {}
      ~Holding() { tHeldCallbacks = previous; }
    } holding(dispatch::isMainThread() ? tHeldCallbacks : &held);
    holdsSemaphore = _updateSemaphore->wait(dispatch::after(_waits.updateSemaphore));
    if (holdsSemaphore)
      error = _cycleBody();
    else
      error = KalventoError::helperConnection("Error fetching info from Helper App. -  Timeout", {kModule});
  }
  if (error)
    Logger::log("Error communicating with helper: " + error->localizedDescription(), "ERROR",
                Logger::Site("update(completion:)"));

  dispatch::mainQueue()->async([self = shared_from_this(), completion, error, callbacks = std::move(held.callbacks)] {
    for (const Callback callback : callbacks) {
      if (auto delegate = self->delegate()) ((*delegate).*callback)(*self);
    }
    if (auto delegate = self->delegate()) delegate->kalventoDidUpdate(*self);
    if (completion) completion(error);
  });
  // Only a cycle that took the semaphore gives it back.
  if (holdsSemaphore) _updateSemaphore->signal();
}

std::optional<KalventoError> Kalvento::_cycleBody() {
  _powerSourceInfoProvider->update();
  setBatteryIsTooHot(_isBatteryTooHot());
  setBatteryIsTooCold(_isBatteryTooCold());

  _updateIsHelperInstalled();
  if (!_helperIsInstalled) return std::nullopt;
  try {
    _updateHelperVersion();
  } catch (const KalventoError& error) {
    return error;
  }
  if (!_isSupportedHelperVersion) return std::nullopt;

  _updateIsSystemSleepPrevented();
  _updateIsDisplaySleepPrevented();
  _updateIsChargeControlSupported();
  if (_supportsChargeControl) {
    _updateIsChargingDisabled();
    _updateIsMagSafeLEDSupported();
    _updateMode();
    _applyMode();
    if (_supportsMagSafeLED) {
      _updateMagSafeLEDMode();
      const MagSafeLEDModeKey led = _chosenMagSafeLEDMode();
      if (led == MagSafeLEDModeKey::ledDefault)
        _setMagSafeLEDMode(led);
      else
        _whileEnabled([&] { _setMagSafeLEDMode(led); });
    }
  }

  _updateIsVirtualPowerAdapterDisconnectionSupported();
  if (_supportsVirtualPowerAdapterDisconnection) {
    // The stop point is fixed from the adapter state known before this
    // cycle's apply step: a discharge whose adapter went in this very cycle
    // still gets the stop point of the level it started at.
    _updateStopDischargingCondition();
    _updateIsPowerAdapterVirtuallyDisconnected();
    _expireDischargeOverride();
  }
  _checkOptimisedBatteryCharging();
  return std::nullopt;
}

// --- apply step ----------------------------------------------------------------

void Kalvento::_applyMode() {
  if (!_ready() || !_supportsChargeControl) return;

  // Whatever takes something from the system goes through the fence: a
  // switch-off during this cycle's decision leaves it to the cycle the
  // switch-off started, which hands everything back.
  if (_shouldDisconnectPowerAdapter()) {
    if (_whileEnabled([&] { _disconnectPowerAdapter(); })) _notifyDidDisconnectPowerAdapter();
  } else {
    _reconnectPowerAdapter();
  }
  if (_shouldPreventSystemSleep())
    _whileEnabled([&] { _preventSystemSleep(); });
  else
    _allowSystemSleep();
  if (_shouldPreventDisplaySleep())
    _whileEnabled([&] { _preventDisplaySleep(); });
  else
    _allowDisplaySleep();

  const Mode current = mode();
  if ((current == Mode::chargingToLimit || current == Mode::chargingToFull) && !_chargingStoppedOnSleep) {
    _startCharging();
    if (!_enabled)
      _notifyIsDisabled();
    else if (current == Mode::chargingToFull)
      _notifyDidStartChargingToFull();
    else
      _notifyDidStartChargingToLimit();
  } else if (current == Mode::chargingStopped || current == Mode::pausedOnOverheating) {
    if (!_whileEnabled([&] { _stopCharging(); })) return;
    if (batteryIsTooHot() && _heatProtectionEnabled)
      _notifyDidPauseChargingDueToOverheating();
    else
      _notifyDidStopCharging();
  }
}

bool Kalvento::_shouldDisconnectPowerAdapter() const {
  // With the lid closed the Mac would sleep on its battery: the adapter goes
  // only once both kinds of sleep are prevented.
  return mode() == Mode::discharging &&
         (!QNHelper::isClamshellMode() || (_isSystemSleepPrevented && _isDisplaySleepPrevented));
}

bool Kalvento::_shouldPreventSystemSleep() const {
  if (!_enabled || !_ready()) return false;
  const Mode current = mode();
  if (current == Mode::discharging && _preventSystemSleepWhileDischarging) return true;
  // The lid is asked only where it counts: each question is a trip to the
  // machine, and a held battery asks every cycle.
  if ((current == Mode::discharging || powerAdapterIsVirtuallyDisconnected()) && QNHelper::isClamshellMode())
    return true;
  if (!_onAdapter() || _chargingStoppedOnSleep) return false;
  const PreventSystemSleepWhileChargingMode rule = _preventSystemSleepWhileCharging;
  return (current == Mode::chargingToLimit && rule == PreventSystemSleepWhileChargingMode::whenChargingToLimit) ||
         ((current == Mode::chargingToLimit || current == Mode::chargingToFull) &&
          rule == PreventSystemSleepWhileChargingMode::always);
}

bool Kalvento::_shouldPreventDisplaySleep() const {
  if (!_enabled || !_ready()) return false;
  return (mode() == Mode::discharging || powerAdapterIsVirtuallyDisconnected()) && QNHelper::isClamshellMode();
}

void Kalvento::_checkOptimisedBatteryCharging() {
  if (_enabled && _ready() && _powerSourceInfoProvider->optimizedBatteryChargingEngaged() == true)
    _notifyDidNoticeOptimisedBatteryChargingEngaged();
}

MagSafeLEDModeKey Kalvento::_chosenMagSafeLEDMode() const {
  if (powerAdapterIsVirtuallyDisconnected()) return MagSafeLEDModeKey::ledAdapterDisconnected;
  if (chargingIsStopped())
    return _chargingStoppedOnSleep ? MagSafeLEDModeKey::ledChargingStoppedOnSleep
                                   : MagSafeLEDModeKey::ledChargingStopped;
  return MagSafeLEDModeKey::ledDefault;
}

// --- on and off ----------------------------------------------------------------

void Kalvento::enableWithCompletion(Completion completion) {
  if (_enabled) {
    if (completion) completion(std::nullopt);
    return;
  }
  setEnabled(true);
  setMode(Mode::chargingStopped);
  _modeWhenChargingStoppenOnSleep = Mode::chargingStopped;
  _conectedToPowerWhenChargingStoppenOnSleep = false;
  _conectedToPowerWhenChargingContinuedOnSleep = false;
  update(std::move(completion));
  _notifyIsEnabled();
}

void Kalvento::enable() { enableWithCompletion(nullptr); }

void Kalvento::disableWithCompletion(Completion completion) {
  // Waits for a command of a running cycle that takes charging, so none
  // lands after this.
  setEnabled(false);
  update(std::move(completion));
}

void Kalvento::disable() { disableWithCompletion(nullptr); }

// --- sleep and wake ------------------------------------------------------------

void Kalvento::systemWillSleep() {
  const Mode current = mode();
  const StopChargingOnSleepMode rule = _stopChargingOnSleep;
  const bool charging = current == Mode::chargingToLimit || current == Mode::chargingToFull;
  if ((charging && rule == StopChargingOnSleepMode::always) ||
      (current == Mode::chargingToLimit && rule == StopChargingOnSleepMode::whenChargingToLimit)) {
    _modeWhenChargingStoppenOnSleep = current;
    _conectedToPowerWhenChargingStoppenOnSleep = _onAdapter();
    _chargingStoppedOnSleep = true;
    setMode(Mode::chargingStopped);
    update(nullptr);
  } else if (current == Mode::chargingToLimit && rule == StopChargingOnSleepMode::never) {
    _chargingContinuedOnSleep = true;
    _conectedToPowerWhenChargingContinuedOnSleep = _onAdapter();
  } else {
    _chargingStoppedOnSleep = false;
    _chargingContinuedOnSleep = false;
    _conectedToPowerWhenChargingStoppenOnSleep = false;
    _conectedToPowerWhenChargingContinuedOnSleep = false;
    // The next cycle, at the latest the one at wake, reconnects the adapter.
    if (current == Mode::discharging) setMode(Mode::chargingStopped);
  }
}

void Kalvento::systemDidWakeFromSleep() {
  auto delegate = this->delegate();
  if (_chargingStoppedOnSleep) {
    setMode(_modeWhenChargingStoppenOnSleep);
    if (_conectedToPowerWhenChargingStoppenOnSleep && delegate) delegate->kalventoDidContinueChargingAfterSleep(*this);
  }
  if (_chargingContinuedOnSleep && _conectedToPowerWhenChargingContinuedOnSleep && delegate)
    delegate->kalventoDidContinueChargingWhileSleeping(*this);
  _chargingStoppedOnSleep = false;
  _chargingContinuedOnSleep = false;
  _conectedToPowerWhenChargingStoppenOnSleep = false;
  _conectedToPowerWhenChargingContinuedOnSleep = false;
  update(nullptr);
}
