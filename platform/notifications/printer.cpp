// kalvento-notification-printer: a desktop notification service for runs
// without a desktop. It owns org.freedesktop.Notifications on the session
// bus and prints each notification to standard output, one line each:
//
//   notification: <summary>: <body>
//
// followed by " (sound: <name>)" when the notification asks for a sound, as
// a desktop would play it.
//
// The texts come from other programs: control characters are shown as "?",
// so a notification cannot move the terminal's cursor or change its colours.
//
// With no one to click a notification, a click is asked for on the bus:
//
//   gdbus call --session --dest org.freedesktop.Notifications
//     --object-path /org/freedesktop/Notifications
//     --method de.quorvantis.kalvento.NotificationPrinter.Click 0
//
// clicks the notification with that id (0: the last one shown), as a
// desktop does when the user clicks its body.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kPrinterInterface = "de.quorvantis.kalvento.NotificationPrinter";

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// The sound a desktop would play with it, unless it is asked to keep quiet.
std::string sound(const std::map<std::string, sdbus::Variant>& hints) {
  const auto quiet = hints.find("suppress-sound");
  if (quiet != hints.end() && quiet->second.containsValueOfType<bool>() && quiet->second.get<bool>()) return "";
  const auto name = hints.find("sound-name");
  if (name == hints.end() || !name->second.containsValueOfType<std::string>()) return "";
  return " (sound: " + printable(name->second.get<std::string>()) + ")";
}

}  // namespace

int main() {
  try {
    auto bus = sdbus::createSessionBusConnection();
    bus->requestName(kName);
    auto object = sdbus::createObject(*bus, kPath);
    uint32_t lastId = 0;
    object->registerMethod("Notify")
        .onInterface(kInterface)
        .implementedAs([&lastId](std::string, uint32_t replacesId, std::string, std::string summary, std::string body,
                                 std::vector<std::string>, std::map<std::string, sdbus::Variant> hints, int32_t) {
          std::cout << "notification: " << printable(summary) << ": " << printable(body) << sound(hints) << std::endl;
          return replacesId != 0 ? replacesId : ++lastId;
        });
    object->registerMethod("CloseNotification").onInterface(kInterface).implementedAs([](uint32_t) {});
    object->registerMethod("GetCapabilities").onInterface(kInterface).implementedAs([] {
      return std::vector<std::string>{"body"};
    });
    object->registerMethod("GetServerInformation").onInterface(kInterface).implementedAs([] {
      return std::make_tuple(std::string("kalvento-notification-printer"), std::string("Kalvento"), std::string("1"),
                             std::string("1.2"));
    });
    object->registerSignal("ActionInvoked").onInterface(kInterface).withParameters<uint32_t, std::string>();
    object->registerSignal("NotificationClosed").onInterface(kInterface).withParameters<uint32_t, uint32_t>();
    object->registerMethod("Click").onInterface(kPrinterInterface).implementedAs([&object, &lastId](uint32_t id) {
      if (id == 0) id = lastId;
      if (id == 0) throw sdbus::Error("de.quorvantis.kalvento.NotificationPrinter.NoNotification", "nothing shown yet");
      object->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, std::string("default"));
      std::cout << "notification " << id << " clicked" << std::endl;
    });
    object->finishRegistration();
    bus->enterEventLoop();
  } catch (const sdbus::Error& e) {
    std::cerr << "kalvento-notification-printer: " << e.getName() << ": " << e.getMessage() << std::endl;
    return 1;
  }
  return 0;
}
