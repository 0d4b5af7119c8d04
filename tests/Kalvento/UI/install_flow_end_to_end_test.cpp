// The helper installation flow of the alerts against simmac on a private
// bus: a driver program, run from a bundle laid out and signed as the
// product's, installs the real helper through the real helper client.
#include <gtest/gtest.h>

#include "platform/cf/plist.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InstallFlow : public testing::Test {
 protected:
  std::vector<std::string> installed() { return endtoend::presentInstalledFiles(run.systemRoot()); }
  // Runs the flow; its report and log lines in `output`.
  std::string install() {
    std::string output;
    EXPECT_EQ(run.program({INSTALL_FLOW_DRIVER}, &output), 0) << output;
    return output;
  }

  endtoend::Run run;
};

TEST_F(InstallFlow, AnAllowedInstallPutsTheHelperInPlaceAndSwitchesChargeControlOn) {
  ASSERT_EQ(run.simmac({"auth", "allow"}), 0);
  const std::string output = install();
  EXPECT_TRUE(contains(output, "result: true\nenable: 1\ndisable: 0\nEnableChargeControlKey: true\n")) << output;
  EXPECT_EQ(installed(), endtoend::installedFiles());
  const auto settings = platform::cf::readPlistFile(run.folder() / "config/de.quorvantis.kalvento.plist");
  EXPECT_EQ(settings.asDictionary()->getBool("EnableChargeControlKey"), true);
}

TEST_F(InstallFlow, ADeniedInstallInstallsNothingAndLeavesChargeControlOff) {
  ASSERT_EQ(run.simmac({"auth", "deny"}), 0);
  const std::string output = install();
  // Charge control was off (the switch was pressed without a helper): off it stays, and no disabling cycle asks
  // the helper that is not there.
  EXPECT_TRUE(contains(output, "result: false\nenable: 0\ndisable: 0\nEnableChargeControlKey: false\n")) << output;
  EXPECT_TRUE(contains(output, "Error (un)installing helper: ")) << output;
  EXPECT_TRUE(contains(output, "Unable to get a valid loading authorization reference to load Helper daemon"))
      << output;
  EXPECT_EQ(installed(), std::vector<std::string>{});
}

}  // namespace
