// How the simmac daemon and its clients meet on the bus: the names, the
// event signals and how property values cross (binary property lists in
// byte arrays; an optional value is an array of zero or one of them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/value.h"
#include "platform/machine/machine.h"

namespace sdbus {
class IConnection;
}

namespace simmac::bus {

namespace cf = platform::cf;

inline constexpr const char* kBusName = "de.quorvantis.simmac";
inline constexpr const char* kObjectPath = "/de/quorvantis/simmac";
inline constexpr const char* kMachineInterface = "de.quorvantis.simmac.Machine";
inline constexpr const char* kControlInterface = "de.quorvantis.simmac.Control";
inline constexpr const char* kPrivilegedInterface = "de.quorvantis.simmac.Privileged";
// What an authentication agent serves at the path it registers.
inline constexpr const char* kAgentInterface = "de.quorvantis.simmac.AuthenticationAgent";

// A control call the simulated Mac cannot follow; the message says why.
inline constexpr const char* kControlError = "de.quorvantis.simmac.Error.Control";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

const char* signalName(platform::machine::Event event);
std::optional<platform::machine::Event> eventFromSignal(std::string_view name);

using Bytes = std::vector<uint8_t>;
using OptionalBytes = std::vector<Bytes>;

Bytes encode(const cf::Value& value);
// Throws cf::PlistError for anything but a well-formed property list within
// the limits a bus message deserves.
cf::Value decode(const Bytes& bytes);

template <class T>
OptionalBytes encodeOptional(const std::optional<T>& value) {
  if (!value) return {};
  return {encode(cf::Value(*value))};
}
// Throws cf::PlistError for more than one element.
std::optional<cf::Value> decodeOptional(const OptionalBytes& value);

// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else DBUS_STARTER_ADDRESS (a
// service the bus started), else the standard socket.
std::string systemBusAddress();
// A bus connection to `address`; throws sdbus::Error when the bus cannot be
// reached.
std::unique_ptr<sdbus::IConnection> connect(const std::string& address);

}  // namespace simmac::bus
