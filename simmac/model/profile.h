// A machine profile: what one kind of Mac is made of. Profiles are plist
// files in simmac/profiles/ (or anywhere, given by path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/value.h"

namespace simmac {

// A profile that cannot be used; the message names the file and the field.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SMCKeySetup {
  std::string name;  // four characters
  std::string type;  // four characters, e.g. "ui8 ", "sp78"
  uint32_t size = 0;
  std::vector<uint8_t> bytes;  // at most `size`; the rest reads as zeros
  bool writable = false;
};

struct BatterySetup {
  int designCapacity = 0;  // mAh
  int maxCapacity = 0;     // mAh
  int cycleCount = 0;
  double temperature = 0;  // °C at start
  double level = 0;        // percent at start
};

enum class Lid { none, open, closed };

struct Profile {
  std::string name;
  std::filesystem::path path;
  std::string architecture;  // the machine field of uname
  std::string modelIdentifier;
  std::string osVersion;  // "14.5", "26.0.1"
  std::optional<BatterySetup> battery;
  std::optional<int> adapterWatts;  // absent: no external adapter
  Lid lid = Lid::none;
  std::vector<SMCKeySetup> smcKeys;
};

// Where profiles are found by name: KALVENTO_SIMMAC_PROFILES, else the
// repository's simmac/profiles/.
std::filesystem::path profileDirectory();

// `nameOrPath` is a profile's name ("macbook-air-m2") or a path to a plist
// file (anything with a "/" or ending in ".plist").
Profile loadProfile(std::string_view nameOrPath);
Profile loadProfileFile(const std::filesystem::path& path);
// `source` names the profile in error messages.
Profile parseProfile(const platform::cf::Value& root, const std::string& source);

}  // namespace simmac
