// The update wrapper: puts the software updater (platform/update) to work for
// the application. It supplies the feed URL (the beta channel when the user
// asked for beta versions), lets scheduled finds wait as gentle reminders,
// and because the application normally has no Dock icon, shows the icon with
// a badge and a notification when a scheduled check finds an update, then
// hides the icon when the update session ends.
//
// Threads: the updater calls on the main thread, and so does the delayed
// badge; the other calls may come from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/update/updater.h"

class QNUserDefaults;
class UpdateHelper;

class UpdateHelperDelegate {
 public:
  virtual ~UpdateHelperDelegate() = default;
  virtual void updateHelperDidNotFindUpdate(UpdateHelper& /*helper*/) {}
  virtual void updateHelperDidFindUpdate(UpdateHelper& /*helper*/) {}
  // A check (the user's or a scheduled one) could not tell; `message` says
  // why, in a whole sentence.
  virtual void updateHelperDidFailToCheckForUpdates(UpdateHelper& /*helper*/, const std::string& /*message*/) {}
};

// NSApplication's activation policies, with their raw values.
enum class ApplicationActivationPolicy : long { regular = 0, accessory = 1 };

// What the wrapper needs of the application object. The Qt application
// implements it; without one a headless stand-in publishes the badge on the
// session bus (platform/docktile) and ends the program with SIGTERM.
class UpdateHelperApplication {
 public:
  virtual ~UpdateHelperApplication() = default;
  virtual void setActivationPolicy(ApplicationActivationPolicy policy) = 0;
  virtual void setDockTileBadgeLabel(const std::string& label) = 0;
  // Activates the application and brings its visible windows to the front.
  virtual void bringAppToFront() = 0;
  // Enters the quit flow once an update is installed and the relaunch is
  // arranged (wantsApplicationRelaunch is true by then).
  virtual void terminate() = 0;
};

// Sends the "Update Available" notification; NotificationDispatcher is one.
class UpdateNotifier {
 public:
  virtual ~UpdateNotifier() = default;
  virtual void notifyUpdateAvailable() = 0;
};

// Seconds as "hh:mm:ss.mmm", hours not wrapped at 24: 3725.5 gives
// "01:02:05.500". A negative interval gets a "-" before the same digits;
// one that is not a number, or too large to count in whole seconds, a text
// that says so.
std::string formatTimeInterval(double seconds);

// `url` with "beta/" before the feed file's name (the text after the last
// "/"); a text without "/" is answered unchanged.
std::string betaChannelFeedURL(std::string_view url);

class UpdateHelper {
 public:
  class UpdaterDelegate;

  struct Environment {
    // Nothing: the headless stand-in (above).
    std::shared_ptr<UpdateHelperApplication> application;
    // Nothing: no notification, one "UPDATER" line instead.
    std::shared_ptr<UpdateNotifier> notifier;
    // The update dialogs; nothing: none are shown, and an offer waits.
    std::shared_ptr<platform::update::UserDriver> userDriver;
    // Also times the delayed badge; nothing: the main queue.
    std::shared_ptr<platform::update::Scheduler> scheduler;
    // Nothing: QNUserDefaults::shared().
    std::shared_ptr<QNUserDefaults> defaults;
    // The updater's set-up (scheduler and relaunch are filled in when
    // empty; the system version is QNHelper's).
    platform::update::UpdaterConfiguration updater;
    // The names of the user-interface events that hide the Dock tile again
    // (the user's attention, the session's end) go here; nothing: a line of
    // type "UPDATER", which a normal run does not write.
    std::function<void(const std::string&)> sessionEvents;
    bool startUpdater = true;
  };

  static constexpr double kBadgeDelay = 1.5;
  static constexpr std::string_view kLogType = "UPDATER";

  // The run's instance: the first call makes it from `environment` (the
  // application's start-up passes the application's), later ones answer it.
  static std::shared_ptr<UpdateHelper> shared(Environment environment);
  static std::shared_ptr<UpdateHelper> shared();

  UpdateHelper();
  explicit UpdateHelper(Environment environment);
  ~UpdateHelper();
  UpdateHelper(const UpdateHelper&) = delete;
  UpdateHelper& operator=(const UpdateHelper&) = delete;

  std::shared_ptr<UpdateHelperDelegate> delegate() const;
  void setDelegate(std::shared_ptr<UpdateHelperDelegate> delegate);
  bool wantsApplicationRelaunch() const { return _wantsApplicationRelaunch.load(); }
  std::shared_ptr<platform::update::Updater> updater() const { return _updater; }
  std::shared_ptr<platform::update::StandardUpdaterController> updaterController() const { return _updaterController; }

  // What the last check of this run told: none yet, nothing newer, an
  // update, or a failure and its sentence. Kept for a delegate set later
  // (the preferences are made when first opened).
  enum class CheckOutcome { none, upToDate, updateFound, failed };
  struct LastCheck {
    CheckOutcome outcome = CheckOutcome::none;
    std::string failure;  // for failed
  };
  LastCheck lastCheck() const;

  // The feed URL the updater is given: the host bundle's entry, on the beta
  // channel when "DefaultsUpdatesIncludeBetaVersionsKey" is on.
  std::optional<std::string> feedURLString() const;

 private:
  friend class UpdaterDelegate;
  void updateFound(bool handleShowingUpdate, bool userInitiated);
  void hideDockTile(const char* event, bool bringToFront);
  void setLastCheck(CheckOutcome outcome, std::string failure = {});

  Environment _environment;
  mutable std::mutex _mutex;
  std::shared_ptr<UpdateHelperDelegate> _delegate;
  LastCheck _lastCheck;
  std::atomic<bool> _wantsApplicationRelaunch{false};
  std::shared_ptr<UpdaterDelegate> _updaterDelegate;
  std::shared_ptr<platform::update::StandardUpdaterController> _updaterController;
  std::shared_ptr<platform::update::Updater> _updater;
};
