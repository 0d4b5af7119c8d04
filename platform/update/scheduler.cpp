/*
 * Provides two Scheduler clocks: one on the system clock and the main dispatch queue, and a manual
 * one whose time moves only inside advance(). Each after() returns a Cancel function. In the
 * main-queue clock, Cancel sets a shared flag that the queued block checks before it runs. In the
 * manual clock, Cancel erases the item by its sequence number. ManualScheduler guards its clock,
 * counter and pending items with one mutex.
 */
#include "platform/update/scheduler.h"

#include <algorithm>
#include <atomic>

namespace platform::update {
namespace {

class MainQueueScheduler : public Scheduler {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  Cancel after(dispatch::Duration delay, dispatch::Work work) override {
    // The flag is shared by the queued block and the returned Cancel, so either may outlive the
    // other; cancelling stops the work only if it has not started yet.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    dispatch::mainQueue()->asyncAfter(dispatch::now() + delay, [cancelled, work = std::move(work)] {
      if (!cancelled->load()) work();
    });
    return [cancelled] { cancelled->store(true); };
  }
};

}  // namespace

std::shared_ptr<Scheduler> mainQueueScheduler() {
  // Built once, on the first call, and handed out to every caller after that.
  static const auto scheduler = std::make_shared<MainQueueScheduler>();
  return scheduler;
}

ManualScheduler::ManualScheduler(std::chrono::system_clock::time_point start) : _now(start) {}

std::chrono::system_clock::time_point ManualScheduler::now() const {
  std::lock_guard lock(_mutex);
  return _now;
}

Scheduler::Cancel ManualScheduler::after(dispatch::Duration delay, dispatch::Work work) {
  std::lock_guard lock(_mutex);
  // The sequence number breaks ties between equal due times, so earlier calls run first, and it
  // identifies the item for Cancel.
  const uint64_t order = ++_order;
  _items.push_back(
      {_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay), order, std::move(work)});
  // Captures this, so the scheduler must outlive the returned Cancel; calling it after the work
  // has run erases nothing.
  return [this, order] {
    std::lock_guard lock(_mutex);
    std::erase_if(_items, [order](const Item& item) { return item.order == order; });
  };
}

void ManualScheduler::advance(dispatch::Duration by) {
  std::unique_lock lock(_mutex);
  const auto end = _now + std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  for (;;) {
    auto next = std::min_element(_items.begin(), _items.end(), [](const Item& a, const Item& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == _items.end() || next->due > end) break;
    _now = std::max(_now, next->due);
    dispatch::Work work = std::move(next->work);
    _items.erase(next);
    // Unlocked while work runs so the work can call after() or a Cancel. Work it schedules inside
    // the window also runs in this pass: advance(10s) with work due at 3s that schedules +4s runs
    // that new work at 7s.
    lock.unlock();
    work();
    lock.lock();
  }
  // The clock always ends at `end`, even if nothing fell due.
  _now = end;
}

std::vector<dispatch::Duration> ManualScheduler::pendingDelays() const {
  std::lock_guard lock(_mutex);
  std::vector<dispatch::Duration> out;
  for (const Item& item : _items) out.push_back(std::chrono::duration_cast<dispatch::Duration>(item.due - _now));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform::update
