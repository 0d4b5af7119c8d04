// Facts about the running system: sandbox, dark mode, OS version, lid,
// architecture and model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class QNHelper {
 public:
  struct SystemVersion {
    int32_t major = 10;
    int32_t minor = 8;
    int32_t bugfix = 0;
  };
  // What a system version that cannot be read counts as.
  static constexpr SystemVersion kNewestKnownSystem{26, 0, 0};

  // APP_SANDBOX_CONTAINER_ID is set (to anything).
  static bool isSandboxEnvironment();
  // The user default "AppleInterfaceStyle" reads "Dark"; on this platform it
  // comes from the global domain (.GlobalPreferences.plist in the config
  // folder) unless the application's own domain sets it.
  static bool isDarkMode();

  // The version of "/System/Library/CoreServices/SystemVersion.plist" under
  // the system root, read once per run. One that cannot be read (no file, no
  // "ProductVersion" text, fewer than two parts, a first part that is no
  // number) is taken as kNewestKnownSystem, with one error line in the log.
  static void getSystemVersion(int32_t* major, int32_t* minor, int32_t* bugfix);
  static bool check_OS_VersionOrLaterWithMajor(int32_t major, int32_t minor, int32_t bugfix);
  static bool is_macOX_10_14_4_orLater();
  static std::string macOSVersion();

  static bool isClamshellMode();
  static std::string machineHardwareArchitecture();
  static std::string modelIdentifier();
  static bool isMacBookWithModelIdentifiers(const std::vector<std::string>& identifiers);

  // The uncached parts of the above.
  static SystemVersion systemVersionFromFile(const std::filesystem::path& file);
  static std::string currentMachineHardwareArchitecture();
  static bool versionIsAtLeast(const SystemVersion& version, int32_t major, int32_t minor, int32_t bugfix);
  static bool isMacBook(const std::string& modelIdentifier, const std::vector<std::string>& identifiers);
};
