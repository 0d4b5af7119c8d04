/*
 * Runs update sessions. A session checks a feed in the background and picks the newest item the
 * system can run. It offers that item through the user driver, then downloads, verifies and stages
 * the archive, swaps it in and relaunches. At most one Session exists at a time, each with a new
 * id. Results posted back to the main queue by worker threads or the user driver are dropped
 * unless that id still matches the current session. Workers hold only a weak_ptr to the Updater.
 * Sessions end through fail() or finish().
 */
#include "platform/update/updater.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/bundle/bundle.h"
#include "platform/update/installer.h"
#include "platform/update/version.h"
#include "platform/url/url.h"

namespace platform::update {
namespace fs = std::filesystem;

// Phase moves from checking to found to downloading to installing; shown and attentionGiven keep
// the offer from being shown or reported twice.
struct Updater::Session {
  enum class Phase { checking, found, downloading, installing };
  uint64_t id;
  bool userInitiated;
  Phase phase = Phase::checking;
  std::string feedURL;
  FeedItem item;
  bool shown = false;
  bool attentionGiven = false;
  // Shared with the download's worker, progress callback and cancel button, so they can read it
  // after the session is gone.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Caps passed as maxBodyBytes when loading the feed and the release notes.
constexpr size_t kMaxFeedBytes = 1u << 20;
constexpr size_t kMaxReleaseNotesBytes = 1u << 20;

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Why the enclosure of `item` may not be downloaded; nothing when it may.
std::optional<std::string> enclosureRefusal(const FeedItem& item, const std::string& feedURL, uint64_t maxBytes) {
  if (!item.enclosure) return "it has no download";
  const Enclosure& e = *item.enclosure;
  std::string why;
  if (!url::isAllowed(e.url, &why)) return "its download address " + e.url + " is refused: " + why;
  const auto download = url::components(e.url);
  const auto feed = url::components(feedURL);
  // Plain http is allowed for a download only when the feed itself was fetched over http from the
  // same host. An https download always passes this step.
  if (download->scheme == "http" && !(feed && feed->scheme == "http" && feed->host == download->host))
    return "its download address " + e.url + " is refused: plain http only from the feed's own host";
  // A zero length is refused as well as one over the configured archive cap.
  if (e.length == 0 || e.length > maxBytes)
    return "its download length " + std::to_string(e.length) + " is not allowed";
  // An absent type is accepted; only a named type other than kArchiveType is refused.
  if (!e.type.empty() && e.type != kArchiveType) return "its download is of the unknown type " + e.type;
  if (e.edSignature.empty()) return "it is not signed";
  return std::nullopt;
}

template <class Work>
void onMainQueue(std::weak_ptr<Updater> weak, Work work) {
  // The work runs only if the Updater is still alive when the block reaches the main queue.
  dispatch::mainQueue()->async([weak = std::move(weak), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

}  // namespace

std::shared_ptr<Updater> Updater::create(UpdaterConfiguration configuration, std::shared_ptr<UserDriver> userDriver,
                                         std::weak_ptr<UpdaterDelegate> delegate,
                                         std::weak_ptr<UserDriverDelegate> userDriverDelegate) {
  // The methods below use weak_from_this(), which needs the Updater owned by a shared_ptr;
  // create() provides that.
  return std::shared_ptr<Updater>(
      new Updater(std::move(configuration), std::move(userDriver), std::move(delegate), std::move(userDriverDelegate)));
}

Updater::Updater(UpdaterConfiguration configuration, std::shared_ptr<UserDriver> userDriver,
                 std::weak_ptr<UpdaterDelegate> delegate, std::weak_ptr<UserDriverDelegate> userDriverDelegate)
    : _configuration(std::move(configuration)),
      _userDriver(std::move(userDriver)),
      _delegate(std::move(delegate)),
      _userDriverDelegate(std::move(userDriverDelegate)) {
  _hostBundle = _configuration.hostBundle;
  if (_hostBundle.empty()) {
    // With no host bundle configured, the main bundle's path is used, or the path stays empty if
    // there is none.
    if (auto main = bundle::mainBundle()) _hostBundle = main->bundlePath();
  }
  _settings = _configuration.settings ? _configuration.settings : defaults::UserDefaults::standard();
  _scheduler = _configuration.scheduler ? _configuration.scheduler : mainQueueScheduler();
}

Updater::~Updater() {
  // Drops the pending check and marks any live session cancelled, so a running download's progress
  // callback returns false.
  if (_cancelScheduled) _cancelScheduled();
  if (_session) _session->cancelled->store(true);
}

void Updater::start() {
  if (!_configuration.automaticallyChecksForUpdates) return;
  dispatch::Duration delay = _configuration.launchDelay;
  if (const auto last = lastUpdateCheckDate()) {
    // Compares seconds since the reference date. With a 24h interval, a last check 20h ago and a
    // 30s launch delay, the delay becomes max(30s, 4h) = 4h.
    const auto since = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(
        cf::Date::from(_scheduler->now()).secondsSinceReferenceDate - last->secondsSinceReferenceDate));
    // A last check in the future (the clock was set back) counts as due.
    if (since >= dispatch::Duration::zero() && since < _configuration.checkInterval)
      delay = std::max(delay, _configuration.checkInterval - since);
  }
  scheduleNext(delay);
}

void Updater::checkForUpdates() { check(true); }

void Updater::checkForUpdatesInBackground() { check(false); }

std::optional<cf::Date> Updater::lastUpdateCheckDate() const { return _settings->dateForKey(kLastCheckDateKey); }

std::optional<cf::Date> Updater::lastSuccessfulUpdateCheckDate() const {
  return _settings->dateForKey(kLastSuccessfulCheckDateKey);
}

std::optional<std::string> Updater::feedURLString() {
  if (auto delegate = _delegate.lock()) {
    if (auto answer = delegate->feedURLString(*this)) return answer;
  }
  return bundle::Bundle(_hostBundle).stringForInfoKey(kFeedURLKey);
}

std::string Updater::settingString(std::string_view key) const { return _settings->stringForKey(key).value_or(""); }

void Updater::scheduleNext(dispatch::Duration delay) {
  if (!_configuration.automaticallyChecksForUpdates) return;
  // Replaces any pending check, so at most one is scheduled at a time.
  if (_cancelScheduled) _cancelScheduled();
  if (auto delegate = _delegate.lock())
    delegate->willScheduleUpdateCheckAfterDelay(*this, std::chrono::duration<double>(delay).count());
  // Holds the Updater weakly, so a scheduled check neither keeps it alive nor runs after it is
  // gone.
  _cancelScheduled = _scheduler->after(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkForUpdatesInBackground();
  });
}

void Updater::check(bool userInitiated) {
  if (_session) {
    // While a session is open, a user check either shows an offer that was held back or brings the
    // open UI forward. A scheduled check only reschedules.
    if (userInitiated && _session->phase == Session::Phase::found && !_session->shown) {
      present();
    } else if (userInitiated) {
      _userDriver->showUpdateInFocus();
    } else {
      scheduleNext(_configuration.checkInterval);
    }
    return;
  }
  // Each session gets a fresh id, so results from an earlier session no longer match.
  _session = std::make_unique<Session>(Session{++_lastSessionId, userInitiated});
  if (userInitiated) _userDriver->showUserInitiatedUpdateCheck();
  const auto feedURL = feedURLString();
  std::string why;
  if (!feedURL || feedURL->empty()) {
    // Said for the user, who cannot add a feed: what is missing and what it means.
    const auto name = bundle::Bundle(_hostBundle).stringForInfoKey("CFBundleName");
    fail(UpdateError::Stage::check,
         "Update check failed: this copy of " + (name && !name->empty() ? *name : std::string("the application")) +
             " was built without an update address, so it cannot look for new versions.",
         userInitiated);
    return;
  }
  if (!url::isAllowed(*feedURL, &why)) {
    fail(UpdateError::Stage::check, "Update check failed: the feed address " + *feedURL + " is refused: " + why + ".",
         userInitiated);
    return;
  }
  _session->feedURL = *feedURL;
  const bundle::Bundle host(_hostBundle);
  url::Request request{.url = *feedURL, .timeout = _configuration.feedTimeout, .maxBodyBytes = kMaxFeedBytes};
  // The user agent is the bundle name and short version, with fixed fallbacks when either is
  // missing.
  request.userAgent = host.stringForInfoKey("CFBundleName").value_or("Kalvento") + "/" +
                      host.stringForInfoKey("CFBundleShortVersionString").value_or("0");
  dispatch::globalQueue(dispatch::QoS::utility)
      ->async([weak = weak_from_this(), id = _session->id, request = std::move(request)] {
        url::Response response = url::load(request);
        onMainQueue(weak, [id, url = request.url, response = std::move(response)](Updater& self) {
          self.didLoadFeed(id, url, response.statusCode, response.error, text(response.body));
        });
      });
}

// Returns the offer, or nothing with `problem` set on failure, or nothing with `problem` empty
// when there is simply no newer version.
std::optional<FeedItem> Updater::offerIn(const std::string& feedURL, long status, const std::string& error,
                                         const std::string& body, bool userInitiated, std::string& problem) const {
  if (!error.empty()) {
    problem = "Update check failed: " + error + ".";
    return std::nullopt;
  }
  if (status != 200) {
    problem = "Update check failed: the feed " + feedURL + " answered " + std::to_string(status) + ".";
    return std::nullopt;
  }
  Feed feed;
  try {
    feed = parseFeed(body);
  } catch (const FeedError& e) {
    problem = std::string("Update check failed: ") + e.what() + ".";
    return std::nullopt;
  }
  const bundle::Bundle host(_hostBundle);
  const auto installed = host.stringForInfoKey("CFBundleVersion");
  if (!installed) {
    problem = "Update check failed: the installed application has no version.";
    return std::nullopt;
  }
  // Without a system version, items are not filtered by minimum system version.
  const std::string system = _configuration.systemVersion ? _configuration.systemVersion() : "";
  const FeedItem* best = nullptr;
  for (const FeedItem& item : feed.items) {
    // Skips items needing a newer system: a minimum of 14.0 on system 13.6 is skipped.
    if (!system.empty() && !item.minimumSystemVersion.empty() && compareVersions(item.minimumSystemVersion, system) > 0)
      continue;
    // Strictly greater, so among equal versions the first item in the feed wins.
    if (!best || compareVersions(item.version, best->version) > 0) best = &item;
  }
  // A skipped version hides the offer only on scheduled checks, matched by exact string; a user
  // check still offers it.
  if (!best || compareVersions(best->version, *installed) <= 0 ||
      (!userInitiated && best->version == settingString(kSkippedVersionKey)))
    return std::nullopt;
  if (auto why = enclosureRefusal(*best, feedURL, _configuration.maxArchiveBytes)) {
    problem = "Update check failed: version " + best->displayVersion() + " cannot be installed: " + *why + ".";
    return std::nullopt;
  }
  if (host.stringForInfoKey(kPublicKeyKey).value_or("").empty()) {
    problem = "Update check failed: the application has no public key to check updates with.";
    return std::nullopt;
  }
  FeedItem offer = *best;
  // A refused release-notes address drops only the notes, not the offer.
  if (!offer.releaseNotesLink.empty() && !url::isAllowed(offer.releaseNotesLink)) offer.releaseNotesLink.clear();
  return offer;
}

void Updater::didLoadFeed(uint64_t id, const std::string& feedURL, long status, std::string error, std::string body) {
  // A result from an ended or replaced session is ignored.
  if (!_session || _session->id != id) return;
  const bool user = _session->userInitiated;
  // The check date is stored for every answered check, failed or not; the successful date only
  // after offerIn finds no problem.
  _settings->setObject(kLastCheckDateKey, cf::Date::from(_scheduler->now()));
  _settings->synchronize();

  // The delegate hears of the outcome, then of the next check, then (for a
  // find) of the showing.
  std::string problem;
  const std::optional<FeedItem> offer = offerIn(feedURL, status, error, body, user, problem);
  if (!problem.empty()) {
    // Scheduled before fail() so the next check is set even though this session ends.
    scheduleNext(_configuration.checkInterval);
    return fail(UpdateError::Stage::check, problem, user);
  }
  _settings->setObject(kLastSuccessfulCheckDateKey, cf::Date::from(_scheduler->now()));
  _settings->synchronize();
  if (!offer) {
    if (auto delegate = _delegate.lock()) delegate->updaterDidNotFindUpdate(*this);
    scheduleNext(_configuration.checkInterval);
    if (user) _userDriver->showUpdateNotFound();
    return finish();
  }
  _session->item = *offer;
  _session->phase = Session::Phase::found;
  if (auto delegate = _delegate.lock()) delegate->didFindValidUpdate(*this, *offer);
  auto userDriverDelegate = _userDriverDelegate.lock();
  // Gentle means a scheduled check whose user driver delegate supports gentle reminders. The offer
  // is then not presented here; it waits, found and unshown, until a user check calls present().
  const bool gentle = !user && userDriverDelegate && userDriverDelegate->supportsGentleScheduledUpdateReminders();
  scheduleNext(_configuration.checkInterval);
  if (userDriverDelegate) userDriverDelegate->willHandleShowingUpdate(!gentle, *offer, UpdateState{user});
  // The delegate may have shown it already (checkForUpdates) or ended it.
  if (!gentle && _session && _session->id == id && !_session->shown) present();
}

void Updater::present() {
  // Set before the driver is called, since the driver may reply before showUpdateFound returns.
  _session->shown = true;
  const uint64_t id = _session->id;
  const bool user = _session->userInitiated;
  std::weak_ptr<Updater> weak = weak_from_this();
  _userDriver->showUpdateFound(
      _session->item, UpdateState{user},
      [weak, id] {
        // Driver callbacks may come from any thread; each hops to the main queue, then goes
        // through the weak pointer and the session id check.
        dispatch::onMain([weak, id] {
          if (auto self = weak.lock()) self->giveAttention(id);
        });
      },
      [weak, id](UpdateChoice choice) {
        dispatch::onMain([weak, id, choice] {
          if (auto self = weak.lock()) self->didChoose(id, choice);
        });
      });
  // The user may have answered at once.
  if (!_session || _session->id != id || _session->phase != Session::Phase::found) return;
  // Showing an offer the user asked for counts as their attention.
  if (user) giveAttention(id);
  loadReleaseNotes();
}

void Updater::loadReleaseNotes() {
  // Without a notes address, nothing is loaded and the driver gets no notes call.
  if (!_session || _session->item.releaseNotesLink.empty()) return;
  url::Request request{.url = _session->item.releaseNotesLink,
                       .timeout = _configuration.feedTimeout,
                       .maxBodyBytes = kMaxReleaseNotesBytes};
  dispatch::globalQueue(dispatch::QoS::utility)
      ->async([weak = weak_from_this(), id = _session->id, request = std::move(request)] {
        url::Response response = url::load(request);
        onMainQueue(weak, [id, response = std::move(response)](Updater& self) {
          // Notes arriving after the user chose, or after the session ended, are dropped.
          if (!self._session || self._session->id != id || self._session->phase != Session::Phase::found) return;
          if (response.ok()) {
            self._userDriver->showUpdateReleaseNotes(text(response.body));
          } else {
            self._userDriver->showUpdateReleaseNotesFailedToDownload(
                response.completed() ? "the server answered " + std::to_string(response.statusCode) : response.error);
          }
        });
      });
}

void Updater::giveAttention(uint64_t id) {
  // Attention is reported at most once per session.
  if (!_session || _session->id != id || _session->attentionGiven) return;
  _session->attentionGiven = true;
  if (auto userDriverDelegate = _userDriverDelegate.lock())
    userDriverDelegate->didReceiveUserAttentionForUpdate(_session->item);
}

void Updater::didChoose(uint64_t id, UpdateChoice choice) {
  if (!_session || _session->id != id || _session->phase != Session::Phase::found) return;
  // Any choice implies the user's attention, so it is reported first if not yet done.
  giveAttention(id);
  // Checked again because the delegate called by giveAttention may have ended the session.
  if (!_session || _session->id != id) return;
  switch (choice) {
    case UpdateChoice::skip:
      // Stores the exact version string that offerIn compares on later scheduled checks.
      _settings->setObject(kSkippedVersionKey, cf::Value(_session->item.version));
      _settings->synchronize();
      return finish();
    case UpdateChoice::remindLater: return finish();
    case UpdateChoice::install: return download();
  }
}

void Updater::download() {
  // Leaving `found` makes any later choice or notes result for this session be ignored.
  _session->phase = Session::Phase::downloading;
  const uint64_t id = _session->id;
  const auto cancelled = _session->cancelled;
  std::weak_ptr<Updater> weak = weak_from_this();
  // Cancel only sets the flag. The progress callback then returns false, and the failure that
  // follows ends the session quietly.
  _userDriver->showDownloadInitiated([cancelled] { cancelled->store(true); });

  const Enclosure enclosure = *_session->item.enclosure;
  url::Request request{.url = enclosure.url,
                       .timeout = _configuration.downloadTimeout,
                       .maxBodyBytes = static_cast<size_t>(enclosure.length)};
  auto reported = std::make_shared<uint64_t>(0);
  request.progress = [weak, id, cancelled, reported, length = enclosure.length](uint64_t received, uint64_t) {
    if (cancelled->load()) return false;
    // Progress is posted to the main queue only when the received count changes.
    if (received != *reported) {
      *reported = received;
      onMainQueue(weak, [id, received, length](Updater& self) {
        if (self._session && self._session->id == id && self._session->phase == Session::Phase::downloading)
          self._userDriver->showDownloadProgress(received, length);
      });
    }
    return true;
  };
  // The public key is read here, on the main thread, and copied into the worker.
  const std::string publicKey = bundle::Bundle(_hostBundle).stringForInfoKey(kPublicKeyKey).value_or("");
  dispatch::globalQueue(dispatch::QoS::utility)
      ->async([weak, id, cancelled, request = std::move(request), enclosure, publicKey, host = _hostBundle,
               version = _session->item.version] {
        using Stage = UpdateError::Stage;
        auto report = [&](Stage stage, std::string message) {
          onMainQueue(weak, [id, stage, message = std::move(message)](Updater& self) {
            if (!self._session || self._session->id != id) return;
            // A download failure after the user cancelled ends the session without an error.
            // Verification and installation failures are always shown.
            if (stage == Stage::download && self._session->cancelled->load()) return self.finish();
            self.fail(stage, std::move(message), true);
          });
        };
        url::Response response = url::load(request);
        if (!response.completed()) return report(Stage::download, "Download failed: " + response.error + ".");
        if (response.statusCode != 200)
          return report(Stage::download,
                        "Download failed: " + request.url + " answered " + std::to_string(response.statusCode) + ".");
        try {
          // verifyArchive throws InstallError when the body does not match the enclosure and
          // public key; that stage is reported as verification.
          verifyArchive(response.body, enclosure, publicKey);
        } catch (const InstallError& e) {
          return report(Stage::verification, std::string("The update was not installed: ") + e.what() + ".");
        }
        std::shared_ptr<StagedUpdate> staged;
        try {
          // Any exception while staging is reported as an installation failure.
          staged = std::make_shared<StagedUpdate>(response.body, host, version);
        } catch (const std::exception& e) {
          return report(Stage::installation, std::string("The update was not installed: ") + e.what() + ".");
        }
        // Moved, not copied: a reference left here, on a thread that may run
        // late, would keep the old bundle past the relaunch.
        onMainQueue(weak,
                    [id, staged = std::move(staged)](Updater& self) mutable { self.install(id, std::move(staged)); });
      });
}

namespace {

// Removing a bundle may take a while: not on the main thread.
void removeInBackground(std::shared_ptr<StagedUpdate> staged) {
  // The last reference is released on a background queue, so the staged bundle is removed there.
  dispatch::globalQueue(dispatch::QoS::background)->async([staged = std::move(staged)]() mutable { staged.reset(); });
}

}  // namespace

void Updater::install(uint64_t id, std::shared_ptr<StagedUpdate> staged) {
  // A stale or cancelled result is discarded. The session is finished only if it is still this
  // one.
  if (!_session || _session->id != id || _session->cancelled->load()) {
    removeInBackground(std::move(staged));
    if (_session && _session->id == id) finish();
    return;
  }
  _session->phase = Session::Phase::installing;
  const FeedItem item = _session->item;
  _userDriver->showInstallingUpdate();
  if (auto delegate = _delegate.lock()) {
    // The delegate hears of the relaunch and the install before the swap, and before any install
    // error.
    delegate->updaterWillRelaunchApplication(*this);
    delegate->willInstallUpdate(*this, item);
  }
  try {
    staged->swapIn();
  } catch (const InstallError& e) {
    removeInBackground(std::move(staged));
    return fail(UpdateError::Stage::installation, std::string("The update was not installed: ") + e.what() + ".", true);
  }
  // The relaunch may end this process at once, so the old bundle is removed
  // and the session finished before it.
  dispatch::globalQueue(dispatch::QoS::utility)
      ->async([weak = weak_from_this(), id, staged = std::move(staged)]() mutable {
        staged.reset();
        // Relaunch is posted only after the staged update has been released.
        onMainQueue(weak, [id](Updater& self) { self.relaunch(id); });
      });
}

void Updater::relaunch(uint64_t id) {
  if (!_session || _session->id != id) return;
  // The session is finished before relaunching, so no session is left open if the process ends at
  // once.
  finish();
  try {
    if (_configuration.relaunch) {
      // A configured relaunch function replaces the default of starting the bundle's executable
      // when this process ends.
      _configuration.relaunch(_hostBundle);
    } else {
      const auto executable = bundleExecutable(_hostBundle);
      if (!executable) throw std::runtime_error("the new bundle names no executable");
      // Given this process's id and the new bundle's executable path.
      relaunchWhenProcessEnds(::getpid(), {executable->string()});
    }
  } catch (const std::exception& e) {
    // The session is over; the error is told all the same.
    const UpdateError error{
        UpdateError::Stage::installation,
        std::string("The update was installed, but the application could not be started again: ") + e.what() + "."};
    if (auto delegate = _delegate.lock()) delegate->didAbortWithError(*this, error);
    _userDriver->showUpdaterError(error.message);
  }
}

// The delegate hears of the error first, then the user driver if asked, and finish() ends the
// session last.
void Updater::fail(UpdateError::Stage stage, std::string message, bool show) {
  const UpdateError error{stage, std::move(message)};
  if (auto delegate = _delegate.lock()) delegate->didAbortWithError(*this, error);
  if (show) _userDriver->showUpdaterError(error.message);
  finish();
}

void Updater::finish() {
  // Calling finish() with no session does nothing, so the user driver is dismissed once per
  // session.
  if (!_session) return;
  // Reset before the callbacks, so a callback that starts a new check finds no session open.
  _session.reset();
  _userDriver->dismissUpdateInstallation();
  if (auto userDriverDelegate = _userDriverDelegate.lock()) userDriverDelegate->willFinishUpdateSession();
}

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterConfiguration configuration,
                                                     std::shared_ptr<UserDriver> userDriver,
                                                     std::weak_ptr<UpdaterDelegate> updaterDelegate,
                                                     std::weak_ptr<UserDriverDelegate> userDriverDelegate)
    : _updater(Updater::create(std::move(configuration), std::move(userDriver), std::move(updaterDelegate),
                               std::move(userDriverDelegate))) {
  if (startingUpdater) startUpdater();
}

void StandardUpdaterController::startUpdater() {
  // Later calls do nothing, so start() and its scheduling run only once per controller.
  if (_started) return;
  _started = true;
  _updater->start();
}

}  // namespace platform::update
