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

namespace {

std::function<int()> uniform0to59() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] { return std::uniform_int_distribution<int>(0, 59)(*engine); };
}

std::string endpoint(const platform::bundle::Bundle* bundle) {
  auto server = bundle ? bundle->stringForInfoKey(Tracker::kServerInfoKey) : std::nullopt;
  if (!server || server->empty()) return "";
  while (!server->empty() && server->back() == '/') server->pop_back();
  return *server + std::string(Tracker::kEndpointPath);
}

}  // namespace

std::shared_ptr<Tracker> Tracker::shared() {
  static std::once_flag once;
  static std::shared_ptr<Tracker> shared;
  bool created = false;
  std::call_once(once, [&] {
    auto bundle = platform::bundle::mainBundle();
    shared.reset(new Tracker({
        .configuration = [] { return QNAppConfig::sharedAppConfiguration(); },
        .defaults = QNUserDefaults::shared(),
        .client = std::make_shared<analytics::AnalyticsClient>(
            analytics::AnalyticsClient::Options{.siteId = kSiteId, .baseURL = endpoint(bundle.get())}),
        .shortVersion = bundle ? bundle->stringForInfoKey("CFBundleShortVersionString") : std::nullopt,
        .modelIdentifier = QNHelper::modelIdentifier(),
    }));
    created = true;
  });
  // Outside the once-only guard: the first ping writes a setting, and
  // whatever hears of that may already use the tracker again.
  if (created) shared->startPinging();
  return shared;
}

std::shared_ptr<Tracker> Tracker::create(Environment environment) {
  std::shared_ptr<Tracker> tracker(new Tracker(std::move(environment)));
  tracker->startPinging();
  return tracker;
}

Tracker::Tracker(Environment environment) : _environment(std::move(environment)) {
  if (!_environment.random0to59) _environment.random0to59 = uniform0to59();
  if (!_environment.now) _environment.now = [] { return std::chrono::system_clock::now(); };
  if (_environment.shortVersion) tracker().setDimension(1, *_environment.shortVersion);
  tracker().setDimension(2, _environment.modelIdentifier);
}

void Tracker::startPinging() {
  dispatch::onMain([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_startPingTimer(dispatch::seconds(120));
  });
}

void Tracker::_startPingTimer(dispatch::Duration interval) {
  if (_pingTimer) _pingTimer->invalidate();
  trackAppEvent(false);
  _pingTimer = std::make_unique<dispatch::Timer>(dispatch::mainQueue(), interval, dispatch::seconds(10),
                                                 [weak = weak_from_this()] {
                                                   if (auto self = weak.lock()) self->trackAppEvent(false);
                                                 });
  _pingTimer->start();
}

bool Tracker::userEventsAllowed() const {
  auto config = _environment.configuration();
  return config && !config->optOut() && !config->userOptOut();
}

void Tracker::trackView(const std::vector<std::string>& path) {
  if (userEventsAllowed()) tracker().trackView(path);
}

void Tracker::trackUserEvent(const std::string& action, const std::string& name, std::optional<float> value) {
  if (userEventsAllowed()) tracker().track({"User", action, name, value});
}

float Tracker::sliderValue(double limit) {
  return static_cast<float>(std::round(kalvento_limits::percentOf(limit)) / 100);
}

void Tracker::trackAppEvent(bool launched) {
  auto config = _environment.configuration();
  if (launched && (!config || config->appOptOut())) return;
  if (!config || config->optOut()) return;
  if (!launched && _shouldSkipPing()) return;
  tracker().track({"App", launched ? "App - Launched" : "App - Ping", std::nullopt, std::nullopt});
}

void Tracker::trackLogEvent(const std::string& type, const std::string& message) {
  shared()->_trackLogEvent(type, message);
}

void Tracker::_trackLogEvent(const std::string& type, const std::string& message) {
  auto config = _environment.configuration();
  if (!config || config->optOut() || config->logOptOut()) return;
  tracker().track({"Log", "Log - " + type, message, std::nullopt});
}

bool Tracker::_shouldSkipPing() {
  auto& defaults = *_environment.defaults;
  const auto date = defaults.radarDate();
  const bool due = date && date->secondsSinceReferenceDate < Date::from(_environment.now()).secondsSinceReferenceDate;
  if (!date || due) {
    const auto next = _nextPingDate();
    defaults.setRadarDate(next ? std::optional<Date>(Date::from(*next)) : std::nullopt);
  }
  return !due;
}

std::optional<Tracker::TimePoint> Tracker::_nextPingDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(_environment.now());
  std::tm local{};
  if (!localtime_r(&now, &local)) return std::nullopt;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_mday += 1;
  local.tm_isdst = -1;
  const std::time_t tomorrow = std::mktime(&local);
  if (tomorrow == static_cast<std::time_t>(-1)) return std::nullopt;
  const int minutes = _environment.random0to59();
  const int seconds = _environment.random0to59();
  return std::chrono::system_clock::from_time_t(tomorrow) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}
