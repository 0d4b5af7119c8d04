#include "platform/workspace/running_applications.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/cf/plist.h"

namespace platform::workspace {
namespace fs = std::filesystem;

namespace {

// Any user can start a process from a bundle of their own making, and we may
// be root: Info.plist is outside input.
constexpr cf::PlistLimits kInfoPlistLimits{.maxBytes = 1u << 20, .maxDepth = 32};

std::optional<pid_t> pidOf(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [rest, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> readLink(const fs::path& link) {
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

}  // namespace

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
    if (name.size() > 4 && name.ends_with(".app")) return bundle;
  }
  return std::nullopt;
}

// Bundle identifiers by Info.plist, kept while the file stays the same.
struct ProcessTable::Cache {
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
    if (::stat(infoPlist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::lock_guard lock(mutex);
    auto it = entries.find(bundle);
    if (it != entries.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
        it->second.modified.tv_sec == st.st_mtim.tv_sec && it->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
      return it->second.identifier;
    }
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
    std::erase_if(entries, [&](const auto& entry) { return !seen.contains(entry.first); });
  }
};

ProcessTable::ProcessTable(fs::path procRoot, std::optional<std::string> scope)
    : _procRoot(std::move(procRoot)), _scope(std::move(scope)), _cache(std::make_unique<Cache>()) {}
ProcessTable::~ProcessTable() = default;

std::optional<std::string> ProcessTable::scopeOfThisProcess() {
  const char* scope = std::getenv(kScopeVariable);
  if (!scope || !*scope) return std::nullopt;
  return scope;
}

bool ProcessTable::inScope(pid_t pid) const {
  if (!_scope) return true;
  std::ifstream in(_procRoot / std::to_string(pid) / "environ", std::ios::binary);
  const std::string wanted = std::string(kScopeVariable) + "=" + *_scope;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry == wanted) return true;
  }
  return false;
}

std::vector<RunningApplication> ProcessTable::runningApplications() {
  std::vector<RunningApplication> applications;
  std::set<fs::path> bundlesSeen;
  for (ProcessExecutable& process : processExecutables(_procRoot)) {
    const std::optional<fs::path> bundle = bundleOfExecutable(process.executable);
    if (!bundle || !inScope(process.processIdentifier)) continue;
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
  if (!gShared) gShared = std::make_shared<ProcessTable>();
  return gShared;
}

void setShared(std::shared_ptr<RunningApplications> source) {
  std::lock_guard lock(gSharedMutex);
  gShared = std::move(source);
}

}  // namespace platform::workspace
