#include "platform/xpc/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/log/log.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {

std::string systemBusAddress() {
  for (const char* variable : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_STARTER_ADDRESS"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace platform::xpc

namespace platform::xpc::detail {
namespace {

// Messages handled before posted work gets its turn again, so that a flood
// on the bus cannot hold back the answers of handlers.
constexpr int kBusBatch = 32;

// While a time-out is pending the loop looks at it at least this often, so
// that a call sent from another thread with a time-out further out than
// this (a week, for connections) needs no wake-up of its own. With none
// pending the loop sleeps until something happens.
constexpr uint64_t kLongestSleepUsec = 3600ull * 1'000'000;
constexpr uint64_t kNoDeadline = UINT64_MAX;

uint64_t monotonicUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The loop whose bus this thread is processing, lock held.
thread_local const EventLoop* tServing = nullptr;

void runGuarded(const dispatch::Work& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log::write(std::string("xpc: bus work failed: ") + e.what(), log::Level::error);
  }
}

}  // namespace

std::unique_ptr<sdbus::IConnection> openSystemBus() {
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!system || !*system) {
    const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
    if (starter && *starter) return sdbus::createSessionBusConnectionWithAddress(starter);
  }
  // sd-bus finds DBUS_SYSTEM_BUS_ADDRESS itself, and unlike the connection
  // by address it frees what it made when the bus cannot be reached.
  return sdbus::createSystemBusConnection();
}

std::string ownerChangesMatch(const std::string& name) {
  std::string match = std::string("type='signal',sender='") + kBusName + "',path='" + kBusPath + "',interface='" +
                      kBusName + "',member='NameOwnerChanged'";
  if (!name.empty()) match += ",arg0='" + name + "'";
  return match;
}

std::optional<OwnerChange> readOwnerChange(sdbus::Message& message) {
  OwnerChange change;
  try {
    message >> change.name >> change.oldOwner >> change.newOwner;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
  if (!message) return std::nullopt;
  return change;
}

EventLoop::EventLoop() {
  _wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!_wake) throw std::runtime_error(std::string("eventfd failed: ") + strerror(errno));
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::start() {
  std::lock_guard lock(_mutex);
  if (_started || _stopping) return;
  _started = true;
  _thread = std::thread([self = shared_from_this()] { self->run(); });
}

void EventLoop::post(dispatch::Work work) {
  {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    _work.push_back(std::move(work));
  }
  wakeUp();
}

void EventLoop::wakeUp() {
  const uint64_t one = 1;
  (void)!::write(_wake.get(), &one, sizeof one);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  wakeUp();
  if (_thread.joinable()) {
    if (_thread.get_id() == std::this_thread::get_id()) {
      _thread.detach();
    } else {
      _thread.join();
    }
  }
  {
    std::lock_guard bus(_busMutex);
    _retired.clear();
  }
  std::deque<dispatch::Work> dropped;
  std::lock_guard lock(_mutex);
  dropped.swap(_work);
}

void EventLoop::retire(std::shared_ptr<void> objects) { _retired.push_back(std::move(objects)); }

void EventLoop::watch(sdbus::IConnection* bus, LostHandler onLost) {
  _bus = bus;
  _onLost = std::move(onLost);
}

bool EventLoop::needsLoop() {
  if (_bus != _polled || !_retired.empty()) return true;
  if (!_bus) return false;
  try {
    const auto data = _bus->getEventLoopPollData();
    return (data.events & POLLOUT) != 0 ||
           (data.timeout_usec < _polledUntil && data.timeout_usec < monotonicUsec() + kLongestSleepUsec);
  } catch (const sdbus::Error&) {
    return true;  // the loop's processing reports the broken connection
  }
}

void EventLoop::handOff(dispatch::Work work) {
  if (tServing == this) {
    _handOffs.push_back(std::move(work));
  } else {
    work();
  }
}

template <class Use>
void EventLoop::onLoop(Use&& use) {
  std::vector<dispatch::Work> handOffs;
  {
    std::lock_guard lock(_busMutex);
    struct Serving {
      explicit Serving(const EventLoop* loop) { tServing = loop; }
      ~Serving() { tServing = nullptr; }
    } serving(this);
    use();
    handOffs.swap(_handOffs);
  }
  for (auto& work : handOffs) runGuarded(work);
}

bool EventLoop::processBus() {
  for (int i = 0; i < kBusBatch; ++i) {
    // A handler may stop the watch while the bus is being processed.
    if (!_bus) return false;
    try {
      if (!_bus->processPendingRequest()) return false;
    } catch (const sdbus::Error& e) {
      auto onLost = std::move(_onLost);
      _bus = nullptr;
      _onLost = nullptr;
      if (onLost) onLost(e);
      return false;
    }
  }
  return true;
}

void EventLoop::run() {
  pthread_setname_np(pthread_self(), "xpc-loop");
  for (;;) {
    std::deque<dispatch::Work> batch;
    {
      std::lock_guard lock(_mutex);
      if (_stopping) break;
      batch.swap(_work);
    }
    pollfd fds[2] = {{_wake.get(), POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    int timeout = -1;
    // The posted work, the bus and what the next poll() waits for, all in
    // one hold of the bus lock; what they handed off runs after it. A thread
    // woken by a hand-off (a caller whose reply came) sends its next call at
    // once, and finds the lock free: the loop needs it no more until it has
    // slept in poll().
    onLoop([&] {
      for (auto& work : batch) runGuarded(work);
      const bool more = processBus();
      _retired.clear();
      const uint64_t now = monotonicUsec();
      uint64_t until = kNoDeadline;
      if (_bus) {
        try {
          const auto data = _bus->getEventLoopPollData();
          fds[1] = {data.fd, data.events, 0};
          count = 2;
          if (data.timeout_usec != kNoDeadline) until = std::min(now + kLongestSleepUsec, data.timeout_usec);
        } catch (const sdbus::Error&) {
          // The next round's processing reports the broken connection.
          until = now;
        }
      }
      if (more) until = now;
      _polled = _bus;
      _polledUntil = until;
      if (until != kNoDeadline) timeout = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
    });
    batch.clear();
    if (poll(fds, count, timeout) < 0 && errno != EINTR) {
      log::write(std::string("xpc: poll failed: ") + strerror(errno), log::Level::error);
    }
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      (void)!::read(_wake.get(), &value, sizeof value);
    }
  }
  std::lock_guard bus(_busMutex);
  _retired.clear();
}

}  // namespace platform::xpc::detail
