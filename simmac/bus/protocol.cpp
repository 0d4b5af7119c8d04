/*
 * Names the event signals, carries values on the bus and opens bus connections. Values cross as
 * binary property lists, parsed under a 1 MiB size limit and a depth limit of 16. An optional
 * value crosses as a list of zero or one encoded lists. connect() first probes a single Unix
 * socket address itself and throws the same kind of sdbus::Error a failed bus open gives, so an
 * address with no listener is refused before sdbus-c++ is asked.
 */
#include "simmac/bus/protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/cf/plist.h"
#include "platform/fileio/fileio.h"

namespace simmac::bus {

using platform::machine::Event;

namespace {

// Power-source tables and status reports are a few kilobytes.
constexpr cf::PlistLimits kLimits{.maxBytes = 1u << 20, .maxDepth = 16};

// The socket of a single "unix:path=…" or "unix:abstract=…" address, with
// a leading NUL for an abstract one; empty for any other address.
std::string socketPath(const std::string& address) {
  // A list of several addresses or a transport other than unix yields empty, and then no probe is
  // made.
  if (!address.starts_with("unix:") || address.find(';') != std::string::npos) return "";
  // Starts past "unix:" and walks the comma-separated key=value pairs. The first path= or
  // abstract= pair wins.
  size_t at = 5;
  while (at < address.size()) {
    size_t end = address.find(',', at);
    if (end == std::string::npos) end = address.size();
    const std::string pair = address.substr(at, end - at);
    for (const std::string key : {"path=", "abstract="}) {
      if (!pair.starts_with(key)) continue;
      std::string path = key == "abstract=" ? std::string(1, '\0') : "";
      for (size_t i = key.size(); i < pair.size(); ++i) {
        unsigned char escaped = 0;
        // A % followed by two hex digits that from_chars consumes in full is decoded, so "a%20b"
        // gives "a b". Any other % is kept as it is.
        if (pair[i] == '%' && i + 2 < pair.size() &&
            std::from_chars(pair.data() + i + 1, pair.data() + i + 3, escaped, 16).ptr == pair.data() + i + 3) {
          path += static_cast<char>(escaped);
          i += 2;
        } else {
          path += pair[i];
        }
      }
      return path;
    }
    at = end + 1;
  }
  return "";
}

// sdbus-c++ 1.2 leaks its sd-bus object when a connection cannot be made, so
// a socket nobody listens on is found out before it is asked.
void requireListener(const std::string& address) {
  const std::string path = socketPath(address);
  sockaddr_un socketAddress{};
  socketAddress.sun_family = AF_UNIX;
  // Addresses it cannot parse, or that do not fit sun_path, are left for sdbus-c++ to report.
  if (path.empty() || path.size() >= sizeof socketAddress.sun_path) return;
  std::memcpy(socketAddress.sun_path, path.data(), path.size());
  const platform::fileio::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // A filesystem path counts its terminating NUL, which the zeroed struct supplies. An abstract
  // name, starting with NUL, counts only its own bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] ? 1 : 0));
  const int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress), length);
  // Saved at once, before any other call can change errno.
  const int error = errno;
  if (connected != 0) {
    throw sdbus::Error("org.freedesktop.DBus.Error.NoServer",
                       "Failed to open bus (" + std::string(std::strerror(error)) + ")");
  }
}

}  // namespace

const char* signalName(Event event) {
  switch (event) {
    case Event::powerSourcesChanged: return "PowerSourcesChanged";
    case Event::willSleep: return "WillSleep";
    case Event::didWake: return "DidWake";
  }
  // Reached only for a value outside the three named events.
  return "";
}

std::optional<Event> eventFromSignal(std::string_view name) {
  // Works as the inverse of signalName by searching the events. An unknown name gives absent.
  for (Event event : {Event::powerSourcesChanged, Event::willSleep, Event::didWake}) {
    if (name == signalName(event)) return event;
  }
  return std::nullopt;
}

Bytes encode(const cf::Value& value) { return cf::serializePlist(value, cf::PlistFormat::binary); }

cf::Value decode(const Bytes& bytes) { return cf::parsePlist(std::span<const uint8_t>(bytes), kLimits); }

std::optional<cf::Value> decodeOptional(const OptionalBytes& value) {
  // Zero elements give absent, one is decoded, and more than one throws.
  if (value.empty()) return std::nullopt;
  if (value.size() > 1) throw cf::PlistError("an optional value holds more than one element");
  return decode(value.front());
}

std::string systemBusAddress() {
  for (const char* variable : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_STARTER_ADDRESS"}) {
    // A variable that is set but empty counts as unset.
    if (const char* value = std::getenv(variable); value && *value) return value;
  }
  return "unix:path=/run/dbus/system_bus_socket";
}

std::unique_ptr<sdbus::IConnection> connect(const std::string& address) {
  requireListener(address);
  // Despite its name this makes a bus client for any address.
  return sdbus::createSessionBusConnectionWithAddress(address);
}

}  // namespace simmac::bus
