/*
 * Turns events and views into form-encoded request bodies, queues them under a mutex and posts
 * them one at a time from a serial background queue. All state lives in a shared State, so a drain
 * already scheduled keeps it alive after the client is destroyed; the destructor only marks it
 * closed. enqueue schedules a drain only when none is running. drain clears the sending flag and
 * wakes waitUntilIdle once the queue is empty or closed.
 */
#include "Kalvento/analytics/AnalyticsClient.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/log/log.h"
#include "platform/url/url.h"

namespace analytics {

struct AnalyticsClient::State {
  Options options;
  platform::dispatch::QueuePtr queue = platform::dispatch::makeSerialQueue("analytics");
  std::mutex mutex;
  std::condition_variable idle;
  std::map<int, std::string> dimensions;
  std::deque<std::string> pending;  // request bodies
  // Set by the enqueue that schedules a drain and cleared by that drain when it finds nothing
  // left, so at most one drain is scheduled at a time.
  bool sending = false;
  bool closed = false;
  size_t dropped = 0;

  // Runs on the queue until nothing is left.
  void drain() {
    for (;;) {
      std::string body;
      {
        std::lock_guard lock(mutex);
        // When closed, whatever is still queued is thrown away here too; waiters are woken so they
        // see sending false.
        if (pending.empty() || closed) {
          pending.clear();
          sending = false;
          idle.notify_all();
          return;
        }
        body = std::move(pending.front());
        pending.pop_front();
      }
      // The request runs outside the lock, so enqueue can keep adding bodies while it is in
      // flight.
      platform::url::Response response = platform::url::load({
          .url = options.baseURL,
          .method = "POST",
          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
          .body = body,
          .timeout = options.timeout,
          .maxBodyBytes = 64 * 1024,
          .userAgent = options.userAgent,
      });
      // A failed or non-2xx response, e.g. 404 (404 / 100 = 4), is only logged; the body is not
      // sent again.
      if (!response.completed() || response.statusCode / 100 != 2) {
        platform::log::write(
            "Analytics request not accepted: " +
                (response.completed() ? "status " + std::to_string(response.statusCode) : response.error),
            platform::log::Level::warning);
      }
    }
  }
};

AnalyticsClient::AnalyticsClient(Options options) : _state(std::make_shared<State>()) {
  _state->options = std::move(options);
}

// Does not wait for a request in flight; the drain holds its own reference to State and stops at
// its next check of closed.
AnalyticsClient::~AnalyticsClient() {
  std::lock_guard lock(_state->mutex);
  _state->closed = true;
  _state->pending.clear();
}

void AnalyticsClient::setDimension(int index, std::string value) {
  std::lock_guard lock(_state->mutex);
  _state->dimensions[index] = std::move(value);
}

void AnalyticsClient::track(const Event& event) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"kind", "event"}, {"category", event.category}, {"action", event.action}};
  if (event.name) fields.emplace_back("name", *event.name);
  if (event.value) {
    char text[32];
    // A value that does not fit the buffer leaves the field out instead of sending a truncated
    // number.
    auto [end, error] = std::to_chars(text, text + sizeof text, *event.value);
    if (error == std::errc()) fields.emplace_back("value", std::string(text, end));
  }
  enqueue(std::move(fields));
}

void AnalyticsClient::trackView(const std::vector<std::string>& path) {
  std::vector<std::pair<std::string, std::string>> fields{{"kind", "view"}};
  // Each part repeats the "path" key in order: {"a", "b"} gives path=a&path=b.
  for (const auto& part : path) fields.emplace_back("path", part);
  enqueue(std::move(fields));
}

void AnalyticsClient::enqueue(std::vector<std::pair<std::string, std::string>> fields) {
  std::lock_guard lock(_state->mutex);
  // With an empty base URL, or after destruction, events vanish without being counted as dropped.
  if (_state->closed || _state->options.baseURL.empty()) return;
  // Body order: site first, then the event's own fields, then the dimensions in ascending index
  // order, as std::map keeps them. Only values are percent-encoded, not names.
  fields.insert(fields.begin(), {"site", _state->options.siteId});
  for (const auto& [index, value] : _state->dimensions) fields.emplace_back("dimension" + std::to_string(index), value);
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + "=" + platform::url::percentEncode(value);
  }
  // With maxQueued 100 and 100 bodies pending, the oldest is removed to make room and counted.
  if (_state->pending.size() >= _state->options.maxQueued) {
    _state->pending.pop_front();  // the oldest goes first
    ++_state->dropped;
  }
  _state->pending.push_back(std::move(body));
  if (!_state->sending) {
    _state->sending = true;
    // The lambda holds a copy of the shared_ptr, which keeps State alive until the drain returns.
    _state->queue->async([state = _state] { state->drain(); });
  }
}

bool AnalyticsClient::waitUntilIdle(platform::dispatch::Duration limit) {
  std::unique_lock lock(_state->mutex);
  // Returns true at once when already idle, and false if the limit passes first.
  return _state->idle.wait_for(lock, limit, [this] { return !_state->sending && _state->pending.empty(); });
}

size_t AnalyticsClient::droppedCount() const {
  std::lock_guard lock(_state->mutex);
  return _state->dropped;
}

}  // namespace analytics
