#include "platform/security/seal.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace platform::security {

void sealProcess() {
  std::vector<int> inherited;
  auto keepIfSocket = [&](int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) inherited.push_back(fd);
  };
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      int fd = -1;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      if (std::from_chars(entry->d_name, end, fd).ptr != end || fd <= 2 || fd == own) continue;
      keepIfSocket(fd);
    }
    closedir(dir);
  } else {
    // No /proc: every descriptor number the process may have.
    for (int fd = 3, last = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < last; ++fd) keepIfSocket(fd);
  }
  for (int fd : inherited) close(fd);
  // Last: a process that shows itself sealed has closed what it inherited.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform::security
