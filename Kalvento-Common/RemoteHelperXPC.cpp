/*
 * Binds `RemoteHelper` to the XPC layer both ways. `exportedInterface` wraps each operation of a
 * helper-side object as an `xpc::Method` named after its selector, and marks the ones that change
 * the machine as checked. `RemoteHelperProxy` sends each operation as a call on its connection and
 * converts the reply values back. `WireOf` decides how reply values travel: optionals as
 * `xpc::Optional`, everything else unchanged, so both ends agree on the shape. A process-wide
 * counter totals the messages sent.
 */
#include "Kalvento-Common/RemoteHelperXPC.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "platform/security/seal.h"

namespace xpc = platform::xpc;

namespace {

// Every program that calls the helper seals itself before its own code runs:
// the helper admits only sealed callers (root's aside), so that no other
// process of the user can reach into this one or use a connection it
// inherited. Priority 101 runs it before the program's other constructors.
[[gnu::constructor(101)]] void sealCaller() { platform::security::sealProcess(); }

// Relaxed ordering is enough: only the running total is read, never anything ordered with it.
std::atomic<uint64_t> gMessagesSent{0};

// How a reply value crosses: an optional one as an array of zero or one
// element, the rest as it is.
template <class T>
struct WireOf {
  using type = T;
};
// `StateReply`'s `optional<bool>` and the `Error` text, an `optional<string>`, cross as
// `xpc::Optional`; bool, string and `uint8_t` cross unchanged.
template <class T>
struct WireOf<std::optional<T>> {
  using type = xpc::Optional<T>;
};
template <class T>
using Wire = typename WireOf<T>::type;

// Through the base on purpose: std::optional<bool> would take any other
// optional as a value and turn "present but false" into true.
template <class T>
Wire<T> toWire(T&& value) {
  return Wire<T>(std::forward<T>(value));
}
template <class T>
T fromWire(Wire<T>&& value) {
  // Types that cross unchanged are simply moved. An `xpc::Optional` is cast to its
  // `std::optional<T>` base and moved out as that optional, not wrapped as its value.
  if constexpr (std::is_same_v<Wire<T>, T>) {
    return std::move(value);
  } else {
    return static_cast<T&&>(value);
  }
}

template <class... Values>
xpc::Method exported(std::string_view selector, RemoteHelper& object,
                     void (RemoteHelper::*operation)(std::function<void(Values...)>)) {
  // Handles operations whose only parameter is the reply: the method takes no arguments. The
  // handler calls the member with a callback that converts each value to its wire form. `object`
  // is captured by reference, so it must outlive the interface.
  return xpc::method<>(
      remotehelper::memberName(selector), xpc::returns<Wire<Values>...>,
      [&object, operation](xpc::Reply<Wire<Values>...> reply) {
        (object.*operation)([reply](Values... values) { reply(toWire<Values>(std::move(values))...); });
      });
}

// Handles operations with one argument before the reply. The argument type is decayed, so `const
// std::string&` arrives as a `std::string` and `uint8_t` stays as it is.
template <class Argument, class... Values>
xpc::Method exported(std::string_view selector, RemoteHelper& object,
                     void (RemoteHelper::*operation)(Argument, std::function<void(Values...)>)) {
  using In = std::decay_t<Argument>;
  return xpc::method<In>(remotehelper::memberName(selector), xpc::returns<Wire<Values>...>,
                         [&object, operation](xpc::Reply<Wire<Values>...> reply, In argument) {
                           (object.*operation)(
                               argument, [reply](Values... values) { reply(toWire<Values>(std::move(values))...); });
                         });
}

}  // namespace

namespace remotehelper {

bool changesTheMachine(std::string_view member) {
  // The transparent comparator lets a `string_view` be looked up without building a string. Eleven
  // names are listed; the queries such as `isChargingDisabled`, `helperVersion` and
  // `supportsMagSafeLED` are left out.
  static const std::set<std::string, std::less<>> kChanging = {
      memberName("executeScriptAt:then:"),  memberName("disableCharging:"),
      memberName("enableCharging:"),        memberName("disconnectPowerAdapter:"),
      memberName("reconnectPowerAdapter:"), memberName("allowSystemSleep:"),
      memberName("preventSystemSleep:"),    memberName("allowDisplaySleep:"),
      memberName("preventDisplaySleep:"),   memberName("resetAll:"),
      memberName("setMagSafeLEDMode::"),
  };
  return kChanging.contains(member);
}

std::string memberName(std::string_view selector) {
  // Every colon becomes an underscore: "helperVersion:" gives "helperVersion_", and
  // "setMagSafeLEDMode::" gives "setMagSafeLEDMode__".
  std::string name(selector);
  std::replace(name.begin(), name.end(), ':', '_');
  return name;
}

xpc::Interface exportedInterface(RemoteHelper& object) {
  using H = RemoteHelper;
  xpc::Interface interface {
    std::string(kInterfaceName), std::string(kObjectPath), {
      exported("executeScriptAt:then:", object, &H::executeScriptAt),
          exported("isChargingDisabled:", object, &H::isChargingDisabled),
          exported("disableCharging:", object, &H::disableCharging),
          exported("enableCharging:", object, &H::enableCharging),
          exported("isPowerAdapterDisconnected:", object, &H::isPowerAdapterDisconnected),
          exported("disconnectPowerAdapter:", object, &H::disconnectPowerAdapter),
          exported("reconnectPowerAdapter:", object, &H::reconnectPowerAdapter),
          exported("isSystemSleepPrevented:", object, &H::isSystemSleepPrevented),
          exported("isDisplaySleepPrevented:", object, &H::isDisplaySleepPrevented),
          exported("allowSystemSleep:", object, &H::allowSystemSleep),
          exported("preventSystemSleep:", object, &H::preventSystemSleep),
          exported("allowDisplaySleep:", object, &H::allowDisplaySleep),
          exported("preventDisplaySleep:", object, &H::preventDisplaySleep),
          exported("helperVersion:", object, &H::helperVersion),
          exported("canDisconnectPowerAdapter:", object, &H::canDisconnectPowerAdapter),
          exported("canDisableCharging:", object, &H::canDisableCharging), exported("resetAll:", object, &H::resetAll),
          exported("magSafeLEDMode:", object, &H::magSafeLEDMode),
          exported("setMagSafeLEDMode::", object, &H::setMagSafeLEDMode),
          exported("supportsMagSafeLED:", object, &H::supportsMagSafeLED),
    }
  };
  // The checked flag is set afterwards by name, so `changesTheMachine` is the only list that
  // decides it.
  for (xpc::Method& method : interface.methods) method.checked = changesTheMachine(method.name);
  return interface;
}

std::shared_ptr<xpc::Connection> makeConnection() {
  // A new connection object on every call; `RemoteHelperService` keeps the one it is using.
  return std::make_shared<xpc::Connection>(std::string(kMachServiceName), std::string(kObjectPath),
                                           std::string(kInterfaceName));
}

}  // namespace remotehelper

RemoteHelperProxy::RemoteHelperProxy(std::shared_ptr<xpc::Connection> connection, ErrorHandler errorHandler)
    : _connection(std::move(connection)), _errorHandler(std::move(errorHandler)) {}

uint64_t RemoteHelperProxy::messagesSent() { return gMessagesSent.load(std::memory_order_relaxed); }

template <class... Values, class... In>
void RemoteHelperProxy::_send(std::string_view selector, std::function<void(Values...)> reply, const In&... args) {
  gMessagesSent.fetch_add(1, std::memory_order_relaxed);
  // Wraps a copy of the handler, so a proxy built without one simply ignores call errors.
  ErrorHandler onError = [handler = _errorHandler](const xpc::Error& error) {
    if (handler) handler(error);
  };
  // Each call carries the member name, then the error handler and the arguments, if any.
  _connection->call<Wire<Values>...>(
      remotehelper::memberName(selector),
      [reply = std::move(reply)](Wire<Values>... values) {
        // Wire values are turned back into the operation's types; an empty reply function receives
        // nothing.
        if (reply) reply(fromWire<Values>(std::move(values))...);
      },
      std::move(onError), args...);
}

void RemoteHelperProxy::executeScriptAt(const std::string& path, OutputReply reply) {
  // The script path is the call's single argument.
  _send("executeScriptAt:then:", std::move(reply), path);
}
void RemoteHelperProxy::isChargingDisabled(StateReply reply) { _send("isChargingDisabled:", std::move(reply)); }
void RemoteHelperProxy::disableCharging(ErrorReply reply) { _send("disableCharging:", std::move(reply)); }
void RemoteHelperProxy::enableCharging(ErrorReply reply) { _send("enableCharging:", std::move(reply)); }
void RemoteHelperProxy::isPowerAdapterDisconnected(StateReply reply) {
  _send("isPowerAdapterDisconnected:", std::move(reply));
}
void RemoteHelperProxy::disconnectPowerAdapter(ErrorReply reply) { _send("disconnectPowerAdapter:", std::move(reply)); }
void RemoteHelperProxy::reconnectPowerAdapter(ErrorReply reply) { _send("reconnectPowerAdapter:", std::move(reply)); }
void RemoteHelperProxy::isSystemSleepPrevented(BoolReply reply) { _send("isSystemSleepPrevented:", std::move(reply)); }
void RemoteHelperProxy::isDisplaySleepPrevented(BoolReply reply) {
  _send("isDisplaySleepPrevented:", std::move(reply));
}
void RemoteHelperProxy::allowSystemSleep(ErrorReply reply) { _send("allowSystemSleep:", std::move(reply)); }
void RemoteHelperProxy::preventSystemSleep(ErrorReply reply) { _send("preventSystemSleep:", std::move(reply)); }
void RemoteHelperProxy::allowDisplaySleep(ErrorReply reply) { _send("allowDisplaySleep:", std::move(reply)); }
void RemoteHelperProxy::preventDisplaySleep(ErrorReply reply) { _send("preventDisplaySleep:", std::move(reply)); }
void RemoteHelperProxy::helperVersion(VersionReply reply) { _send("helperVersion:", std::move(reply)); }
void RemoteHelperProxy::canDisconnectPowerAdapter(BoolReply reply) {
  _send("canDisconnectPowerAdapter:", std::move(reply));
}
void RemoteHelperProxy::canDisableCharging(BoolReply reply) { _send("canDisableCharging:", std::move(reply)); }
void RemoteHelperProxy::resetAll(ErrorReply reply) { _send("resetAll:", std::move(reply)); }
void RemoteHelperProxy::magSafeLEDMode(LEDModeReply reply) { _send("magSafeLEDMode:", std::move(reply)); }
void RemoteHelperProxy::setMagSafeLEDMode(uint8_t mode, ErrorReply reply) {
  // The mode travels as the call's single argument, before the reply.
  _send("setMagSafeLEDMode::", std::move(reply), mode);
}
void RemoteHelperProxy::supportsMagSafeLED(BoolReply reply) { _send("supportsMagSafeLED:", std::move(reply)); }
