/*
 * Checks three process-wide services: paths::resolve rebases an absolute path under the root given
 * to setSystemRoot and leaves it as it is under "/", the user folders follow the XDG variables but
 * fall back to HOME when a value is relative or unset, and log::Capture keeps written lines in
 * order, whatever their level.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

using namespace platform;

TEST(Paths, MacPathsResolveUnderTheSystemRoot) {
  paths::setSystemRoot("/tmp/mac");
  EXPECT_EQ(paths::resolve("/Library/PrivilegedHelperTools/de.quorvantis.kalvento.helper"),
            "/tmp/mac/Library/PrivilegedHelperTools/de.quorvantis.kalvento.helper");
  EXPECT_EQ(paths::resolve("/var/log/de.quorvantis.kalvento.helper.log"),
            "/tmp/mac/var/log/de.quorvantis.kalvento.helper.log");
  // The system root is process-wide, so it is put back to "/" before any later test in the process
  // resolves a path.
  paths::setSystemRoot("/");
  EXPECT_EQ(paths::resolve("/var/log/x.log"), "/var/log/x.log");
}

TEST(Paths, UserFoldersFollowXdgAndIgnoreRelativeValues) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(paths::userConfigDir(), "/tmp/cfg");
  EXPECT_EQ(paths::applicationSupportDir(), "/home/someone/.local/share/kalvento");
  EXPECT_EQ(paths::cacheDir(), "/home/someone/.cache/kalvento");
}

TEST(Log, CaptureSeesLinesInOrder) {
  log::Capture capture;
  log::write("first");
  log::write("second", log::Level::error);
  log::write("second");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(capture.count("second"), 2u);
  EXPECT_TRUE(capture.contains("first"));
}
