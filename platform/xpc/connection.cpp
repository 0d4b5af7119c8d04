#include <map>

#include "platform/xpc/event_loop.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {
namespace detail {
namespace {

// Callers bound their own waits, and a script the service runs may take
// long: the bus's own time-out must never be the one that ends a call.
constexpr uint64_t kCallTimeoutUsec = 7ull * 24 * 3600 * 1'000'000;

// Errors that say the service cannot be reached, started or used by us.
bool invalidates(const std::string& name) {
  return name == errors::serviceUnknown || name == errors::nameHasNoOwner || name == errors::accessDenied ||
         name == errors::noServer || name == errors::disconnected || name.rfind(errors::spawnPrefix, 0) == 0;
}

}  // namespace

class ConnectionCore {
 public:
  using ReplyReader = std::function<dispatch::Work(sdbus::Message&)>;

  struct Call {
    std::string method;
    ReplyReader reader;
    ErrorHandler onError;
  };

  ConnectionCore(std::string serviceName, std::string objectPath, std::string interfaceName)
      : _service(std::move(serviceName)),
        _path(std::move(objectPath)),
        _interface(std::move(interfaceName)),
        _queue(dispatch::makeSerialQueue("xpc.connection." + _service)) {}

  void setInterruptionHandler(dispatch::Work handler) {
    std::lock_guard lock(_mutex);
    _interruptionHandler = std::make_shared<dispatch::Work>(std::move(handler));
  }

  void setInvalidationHandler(dispatch::Work handler) {
    std::lock_guard lock(_mutex);
    _invalidationHandler = std::make_shared<dispatch::Work>(std::move(handler));
  }

  void send(std::string method, Writer args, ReplyReader reader, ErrorHandler onError) {
    Call call{std::move(method), std::move(reader), std::move(onError)};
    if (_invalid) {
      fail(std::move(call), invalidError());
      return;
    }
    _loop->start();
    // Once connected, a call is sent from this thread and the loop only
    // wakes for what comes back. Connecting is left to the loop, which holds
    // the bus lock meanwhile: a caller must not even wait for the lock then,
    // or a bus that never answers would hold it up.
    // Calls posted while the loop connected go first: a later call of the
    // same thread sent directly would overtake them.
    bool connected = false;
    if (_connected) {
      _loop->withBus([&] {
        connected = _bus != nullptr && _postedSends == 0;
        if (connected) sendLocked(args, std::move(call));
      });
    }
    if (!connected) {
      ++_postedSends;
      _loop->post([this, args = std::move(args), call = std::move(call)]() mutable {
        sendLocked(args, std::move(call));
        --_postedSends;
      });
    }
  }

  void invalidate() {
    if (_invalid.exchange(true)) return;
    setReason({errors::connectionInvalid, "the connection was invalidated"});
    _loop->start();
    _loop->post([this] { tearDown(); });
  }

  void shutdown() {
    _loop->stop();
    _loop->withBus([&] {
      _connected = false;
      _loop->watch(nullptr, nullptr);
      _ownerChanges.reset();
      _proxy.reset();
      _bus.reset();
      _pending.clear();
    });
  }

  bool isInvalidated() const { return _invalid; }
  dispatch::QueuePtr queue() const { return _queue; }

 private:
  // --- any thread ----------------------------------------------------------

  void setReason(Error reason) {
    std::lock_guard lock(_mutex);
    if (!_reason) _reason = std::move(reason);
  }

  Error invalidError() const {
    std::lock_guard lock(_mutex);
    std::string message = "the connection to " + _service + " is invalid";
    if (_reason) message += ": " + _reason->description();
    return {errors::connectionInvalid, message};
  }

  // The callbacks end their lives on the queue too, whatever they hold.
  // With the bus lock held, or on a thread other than the loop's.
  void fail(Call call, Error error) {
    toQueue([call = std::move(call), error = std::move(error)] {
      if (call.onError) call.onError(error);
    });
  }

  void toQueue(dispatch::Work work) {
    // Run by the loop thread itself when the queue is idle: a caller waiting
    // for a reply then wakes once, not twice.
    _loop->handOff([queue = _queue, work = std::move(work)]() mutable { queue->asyncHere(std::move(work)); });
  }

  // --- bus lock held (the loop thread, or a caller's) ------------------------

  void sendLocked(const Writer& args, Call call) {
    if (_invalid) {
      fail(std::move(call), invalidError());
      return;
    }
    if (!_bus) {
      if (auto failure = connect()) {
        // The call that found out hears the cause itself.
        fail(std::move(call), *failure);
        invalidateOnLoop(std::move(*failure));
        return;
      }
    }
    std::optional<sdbus::MethodCall> message;
    try {
      message = _proxy->createMethodCall(_interface, call.method);
      args(*message);
    } catch (const sdbus::Error& e) {
      Error failure{e.getName(), "cannot send " + call.method + ": " + e.getMessage()};
      fail(std::move(call), std::move(failure));
      return;
    }
    const uint64_t id = ++_lastId;
    auto& pending = _pending.emplace(id, std::move(call)).first->second;
    try {
      _proxy->callMethod(
          *message, [this, id](sdbus::MethodReply& reply, const sdbus::Error* error) { onReply(id, reply, error); },
          kCallTimeoutUsec);
      _talked = true;
    } catch (const sdbus::Error& e) {
      Error failure{e.getName(), "cannot send " + pending.method + ": " + e.getMessage()};
      Call failed = std::move(pending);
      _pending.erase(id);
      fail(std::move(failed), std::move(failure));
    }
  }

  // Answers why the bus could not be had, or nothing.
  std::optional<Error> connect() {
    const std::string address = systemBusAddress();
    try {
      _bus = openSystemBus();
    } catch (const sdbus::Error& e) {
      return Error{errors::noServer, "cannot connect to the bus at " + address + ": " + e.getMessage()};
    }
    try {
      _proxy = sdbus::createProxy(*_bus, _service, _path);
      _ownerChanges =
          _bus->addMatch(ownerChangesMatch(_service), [this](sdbus::Message& message) { onOwnerChanged(message); });
    } catch (const sdbus::Error& e) {
      return Error{e.getName(), "cannot reach " + _service + " at " + _path + ": " + e.getMessage()};
    }
    _loop->watch(_bus.get(), [this](const sdbus::Error& e) {
      invalidateOnLoop({errors::disconnected, "the bus connection broke: " + e.getMessage()});
    });
    _connected = true;
    return std::nullopt;
  }

  void onReply(uint64_t id, sdbus::MethodReply& reply, const sdbus::Error* error) {
    auto it = _pending.find(id);
    if (it == _pending.end()) return;
    Call call = std::move(it->second);
    _pending.erase(it);
    if (error) {
      Error failure{error->getName(), error->getMessage()};
      fail(std::move(call), failure);
      if (invalidates(failure.name)) invalidateOnLoop(failure);
      return;
    }
    dispatch::Work work;
    try {
      work = call.reader(reply);
    } catch (const sdbus::Error& e) {
      Error failure{errors::invalidArgs, "unexpected reply to " + call.method + ": " + e.getMessage()};
      fail(std::move(call), std::move(failure));
      return;
    }
    toQueue([work = std::move(work), call = std::move(call)] { work(); });
  }

  void onOwnerChanged(sdbus::Message& message) {
    const auto change = readOwnerChange(message);
    if (!change || change->name != _service || change->oldOwner.empty() || !_talked) return;
    _talked = false;
    std::shared_ptr<dispatch::Work> handler;
    {
      std::lock_guard lock(_mutex);
      handler = _interruptionHandler;
    }
    if (handler) {
      toQueue([handler = std::move(handler)] {
        if (*handler) (*handler)();
      });
    }
  }

  void invalidateOnLoop(Error reason) {
    setReason(std::move(reason));
    tearDown();
  }

  void tearDown() {
    if (_tornDown) return;
    _tornDown = true;
    _invalid = true;
    const Error error = invalidError();
    auto pending = std::move(_pending);
    _pending.clear();
    for (auto& [id, call] : pending) fail(std::move(call), error);
    retireBus();
    std::shared_ptr<dispatch::Work> invalidation, interruption;
    {
      std::lock_guard lock(_mutex);
      invalidation = std::move(_invalidationHandler);
      interruption = std::move(_interruptionHandler);
    }
    toQueue([invalidation = std::move(invalidation), interruption = std::move(interruption)] {
      if (invalidation && *invalidation) (*invalidation)();
    });
  }

  void retireBus() {
    _connected = false;
    _loop->watch(nullptr, nullptr);
    struct Retired {
      sdbus::Slot ownerChanges;
      std::unique_ptr<sdbus::IProxy> proxy;
      std::unique_ptr<sdbus::IConnection> bus;
      ~Retired() {
        ownerChanges.reset();
        proxy.reset();
        bus.reset();
      }
    };
    auto retired = std::make_shared<Retired>();
    retired->ownerChanges = std::move(_ownerChanges);
    retired->proxy = std::move(_proxy);
    retired->bus = std::move(_bus);
    _loop->retire(std::move(retired));
  }

  const std::string _service;
  const std::string _path;
  const std::string _interface;
  const dispatch::QueuePtr _queue;
  const std::shared_ptr<EventLoop> _loop = std::make_shared<EventLoop>();
  std::atomic<bool> _invalid{false};
  // Whether _bus is made; read without the bus lock.
  std::atomic<bool> _connected{false};
  // Sends posted to the loop and not made yet; lowered under the bus lock.
  std::atomic<int> _postedSends{0};

  mutable std::mutex _mutex;
  std::optional<Error> _reason;
  std::shared_ptr<dispatch::Work> _interruptionHandler;
  std::shared_ptr<dispatch::Work> _invalidationHandler;

  // Under the loop's bus lock.
  std::unique_ptr<sdbus::IConnection> _bus;
  std::unique_ptr<sdbus::IProxy> _proxy;
  sdbus::Slot _ownerChanges;
  std::map<uint64_t, Call> _pending;
  uint64_t _lastId = 0;
  bool _talked = false;
  bool _tornDown = false;
};

}  // namespace detail

Connection::Connection(std::string serviceName, std::string objectPath, std::string interfaceName)
    : _core(std::make_unique<detail::ConnectionCore>(std::move(serviceName), std::move(objectPath),
                                                     std::move(interfaceName))) {}

Connection::~Connection() { _core->shutdown(); }

void Connection::setInterruptionHandler(dispatch::Work handler) { _core->setInterruptionHandler(std::move(handler)); }

void Connection::setInvalidationHandler(dispatch::Work handler) { _core->setInvalidationHandler(std::move(handler)); }

void Connection::invalidate() { _core->invalidate(); }

bool Connection::isInvalidated() const { return _core->isInvalidated(); }

dispatch::QueuePtr Connection::queue() const { return _core->queue(); }

void Connection::send(std::string method, detail::Writer args, ReplyReader reader, ErrorHandler onError) {
  _core->send(std::move(method), std::move(args), std::move(reader), std::move(onError));
}

}  // namespace platform::xpc
