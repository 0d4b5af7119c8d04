// On systems before 10.14.4 the helper needs the runtime support for
// command-line tools; the system version is read once per process, hence a
// program of its own.
#include <gtest/gtest.h>

#include "tests/Kalvento/controller_test_support.h"

using namespace controllertest;

namespace {

class KalventoOldSystemTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    useSystemRoot("10.14.3");
    powertest::useOwnUserFolders();
  }
  static std::filesystem::path runtimeSupport() {
    return platform::paths::resolve(RemoteHelperService::runtimeSupportPath);
  }
};

TEST_F(KalventoOldSystemTest, HelperCountsAsMissingUntilTheRuntimeSupportIsFound) {
  const std::string missing = "Runtime support for command-line tools is not installed.";
  const std::string found = "Runtime support for command-line tools found at /usr/lib/swift";
  make();
  cycle();
  EXPECT_EQ(linesWith(missing), 2u) << "asked again every cycle";
  EXPECT_EQ(recorder->count("notFound"), 2u);
  EXPECT_FALSE(controller->helperIsInstalled());
  EXPECT_EQ(controller->helperVersion(), Kalvento::helperNotFound);
  EXPECT_TRUE(helper->calls().empty());

  std::filesystem::create_directories(runtimeSupport());
  cycle();
  EXPECT_TRUE(controller->helperIsInstalled());
  EXPECT_EQ(linesWith(found), 1u);

  // Found once, it is not looked for again.
  std::filesystem::remove_all(runtimeSupport());
  cycle();
  EXPECT_TRUE(controller->helperIsInstalled());
  EXPECT_EQ(linesWith(found), 2u);
  EXPECT_EQ(linesWith(missing), 2u);
}

}  // namespace
