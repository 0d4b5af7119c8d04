// The one thread that may touch a bus connection. Other threads hand it work
// through post(); it runs that work between rounds of bus processing.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::xpc::detail {

inline constexpr const char* kBusName = "org.freedesktop.DBus";
inline constexpr const char* kBusPath = "/org/freedesktop/DBus";

// A new connection to the bus systemBusAddress() names. Throws sdbus::Error.
std::unique_ptr<sdbus::IConnection> openSystemBus();

// Matches the bus's NameOwnerChanged signals, for one name or (empty) all.
std::string ownerChangesMatch(const std::string& name);

struct OwnerChange {
  std::string name;
  std::string oldOwner;
  std::string newOwner;
};
// Nothing for a signal that does not carry three texts.
std::optional<OwnerChange> readOwnerChange(sdbus::Message& message);

class EventLoop {
 public:
  using LostHandler = std::function<void(const sdbus::Error&)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread unless it runs already. Any thread.
  void start();
  // Work posted after stop() is dropped. Any thread.
  void post(dispatch::Work work);
  // Waits for the thread to end; work not run yet is dropped. Never call it
  // from the loop thread.
  void stop();
  bool isLoopThread() const;

  // Loop thread only: the connection to serve (nullptr for none), and what
  // to do when it breaks. The connection must outlive its watch.
  void watch(sdbus::IConnection* bus, LostHandler onLost);
  // Loop thread only: keeps bus objects that may be inside a callback right
  // now until the loop is out of the bus again.
  void retire(std::shared_ptr<void> objects);

 private:
  void run();
  // Answers whether more bus work may be waiting.
  bool processBus();

  int _wake = -1;
  mutable std::mutex _mutex;
  std::deque<dispatch::Work> _work;
  bool _started = false;
  bool _stopping = false;
  std::thread _thread;
  // Loop thread only.
  sdbus::IConnection* _bus = nullptr;
  LostHandler _onLost;
  std::vector<std::shared_ptr<void>> _retired;
};

}  // namespace platform::xpc::detail
