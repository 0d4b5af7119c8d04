// The popover black-box: a run with simmac on a private system bus and the
// helper installed, then kalvento-gallery popover on Xvfb driven through
// AT-SPI and xdotool by popover_atspi_test.py. The gallery runs from a
// bundle signed as the application, so the installed helper serves it.
#include <gtest/gtest.h>

#include "tests/Kalvento/end_to_end_support.h"

TEST(PopoverEndToEndTest, ThePanesDriveTheSimulatedMac) {
  endtoend::Run run;
  std::string output;
  ASSERT_TRUE(run.installHelper(&output)) << output;
  // Above the upper limit of 80 %, so the adapter button offers to
  // discharge to it.
  ASSERT_EQ(run.simmac({"level", "90"}), 0);
  const int status = run.program(
      {"dbus-run-session", "--", "/usr/bin/python3", POPOVER_SCRIPT, POPOVER_GALLERY, SIMMAC_EXECUTABLE}, &output);
  EXPECT_EQ(status, 0) << output;
}
