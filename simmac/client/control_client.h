// The simmac daemon's control calls: what a person does to the simulated Mac
// (the adapter, the level, the lid, sleep) and its status report.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "simmac/client/transport.h"

namespace simmac::client {

// The call failed; `unreachable` when the daemon could not be reached at all.
class ControlFailure : public std::runtime_error {
 public:
  ControlFailure(const std::string& message, bool unreachable)
      : std::runtime_error(message), _unreachable(unreachable) {}
  bool unreachable() const { return _unreachable; }

 private:
  bool _unreachable;
};

class ControlClient {
 public:
  explicit ControlClient(std::string address, std::chrono::milliseconds timeout = Transport::kDefaultTimeout);

  std::string status();
  void setAdapterPlugged(bool plugged);
  void setLevel(double percent);
  // Absent lets the temperature follow the battery again.
  void setTemperature(std::optional<double> celsius);
  void setLidClosed(bool closed);
  // Answer whether the Mac went to sleep, or woke.
  bool sleep();
  bool wake();
  void setSpeed(double factor);
  // The administrator's answer when a program asks for authorization;
  // setAuthorizationAnswer("ask") leaves it to the authentication agent.
  void setAuthorizationAllowed(bool allowed);
  void setAuthorizationAnswer(const std::string& answer);

 private:
  void call(const char* method, Transport::Writer write, Transport::Reader read = {});

  Transport _transport;
};

}  // namespace simmac::client
