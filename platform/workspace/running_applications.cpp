/*
 * Lists the processes whose executable sits in an ".app" bundle by scanning the numeric entries of
 * a proc folder and reading each "exe" link. Each candidate's environ file then decides whether it
 * counts: it must carry this table's scope value, and it must name the same system bus, with
 * addresses compared by busIdentity. For each bundle, the identifier comes from a mutex-guarded
 * cache of Info.plist keyed by bundle folder. Each pass trims the cache to the bundles it saw. A
 * replaceable shared instance serves the product.
 */
#include "platform/workspace/running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/cf/plist.h"
#include "platform/fileio/fileio.h"

namespace platform::workspace {
namespace fs = std::filesystem;

namespace {

// Any user can start a process from a bundle of their own making, and we may
// be root: Info.plist is outside input.
constexpr cf::PlistLimits kInfoPlistLimits{.maxBytes = 1u << 20, .maxDepth = 32};

// Only whole, positive decimal names are process folders: "self", "12a" and "0" are refused.
std::optional<pid_t> pidOf(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [rest, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> readLink(const fs::path& link) {
  // readlink does not terminate the text and silently truncates, so a result that fills the buffer
  // may be cut: the buffer doubles (256, 512, …) until one fits with room to spare.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;  // a kernel thread, or a process that just ended
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// A process's environment is its own to make as large as it likes: only
// this much of it is read.
constexpr size_t kEnvironmentLimit = 256u << 10;

// The entries of /proc/<pid>/environ, up to the limit; empty when it cannot
// be read.
std::vector<std::string> environmentOf(const fs::path& file) {
  std::vector<std::string> entries;
  const fileio::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return entries;
  std::string text;
  char buffer[8192];
  // A read may overshoot the limit by up to one buffer, which the resize below trims back.
  while (text.size() < kEnvironmentLimit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kEnvironmentLimit) text.resize(kEnvironmentLimit);
  size_t start = 0;
  // Entries end with a NUL; a final piece without one, such as one cut at the limit, is dropped.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    entries.push_back(text.substr(start, end - start));
  return entries;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// D-Bus addresses escape bytes as %XX.
std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" counts as an escape only with two hex digits after it, so "%2f" becomes "/" while a
    // lone "%" or "%zz" is kept as written.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string busIdentity(const std::string& address) {
  // Example: "unix:path=/var/run/dbus/x,guid=ab;tcp:host=h" keeps only
  // "unix:path=/var/run/dbus/x,guid=ab", and becomes "unix:path=/run/dbus/x". A text without a
  // colon is returned as it stands.
  const std::string_view first = std::string_view(address).substr(0, address.find(';'));
  const size_t colon = first.find(':');
  if (colon == std::string_view::npos) return std::string(first);
  const std::string transport(first.substr(0, colon));
  std::vector<std::string> keys;
  std::string_view rest = first.substr(colon + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find(','));
    // The pair is removed from rest before the guid test, so the continue still moves on to the
    // next pair.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const size_t equals = pair.find('=');
    const std::string key(pair.substr(0, equals));
    if (key == "guid") continue;
    std::string value = equals == std::string_view::npos ? "" : unescaped(pair.substr(equals + 1));
    if (transport == "unix" && key == "path") {
      value = fs::path(value).lexically_normal().string();
      // Erasing the first four characters turns "/var/run/…" into "/run/…".
      if (value.starts_with("/var/run/")) value.erase(0, 4);
    }
    keys.push_back(key + "=" + value);
  }
  // Sorting the keys makes their order in the address irrelevant.
  std::sort(keys.begin(), keys.end());
  std::string identity = transport + ":";
  for (size_t i = 0; i < keys.size(); ++i) identity += (i ? "," : "") + keys[i];
  return identity;
}

std::vector<ProcessExecutable> processExecutables(const fs::path& procRoot) {
  std::vector<ProcessExecutable> processes;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return processes;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<pid_t> pid = pidOf(entry->d_name);
    if (!pid) continue;
    std::optional<std::string> executable = readLink(procRoot / entry->d_name / "exe");
    if (executable) processes.push_back({*pid, std::move(*executable)});
  }
  ::closedir(dir);
  return processes;
}

std::optional<fs::path> bundleOfExecutable(const fs::path& executable) {
  // Walk up from the executable's folder: ".../Name.app/Contents/MacOS/...".
  for (fs::path folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (folder.filename() != "MacOS") continue;
    const fs::path contents = folder.parent_path();
    if (contents.filename() != "Contents") continue;
    const fs::path bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    // A bare ".app" is no bundle name.
    if (name.size() > 4 && name.ends_with(".app")) return bundle;
  }
  return std::nullopt;
}

// Bundle identifiers by Info.plist, kept while the file stays the same.
struct ProcessTable::Cache {
  // A file is taken as unchanged while inode, size and modification time all match what was seen
  // when it was read.
  struct Entry {
    struct timespec modified {};
    off_t size = 0;
    ino_t inode = 0;
    std::optional<std::string> identifier;
  };
  std::mutex mutex;
  std::map<fs::path, Entry> entries;

  std::optional<std::string> identifier(const fs::path& bundle) {
    const fs::path infoPlist = bundle / "Contents" / "Info.plist";
    struct stat st {};
    // The stat runs before the lock is taken. A missing or non-regular Info.plist yields no
    // identifier and leaves the cache as it is.
    if (::stat(infoPlist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::lock_guard lock(mutex);
    auto it = entries.find(bundle);
    if (it != entries.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
        it->second.modified.tv_sec == st.st_mtim.tv_sec && it->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
      return it->second.identifier;
    }
    // Absence is cached too, so a plist without an identifier, or a malformed one, is not parsed
    // again until it changes.
    Entry entry{st.st_mtim, st.st_size, st.st_ino, std::nullopt};
    try {
      const cf::Value info = cf::readPlistFile(infoPlist, kInfoPlistLimits);
      if (const cf::Dictionary* dictionary = info.asDictionary()) {
        entry.identifier = dictionary->getString("CFBundleIdentifier");
      }
    } catch (const std::exception&) {
      // Unreadable or malformed: a bundle without an identifier.
    }
    entries[bundle] = entry;
    return entry.identifier;
  }

  void keepOnly(const std::set<fs::path>& seen) {
    std::lock_guard lock(mutex);
    // Drops bundles no running process uses, so the cache grows only with the bundles present at
    // once.
    std::erase_if(entries, [&](const auto& entry) { return !seen.contains(entry.first); });
  }
};

ProcessTable::ProcessTable(fs::path procRoot, std::optional<std::string> scope, std::optional<std::string> systemBus)
    : _procRoot(std::move(procRoot)),
      _scope(std::move(scope)),
      _systemBus(systemBus ? std::optional(busIdentity(*systemBus)) : std::nullopt),
      _cache(std::make_unique<Cache>()) {}
ProcessTable::~ProcessTable() = default;

std::optional<std::string> ProcessTable::scopeOfThisProcess() {
  const char* scope = std::getenv(kScopeVariable);
  // An empty value is taken as unset.
  if (!scope || !*scope) return std::nullopt;
  return scope;
}

bool ProcessTable::counts(pid_t pid) const {
  // Without a scope or a bus to match, the environment is not read at all.
  if (!_scope && !_systemBus) return true;
  const std::string scopeEntry = _scope ? std::string(kScopeVariable) + "=" + *_scope : "";
  const std::string busPrefix = "DBUS_SYSTEM_BUS_ADDRESS=";
  // With a scope set, an environ that cannot be read leaves inScope false, so that process does
  // not count.
  bool inScope = !_scope;
  std::optional<std::string> bus;
  for (const std::string& entry : environmentOf(_procRoot / std::to_string(pid) / "environ")) {
    if (_scope && entry == scopeEntry) inScope = true;
    // An empty value leaves the standard bus, as the bus libraries do.
    // The first one counts, as getenv finds it.
    if (!bus && entry.starts_with(busPrefix)) bus = entry.substr(busPrefix.size());
  }
  // An empty value means the standard bus, as the bus libraries read it.
  const std::string systemBus = bus && !bus->empty() ? *bus : kStandardSystemBus;
  return inScope && (!_systemBus || busIdentity(systemBus) == *_systemBus);
}

std::vector<RunningApplication> ProcessTable::runningApplications() {
  std::vector<RunningApplication> applications;
  std::set<fs::path> bundlesSeen;
  for (ProcessExecutable& process : processExecutables(_procRoot)) {
    const std::optional<fs::path> bundle = bundleOfExecutable(process.executable);
    // The bundle test comes first, so environments are read only for processes inside a bundle.
    if (!bundle || !counts(process.processIdentifier)) continue;
    bundlesSeen.insert(*bundle);
    applications.push_back(
        {process.processIdentifier, _cache->identifier(*bundle), *bundle, std::move(process.executable)});
  }
  _cache->keepOnly(bundlesSeen);
  return applications;
}

namespace {
std::mutex gSharedMutex;
std::shared_ptr<RunningApplications> gShared;
}  // namespace

std::shared_ptr<RunningApplications> shared() {
  std::lock_guard lock(gSharedMutex);
  // Created on first use; after setShared(nullptr) the next call makes a fresh ProcessTable.
  if (!gShared) gShared = std::make_shared<ProcessTable>();
  return gShared;
}

void setShared(std::shared_ptr<RunningApplications> source) {
  std::lock_guard lock(gSharedMutex);
  gShared = std::move(source);
}

}  // namespace platform::workspace
