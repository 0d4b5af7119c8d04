/*
 * Implements user preferences backed by a property-list file. A lookup first checks the domain
 * loaded from that file, then an optional global file, then defaults registered in memory; loose
 * getters convert the result to the type the caller asks for. Each change bumps a generation
 * counter under _mutex and notifies observers after the lock is released. save copies the domain
 * and writes it atomically outside that lock, then records which generation reached disk, so
 * changes made during a write still count as unsaved. An unreadable file is moved aside at load;
 * if it cannot be moved, saving is disabled so the file is never overwritten. standard() hands out
 * one shared instance, and a process-wide handler hears about failed synchronize calls.
 */
#include "platform/defaults/defaults.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>

#include "platform/cf/plist.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;

// A preferences file is small; anything larger or deeper is not ours.
constexpr cf::PlistLimits kFileLimits{4u << 20, 32};

// The shared instance and its lock; resetStandard replaces it, but callers already holding the old
// pointer keep using it.
std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;

// One handler for the whole process, guarded separately so calling it never holds an instance's
// locks.
std::mutex gFailureMutex;
UserDefaults::SaveFailureHandler gFailureHandler;

// Why a save failed, as the system says it.
std::string reasonOf(const std::exception& e) {
  // A filesystem or system error reports the system's message for its code instead of what(),
  // which may include paths.
  if (const auto* error = dynamic_cast<const std::system_error*>(&e)) return error->code().message();
  return e.what();
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A whole decimal number, blanks around it allowed.
std::optional<double> numberFromText(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // from_chars rejects a leading '+', so one is dropped here; " +2.5 " therefore gives 2.5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The character filter turns away "inf", "nan" and hex text, which from_chars would otherwise
  // accept.
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != 'e' && c != 'E')
      return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the whole text to be consumed rejects "1-2", which passes the filter, because
  // from_chars stops at the '-'. An out-of-range "1e999" fails through error.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> numberOf(const cf::Value& value) {
  if (auto n = value.asNumber()) return n;
  if (auto b = value.asBool()) return *b ? 1.0 : 0.0;
  if (auto* s = value.asString()) {
    const std::string word = lower(*s);
    // Word matching ignores case, so "YES" and "True" give 1 and "No" gives 0; any other string
    // must be a number.
    if (word == "yes" || word == "true") return 1.0;
    if (word == "no" || word == "false") return 0.0;
    return numberFromText(*s);
  }
  return std::nullopt;
}

double doubleOf(const std::optional<cf::Value>& value) {
  auto n = value ? numberOf(*value) : std::nullopt;
  // A missing key and a non-numeric value both read as 0.
  return n ? *n : 0.0;
}

long clampToLong(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lowest = static_cast<double>(std::numeric_limits<long>::min());
  constexpr double highest = static_cast<double>(std::numeric_limits<long>::max());
  // With a 64-bit long, the maximum converts to 2^63 as a double, so ">=" catches every value the
  // cast below could not hold; 1e19 yields the maximum.
  if (value <= lowest) return std::numeric_limits<long>::min();
  if (value >= highest) return std::numeric_limits<long>::max();
  return static_cast<long>(value);
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // Local time as year, month, day, a dash, then hour, minute and second digits.
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// A name next to `file` that nothing uses yet.
fs::path asideName(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + timestamp();
  fs::path candidate = base;
  std::error_code ignored;
  // symlink_status makes a dangling link count as taken. If the first name exists, the suffixes
  // -2, -3 and so on are tried in turn.
  for (int n = 2; fs::symlink_status(candidate, ignored).type() != fs::file_type::not_found; ++n)
    candidate = base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file, std::optional<fs::path> globalFile)
    : _file(std::move(file)), _globalFile(std::move(globalFile)) {
  // Loading happens once, here; later changes to the file are not read back in.
  loadDomain();
}

UserDefaults::~UserDefaults() {
  bool unsaved;
  {
    std::lock_guard lock(_mutex);
    // Checked under the lock but saved after releasing it, because save takes _mutex itself and
    // std::mutex is not recursive.
    unsaved = _generation != _savedGeneration;
  }
  // Logged only: at the end of a run nobody is left to tell.
  std::optional<SaveFailure> ignored;
  // The failure is dropped rather than passed to the handler, so only save's own log entry
  // remains.
  if (unsaved) save(ignored);
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard) {
    // Created on first use; each later call returns the same instance until resetStandard.
    gStandard =
        std::make_shared<UserDefaults>(fileForDomain(kApplicationDomain), paths::userConfigDir() / kGlobalDomainFile);
  }
  return gStandard;
}

void UserDefaults::resetStandard() {
  std::shared_ptr<UserDefaults> old;
  {
    std::lock_guard lock(gStandardMutex);
    old = std::move(gStandard);
  }
  // Synchronized outside gStandardMutex, so a failure handler that calls standard() does not
  // deadlock.
  if (old) old->synchronize();
}

fs::path UserDefaults::fileForDomain(std::string_view domain) {
  return paths::userConfigDir() / (std::string(domain) + ".plist");
}

void UserDefaults::loadDomain() {
  // Leftovers from an interrupted save are cleared before the file itself is read.
  if (const size_t removed = fileio::removeAbandonedTemporaryFiles(_file)) {
    log::write("Removed " + std::to_string(removed) + " temporary file(s) of an unfinished save of " + _file.string(),
               log::Level::notice);
  }
  std::error_code error;
  // A missing file is not an error: the domain starts empty and stays writable.
  if (fs::symlink_status(_file, error).type() == fs::file_type::not_found) return;

  std::string reason;
  try {
    // followLinks is false, so a symbolic link in the file's place fails here and is moved aside
    // like a corrupt file.
    cf::Value root = cf::readPlistFile(_file, kFileLimits, false);
    if (auto* dictionary = root.asDictionary()) {
      _domain = std::move(*dictionary);
      return;
    }
    reason = "it holds no dictionary";
  } catch (const std::exception& e) {
    reason = e.what();
  }

  const fs::path aside = asideName(_file);
  // Moving the bad file aside lets the next save write a fresh file at the original path.
  fs::rename(_file, aside, error);
  if (!error) {
    log::write("Preferences file " + _file.string() + " could not be read (" + reason + "); moved it to " +
                   aside.string() + " and using the defaults",
               log::Level::error);
    return;
  }
  // The unreadable file could not be moved, so saves are refused rather than replacing it.
  _writable = false;
  log::write("Preferences file " + _file.string() + " could not be read (" + reason + ") nor moved aside (" +
                 error.message() + "); using the defaults and leaving the file as it is",
             log::Level::error);
}

void UserDefaults::refreshGlobalDomainLocked() const {
  if (!_globalFile) return;
  std::error_code error;
  auto stamp = fs::last_write_time(*_globalFile, error);
  // A missing global file empties the cache and forgets the stamp, so the file is read as soon as
  // it reappears.
  if (error) {
    _global = {};
    _globalStamp.reset();
    return;
  }
  // The file is read again only when its modification time changes.
  if (_globalStamp == stamp) return;
  // The stamp is recorded before reading, so a broken file is logged once and not re-read on every
  // lookup until it changes.
  _globalStamp = stamp;
  _global = {};
  try {
    cf::Value root = cf::readPlistFile(*_globalFile, kFileLimits, false);
    if (auto* dictionary = root.asDictionary()) _global = std::move(*dictionary);
  } catch (const std::exception& e) {
    log::write("Global preferences " + _globalFile->string() + " could not be read: " + e.what(), log::Level::warning);
  }
}

void UserDefaults::registerDefaults(const cf::Dictionary& defaults) {
  std::lock_guard lock(_mutex);
  // Later registrations replace earlier ones for the same key. They are never saved, do not change
  // the generation and notify nobody.
  for (const auto& [key, value] : defaults.entries()) _registration.set(key, value);
}

std::optional<cf::Value> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(_mutex);
  return objectForKeyLocked(key);
}

std::optional<cf::Value> UserDefaults::objectForKeyLocked(std::string_view key) const {
  if (auto* v = _domain.find(key)) return *v;
  // The global file is checked for changes only when the key is not in this domain.
  refreshGlobalDomainLocked();
  if (auto* v = _global.find(key)) return *v;
  if (auto* v = _registration.find(key)) return *v;
  return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  auto n = value ? numberOf(*value) : std::nullopt;
  // Any nonzero number counts as true: "yes", 2 and "0.5" give true, while "0", "no" and a missing
  // key give false.
  return n && *n != 0;
}

long UserDefaults::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (auto i = value->asInteger()) return clampToLong(static_cast<double>(*i));
  auto n = numberOf(*value);
  // Non-integers are truncated toward zero: "3.9" gives 3, "-3.9" gives -3, and true gives 1.
  return n ? clampToLong(std::trunc(*n)) : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const { return doubleOf(objectForKey(key)); }

std::vector<double> UserDefaults::doublesForKeys(std::initializer_list<std::string_view> keys) const {
  std::vector<std::optional<cf::Value>> values;
  {
    std::lock_guard lock(_mutex);
    // All keys are read under one lock, so no change can land between them; the conversion happens
    // after the lock is released.
    for (std::string_view key : keys) values.push_back(objectForKeyLocked(key));
  }
  std::vector<double> out;
  for (const auto& value : values) out.push_back(doubleOf(value));
  return out;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (auto* s = value->asString()) return *s;
  // A boolean becomes "1" or "0", an integer its decimal form, and a real the shortest text that
  // reads back as the same double.
  if (auto b = value->asBool()) return *b ? "1" : "0";
  if (auto i = value->asInteger()) return std::to_string(*i);
  if (auto r = value->asReal()) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, *r);
    if (error == std::errc()) return std::string(text, end);
  }
  return std::nullopt;
}

std::optional<cf::Date> UserDefaults::dateForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Only a stored date counts; numbers and strings are not converted.
  return value ? value->asDate() : std::nullopt;
}

void UserDefaults::setObject(std::string_view key, cf::Value value) {
  {
    std::lock_guard lock(_mutex);
    _domain.set(std::string(key), std::move(value));
    ++_generation;
  }
  // Observers run after the lock is released, so they can read these defaults again without
  // deadlocking.
  notify(std::string(key));
}

void UserDefaults::setObjects(std::vector<std::pair<std::string, cf::Value>> values) {
  {
    std::lock_guard lock(_mutex);
    // The key is copied rather than moved so that the notification loop below still has it; all
    // values together bump the generation only once.
    for (auto& [key, value] : values) _domain.set(key, std::move(value));
    ++_generation;
  }
  for (const auto& entry : values) notify(entry.first);
}

void UserDefaults::removeObject(std::string_view key) {
  {
    std::lock_guard lock(_mutex);
    // The generation moves only when something was removed, but observers are told in either case.
    if (_domain.erase(key)) ++_generation;
  }
  notify(std::string(key));
}

bool UserDefaults::synchronize() {
  std::optional<SaveFailure> failure;
  const bool saved = save(failure);
  if (failure) {
    SaveFailureHandler handler;
    {
      std::lock_guard lock(gFailureMutex);
      // The handler is copied under the lock and run outside it, so it may replace itself.
      handler = gFailureHandler;
    }
    if (handler) handler(*failure);
  }
  return saved;
}

void UserDefaults::setSaveFailureHandler(SaveFailureHandler handler) {
  std::lock_guard lock(gFailureMutex);
  gFailureHandler = std::move(handler);
}

bool UserDefaults::save(std::optional<SaveFailure>& failure) {
  // Serializes saves so two writes of the same file never overlap.
  std::lock_guard saving(_saveMutex);
  cf::Dictionary snapshot;
  uint64_t generation;
  const fs::path folder = _file.parent_path();
  {
    std::lock_guard lock(_mutex);
    // Cleared even when nothing is saved, so each synchronize also re-reads the global file.
    _globalStamp.reset();  // read the global domain again on the next look-up
    if (_generation == _savedGeneration) return true;
    if (!_writable) {
      failure = SaveFailure{folder, "the settings file in it could not be read, nor moved aside to make a new one"};
      return false;
    }
    // Only the copy is written, outside _mutex, so reads and changes can continue during the
    // write.
    snapshot = _domain;
    generation = _generation;
  }
  try {
    std::error_code error;
    // When a non-folder stands in the folder's place, this reports it instead of letting
    // create_directories fail with a less useful message.
    if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
      failure = SaveFailure{folder, "a file stands where the folder should be"};
      log::write("Could not save preferences to " + _file.string() + ": " + folder.string() + " is no folder",
                 log::Level::error);
      return false;
    }
    fs::create_directories(folder);
    try {
      cf::writePlistFileAtomically(_file, snapshot, cf::PlistFormat::xml);
    } catch (const cf::PlistError& e) {
      // A value XML cannot hold (a date outside the years 1 to 9999, or not
      // a number, read from a binary file): the binary form keeps it.
      log::write("Preferences for " + _file.string() + " saved as a binary property list: " + e.what(),
                 log::Level::notice);
      cf::writePlistFileAtomically(_file, snapshot, cf::PlistFormat::binary);
    }
  } catch (const std::exception& e) {
    log::write("Could not save preferences to " + _file.string() + ": " + e.what(), log::Level::error);
    failure = SaveFailure{folder, reasonOf(e)};
    return false;
  }
  std::lock_guard lock(_mutex);
  // Suppose the snapshot is generation 5 and a change makes it 6 during the write. The saved
  // generation becomes 5, so the object still counts as unsaved. std::max keeps this value from
  // ever moving backward.
  _savedGeneration = std::max(_savedGeneration, generation);
  return true;
}

UserDefaults::Token UserDefaults::addObserver(Observer observer) {
  std::lock_guard lock(_mutex);
  // Tokens come from pre-incrementing _lastToken, so each call gets a larger one than the last.
  _observers.emplace_back(++_lastToken, std::move(observer));
  return _lastToken;
}

void UserDefaults::removeObserver(Token token) {
  std::lock_guard lock(_mutex);
  // Removing a token that is not registered changes nothing.
  std::erase_if(_observers, [token](const auto& entry) { return entry.first == token; });
}

void UserDefaults::notify(const std::string& key) {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(_mutex);
    // Observers are copied so that callbacks run without the lock and may add or remove observers.
    // An observer removed after this copy may still be called once.
    for (const auto& [token, observer] : _observers) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(key);
}

}  // namespace platform::defaults
