// Watches one running application instead of polling for it: the end of its
// process (a pidfd) and any change to its bundle (inotify on the bundle's
// folder, every folder and every file in it). Nothing runs while nothing
// happens: one thread sleeps in poll().
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/fileio/fileio.h"

namespace platform::workspace {

class ApplicationWatch {
 public:
  enum class Change {
    ended,          // the process has ended
    bundleChanged,  // a folder or file of the bundle was written, created, removed, renamed or had its attributes
                    // changed
  };
  // Runs on the watch's own thread, once for an end, once for each batch of
  // changes read together; it must not call back into the watch.
  using Handler = std::function<void(Change)>;

  explicit ApplicationWatch(Handler handler);
  ~ApplicationWatch();
  ApplicationWatch(const ApplicationWatch&) = delete;
  ApplicationWatch& operator=(const ApplicationWatch&) = delete;

  // Watches the process `pidfd` refers to and the bundle at `bundle`
  // (".../Name.app") instead of what it watched before. False, watching nothing, when either cannot be watched (the
  // bundle holds more than kMaxWatchedFiles entries, or inotify's limits are reached).
  bool watch(fileio::UniqueFd pidfd, const std::filesystem::path& bundle);
  // Watches nothing.
  void clear();

  // A sealed bundle holds at most 1000 files; this leaves room for its folders.
  static constexpr int kMaxWatchedFiles = 4096;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace platform::workspace
