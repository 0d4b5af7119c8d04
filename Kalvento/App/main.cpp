// Kalvento, the menu-bar application: one instance per user, the
// application delegate wired to the interface's pieces, Qt's event loop.
// There is no command line of its own; a development run may name more log
// types to write in KALVENTO_LOG ("INFO,HELPER_TOOL").
#include <cstdlib>
#include <sstream>
#include <string>

#include "Kalvento/App/InterfacePieces.h"
#include "Kalvento/AppContext.h"
#include "Kalvento/AppDelegate.h"
#include "Kalvento/Logger.h"
#include "platform/appkit/application.h"
#include "platform/appkit/single_instance.h"
#include "platform/log/log.h"

namespace appkit = platform::appkit;

namespace {

void enableLogTypesFromEnvironment() {
  const char* types = std::getenv("KALVENTO_LOG");
  if (!types) return;
  std::stringstream list(types);
  for (std::string type; std::getline(list, type, ',');) {
    if (!type.empty()) Logger::enable(type);
  }
}

AppComponents components(const AppContext& context) {
  AppComponents pieces;
  pieces.statusItem = interface_pieces::makeStatusItem();
  pieces.popover = interface_pieces::makePopover();
  pieces.makeMainViewController = [] { return interface_pieces::makeMainViewController(); };
  pieces.makeMainPresenter = [&context](auto view, auto battery, auto kalvento) {
    return interface_pieces::makeMainPresenter(std::move(view), std::move(battery), std::move(kalvento), context);
  };
  pieces.makeNewsWindow = [] { return interface_pieces::makeNewsWindow(); };
  return pieces;
}

}  // namespace

int main(int argc, char** argv) {
  platform::log::open("Kalvento");
  auto& application = appkit::Application::initialize(argc, argv);
  // A second start hands over to the running one, whose popover opens.
  if (!appkit::claimSingleInstance(appkit::kSingleInstanceName, [&application] {
        if (auto delegate = application.delegate()) delegate->applicationShouldHandleReopen(false);
      })) {
    return 0;
  }
  enableLogTypesFromEnvironment();
  // Made before the delegate and every part, it outlives them.
  const AppContext context = makeApplicationContext();
  auto delegate = std::make_shared<AppDelegate>(components(context), context);
  application.setDelegate(delegate);
  return application.run();
}
