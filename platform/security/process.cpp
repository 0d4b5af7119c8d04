/*
 * Reads what Linux shows about a process and checks who may change a file, for judging a caller.
 * Start time and status come from parsing the text of /proc/<pid>/stat and /proc/<pid>/status.
 * Executable regions come either from a maps text parsed line by line or from one PROCMAP_QUERY
 * ioctl per region, and hasChangedCode then reads /proc/<pid>/pagemap over those regions.
 * isRootOnlyFile checks the file and every folder above it and keeps positive verdicts in a
 * mutex-guarded map, so an unchanged file seen again skips the folder walk.
 */
#include "platform/security/process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/fileio/fileio.h"

namespace platform::security {
namespace fs = std::filesystem;

namespace {

// Cap on gTrusted. When it is reached the whole map is cleared rather than one entry dropped, so
// memory stays bounded and later files are simply checked again.
constexpr size_t kMaxTrustedFiles = 4096;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Succeeds only when all of the text is one number in `base`: an empty text or "12x" fails. For
// example, "1a" in base 16 gives 26.
template <class Number>
bool parseNumber(std::string_view text, Number& out, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits off the next field of blanks-separated text.
std::string_view nextField(std::string_view& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  // With no blank after the field, find_first_of gives npos and min clamps it to the size, so the
  // field runs to the end. For example, "  R 1" yields "R" and leaves " 1".
  const size_t end = std::min(text.find_first_of(" \t"), text.size());
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// Finds the first line whose name is exactly `key`. Requiring ':' right after the name keeps "Uid"
// from matching a longer name. The value keeps its leading blanks for nextField to skip. An absent
// key gives an empty view, which the callers' parsing then rejects.
std::string_view valueOf(std::string_view status, std::string_view key) {
  for (size_t at = 0; at < status.size();) {
    const size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

// Only group and other write bits matter, since the owner is root.
bool isRootOnly(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Identity for the verdict cache. Times are split into seconds and nanoseconds so std::tie can
// order them, and size is left out because a write changes the change time anyway.
struct TrustedKey {
  dev_t device;
  ino_t inode;
  int64_t modified[2];
  int64_t changed[2];
  bool operator<(const TrustedKey& other) const {
    return std::tie(device, inode, modified[0], modified[1], changed[0], changed[1]) <
           std::tie(other.device, other.inode, other.modified[0], other.modified[1], other.changed[0],
                    other.changed[1]);
  }
};

// Held around every lookup in and insertion into gTrusted.
std::mutex gTrustedMutex;
// Files found root-only, by identity. A change of owner or mode, or a write,
// gives the file another change time.
std::map<TrustedKey, fs::path> gTrusted;

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

// O_CLOEXEC keeps the descriptor out of any program this process starts. UniqueFd closes it on
// every return.
std::optional<std::string> readProcFile(const fs::path& path, size_t limit) {
  const fileio::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return fileio::readAll(fd.get(), limit);
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  // Fields are counted from the last ')'. For "12 (a) b) S …" rfind lands after "b", so a name
  // holding ") " cannot shift the fields. Z and X are zombie and dead states and count as ended.
  // The loop skips fields 4 to 21, so the next field read is 22.
  const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields follow its last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  const std::string_view state = nextField(rest);  // field 3
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  for (int field = 4; field < 22; ++field) nextField(rest);
  uint64_t startTime = 0;
  if (!parseNumber(nextField(rest), startTime)) return std::nullopt;
  return startTime;
}

// Every number must read; one malformed or missing Uid value returns nothing, never a partly
// filled status.
std::optional<ProcessStatus> processStatus(pid_t pid) {
  const auto text = readProcFile("/proc/" + std::to_string(pid) + "/status", 65536);
  if (!text) return std::nullopt;
  ProcessStatus status;
  std::string_view tracer = valueOf(*text, "TracerPid");
  if (!parseNumber(nextField(tracer), status.tracerPid)) return std::nullopt;
  std::string_view uids = valueOf(*text, "Uid");
  for (uid_t& uid : status.uids) {
    if (!parseNumber(nextField(uids), uid)) return std::nullopt;
  }
  return status;
}

bool isSealed(pid_t pid) {
  // The files of the process's /proc folder (not the folder itself) change hands.
  struct stat info {};
  // stat follows the path to the mem file itself. Root as its owner is the sign of a sealed
  // process.
  return stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &info) == 0 && info.st_uid == 0;
}

// Lines are taken one at a time. A perms field not of four characters fails the whole text, while
// non-executable lines are skipped before their other fields are read. Range and device are hex,
// inode is decimal. For example, "7f00-7f10 r-xp 00000000 08:01 1234 /lib/x.so" gives start
// 0x7f00, end 0x7f10, major 8, minor 1, inode 1234 and path "/lib/x.so".
std::optional<std::vector<ExecutableMapping>> executableMappings(std::string_view maps) {
  std::vector<ExecutableMapping> mappings;
  while (!maps.empty()) {
    const size_t end = std::min(maps.find('\n'), maps.size());
    std::string_view line = maps.substr(0, end);
    // The min keeps the last line, which has no newline, from removing past the end.
    maps.remove_prefix(std::min(end + 1, maps.size()));
    if (line.empty()) continue;
    // start-end perms offset major:minor inode [path]
    const std::string_view range = nextField(line);
    const std::string_view perms = nextField(line);
    if (perms.size() != 4) return std::nullopt;
    if (perms[2] != 'x') continue;
    nextField(line);  // offset
    const std::string_view device = nextField(line);
    const std::string_view inode = nextField(line);
    ExecutableMapping mapping;
    MappedRegion& region = mapping.region;
    const size_t dash = range.find('-');
    const size_t colon = device.find(':');
    if (dash == std::string_view::npos || colon == std::string_view::npos ||
        !parseNumber(range.substr(0, dash), region.start, 16) || !parseNumber(range.substr(dash + 1), region.end, 16) ||
        !parseNumber(device.substr(0, colon), region.major, 16) ||
        !parseNumber(device.substr(colon + 1), region.minor, 16) || !parseNumber(inode, region.inode)) {
      return std::nullopt;
    }
    // The path is the rest of the line after the blanks that align it.
    const size_t path = line.find_first_not_of(' ');
    // A line without a path, such as anonymous memory, leaves the path empty.
    if (path != std::string_view::npos) mapping.path = std::string(line.substr(path));
    if (region.inode == 0 && mapping.path == "[vsyscall]") continue;
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

namespace {

// Linux's PROCMAP_QUERY request (include/uapi/linux/fs.h), which the C
// library's headers of Debian 12 do not know yet.
struct ProcmapQuery {
  // Set to sizeof the struct before each call.
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t start;
  uint64_t end;
  uint64_t flags;
  uint64_t pageSize;
  uint64_t offset;
  uint64_t inode;
  uint32_t major;
  uint32_t minor;
  uint32_t nameSize;
  uint32_t buildIdSize;
  // Address of the caller's buffer for the region's name; the first query of each region passes
  // null and a size of 0, asking for no name.
  uint64_t nameAddress;
  uint64_t buildIdAddress;
};
// The request number encodes sizeof(ProcmapQuery), so the field layout must match the kernel's
// exactly.
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr uint64_t kQueryExecutable = 0x04;
// Together with the executable flag, this lets a query from an address between regions return the
// next executable region, so the loop walks the map by restarting at each region's end.
constexpr uint64_t kQueryCoveringOrNext = 0x10;

}  // namespace

// Queries go to the maps descriptor of the process. ENOENT after the last region ends the walk
// normally; any other failure makes the whole answer nothing.
std::optional<std::vector<MappedRegion>> executableRegions(pid_t pid) {
  const fileio::UniqueFd maps(open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
  if (!maps) return std::nullopt;
  // The query is zeroed before every call so no field of an earlier answer is sent again.
  auto ask = [fd = maps.get()](uint64_t address, char* name, uint32_t nameSize, ProcmapQuery& query) {
    query = {};
    query.size = sizeof query;
    query.queryFlags = kQueryExecutable | kQueryCoveringOrNext;
    query.queryAddress = address;
    query.nameSize = nameSize;
    query.nameAddress = reinterpret_cast<uintptr_t>(name);
    return ioctl(fd, kProcmapQuery, &query) == 0;
  };
  // Starts as an empty list; reset() turns it into nothing on any failure.
  std::optional<std::vector<MappedRegion>> regions{std::in_place};
  for (uint64_t address = 0;;) {
    ProcmapQuery query;
    if (!ask(address, nullptr, 0, query)) {
      if (errno != ENOENT) regions.reset();  // no such request, or the process has ended
      break;
    }
    if (query.inode == 0) {
      // Only the kernel's own page may be code without a file.
      char name[sizeof "[vdso]"] = {};
      ProcmapQuery named;
      if (!ask(query.start, name, sizeof name, named) || named.start != query.start ||
          std::string_view(name) != "[vdso]") {
        regions.reset();
        break;
      }
    }
    regions->push_back({query.start, query.end, query.major, query.minor, static_cast<ino_t>(query.inode)});
    address = query.end;
  }
  return regions;
}

// Pagemap holds one 64-bit entry per page, at offset page × 8. Up to 4096 entries are read per
// pread. A region at 0x400000 to 0x402000 gives pages 1024 and 1025, a count of 2, 16 bytes read
// at offset 8192. A swapped entry, or a present one without the file-page bit, counts as changed;
// a short read does too.
bool hasChangedCode(pid_t pid, const std::vector<MappedRegion>& regions) {
  constexpr uint64_t kPageSize = 4096;
  constexpr uint64_t kPresent = 1ull << 63;
  constexpr uint64_t kSwapped = 1ull << 62;
  constexpr uint64_t kFilePage = 1ull << 61;
  const fileio::UniqueFd pagemap(open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
  if (!pagemap) return true;
  bool changed = false;
  std::vector<uint64_t> entries(4096);
  for (const MappedRegion& region : regions) {
    // Anonymous regions have no file to compare with.
    if (region.inode == 0) continue;
    for (uint64_t page = region.start / kPageSize; !changed && page < region.end / kPageSize;) {
      const uint64_t count = std::min<uint64_t>(entries.size(), region.end / kPageSize - page);
      const size_t bytes = count * sizeof(uint64_t);
      const ssize_t n = pread(pagemap.get(), entries.data(), bytes, static_cast<off_t>(page * sizeof(uint64_t)));
      if (n != static_cast<ssize_t>(bytes)) {
        changed = true;
        break;
      }
      for (uint64_t i = 0; i < count && !changed; ++i) {
        // A private file page that was copied is anonymous, in memory or swapped out.
        changed = (entries[i] & kSwapped) || ((entries[i] & kPresent) && !(entries[i] & kFilePage));
      }
      page += count;
    }
    if (changed) break;
  }
  return changed;
}

bool isRootOnlyFolder(const fs::path& folder, const fs::path& top) {
  auto normal = [](const fs::path& path) {
    fs::path out = path.lexically_normal();
    // A trailing slash leaves an empty filename, so "/a/b/" becomes "/a/b", while "/" stays as it
    // is.
    return out.has_filename() || out == out.root_path() ? out : out.parent_path();
  };
  const fs::path last = normal(top);
  if (!folder.is_absolute() || !last.is_absolute()) return false;
  // Walks upward with lstat, so a symlink fails the directory check. For "/opt/kv" with top
  // "/opt", both are checked and the answer is true. With top "/usr" the walk reaches "/" without
  // meeting it and answers false.
  for (fs::path current = normal(folder);; current = current.parent_path()) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !isRootOnly(info)) return false;
    if (current == last) return true;
    if (current == current.root_path()) return false;
  }
}

bool isRootOnlyFile(int fd, const fs::path& path) {
  struct stat info {};
  // fstat judges the file actually opened; the owner and mode checks run again even on a cache
  // hit.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !isRootOnly(info)) return false;
  const TrustedKey key{info.st_dev,
                       info.st_ino,
                       {info.st_mtim.tv_sec, info.st_mtim.tv_nsec},
                       {info.st_ctim.tv_sec, info.st_ctim.tv_nsec}};
  {
    std::lock_guard lock(gTrustedMutex);
    // A hit also needs the same path, since the folders checked belong to that path.
    if (auto it = gTrusted.find(key); it != gTrusted.end() && it->second == path) return true;
  }
  // The path must name this very file now, and nobody but root may change
  // what it names.
  struct stat named {};
  // lstat does not follow a final symlink, so a link to the file has another inode and fails the
  // comparison.
  if (!path.is_absolute() || lstat(path.c_str(), &named) != 0 || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino || !isRootOnlyFolder(path.parent_path())) {
    return false;
  }
  std::lock_guard lock(gTrustedMutex);
  if (gTrusted.size() >= kMaxTrustedFiles) gTrusted.clear();
  gTrusted[key] = path;
  return true;
}

}  // namespace platform::security
