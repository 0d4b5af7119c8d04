// The software updater: checks the application's feed (scheduled and when the
// user asks), offers a newer release through a user driver, downloads it,
// checks its Ed25519 signature, swaps the new bundle in and relaunches.
//
// Threads: every public call, every delegate call and every user-driver call
// is made on the main thread; loading, checking and unpacking run on a
// background queue and come back to the main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cf/value.h"
#include "platform/defaults/defaults.h"
#include "platform/update/feed.h"
#include "platform/update/scheduler.h"

namespace platform::update {

class Updater;
class StagedUpdate;

struct UpdateError {
  enum class Stage { check, download, verification, installation };
  Stage stage;
  std::string message;  // a whole sentence: what failed and why
};

struct UpdateState {
  bool userInitiated = false;  // the user asked for this check
};

enum class UpdateChoice { install, remindLater, skip };

// What the user sees. The application's user interface implements it; every
// call comes on the main thread and must return without waiting for the
// user (answers come through the callbacks, on the main thread).
class UserDriver {
 public:
  virtual ~UserDriver() = default;
  // A check the user asked for has started.
  virtual void showUserInitiatedUpdateCheck() = 0;
  // "A new version is available": the item's display version, its release
  // notes (showUpdateReleaseNotes follows once they are loaded), and the
  // buttons Install, Remind Me Later and Skip This Version. `attention`:
  // call it when the user turns to the update (the window is activated or
  // clicked); `reply`: call it once with the choice. For a check the user
  // started the updater counts the showing itself as attention.
  virtual void showUpdateFound(const FeedItem& item, const UpdateState& state, std::function<void()> attention,
                               std::function<void(UpdateChoice)> reply) = 0;
  virtual void showUpdateReleaseNotes(const std::string& html) = 0;
  virtual void showUpdateReleaseNotesFailedToDownload(const std::string& why) = 0;
  // Only for a check the user started.
  virtual void showUpdateNotFound() = 0;
  virtual void showUpdaterError(const std::string& message) = 0;
  // Progress while downloading; `cancel` stops the download.
  virtual void showDownloadInitiated(std::function<void()> cancel) = 0;
  virtual void showDownloadProgress(uint64_t received, uint64_t expected) = 0;
  virtual void showInstallingUpdate() = 0;
  // The user asked again while an update is shown or downloading.
  virtual void showUpdateInFocus() = 0;
  // The session is over: close the progress and update windows.
  virtual void dismissUpdateInstallation() = 0;
};

// The updater's delegate and (below) that of its user interface. A session
// calls them in the order they are declared in, as far as a session can:
// feedURLString; updaterDidNotFindUpdate or didFindValidUpdate;
// supportsGentleScheduledUpdateReminders (a scheduled find);
// willScheduleUpdateCheckAfterDelay; willHandleShowingUpdate;
// didReceiveUserAttentionForUpdate; after Install, only then,
// updaterWillRelaunchApplication and willInstallUpdate just before the swap;
// last willFinishUpdateSession (after an install: once the old bundle is
// removed, before the relaunch). didAbortWithError ends a failed session; a
// relaunch that fails is told after the session's end.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // Nothing: the bundle's Info.plist entry kFeedURLKey.
  virtual std::optional<std::string> feedURLString(Updater& /*updater*/) { return std::nullopt; }
  virtual void updaterWillRelaunchApplication(Updater& /*updater*/) {}
  virtual void willInstallUpdate(Updater& /*updater*/, const FeedItem& /*item*/) {}
  virtual void updaterDidNotFindUpdate(Updater& /*updater*/) {}
  virtual void didFindValidUpdate(Updater& /*updater*/, const FeedItem& /*item*/) {}
  virtual void willScheduleUpdateCheckAfterDelay(Updater& /*updater*/, double /*seconds*/) {}
  // Why a check, download, verification or installation failed; the
  // installed bundle is as it was.
  virtual void didAbortWithError(Updater& /*updater*/, const UpdateError& /*error*/) {}
};

// The delegate of the updater's standard user interface.
class UserDriverDelegate {
 public:
  virtual ~UserDriverDelegate() = default;
  // Yes: an update a scheduled check finds is not put in front of the user
  // at once (willHandleShowingUpdate gets false); the delegate draws
  // attention to it and asks Updater::checkForUpdates to show it.
  virtual bool supportsGentleScheduledUpdateReminders() { return false; }
  virtual void willHandleShowingUpdate(bool /*handleShowingUpdate*/, const FeedItem& /*item*/,
                                       const UpdateState& /*state*/) {}
  virtual void didReceiveUserAttentionForUpdate(const FeedItem& /*item*/) {}
  virtual void willFinishUpdateSession() {}
};

struct UpdaterConfiguration {
  // The installed bundle; empty: the main bundle's.
  std::filesystem::path hostBundle;
  // Where the date of the last check and a skipped version are kept;
  // nothing: UserDefaults::standard().
  std::shared_ptr<defaults::UserDefaults> settings;
  // Nothing: mainQueueScheduler().
  std::shared_ptr<Scheduler> scheduler;
  // The running system's version, compared with an item's minimum system
  // version; not set: not compared.
  std::function<std::string()> systemVersion;
  // The first scheduled check this long after start() when none was made
  // within checkInterval, then one every checkInterval.
  dispatch::Duration launchDelay = std::chrono::seconds(30);
  dispatch::Duration checkInterval = std::chrono::hours(24);
  bool automaticallyChecksForUpdates = true;
  dispatch::Duration feedTimeout = std::chrono::seconds(30);
  dispatch::Duration downloadTimeout = std::chrono::minutes(10);
  uint64_t maxArchiveBytes = 512ull << 20;
  // After the swap, with the installed bundle's path (now the new version);
  // nothing: relaunchWhenProcessEnds(getpid(), the new executable). It runs
  // once the old bundle is removed and the session has finished, so it may
  // end the process.
  std::function<void(const std::filesystem::path&)> relaunch;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static constexpr std::string_view kFeedURLKey = "KalventoUpdateFeedURL";
  static constexpr std::string_view kPublicKeyKey = "KalventoUpdatePublicKey";
  static constexpr std::string_view kLastCheckDateKey = "KalventoUpdateLastCheckDate";
  // Only checks that could tell whether there is an update.
  static constexpr std::string_view kLastSuccessfulCheckDateKey = "KalventoUpdateLastSuccessfulCheckDate";
  static constexpr std::string_view kSkippedVersionKey = "KalventoUpdateSkippedVersion";

  // Delegates are held weakly.
  static std::shared_ptr<Updater> create(UpdaterConfiguration configuration, std::shared_ptr<UserDriver> userDriver,
                                         std::weak_ptr<UpdaterDelegate> delegate,
                                         std::weak_ptr<UserDriverDelegate> userDriverDelegate);
  ~Updater();

  // Schedules the checks (when automaticallyChecksForUpdates).
  void start();
  // The check the user asks for: shows what it finds, including nothing
  // newer and errors; shows a found update that waits (gentle reminder).
  void checkForUpdates();
  // A check without the user: finds nothing silently, skips a skipped
  // version. What the schedule runs.
  void checkForUpdatesInBackground();

  // The last check that loaded the feed (it paces the schedule).
  std::optional<cf::Date> lastUpdateCheckDate() const;
  // The last check that could tell whether there is an update.
  std::optional<cf::Date> lastSuccessfulUpdateCheckDate() const;
  bool sessionInProgress() const { return _session != nullptr; }
  // The delegate's answer, else the bundle's entry; nothing when neither.
  std::optional<std::string> feedURLString();
  const std::filesystem::path& hostBundle() const { return _hostBundle; }

 private:
  struct Session;
  Updater(UpdaterConfiguration configuration, std::shared_ptr<UserDriver> userDriver,
          std::weak_ptr<UpdaterDelegate> delegate, std::weak_ptr<UserDriverDelegate> userDriverDelegate);

  void check(bool userInitiated);
  void didLoadFeed(uint64_t id, const std::string& feedURL, long status, std::string error, std::string body);
  // The release to offer; nothing when none is newer, or with `problem` set
  // when the check failed.
  std::optional<FeedItem> offerIn(const std::string& feedURL, long status, const std::string& error,
                                  const std::string& body, bool userInitiated, std::string& problem) const;
  void present();
  void didChoose(uint64_t id, UpdateChoice choice);
  void giveAttention(uint64_t id);
  void download();
  void install(uint64_t id, std::shared_ptr<StagedUpdate> staged);
  void relaunch(uint64_t id);
  void fail(UpdateError::Stage stage, std::string message, bool show);
  void finish();
  void scheduleNext(dispatch::Duration delay);
  void loadReleaseNotes();
  std::string settingString(std::string_view key) const;

  UpdaterConfiguration _configuration;
  std::filesystem::path _hostBundle;
  std::shared_ptr<defaults::UserDefaults> _settings;
  std::shared_ptr<Scheduler> _scheduler;
  std::shared_ptr<UserDriver> _userDriver;
  std::weak_ptr<UpdaterDelegate> _delegate;
  std::weak_ptr<UserDriverDelegate> _userDriverDelegate;
  Scheduler::Cancel _cancelScheduled;
  std::unique_ptr<Session> _session;
  uint64_t _lastSessionId = 0;
};

// The updater with the standard user interface, started at once or later:
// what the application keeps.
class StandardUpdaterController {
 public:
  StandardUpdaterController(bool startingUpdater, UpdaterConfiguration configuration,
                            std::shared_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> updaterDelegate,
                            std::weak_ptr<UserDriverDelegate> userDriverDelegate);
  const std::shared_ptr<Updater>& updater() const { return _updater; }
  void startUpdater();
  // The menu action: a check the user started.
  void checkForUpdates() { _updater->checkForUpdates(); }

 private:
  std::shared_ptr<Updater> _updater;
  bool _started = false;
};

}  // namespace platform::update
