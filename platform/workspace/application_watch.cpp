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

#include "platform/fileio/fileio.h"

namespace platform::workspace {
namespace fs = std::filesystem;
using fileio::UniqueFd;

namespace {

// Whatever could change what a seal covers. Reading (IN_ACCESS, IN_OPEN,
// IN_CLOSE_NOWRITE) is left out, so checking the bundle does not report
// itself.
constexpr uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderChanges = kFileChanges | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// An inotify instance watching `bundle`, every folder and every file under
// it (a file's own watch also sees writes through a hard link elsewhere);
// none when any of it cannot be watched.
UniqueFd watchBundle(const fs::path& bundle) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return {};
  auto add = [fd = inotify.get()](const fs::path& path, bool folder) {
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
  if (!watched || error) return {};
  return inotify;
}

}  // namespace

struct ApplicationWatch::State {
  Handler handler;
  UniqueFd wake;  // an eventfd: the set below changed, or the watch ends
  std::mutex mutex;
  UniqueFd pidfd;
  UniqueFd inotify;
  // Closed by the thread, which may be polling them.
  std::vector<UniqueFd> retired;
  bool ending = false;
  std::thread thread;

  void replace(UniqueFd newPidfd, UniqueFd newInotify) {
    {
      std::lock_guard lock(mutex);
      for (UniqueFd* fd : {&pidfd, &inotify}) {
        if (*fd) retired.push_back(std::move(*fd));
      }
      pidfd = std::move(newPidfd);
      inotify = std::move(newInotify);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
  }

  void serve() {
    for (;;) {
      int watchedPid = -1, watchedFiles = -1;
      {
        std::lock_guard lock(mutex);
        retired.clear();
        if (ending) return;
        watchedPid = pidfd.get();
        watchedFiles = inotify.get();
      }
      pollfd fds[3] = {{wake.get(), POLLIN, 0}, {watchedPid, POLLIN, 0}, {watchedFiles, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        continue;
      }
      if (fds[1].revents != 0) {
        // Reported once: the descriptor stays readable.
        {
          std::lock_guard lock(mutex);
          if (pidfd.get() == watchedPid) retired.push_back(std::move(pidfd));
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
  _state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!_state->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
  _state->thread = std::thread([state = _state] { state->serve(); });
}

ApplicationWatch::~ApplicationWatch() {
  {
    std::lock_guard lock(_state->mutex);
    _state->ending = true;
  }
  _state->replace({}, {});
  // Once the thread has ended, the state (and every descriptor in it) goes
  // with the last owner, this one.
  _state->thread.join();
}

bool ApplicationWatch::watch(UniqueFd pidfd, const fs::path& bundle) {
  UniqueFd files = pidfd ? watchBundle(bundle) : UniqueFd();
  if (!files) {
    clear();
    return false;
  }
  _state->replace(std::move(pidfd), std::move(files));
  return true;
}

void ApplicationWatch::clear() { _state->replace({}, {}); }

}  // namespace platform::workspace
