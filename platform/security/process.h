// What Linux shows about a running process and the files it runs, for
// judging a caller: read from a few small /proc files, never by hashing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

// A file as far as the file system proves it unchanged: the same device and
// inode, size, modification and change time. Only root can set a change time,
// so a file that was written shows another one.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity& other) const;
};

// /proc/<pid>/stat field 22: clock ticks after boot. Nothing for a process
// that does not exist or has ended.
std::optional<uint64_t> processStartTime(pid_t pid);

struct ProcessStatus {
  pid_t tracerPid = 0;
  uid_t uids[4] = {};  // real, effective, saved, file system
  bool isRoot() const { return uids[0] == 0 && uids[1] == 0 && uids[2] == 0 && uids[3] == 0; }
};
// From /proc/<pid>/status; nothing when it cannot be read.
std::optional<ProcessStatus> processStatus(pid_t pid);

// Whether the process is non-dumpable, the second step of sealProcess(): the
// kernel then gives the files of its /proc folder to root. Meaningful for a
// process that does not run as root.
bool isSealed(pid_t pid);

// One executable mapping of a process: where, and of which file (device and
// inode; 0 for anonymous memory and the kernel's own pages).
struct MappedRegion {
  uint64_t start = 0;
  uint64_t end = 0;
  unsigned int major = 0;
  unsigned int minor = 0;
  ino_t inode = 0;
  bool operator==(const MappedRegion&) const = default;
};

struct ExecutableMapping {
  MappedRegion region;
  std::string path;  // as /proc/<pid>/maps shows it; empty for anonymous memory
  bool operator==(const ExecutableMapping&) const = default;
};
// The executable mappings of a maps text, [vsyscall] left out (it is the
// same page in every process, and not a mapping of its own); nothing when a
// line does not read.
std::optional<std::vector<ExecutableMapping>> executableMappings(std::string_view maps);

// The executable regions of the process, asked of the kernel one by one
// (PROCMAP_QUERY, Linux 6.11 and later) without formatting the whole map.
// An anonymous region counts only as the kernel's [vdso]: any other comes
// back as nothing, as does a kernel without the query.
std::optional<std::vector<MappedRegion>> executableRegions(pid_t pid);

// Whether a page of a file-backed executable region is no longer the file's
// own: written in memory (a patch, a debugger's breakpoint), which turns a
// private mapping's page into an anonymous copy (/proc/<pid>/pagemap). Also
// true when the pages cannot be read.
bool hasChangedCode(pid_t pid, const std::vector<MappedRegion>& regions);

// Reads a /proc file whole (they report no size); nothing on failure.
std::optional<std::string> readProcFile(const std::filesystem::path& path, size_t limit = 16u << 20);

// Whether `folder`, and each folder above it up to `top` (inclusive), is a
// folder root owns that neither its group nor others may write. A `top`
// that is not above `folder` answers false.
bool isRootOnlyFolder(const std::filesystem::path& folder, const std::filesystem::path& top = "/");

// A regular file root owns and neither its group nor others may write, in
// folders root owns that neither group nor others may write, all the way up
// to "/". `fd` is the file open (its status counts); `path` must still name
// it. Verdicts are kept per file identity.
bool isRootOnlyFile(int fd, const std::filesystem::path& path);

}  // namespace platform::security
