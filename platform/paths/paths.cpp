/*
 * Maps absolute system paths onto a settable root and finds per-user directories by the XDG
 * base-directory rules. The root comes from setSystemRoot if it was called, else from a non-empty
 * environment variable read on every call, else "/". User directories fall back from the XDG
 * variable to HOME, then to the password entry's home directory, then to "/".
 */
#include "platform/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace platform::paths {
namespace {

std::mutex gMutex;
std::optional<std::filesystem::path> gRoot;

std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
  return home() / fallback;
}

}  // namespace

std::filesystem::path systemRoot() {
  std::lock_guard lock(gMutex);
  if (gRoot) return *gRoot;
  if (const char* r = std::getenv("KALVENTO_SYSTEM_ROOT"); r && *r) return r;
  return "/";
}

void setSystemRoot(std::filesystem::path root) {
  std::lock_guard lock(gMutex);
  gRoot = std::move(root);
}

std::filesystem::path resolve(std::string_view macPath) {
  // Leading slashes are stripped because appending an absolute path to a filesystem::path replaces
  // it; "//etc/x" becomes root/"etc/x".
  std::string_view relative = macPath;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return systemRoot() / relative;
}

std::filesystem::path userConfigDir() { return xdg("XDG_CONFIG_HOME", ".config"); }
// The data and cache directories get the program's own subdirectory; the config directory does
// not.
std::filesystem::path applicationSupportDir() { return xdg("XDG_DATA_HOME", ".local/share") / "kalvento"; }
std::filesystem::path cacheDir() { return xdg("XDG_CACHE_HOME", ".cache") / "kalvento"; }

std::optional<double> numberInRange(const char* text, double low, double high) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(text, &end);
  // end must reach the terminator, so "1.5x" is rejected; the negated range test also rejects NaN.
  if (*end != '\0' || !(number >= low && number <= high)) return std::nullopt;
  return number;
}

}  // namespace platform::paths
