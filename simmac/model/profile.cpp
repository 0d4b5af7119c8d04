/*
 * Turns a property-list profile into a Profile and finds profile files by name or by path.
 * loadProfile decides whether its argument is a path or a name and resolves names inside
 * profileDirectory. It then hands the file to loadProfileFile, which reads the plist within
 * kProfileLimits and passes the root value to parseProfile. parseProfile reads every field through
 * Fields, which checks presence, type and range and throws ProfileError with the source and a
 * dotted field path; parseKey does the same for each SMC key entry. Plist read errors are rethrown
 * as ProfileError, so callers catch a single type.
 */
#include "simmac/model/profile.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/cf/plist.h"

namespace simmac {
namespace {

using platform::cf::Array;
using platform::cf::Data;
using platform::cf::Dictionary;
using platform::cf::Value;

// Profiles are small; anything larger is not one.
constexpr platform::cf::PlistLimits kProfileLimits{1u << 20, 16};

// The sizes of the SMC's fixed-size types; other types take the size given.
const std::map<std::string, uint32_t, std::less<>> kTypeSizes = {
    {"flag", 1}, {"ui8 ", 1}, {"ui16", 2}, {"ui32", 4}, {"si8 ", 1},
    {"si16", 2}, {"fpe2", 2}, {"sp78", 2}, {"flt ", 4}, {"{fds", 16},
};

// Reads the fields of one dictionary and reports a bad one with its path.
class Fields {
 public:
  // Holds a reference to the dictionary, so a Fields must not outlive it. The prefix is prepended
  // to every field name in error messages.
  Fields(const Dictionary& dict, std::string source, std::string prefix)
      : _dict(dict), _source(std::move(source)), _prefix(std::move(prefix)) {}

  [[noreturn]] void fail(std::string_view field, std::string_view problem) const {
    // For source "a.plist", prefix "SMCKeys[2]." and field "Name", the message reads "a.plist:
    // SMCKeys[2].Name: missing".
    throw ProfileError(_source + ": " + _prefix + std::string(field) + ": " + std::string(problem));
  }

  // An absent optional field gives nullptr; an absent required field throws. Every typed getter
  // below goes through this method.
  const Value* find(std::string_view field, bool required) const {
    const Value* v = _dict.find(field);
    if (!v && required) fail(field, "missing");
    return v;
  }

  std::optional<std::string> string(std::string_view field, bool required = true) const {
    const Value* v = find(field, required);
    if (!v) return std::nullopt;
    if (!v->asString()) fail(field, "must be a string");
    return *v->asString();
  }

  // Both bounds are inclusive, so Size with 1 and 32 accepts 1 and 32 and rejects 0 and 33.
  std::optional<int64_t> integer(std::string_view field, int64_t min, int64_t max, bool required = true) const {
    const Value* v = find(field, required);
    if (!v) return std::nullopt;
    auto i = v->asInteger();
    if (!i) fail(field, "must be an integer");
    if (*i < min || *i > max) fail(field, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    return i;
  }

  std::optional<double> number(std::string_view field, double min, double max, bool required = true) const {
    const Value* v = find(field, required);
    if (!v) return std::nullopt;
    auto n = v->asNumber();
    if (!n) fail(field, "must be a number");
    // Written as a negated conjunction so that a NaN, which fails every comparison, is rejected as
    // out of range.
    if (!(*n >= min && *n <= max))
      fail(field, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    return n;
  }

  std::optional<bool> boolean(std::string_view field, bool required = true) const {
    const Value* v = find(field, required);
    if (!v) return std::nullopt;
    if (!v->asBool()) fail(field, "must be a Boolean");
    return v->asBool();
  }

  const Dictionary* dictionary(std::string_view field, bool required = true) const {
    const Value* v = find(field, required);
    if (!v) return nullptr;
    if (!v->asDictionary()) fail(field, "must be a dictionary");
    return v->asDictionary();
  }

  // These two getters have no optional form: a missing array or data field always throws.
  const Array* array(std::string_view field) const {
    const Value* v = find(field, true);
    if (!v->asArray()) fail(field, "must be an array");
    return v->asArray();
  }

  const Data* data(std::string_view field) const {
    const Value* v = find(field, true);
    if (!v->asData()) fail(field, "must be data");
    return v->asData();
  }

  // The child shares the source and extends the prefix, so nesting "Battery" yields errors under
  // "Battery.".
  Fields nested(const Dictionary& dict, std::string_view field) const {
    return Fields(dict, _source, _prefix + std::string(field) + ".");
  }

 private:
  const Dictionary& _dict;
  std::string _source;
  std::string _prefix;
};

bool isVersion(const std::string& text) {
  // Two or three dot-separated numbers.
  int parts = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // An empty part, such as the one in "14..5" or ".5", fails here, and so does a part of more
    // than five digits.
    if (i == start || i - start > 5) return false;
    ++parts;
    // Example: "14.5" reaches the end after two parts and is accepted; "14" stops at one part and
    // is rejected by the final count.
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
    // A trailing dot, as in "14.", is rejected instead of being counted as an empty last part.
    if (i == text.size()) return false;
  }
  return parts >= 2 && parts <= 3;
}

bool isProfileName(std::string_view name) {
  // The leading-dot rule rules out "." and "..". Because '/' is not an allowed character, a name
  // cannot name a path.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

SMCKeySetup parseKey(const Fields& fields) {
  SMCKeySetup key;
  key.name = *fields.string("Name");
  if (key.name.size() != 4) fields.fail("Name", "must be four characters, not \"" + key.name + "\"");
  // Key names are checked before the duplicate test in parseProfile, so every name that reaches it
  // has four characters.
  if (key.name == "#KEY") fields.fail("Name", "\"#KEY\" is the SMC's own count of keys");
  key.type = *fields.string("Type");
  if (key.type.size() != 4) fields.fail("Type", "must be four characters, not \"" + key.type + "\"");
  key.size = static_cast<uint32_t>(*fields.integer("Size", 1, 32));
  // Only the types in kTypeSizes have a fixed size. For example, "ui16" with Size 4 fails with
  // "type "ui16" is 2 bytes", while an unlisted type accepts any size from 1 to 32.
  if (auto fixed = kTypeSizes.find(key.type); fixed != kTypeSizes.end() && fixed->second != key.size)
    fields.fail("Size", "type \"" + key.type + "\" is " + std::to_string(fixed->second) + " bytes");
  const Data& bytes = *fields.data("Bytes");
  // Bytes may be shorter than Size but never longer. Example: Size 2 accepts 0, 1 or 2 bytes.
  if (bytes.size() > key.size)
    fields.fail("Bytes", std::to_string(bytes.size()) + " bytes are longer than the size " + std::to_string(key.size));
  key.bytes = bytes;
  // An absent Writable means read-only.
  key.writable = fields.boolean("Writable", false).value_or(false);
  return key;
}

}  // namespace

std::filesystem::path profileDirectory() {
  // A set, non-empty variable takes precedence; an unset or empty one falls back to the
  // SIMMAC_PROFILE_DIR macro.
  if (const char* dir = std::getenv("KALVENTO_SIMMAC_PROFILES"); dir && *dir) return dir;
  return SIMMAC_PROFILE_DIR;
}

Profile parseProfile(const Value& root, const std::string& source) {
  const Dictionary* dict = root.asDictionary();
  // This error has no field prefix because no Fields exists yet.
  if (!dict) throw ProfileError(source + ": the top level must be a dictionary");
  Fields fields(*dict, source, "");

  Profile profile;
  profile.architecture = *fields.string("Architecture");
  if (profile.architecture.empty()) fields.fail("Architecture", "must not be empty");
  profile.modelIdentifier = *fields.string("ModelIdentifier");
  if (profile.modelIdentifier.empty()) fields.fail("ModelIdentifier", "must not be empty");
  profile.osVersion = *fields.string("OSVersion");
  if (!isVersion(profile.osVersion))
    fields.fail("OSVersion", "must be a version such as \"14.5\" or \"26.0.1\", not \"" + profile.osVersion + "\"");

  if (const Dictionary* battery = fields.dictionary("Battery", false)) {
    Fields b = fields.nested(*battery, "Battery");
    BatterySetup setup;
    setup.designCapacity = static_cast<int>(*b.integer("DesignCapacity", 1, 100000));
    setup.maxCapacity = static_cast<int>(*b.integer("MaxCapacity", 1, 100000));
    setup.cycleCount = static_cast<int>(*b.integer("CycleCount", 0, 100000));
    setup.temperature = *b.number("Temperature", -20, 80);
    // Level is the only battery field with a default: an absent Level starts at 80 percent.
    setup.level = b.number("Level", 0, 100, false).value_or(80);
    profile.battery = setup;
  }
  // An absent AdapterWatts leaves adapterWatts empty.
  if (auto watts = fields.integer("AdapterWatts", 1, 1000, false)) profile.adapterWatts = static_cast<int>(*watts);

  static const std::map<std::string, Lid, std::less<>> kLids = {
      {"open", Lid::open}, {"closed", Lid::closed}, {"none", Lid::none}};
  const std::optional<std::string> lid = fields.string("Lid");
  // Lid is required, so lid always holds a value here; an unknown word misses the table and fails.
  auto knownLid = kLids.find(lid.value_or(""));
  if (knownLid == kLids.end()) fields.fail("Lid", "must be \"open\", \"closed\" or \"none\", not \"" + *lid + "\"");
  profile.lid = knownLid->second;

  const Array& keys = *fields.array("SMCKeys");
  std::set<std::string> seen;
  // Each entry gets its own prefix, such as "SMCKeys[0].", so errors point at the index of the bad
  // key.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string field = "SMCKeys[" + std::to_string(i) + "]";
    const Dictionary* key = keys[i].asDictionary();
    if (!key) fields.fail(field, "must be a dictionary");
    SMCKeySetup setup = parseKey(fields.nested(*key, field));
    // The first occurrence of a name is kept in seen; a later entry with the same name fails at
    // its own index.
    if (!seen.insert(setup.name).second) fields.fail(field + ".Name", "\"" + setup.name + "\" appears twice");
    profile.smcKeys.push_back(std::move(setup));
  }
  return profile;
}

Profile loadProfileFile(const std::filesystem::path& path) {
  Value root;
  try {
    // Only PlistError is caught; a ProfileError thrown later by parseProfile passes through
    // unchanged.
    root = platform::cf::readPlistFile(path, kProfileLimits);
  } catch (const platform::cf::PlistError& e) {
    // The message starts with the path.
    throw ProfileError(e.what());
  }
  // The path string is the source for error messages. The path and the name come from the file,
  // not from the plist, so they are set after parsing.
  Profile profile = parseProfile(root, path.string());
  profile.path = path;
  // The name is the file stem, for example "macbook-air-m2" for "/x/macbook-air-m2.plist".
  profile.name = path.stem().string();
  return profile;
}

Profile loadProfile(std::string_view nameOrPath) {
  // Any argument with a slash counts as a path. Otherwise, only a name with something before the
  // ".plist" suffix does: ".plist" alone, six characters long, is treated as a name and is then
  // rejected for its leading dot.
  const bool isPath = nameOrPath.find('/') != std::string_view::npos ||
                      (nameOrPath.size() > 6 && nameOrPath.substr(nameOrPath.size() - 6) == ".plist");
  if (isPath) return loadProfileFile(std::filesystem::path(nameOrPath));
  // A name never leaves the profile folder.
  if (!isProfileName(nameOrPath))
    throw ProfileError("\"" + std::string(nameOrPath) +
                       "\" is not a profile name (letters, digits, \"-\", \"_\" and \".\" only)");
  // A valid name is given the ".plist" suffix inside the profile directory.
  const auto path = profileDirectory() / (std::string(nameOrPath) + ".plist");
  // This existence check gives a friendlier message than a plist read error. The directory is
  // computed again for the message, so the environment is read twice.
  if (!std::filesystem::exists(path))
    throw ProfileError("no profile named \"" + std::string(nameOrPath) + "\" in " + profileDirectory().string());
  return loadProfileFile(path);
}

}  // namespace simmac
