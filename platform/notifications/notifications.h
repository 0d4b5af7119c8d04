// The user-notification centre: notifications shown by the desktop's
// notification service (org.freedesktop.Notifications on the session bus),
// and the user's click on one reported back to a delegate.
//
// Threads: deliver() may be called on any thread and returns at once; the
// bus is served by a thread of the centre's own, so a service (or a bus)
// that hangs or is missing never holds up the caller. Delivery handlers and
// delegate callbacks run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::xpc::detail {
class EventLoop;
}

namespace sdbus {
class MethodReply;
class Message;
class Error;
}  // namespace sdbus

namespace platform::notifications {

// The desktop's standard sound for a new message: a name every
// freedesktop sound theme has.
inline constexpr const char* defaultSoundName = "message-new-instant";

struct Notification {
  std::string title;
  std::string informativeText;
  // A sound theme's sound name; absent: the notification is silent.
  std::optional<std::string> soundName;

  bool operator==(const Notification&) const = default;
};

class Center;

// Every callback arrives on the main thread; all are optional. Whether a
// notification is to be shown at all is the caller's question, asked before
// it hands the notification over.
class CenterDelegate {
 public:
  virtual ~CenterDelegate() = default;
  // The service showed `notification`.
  virtual void didDeliver(Center& /*center*/, const Notification& /*notification*/) {}
  // The user clicked a notification the service showed.
  virtual void didActivate(Center& /*center*/, const Notification& /*notification*/) {}
};

class Center : public std::enable_shared_from_this<Center> {
 public:
  struct Options {
    // Shown as the sender. Empty: the main bundle's "CFBundleName", else the
    // program's name.
    std::string applicationName;
    // How long a delivery waits for the service's answer before it counts
    // as failed.
    dispatch::Duration replyTimeout = std::chrono::seconds(5);
  };

  // Told once per delivery, on the main thread: nothing when the service
  // showed the notification, else why it did not.
  using DeliveryHandler = std::function<void(const std::optional<std::string>& failure)>;

  // The process's centre, made on first use with the default options.
  static std::shared_ptr<Center> defaultCenter();
  static std::shared_ptr<Center> create();
  static std::shared_ptr<Center> create(Options options);

  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  const std::string& applicationName() const { return _applicationName; }

  // Held weakly.
  std::shared_ptr<CenterDelegate> delegate() const;
  void setDelegate(std::weak_ptr<CenterDelegate> delegate);

  // Hands `notification` to the service and returns at once. Without a
  // handler a failure is written to the log as one error line; with one,
  // reporting it is the handler's.
  void deliver(Notification notification, DeliveryHandler handler = {});

  // What the service showed and has not closed yet, oldest first.
  std::vector<Notification> deliveredNotifications() const;

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  // Only through create().
  Center(Token, Options options);

 private:
  struct Pending {
    Notification notification;
    DeliveryHandler handler;
  };
  struct Shown {
    uint32_t id;
    std::string sender;  // the service's unique name on the bus
    Notification notification;
  };

  // --- any thread
  void _fail(uint64_t serial, const std::string& reason);
  void _report(Pending pending, std::optional<std::string> failure);

  // --- the loop thread, bus lock held
  void _send(uint64_t serial);
  std::optional<std::string> _connect();
  void _onReply(uint64_t serial, sdbus::MethodReply& reply, const sdbus::Error* error);
  void _onSignal(sdbus::Message& message);
  void _close(uint32_t id);
  void _dropBus(const std::string& reason);

  const std::string _applicationName;
  const dispatch::Duration _replyTimeout;
  const std::shared_ptr<xpc::detail::EventLoop> _loop;

  mutable std::mutex _mutex;  // the fields below up to the bus's
  std::weak_ptr<CenterDelegate> _delegate;
  uint64_t _lastSerial = 0;
  std::map<uint64_t, Pending> _pending;
  std::vector<Shown> _shown;

  // The connection, the service's proxy and the signal match; under the
  // loop's bus lock.
  struct Bus;
  std::unique_ptr<Bus> _bus;
};

}  // namespace platform::notifications
