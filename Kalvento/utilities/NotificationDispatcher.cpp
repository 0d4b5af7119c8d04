/*
 * Turns the state changes of a Kalvento controller and a battery-level source into user
 * notifications, filtered by the QNUserDefaults settings. setKalvento() observes the controller's
 * mode and its too-hot and too-cold flags, and setBatteryLevelProvider() observes the battery
 * level. Every observer holds only weak pointers, so neither side keeps the other alive. _mutex
 * guards the delegate, the sources, the observations, the remembered mode, the pause count and the
 * low-level flag. Handlers choose a title and text; _send() logs and drops them when muted;
 * _deliver() moves to the main thread, asks the delegate, then hands them to the center. Pause and
 * resume calls bracket a flow so that only its net mode change is announced.
 */
#include "Kalvento/utilities/NotificationDispatcher.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "platform/dispatch/dispatch.h"

namespace notifications = platform::notifications;

// --- creation ----------------------------------------------------------------

std::shared_ptr<NotificationDispatcher> NotificationDispatcher::shared() {
  // A function-local static: built once, on the first call, from the shared settings and the
  // default center; every later call returns the same instance.
  static const auto shared = create(QNUserDefaults::shared(), notifications::Center::defaultCenter());
  return shared;
}

std::shared_ptr<NotificationDispatcher> NotificationDispatcher::create(std::shared_ptr<QNUserDefaults> defaults,
                                                                       std::shared_ptr<notifications::Center> center) {
  // Made through make_shared, so the dispatcher is owned by a shared_ptr, which the
  // weak_from_this() calls in the setters and in _deliver() require.
  return std::make_shared<NotificationDispatcher>(Token{}, std::move(defaults), std::move(center));
}

NotificationDispatcher::NotificationDispatcher(Token, std::shared_ptr<QNUserDefaults> defaults,
                                               std::shared_ptr<notifications::Center> center)
    : _defaults(std::move(defaults)), _center(std::move(center)) {}

NotificationDispatcher::~NotificationDispatcher() {
  // Each observation still installed is invalidated, so no source keeps a callback registered
  // after the dispatcher is gone; empty slots are skipped.
  for (auto* observation : {&_chargingControllerModeKVO, &_batteryTooHotKVO, &_batteryTooColdKVO, &_batteryLevelKVO}) {
    if (*observation) (*observation)->invalidate();
  }
}

// --- properties --------------------------------------------------------------

std::shared_ptr<NotificationDispatcherDelegate> NotificationDispatcher::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate;
}

void NotificationDispatcher::setDelegate(std::shared_ptr<NotificationDispatcherDelegate> delegate) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(delegate);
}

std::shared_ptr<Kalvento> NotificationDispatcher::kalvento() const {
  std::lock_guard lock(_mutex);
  return _kalvento;
}

void NotificationDispatcher::setKalvento(std::shared_ptr<Kalvento> kalvento) {
  // A null controller only clears the pointer; the handlers that read kalvento() then return
  // early.
  if (!kalvento) {
    std::lock_guard lock(_mutex);
    _kalvento = nullptr;
    return;
  }
  const std::weak_ptr<NotificationDispatcher> weakSelf = weak_from_this();
  const std::weak_ptr<Kalvento> weakKalvento = kalvento;
  // Observes one of the controller's fields until invalidated.
  auto observe = [&](auto observation, auto observer) {
    const auto token = observation.observe(std::move(observer));
    return std::make_unique<Observation>([weakKalvento, observation, token]() mutable {
      if (auto alive = weakKalvento.lock()) observation.removeObserver(token);
    });
  };
  // `handler` runs when the Boolean turns true.
  auto onTrue = [&](void (NotificationDispatcher::*handler)()) {
    // Fires only when the value turns from false to true; true to true and true to false are
    // ignored.
    return [weakSelf, handler](const bool& oldValue, const bool& newValue) {
      if (oldValue == newValue || !newValue) return;
      if (auto self = weakSelf.lock()) ((*self).*handler)();
    };
  };

  // The previous controller's observations are moved out under the lock and invalidated after it
  // is released.
  std::unique_ptr<Observation> oldMode, oldHot, oldCold;
  Mode current;
  {
    // The mode is read, remembered and observed under the lock, so an
    // announcement from another thread meanwhile waits and then compares
    // with what was remembered here.
    std::lock_guard lock(_mutex);
    _kalvento = kalvento;
    current = kalvento->mode();
    _oldChargingControllerMode = current;
    oldMode = std::move(_chargingControllerModeKVO);
    oldHot = std::move(_batteryTooHotKVO);
    oldCold = std::move(_batteryTooColdKVO);
    _chargingControllerModeKVO =
        observe(kalvento->modeObservation(), [weakSelf, weakKalvento](const Mode&, const Mode&) {
          auto self = weakSelf.lock();
          auto observed = weakKalvento.lock();
          if (self && observed) self->_modeObserved(*observed);
        });
    _batteryTooHotKVO =
        observe(kalvento->batteryIsTooHotObservation(), onTrue(&NotificationDispatcher::_batteryDidBecomeTooHot));
    _batteryTooColdKVO =
        observe(kalvento->batteryIsTooColdObservation(), onTrue(&NotificationDispatcher::_batteryDidBecomeTooCold));
  }
  for (auto* observation : {&oldMode, &oldHot, &oldCold}) {
    if (*observation) (*observation)->invalidate();
  }
  // With no old mode to compare against, the current mode counts as a change, so its notice can go
  // out at once, subject to the settings and the controller being enabled.
  _chargingControllerModeDidChange(current, std::nullopt);
}

std::shared_ptr<BatteryLevelProvider> NotificationDispatcher::batteryLevelProvider() const {
  std::lock_guard lock(_mutex);
  return _batteryLevelProvider;
}

void NotificationDispatcher::setBatteryLevelProvider(std::shared_ptr<BatteryLevelProvider> provider) {
  std::unique_ptr<Observation> observation;
  if (provider) {
    const std::weak_ptr<NotificationDispatcher> weakSelf = weak_from_this();
    const std::weak_ptr<BatteryLevelProvider> weakProvider = provider;
    // Equal levels are dropped before the dispatcher is even locked.
    const auto token = provider->observeBatteryLevel([weakSelf](long oldLevel, long newLevel) {
      if (oldLevel == newLevel) return;
      if (auto self = weakSelf.lock()) self->_batteryLevelDidChange(newLevel);
    });
    observation = std::make_unique<Observation>([weakProvider, token] {
      if (auto alive = weakProvider.lock()) alive->removeBatteryLevelObserver(token);
    });
  }
  {
    std::lock_guard lock(_mutex);
    _batteryLevelProvider = std::move(provider);
    // The swap leaves the old observation in the local variable, which is invalidated after
    // unlocking; a null provider simply removes the observation.
    std::swap(observation, _batteryLevelKVO);
  }
  if (observation) observation->invalidate();
}

// --- handlers ----------------------------------------------------------------

void NotificationDispatcher::_modeObserved(Kalvento& kalvento) {
  Mode current;
  std::optional<Mode> old;
  {
    std::lock_guard lock(_mutex);
    current = kalvento.mode();
    // The new mode is remembered even while paused, so every later comparison starts from the
    // latest mode.
    old = std::exchange(_oldChargingControllerMode, current);
    // While paused, the change is remembered but not announced.
    if (_modePauses > 0) return;
  }
  _chargingControllerModeDidChange(current, old);
}

void NotificationDispatcher::pauseModeNotifications() {
  std::lock_guard lock(_mutex);
  // Pauses nest. Only the first one records the mode, so after pause, pause, resume, resume only
  // the last resume announces anything, comparing with the mode before the first pause.
  if (_modePauses++ == 0) _modeBeforePause = _oldChargingControllerMode;
}

void NotificationDispatcher::resumeModeNotifications() {
  Mode current;
  std::optional<Mode> before;
  {
    std::lock_guard lock(_mutex);
    // A resume without a matching pause is ignored, and nothing is announced while pauses remain
    // or when there is no controller.
    if (_modePauses == 0 || --_modePauses > 0 || !_kalvento) return;
    current = _kalvento->mode();
    _oldChargingControllerMode = current;
    before = std::exchange(_modeBeforePause, std::nullopt);
  }
  // Where the flow left the mode as it found it, nothing happened.
  if (before) _chargingControllerModeDidChange(current, before);
}

void NotificationDispatcher::_chargingControllerModeDidChange(Mode newMode, std::optional<Mode> oldMode) {
  const auto kalvento = this->kalvento();
  // Nothing is sent without a controller, while it is disabled, or when the mode did not change;
  // an absent old mode never equals the new one.
  if (!kalvento || !kalvento->enabled() || oldMode == newMode) return;
  switch (newMode) {
    case Mode::chargingToLimit: {
      if (!_defaults->notifyWhenChargingStarted()) return;
      const double limit = kalvento->upperChargingLimit();
      // Empty for a limit that is not finite; that case is logged instead of sent.
      const auto percent = _percent(limit);
      if (!percent) {
        _logUnusableLimit("upper", limit);
        return;
      }
      const std::string text = std::to_string(*percent) + "%";
      _send("Charging to " + text, "Kalvento is charging to " + text, _defaults->playSoundWhenChargingStarted());
      return;
    }
    case Mode::chargingToFull:
      if (!_defaults->notifyWhenChargingStarted()) return;
      _send("Charging to Full", "Kalvento is charging to full battery", _defaults->playSoundWhenChargingStarted());
      return;
    case Mode::chargingStopped:
      // Stopping right after discharging is announced as "Discharging Stopped", under its own
      // settings.
      if (oldMode == Mode::discharging) {
        if (!_defaults->notifyWhenDischargingStopped()) return;
        _send("Discharging Stopped", "Kalvento stopped discharging the battery",
              _defaults->playSoundWhenDischargingStopped());
      } else {
        if (!_defaults->notifyWhenChargingStopped()) return;
        _send("Charging Stopped", "Kalvento has stopped charging", _defaults->playSoundWhenChargingStopped());
      }
      return;
    // Entering discharging announces nothing.
    case Mode::discharging: return;
    case Mode::pausedOnOverheating:
      if (!_defaults->notifyWhenChargingStopped()) return;
      _send("Battery too Hot 🔥", "Kalvento paused charging to protect your battery from overheating",
            _defaults->playSoundWhenChargingStopped());
      return;
  }
}

void NotificationDispatcher::_batteryDidBecomeTooHot() {
  const auto kalvento = this->kalvento();
  if (!kalvento) return;
  // The pause notice of the mode handler says it already.
  if (_defaults->notifyWhenChargingStopped() && _defaults->enableHeatProtection() && kalvento->enabled()) return;
  if (!_defaults->notifyWhenBatteryAtExtremeTemperature()) return;
  _send("Battery too Hot 🔥", "Power off your MacBook to prevent battery wear",
        _defaults->playSoundWhenBatteryAtExtremeTemperature());
}

void NotificationDispatcher::_batteryDidBecomeTooCold() {
  if (!_defaults->notifyWhenBatteryAtExtremeTemperature()) return;
  _send("Battery too Cold ❄️", "Power off your MacBook to prevent battery wear",
        _defaults->playSoundWhenBatteryAtExtremeTemperature());
}

void NotificationDispatcher::_batteryLevelDidChange(long level) {
  const auto kalvento = this->kalvento();
  if (!kalvento) return;
  // When the full-charge notice is off, a level of 100 goes on to the low-level check, where it is
  // at or above any limit and only resets the flag.
  if (level >= 100 && _defaults->notifyWhenFullyCharged()) {
    _send("Fully Charged", "Your battery is charged to 100%", _defaults->playSoundWhenFullyCharged());
    return;
  }
  const double limit = kalvento->lowerChargingLimit();
  const auto percent = _percent(limit);
  {
    std::lock_guard lock(_mutex);
    // Reaching the rounded lower limit re-arms the notice. With a limit of 20: 19 notifies, 18
    // stays silent, 20 resets, and 19 notifies again.
    if (percent && level >= *percent) {
      _notifiedLowChargingLevel = false;
      return;
    }
    // Once per drop below the limit, whether the notice is on or not.
    if (_notifiedLowChargingLevel) return;
    _notifiedLowChargingLevel = true;
  }
  // A non-finite limit also sets the flag, so its log line appears once per drop rather than on
  // every level change.
  if (!percent) {
    _logUnusableLimit("lower", limit);
    return;
  }
  if (!_defaults->notifyWhenChargingLevelIsBelowLowerLimit()) return;
  _send("Low Charging Level", "Your charging level dopped below " + std::to_string(*percent) + "%",
        _defaults->playSoundWhenChargingLevelIsBelowLowerLimit());
}

void NotificationDispatcher::notifyUpdateAvailable() {
  if (_defaults->muteAllNotificationsAndSounds()) return;
  // Goes straight to _deliver(): it is not logged, plays no sound, and is held back only by the
  // mute setting.
  _deliver({"Update Available", "Click to download the latest version of Kalvento.", std::nullopt});
}

// --- percentages ---------------------------------------------------------------

std::optional<long> NotificationDispatcher::_percent(double limit) {
  // NaN and infinite limits are refused before rounding; finite ones are rounded by
  // kalvento_limits::roundedPercent().
  if (!std::isfinite(limit)) return std::nullopt;
  return kalvento_limits::roundedPercent(limit);
}

void NotificationDispatcher::_logUnusableLimit(std::string_view which, double limit) {
  std::ostringstream text;
  text << "No notification: the " << which << " charging limit is not a finite number (" << limit << ")";
  Logger::log(text.str(), "ERROR");
}

// --- sending -------------------------------------------------------------------

void NotificationDispatcher::_send(const std::string& title, const std::string& message, bool playSound) {
  Logger::log("User notification: " + title + ", " + message, "NOTIFICATIONS");
  // The log line is written even when notifications are muted.
  if (_defaults->muteAllNotificationsAndSounds()) return;
  _deliver({title, message, playSound ? std::optional<std::string>(notifications::defaultSoundName) : std::nullopt});
}

void NotificationDispatcher::_deliver(notifications::Notification notification) {
  // Runs on the main thread, holding only a weak pointer, so a dispatcher gone by then delivers
  // nothing.
  platform::dispatch::onMain([weak = weak_from_this(), notification = std::move(notification)] {
    auto self = weak.lock();
    if (!self) return;
    // A delegate that answers false holds the notification back; with no delegate, it is always
    // delivered.
    if (auto delegate = self->delegate(); delegate && !delegate->notificationDispatcher(*self, notification)) return;
    // The title is captured so that a failed delivery can be named in the log.
    self->_center->deliver(notification, [title = notification.title](const std::optional<std::string>& failure) {
      if (failure) Logger::log("User notification not delivered: " + title + ": " + *failure, "ERROR");
    });
  });
}
