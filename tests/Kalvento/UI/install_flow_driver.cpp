// Runs the helper installation flow of the alerts once, as the application
// would after the user pressed "Install", and prints what became of it. It
// runs from a bundle laid out and signed as the application's, so simmac's
// bless takes it for the application.
#include <iostream>

#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/AppContext.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/alert.h"
#include "qn-utilities/QNLoginItem.h"
#include "simmac/select/select.h"
#include "tests/support/fake_charging_controller.h"

int main() {
  simmac::select::installDaemonChoice();
  Logger::setEnabledTypes({"ERROR"});
  platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertFirstButtonReturn, false});
  testsupport::FakeChargingController controller;
  // As the application delegate does: the controller follows the setting.
  auto settings = std::make_shared<ChargeControlSettingFollower>(controller);
  QNUserDefaults::shared()->setDelegate(settings);
  AppContext context;
  context.defaults = QNUserDefaults::shared();
  context.helperService = RemoteHelperService::shared();
  context.loginItem = &QNLoginItem::sharedLoginItem();
  const bool result = askUserToInstallHelper(controller, context);
  std::cout << "result: " << (result ? "true" : "false") << "\n"
            << "enable: " << controller.count("enable") << "\n"
            << "disable: " << controller.count("disable") << "\n"
            << "EnableChargeControlKey: " << (QNUserDefaults::shared()->enableChargeControl() ? "true" : "false")
            << std::endl;
  std::_Exit(0);
}
