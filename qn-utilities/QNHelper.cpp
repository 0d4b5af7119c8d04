#include "qn-utilities/QNHelper.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/cf/plist.h"
#include "platform/defaults/defaults.h"
#include "platform/iokit/iokit.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace {

// Leading blanks, an optional sign and the digits that follow; 0 without any.
int32_t integerValue(const std::string& text) {
  return static_cast<int32_t>(std::clamp<long>(std::strtol(text.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

const QNHelper::SystemVersion& cachedSystemVersion() {
  static const QNHelper::SystemVersion version =
      QNHelper::systemVersionFromFile(platform::paths::resolve("/System/Library/CoreServices/SystemVersion.plist"));
  return version;
}

}  // namespace

bool QNHelper::isSandboxEnvironment() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

bool QNHelper::isDarkMode() {
  return platform::defaults::UserDefaults::standard()->stringForKey("AppleInterfaceStyle") == "Dark";
}

QNHelper::SystemVersion QNHelper::systemVersionFromFile(const std::filesystem::path& file) {
  SystemVersion version;
  std::optional<std::string> text;
  try {
    platform::cf::Value root = platform::cf::readPlistFile(file, {64 * 1024, 8});
    if (const auto* dictionary = root.asDictionary()) text = dictionary->getString("ProductVersion");
  } catch (const std::exception&) {
  }
  std::vector<std::string> parts;
  if (text) {
    size_t start = 0;
    for (size_t dot; (dot = text->find('.', start)) != std::string::npos; start = dot + 1)
      parts.push_back(text->substr(start, dot - start));
    parts.push_back(text->substr(start));
  }
  if (parts.size() < 2) {
    platform::log::write("No usable ProductVersion in " + file.string() + "; assuming 10.8.0",
                         platform::log::Level::error);
    return version;
  }
  version.major = integerValue(parts[0]);
  version.minor = integerValue(parts[1]);
  if (parts.size() >= 3) version.bugfix = integerValue(parts[2]);
  return version;
}

void QNHelper::getSystemVersion(int32_t* major, int32_t* minor, int32_t* bugfix) {
  const SystemVersion& version = cachedSystemVersion();
  if (major) *major = version.major;
  if (minor) *minor = version.minor;
  if (bugfix) *bugfix = version.bugfix;
}

bool QNHelper::versionIsAtLeast(const SystemVersion& v, int32_t major, int32_t minor, int32_t bugfix) {
  if (v.major > major) return true;
  if (v.major < major) return false;
  if (v.minor < minor) return false;
  if (v.minor > minor) return true;
  return v.bugfix >= bugfix;
}

bool QNHelper::check_OS_VersionOrLaterWithMajor(int32_t major, int32_t minor, int32_t bugfix) {
  return versionIsAtLeast(cachedSystemVersion(), major, minor, bugfix);
}

bool QNHelper::is_macOX_10_14_4_orLater() { return check_OS_VersionOrLaterWithMajor(10, 14, 4); }

std::string QNHelper::macOSVersion() {
  const SystemVersion& v = cachedSystemVersion();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bugfix);
}

bool QNHelper::isClamshellMode() {
  using namespace platform::iokit;
  Object rootDomain = registryEntryFromPath("IOPower:/IOPowerConnection/IOPMrootDomain");
  if (!rootDomain) return false;
  auto state = registryEntryProperty(rootDomain, "AppleClamshellState");
  objectRelease(rootDomain);
  return state && state->asBool() == true;
}

std::string QNHelper::currentMachineHardwareArchitecture() {
  return platform::iokit::unameMachine().value_or("Unknown Architecture");
}

std::string QNHelper::machineHardwareArchitecture() {
  static const std::string architecture = currentMachineHardwareArchitecture();
  return architecture;
}

std::string QNHelper::modelIdentifier() {
  std::string model = platform::iokit::sysctlString("hw.model");
  return model.empty() ? "Unknown Mac" : model;
}

bool QNHelper::isMacBook(const std::string& modelIdentifier, const std::vector<std::string>& identifiers) {
  return modelIdentifier.find("MacBook") != std::string::npos ||
         std::find(identifiers.begin(), identifiers.end(), modelIdentifier) != identifiers.end();
}

bool QNHelper::isMacBookWithModelIdentifiers(const std::vector<std::string>& identifiers) {
  return isMacBook(modelIdentifier(), identifiers);
}
