/*
 * Shows notifications through the desktop notification service on the session bus and reports each
 * outcome, and each click, on the main thread. deliver stores a Pending under a new serial, posts
 * _send to the event loop's thread and schedules a timeout on the global queue. Whichever of the
 * reply, the timeout or a bus failure first removes the serial from _pending is the one that
 * reports it; later arrivals find nothing. A successful reply moves the notification into _shown,
 * which incoming signals search for clicks and closes. _mutex guards the delegate, the serial
 * counter, _pending and _shown; _bus is used only from the loop's callbacks.
 */
#include "platform/notifications/notifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <utility>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/xpc/event_loop.h"

namespace platform::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The service's own name for a click on the notification itself.
constexpr const char* kDefaultAction = "default";
// Sent with kDefaultAction as the action list's key-then-label pair.
constexpr const char* kDefaultActionLabel = "Open";

// A delivery that gave up still hears a late answer for this long, so that
// the notification it brings is taken off the screen again.
constexpr auto kLateAnswerWindow = std::chrono::seconds(60);

// Shown notifications remembered for clicks; the service closes most long
// before this many follow.
constexpr size_t kShownLimit = 64;

// The order is the explicit option, then a non-empty CFBundleName from the main bundle, then
// glibc's short program name.
std::string applicationNameFor(const Center::Options& options) {
  if (!options.applicationName.empty()) return options.applicationName;
  if (auto bundle = bundle::mainBundle()) {
    if (auto name = bundle->stringForInfoKey("CFBundleName"); name && !name->empty()) return *name;
  }
  return program_invocation_short_name;
}

std::string describe(const sdbus::Error& error) {
  // Leaves out the ": " when the error carries no message.
  return error.getMessage().empty() ? error.getName() : error.getName() + ": " + error.getMessage();
}

// Prints fractional seconds, e.g. "5 s" for the default timeout and "0.25 s" for 250 ms.
std::string secondsText(dispatch::Duration duration) {
  std::ostringstream text;
  text << std::chrono::duration<double>(duration).count() << " s";
  return text.str();
}

// sdbus call timeouts are in microseconds; 5 s plus the 60 s window gives 65000000.
uint64_t microseconds(dispatch::Duration duration) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

}  // namespace

struct Center::Bus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;
  sdbus::Slot signals;
  // Sent and not answered yet.
  std::set<uint64_t> unanswered;
};

std::shared_ptr<Center> Center::defaultCenter() {
  // Never destroyed: at exit its thread may still wait for a bus that does
  // not answer, and nothing should wait for that.
  static const auto* center = new std::shared_ptr<Center>(create());
  return *center;
}

std::shared_ptr<Center> Center::create() { return create(Options{}); }

std::shared_ptr<Center> Center::create(Options options) {
  // Token is private, so only create can build one, yet make_shared can still reach the public
  // constructor.
  return std::make_shared<Center>(Token{}, std::move(options));
}

Center::Center(Token, Options options)
    : _applicationName(applicationNameFor(options)),
      _replyTimeout(options.replyTimeout),
      _loop(std::make_shared<xpc::detail::EventLoop>()) {}

// The loop is stopped first. Inside withBus the watch is cleared and the bus is moved into a
// local, so it is destroyed after withBus returns.
Center::~Center() {
  _loop->stop();
  std::unique_ptr<Bus> bus;
  _loop->withBus([&] {
    _loop->watch(nullptr, nullptr);
    bus = std::move(_bus);
  });
}

std::shared_ptr<CenterDelegate> Center::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate.lock();
}

void Center::setDelegate(std::weak_ptr<CenterDelegate> delegate) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(delegate);
}

std::vector<Notification> Center::deliveredNotifications() const {
  std::lock_guard lock(_mutex);
  std::vector<Notification> delivered;
  // _shown is appended in reply order, so this copy lists the oldest first.
  for (const auto& shown : _shown) delivered.push_back(shown.notification);
  return delivered;
}

void Center::deliver(Notification notification, DeliveryHandler handler) {
  uint64_t serial;
  {
    std::lock_guard lock(_mutex);
    // Serials start at 1 and are never reused, so a stale timeout or reply cannot claim a newer
    // delivery.
    serial = ++_lastSerial;
    _pending.emplace(serial, Pending{std::move(notification), std::move(handler)});
  }
  // The loop connects and sends; this thread never touches the bus, which
  // may not answer at all.
  _loop->start();
  _loop->post([this, serial] { _send(serial); });
  // The timer holds the centre weakly. If the reply came first, _fail finds no entry and does
  // nothing.
  dispatch::globalQueue()->asyncAfter(dispatch::now() + _replyTimeout, [weak = weak_from_this(), serial] {
    if (auto self = weak.lock()) {
      self->_fail(serial, "the notification service did not answer within " + secondsText(self->_replyTimeout));
    }
  });
}

// --- any thread ----------------------------------------------------------------

void Center::_fail(uint64_t serial, const std::string& reason) {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(_mutex);
    auto it = _pending.find(serial);
    if (it == _pending.end()) return;  // answered or failed already
    pending = std::move(it->second);
    _pending.erase(it);
  }
  _report(std::move(*pending), reason);
}

void Center::_report(Pending pending, std::optional<std::string> failure) {
  // A failure without a handler ends as a log line. Every other outcome goes to the main thread,
  // where the handler runs first and the delegate hears only about successes.
  if (failure && !pending.handler) {
    log::write("notifications: \"" + pending.notification.title + "\" was not delivered: " + *failure,
               log::Level::error);
    return;
  }
  dispatch::onMain([weak = weak_from_this(), pending = std::move(pending), failure = std::move(failure)] {
    if (pending.handler) pending.handler(failure);
    if (failure) return;
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) delegate->didDeliver(*self, pending.notification);
  });
}

// --- the loop thread, bus lock held ------------------------------------------------

void Center::_send(uint64_t serial) {
  Notification notification;
  {
    std::lock_guard lock(_mutex);
    auto it = _pending.find(serial);
    if (it == _pending.end()) return;  // gave up while the bus was being reached
    // Copied rather than moved, because the entry must stay in _pending for the reply or the
    // timeout to claim.
    notification = it->second.notification;
  }
  // Connects on the first send, and again after _dropBus has cleared the bus.
  if (!_bus) {
    if (auto failure = _connect()) {
      _fail(serial, *failure);
      return;
    }
  }
  try {
    auto call = _bus->proxy->createMethodCall(kInterface, "Notify");
    std::map<std::string, sdbus::Variant> hints;
    // A silent notification asks the service outright not to play its own sound.
    if (notification.soundName) {
      hints.emplace("sound-name", sdbus::Variant(*notification.soundName));
    } else {
      hints.emplace("suppress-sound", sdbus::Variant(true));
    }
    const std::vector<std::string> actions{kDefaultAction, kDefaultActionLabel};
    // Notify's arguments: app name, replaces-id 0 for a new notification, no icon, summary, body,
    // actions, hints, and -1 to let the service choose how long it is shown.
    call << _applicationName << uint32_t{0} << std::string() << notification.title << notification.informativeText
         << actions << hints << int32_t{-1};
    (void)_bus->proxy->callMethod(
        call, [this, serial](sdbus::MethodReply& reply, const sdbus::Error* error) { _onReply(serial, reply, error); },
        microseconds(_replyTimeout + kLateAnswerWindow));
    // Recorded so that _dropBus can fail every delivery whose answer can no longer come.
    _bus->unanswered.insert(serial);
  } catch (const sdbus::Error& e) {
    _fail(serial, "cannot send it: " + describe(e));
  }
}

std::optional<std::string> Center::_connect() {
  auto bus = std::make_unique<Bus>();
  try {
    // Finds DBUS_SESSION_BUS_ADDRESS itself.
    bus->connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return "cannot connect to the session bus: " + describe(e);
  }
  try {
    bus->proxy = sdbus::createProxy(*bus->connection, kService, kPath);
    // The bus hands on only what the service's current owner sends.
    bus->signals = bus->connection->addMatch(
        std::string("type='signal',sender='") + kService + "',path='" + kPath + "',interface='" + kInterface + "'",
        [this](sdbus::Message& message) { _onSignal(message); });
  } catch (const sdbus::Error& e) {
    return "cannot reach the notification service: " + describe(e);
  }
  _bus = std::move(bus);
  // A broken connection calls _dropBus. The destructor and _dropBus both clear this watch again.
  _loop->watch(_bus->connection.get(),
               [this](const sdbus::Error& e) { _dropBus("the session bus connection broke: " + describe(e)); });
  return std::nullopt;
}

void Center::_onReply(uint64_t serial, sdbus::MethodReply& reply, const sdbus::Error* error) {
  // The bus may already be gone, so the erase is guarded.
  if (_bus) _bus->unanswered.erase(serial);
  if (error) {
    _fail(serial, "Notify failed with " + describe(*error));
    return;
  }
  uint32_t id = 0;
  try {
    reply >> id;
  } catch (const sdbus::Error& e) {
    _fail(serial, "the notification service's answer is not an id: " + describe(e));
    return;
  }
  std::optional<Pending> pending;
  {
    std::lock_guard lock(_mutex);
    if (auto it = _pending.find(serial); it != _pending.end()) {
      pending = std::move(it->second);
      _pending.erase(it);
      // The reply's sender is the service's unique bus name, which signals must match later.
      _shown.push_back({id, reply.getSender(), pending->notification});
      // Keeps at most kShownLimit entries: the 65th push drops the oldest.
      if (_shown.size() > kShownLimit) _shown.erase(_shown.begin());
    }
  }
  if (!pending) {
    // Reported as not delivered already; so it is not shown either.
    _close(id);
    return;
  }
  _report(std::move(*pending), std::nullopt);
}

void Center::_onSignal(sdbus::Message& message) {
  const std::string member = message.getMemberName();
  const std::string sender = message.getSender();
  uint32_t id = 0;
  std::string action;
  try {
    message >> id;
    // NotificationClosed carries the id and then a reason, of which only the id is read;
    // ActionInvoked carries the id and then the action key.
    if (member == "ActionInvoked") message >> action;
  } catch (const sdbus::Error&) {
    // A signal with unexpected arguments is ignored.
    return;
  }
  std::optional<Notification> clicked;
  {
    std::lock_guard lock(_mutex);
    // Only the service that showed a notification speaks for it.
    auto it = std::find_if(_shown.begin(), _shown.end(),
                           [&](const Shown& shown) { return shown.id == id && shown.sender == sender; });
    if (it == _shown.end()) return;
    // A closed notification leaves _shown, and with it deliveredNotifications; actions other than
    // the default one are ignored.
    if (member == "NotificationClosed") {
      _shown.erase(it);
    } else if (member == "ActionInvoked" && action == kDefaultAction) {
      clicked = it->notification;
    }
  }
  if (!clicked) return;
  // Like _report, this holds the centre weakly and calls the delegate on the main thread.
  dispatch::onMain([weak = weak_from_this(), clicked = std::move(*clicked)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) delegate->didActivate(*self, clicked);
  });
}

void Center::_close(uint32_t id) {
  try {
    auto call = _bus->proxy->createMethodCall(kInterface, "CloseNotification");
    call << id;
    // With no reply expected, a failure is seen only if sending itself throws.
    call.dontExpectReply();
    (void)_bus->proxy->callMethod(call);
  } catch (const sdbus::Error& e) {
    log::write("notifications: cannot close notification " + std::to_string(id) + ": " + describe(e),
               log::Level::warning);
  }
}

void Center::_dropBus(const std::string& reason) {
  // The watch is cleared first so the broken connection cannot report again.
  _loop->watch(nullptr, nullptr);
  // The bus objects may be inside a callback right now.
  std::shared_ptr<Bus> bus = std::move(_bus);
  // The serials are taken out before the bus is handed to retire.
  const std::set<uint64_t> unanswered = std::move(bus->unanswered);
  _loop->retire(std::move(bus));
  {
    std::lock_guard lock(_mutex);
    // Ids belong to the lost connection's service, so clicks on those notifications are no longer
    // reported.
    _shown.clear();
  }
  // Runs outside the lock; _fail skips any serial the timeout has already claimed.
  for (const uint64_t serial : unanswered) _fail(serial, reason);
}

}  // namespace platform::notifications
