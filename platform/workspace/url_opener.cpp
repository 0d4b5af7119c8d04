/*
 * Decides which URLs the application may open, and opens them off the caller's thread. openURL
 * checks the URL with mayOpenURL: the battery settings file URL, a strict mailto, or an https URL
 * with a host. It then hands the URL to the shared opener. DesktopURLOpener runs each open on its
 * own serial queue. It asks the desktop portal on the session bus first, and starts xdg-open only
 * when no portal or bus answers. Failures are logged, and reported to the optional callback on the
 * main queue.
 */
#include "platform/workspace/url_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/url/url.h"

extern char** environ;

namespace platform::workspace {
namespace {

constexpr size_t kMaxURLLength = 8192;
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenURIInterface = "org.freedesktop.portal.OpenURI";

std::mutex gOpenerMutex;
std::shared_ptr<URLOpener> gOpener;

// The scheme of a refused URL, for the log: only its first letters, and
// only letters, digits and "+-.".
std::string schemeForLog(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    // Example: "javascript:…" gives "javascript"; a character outside the set shows as "?", and at
    // most 16 characters are kept.
    if (c == ':' || scheme.size() == 16) break;
    scheme += std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ? c : '?';
  }
  return scheme;
}

// Answers false when there is no portal, or no session bus, to ask; `why`
// receives the portal's own refusal.
bool openWithPortal(const std::string& url, dispatch::Duration timeout, std::string& why) {
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An explicit session address is honoured; otherwise the library finds the session bus itself.
    bus = address && *address ? sdbus::createSessionBusConnectionWithAddress(address)
                              : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return false;
  }
  try {
    auto portal = sdbus::createProxy(*bus, kPortalName, kPortalPath);
    sdbus::ObjectPath request;
    // The arguments are an empty parent window, the URL and empty options. The returned request
    // path is not awaited, so success means the portal accepted the request.
    portal->callMethod("OpenURI")
        .onInterface(kOpenURIInterface)
        .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout))
        .withArguments(std::string(), url, std::map<std::string, sdbus::Variant>{})
        .storeResultsTo(request);
    return true;
  } catch (const sdbus::Error& error) {
    // Only a missing portal returns false, which sends the caller on to xdg-open; any other error
    // is the portal's refusal, reported through why without a fallback.
    if (error.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        error.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return false;
    }
    why = "The desktop portal could not open a URL: " + error.getName() + ": " + error.getMessage();
    log::write(why, log::Level::error);
    return true;
  }
}

std::string searchPath() {
  const char* path = std::getenv("PATH");
  return path && *path ? path : "unset";
}

// Why the opener could not start, in words a person can act on.
std::string spawnFailure(const std::string& program, int error) {
  // A program name without "/" is searched along PATH, so the message shows PATH.
  const bool searched = program.find('/') == std::string::npos;
  const std::string where = searched ? " (PATH: " + searchPath() + ")" : "";
  switch (error) {
    case ENOENT:
      return "Could not open a URL: " + program + (searched ? " is on no folder of PATH" : " does not exist") + where +
             "; the package xdg-utils provides it";
    case EACCES:
      return "Could not open a URL: this user may not run " + program +
             ": the program, or a folder on the way to it, is closed to it" + where;
    default: return "Could not run " + program + " to open a URL: " + std::strerror(error) + where;
  }
}

// xdg-open's exit statuses.
std::string openerEnd(const std::string& program, int status) {
  if (WIFSIGNALED(status)) return program + " was ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return program + " ended abnormally";
  switch (WEXITSTATUS(status)) {
    case 1: return program + " did not understand its arguments (status 1)";
    case 2: return program + " found no such file (status 2)";
    case 3: return program + " found no program to open it with, such as a web browser (status 3)";
    case 4: return program + " started a program that could not open it (status 4)";
    default: return program + " ended with status " + std::to_string(WEXITSTATUS(status));
  }
}

// The URL is the program's one argument, so no character of it can reach a
// shell; the child gets no input, writes nowhere (xdg-open prints a line for
// every program it tries in vain) and has the default signal handling.
// `failed` hears why, on the main queue.
void openWithXdgOpen(const std::string& program, const std::string& url, OpenFailure failed) {
  // failed is captured by reference, but the lambda is used only before this function returns.
  const auto fail = [&failed](const std::string& why) {
    log::write(why, log::Level::error);
    if (failed) dispatch::mainQueue()->async([failed, why] { failed(why); });
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child would otherwise inherit this process's blocked signals, and any it ignores among
  // these; the mask is cleared and these are reset to default.
  for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string name = program;
  std::string argument = url;
  // posix_spawnp needs mutable char pointers, hence the local copies of program and URL.
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawnError = posix_spawnp(&pid, name.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError) {
    fail(spawnFailure(program, spawnError));
    return;
  }
  // A desktop's opener may wait for the browser; its end is awaited elsewhere.
  dispatch::globalQueue(dispatch::QoS::utility)->async([pid, program, failed] {
    int status = 0;
    // waitpid is retried when interrupted. Any other failure leaves status 0, which reads as
    // success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal, or any non-zero exit status, is reported through openerEnd, e.g. status 3 as
    // "found no program to open it with".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      const std::string why = "Could not open a URL: " + openerEnd(program, status);
      log::write(why, log::Level::error);
      if (failed) dispatch::mainQueue()->async([failed, why] { failed(why); });
    }
  });
}

}  // namespace

std::string batterySettingsURL() {
  std::string url = "file://";
  // Each character but "/" goes through url::percentEncode on its own, so slashes stay path
  // separators. mayOpenURL compares against this exact text.
  for (char c : paths::resolve(kBatterySettingsPath).lexically_normal().string()) {
    url += c == '/' ? std::string("/") : url::percentEncode(std::string(1, c));
  }
  return url;
}

bool isPlainMailAddress(std::string_view address) {
  const size_t at = address.find('@');
  // The local part must be 1 to 64 characters and the whole address at most 254.
  if (at == std::string_view::npos || at == 0 || at > 64 || address.size() > 254) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (char c : local) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  if (local.front() == '.' || local.back() == '.') return false;
  // Labels of letters, digits and inner hyphens; at least two of them.
  size_t labels = 0;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    ++labels;
    start = end + 1;
  }
  return labels >= 2;
}

bool isSafeMailtoURL(std::string_view url) {
  constexpr std::string_view scheme = "mailto:";
  if (url.substr(0, scheme.size()) != scheme) return false;
  url.remove_prefix(scheme.size());
  const size_t question = url.find('?');
  // The address runs up to the first "?", or to the end when there is none.
  if (!isPlainMailAddress(url.substr(0, question))) return false;
  if (question == std::string_view::npos) return true;
  const std::string_view query = url.substr(question + 1);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || c == '=' || c == '&') continue;
    // A "%" must be followed by two hex digits inside the query: "subject=Hi%20there" passes,
    // while a trailing "%2" is refused.
    if (c == '%' && i + 2 < query.size() && hex(query[i + 1]) && hex(query[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool mayOpenURL(std::string_view url, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (url.empty() || url.size() > kMaxURLLength) return refuse("empty or too long");
  for (unsigned char c : url) {
    // Space and every character below it, and DEL, are refused before any scheme is looked at.
    if (c <= 0x20 || c == 0x7f) return refuse("contains blanks or control characters");
  }
  if (url == batterySettingsURL()) return true;
  // The "mailto:" prefix is matched case-sensitively.
  if (url.substr(0, 7) == "mailto:") {
    if (!isSafeMailtoURL(url)) return refuse("a mailto URL names one plain address and an encoded query");
    return true;
  }
  // The parser would take "https:///name" as the host "name".
  constexpr std::string_view prefix = "https://";
  const bool httpsWithHost = url.size() > prefix.size() && url[prefix.size()] != '/' &&
                             std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
                               return a == std::tolower(static_cast<unsigned char>(b));
                             });
  if (!httpsWithHost || !url::isHttps(url)) return refuse("only https URLs and the battery settings are opened");
  return true;
}

DesktopURLOpener::DesktopURLOpener() : DesktopURLOpener(Options{}) {}

DesktopURLOpener::DesktopURLOpener(Options options)
    : _options(std::move(options)), _queue(dispatch::makeSerialQueue("workspace.open-url")) {}

// No failure callback: failures are only logged.
void DesktopURLOpener::open(const std::string& url) { open(url, nullptr); }

void DesktopURLOpener::open(const std::string& url, OpenFailure failed) {
  // The task copies the options, URL and callback and refers to nothing of the opener. The serial
  // queue runs the opens one at a time, in order.
  _queue->async([options = _options, url, failed = std::move(failed)] {
    std::string why;
    if (!openWithPortal(url, options.portalTimeout, why)) {
      openWithXdgOpen(options.xdgOpen, url, failed);
    } else if (!why.empty() && failed) {
      dispatch::mainQueue()->async([failed, why] { failed(why); });
    }
  });
}

bool openURL(std::string_view url) { return openURL(*urlOpener(), url); }

bool openURL(URLOpener& opener, std::string_view url, OpenFailure failed) {
  std::string why;
  if (!mayOpenURL(url, &why)) {
    // Only the sanitised scheme is logged, never the refused URL itself.
    log::write("Refused to open a URL of scheme \"" + schemeForLog(url) + "\": " + why, log::Level::error);
    return false;
  }
  if (failed) {
    opener.open(std::string(url), std::move(failed));
  } else {
    opener.open(std::string(url));
  }
  // True means the URL was handed to the opener, not that it was opened; failures come later
  // through failed.
  return true;
}

std::shared_ptr<URLOpener> urlOpener() {
  std::lock_guard lock(gOpenerMutex);
  // Created on first use; after setURLOpener(nullptr) the next call makes a fresh
  // DesktopURLOpener.
  if (!gOpener) gOpener = std::make_shared<DesktopURLOpener>();
  return gOpener;
}

void setURLOpener(std::shared_ptr<URLOpener> opener) {
  std::lock_guard lock(gOpenerMutex);
  gOpener = std::move(opener);
}

}  // namespace platform::workspace
