/*
 * Turns each control method into one call on the control interface and turns any transport failure
 * into a thrown ControlFailure. A daemon that cannot be reached is reported with the bus name and
 * the address. A refusal that carries the control error name shows only the daemon's own message.
 */
#include "simmac/client/control_client.h"

#include <vector>

#include "simmac/bus/protocol.h"
#include "simmac/client/reply.h"

namespace simmac::client {

ControlClient::ControlClient(std::string address, std::chrono::milliseconds timeout)
    : _transport(std::move(address), timeout) {}

void ControlClient::call(const char* method, Transport::Writer write, Transport::Reader read) {
  // A call that returns nothing gets a reader that ignores the reply.
  auto failure = _transport.call(bus::kControlInterface, method, std::move(write),
                                 read ? std::move(read) : Transport::Reader([](sdbus::MethodReply&) {}));
  if (!failure) return;
  if (failure->unreachable()) {
    throw ControlFailure("cannot reach the simulated Mac (" + std::string(bus::kBusName) + ") on " +
                             _transport.address() + ": " + failure->text(),
                         true);
  }
  // Control errors carry their reason in the message. Any other error shows the full failure text.
  throw ControlFailure(failure->name == bus::kControlError ? failure->message : failure->text(), false);
}

std::string ControlClient::status() {
  Answer<std::string> text;
  call(
      "Status", [](sdbus::MethodCall&) {}, text.reader());
  // call() returned without throwing, so the transport reported no failure, and the answer is
  // taken.
  return std::get<0>(*text.values);
}

void ControlClient::setAdapterPlugged(bool plugged) {
  call("SetAdapterPlugged", [plugged](sdbus::MethodCall& c) { c << plugged; });
}

void ControlClient::setLevel(double percent) {
  call("SetLevel", [percent](sdbus::MethodCall& c) { c << percent; });
}

void ControlClient::setTemperature(std::optional<double> celsius) {
  // Absent crosses as an empty array, and a temperature as an array of one.
  std::vector<double> value;
  if (celsius) value.push_back(*celsius);
  call("SetTemperature", [value](sdbus::MethodCall& c) { c << value; });
}

void ControlClient::setLidClosed(bool closed) {
  call("SetLidClosed", [closed](sdbus::MethodCall& c) { c << closed; });
}

bool ControlClient::sleep() {
  Answer<bool> slept;
  call(
      "Sleep", [](sdbus::MethodCall&) {}, slept.reader());
  return std::get<0>(*slept.values);
}

bool ControlClient::wake() {
  Answer<bool> woke;
  call(
      "Wake", [](sdbus::MethodCall&) {}, woke.reader());
  return std::get<0>(*woke.values);
}

void ControlClient::setSpeed(double factor) {
  call("SetSpeed", [factor](sdbus::MethodCall& c) { c << factor; });
}

void ControlClient::setAuthorizationAllowed(bool allowed) {
  call("SetAuthorizationAllowed", [allowed](sdbus::MethodCall& c) { c << allowed; });
}

void ControlClient::setAuthorizationAnswer(const std::string& answer) {
  call("SetAuthorizationAnswer", [answer](sdbus::MethodCall& c) { c << answer; });
}

}  // namespace simmac::client
