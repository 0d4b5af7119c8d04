// URL loading over libcurl: GET and POST with a time-out, no caching and a cap
// on the body. Only https leaves the machine; plain http is allowed to
// loopback addresses alone (the test servers). Redirects are not followed:
// a 3xx reply is answered as it came.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::url {

struct Request {
  std::string url;
  std::string method = "GET";  // "GET" or "POST"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  dispatch::Duration timeout = dispatch::seconds(10);
  size_t maxBodyBytes = 1u << 20;
  std::string userAgent;  // empty: libcurl sends none
  // Called on the loading thread as bytes arrive, with the bytes received and
  // the length the server announced (0 when unknown); answering false stops
  // the transfer.
  std::function<bool(uint64_t received, uint64_t expected)> progress;
};

struct Response {
  long statusCode = 0;  // 0 when no reply came
  std::vector<uint8_t> body;
  std::string error;  // empty when the exchange completed (whatever the status)

  bool completed() const { return error.empty(); }
  bool ok() const { return completed() && statusCode == 200; }
};

// Whether `url` may be loaded: https anywhere, http only to 127.0.0.0/8,
// localhost and [::1]. `why` receives the reason for a refusal.
bool isAllowed(std::string_view url, std::string* why = nullptr);

struct Components {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
};
// The scheme and host of an absolute URL; nothing when it has none.
std::optional<Components> components(std::string_view url);

// Whether `url`'s host is this machine (127.0.0.0/8, localhost, [::1]).
bool isLoopback(std::string_view url);

// Whether `url` is an absolute https URL with a host, the only kind handed
// to the desktop to open.
bool isHttps(std::string_view url);

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string percentEncode(std::string_view text);

// Loads on the calling thread.
Response load(const Request& request);

// Loads on a background queue and hands the response to `completion` there;
// returns at once.
void loadAsync(Request request, std::function<void(Response)> completion);

}  // namespace platform::url
