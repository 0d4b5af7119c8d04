// Calls to the simmac daemon and its event signals, from any thread. A call
// runs on the caller's own thread, over a bus connection it has to itself
// for the call's time, so it costs no hand-off to another thread; every call
// is bounded by a time-out, so an absent or stuck daemon answers a failure,
// never a hang. Signals arrive on a connection of their own, served by a
// thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/machine/machine.h"

namespace sdbus {
class MethodCall;
class MethodReply;
}  // namespace sdbus

namespace simmac::client {

namespace machine = platform::machine;

// Why a call got no answer: the daemon's error, or one of the way there.
struct Failure {
  std::string name;  // the D-Bus error name; empty when the call never got an answer
  std::string message;

  // The daemon could not be reached: no bus, not on it, or no answer in time.
  bool unreachable() const;
  std::string text() const;
};

class Transport {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // `address` names the bus the daemon is on.
  explicit Transport(std::string address, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  using Writer = std::function<void(sdbus::MethodCall&)>;
  using Reader = std::function<void(sdbus::MethodReply&)>;

  // Calls `method` of the daemon's object: `write` fills in the arguments and
  // `read` takes the reply apart (both on the calling thread; a `read` that
  // throws makes the call fail). Answers nothing on success, else why not.
  std::optional<Failure> call(const char* interface, const char* method, Writer write, Reader read);
  // The same, waiting at most `timeout` instead of the transport's own.
  std::optional<Failure> call(const char* interface, const char* method, Writer write, Reader read,
                              std::chrono::milliseconds timeout);

  // Makes sure the daemon's signals reach this transport from now on; why
  // not when the bus cannot be had. Waits at most the transport's time-out.
  std::optional<Failure> watch();
  // The daemon's events, once watch() has succeeded. Listeners are called in
  // order on a queue of their own, so they may call back into the daemon.
  machine::Subscription subscribe(std::function<void(machine::Event)> listener);

  // Names the daemon's current life: it changes whenever the daemon may have
  // been replaced (its name changed owner, a reply came from another daemon,
  // a call could not reach it, the watch was lost). Absent while nothing
  // watches the daemon's name; asking starts the watch.
  std::optional<uint64_t> daemonLife();

  const std::string& address() const;
  std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace simmac::client
