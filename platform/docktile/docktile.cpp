/*
 * Publishes an application's badge as an "Update" signal on the session bus for its launcher
 * entry. setBadgeLabel stores the label under the mutex and queues at most one publish on a serial
 * queue. publish takes the newest label, turns it into a count and its visibility, and sends them,
 * connecting only when no connection is held. The destructor runs on the same queue, so it waits
 * for a send under way.
 */
#include "platform/docktile/docktile.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cctype>
#include <charconv>
#include <map>

#include "platform/log/log.h"

namespace platform::docktile {
namespace {

// An object path made of the desktop id: letters, digits and "_" only.
std::string objectPath(const std::string& desktopId) {
  std::string path = "/com/canonical/unity/launcherentry/";
  // For example "org.example-app" becomes "org_example_app".
  for (unsigned char c : desktopId) path += std::isalnum(c) ? static_cast<char>(c) : '_';
  return path;
}

}  // namespace

DockTile::DockTile(std::string desktopId)
    : _uri("application://" + desktopId + ".desktop"),
      _path(objectPath(desktopId)),
      _queue(dispatch::makeSerialQueue("dock tile " + desktopId)) {}

DockTile::~DockTile() {
  // Waits for a send under way; the queue's work holds no reference to us
  // afterwards.
  _queue->sync([this] {
    _object.reset();
    _bus.reset();
  });
}

std::optional<int64_t> DockTile::countForLabel(const std::string& label) {
  int64_t count = 0;
  auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), count);
  // "12" gives 12, while "", "12a" and "-3" give no count.
  if (label.empty() || error != std::errc() || end != label.data() + label.size() || count < 0) return std::nullopt;
  return count;
}

std::string DockTile::badgeLabel() const {
  std::lock_guard lock(_mutex);
  return _label;
}

void DockTile::setBadgeLabel(std::string label) {
  std::lock_guard lock(_mutex);
  _label = std::move(label);
  // A publish already queued reads this newest label, so quick successive sets send one signal.
  if (_publishing) return;
  _publishing = true;
  _queue->async([this] { publish(); });
}

void DockTile::publish() {
  std::string label;
  {
    std::lock_guard lock(_mutex);
    label = _label;
    // Cleared before sending, so a set arriving during the send queues another publish.
    _publishing = false;
  }
  const auto count = countForLabel(label);
  std::map<std::string, sdbus::Variant> properties;
  properties["count"] = sdbus::Variant(static_cast<int64_t>(count.value_or(0)));
  // A label that is no count hides the badge and sends 0.
  properties["count-visible"] = sdbus::Variant(count.has_value());
  try {
    if (!_bus) {
      _bus = sdbus::createSessionBusConnection();
      _object = sdbus::createObject(*_bus, _path);
    }
    // sdbus-c++ flushes what it sends, so the signal is out when this returns.
    _object->emitSignal("Update").onInterface(kLauncherEntryInterface).withArguments(_uri, properties);
    _reportedFailure = false;
  } catch (const sdbus::Error& e) {
    // Dropped so that the next publish connects anew.
    _object.reset();
    _bus.reset();
    // Only the first failure in a row is logged; a successful send re-arms it.
    if (!_reportedFailure)
      log::write("dock tile: the badge could not be published on the session bus: " + e.getMessage(),
                 log::Level::error);
    _reportedFailure = true;
  }
}

}  // namespace platform::docktile
