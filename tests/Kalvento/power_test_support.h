// Shared set-up of the battery-facts tests: a simulated Mac, the service's
// log types switched on and captured, and user folders of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kalvento/Logger.h"
#include "Kalvento/Tracker.h"
#include "qn-utilities/QNAppConfig.h"
#include "platform/log/log.h"
#include "platform/machine/machine.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/support.h"

namespace powertest {

// An "ERROR" line brings up analytics, its settings and the remote
// configuration. They are brought up here, before any test, in folders of
// our own and without a server; the configuration's first (failing) fetch
// is awaited so that no fetch is still starting when the process ends.
inline void useOwnUserFolders() {
  static const struct Folders {
    testsupport::TempDir dir{"kalvento-power"};
    Folders() {
      setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      unsetenv("KALVENTO_MAIN_BUNDLE");
      Tracker::shared();
      auto config = QNAppConfig::sharedAppConfiguration();
      EXPECT_TRUE(testsupport::eventually([&] { return config->isReady(); }));
    }
  } folders;
}

class PowerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { useOwnUserFolders(); }
  void SetUp() override {
    Logger::setEnabledTypes({"ERROR", "POWER_SOURCE_INFO", "POWER_SOURCE_INFO_DETAILS"});
    log = std::make_unique<platform::log::Capture>();
  }
  void TearDown() override {
    log.reset();
    Logger::setEnabledTypes({});
    platform::machine::setCurrent(nullptr);
  }

  std::shared_ptr<simmac::SimulatedMac> useMac(std::string_view profile) {
    mac = simmac::SimulatedMac::fromProfile(profile);
    platform::machine::setCurrent(mac);
    return mac;
  }

  // The captured lines that begin with `prefix`.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& line : log->lines())
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }

  std::unique_ptr<platform::log::Capture> log;
  std::shared_ptr<simmac::SimulatedMac> mac;
};

}  // namespace powertest
