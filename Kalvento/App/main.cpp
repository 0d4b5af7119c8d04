// Kalvento, the menu-bar application: one instance per user, the
// application delegate made from the application's context, Qt's event
// loop. There is no command line of its own; a development run may name
// more log types to write in KALVENTO_LOG ("INFO,HELPER_TOOL").
#include <cstdlib>
#include <sstream>
#include <string>

#include "Kalvento/App/ApplicationContext.h"
#include "Kalvento/AppDelegate.h"
#include "Kalvento/Logger.h"
#include "platform/appkit/application.h"
#include "platform/appkit/single_instance.h"
#include "platform/log/log.h"
#include "simmac/select/select.h"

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

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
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
  auto delegate = std::make_shared<AppDelegate>(context);
  application.setDelegate(delegate);
  return application.run();
}
