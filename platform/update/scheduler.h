// When the updater's work runs: the wall clock it dates checks with and
// delayed work on the main queue. Tests replace it with ManualScheduler, so
// nothing waits through a real delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::update {

class Scheduler {
 public:
  using Cancel = std::function<void()>;
  virtual ~Scheduler() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Runs `work` on the main queue once `delay` has passed; calling the
  // answer before then drops it.
  virtual Cancel after(dispatch::Duration delay, dispatch::Work work) = 0;
};

// The system clock and the main queue.
std::shared_ptr<Scheduler> mainQueueScheduler();

// A clock that moves only when told. Work runs on the thread that calls
// advance(), in the order of its due times.
class ManualScheduler : public Scheduler {
 public:
  explicit ManualScheduler(std::chrono::system_clock::time_point start = std::chrono::system_clock::now());

  std::chrono::system_clock::time_point now() const override;
  Cancel after(dispatch::Duration delay, dispatch::Work work) override;

  // Moves the clock on by `by`, running what falls due on the way.
  void advance(dispatch::Duration by);
  // The delays, from now, of the work still waiting, soonest first.
  std::vector<dispatch::Duration> pendingDelays() const;

 private:
  struct Item {
    std::chrono::system_clock::time_point due;
    uint64_t order;
    dispatch::Work work;
  };
  mutable std::mutex _mutex;
  std::chrono::system_clock::time_point _now;
  uint64_t _order = 0;
  std::vector<Item> _items;
};

}  // namespace platform::update
