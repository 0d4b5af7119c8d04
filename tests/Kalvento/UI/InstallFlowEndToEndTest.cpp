// The helper installation flow of the alerts against simmac on a private
// bus: this program runs from an application bundle laid out and signed as
// the product's, so simmac's bless accepts it as the application, and the
// real helper client installs the real helper.
#include <gtest/gtest.h>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Gallery/StubChargingController.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/alert.h"
#include "platform/log/log.h"
#include "platform/servicemanagement/privileged_services.h"
#include "tests/Kalvento/EndToEndSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::appkit::Alert;

class InstallFlow : public testing::Test {
 protected:
  void SetUp() override {
    // Each case has a bus of its own; the process keeps the services it chose first.
    platform::servicemanagement::setPrivilegedServices(nullptr);
    Logger::setEnabledTypes({"ERROR"});
    QNUserDefaults::shared()->setEnableChargeControl(false);
    Alert::clearNextAnswers();
    Alert::setNextAnswer({platform::appkit::kAlertFirstButtonReturn, false});  // "Install"
  }
  void TearDown() override {
    EXPECT_EQ(Alert::pendingAnswers(), 0u);
    Logger::setEnabledTypes({});
  }
  std::vector<std::string> installed() {
    std::vector<std::string> found;
    for (const auto& file : endtoend::installedFiles()) {
      if (fs::exists(run.systemRoot() / file)) found.push_back(file);
    }
    return found;
  }

  endtoend::Run run;
  platform::log::Capture log;
  StubChargingController controller;
};

TEST_F(InstallFlow, AnAllowedInstallPutsTheHelperInPlaceAndSwitchesChargeControlOn) {
  ASSERT_EQ(run.simmac({"auth", "allow"}), 0);
  EXPECT_TRUE(askUserToInstallHelper(controller)) << testing::PrintToString(log.lines());
  EXPECT_EQ(installed(), endtoend::installedFiles());
  EXPECT_TRUE(QNUserDefaults::shared()->enableChargeControl());
  EXPECT_EQ(controller.enableCount, 1);
  EXPECT_EQ(controller.disableCount, 0);
}

TEST_F(InstallFlow, ADeniedInstallInstallsNothingAndLeavesChargeControlOff) {
  ASSERT_EQ(run.simmac({"auth", "deny"}), 0);
  EXPECT_FALSE(askUserToInstallHelper(controller));
  EXPECT_EQ(installed(), std::vector<std::string>{});
  EXPECT_EQ(log.countContaining("Error (un)installing helper: "), 1u);
  EXPECT_EQ(log.countContaining("Unable to get a valid loading authorization reference to load Helper daemon"), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(QNUserDefaults::shared()->enableChargeControl());
  EXPECT_EQ(controller.enableCount, 0);
  EXPECT_EQ(controller.disableCount, 1);
}

}  // namespace
