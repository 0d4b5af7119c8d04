/*
 * Keeps launch at login as desktop-entry files in the autostart folder, in two kinds. A
 * session-list entry is found by scanning the .desktop files for an enabled one whose Exec equals
 * this application's quoted executable. A service entry is the file named after the bundle
 * identifier that carries the service key. readEntry parses both kinds, execLine builds the Exec
 * value used to match and write them, and writeEntry replaces a file atomically. The instance
 * chooses the kind at construction from the sandbox check, and setStartAtLogin tells its observers
 * the state that results.
 */
#include "qn-utilities/QNLoginItem.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "qn-utilities/QNHelper.h"

namespace fs = std::filesystem;

namespace {

// Used as the identifier and file name when there is no bundle or the bundle reports no
// identifier.
constexpr const char* kDefaultIdentifier = "de.quorvantis.kalvento";
constexpr const char* kServiceMarker = "X-Kalvento-LoginItemService";
constexpr uintmax_t kMaxEntryBytes = 64 * 1024;

void NSLog(const std::string& line) { platform::log::write(line); }

// Holds only what the two lookups need. enabled starts true and is cleared by either disabling
// key; service starts false.
struct Entry {
  std::string exec;
  bool enabled = true;
  bool service = false;
};

std::optional<Entry> readEntry(const fs::path& file) {
  // Never blocks on a FIFO put in the entry's place; a link to elsewhere is
  // not our entry.
  const auto read = platform::fileio::readRegularFile(file, {.limit = kMaxEntryBytes});
  // Any read error makes the entry absent, so the lookups treat it as not starting at login.
  if (read.error) return std::nullopt;
  std::istringstream in(std::string(read.bytes.begin(), read.bytes.end()));
  Entry entry;
  bool inMainGroup = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      // Only keys under [Desktop Entry] count. Any other header, such as "[Desktop Action x]",
      // switches them off until the main group appears again.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const size_t equals = line.find('=');
    // The line is split at the first '=' only, so "Exec=a=b" keeps "a=b". Keys and values are not
    // trimmed, so "Hidden = true" is not recognized.
    if (!inMainGroup || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    // A later Exec replaces an earlier one. The disabling keys only turn enabled off and never
    // back on.
    if (key == "Exec")
      entry.exec = value;
    else if (key == "Hidden" && value == "true")
      entry.enabled = false;
    else if (key == "X-GNOME-Autostart-enabled" && value == "false")
      entry.enabled = false;
    else if (key == kServiceMarker && value == "true")
      entry.service = true;
  }
  return entry;
}

// The program to run, quoted as the desktop-entry format wants it; absent
// for a path the format cannot hold.
std::optional<std::string> execLine(const fs::path& appURL) {
  fs::path program = appURL;
  // The bundle's executable is used when the bundle names one; otherwise the given path itself is
  // the program.
  if (auto exe = platform::bundle::Bundle(appURL).executablePath()) program = *exe;
  const std::string path = program.string();
  std::string quoted = "\"";
  for (char c : path) {
    // A control character would end or split the Exec line, so such a path gives no entry at all.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    // Quoting escapes with one backslash; the file's string rules then double it.
    if (c == '\\')
      quoted += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$')
      quoted += std::string("\\\\") + c;
    else if (c == '%')
      quoted += "%%";
    else
      quoted += c;
  }
  return quoted + "\"";
}

// No empty name, no slash that would lead out of the autostart folder, and no leading dot, which
// also rules out "." and "..".
bool identifierIsAFileName(const std::string& identifier) {
  return !identifier.empty() && identifier.find('/') == std::string::npos && identifier.front() != '.';
}

bool writeEntry(const fs::path& file, const std::string& exec, bool service) {
  std::ostringstream text;
  // The enabled key is written so readEntry sees the file as enabled. The service key appears only
  // on service entries, and that key is what keeps the two kinds apart.
  text << "[Desktop Entry]\nType=Application\nName=Kalvento\nExec=" << exec << "\nX-GNOME-Autostart-enabled=true\n";
  if (service) text << kServiceMarker << "=true\n";
  std::error_code error;
  // A failure to create the folder is ignored here; it then shows up as a failed write.
  fs::create_directories(file.parent_path(), error);
  // The negation makes a false result from writeFileAtomically count as success.
  return !platform::fileio::writeFileAtomically(file, text.str(), {.mode = 0644});
}

// The session list's entry for the application, if any.
std::optional<fs::path> oldStyleEntry(const fs::path& appURL) {
  auto exec = execLine(appURL);
  std::error_code error;
  // Without an Exec value there is nothing to match, and a missing autostart folder means no
  // entry.
  if (!exec || !fs::is_directory(QNLoginItem::autostartFolder(), error)) return std::nullopt;
  for (const auto& item : fs::directory_iterator(QNLoginItem::autostartFolder(), error)) {
    if (item.path().extension() != ".desktop") continue;
    auto entry = readEntry(item.path());
    // Service entries are skipped even when their Exec matches, so neither kind counts for the
    // other. The first match in directory order wins.
    if (entry && entry->enabled && !entry->service && entry->exec == *exec) return item.path();
  }
  return std::nullopt;
}

fs::path entryFileFor(const std::string& identifier) {
  return QNLoginItem::autostartFolder() / (identifier + ".desktop");
}

}  // namespace

QNLoginItem& QNLoginItem::sharedLoginItem() {
  // Built from the main bundle on first use, so the sandbox check is taken at that moment.
  static QNLoginItem item(platform::bundle::mainBundle());
  return item;
}

QNLoginItem::QNLoginItem(std::shared_ptr<const platform::bundle::Bundle> bundle)
    : _bundle(std::move(bundle)), oldStyleSupported_(!QNHelper::isSandboxEnvironment()) {}

fs::path QNLoginItem::autostartFolder() { return platform::paths::userConfigDir() / "autostart"; }

fs::path QNLoginItem::appURL() const { return _bundle ? _bundle->bundlePath() : fs::path(); }

std::string QNLoginItem::bundleIdentifier() const {
  return _bundle ? _bundle->bundleIdentifier().value_or(kDefaultIdentifier) : kDefaultIdentifier;
}

bool QNLoginItem::willStartAtLoginOldStyle() const { return willStartAtLoginOldStyle(appURL()); }

bool QNLoginItem::willStartAtLoginSandboxStyle() const { return willStartAtLogin(bundleIdentifier()); }

// A session-list entry counts in either mode. Outside a sandbox only that kind counts, so a
// leftover service entry is ignored there.
bool QNLoginItem::startAtLogin() const {
  if (willStartAtLoginOldStyle()) return true;
  if (oldStyleSupported_) return false;
  return willStartAtLoginSandboxStyle();
}

bool QNLoginItem::canChange() const { return !(willStartAtLoginOldStyle() && !oldStyleSupported_); }

// Works in either mode. It returns whether a service entry was present before the removal, not
// whether the removal succeeded.
bool QNLoginItem::removeSandboxStyleLoginItem() {
  const bool found = willStartAtLogin(bundleIdentifier());
  if (found) setStartAtLogin(bundleIdentifier(), false);
  return found;
}

void QNLoginItem::setStartAtLogin(bool startAtLogin) {
  // Nothing happens when the state would not change, and the observers are not called then.
  if (this->startAtLogin() == startAtLogin) return;
  if (startAtLogin) {
    if (oldStyleSupported_)
      setStartAtLoginOldStyle(appURL(), true);
    else
      setStartAtLogin(bundleIdentifier(), true);
  } else if (willStartAtLoginOldStyle()) {
    if (oldStyleSupported_)
      setStartAtLoginOldStyle(appURL(), false);
    else
      NSLog("'Morvessa' is running in a sandbox. Please remove the 'Morvessa' login item yourself.");
  } else if (willStartAtLoginSandboxStyle()) {
    setStartAtLogin(bundleIdentifier(), false);
  }
  // The observers are copied under the lock and called without it, so an observer may register
  // another one without deadlocking. The state is read again, so observers get the real result
  // even if the change failed.
  std::vector<std::function<void(bool)>> observers;
  {
    std::lock_guard lock(_mutex);
    observers = _observers;
  }
  const bool now = this->startAtLogin();
  for (const auto& observer : observers) observer(now);
}

void QNLoginItem::observeStartAtLogin(std::function<void(bool)> observer) {
  std::lock_guard lock(_mutex);
  _observers.push_back(std::move(observer));
}

bool QNLoginItem::willStartAtLogin(const std::string& bundleIdentifier) {
  if (!identifierIsAFileName(bundleIdentifier)) return false;
  auto entry = readEntry(entryFileFor(bundleIdentifier));
  return entry && entry->service && entry->enabled;
}

void QNLoginItem::setStartAtLogin(const std::string& bundleIdentifier, bool enabled) {
  bool ok = identifierIsAFileName(bundleIdentifier);
  if (ok && enabled) {
    // The Exec comes from the process's main bundle, not from any instance's bundle.
    auto bundle = platform::bundle::mainBundle();
    auto exec = execLine(bundle ? bundle->bundlePath() : fs::path());
    ok = exec && writeEntry(entryFileFor(bundleIdentifier), *exec, true);
  } else if (ok) {
    std::error_code error;
    // With an error code, fs::remove reports no error for a missing file, so removing an absent
    // entry counts as success.
    fs::remove(entryFileFor(bundleIdentifier), error);
    ok = !error;
  }
  if (!ok) NSLog(enabled ? "Failed to add app to LoginItems!" : "Failed to remove app from LoginItems!");
}

bool QNLoginItem::willStartAtLoginOldStyle(const fs::path& appURL) { return oldStyleEntry(appURL).has_value(); }

// Acts only on a change: enabling while a matching entry exists, or disabling while none exists,
// does nothing.
void QNLoginItem::setStartAtLoginOldStyle(const fs::path& appURL, bool enabled) {
  auto existing = oldStyleEntry(appURL);
  std::error_code error;
  if (enabled && !existing) {
    auto exec = execLine(appURL);
    // The new file is named after the bundle identifier and has no service key, so it replaces any
    // service entry of that name.
    const std::string identifier = platform::bundle::Bundle(appURL).bundleIdentifier().value_or(kDefaultIdentifier);
    if (!exec || !identifierIsAFileName(identifier) || !writeEntry(entryFileFor(identifier), *exec, false))
      NSLog("Could not write the autostart entry for " + appURL.string());
  } else if (!enabled && existing) {
    // Removes whichever .desktop file matched, whatever its name.
    fs::remove(*existing, error);
    if (error) NSLog("Could not remove the autostart entry " + existing->string() + ": " + error.message());
  }
}
