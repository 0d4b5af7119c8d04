// Runs a program file for an admitted client and answers its combined
// standard output and standard error. The helper runs as root, so the file
// must be as trustworthy as the helper itself: a regular file that root owns
// and no one else may write, in folders that only root may write, all the
// way up to "/". The file that was checked is the file that runs. Only
// callers whose bus connection belongs to root are served: admission cannot
// prove what code a process of another user runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Kalvento-Common/RemoteHelper.h"

class HelperExecutionService {
 public:
  // Programs that may run at once. A call beyond it is refused at once, so
  // that no client can hold more of the helper's threads than this.
  static constexpr int kMaxRunningScripts = 4;

  // Checks `path` and starts the very file it checked; the reply comes from
  // a background queue once the program has ended. `caller` is the user id
  // the bus daemon took when the caller connected; a caller that is not root
  // (or none known) is refused before anything else. A refused caller, a
  // path that fails the check, or a call while kMaxRunningScripts run, is
  // answered at once with an error, and nothing runs. The exit status is not
  // examined: what the program printed is the answer.
  void executeScriptAt(const std::string& path, std::optional<uid_t> caller, RemoteHelper::OutputReply reply);

  // Programs started and not yet ended.
  int runningCount() const { return *_running; }

 private:
  // Shared with the queues that wait for the programs.
  std::shared_ptr<std::atomic<int>> _running = std::make_shared<std::atomic<int>>(0);
};
