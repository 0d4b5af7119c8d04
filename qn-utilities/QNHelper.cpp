/*
 * Answers questions about the running system from the environment, user defaults, the
 * system-version property list, the I/O registry, sysctl and uname. systemVersionFromFile parses
 * the version once into a function-local static, and getSystemVersion,
 * check_OS_VersionOrLaterWithMajor, is_macOX_10_14_4_orLater and macOSVersion all read that one
 * cached value. The architecture is cached the same way. Dark mode, lid state and model are read
 * again on each call. The uncached parts take their input as arguments, so they can be called with
 * a chosen file, version or model string.
 */
#include "qn-utilities/QNHelper.h"

#include <algorithm>
#include <cctype>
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
  // strtol stops at the first non-digit, so "4-beta" reads 4 and "x" reads 0. The clamp keeps an
  // out-of-range long such as "99999999999" at INT32_MAX instead of narrowing it in the cast.
  return static_cast<int32_t>(std::clamp<long>(std::strtol(text.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

// The version's first part as integerValue would read it: blanks, a sign,
// then digits.
bool startsWithDigit(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\n");
  if (i != std::string::npos && (text[i] == '+' || text[i] == '-')) ++i;
  // Example: " -12" passes, while "+" alone and "beta" fail. Such a first part sends
  // systemVersionFromFile to the fallback instead of being read as 0.
  return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
}

// The language initializes the function-local static once, even across threads, so the file is
// read and any error is logged at most once per process.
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
  std::optional<std::string> text;
  // Each stage that succeeds overwrites the reason with the way the next stage can fail, so the
  // log names the last failure reached.
  std::string why = "it cannot be read";
  try {
    platform::cf::Value root = platform::cf::readPlistFile(file, {64 * 1024, 8});
    // A root that is not a dictionary, or that has no string under the key, leaves text empty.
    if (const auto* dictionary = root.asDictionary()) text = dictionary->getString("ProductVersion");
    why = "it holds no ProductVersion text";
  } catch (const std::exception& e) {
    // A throw from reading lands here; text stays empty and the exception's message becomes the
    // reason.
    why = e.what();
  }
  std::vector<std::string> parts;
  if (text) {
    size_t start = 0;
    // Splits at every dot and keeps empty pieces: "14.4" gives {"14","4"}, "14..1" gives
    // {"14","","1"}, and "14" gives only {"14"}, which is too few for the check below.
    for (size_t dot; (dot = text->find('.', start)) != std::string::npos; start = dot + 1)
      parts.push_back(text->substr(start, dot - start));
    parts.push_back(text->substr(start));
    // Set before the checks, so a text that splits but fails them is quoted in the log.
    why = "\"" + *text + "\" is no version";
  }
  // A system that cannot be told is taken as the newest known, not as an old
  // one: the old-system paths ask for things a new system does not have.
  if (parts.size() < 2 || !startsWithDigit(parts[0])) {
    const SystemVersion newest = kNewestKnownSystem;
    platform::log::write("No usable ProductVersion in " + file.string() + " (" + why + "); assuming " +
                             std::to_string(newest.major) + "." + std::to_string(newest.minor) + "." +
                             std::to_string(newest.bugfix),
                         platform::log::Level::error);
    return newest;
  }
  SystemVersion version;
  version.major = integerValue(parts[0]);
  version.minor = integerValue(parts[1]);
  // A missing third part keeps the struct's default bugfix of 0, so "10.15" gives 10.15.0. Parts
  // after the third are ignored, and a non-numeric minor such as "beta" reads 0.
  if (parts.size() >= 3) version.bugfix = integerValue(parts[2]);
  return version;
}

void QNHelper::getSystemVersion(int32_t* major, int32_t* minor, int32_t* bugfix) {
  const SystemVersion& version = cachedSystemVersion();
  if (major) *major = version.major;
  if (minor) *minor = version.minor;
  if (bugfix) *bugfix = version.bugfix;
}

// Compares the fields from most to least significant. 10.15.0 against 10.14.4 returns true at the
// minor step without looking at bugfix, while 10.14.3 reaches the last line and fails 3 >= 4.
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
  // A missing root-domain entry, or a missing property below, counts as the lid being open.
  if (!rootDomain) return false;
  auto state = registryEntryProperty(rootDomain, "AppleClamshellState");
  // The entry is released once the property has been fetched; state is used only after this.
  objectRelease(rootDomain);
  return state && state->asBool() == true;
}

std::string QNHelper::currentMachineHardwareArchitecture() {
  return platform::iokit::unameMachine().value_or("Unknown Architecture");
}

std::string QNHelper::machineHardwareArchitecture() {
  // The first answer is kept for the process, including the "Unknown Architecture" fallback if
  // uname failed on that first call.
  static const std::string architecture = currentMachineHardwareArchitecture();
  return architecture;
}

std::string QNHelper::modelIdentifier() {
  std::string model = platform::iokit::sysctlString("hw.model");
  // An empty answer becomes "Unknown Mac", which isMacBook matches only if the list names it.
  return model.empty() ? "Unknown Mac" : model;
}

bool QNHelper::isMacBook(const std::string& modelIdentifier, const std::vector<std::string>& identifiers) {
  // A substring test: any model containing "MacBook" (e.g. "MacBookPro18,1") qualifies, and any
  // other model qualifies only by exact, case-sensitive equality with an entry of identifiers.
  return modelIdentifier.find("MacBook") != std::string::npos ||
         std::find(identifiers.begin(), identifiers.end(), modelIdentifier) != identifiers.end();
}

bool QNHelper::isMacBookWithModelIdentifiers(const std::vector<std::string>& identifiers) {
  return isMacBook(modelIdentifier(), identifiers);
}
