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

// One executable mapping of /proc/<pid>/maps.
struct ExecutableMapping {
  std::string range;  // "start-end", as /proc/<pid>/map_files names it
  unsigned int major = 0;
  unsigned int minor = 0;
  ino_t inode = 0;
  std::string path;   // empty for anonymous memory
  bool operator==(const ExecutableMapping&) const = default;
};
// The executable mappings of a maps text; nothing when a line does not read.
std::optional<std::vector<ExecutableMapping>> executableMappings(std::string_view maps);

// Reads a /proc file whole (they report no size); nothing on failure.
std::optional<std::string> readProcFile(const std::filesystem::path& path, size_t limit = 16u << 20);

// A regular file root owns and neither its group nor others may write, in
// folders root owns that neither group nor others may write, all the way up
// to "/". `fd` is the file open (its status counts); `path` must still name
// it. Verdicts are kept per file identity.
bool isRootOnlyFile(int fd, const std::filesystem::path& path);

}  // namespace platform::security
