// User defaults: the settings of one domain ("de.quorvantis.kalvento") kept
// as one plist file in the XDG config folder, a registration domain that is
// never saved, and the global domain read from ".GlobalPreferences.plist" in
// the same folder. A read looks in the domain, then the global domain, then
// the registration domain. Observers hear of every write, with the key, on
// the writing thread and with no lock held, so they may write back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/value.h"

namespace platform::defaults {

class UserDefaults {
 public:
  static constexpr std::string_view kApplicationDomain = "de.quorvantis.kalvento";
  static constexpr std::string_view kGlobalDomainFile = ".GlobalPreferences.plist";

  using Observer = std::function<void(const std::string& key)>;
  using Token = uint64_t;

  // Reads `file` now. A file that cannot be read or is no dictionary is
  // renamed aside (never overwritten) and the domain starts empty. Temporary
  // files that a killed save left next to it are removed.
  UserDefaults(std::filesystem::path file, std::optional<std::filesystem::path> globalFile);
  ~UserDefaults();  // writes what is not saved yet
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The application domain in the current XDG config folder, made on first
  // use.
  static std::shared_ptr<UserDefaults> standard();
  // Drops the standard instance (after saving it); the next standard() reads
  // the files anew, as a new run of the program would.
  static void resetStandard();
  // "<config folder>/<domain>.plist"
  static std::filesystem::path fileForDomain(std::string_view domain);

  const std::filesystem::path& file() const { return _file; }

  // Adds to the registration domain; nothing is saved and no observer runs.
  void registerDefaults(const cf::Dictionary& defaults);

  std::optional<cf::Value> objectForKey(std::string_view key) const;
  // Lenient typed reads: numbers and Booleans convert into each other,
  // number text reads as its number, "YES"/"true" as true. Anything else
  // gives false, 0 or absent.
  bool boolForKey(std::string_view key) const;
  long integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  // doubleForKey of each key, all read at one moment.
  std::vector<double> doublesForKeys(std::initializer_list<std::string_view> keys) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<cf::Date> dateForKey(std::string_view key) const;

  void setObject(std::string_view key, cf::Value value);
  // Sets all of them at once: a save has all or none of them, and observers
  // hear of each key only once every value is set.
  void setObjects(std::vector<std::pair<std::string, cf::Value>> values);
  void setBool(std::string_view key, bool value) { setObject(key, cf::Value(value)); }
  void setInteger(std::string_view key, long value) { setObject(key, cf::Value(value)); }
  void setDouble(std::string_view key, double value) { setObject(key, cf::Value(value)); }
  void removeObject(std::string_view key);

  // Saves unsaved writes atomically and picks up a changed global domain.
  // Answers false when the file could not be written; the writes stay
  // unsaved, so the next save that works keeps them.
  bool synchronize();

  // A save that failed: the folder the file was to go into and why, in
  // words for a user ("Permission denied", "No space left on device").
  struct SaveFailure {
    std::filesystem::path folder;
    std::string reason;
  };
  using SaveFailureHandler = std::function<void(const SaveFailure&)>;
  // Told of every failed save of every domain, on the saving thread, with
  // no lock held. Nothing: only the log hears of it.
  static void setSaveFailureHandler(SaveFailureHandler handler);

  Token addObserver(Observer observer);
  void removeObserver(Token token);

 private:
  void loadDomain();
  std::optional<cf::Value> objectForKeyLocked(std::string_view key) const;
  void refreshGlobalDomainLocked() const;
  void notify(const std::string& key);
  bool save(std::optional<SaveFailure>& failure);

  const std::filesystem::path _file;
  const std::optional<std::filesystem::path> _globalFile;

  mutable std::mutex _mutex;
  cf::Dictionary _domain;
  cf::Dictionary _registration;
  mutable cf::Dictionary _global;
  mutable std::optional<std::filesystem::file_time_type> _globalStamp;
  uint64_t _generation = 0;
  uint64_t _savedGeneration = 0;
  bool _writable = true;  // false when a bad file could not be moved aside

  std::mutex _saveMutex;  // orders whole saves, so an older snapshot never lands last
  std::vector<std::pair<Token, Observer>> _observers;
  Token _lastToken = 0;
};

}  // namespace platform::defaults
