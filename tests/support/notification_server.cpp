/*
 * Implements the test notification service. The constructor claims the well-known name on the
 * given bus, exports the four methods and two signals on one object, and runs the bus loop on a
 * thread of its own. Handlers on that thread append to the call and close lists under _mutex, and
 * test code reads them through copying accessors. Notify either answers at once with a fresh id
 * or, while hanging, parks its pending result in Bus until answerHeld sends it from the test
 * thread.
 */
#include "tests/support/notification_server.h"

#include <sdbus-c++/sdbus-c++.h>

#include <thread>

#include "tests/support/support.h"

namespace testsupport {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Checks the signature before extracting, so only "s" and "b" are unpacked and hints of any other
// shape are recorded without knowing their type.
std::string hintText(const sdbus::Variant& value) {
  const std::string type = value.peekValueType();
  if (type == "s") return value.get<std::string>();
  if (type == "b") return value.get<bool>() ? "true" : "false";
  return "<" + type + ">";
}

}  // namespace

// Keeps the sd-bus types out of the header; held and heldIds are parallel, entry i of each
// belonging to the same deferred Notify call.
struct NotificationServer::Bus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
  std::vector<sdbus::Result<uint32_t>> held;
  std::vector<uint32_t> heldIds;
  std::thread loop;
};

NotificationServer::NotificationServer(const std::string& busAddress) : _bus(std::make_unique<Bus>()) {
  _bus->connection = sdbus::createSessionBusConnectionWithAddress(busAddress);
  _bus->connection->requestName(kName);
  _bus->object = sdbus::createObject(*_bus->connection, kPath);
  auto& object = *_bus->object;
  object.registerMethod("Notify")
      .onInterface(kInterface)
      .implementedAs([this](sdbus::Result<uint32_t>&& result, std::string appName, uint32_t replacesId,
                            std::string icon, std::string summary, std::string body, std::vector<std::string> actions,
                            std::map<std::string, sdbus::Variant> hints, int32_t expireTimeout) {
        // The sender comes from the message being dispatched, so it has to be read inside the
        // handler, on the bus thread.
        Call call{.appName = std::move(appName),
                  .replacesId = replacesId,
                  .icon = std::move(icon),
                  .summary = std::move(summary),
                  .body = std::move(body),
                  .actions = std::move(actions),
                  .expireTimeout = expireTimeout,
                  .sender = _bus->object->getCurrentlyProcessedMessage()->getSender()};
        for (const auto& [key, value] : hints) call.hints[key] = hintText(value);
        {
          std::lock_guard lock(_mutex);
          // Ids start at 1 and are taken under the same lock as the record, so _calls is in id
          // order; clear() leaves _lastId alone, so ids keep rising across clears.
          call.id = ++_lastId;
          _calls.push_back(call);
          // The caller's method call stays pending until answerHeld replies or the destructor
          // drops the held result.
          if (_hanging) {
            _bus->held.push_back(std::move(result));
            _bus->heldIds.push_back(call.id);
            return;
          }
        }
        result.returnResults(call.id);
      });
  object.registerMethod("CloseNotification").onInterface(kInterface).implementedAs([this](uint32_t id) {
    std::lock_guard lock(_mutex);
    _closeRequests.push_back(id);
  });
  object.registerMethod("GetCapabilities").onInterface(kInterface).implementedAs([] {
    return std::vector<std::string>{"actions", "body", "sound"};
  });
  object.registerMethod("GetServerInformation").onInterface(kInterface).implementedAs([] {
    return std::make_tuple(std::string("kalvento-tests"), std::string("Kalvento"), std::string("1"),
                           std::string("1.2"));
  });
  object.registerSignal("ActionInvoked").onInterface(kInterface).withParameters<uint32_t, std::string>();
  object.registerSignal("NotificationClosed").onInterface(kInterface).withParameters<uint32_t, uint32_t>();
  object.finishRegistration();
  // Served by a thread of its own, which ends quietly when the bus goes away
  // (a test may stop the bus under the server).
  _bus->loop = std::thread([connection = _bus->connection.get()] {
    try {
      connection->enterEventLoop();
    } catch (const sdbus::Error&) {
    }
  });
}

NotificationServer::~NotificationServer() {
  // The loop is stopped and its thread joined before held results, the object and the connection
  // go, so no handler runs against destroyed state.
  _bus->connection->leaveEventLoop();
  _bus->loop.join();
  _bus->held.clear();
  _bus->object.reset();
  _bus->connection.reset();
}

std::string NotificationServer::uniqueName() const { return _bus->connection->getUniqueName(); }

std::vector<NotificationServer::Call> NotificationServer::calls() const {
  std::lock_guard lock(_mutex);
  return _calls;
}

bool NotificationServer::waitForCalls(size_t count, std::chrono::milliseconds limit) const {
  // Polls every 5 ms; each try takes the lock only briefly, so the bus thread keeps recording
  // meanwhile.
  return eventually([&] { return calls().size() >= count; }, limit);
}

void NotificationServer::clear() {
  std::lock_guard lock(_mutex);
  _calls.clear();
  _closeRequests.clear();
}

std::vector<uint32_t> NotificationServer::closeRequests() const {
  std::lock_guard lock(_mutex);
  return _closeRequests;
}

void NotificationServer::hang(bool hanging) {
  std::lock_guard lock(_mutex);
  _hanging = hanging;
}

size_t NotificationServer::answerHeld() {
  std::vector<sdbus::Result<uint32_t>> held;
  std::vector<uint32_t> ids;
  {
    // Answered without the lock: sending takes sd-bus's own lock, which the
    // bus thread holds while a method handler waits for ours.
    std::lock_guard lock(_mutex);
    held.swap(_bus->held);
    ids.swap(_bus->heldIds);
  }
  // Each held result is answered, in arrival order, with the id recorded for it when it was held.
  for (size_t i = 0; i < held.size(); ++i) held[i].returnResults(ids[i]);
  return held.size();
}

void NotificationServer::invokeAction(uint32_t id, const std::string& key) {
  _bus->object->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, key);
}

void NotificationServer::closed(uint32_t id, uint32_t reason) {
  _bus->object->emitSignal("NotificationClosed").onInterface(kInterface).withArguments(id, reason);
}

// The signal comes from a fresh connection that never requests the service name, so its sender's
// unique name differs from the real server's.
void impersonateNotificationService(const std::string& busAddress, uint32_t id, const std::string& actionKey) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(busAddress);
  auto object = sdbus::createObject(*connection, kPath);
  object->registerSignal("ActionInvoked").onInterface(kInterface).withParameters<uint32_t, std::string>();
  object->finishRegistration();
  object->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, actionKey);
  // Closing the connection sends what is still queued.
}

}  // namespace testsupport
