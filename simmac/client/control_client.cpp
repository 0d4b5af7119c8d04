#include "simmac/client/control_client.h"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <vector>

#include "simmac/bus/protocol.h"

namespace simmac::client {

ControlClient::ControlClient(std::string address, std::chrono::milliseconds timeout)
    : _transport(std::move(address), timeout) {}

void ControlClient::call(const char* method, Transport::Writer write, Transport::Reader read) {
  auto failure = _transport.call(bus::kControlInterface, method, std::move(write),
                                 read ? std::move(read) : Transport::Reader([](sdbus::MethodReply&) {}));
  if (!failure) return;
  if (failure->unreachable()) {
    throw ControlFailure("cannot reach the simulated Mac (" + std::string(bus::kBusName) + ") on " +
                             _transport.address() + ": " + failure->text(),
                         true);
  }
  throw ControlFailure(failure->name == bus::kControlError ? failure->message : failure->text(), false);
}

namespace {

// A reply value written on the bus thread and read after the call.
template <class T>
std::pair<std::shared_ptr<T>, Transport::Reader> answer() {
  auto value = std::make_shared<T>();
  return {value, [value](sdbus::MethodReply& reply) {
            reply >> *value;
            if (!reply) throw std::runtime_error("the answer is shorter than expected");
          }};
}

}  // namespace

std::string ControlClient::status() {
  auto [text, read] = answer<std::string>();
  call("Status", [](sdbus::MethodCall&) {}, read);
  return *text;
}

void ControlClient::setAdapterPlugged(bool plugged) {
  call("SetAdapterPlugged", [plugged](sdbus::MethodCall& c) { c << plugged; });
}

void ControlClient::setLevel(double percent) {
  call("SetLevel", [percent](sdbus::MethodCall& c) { c << percent; });
}

void ControlClient::setTemperature(std::optional<double> celsius) {
  std::vector<double> value;
  if (celsius) value.push_back(*celsius);
  call("SetTemperature", [value](sdbus::MethodCall& c) { c << value; });
}

void ControlClient::setLidClosed(bool closed) {
  call("SetLidClosed", [closed](sdbus::MethodCall& c) { c << closed; });
}

bool ControlClient::sleep() {
  auto [slept, read] = answer<bool>();
  call("Sleep", [](sdbus::MethodCall&) {}, read);
  return *slept;
}

bool ControlClient::wake() {
  auto [woke, read] = answer<bool>();
  call("Wake", [](sdbus::MethodCall&) {}, read);
  return *woke;
}

void ControlClient::setSpeed(double factor) {
  call("SetSpeed", [factor](sdbus::MethodCall& c) { c << factor; });
}

void ControlClient::setAuthorizationAllowed(bool allowed) {
  call("SetAuthorizationAllowed", [allowed](sdbus::MethodCall& c) { c << allowed; });
}

}  // namespace simmac::client
