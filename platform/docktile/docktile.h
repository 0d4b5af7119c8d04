// The Dock tile's badge, published the way Linux docks and task managers
// read it: the launcher-entry signal com.canonical.Unity.LauncherEntry.Update
// on the session bus, for "application://<desktop id>", with "count" (int64)
// and "count-visible" (boolean). A label that is a whole number from 0 up
// shows as that count; any other label, the empty one included, hides it.
//
// setBadgeLabel returns at once: the signal is sent from a serial queue of
// its own, so a missing or hung session bus never holds up the caller (one
// "dock tile:" line on the system log says why it was not sent). The
// connection stays open for the life of the tile, since docks forget the
// badges of senders that leave the bus.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace platform::docktile {

inline constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";

class DockTile {
 public:
  // `desktopId`: the desktop entry's name without ".desktop", e.g. the
  // bundle identifier.
  explicit DockTile(std::string desktopId);
  ~DockTile();
  DockTile(const DockTile&) = delete;
  DockTile& operator=(const DockTile&) = delete;

  std::string badgeLabel() const;
  void setBadgeLabel(std::string label);

  const std::string& applicationURI() const { return _uri; }
  // The count a label shows, or nothing (hidden).
  static std::optional<int64_t> countForLabel(const std::string& label);

 private:
  void publish();

  const std::string _uri;
  const std::string _path;
  const dispatch::QueuePtr _queue;
  mutable std::mutex _mutex;
  std::string _label;
  bool _publishing = false;  // a send is queued; it picks up the latest label
  // Used on _queue only.
  std::unique_ptr<sdbus::IConnection> _bus;
  std::unique_ptr<sdbus::IObject> _object;
  bool _reportedFailure = false;
};

}  // namespace platform::docktile
