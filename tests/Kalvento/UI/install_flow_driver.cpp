// Runs the helper installation flow of the alerts once, as the application
// would after the user pressed "Install", and prints what became of it. It
// runs from a bundle laid out and signed as the application's, so simmac's
// bless takes it for the application.
#include <iostream>

#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/alert.h"
#include "tests/support/fake_charging_controller.h"

int main() {
  Logger::setEnabledTypes({"ERROR"});
  platform::appkit::Alert::setNextAnswer({platform::appkit::kAlertFirstButtonReturn, false});
  testsupport::FakeChargingController controller;
  // As the application delegate does: the controller follows the setting.
  auto settings = std::make_shared<ChargeControlSettingFollower>(controller);
  QNUserDefaults::shared()->setDelegate(settings);
  const bool result = askUserToInstallHelper(controller);
  std::cout << "result: " << (result ? "true" : "false") << "\n"
            << "enable: " << controller.count("enable") << "\n"
            << "disable: " << controller.count("disable") << "\n"
            << "EnableChargeControlKey: " << (QNUserDefaults::shared()->enableChargeControl() ? "true" : "false")
            << std::endl;
  std::_Exit(0);
}
