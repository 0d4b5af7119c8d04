// The workspace's notifications for the application: the machine is about to
// sleep, and it woke. They come from the machine (platform/machine: simmac's
// signals, or the simulated Mac in this process) and are delivered on the
// main queue, as the workspace's notification centre delivers them on the
// main thread.
//
// Threads: observers are added and removed from any thread and always run on
// the main queue; one removed before its delivery runs is not called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/machine/machine.h"

namespace platform::workspace {

enum class WorkspaceNotification { willSleep, didWake };

class NotificationCenter {
 public:
  using Observer = std::function<void()>;
  using Token = uint64_t;

  static NotificationCenter& shared();

  // The first observer subscribes to the machine; when that fails it is
  // logged and tried again with the next observer.
  Token addObserver(WorkspaceNotification name, Observer observer);
  void removeObserver(Token token);

  // Forgets the machine's subscription, so the next observer subscribes to
  // the machine then current (tests that replace the machine).
  void resetForTesting();

 private:
  NotificationCenter() = default;
  void deliver(machine::Event event);

  std::mutex _mutex;
  std::map<Token, std::pair<WorkspaceNotification, Observer>> _observers;
  Token _lastToken = 0;
  std::optional<machine::Subscription> _subscription;
};

}  // namespace platform::workspace
