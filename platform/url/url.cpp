/*
 * Loads libcurl on first need and keeps a table of its functions, uses curl's URL parser to get a
 * lower-cased scheme and host, and refuses any URL that is not https or http to a loopback host.
 * load runs one blocking transfer with that policy, a body cap, a time-out and an optional
 * progress callback, and turns every failure into Response::error. loadAsync runs load on a
 * background queue. The only shared state is the function table, which is filled once and read by
 * every thread.
 */
#include "platform/url/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::url {
namespace {

// libcurl is loaded with the first URL parsed or loaded, not with the
// program: it and what it links (TLS, Kerberos, LDAP, SSH: some thirty
// libraries) would cost every start their relocations and set-up, and the
// menu-bar application loads nothing in its first seconds.
struct Curl {
  // Each slot holds the address dlsym found for the libcurl function of the same name, and
  // decltype gives it that function's signature from curl.h.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Once, on whichever thread asks first (this build's curl sets itself up
// thread-safely); never unloaded nor torn down, since detached workers may
// still be loading when the process ends. None when it cannot be loaded.
const Curl* curl() {
  // The lambda runs once, even with concurrent first callers. A failure stores nullptr for good,
  // so later calls never retry the load.
  static const Curl* const loaded = []() -> const Curl* {
    void* library = dlopen(KV_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Curl functions;
    bool found = true;
    // `found` becomes false at the first missing symbol and stays false, though the remaining
    // slots are still looked up.
    const auto find = [&]<class Function>(Function& slot, const char* name) {
      slot = reinterpret_cast<Function>(dlsym(library, name));
      found = found && slot;
    };
    find(functions.global_init, "curl_global_init");
    find(functions.url, "curl_url");
    find(functions.url_cleanup, "curl_url_cleanup");
    find(functions.url_set, "curl_url_set");
    find(functions.url_get, "curl_url_get");
    find(functions.free, "curl_free");
    find(functions.easy_init, "curl_easy_init");
    find(functions.easy_cleanup, "curl_easy_cleanup");
    find(functions.easy_setopt, "curl_easy_setopt");
    find(functions.easy_perform, "curl_easy_perform");
    find(functions.easy_getinfo, "curl_easy_getinfo");
    find(functions.easy_strerror, "curl_easy_strerror");
    find(functions.slist_append, "curl_slist_append");
    find(functions.slist_free_all, "curl_slist_free_all");
    // global_init runs only when all fourteen symbols were found. On either failure the library
    // stays open and nullptr is returned.
    if (!found || functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &functions;
  }();
  return loaded;
}

using Parts = Components;

std::optional<Parts> split(std::string_view url) {
  // No address (a build naming no server) is refused without loading libcurl.
  const Curl* c = url.empty() ? nullptr : curl();
  if (!c) return std::nullopt;
  // The parse handle is released through curl_url_cleanup on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(c->url(), c->url_cleanup);
  if (!handle) return std::nullopt;
  if (c->url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* text = nullptr;
    // A part curl reports as missing, or a null text, counts as absent. curl's string is copied,
    // then freed with curl_free.
    if (c->url_get(handle.get(), part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out = text;
    c->free(text);
    return out;
  };
  auto scheme = get(CURLUPART_SCHEME);
  auto host = get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
  return Parts{*scheme, *host};
}

bool isLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// overflowed tells load that the write error came from the cap and not from libcurl.
struct Sink {
  std::vector<uint8_t>* body;
  size_t limit;
  bool overflowed = false;
};

struct Progress {
  const std::function<bool(uint64_t, uint64_t)>* report;
  bool stopped = false;
};

// libcurl passes the download total before the bytes so far, and negative values are clamped to 0.
// A nonzero return aborts the transfer, and `stopped` lets load report "cancelled".
int reportProgress(void* context, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
  auto* progress = static_cast<Progress*>(context);
  if ((*progress->report)(static_cast<uint64_t>(std::max<curl_off_t>(received, 0)),
                          static_cast<uint64_t>(std::max<curl_off_t>(expected, 0))))
    return 0;
  progress->stopped = true;
  return 1;
}

size_t write(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const size_t n = size * count;
  // The whole chunk is refused, so the body never passes the limit. With a limit of 1048576, a
  // body of 1048000 bytes and a chunk of 1000, the sum is 1049000, so nothing is appended.
  if (sink->body->size() + n > sink->limit) {
    sink->overflowed = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

// Why a URL with these parts may not be loaded; nothing when it may.
const char* refusal(const std::optional<Parts>& parts) {
  // An unparsable URL, including an empty one, is refused before the scheme is looked at.
  if (!parts) return "not a valid URL";
  if (parts->scheme == "https") return nullptr;
  if (parts->scheme == "http") {
    return isLoopbackHost(parts->host) ? nullptr : "plain http is allowed only to this machine";
  }
  return "only https URLs are loaded";
}

}  // namespace

std::optional<Components> components(std::string_view url) { return split(url); }

// `why` is written only on refusal and may be null.
bool isAllowed(std::string_view url, std::string* why) {
  const char* reason = refusal(split(url));
  if (reason && why) *why = reason;
  return !reason;
}

bool isLoopback(std::string_view url) {
  auto parts = split(url);
  return parts && isLoopbackHost(parts->host);
}

bool isHttps(std::string_view url) {
  auto parts = split(url);
  return parts && parts->scheme == "https";
}

// Each other byte becomes two upper-case hex digits. A space (0x20) becomes "%20", and each byte
// of a multi-byte character is encoded separately.
std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// The URL policy and the method are checked before libcurl is asked for a transfer.
Response load(const Request& request) {
  Response response;
  const std::optional<Parts> parts = split(request.url);
  if (const char* why = refusal(parts)) {
    response.error = request.url + ": " + why;
    return response;
  }
  if (request.method != "GET" && request.method != "POST") {
    response.error = "unsupported method " + request.method;
    return response;
  }
  const Curl* c = curl();
  // When libcurl could not be loaded, the null handle leads to "could not create a transfer".
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> transfer(c ? c->easy_init() : nullptr,
                                                               c ? c->easy_cleanup : nullptr);
  if (!transfer) {
    response.error = "could not create a transfer";
    return response;
  }
  CURL* h = transfer.get();
  // Zeroed, so an empty first byte means curl wrote no detail.
  char errorText[CURL_ERROR_SIZE] = {};
  Sink sink{&response.body, request.maxBodyBytes};
  const bool plainHttp = parts->scheme == "http";

  curl_slist* headers = nullptr;
  // The no-cache headers go first, and the request's own headers follow them.
  headers = c->slist_append(headers, "Cache-Control: no-cache");
  headers = c->slist_append(headers, "Pragma: no-cache");
  for (const auto& [name, value] : request.headers) headers = c->slist_append(headers, (name + ": " + value).c_str());
  // curl keeps only a pointer to this list, so it must live until easy_perform returns; it is
  // freed at the end of load.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, c->slist_free_all);

  // A time-out under one millisecond truncates to 0. max raises it to 1, because 0 would mean no
  // time-out to libcurl.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
  c->easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only the scheme that already passed refusal is allowed, so the transfer cannot switch
  // protocols.
  c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, plainHttp ? "http" : "https");
  c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(timeout, 1)));
  c->easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  c->easy_setopt(h, CURLOPT_WRITEFUNCTION, &write);
  c->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // This stops early when the server announces a larger length. write catches bodies whose length
  // was not announced.
  c->easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  c->easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (plainHttp) c->easy_setopt(h, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  // The Progress object always exists, but the callback is installed only when the request
  // supplies one.
  Progress progress{&request.progress};
  if (request.progress) {
    c->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &reportProgress);
    c->easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    c->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (!request.userAgent.empty()) c->easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (request.method == "POST") {
    c->easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS keeps the pointer and does not copy the data, so request.body must not change
    // until easy_perform returns.
    c->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = c->easy_perform(h);
  // The status is read even after a failure, so a reply that was cut off still reports its code.
  // It stays 0 when no reply came.
  c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.statusCode);
  if (code != CURLE_OK) {
    // Cancellation is tested first because its abort also makes a nonzero code. Then both ways of
    // exceeding the cap are tested, and last libcurl's own text.
    if (progress.stopped) {
      response.error = "cancelled";
    } else if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
      response.error = "reply body larger than " + std::to_string(request.maxBodyBytes) + " bytes";
    } else {
      response.error = errorText[0] ? errorText : c->easy_strerror(code);
    }
    // A partial body is dropped, so only a completed exchange returns data.
    response.body.clear();
  }
  return response;
}

// The request and the completion move into the block, and the completion runs on the background
// queue, not on the caller's.
void loadAsync(Request request, std::function<void(Response)> completion) {
  dispatch::globalQueue(dispatch::QoS::background)
      ->async([request = std::move(request), completion = std::move(completion)] { completion(load(request)); });
}

}  // namespace platform::url
