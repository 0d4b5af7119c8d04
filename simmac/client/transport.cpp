#include "simmac/client/transport.h"

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "simmac/bus/loop.h"
#include "simmac/bus/protocol.h"

namespace simmac::client {

namespace machine = platform::machine;
namespace dispatch = platform::dispatch;

bool Failure::unreachable() const {
  static const char* const kUnreachable[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.Spawn.ExecFailed",
  };
  if (name.empty()) return true;
  for (const char* known : kUnreachable) {
    if (name == known) return true;
  }
  return false;
}

std::string Failure::text() const { return name.empty() ? message : name + ": " + message; }

namespace {

// sd-bus ends a call at its time-out; the margin only guards against a
// connection that stops answering altogether.
constexpr std::chrono::seconds kMargin{1};

// Something done on the bus thread that a caller waits for.
class Pending {
 public:
  void finish(std::optional<Failure> failure) {
    std::lock_guard lock(_mutex);
    if (_done) return;
    _done = true;
    _failure = std::move(failure);
    _cv.notify_all();
  }

  std::optional<Failure> wait(dispatch::TimePoint deadline, const std::string& late) {
    std::unique_lock lock(_mutex);
    if (!_cv.wait_until(lock, deadline, [&] { return _done; })) return Failure{"", late};
    return _failure;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _done = false;
  std::optional<Failure> _failure;
};

struct Listeners {
  std::mutex mutex;
  std::map<uint64_t, std::function<void(machine::Event)>> listeners;
  uint64_t next = 0;
};

// One call's outcome. A reply that comes after its caller gave up finds the
// call abandoned and is dropped.
struct Outcome {
  bool done = false;
  bool abandoned = false;
  std::optional<Failure> failure;
  std::string sender;
};

// A bus connection that one caller at a time drives itself: it sends, then
// processes the connection until its own reply is there. Nothing else reads
// it, so no other thread has to be woken for a call.
class Line {
 public:
  explicit Line(const std::string& address)
      : _address(address),
        _bus(bus::connect(address)),
        _proxy(sdbus::createProxy(*_bus, bus::kBusName, bus::kObjectPath)) {}

  // `sender` gets the unique name that answered; `broken` tells that the
  // connection cannot be used again.
  std::optional<Failure> call(const char* interface, const char* method, const Transport::Writer& write,
                              const Transport::Reader& read, std::chrono::milliseconds timeout, std::string& sender,
                              bool& broken) {
    auto outcome = std::make_shared<Outcome>();
    try {
      auto message = _proxy->createMethodCall(interface, method);
      write(message);
      _proxy->callMethod(
          message,
          [outcome, read](sdbus::MethodReply& reply, const sdbus::Error* error) {
            if (outcome->abandoned) return;
            outcome->done = true;
            if (error) {
              outcome->failure = Failure{error->getName(), error->getMessage()};
              return;
            }
            outcome->sender = reply.getSender();
            try {
              read(reply);
            } catch (const std::exception& e) {
              outcome->failure = Failure{bus::kFailed, std::string("a malformed answer from simmac: ") + e.what()};
            }
          },
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
    } catch (const sdbus::Error& e) {
      broken = !usable();
      return Failure{broken ? "" : e.getName(), e.getMessage()};
    } catch (const std::exception& e) {
      return Failure{bus::kFailed, e.what()};
    }

    const auto deadline = dispatch::after(timeout + kMargin);
    try {
      for (;;) {
        while (!outcome->done && _bus->processPendingRequest()) {
        }
        if (outcome->done) break;
        const auto data = _bus->getEventLoopPollData();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - dispatch::now()).count();
        if (left <= 0) {
          outcome->abandoned = true;
          return Failure{"", "no answer from simmac on " + _address + " in time"};
        }
        const int wanted = data.getPollTimeout();
        pollfd fd{data.fd, data.events, 0};
        const int wait = static_cast<int>(wanted < 0 ? left : std::min<int64_t>(wanted, left));
        if (::poll(&fd, 1, wait) < 0 && errno != EINTR) {
          throw sdbus::Error(bus::kFailed, std::string("poll failed: ") + std::strerror(errno));
        }
      }
    } catch (const sdbus::Error& e) {
      outcome->abandoned = true;
      broken = true;
      return Failure{"", "lost the bus at " + _address + ": " + e.getMessage()};
    }
    // A broken connection fails the calls on it, and says so once they are done.
    if (outcome->failure && outcome->failure->unreachable()) broken = !usable();
    sender = std::move(outcome->sender);
    return std::move(outcome->failure);
  }

 private:
  bool usable() const {
    try {
      (void)_bus->getEventLoopPollData();
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  const std::string _address;
  std::unique_ptr<sdbus::IConnection> _bus;
  std::unique_ptr<sdbus::IProxy> _proxy;
};

// The watch on the daemon: none yet, being set up, up, or lost with its bus.
enum class Watch { none, starting, up, lost };

}  // namespace

struct Transport::Impl {
  const std::string address;
  const std::chrono::milliseconds timeout;
  const std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
  const dispatch::QueuePtr events = dispatch::makeSerialQueue("de.quorvantis.simmac.events");

  // Connections not in use by a call. Each is kept for the transport's life:
  // the daemon ends a process's assertions and SMC connections when its
  // last connection leaves the bus.
  std::mutex linesMutex;
  std::vector<std::unique_ptr<Line>> idleLines;

  std::atomic<Watch> watchState{Watch::none};
  std::atomic<uint64_t> life{1};
  std::mutex daemonMutex;
  std::string daemon;  // the unique name that answered last

  // The bus thread's own; members below `loop` die after it has stopped.
  std::unique_ptr<sdbus::IConnection> connection;
  sdbus::Slot signalSlot;
  sdbus::Slot ownerSlot;
  bus::Loop loop;

  Impl(std::string address_, std::chrono::milliseconds timeout_) : address(std::move(address_)), timeout(timeout_) {
    loop.onConnectionLost([this](const std::string&) { unwatch(Watch::lost); });
    loop.start();
  }

  void changed() { life.fetch_add(1); }

  // --- calls (any thread) ---------------------------------------------------

  std::optional<Failure> call(const char* interface, const char* method, const Writer& write, const Reader& read,
                              std::chrono::milliseconds limit) {
    if (watchState == Watch::lost) startWatch();
    std::unique_ptr<Line> line;
    {
      std::lock_guard lock(linesMutex);
      if (!idleLines.empty()) {
        line = std::move(idleLines.back());
        idleLines.pop_back();
      }
    }
    if (!line) {
      Failure failure;
      line = newLine(limit, failure);
      if (!line) {
        changed();
        return failure;
      }
    }
    std::string sender;
    bool broken = false;
    auto failure = line->call(interface, method, write, read, limit, sender, broken);
    if (!broken) {
      std::lock_guard lock(linesMutex);
      idleLines.push_back(std::move(line));
    }
    if (failure && failure->unreachable()) {
      changed();
    } else if (!sender.empty()) {
      std::lock_guard lock(daemonMutex);
      if (sender != daemon) {
        if (!daemon.empty()) changed();
        daemon = sender;
      }
    }
    return failure;
  }

  // A new connection, made on the bus thread: a bus that accepts it but never
  // answers holds up sd-bus for longer than a call may take. A connection
  // made after its caller gave up waits for the next call.
  // Without one, `failure` says why.
  std::unique_ptr<Line> newLine(std::chrono::milliseconds limit, Failure& failure) {
    struct Made {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;
      std::unique_ptr<Line> line;
      std::string failure;
    };
    auto made = std::make_shared<Made>();
    loop.post([this, made] {
      std::unique_ptr<Line> line;
      std::string failure;
      try {
        line = std::make_unique<Line>(address);
      } catch (const sdbus::Error& e) {
        failure = e.getMessage();
      }
      std::lock_guard lock(made->mutex);
      if (made->abandoned) {
        if (line) {
          std::lock_guard lines(linesMutex);
          idleLines.push_back(std::move(line));
        }
        return;
      }
      made->done = true;
      made->line = std::move(line);
      made->failure = std::move(failure);
      made->cv.notify_all();
    });
    std::unique_lock lock(made->mutex);
    if (!made->cv.wait_until(lock, dispatch::after(limit + kMargin), [&] { return made->done; })) {
      made->abandoned = true;
      failure = Failure{"", "no answer from the bus at " + address + " in time"};
      return nullptr;
    }
    if (!made->line) failure = Failure{"", "no bus there: " + made->failure};
    return std::move(made->line);
  }

  // --- the watch --------------------------------------------------------------

  // Any thread: sets the watch up on the bus thread without waiting for it.
  void startWatch() {
    for (Watch state : {Watch::none, Watch::lost}) {
      if (watchState.compare_exchange_strong(state, Watch::starting)) {
        loop.post([this] { setUpWatch(); });
        return;
      }
    }
  }

  // Bus thread. The matches are in place when addMatch returns.
  std::optional<Failure> setUpWatch() {
    if (connection) return std::nullopt;
    try {
      connection = bus::connect(address);
      signalSlot = connection->addMatch(std::string("type='signal',sender='") + bus::kBusName + "',path='" +
                                            bus::kObjectPath + "',interface='" + bus::kMachineInterface + "'",
                                        [this](sdbus::Message& message) { deliver(message.getMemberName()); });
      ownerSlot =
          connection->addMatch(std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                   bus::kBusName + "'",
                               [this](sdbus::Message&) { changed(); });
      loop.serve(connection.get());
      changed();
      watchState = Watch::up;
      return std::nullopt;
    } catch (const sdbus::Error& e) {
      unwatch(Watch::lost);
      return Failure{"", "no bus there: " + e.getMessage()};
    }
  }

  // Bus thread. Drops the watch's connection; a later call sets it up again.
  void unwatch(Watch state) {
    loop.serve(nullptr);
    signalSlot.reset();
    ownerSlot.reset();
    connection.reset();
    changed();
    watchState = state;
  }

  // Bus thread.
  void deliver(const std::string& signal) {
    const auto event = bus::eventFromSignal(signal);
    if (!event) return;
    events->async([listeners = listeners, event = *event] {
      std::vector<std::function<void(machine::Event)>> current;
      {
        std::lock_guard lock(listeners->mutex);
        for (const auto& [id, listener] : listeners->listeners) current.push_back(listener);
      }
      for (const auto& listener : current) listener(event);
    });
  }
};

Transport::Transport(std::string address, std::chrono::milliseconds timeout)
    : _impl(std::make_unique<Impl>(std::move(address), timeout)) {}

Transport::~Transport() = default;

const std::string& Transport::address() const { return _impl->address; }
std::chrono::milliseconds Transport::timeout() const { return _impl->timeout; }

std::optional<Failure> Transport::call(const char* interface, const char* method, Writer write, Reader read) {
  return _impl->call(interface, method, write, read, _impl->timeout);
}

std::optional<Failure> Transport::call(const char* interface, const char* method, Writer write, Reader read,
                                       std::chrono::milliseconds timeout) {
  return _impl->call(interface, method, write, read, timeout);
}

std::optional<Failure> Transport::watch() {
  if (_impl->watchState == Watch::up) return std::nullopt;
  // The bus thread cannot wait for itself.
  if (_impl->loop.onLoopThread()) return Failure{bus::kFailed, "simmac watched from its own bus thread"};
  auto done = std::make_shared<Pending>();
  _impl->watchState = Watch::starting;
  _impl->loop.post([impl = _impl.get(), done] { done->finish(impl->setUpWatch()); });
  return done->wait(dispatch::after(_impl->timeout + kMargin),
                    "no answer from the bus at " + _impl->address + " in time");
}

std::optional<uint64_t> Transport::daemonLife() {
  if (_impl->watchState == Watch::up) return _impl->life.load();
  _impl->startWatch();
  return std::nullopt;
}

machine::Subscription Transport::subscribe(std::function<void(machine::Event)> listener) {
  const auto& listeners = _impl->listeners;
  uint64_t id;
  {
    std::lock_guard lock(listeners->mutex);
    id = ++listeners->next;
    listeners->listeners.emplace(id, std::move(listener));
  }
  return machine::Subscription([weak = std::weak_ptr<Listeners>(listeners), id] {
    if (auto listeners = weak.lock()) {
      std::lock_guard lock(listeners->mutex);
      listeners->listeners.erase(id);
    }
  });
}

}  // namespace simmac::client
