// Records the launcher-entry signals on the session bus, as a dock reads
// them. Make it while the bus (a PrivateBus) is there.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Listens on its own session-bus connection for every Update signal of the
// com.canonical.Unity.LauncherEntry interface and appends one Badge per signal, built from the
// object path, the application URI and the "count" and "count-visible" entries of the property
// map. The match callback runs on the connection's background event loop, so the mutex guards the
// list that badges() copies out, and the destructor leaves that loop before the members are
// destroyed.
class LauncherEntryRecorder {
 public:
  struct Badge {
    std::string path;
    std::string uri;
    int64_t count;
    bool visible;
    bool operator==(const Badge&) const = default;
  };

  LauncherEntryRecorder() : _bus(sdbus::createSessionBusConnection()) {
    _slot = _bus->addMatch(
        "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'", [this](sdbus::Message& message) {
          std::string uri;
          std::map<std::string, sdbus::Variant> properties;
          message >> uri >> properties;
          std::lock_guard lock(_mutex);
          _badges.push_back(
              {message.getPath(), uri, properties["count"].get<int64_t>(), properties["count-visible"].get<bool>()});
        });
    _bus->enterEventLoopAsync();
  }
  ~LauncherEntryRecorder() { _bus->leaveEventLoop(); }
  LauncherEntryRecorder(const LauncherEntryRecorder&) = delete;
  LauncherEntryRecorder& operator=(const LauncherEntryRecorder&) = delete;

  std::vector<Badge> badges() const {
    std::lock_guard lock(_mutex);
    return _badges;
  }

 private:
  std::unique_ptr<sdbus::IConnection> _bus;
  sdbus::Slot _slot;
  mutable std::mutex _mutex;
  std::vector<Badge> _badges;
};

}  // namespace testsupport
