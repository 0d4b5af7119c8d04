// The preferences window's helper flows against simmac on a private bus: a
// driver program, run from a bundle laid out and signed as the product's,
// presses the window's buttons with the real helper client.
#include <gtest/gtest.h>

#include "platform/cf/plist.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

namespace fs = std::filesystem;

// True when part occurs anywhere in text. The tests pass the driver's whole block of printed
// counts as one part, so the counts must appear together and in the driver's printing order.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test holds an endtoend::Run; the helpers below read its system root and its folder, so what
// a test checks is what the driver did against that run.
class PreferencesFlow : public testing::Test {
 protected:
  std::vector<std::string> installed() { return endtoend::presentInstalledFiles(run.systemRoot()); }
  // Runs the driver with the given arguments. A nonzero exit is recorded as a failure, but the
  // output is still returned so that the test's own checks can print it.
  std::string press(const std::vector<std::string>& args) {
    std::vector<std::string> command = {PREFERENCES_FLOW_DRIVER};
    command.insert(command.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(run.program(command, &output), 0) << output;
    return output;
  }
  std::optional<bool> storedKey() {
    // The settings file the driver wrote under the run's folder; only EnableChargeControlKey is
    // read from it.
    const auto settings = platform::cf::readPlistFile(run.folder() / "config/de.quorvantis.kalvento.plist");
    return settings.asDictionary()->getBool("EnableChargeControlKey");
  }

  endtoend::Run run;
};

TEST_F(PreferencesFlow, AnAllowedInstallPressedTwiceBlessesOnceAndSwitchesChargeControlOn) {
  ASSERT_EQ(run.simmac({"auth", "allow"}), 0);
  const std::string output = press({"install"});
  EXPECT_TRUE(contains(output, "installs: 1\nremovals: 0\nenable: 1\ndisable: 1\nEnableChargeControlKey: true\n"))
      << output;
  EXPECT_EQ(installed(), endtoend::installedFiles());
  EXPECT_EQ(storedKey(), true);
}

// The driver starts with charge control enabled, so the restored state can be told apart from a
// flow that only disabled it.
TEST_F(PreferencesFlow, ADeniedInstallShowsTheErrorAndRestoresThePreviousState) {
  ASSERT_EQ(run.simmac({"auth", "deny"}), 0);
  const std::string output = press({"install", "--enabled"});
  EXPECT_TRUE(contains(output, "alert: Helper App can not be installed")) << output;
  EXPECT_TRUE(contains(output, "Error (un)installing helper: ")) << output;
  // Disabled for the flow, enabled again after it failed; the key as it was.
  EXPECT_TRUE(contains(output, "installs: 1\nremovals: 0\nenable: 1\ndisable: 1\nEnableChargeControlKey: true\n"))
      << output;
  EXPECT_EQ(installed(), std::vector<std::string>{});
}

// The helper is installed through the run first, so the remove flow has files to take away. The
// driver's alert observer prints each response in parentheses, and every answer it queues is the
// first button.
TEST_F(PreferencesFlow, RemoveAsksThenTheFilesAreGoneAndTheKeyIsFalse) {
  std::string installOutput;
  ASSERT_TRUE(run.installHelper(&installOutput)) << installOutput;
  ASSERT_EQ(installed(), endtoend::installedFiles());
  ASSERT_EQ(run.simmac({"auth", "allow"}), 0);
  const std::string output = press({"remove", "--enabled"});
  EXPECT_TRUE(contains(output, "alert: Remove Helper App? (1000)")) << output;
  EXPECT_TRUE(contains(output, "installs: 0\nremovals: 1\nenable: 0\ndisable: 1\nEnableChargeControlKey: false\n"))
      << output;
  EXPECT_EQ(installed(), std::vector<std::string>{});
  EXPECT_EQ(storedKey(), false);
}

}  // namespace
