/*
 * Lets only the first start per user own a well-known name on the D-Bus session bus, where an
 * object answers Reopen calls. A later start finds the name taken and calls Reopen on the owner
 * instead. The connection and object are moved into gInstance and keep serving on sdbus-c++'s own
 * event-loop thread. Failures other than a taken name let the start go on as the instance.
 */
#include "platform/appkit/single_instance.h"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace platform::appkit {
namespace {

constexpr const char* kPath = "/de/quorvantis/kalvento/Application";
constexpr const char* kInterface = "de.quorvantis.kalvento.Application";

// Lives as long as the process: the name and the object that answers.
struct Instance {
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IObject> object;
};
Instance* gInstance = nullptr;

}  // namespace

bool claimSingleInstance(const std::string& name, std::function<void()> reopen) {
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    log::write("No session bus, so a second start cannot be handed over: " + e.getMessage(), log::Level::notice);
    return true;
  }
  try {
    bus->requestName(name);
    auto instance = std::make_unique<Instance>();
    instance->object = sdbus::createObject(*bus, kPath);
    instance->object->registerMethod("Reopen").onInterface(kInterface).implementedAs([reopen] {
      // The handler runs on the bus's event-loop thread, so the callback is posted to the main
      // queue rather than called here.
      dispatch::mainQueue()->async(reopen);
    });
    instance->object->finishRegistration();
    bus->enterEventLoopAsync();
    instance->bus = std::move(bus);
    gInstance = instance.release();  // served until the process ends
    return true;
  } catch (const sdbus::Error& e) {
    // Only these two error names, both for a name already taken, lead on to asking the owner; any
    // other failure keeps this process as the instance.
    if (e.getName() != "System.Error.EEXIST" && e.getName() != "org.freedesktop.DBus.Error.FileExists") {
      log::write("The application's name could not be taken on the session bus (" + e.getName() + ": " +
                     e.getMessage() + "); going on without handing over a second start",
                 log::Level::notice);
      return true;
    }
  }
  try {
    auto proxy = sdbus::createProxy(*bus, name, kPath);
    proxy->callMethod("Reopen").onInterface(kInterface).withTimeout(std::chrono::seconds(5));
    log::write("Kalvento already runs for this user: its popover is shown, and this start ends", log::Level::notice);
  } catch (const sdbus::Error& e) {
    log::write("Kalvento already runs for this user but did not answer (" + e.getMessage() + "); this start ends",
               log::Level::notice);
  }
  return false;
}

}  // namespace platform::appkit
