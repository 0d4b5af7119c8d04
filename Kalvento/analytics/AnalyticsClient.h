// The web-analytics client: events and screen views sent to the maker's
// endpoint, one HTTP request each, from a bounded queue on a background
// queue. Callers never wait. The wire format is in README.md.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace analytics {

struct Event {
  std::string category;
  std::string action;
  std::optional<std::string> name;
  std::optional<float> value;
};

class AnalyticsClient {
 public:
  static constexpr const char* kDefaultUserAgent = "KalventoAnalytics/1.0";

  struct Options {
    std::string siteId;
    std::string baseURL;  // empty: nothing is sent
    std::string userAgent = kDefaultUserAgent;
    size_t maxQueued = 100;
    platform::dispatch::Duration timeout = platform::dispatch::seconds(10);
  };

  explicit AnalyticsClient(Options options);
  ~AnalyticsClient();  // what is still queued is dropped
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  // Sent with every request from now on.
  void setDimension(int index, std::string value);

  void track(const Event& event);
  void trackView(const std::vector<std::string>& path);

  // Waits until the queue is empty and nothing is in flight.
  bool waitUntilIdle(platform::dispatch::Duration limit);
  // Requests dropped because the queue was full.
  size_t droppedCount() const;

 private:
  struct State;
  void enqueue(std::vector<std::pair<std::string, std::string>> fields);

  std::shared_ptr<State> _state;
};

}  // namespace analytics
