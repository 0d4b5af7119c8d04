// The thread that serves a bus connection. sd-bus is not thread-safe, so
// the connection is only ever used under the loop's bus lock: by the loop
// thread while it processes what came in, and by other threads that send
// directly (withBus) instead of waking the loop for every message. The loop
// sleeps in poll() without the lock.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/fileio/fileio.h"

namespace platform::xpc::detail {

inline constexpr const char* kBusName = "org.freedesktop.DBus";
inline constexpr const char* kBusPath = "/org/freedesktop/DBus";

// A new connection to the bus systemBusAddress() names. Throws sdbus::Error.
std::unique_ptr<sdbus::IConnection> openSystemBus();

// Matches the bus's NameOwnerChanged signals, for one name or (empty) all.
std::string ownerChangesMatch(const std::string& name);

struct OwnerChange {
  std::string name;
  std::string oldOwner;
  std::string newOwner;
};
// Nothing for a signal that does not carry three texts.
std::optional<OwnerChange> readOwnerChange(sdbus::Message& message);

// `claimed` when that process holds the bus's end of our connection `fd`
// (the bus daemon, as the bus itself reports it), else 0.
pid_t busDaemonHolding(int fd, pid_t claimed);

// Made shared: its thread keeps it alive, so that work the loop runs may end
// the loop's owner (and stop the loop) and the thread still finds its state.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  using LostHandler = std::function<void(const sdbus::Error&)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread unless it runs already. Any thread.
  void start();
  // Runs `work` on the loop thread with the bus lock held. Work posted after
  // stop() is dropped. Any thread.
  void post(dispatch::Work work);
  // Waits for the thread to end; work not run yet is dropped. From the loop
  // thread (work it hands off) it only tells the thread to end once that
  // work returns.
  void stop();

  // Runs `use` on the calling thread with the bus lock held, then wakes the
  // loop if the bus now needs it: output sd-bus could not write yet, an
  // earlier time-out than the loop sleeps for, another connection to serve.
  // Never call it with the lock held (from the loop's own work or callbacks).
  template <class Use>
  void withBus(Use&& use) {
    std::unique_lock lock(_busMutex);
    use();
    const bool wake = needsLoop();
    lock.unlock();
    if (wake) wakeUp();
  }

  // Bus lock held: the connection to serve (nullptr for none), and what to
  // do when it breaks. The connection must outlive its watch.
  void watch(sdbus::IConnection* bus, LostHandler onLost);
  // Bus lock held: keeps bus objects that may be inside a callback right now
  // until the loop is out of the bus again.
  void retire(std::shared_ptr<void> objects);
  // Bus lock held: hands `work` (a hand-off to a queue) over. While the loop
  // thread processes the bus it runs, in order, once the lock is released,
  // so that the thread it wakes does not find the lock taken; anywhere else
  // at once.
  void handOff(dispatch::Work work);

 private:
  void run();
  // Runs `use` with the bus lock held, then the hand-offs it made.
  template <class Use>
  void onLoop(Use&& use);
  // Bus lock held. Answers whether more bus work may be waiting.
  bool processBus();
  // Bus lock held.
  bool needsLoop();
  void wakeUp();

  fileio::UniqueFd _wake;
  mutable std::mutex _mutex;
  std::deque<dispatch::Work> _work;
  bool _started = false;
  bool _stopping = false;
  std::thread _thread;

  std::mutex _busMutex;
  // Under _busMutex.
  sdbus::IConnection* _bus = nullptr;
  LostHandler _onLost;
  std::vector<std::shared_ptr<void>> _retired;
  std::vector<dispatch::Work> _handOffs;
  // What the loop's current poll() waits for: the connection and the
  // deadline (CLOCK_MONOTONIC microseconds).
  sdbus::IConnection* _polled = nullptr;
  uint64_t _polledUntil = 0;
};

}  // namespace platform::xpc::detail
