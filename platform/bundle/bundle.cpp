/*
 * Locates and describes application bundles: a Bundle reads Info.plist once when constructed and
 * derives its paths under Contents. mainBundle() resolves the main bundle once under a mutex, from
 * the environment variable and then from the executable's location, and caches the result,
 * including its absence; setMainBundlePath() overrides it.
 */
#include "platform/bundle/bundle.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/cf/plist.h"

namespace platform::bundle {
namespace {

namespace fs = std::filesystem;

std::mutex gMutex;
std::shared_ptr<const Bundle> gMain;
// Kept apart from gMain so that a failed lookup is cached as null rather than retried.
bool gResolved = false;

// ".../<Name>.app/Contents/MacOS/<program>" gives ".../<Name>.app".
std::optional<fs::path> bundleAroundExecutable() {
  std::error_code error;
  // Reads the running executable's path through the /proc symlink; any error means no bundle.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path app = contents.parent_path();
  // For example, /opt/Foo.app/Contents/MacOS/foo yields /opt/Foo.app; any other shape gives
  // nothing.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || app.extension() != ".app")
    return std::nullopt;
  return app;
}

}  // namespace

Bundle::Bundle(fs::path path) : _path(std::move(path)) {
  try {
    cf::Value info = cf::readPlistFile(_path / "Contents" / "Info.plist");
    // A root that is not a dictionary, or any read or parse exception, leaves `_info` empty.
    if (auto* dictionary = info.asDictionary()) _info = std::move(*dictionary);
  } catch (const std::exception&) {
  }
}

std::optional<fs::path> Bundle::executablePath() const {
  auto name = stringForInfoKey("CFBundleExecutable");
  // An empty executable name is treated like a missing key.
  if (!name || name->empty()) return std::nullopt;
  return _path / "Contents" / "MacOS" / *name;
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  fs::path file = _path / "Contents" / "Resources" / (std::string(name) + "." + std::string(type));
  std::error_code error;
  // Directories and lookup errors both count as absent.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  return file;
}

std::shared_ptr<const Bundle> mainBundle() {
  std::lock_guard lock(gMutex);
  if (!gResolved) {
    gResolved = true;
    std::optional<fs::path> path;
    // An empty variable is ignored, as if it were unset.
    if (const char* p = std::getenv("KALVENTO_MAIN_BUNDLE"); p && *p) path = p;
    if (!path) path = bundleAroundExecutable();
    if (path) gMain = std::make_shared<Bundle>(*path);
  }
  return gMain;
}

void setMainBundlePath(fs::path path) {
  std::lock_guard lock(gMutex);
  gResolved = true;
  gMain = std::make_shared<Bundle>(std::move(path));
}

}  // namespace platform::bundle
