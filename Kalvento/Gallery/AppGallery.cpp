// The "app" command: the two dialogs only the application delegate raises,
// the quit confirmation and the download offer of sandboxed builds.
#include <memory>

#include "Kalvento/AppDelegate.h"
#include "Kalvento/Gallery/DryRunServices.h"
#include "Kalvento/Gallery/Gallery.h"
#include "platform/appkit/alert.h"
#include "platform/workspace/url_opener.h"
#include "tests/support/fake_charging_controller.h"

namespace gallery {
namespace {

namespace appkit = platform::appkit;

void list(FILE* to) {
  std::fputs("dialogs:\n  askUserToConfirmAppTermination\n  askUserToDownloadHelper [--broken | --outdated]\n", to);
}

int run(const std::vector<std::string>& arguments) {
  const std::string& name = arguments.front();
  const std::string option = arguments.size() > 1 ? arguments[1] : "";
  if (arguments.size() > 2 || (name != "askUserToConfirmAppTermination" && name != "askUserToDownloadHelper") ||
      (!option.empty() && option != "--broken" && option != "--outdated")) {
    std::fprintf(stderr, "kalvento-gallery: no dialog %s, or a bad option\n", name.c_str());
    list(stderr);
    return 2;
  }
  appkit::Alert::setObserver([](const appkit::Alert& alert, appkit::ModalResponse response) {
    say("alert: " + alert.messageText());
    say("answer: " + std::to_string(response));
    if (alert.showsSuppressionButton()) {
      say(std::string("suppression: ") + (alert.suppressionButtonChecked() ? "on" : "off"));
    }
  });
  printOpenedURLs();
  // The delegate, launched nowhere: its status item stands in the menu bar
  // as the application's does; the dialogs need nothing else.
  auto delegate = std::make_shared<AppDelegate>(context());
  if (name == "askUserToConfirmAppTermination") {
    say(std::string("result: ") + (delegate->askUserToConfirmAppTermination() ? "true" : "false"));
  } else {
    testsupport::FakeChargingController controller;
    controller.broken = option == "--broken";
    controller.outdated = option == "--outdated";
    delegate->askUserToDownloadHelper(controller);
  }
  return 0;
}

}  // namespace

Command appCommand() {
  return {"app", "shows a dialog of the application delegate by its function's name; without one, lists them", run,
          [] { list(stdout); }};
}

}  // namespace gallery
