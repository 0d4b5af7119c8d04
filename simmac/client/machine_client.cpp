/*
 * Implements Machine by calling the daemon's machine interface through the transport and decoding
 * the property-list replies. Calls go through ask(), which turns a transport failure into an
 * absent result, records the failure text for lastFailure() and logs each change in reachability
 * once. SMC handles are numbered locally over one daemon connection, guarded by _smcMutex. A call
 * on a handle opens that connection again once if the daemon has forgotten it. Registry answers
 * are cached per daemon life that the transport reports, guarded by _registryMutex.
 */
#include "simmac/client/machine_client.h"

#include <algorithm>

#include "platform/log/log.h"
#include "simmac/bus/protocol.h"
#include "simmac/client/reply.h"

namespace simmac::client {

namespace log = platform::log;
using bus::Bytes;
using bus::OptionalBytes;
using machine::Status;

namespace {

// The daemon answers an SMC block of the size asked for; anything larger is
// refused there, so this only bounds what is asked.
constexpr uint32_t kMostOutput = 4096;

std::optional<cf::Value> takeOptional(sdbus::MethodReply& reply) {
  return bus::decodeOptional(take<OptionalBytes>(reply));
}

std::optional<cf::Dictionary> asDictionary(std::optional<cf::Value> value) {
  // Any value that is not a dictionary becomes absent, just like a missing one.
  if (!value || !value->asDictionary()) return std::nullopt;
  return std::move(*value->asDictionary());
}

}  // namespace

MachineClient::MachineClient(std::string address, std::chrono::milliseconds timeout)
    : _transport(std::move(address), timeout) {}

template <class T, class Write, class Read>
std::optional<T> MachineClient::ask(const char* method, Write write, Read read) {
  // Filled in by the reader before the call returns.
  auto result = std::make_shared<std::optional<T>>();
  // The reader writes into a shared slot, so every copy the transport makes of it fills the one
  // result.
  auto failure = _transport.call(
      bus::kMachineInterface, method, [write](sdbus::MethodCall& call) { write(call); },
      [result, read](sdbus::MethodReply& reply) { *result = read(reply); });
  if (failure) {
    failed(*failure);
    // The failure is already recorded and logged, and each caller turns absent into its own
    // default.
    return std::nullopt;
  }
  // exchange returns the old flag, so only the first success after an outage is logged.
  if (!_reachable.exchange(true)) log::write("simmac: reachable again on " + address(), log::Level::notice);
  return std::move(*result);
}

void MachineClient::failed(const Failure& failure) {
  {
    std::lock_guard lock(_mutex);
    // Every failure replaces the text, whether the daemon was reachable or not.
    _lastFailure = failure.text();
  }
  if (!failure.unreachable()) {
    // Refusals by a daemon that can be reached are logged each time.
    log::write("simmac: " + failure.text(), log::Level::warning);
  } else if (_reachable.exchange(false)) {
    // Once per outage, not once per call.
    log::write("simmac: not reachable on " + address() + ": " + failure.text(), log::Level::error);
  }
}

std::string MachineClient::lastFailure() const {
  std::lock_guard lock(_mutex);
  return _lastFailure;
}

Status MachineClient::statusOf(const Failure& failure) const {
  // A daemon that cannot be reached maps to kNotResponding, invalid arguments to kBadArgument, and
  // anything else to kError.
  if (failure.unreachable()) return machine::kNotResponding;
  if (failure.name == bus::kInvalidArgs) return machine::kBadArgument;
  return machine::kError;
}

namespace {
auto noArguments = [](sdbus::MethodCall&) {};
}

std::string MachineClient::architecture() {
  return ask<std::string>("Architecture", noArguments, take<std::string>).value_or("");
}

std::string MachineClient::modelIdentifier() {
  return ask<std::string>("ModelIdentifier", noArguments, take<std::string>).value_or("");
}

// Under _smcMutex.
Status MachineClient::openDaemonSMCConnection() {
  // Stays kNotResponding when no answer came.
  Status status = machine::kNotResponding;
  uint32_t connection = 0;
  auto answer = ask<std::pair<int32_t, uint32_t>>("SMCOpen", noArguments, [](sdbus::MethodReply& reply) {
    auto status = take<int32_t>(reply);
    return std::pair{status, take<uint32_t>(reply)};
  });
  if (answer) std::tie(status, connection) = *answer;
  // Only a successful open keeps the number. A 0 means none is open, so the next use opens again.
  _daemonSMCConnection = status == machine::kSuccess ? connection : 0;
  return status;
}

Status MachineClient::smcOpen(const machine::Caller&, uint32_t& connection) {
  // Stays 0 unless a handle is handed out, so a failed open leaves 0.
  connection = 0;
  std::lock_guard lock(_smcMutex);
  // The daemon connection is opened for the first handle only, and later handles share it.
  if (_daemonSMCConnection == 0) {
    if (const Status status = openDaemonSMCConnection(); status != machine::kSuccess) return status;
  }
  do {
    // Wraps around as unsigned and skips 0 and every handle still open: after 0xFFFFFFFF the next
    // handle is 1.
    ++_lastSMCHandle;
  } while (_lastSMCHandle == 0 || _smcHandles.contains(_lastSMCHandle));
  _smcHandles.insert(_lastSMCHandle);
  connection = _lastSMCHandle;
  return machine::kSuccess;
}

// Handles that are not ours go to the daemon, which answers for connections
// it does not know of this process as before; our own connection of the
// daemon is reached through handles only.
Status MachineClient::smcClose(uint32_t connection) {
  std::lock_guard lock(_smcMutex);
  // Our own handles close locally with no round trip, and the daemon connection stays open.
  if (_smcHandles.erase(connection) == 1) return machine::kSuccess;
  // The daemon connection's own number is reached through handles only, so closing it directly is
  // refused.
  if (connection == _daemonSMCConnection) return machine::kBadArgument;
  // Any other number is for the daemon to answer. No answer gives kNotResponding.
  return ask<int32_t>(
             "SMCClose", [connection](sdbus::MethodCall& call) { call << connection; }, take<int32_t>)
      .value_or(machine::kNotResponding);
}

// Under _smcMutex.
Status MachineClient::daemonSMCCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                                    std::span<uint8_t> output) {
  // The daemon is asked for exactly output.size() bytes.
  const auto outputSize = static_cast<uint32_t>(output.size());
  // The input is copied into the writer, so the writer holds its own bytes.
  auto answer = ask<std::pair<int32_t, Bytes>>(
      "SMCCall",
      [connection, selector, in = Bytes(input.begin(), input.end()), outputSize](sdbus::MethodCall& call) {
        call << connection << selector << in << outputSize;
      },
      [](sdbus::MethodReply& reply) {
        auto status = take<int32_t>(reply);
        return std::pair{status, take<Bytes>(reply)};
      });
  if (!answer) return machine::kNotResponding;
  auto& [status, bytes] = *answer;
  // kNotOpen is returned before the size check, so smcCall can open again and retry.
  if (status == machine::kNotOpen) return status;
  // The output is written only when the reply has exactly the size asked for, and is left
  // untouched otherwise.
  if (bytes.size() != output.size()) return machine::kError;
  std::copy(bytes.begin(), bytes.end(), output.begin());
  return status;
}

Status MachineClient::smcCall(uint32_t connection, uint32_t selector, std::span<const uint8_t> input,
                              std::span<uint8_t> output) {
  // Checked before the lock is taken, so a request larger than kMostOutput never reaches the
  // daemon.
  if (output.size() > kMostOutput) return machine::kBadArgument;
  std::lock_guard lock(_smcMutex);
  if (!_smcHandles.contains(connection)) {
    // Refused as not open, matching smcClose, which refuses this number too.
    if (connection == _daemonSMCConnection) return machine::kNotOpen;
    return daemonSMCCall(connection, selector, input, output);
  }
  // The daemon forgets our connection when we leave its bus (a lost bus
  // connection made anew): open another and ask once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first round opens a connection if none is open. If the call answers kNotOpen, the number
    // is cleared and the second round opens a fresh connection and asks once more. A second
    // kNotOpen is returned as it is.
    if (_daemonSMCConnection == 0) {
      if (const Status status = openDaemonSMCConnection(); status != machine::kSuccess) return status;
    }
    const Status status = daemonSMCCall(_daemonSMCConnection, selector, input, output);
    if (status != machine::kNotOpen) return status;
    _daemonSMCConnection = 0;
  }
  return machine::kNotOpen;
}

// A profile's registry never changes while its daemon runs, so an answer
// holds for the daemon's life.
bool MachineClient::hasRegistryEntry(const std::string& name) {
  // Absent when the transport knows no daemon life. Then nothing is read from the cache or stored
  // in it.
  const auto life = _transport.daemonLife();
  if (life) {
    std::lock_guard lock(_registryMutex);
    // A new daemon life drops every answer of the old one.
    if (_registryLife != *life) {
      _registry.clear();
      _registryLife = *life;
    }
    if (auto known = _registry.find(name); known != _registry.end()) return known->second;
  }
  const auto answer = ask<bool>(
      "HasRegistryEntry", [name](sdbus::MethodCall& call) { call << name; }, take<bool>);
  // Stored only when the daemon life did not change during the call and the cache still belongs to
  // that life, so an answer from a daemon that has gone is not kept under a new one. Failed calls
  // are never cached.
  if (answer && life && _transport.daemonLife() == life) {
    std::lock_guard lock(_registryMutex);
    if (_registryLife == *life) _registry[name] = *answer;
  }
  // A daemon that cannot be reached answers false.
  return answer.value_or(false);
}

std::optional<cf::Dictionary> MachineClient::registryProperties(const std::string& name) {
  return asDictionary(ask<std::optional<cf::Value>>(
                          "RegistryProperties", [name](sdbus::MethodCall& call) { call << name; }, takeOptional)
                          .value_or(std::nullopt));
}

std::optional<cf::Array> MachineClient::powerSources() {
  // A failed call, an absent value or a value that is not an array gives absent.
  auto value = ask<std::optional<cf::Value>>("PowerSources", noArguments, takeOptional).value_or(std::nullopt);
  if (!value || !value->asArray()) return std::nullopt;
  return std::move(*value->asArray());
}

std::optional<cf::Dictionary> MachineClient::externalAdapterDetails() {
  return asDictionary(
      ask<std::optional<cf::Value>>("ExternalAdapterDetails", noArguments, takeOptional).value_or(std::nullopt));
}

Status MachineClient::setSystemPowerSetting(const machine::Caller&, const std::string& key, const cf::Value& value) {
  // The value is encoded once, when the writer is built, and is sent after the key.
  return ask<int32_t>(
             "SetSystemPowerSetting",
             [key, bytes = bus::encode(value)](sdbus::MethodCall& call) { call << key << bytes; }, take<int32_t>)
      .value_or(machine::kNotResponding);
}

cf::Dictionary MachineClient::systemPowerSettings() {
  auto value = ask<cf::Value>("SystemPowerSettings", noArguments,
                              [](sdbus::MethodReply& reply) { return bus::decode(take<Bytes>(reply)); });
  // A failed call, or an answer that is not a dictionary, gives an empty dictionary.
  return asDictionary(std::move(value)).value_or(cf::Dictionary{});
}

Status MachineClient::createAssertion(const machine::Caller&, const std::string& type, uint32_t level,
                                      const std::string& name, uint32_t& assertionId) {
  // Stays 0 without an answer. With one, it takes the daemon's id even when the status is not
  // success.
  assertionId = 0;
  auto answer = ask<std::pair<int32_t, uint32_t>>(
      "CreateAssertion", [type, level, name](sdbus::MethodCall& call) { call << type << level << name; },
      [](sdbus::MethodReply& reply) {
        auto status = take<int32_t>(reply);
        return std::pair{status, take<uint32_t>(reply)};
      });
  if (!answer) return machine::kNotResponding;
  assertionId = answer->second;
  return answer->first;
}

Status MachineClient::releaseAssertion(const machine::Caller&, uint32_t assertionId) {
  return ask<int32_t>(
             "ReleaseAssertion", [assertionId](sdbus::MethodCall& call) { call << assertionId; }, take<int32_t>)
      .value_or(machine::kNotResponding);
}

std::optional<cf::Dictionary> MachineClient::assertionsByProcess() {
  return asDictionary(
      ask<std::optional<cf::Value>>("AssertionsByProcess", noArguments, takeOptional).value_or(std::nullopt));
}

std::optional<machine::Subscription> MachineClient::subscribe(std::function<void(machine::Event)> listener) {
  // Signals would reach a listener once the daemon is there; a caller that
  // sets up notifications wants to know now that it is not.
  auto failure = _transport.watch();
  // The watch is set up first, and the daemon is pinged only if that succeeds. A failed watch or
  // an absent daemon both end the subscription before it starts, with the failure recorded.
  if (!failure) {
    failure = _transport.call(
        "org.freedesktop.DBus.Peer", "Ping", [](sdbus::MethodCall&) {}, [](sdbus::MethodReply&) {});
  }
  if (failure) {
    failed(*failure);
    return std::nullopt;
  }
  return _transport.subscribe(std::move(listener));
}

}  // namespace simmac::client
