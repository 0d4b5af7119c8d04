/*
 * Checks the test support itself: a PrivateBus starts a bus whose address is exported in the
 * environment and that answers a dbus-send call, addService makes a name activatable on it, and a
 * Process reports its child's exit status and runs the child under the uid it is given.
 */
#include <gtest/gtest.h>

#include "tests/support/support.h"

using namespace testsupport;

TEST(PrivateBus, StartsAndAnswersAndActivatesServices) {
  PrivateBus bus;
  EXPECT_EQ(std::string(getenv("DBUS_SYSTEM_BUS_ADDRESS")), bus.address());
  std::string out;
  ASSERT_EQ(run({"dbus-send", "--bus=" + bus.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"},
                &out),
            0)
      << out;
  bus.addService("org.example.Test", "/bin/true");
  ASSERT_EQ(run({"dbus-send", "--bus=" + bus.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"},
                &out),
            0);
  EXPECT_NE(out.find("org.example.Test"), std::string::npos) << out;
}

TEST(Process, ReportsExitStatusAndRunsAsAnotherUser) {
  TempDir dir;
  // The child prints its own uid into the output file and then exits with 3, so one run checks
  // both the status and the user.
  Process ok({.args = {"/bin/sh", "-c", "id -u; exit 3"}, .uid = unprivilegedUid(), .output = dir / "out"});
  EXPECT_EQ(ok.wait(std::chrono::seconds(5)), 3);
  EXPECT_EQ(readFile(dir / "out"), std::to_string(unprivilegedUid()) + "\n");
}
