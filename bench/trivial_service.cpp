// The yardstick for the helper's cold activation: an sdbus-c++ service the
// bus starts on demand, which answers one "Ping" with "pong" and ends.
//   trivial_service [NAME]   (default de.quorvantis.kalvento.bench.Trivial)
#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  const std::string kName = argc > 1 ? argv[1] : "de.quorvantis.kalvento.bench.Trivial";
  const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
  auto bus = starter ? sdbus::createSessionBusConnectionWithAddress(starter) : sdbus::createSystemBusConnection();
  auto object = sdbus::createObject(*bus, "/trivial");
  object->registerMethod("Ping").onInterface(kName).implementedAs([&] {
    bus->leaveEventLoop();
    return std::string("pong");
  });
  object->finishRegistration();
  bus->requestName(kName);
  bus->enterEventLoop();
  // Closing the connection sends what is still queued: the answer.
  return 0;
}
