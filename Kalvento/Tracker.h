// Usage analytics: the launch event, a daily ping, log events, user events
// and screen views, each sent only when the remote configuration allows it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/analytics/AnalyticsClient.h"
#include "platform/dispatch/dispatch.h"
#include "qn-utilities/QNAppConfig.h"

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Info.plist key naming the analytics server, e.g. "https://kalvento.quorvantis.de".
  static constexpr std::string_view kServerInfoKey = "KalventoAnalyticsServer";
  static constexpr std::string_view kEndpointPath = "/analytics/kalvento/event";
  static constexpr const char* kSiteId = "2";

  // The clock of the daily ping; tests fix it.
  using Now = std::function<TimePoint()>;
  // A whole number from 0 to 59: the minute and the second of the ping's
  // moment after midnight. Uniform unless a test fixes the draws.
  using Draw0to59 = std::function<int()>;

  // The one tracker of the run, on the shared settings, remote
  // configuration and the bundle's analytics server.
  static std::shared_ptr<Tracker> shared();
  // Sets the custom dimensions (the bundle's short version, when it has one,
  // and the model identifier) and starts the ping timer on the main thread.
  // No `configuration`: nothing is sent.
  static std::shared_ptr<Tracker> create(std::shared_ptr<QNAppConfig> configuration,
                                         std::shared_ptr<QNUserDefaults> defaults,
                                         std::shared_ptr<analytics::AnalyticsClient> client,
                                         const std::optional<std::string>& shortVersion,
                                         const std::string& modelIdentifier, Now now = systemNow,
                                         Draw0to59 draw0to59 = uniform0to59());

  // The analytics client for a server's address ("https://host"); none:
  // a client that sends nothing.
  static std::shared_ptr<analytics::AnalyticsClient> clientForServer(std::string server);

  static TimePoint systemNow() { return std::chrono::system_clock::now(); }
  static Draw0to59 uniform0to59();

  void trackView(const std::vector<std::string>& path);
  // true: the launch event; false: the ping, at most once a day.
  void trackAppEvent(bool launched);
  static void trackLogEvent(const std::string& type, const std::string& message);
  // A "User" event, sent when the configuration allows user events.
  void trackUserEvent(const std::string& action, const std::string& name, std::optional<float> value = std::nullopt);
  // The value of a "User - Slided" event: the limit to two decimals.
  static float sliderValue(double limit);

  analytics::AnalyticsClient& tracker() const { return *_client; }
  platform::dispatch::Timer* pingTimer() const { return _pingTimer.get(); }

  // The log event on this tracker; trackLogEvent() sends it on the shared one.
  void _trackLogEvent(const std::string& type, const std::string& message);
  bool _shouldSkipPing();
  std::optional<TimePoint> _nextPingDate();

 private:
  Tracker(std::shared_ptr<QNAppConfig> configuration, std::shared_ptr<QNUserDefaults> defaults,
          std::shared_ptr<analytics::AnalyticsClient> client, const std::optional<std::string>& shortVersion,
          const std::string& modelIdentifier, Now now, Draw0to59 draw0to59);
  void startPinging();
  void _startPingTimer(platform::dispatch::Duration interval);
  bool userEventsAllowed() const;

  const std::shared_ptr<QNAppConfig> _configuration;
  const std::shared_ptr<QNUserDefaults> _defaults;
  const std::shared_ptr<analytics::AnalyticsClient> _client;
  const Now _now;
  const Draw0to59 _draw0to59;
  std::unique_ptr<platform::dispatch::Timer> _pingTimer;
};
