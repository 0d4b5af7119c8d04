// A system version that cannot be read counts as the newest known system:
// the controller does not look for the runtime support that only systems
// before 10.14.4 need. The version is read once per process, hence a program
// of its own.
#include <gtest/gtest.h>

#include "qn-utilities/QNHelper.h"
#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;

namespace {

class KalventoUnknownSystemTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    useSystemRoot("Sonoma");
    powertest::useOwnUserFolders();
  }
};

TEST_F(KalventoUnknownSystemTest, TakesTheNewPathsWithOneErrorLine) {
  EXPECT_EQ(QNHelper::macOSVersion(), "26.0.0");
  EXPECT_TRUE(QNHelper::is_macOX_10_14_4_orLater());
  make();
  cycle();
  EXPECT_EQ(linesWith("Runtime support for command-line tools"), 0u);
  EXPECT_TRUE(controller->helperIsInstalled());
  EXPECT_EQ(recorder->count("notFound"), 0u);
  EXPECT_EQ(linesWith("No usable ProductVersion"), 1u);
}

}  // namespace
