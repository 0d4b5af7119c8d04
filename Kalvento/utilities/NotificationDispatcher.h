// Tells the user about charging events through the user-notification
// centre: charging started, stopped, discharging stopped, paused for heat,
// battery too hot or too cold, fully charged, level below the lower limit,
// and an update that is available. It learns of them by observing the
// controller's mode, batteryIsTooHot and batteryIsTooCold and the battery
// source's level. Each kind has its on/off and its sound setting; one
// setting mutes all; the delegate may veto any notification as it is shown.
//
// Threads: observations run on the thread that changed the value (the
// controller's update queue, or the main thread for commands and enabling);
// the handlers read the settings there, and delivery always happens on the
// main thread. The remembered mode and the low-level flag share one lock,
// so handlers on two threads never both act on the same change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kalvento/ChargingController.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/PowerSourceInfoProvider.h"
#include "Kalvento/QNUserDefaults.h"
#include "platform/notifications/notifications.h"

class NotificationDispatcher;

// What the application decides about notifications; its answers come on the
// main thread.
class NotificationDispatcherDelegate {
 public:
  virtual ~NotificationDispatcherDelegate() = default;
  // notificationDispatcher:shouldPresent: whether `notification` may be
  // shown now (the application says no while its popover is open). A
  // notification it declines is dropped, not kept for later. Not
  // overridden: it may.
  virtual bool notificationDispatcher(NotificationDispatcher& /*dispatcher*/,
                                      const platform::notifications::Notification& /*notification*/) {
    return true;
  }
};

class NotificationDispatcher : public std::enable_shared_from_this<NotificationDispatcher> {
 public:
  // The run's dispatcher, over the shared settings and the default
  // notification centre; made on first use.
  static std::shared_ptr<NotificationDispatcher> shared();
  static std::shared_ptr<NotificationDispatcher> create(std::shared_ptr<QNUserDefaults> defaults,
                                                        std::shared_ptr<platform::notifications::Center> center);

  // Ends all four observations.
  ~NotificationDispatcher();
  NotificationDispatcher(const NotificationDispatcher&) = delete;
  NotificationDispatcher& operator=(const NotificationDispatcher&) = delete;

  // Held strongly.
  std::shared_ptr<NotificationDispatcherDelegate> delegate() const;
  void setDelegate(std::shared_ptr<NotificationDispatcherDelegate> delegate);

  // Setting a controller runs the mode handler once with its mode, then
  // observes its mode, batteryIsTooHot and batteryIsTooCold (ending the
  // observations of the one before). Setting none changes nothing else.
  std::shared_ptr<Kalvento> kalvento() const;
  void setKalvento(std::shared_ptr<Kalvento> kalvento);

  // Setting one observes its level, ending the observation of the one before.
  std::shared_ptr<BatteryLevelProvider> batteryLevelProvider() const;
  void setBatteryLevelProvider(std::shared_ptr<BatteryLevelProvider> provider);

  // The update-available notice: no sound, not logged, nothing when muted.
  void notifyUpdateAvailable();

  // For a flow that switches charge control off and puts it back (the
  // helper's installation or removal from the preferences): the mode changes
  // in between are not events the user made or needs to hear of. Paused,
  // they are followed silently; resumed, the mode is announced only when it
  // differs from the one before the pause. Pauses nest. Any thread.
  void pauseModeNotifications();
  void resumeModeNotifications();

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  // Only through create().
  NotificationDispatcher(Token, std::shared_ptr<QNUserDefaults> defaults,
                         std::shared_ptr<platform::notifications::Center> center);

 private:
  using Mode = ChargingControllerModeKey;

  // One observation; ends when invalidated or destroyed.
  class Observation {
   public:
    explicit Observation(std::function<void()> remove) : _remove(std::move(remove)) {}
    ~Observation() { invalidate(); }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    void invalidate() {
      if (auto remove = std::exchange(_remove, nullptr)) remove();
    }

   private:
    std::function<void()> _remove;
  };

  // --- handlers, on the thread of the observed change
  void _modeObserved(Kalvento& kalvento);
  void _chargingControllerModeDidChange(Mode newMode, std::optional<Mode> oldMode);
  void _batteryDidBecomeTooHot();
  void _batteryDidBecomeTooCold();
  void _batteryLevelDidChange(long level);

  // The percentage a limit stands for, as the texts show it; absent when
  // the limit is no finite number.
  static std::optional<long> _percent(double limit);
  // The "ERROR" line for a limit _percent() could not use.
  static void _logUnusableLimit(std::string_view which, double limit);

  void _send(const std::string& title, const std::string& message, bool playSound);
  void _deliver(platform::notifications::Notification notification);

  const std::shared_ptr<QNUserDefaults> _defaults;
  const std::shared_ptr<platform::notifications::Center> _center;

  mutable std::mutex _mutex;  // every field below; never held while notifying
  std::shared_ptr<NotificationDispatcherDelegate> _delegate;
  std::shared_ptr<Kalvento> _kalvento;
  std::shared_ptr<BatteryLevelProvider> _batteryLevelProvider;
  std::unique_ptr<Observation> _chargingControllerModeKVO;
  std::unique_ptr<Observation> _batteryTooHotKVO;
  std::unique_ptr<Observation> _batteryTooColdKVO;
  std::unique_ptr<Observation> _batteryLevelKVO;
  std::optional<Mode> _oldChargingControllerMode;
  bool _notifiedLowChargingLevel = false;
  int _modePauses = 0;
  std::optional<Mode> _modeBeforePause;  // the mode last seen when the first pause began
};
