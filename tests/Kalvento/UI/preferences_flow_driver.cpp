// Runs a helper flow of the preferences window once, as the window's button
// would, and prints what became of it. Run from a bundle laid out and
// signed as the application's, so simmac's bless takes it for the
// application.
//
//   preferences_flow_driver install [--enabled]   (the button pressed twice)
//   preferences_flow_driver remove [--enabled]
#include <QApplication>

#include <iostream>
#include <string>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "qn-utilities/QNLoginItem.h"
#include "Kalvento/UI/Preferences/PreferencesViewController.h"
#include "Kalvento/UI/Preferences/PreferencesViewPresenter.h"
#include "platform/appkit/alert.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "simmac/select/select.h"
#include "tests/support/fake_charging_controller.h"

namespace {

// The real helper service, counting what it is asked.
class CountingService final : public RemoteHelperService {
 public:
  int installs = 0;
  int removals = 0;
  void installHelperTool() override {
    ++installs;
    RemoteHelperService::installHelperTool();
  }
  void uninstallHelperTool() override {
    ++removals;
    RemoteHelperService::uninstallHelperTool();
  }
};

}  // namespace

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  namespace appkit = platform::appkit;
  const std::string flow = argc > 1 ? argv[1] : "";
  const bool enabled = argc > 2 && std::string(argv[2]) == "--enabled";
  auto& application = appkit::Application::initialize(argc, argv);
  (void)application;
  Logger::setEnabledTypes({"ERROR"});
  appkit::setPromptDelayForTesting(std::chrono::milliseconds(0));
  appkit::Alert::setObserver([](const appkit::Alert& alert, appkit::ModalResponse response) {
    std::cout << "alert: " << alert.messageText() << " (" << response << ")" << std::endl;
  });
  // Every alert is answered with its first button ("Remove", "OK").
  for (int i = 0; i < 4; ++i) appkit::Alert::setNextAnswer({appkit::kAlertFirstButtonReturn, false});

  auto controller = std::make_shared<testsupport::FakeChargingController>();
  controller->isEnabled = enabled;
  QNUserDefaults::shared()->setEnableChargeControl(enabled);
  // As the application delegate does: the controller follows the setting.
  auto settings = std::make_shared<ChargeControlSettingFollower>(*controller);
  QNUserDefaults::shared()->setDelegate(settings);
  auto service = std::make_shared<CountingService>();
  AppContext context;
  context.defaults = QNUserDefaults::shared();
  context.helperService = service;
  context.loginItem = &QNLoginItem::sharedLoginItem();
  context.scheduler = mainLoopScheduler();
  auto window = std::make_shared<PreferencesViewController>(context);
  auto presenter = PreferencesViewPresenterImp::create(window, nullptr, controller, context);
  if (flow == "install") {
    presenter->onInstallHelperApp();
    presenter->onInstallHelperApp();
  } else if (flow == "remove") {
    presenter->onRemoveHelperApp();
    presenter->onRemoveHelperApp();
  } else {
    std::cerr << "usage: preferences_flow_driver install|remove [--enabled]" << std::endl;
    return 2;
  }
  while (presenter->flowIsRunning() || appkit::pendingPrompts() > 0) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  std::cout << "installs: " << service->installs << "\n"
            << "removals: " << service->removals << "\n"
            << "enable: " << controller->count("enable") << "\n"
            << "disable: " << controller->count("disable") << "\n"
            << "EnableChargeControlKey: " << (QNUserDefaults::shared()->enableChargeControl() ? "true" : "false")
            << std::endl;
  std::_Exit(0);
}
