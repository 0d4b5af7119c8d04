// kalvento-gallery preferences [options]: the preferences window with a
// charge controller that only keeps what it is told. It prints
//
//   pane: <the window title>        (at the start and after every switch)
//   setting: <key> = <value>        (every settings write)
//   controller: <command>           (enable, disable, ...)
//   helper: installHelperTool() ...  (the dry-run helper service)
//   alert: ... / answer: ...        (alerts as they close)
//
// and ends when the window closes.
//
// Options: --pane <title>, --helper not-installed|broken|outdated|current,
// --discharging, --update-found, --fail <how> (as the alert
// command's), --enabled, --updater (the gallery's bundle's own updater, not
// started: "Check for Updates" checks for real and the Updates pane shows
// what it found; a development build names no feed, so the check fails).
#include <QEventLoop>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include "Kalvento/Gallery/DryRunServices.h"
#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "Kalvento/UI/Preferences/PreferencesViewController.h"
#include "Kalvento/UI/Preferences/PreferencesViewPresenter.h"
#include "Kalvento/UI/Preferences/PreferencesViewViewModel.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/main_loop.h"
#include "platform/cf/value.h"
#include "tests/support/fake_charging_controller.h"

namespace gallery {
namespace {

namespace appkit = platform::appkit;

int run(const std::vector<std::string>& arguments) {
  auto controller = std::make_shared<testsupport::FakeChargingController>();
  std::string pane;
  std::string fail;
  bool updateFound = false;
  bool updater = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--pane" && hasValue) {
      pane = arguments[++i];
    } else if (argument == "--helper" && hasValue) {
      const std::string state = arguments[++i];
      controller->notInstalled = state == "not-installed";
      controller->broken = state == "broken";
      controller->outdated = state == "outdated";
    } else if (argument == "--fail" && hasValue) {
      fail = arguments[++i];
    } else if (argument == "--discharging") {
      controller->canDischarge = true;
    } else if (argument == "--update-found") {
      updateFound = true;
    } else if (argument == "--updater") {
      updater = true;
    } else if (argument == "--enabled") {
      controller->isEnabled = true;
    } else {
      std::fprintf(stderr, "kalvento-gallery preferences: unknown option %s\n", argument.c_str());
      return 2;
    }
  }
  controller->onCommand = [](const std::string& command) { say("controller: " + command); };
  appkit::Alert::setObserver([](const appkit::Alert& alert, appkit::ModalResponse response) {
    say("alert: " + alert.messageText());
    say("answer: " + std::to_string(response));
  });
  auto defaults = context().defaults;
  defaults->store().addObserver([store = defaults->sharedStore()](const std::string& key) {
    auto value = store->objectForKey(key);
    say("setting: " + key + " = " + (value ? platform::cf::describe(*value) : std::string("nothing")));
  });
  auto service = dryRunHelperService(fail);
  context().helperService = service;
  auto settings = std::make_shared<ChargeControlSettingFollower>(*controller);
  defaults->setDelegate(settings);

  auto windowController = std::make_shared<PreferencesViewController>(context());
  auto updateHelper =
      updater ? std::make_shared<UpdateHelper>(UpdateHelper::Environment{.startUpdater = false}) : nullptr;
  context().updateHelper = updateHelper;
  auto presenter = PreferencesViewPresenterImp::create(windowController, nullptr, controller, context());
  if (updateFound) {
    presenter->viewModel()->upToDateLabelText.set("A new version of Kalvento is available.");
    presenter->viewModel()->downloadBtnEnabled.set(true);
  }
  auto* window = windowController->window();
  QObject::connect(window, &QWidget::windowTitleChanged, window,
                   [](const QString& title) { say("pane: " + title.toStdString()); });
  for (const auto& entry : PreferencesViewController::panes()) {
    auto* button = window->buttonForItem(entry.identifier);
    if (pane == entry.title && button) button->click();
  }
  presenter->showPreferencesWindow();
  say("pane: " + window->windowTitle().toStdString());

  QEventLoop loop;
  window->setAttribute(Qt::WA_QuitOnClose, false);
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (!window->isVisible() && appkit::pendingPrompts() == 0 && !appkit::modalIsRunning()) loop.quit();
  });
  check.start(100);
  loop.exec();
  say("closed");
  return 0;
}

}  // namespace

Command preferencesCommand() {
  return {"preferences", "shows the preferences window (options: --pane, --helper, --fail, ...)", run, nullptr};
}

}  // namespace gallery
