/*
 * Sends analytics events through one client, each gated by a category of the remote
 * configuration's opt-outs. The ping path runs as follows. `shared` or `create` builds the
 * tracker, then `startPinging` moves to the main queue. There it attempts a ping at once and
 * starts a repeating timer. Each attempt asks `_shouldSkipPing`, which compares the stored
 * next-ping date with the injected clock. When that date has passed, the ping is sent and the date
 * moves to a random minute and second just after the next local midnight. Timers and queued blocks
 * hold the tracker weakly, so they never keep it alive.
 */
#include "Kalvento/Tracker.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <random>

#include "Kalvento/KalventoLimits.h"
#include "platform/bundle/bundle.h"
#include "qn-utilities/QNHelper.h"

namespace dispatch = platform::dispatch;
using platform::cf::Date;

Tracker::Draw0to59 Tracker::uniform0to59() {
  // Seeded once per call. The shared pointer lets every copy of the returned function advance the
  // same engine, and each draw is uniform over 0 to 59 inclusive.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] { return std::uniform_int_distribution<int>(0, 59)(*engine); };
}

std::shared_ptr<Tracker> Tracker::shared() {
  static std::once_flag once;
  static std::shared_ptr<Tracker> shared;
  // Set only inside the once-only block, so only the call that built the tracker starts pinging.
  bool created = false;
  std::call_once(once, [&] {
    auto bundle = platform::bundle::mainBundle();
    // With no main bundle, the server text is empty and no short version is passed.
    shared.reset(new Tracker(QNAppConfig::sharedAppConfiguration(), QNUserDefaults::shared(),
                             clientForServer(bundle ? bundle->stringForInfoKey(kServerInfoKey).value_or("") : ""),
                             bundle ? bundle->stringForInfoKey("CFBundleShortVersionString") : std::nullopt,
                             QNHelper::modelIdentifier(), systemNow, uniform0to59()));
    created = true;
  });
  // Outside the once-only guard: the first ping writes a setting, and
  // whatever hears of that may already use the tracker again.
  if (created) shared->startPinging();
  return shared;
}

std::shared_ptr<analytics::AnalyticsClient> Tracker::clientForServer(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  const std::string baseURL = server.empty() ? "" : server + std::string(kEndpointPath);
  return std::make_shared<analytics::AnalyticsClient>(
      analytics::AnalyticsClient::Options{.siteId = kSiteId, .baseURL = baseURL});
}

std::shared_ptr<Tracker> Tracker::create(std::shared_ptr<QNAppConfig> configuration,
                                         std::shared_ptr<QNUserDefaults> defaults,
                                         std::shared_ptr<analytics::AnalyticsClient> client,
                                         const std::optional<std::string>& shortVersion,
                                         const std::string& modelIdentifier, Now now, Draw0to59 draw0to59) {
  // Pinging starts only after a shared pointer owns the tracker, because `weak_from_this` needs
  // that owner. The constructor cannot start it.
  std::shared_ptr<Tracker> tracker(new Tracker(std::move(configuration), std::move(defaults), std::move(client),
                                               shortVersion, modelIdentifier, std::move(now), std::move(draw0to59)));
  tracker->startPinging();
  return tracker;
}

Tracker::Tracker(std::shared_ptr<QNAppConfig> configuration, std::shared_ptr<QNUserDefaults> defaults,
                 std::shared_ptr<analytics::AnalyticsClient> client, const std::optional<std::string>& shortVersion,
                 const std::string& modelIdentifier, Now now, Draw0to59 draw0to59)
    : _configuration(std::move(configuration)),
      _defaults(std::move(defaults)),
      _client(std::move(client)),
      _now(now ? std::move(now) : Now(systemNow)),
      _draw0to59(draw0to59 ? std::move(draw0to59) : uniform0to59()) {
  // The short version dimension is set only when the bundle has one. The model identifier is set
  // even when it is empty.
  if (shortVersion) tracker().setDimension(1, *shortVersion);
  tracker().setDimension(2, modelIdentifier);
}

void Tracker::startPinging() {
  // If the tracker is destroyed before the block runs on the main queue, nothing happens.
  dispatch::onMain([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_startPingTimer(dispatch::seconds(120));
  });
}

void Tracker::_startPingTimer(dispatch::Duration interval) {
  // The old timer is invalidated before it is replaced, so only one timer keeps firing.
  if (_pingTimer) _pingTimer->invalidate();
  // The first ping attempt happens at once, not one interval later.
  trackAppEvent(false);
  _pingTimer = std::make_unique<dispatch::Timer>(dispatch::mainQueue(), interval, dispatch::seconds(10),
                                                 [weak = weak_from_this()] {
                                                   // A weak capture avoids a cycle between the tracker
                                                   // and the timer it owns.
                                                   if (auto self = weak.lock()) self->trackAppEvent(false);
                                                 });
  _pingTimer->start();
}

bool Tracker::userEventsAllowed() const {
  // With no configuration, user events are not sent.
  return _configuration && !_configuration->optOut() && !_configuration->userOptOut();
}

void Tracker::trackView(const std::vector<std::string>& path) {
  if (userEventsAllowed()) tracker().trackView(path);
}

void Tracker::trackUserEvent(const std::string& action, const std::string& name, std::optional<float> value) {
  if (userEventsAllowed()) tracker().track({"User", action, name, value});
}

float Tracker::sliderValue(double limit) {
  // Rounds the percentage to a whole number and divides by 100. If `percentOf` gives 79.6, the
  // value is 80 / 100 = 0.8.
  return static_cast<float>(std::round(kalvento_limits::percentOf(limit)) / 100);
}

void Tracker::trackAppEvent(bool launched) {
  // The launch event also needs `appOptOut` to be off, while the ping ignores that flag.
  if (launched && (!_configuration || _configuration->appOptOut())) return;
  if (!_configuration || _configuration->optOut()) return;
  // The skip check runs only after the opt-outs pass, so the stored date is not moved while
  // sending is off.
  if (!launched && _shouldSkipPing()) return;
  tracker().track({"App", launched ? "App - Launched" : "App - Ping", std::nullopt, std::nullopt});
}

void Tracker::trackLogEvent(const std::string& type, const std::string& message) {
  // Static: it always uses the shared tracker, which the first call creates and starts pinging.
  shared()->_trackLogEvent(type, message);
}

void Tracker::_trackLogEvent(const std::string& type, const std::string& message) {
  if (!_configuration || _configuration->optOut() || _configuration->logOptOut()) return;
  tracker().track({"Log", "Log - " + type, message, std::nullopt});
}

bool Tracker::_shouldSkipPing() {
  auto& defaults = *_defaults;
  const auto date = defaults.radarDate();
  // A strict comparison, so a stored date equal to now is not yet due.
  const bool due = date && date->secondsSinceReferenceDate < Date::from(_now()).secondsSinceReferenceDate;
  // With no stored date, a next date is written but this attempt is still skipped. With a past
  // date, the date moves and the ping is sent. With a future date, nothing is written.
  if (!date || due) {
    const auto next = _nextPingDate();
    // If no next date can be computed, the stored date is removed.
    defaults.setRadarDate(next ? std::optional<Date>(Date::from(*next)) : std::nullopt);
  }
  return !due;
}

std::optional<Tracker::TimePoint> Tracker::_nextPingDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(_now());
  std::tm local{};
  if (!localtime_r(&now, &local)) return std::nullopt;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // `mktime` normalises the day past the end of the month, so 31 January becomes 1 February.
  local.tm_mday += 1;
  // Lets `mktime` decide whether daylight saving applies at that midnight.
  local.tm_isdst = -1;
  const std::time_t tomorrow = std::mktime(&local);
  if (tomorrow == static_cast<std::time_t>(-1)) return std::nullopt;
  // Two independent draws. Draws of 7 and 42 give 00:07:42 on the next local day.
  const int minutes = _draw0to59();
  const int seconds = _draw0to59();
  return std::chrono::system_clock::from_time_t(tomorrow) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}
