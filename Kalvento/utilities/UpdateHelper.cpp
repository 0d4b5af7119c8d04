/*
 * Puts the updater controller together for the application and relays its events to the wrapper.
 * The constructor fills each empty piece of the Environment with a default and then builds the
 * controller, handing it one UpdaterDelegate object in both delegate roles. That object records
 * each check's outcome under the wrapper's mutex and passes it on to the UpdateHelperDelegate. A
 * scheduled find shows the Dock icon at once, and after kBadgeDelay a badge and a notification.
 * The icon is hidden again when the user attends to the update or the session ends.
 */
#include "Kalvento/utilities/UpdateHelper.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>

#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "platform/bundle/bundle.h"
#include "platform/docktile/docktile.h"
#include "platform/update/installer.h"
#include "qn-utilities/QNHelper.h"

namespace update = platform::update;

namespace {

// The application object when the program runs without one.
class HeadlessApplication : public UpdateHelperApplication {
 public:
  // The badge goes to a DockTile named by the desktop id. Activation and bringing to front do
  // nothing here.
  explicit HeadlessApplication(std::string desktopId) : _tile(std::move(desktopId)) {}
  void setActivationPolicy(ApplicationActivationPolicy) override {}
  void setDockTileBadgeLabel(const std::string& label) override { _tile.setBadgeLabel(label); }
  void bringAppToFront() override {}
  void terminate() override { std::raise(SIGTERM); }

 private:
  platform::docktile::DockTile _tile;
};

// Every method is empty. Nothing is shown, and the reply callbacks passed to showUpdateFound are
// never called, so an offer is left waiting.
class SilentUserDriver : public update::UserDriver {
 public:
  void showUserInitiatedUpdateCheck() override {}
  void showUpdateFound(const update::FeedItem&, const update::UpdateState&, std::function<void()>,
                       std::function<void(update::UpdateChoice)>) override {}
  void showUpdateReleaseNotes(const std::string&) override {}
  void showUpdateReleaseNotesFailedToDownload(const std::string&) override {}
  void showUpdateNotFound() override {}
  void showUpdaterError(const std::string&) override {}
  void showDownloadInitiated(std::function<void()>) override {}
  void showDownloadProgress(uint64_t, uint64_t) override {}
  void showInstallingUpdate() override {}
  void showUpdateInFocus() override {}
  void dismissUpdateInstallation() override {}
};

const char* text(bool value) { return value ? "true" : "false"; }

// Serialises the first calls to shared(), so that concurrent callers get one instance.
std::mutex gSharedMutex;
std::shared_ptr<UpdateHelper> gShared;

}  // namespace

// Example: -1.7 gives magnitude 1.7, whole 1 and milliseconds 700, so the text is "-00:00:01.700".
// -0.0001 rounds to whole 0 and 0 ms, so no "-" is added.
std::string formatTimeInterval(double seconds) {
  if (std::isnan(seconds)) return "not a number";
  // Beyond 2^53 s a double no longer counts whole seconds.
  constexpr double kLargest = 9007199254740992.0;
  // Written as a negated comparison so that infinities are caught too. NaN is already handled
  // above.
  if (!(std::fabs(seconds) < kLargest)) return seconds < 0 ? "more than -2^53 s" : "more than 2^53 s";
  const double magnitude = std::fabs(seconds);
  // Below 2^53 the truncating cast fits in a long long.
  const auto whole = static_cast<long long>(magnitude);
  // The fraction is truncated to milliseconds; the nudge keeps 1.7 from
  // showing as .699 through the binary fraction 0.69999….
  const long long milliseconds =
      std::min(999LL, static_cast<long long>((magnitude - static_cast<double>(whole)) * 1000.0 + 1e-6));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%02lld:%02lld:%02lld.%03lld",
                seconds < 0 && (whole || milliseconds) ? "-" : "", whole / 3600, (whole / 60) % 60, whole % 60,
                milliseconds);
  return buffer;
}

// "a/b/feed.xml" becomes "a/b/beta/feed.xml". A trailing slash gives "a/beta/".
std::string betaChannelFeedURL(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, slash + 1)) + "beta/" + std::string(url.substr(slash + 1));
}

// Answers the updater and its user interface for the wrapper that owns it.
class UpdateHelper::UpdaterDelegate : public update::UpdaterDelegate, public update::UserDriverDelegate {
 public:
  // Keeps a plain reference. The wrapper owns this object through _updaterDelegate.
  explicit UpdaterDelegate(UpdateHelper& helper) : _helper(helper) {}

  std::optional<std::string> feedURLString(update::Updater&) override { return _helper.feedURLString(); }
  // Both relaunch paths set the flag before terminate() runs, so the quit flow can read it.
  void updaterWillRelaunchApplication(update::Updater&) override { _helper._wantsApplicationRelaunch = true; }
  void willInstallUpdate(update::Updater&, const update::FeedItem&) override {
    _helper._wantsApplicationRelaunch = true;
  }
  // The outcome is stored before the delegate hears of it, so a delegate that reads lastCheck()
  // sees the new value. The delegate is fetched under the lock and called outside it.
  void updaterDidNotFindUpdate(update::Updater&) override {
    _helper.setLastCheck(CheckOutcome::upToDate);
    if (auto delegate = _helper.delegate()) delegate->updateHelperDidNotFindUpdate(_helper);
  }
  void didFindValidUpdate(update::Updater&, const update::FeedItem&) override {
    _helper.setLastCheck(CheckOutcome::updateFound);
    if (auto delegate = _helper.delegate()) delegate->updateHelperDidFindUpdate(_helper);
  }
  bool supportsGentleScheduledUpdateReminders() override {
    Logger::log("supportsGentleScheduledUpdateReminders: true", kLogType);
    return true;
  }
  void willScheduleUpdateCheckAfterDelay(update::Updater&, double seconds) override {
    Logger::log("Next update check in " + formatTimeInterval(seconds), kLogType);
  }
  void willHandleShowingUpdate(bool handleShowingUpdate, const update::FeedItem&,
                               const update::UpdateState& state) override {
    _helper.updateFound(handleShowingUpdate, state.userInitiated);
  }
  void didReceiveUserAttentionForUpdate(const update::FeedItem&) override {
    _helper.hideDockTile("didReceiveUserAttentionForUpdate", true);
  }
  void willFinishUpdateSession() override { _helper.hideDockTile("willFinishUpdateSession", false); }

  // Only failures at the check stage become the last check and reach the delegate. Failures at
  // other stages are logged as "ERROR" and go no further.
  void didAbortWithError(update::Updater&, const update::UpdateError& error) override {
    // A check that fails is the network's business; a download that fails
    // its checks is not.
    const bool check = error.stage == update::UpdateError::Stage::check;
    Logger::log(error.message, check ? kLogType : "ERROR");
    if (!check) return;
    _helper.setLastCheck(CheckOutcome::failed, error.message);
    if (auto delegate = _helper.delegate()) delegate->updateHelperDidFailToCheckForUpdates(_helper, error.message);
  }

 private:
  UpdateHelper& _helper;
};

// The default Environment takes effect only if this is the first call.
std::shared_ptr<UpdateHelper> UpdateHelper::shared() { return shared(Environment{}); }

std::shared_ptr<UpdateHelper> UpdateHelper::shared(Environment environment) {
  std::lock_guard lock(gSharedMutex);
  // The environment of any later call is dropped unused.
  if (!gShared) gShared = std::make_shared<UpdateHelper>(std::move(environment));
  return gShared;
}

UpdateHelper::UpdateHelper() : UpdateHelper(Environment{}) {}

// The order matters: defaults are filled before configuration.settings reads them, and application
// before the relaunch lambda captures it.
UpdateHelper::UpdateHelper(Environment environment) : _environment(std::move(environment)) {
  if (!_environment.defaults) _environment.defaults = QNUserDefaults::shared();
  if (!_environment.scheduler) _environment.scheduler = update::mainQueueScheduler();
  if (!_environment.userDriver) _environment.userDriver = std::make_shared<SilentUserDriver>();
  if (!_environment.application) {
    const auto main = platform::bundle::mainBundle();
    const auto identifier = main ? main->bundleIdentifier() : std::nullopt;
    // Without a main bundle or its identifier, the fixed id names the Dock tile.
    _environment.application = std::make_shared<HeadlessApplication>(identifier.value_or("de.quorvantis.kalvento"));
  }
  if (!_environment.sessionEvents)
    _environment.sessionEvents = [](const std::string& event) { Logger::log(event, kLogType); };
  // Fields already set in the given configuration win over the environment's scheduler and the
  // defaults' store.
  update::UpdaterConfiguration configuration = _environment.updater;
  if (!configuration.scheduler) configuration.scheduler = _environment.scheduler;
  if (!configuration.settings) configuration.settings = _environment.defaults->sharedStore();
  if (!configuration.systemVersion) configuration.systemVersion = [] { return QNHelper::macOSVersion(); };
  if (!configuration.relaunch) {
    // The application is captured by value, so the relaunch keeps it alive. A bundle without an
    // executable throws before anything is arranged; otherwise the relaunch is tied to this pid
    // and then the application quits.
    configuration.relaunch = [application = _environment.application](const std::filesystem::path& bundle) {
      const auto executable = update::bundleExecutable(bundle);
      if (!executable) throw std::runtime_error("the new bundle names no executable");
      update::relaunchWhenProcessEnds(::getpid(), {executable->string()});
      application->terminate();
    };
  }
  // Made before the controller, which takes it as both updater delegate and user-driver delegate.
  _updaterDelegate = std::make_shared<UpdaterDelegate>(*this);
  _updaterController = std::make_shared<update::StandardUpdaterController>(
      _environment.startUpdater, std::move(configuration), _environment.userDriver, _updaterDelegate, _updaterDelegate);
  _updater = _updaterController->updater();
}

UpdateHelper::~UpdateHelper() = default;

// Returns a copy, so callers invoke the delegate without holding _mutex.
std::shared_ptr<UpdateHelperDelegate> UpdateHelper::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate;
}

void UpdateHelper::setDelegate(std::shared_ptr<UpdateHelperDelegate> delegate) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(delegate);
}

UpdateHelper::LastCheck UpdateHelper::lastCheck() const {
  std::lock_guard lock(_mutex);
  return _lastCheck;
}

void UpdateHelper::setLastCheck(CheckOutcome outcome, std::string failure) {
  std::lock_guard lock(_mutex);
  _lastCheck = {outcome, std::move(failure)};
}

// Without an updater the bundle is opened at an empty path. The beta rewrite applies only when a
// URL was found.
std::optional<std::string> UpdateHelper::feedURLString() const {
  const platform::bundle::Bundle host(_updater ? _updater->hostBundle() : std::filesystem::path());
  std::optional<std::string> url = host.stringForInfoKey(update::Updater::kFeedURLKey);
  if (url && _environment.defaults->updatesIncludeBetaVersions()) url = betaChannelFeedURL(*url);
  return url;
}

// A user-initiated find shows no icon, badge or notification; only scheduled finds do.
void UpdateHelper::updateFound(bool handleShowingUpdate, bool userInitiated) {
  Logger::log(std::string("willHandleShowingUpdate: handleShowingUpdate ") + text(handleShowingUpdate) +
                  ", userInitiated " + text(userInitiated),
              kLogType);
  if (!userInitiated) {
    _environment.application->setActivationPolicy(ApplicationActivationPolicy::regular);
    // The delayed block captures this raw. The weak pointer makes it return early once the
    // delegate object is gone.
    std::weak_ptr<UpdaterDelegate> alive = _updaterDelegate;
    _environment.scheduler->after(platform::dispatch::seconds(kBadgeDelay), [this, alive] {
      const auto keep = alive.lock();
      if (!keep) return;
      _environment.application->setDockTileBadgeLabel("1");
      if (_environment.notifier) {
        _environment.notifier->notifyUpdateAvailable();
      } else {
        Logger::log("No notifier for the update-available notification", kLogType);
      }
    });
  }
  // When the driver does not show the update itself, a check is started through the controller.
  if (!handleShowingUpdate) _updaterController->checkForUpdates();
}

// Clears the badge and, unless the user keeps a Dock icon, returns to the accessory policy. Only
// the user's attention brings the application forward.
void UpdateHelper::hideDockTile(const char* event, bool bringToFront) {
  _environment.sessionEvents(event);
  _environment.application->setDockTileBadgeLabel("");
  if (!_environment.defaults->showDockIcon())
    _environment.application->setActivationPolicy(ApplicationActivationPolicy::accessory);
  if (bringToFront) _environment.application->bringAppToFront();
}
