#include "platform/xpc/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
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
  std::string match = std::string("type='signal',sender='") + kBusName + "',path='" + kBusPath +
                      "',interface='" + kBusName + "',member='NameOwnerChanged'";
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
  _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) throw std::runtime_error(std::string("eventfd failed: ") + strerror(errno));
}

EventLoop::~EventLoop() {
  stop();
  close(_wake);
}

void EventLoop::start() {
  std::lock_guard lock(_mutex);
  if (_started || _stopping) return;
  _started = true;
  _thread = std::thread([this] { run(); });
}

void EventLoop::post(dispatch::Work work) {
  {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    _work.push_back(std::move(work));
  }
  const uint64_t one = 1;
  (void)!::write(_wake, &one, sizeof one);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  const uint64_t one = 1;
  (void)!::write(_wake, &one, sizeof one);
  if (_thread.joinable()) {
    if (_thread.get_id() == std::this_thread::get_id()) {
      _thread.detach();
    } else {
      _thread.join();
    }
  }
  _retired.clear();
  std::deque<dispatch::Work> dropped;
  std::lock_guard lock(_mutex);
  dropped.swap(_work);
}

void EventLoop::retire(std::shared_ptr<void> objects) { _retired.push_back(std::move(objects)); }

bool EventLoop::isLoopThread() const {
  std::lock_guard lock(_mutex);
  return _thread.get_id() == std::this_thread::get_id();
}

void EventLoop::watch(sdbus::IConnection* bus, LostHandler onLost) {
  _bus = bus;
  _onLost = std::move(onLost);
}

bool EventLoop::processBus() {
  if (!_bus) return false;
  try {
    for (int i = 0; i < kBusBatch; ++i) {
      // A handler may stop the watch while the bus is being processed.
      if (!_bus || !_bus->processPendingRequest()) return false;
    }
    return true;
  } catch (const sdbus::Error& e) {
    auto onLost = std::move(_onLost);
    _bus = nullptr;
    _onLost = nullptr;
    if (onLost) onLost(e);
    return false;
  }
}

void EventLoop::run() {
  for (;;) {
    std::deque<dispatch::Work> batch;
    {
      std::lock_guard lock(_mutex);
      if (_stopping) break;
      batch.swap(_work);
    }
    for (auto& work : batch) runGuarded(work);
    batch.clear();

    const bool more = processBus();
    _retired.clear();

    pollfd fds[2] = {{_wake, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    int timeout = -1;
    if (_bus) {
      try {
        const auto data = _bus->getEventLoopPollData();
        fds[1] = {data.fd, data.events, 0};
        count = 2;
        timeout = data.getPollTimeout();
      } catch (const sdbus::Error&) {
        // The next round's processing reports the broken connection.
        timeout = 0;
      }
    }
    if (more) timeout = 0;
    if (poll(fds, count, timeout) < 0 && errno != EINTR) {
      log::write(std::string("xpc: poll failed: ") + strerror(errno), log::Level::error);
    }
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      (void)!::read(_wake, &value, sizeof value);
    }
  }
  _retired.clear();
}

}  // namespace platform::xpc::detail
