#include "simmac/client/transport.h"

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <map>
#include <mutex>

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

// One call in flight: the caller waits on it, the bus thread finishes it.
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

}  // namespace

struct Transport::Impl {
  const std::string address;
  const std::chrono::milliseconds timeout;
  const std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
  const dispatch::QueuePtr events = dispatch::makeSerialQueue("de.quorvantis.simmac.events");

  // The bus thread's own; members below `loop` die after it has stopped.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;
  sdbus::Slot signalSlot;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  uint64_t nextCall = 0;
  bus::Loop loop;

  Impl(std::string address_, std::chrono::milliseconds timeout_)
      : address(std::move(address_)), timeout(timeout_) {
    loop.onConnectionLost([this](const std::string& why) { disconnect("lost the bus at " + address + ": " + why); });
    loop.start();
  }

  // Bus thread. Fails every call in flight and drops the connection; the
  // next call connects again.
  void disconnect(const std::string& why) {
    loop.serve(nullptr);
    for (auto& [id, call] : pending) call->finish(Failure{"", why});
    pending.clear();
    signalSlot.reset();
    proxy.reset();
    connection.reset();
  }

  // Bus thread.
  std::optional<Failure> connect() {
    if (connection) return std::nullopt;
    try {
      connection = bus::connect(address);
      proxy = sdbus::createProxy(*connection, bus::kBusName, bus::kObjectPath);
      signalSlot = connection->addMatch(std::string("type='signal',sender='") + bus::kBusName + "',path='" +
                                            bus::kObjectPath + "',interface='" + bus::kMachineInterface + "'",
                                        [this](sdbus::Message& message) { deliver(message.getMemberName()); });
      loop.serve(connection.get());
      return std::nullopt;
    } catch (const sdbus::Error& e) {
      disconnect("");
      return Failure{"", "no bus there: " + e.getMessage()};
    }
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

  // Bus thread.
  void send(const std::shared_ptr<Pending>& call, const char* interface, const char* method, const Writer& write,
            const Reader& read, std::chrono::milliseconds limit) {
    if (auto failure = connect()) return call->finish(std::move(failure));
    try {
      auto message = proxy->createMethodCall(interface, method);
      write(message);
      const uint64_t id = ++nextCall;
      pending.emplace(id, call);
      proxy->callMethod(
          message,
          [this, id, call, read](sdbus::MethodReply& reply, const sdbus::Error* error) {
            pending.erase(id);
            if (error) return call->finish(Failure{error->getName(), error->getMessage()});
            try {
              read(reply);
              call->finish(std::nullopt);
            } catch (const std::exception& e) {
              call->finish(Failure{bus::kFailed, std::string("a malformed answer from simmac: ") + e.what()});
            }
          },
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()));
    } catch (const sdbus::Error& e) {
      call->finish(Failure{e.getName(), e.getMessage()});
    } catch (const std::exception& e) {
      call->finish(Failure{bus::kFailed, e.what()});
    }
  }
};

Transport::Transport(std::string address, std::chrono::milliseconds timeout)
    : _impl(std::make_unique<Impl>(std::move(address), timeout)) {}

Transport::~Transport() = default;

const std::string& Transport::address() const { return _impl->address; }
std::chrono::milliseconds Transport::timeout() const { return _impl->timeout; }

std::optional<Failure> Transport::call(const char* interface, const char* method, Writer write, Reader read) {
  return call(interface, method, std::move(write), std::move(read), _impl->timeout);
}

std::optional<Failure> Transport::call(const char* interface, const char* method, Writer write, Reader read,
                                       std::chrono::milliseconds timeout) {
  // The bus thread cannot wait for itself.
  if (_impl->loop.onLoopThread()) return Failure{bus::kFailed, "simmac called from its own bus thread"};
  auto call = std::make_shared<Pending>();
  _impl->loop.post([impl = _impl.get(), call, interface, method, write = std::move(write), read = std::move(read),
                    timeout] { impl->send(call, interface, method, write, read, timeout); });
  // sd-bus ends the call at the time-out; the margin only guards against a
  // bus thread that is stuck.
  return call->wait(dispatch::after(timeout + std::chrono::seconds(1)),
                    "no answer from simmac on " + _impl->address + " in time");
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
