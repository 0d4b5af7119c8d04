// Kalvento, the menu-bar application: one instance per user, the
// application delegate wired to the interface's pieces, Qt's event loop.
// There is no command line of its own; a development run may name more log
// types to write in KALVENTO_LOG ("INFO,HELPER_TOOL").
#include <cstdlib>
#include <sstream>
#include <string>

#include "Kalvento/App/TerminalPieces.h"
#include "Kalvento/AppDelegate.h"
#include "Kalvento/Logger.h"
#include "Kalvento/UI/Update/UpdateWiring.h"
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

AppComponents components() {
  AppComponents pieces;
  pieces.statusItem = terminal_pieces::makeStatusItem();
  pieces.popover = terminal_pieces::makePopover();
  pieces.makeMainViewController = [] { return terminal_pieces::makeMainViewController(); };
  pieces.makeMainPresenter = [](auto view, auto battery, auto kalvento) {
    return terminal_pieces::makeMainPresenter(std::move(view), std::move(battery), std::move(kalvento));
  };
  pieces.makeNewsWindow = [] { return terminal_pieces::makeNewsWindow(); };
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
  // Before the launch's first UpdateHelper::shared().
  installApplicationUpdateEnvironment();
  auto delegate = std::make_shared<AppDelegate>(components());
  application.setDelegate(delegate);
  return application.run();
}
