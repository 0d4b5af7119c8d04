// XPC over D-Bus. A Listener owns a well-known name on the system bus and
// exports one object whose methods it admits per sender; a Connection calls
// such an object on behalf of a client. sd-bus is not thread-safe, so each
// bus connection lives on an event-loop thread of its own and nothing else
// touches it: arguments are read and replies written there, while handlers
// and reply callbacks run on dispatch queues.
#pragma once

#include <sys/types.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::xpc {

// Error names. The D-Bus ones cross the bus; ours are made on this side.
namespace errors {
inline constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* failed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* noServer = "org.freedesktop.DBus.Error.NoServer";
inline constexpr const char* disconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* serviceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr const char* nameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr const char* spawnPrefix = "org.freedesktop.DBus.Error.Spawn.";
inline constexpr const char* connectionInvalid = "kalvento.xpc.Error.ConnectionInvalid";
inline constexpr const char* nameNotAcquired = "kalvento.xpc.Error.NameNotAcquired";
}  // namespace errors

struct Error {
  std::string name;
  std::string message;
  // What a person is shown: the message, or the name when there is none.
  std::string description() const { return message.empty() ? name : message; }
};

class Exception : public std::runtime_error {
 public:
  explicit Exception(Error error) : std::runtime_error(error.description()), _error(std::move(error)) {}
  const Error& error() const { return _error; }

 private:
  Error _error;
};

// DBUS_SYSTEM_BUS_ADDRESS; a service the bus started finds its bus in
// DBUS_STARTER_ADDRESS instead; else the standard system bus socket.
std::string systemBusAddress();

// A value that may be absent. On the bus it is an array of zero or one
// element (an optional Boolean is "ab"); an array of more elements is
// refused while it is read. Convert it to std::optional<T> through the base
// (static_cast<const std::optional<T>&>): std::optional<bool>'s converting
// constructor would otherwise take the whole object as one Boolean, and a
// present false would become true.
template <class T>
class Optional : public std::optional<T> {
 public:
  using std::optional<T>::optional;
  Optional(const std::optional<T>& other) : std::optional<T>(other) {}
  Optional(std::optional<T>&& other) : std::optional<T>(std::move(other)) {}
  bool operator==(const Optional&) const = default;
};

}  // namespace platform::xpc

template <class T>
struct sdbus::signature_of<platform::xpc::Optional<T>> : sdbus::signature_of<std::vector<T>> {};

namespace platform::xpc {

template <class T>
sdbus::Message& operator<<(sdbus::Message& message, const Optional<T>& value) {
  std::vector<T> items;
  if (value) items.push_back(*value);
  return message << items;
}

template <class T>
sdbus::Message& operator>>(sdbus::Message& message, Optional<T>& value) {
  std::vector<T> items;
  message >> items;
  if (items.size() > 1) {
    throw sdbus::Error(errors::invalidArgs, "an optional value carries " + std::to_string(items.size()) + " elements");
  }
  if (items.empty()) {
    value.reset();
  } else {
    value.emplace(std::move(items.front()));
  }
  return message;
}

// The caller as the bus reports it: the process that made the connection,
// and its user then.
struct Peer {
  std::string uniqueName;
  pid_t pid = 0;
  uid_t uid = 0;
  // The bus daemon's process, from the listener's own connection.
  pid_t busPid = 0;
};

namespace detail {

class ListenerCore;
class ConnectionCore;

using Writer = std::function<void(sdbus::Message&)>;

template <class... T>
std::string signatureOf() {
  return (std::string() + ... + sdbus::signature_of<T>::str());
}

template <class... T>
Writer writer(const T&... values) {
  return [values = std::make_tuple(values...)](sdbus::Message& message) {
    std::apply([&](const auto&... value) { (void)(message << ... << value); }, values);
  };
}

// Reads values of the given types; a missing or mistyped value throws.
template <class... T>
std::tuple<T...> read(sdbus::Message& message) {
  std::tuple<T...> values;
  std::apply([&](auto&... value) { (void)(message >> ... >> value); }, values);
  if (!message) throw sdbus::Error(errors::invalidArgs, "the message carries fewer values than expected");
  return values;
}

// An incoming call waiting for its answer. The message stays on the bus
// thread; this only names it, and lets the first answer through.
class PendingCall {
 public:
  PendingCall(std::weak_ptr<ListenerCore> core, uint64_t id, Peer peer, std::string method)
      : _core(std::move(core)), _id(id), _peer(std::move(peer)), _method(std::move(method)) {}
  const Peer& peer() const { return _peer; }
  const std::string& method() const { return _method; }
  void answer(Writer write);
  void fail(Error error);

 private:
  bool claim();

  std::weak_ptr<ListenerCore> _core;
  uint64_t _id;
  Peer _peer;
  std::string _method;
  std::atomic<bool> _answered{false};
};

}  // namespace detail

// The answer to one incoming call. Copies share the call; it may be used
// later and from any thread. Only the first answer is sent; a call whose
// sender has left the bus is dropped.
template <class... Out>
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::PendingCall> call) : _call(std::move(call)) {}
  void operator()(const Out&... values) const { _call->answer(detail::writer(values...)); }
  // Answers with a D-Bus error instead.
  void fail(std::string name, std::string message) const { _call->fail({std::move(name), std::move(message)}); }
  const Peer& peer() const { return _call->peer(); }

 private:
  std::shared_ptr<detail::PendingCall> _call;
};

// One exported method. Made with method<In...>(name, returns<Out...>, handler).
struct Method {
  std::string name;
  std::string inputSignature;
  std::string outputSignature;
  // Reads the arguments on the bus thread; answers the work that runs the
  // handler on the sender's queue.
  std::function<dispatch::Work(sdbus::Message&, std::shared_ptr<detail::PendingCall>)> bind;
  // Set for a handler that may wait, in an interface whose others are
  // brief: it always runs on a thread of the sender's queue, never on the
  // bus thread, so that other senders are served meanwhile.
  bool waits = false;
  // Each call first repeats the sender's check (Verdict), right before the
  // handler runs.
  bool checked = false;
};

template <class... T>
struct Returns {};
template <class... T>
inline constexpr Returns<T...> returns{};

// The handler is called as handler(Reply<Out...>, In...) on the sender's
// serial queue, and answers through the reply at once or later.
template <class... In, class... Out, class Handler>
Method method(std::string name, Returns<Out...>, Handler handler) {
  static_assert(std::is_invocable_v<Handler&, Reply<Out...>, In...>,
                "the handler takes the reply followed by the arguments");
  auto shared = std::make_shared<Handler>(std::move(handler));
  return Method{std::move(name), detail::signatureOf<In...>(), detail::signatureOf<Out...>(),
                [shared](sdbus::Message& message, std::shared_ptr<detail::PendingCall> call) -> dispatch::Work {
                  auto args = detail::read<In...>(message);
                  return [shared, reply = Reply<Out...>(std::move(call)), args = std::move(args)]() mutable {
                    std::apply([&](auto&... arg) { (*shared)(reply, std::move(arg)...); }, args);
                  };
                }};
}

// What a listener exports: one object with one interface.
struct Interface {
  std::string name;
  std::string objectPath;
  std::vector<Method> methods;
  // Set when no handler waits long (slow work goes on to a queue of its
  // own) except those marked `waits`: the bus thread then runs a call itself
  // when its sender has nothing else running, which saves a wake-up per
  // call. An unmarked handler that does wait holds up every sender
  // meanwhile.
  bool briefHandlers = false;
};

// A delegate's answer about a new sender. An accepted sender may come with
// a check that runs again before each of its calls to a `checked` method, on
// its queue; once that check fails, the call (and those already queued) are
// answered AccessDenied, and the sender is refused: its later calls get no
// answer.
class Verdict {
 public:
  Verdict(bool accepted) : _accepted(accepted) {}  // NOLINT: a plain yes or no is a verdict
  static Verdict acceptedWithCheck(std::function<bool()> check) {
    Verdict verdict(true);
    verdict._check = std::move(check);
    return verdict;
  }
  bool accepted() const { return _accepted; }
  const std::function<bool()>& check() const { return _check; }

  // Serve the sender only once the bus confirms it is still connected (an
  // answer that comes after the bus has told of any connection it dropped
  // before): for a verdict that let connections of the sender's process
  // pass that had been closed, one of which may have been the sender's.
  Verdict& onceTheBusConfirms() {
    _confirm = true;
    return *this;
  }
  bool awaitsConfirmation() const { return _confirm; }

 private:
  bool _accepted;
  bool _confirm = false;
  std::function<bool()> _check;
};

// Answers whether a new sender may call. Runs off the bus thread, once per
// sender; the verdict holds until the sender leaves the bus (or its check
// fails).
using Delegate = std::function<Verdict(const Peer&)>;

// Whether the connection of a sender can only be used by the process the bus
// names: every connection that process made to the bus (the daemon's sockets
// whose peer credentials name it) is open in it now, above its standard
// descriptors. A connection that process made and no longer holds (closed
// on exec, handed on) refuses it, since whoever holds it now may be the
// sender. Reads the bus daemon's descriptors, so it needs root; `reason`
// receives why not.
//
// A connection closed in every process (the bus has not yet seen it go)
// refuses too, unless the caller passes `closedIgnored`: then, once the bus
// daemon has let go of every such connection, they pass and
// `*closedIgnored` says so; the sender's own may have been among them, so the
// verdict must wait for the bus (Verdict::onceTheBusConfirms). Some other
// connection of the process must still be open and held.
bool holdsItsConnections(const Peer& peer, std::string* reason = nullptr, bool* closedIgnored = nullptr);

class Listener {
 public:
  Listener(std::string serviceName, Interface interface);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Without a delegate every sender is rejected. Set it before resume().
  void setDelegate(Delegate delegate);
  // Runs (on a global queue) when the bus connection breaks after resume();
  // the listener serves nobody from then on.
  void setInvalidationHandler(dispatch::Work handler);
  // Connects, exports the object and takes the name. Throws Exception
  // (errors::noServer, errors::nameNotAcquired) when that fails.
  void resume();

  // Senders with a cached verdict, and calls not answered yet.
  size_t senderCount() const;
  size_t unansweredCount() const;

 private:
  std::shared_ptr<detail::ListenerCore> _core;
};

using ErrorHandler = std::function<void(const Error&)>;

class Connection {
 public:
  // The bus connection is made on the first call.
  Connection(std::string serviceName, std::string objectPath, std::string interfaceName);
  // Calls still pending get no callback.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Both run on the connection's queue; set them before the first call.
  // Interruption: the service's owner left after this connection talked to
  // it; the next call starts the service again. Invalidation (once): the
  // service cannot be reached or started, or invalidate() was called.
  void setInterruptionHandler(dispatch::Work handler);
  void setInvalidationHandler(dispatch::Work handler);

  // Sends `method` with `args`. Exactly one of onReply and onError runs, on
  // the connection's queue; onError when the call or the connection fails.
  template <class... Out, class... In>
  void call(std::string method, std::type_identity_t<std::function<void(Out...)>> onReply, ErrorHandler onError,
            const In&... args) {
    send(
        std::move(method), detail::writer(args...),
        [onReply = std::move(onReply)](sdbus::Message& reply) mutable -> dispatch::Work {
          auto values = detail::read<Out...>(reply);
          return [onReply = std::move(onReply), values = std::move(values)]() mutable {
            std::apply(onReply, std::move(values));
          };
        },
        std::move(onError));
  }

  void invalidate();
  bool isInvalidated() const;
  // The serial queue that runs replies and handlers.
  dispatch::QueuePtr queue() const;

 private:
  using ReplyReader = std::function<dispatch::Work(sdbus::Message&)>;
  void send(std::string method, detail::Writer args, ReplyReader reader, ErrorHandler onError);

  std::unique_ptr<detail::ConnectionCore> _core;
};

}  // namespace platform::xpc
