#include "platform/workspace/application_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::workspace {
namespace fs = std::filesystem;

namespace {

// Whatever could change what a seal covers. Reading (IN_ACCESS, IN_OPEN,
// IN_CLOSE_NOWRITE) is left out, so checking the bundle does not report
// itself.
constexpr uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderChanges = kFileChanges | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

// An inotify instance watching `bundle`, every folder and every file under
// it (a file's own watch also sees writes through a hard link elsewhere);
// -1 when any of it cannot be watched.
int watchBundle(const fs::path& bundle) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  auto add = [fd](const fs::path& path, bool folder) {
    return ::inotify_add_watch(fd, path.c_str(),
                               (folder ? kFolderChanges | IN_ONLYDIR : kFileChanges) | IN_DONT_FOLLOW) >= 0;
  };
  std::error_code error;
  bool watched = add(bundle, true);
  int entries = 1;
  for (fs::recursive_directory_iterator it(bundle, error), end; watched && !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    watched = !error && ++entries <= ApplicationWatch::kMaxWatchedFiles &&
              add(it->path(), status.type() == fs::file_type::directory);
  }
  if (!watched || error) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct ApplicationWatch::State {
  Handler handler;
  int wake = -1;  // an eventfd: the set below changed, or the watch ends
  std::mutex mutex;
  int pidfd = -1;
  int inotify = -1;
  // Closed by the thread, which may be polling them.
  std::vector<int> retired;
  bool ending = false;
  std::thread thread;

  void replace(int newPidfd, int newInotify) {
    {
      std::lock_guard lock(mutex);
      for (int* fd : {&pidfd, &inotify}) {
        if (*fd >= 0) retired.push_back(*fd);
      }
      pidfd = newPidfd;
      inotify = newInotify;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  }

  void serve() {
    for (;;) {
      int watchedPid = -1, watchedFiles = -1;
      {
        std::lock_guard lock(mutex);
        for (int fd : retired) ::close(fd);
        retired.clear();
        if (ending) return;
        watchedPid = pidfd;
        watchedFiles = inotify;
      }
      pollfd fds[3] = {{wake, POLLIN, 0}, {watchedPid, POLLIN, 0}, {watchedFiles, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
        continue;
      }
      if (fds[1].revents != 0) {
        // Reported once: the descriptor stays readable.
        {
          std::lock_guard lock(mutex);
          if (pidfd == watchedPid) {
            retired.push_back(pidfd);
            pidfd = -1;
          }
        }
        handler(Change::ended);
      }
      if (fds[2].revents != 0) {
        alignas(inotify_event) char buffer[16384];
        while (::read(watchedFiles, buffer, sizeof buffer) > 0) {
        }
        handler(Change::bundleChanged);
      }
    }
  }
};

ApplicationWatch::ApplicationWatch(Handler handler) : _state(std::make_shared<State>()) {
  _state->handler = std::move(handler);
  _state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_state->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  _state->thread = std::thread([state = _state] { state->serve(); });
}

ApplicationWatch::~ApplicationWatch() {
  {
    std::lock_guard lock(_state->mutex);
    _state->ending = true;
  }
  _state->replace(-1, -1);
  _state->thread.join();
  for (int fd : _state->retired) ::close(fd);
  ::close(_state->wake);
}

bool ApplicationWatch::watch(int pidfd, const fs::path& bundle) {
  const int files = pidfd >= 0 ? watchBundle(bundle) : -1;
  if (files < 0) {
    closeIfOpen(pidfd);
    clear();
    return false;
  }
  _state->replace(pidfd, files);
  return true;
}

void ApplicationWatch::clear() { _state->replace(-1, -1); }

}  // namespace platform::workspace
