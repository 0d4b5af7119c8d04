// Installing the helper across processes, as in a run: a private bus that
// stands for the system bus, simmac serving the privileged services as
// root, and the stand-in application asking from inside its bundle.
#include <gtest/gtest.h>

#include <map>

#include "platform/servicemanagement/servicemanagement.h"
#include "tests/simmac/privileged_support.h"
#include "tests/support/support.h"

namespace {

using namespace privtest;
using platform::servicemanagement::BlessErrorCode;
using testsupport::Process;
using testsupport::TempDir;

// The path is relative to the system root; after uninstall this log is the only file left beyond
// the starting set.
const std::string kLog = "var/log/de.quorvantis.kalvento.helper.log";

// Members are built in declaration order: the root must exist before the bus and simmac, which
// take it. The constructor body then waits until simmac answers its status request.
class BlessOnTheBus : public ::testing::Test {
 protected:
  BlessOnTheBus() {
    // Retries until `simmac status` exits 0; on failure the simmac log is printed.
    const bool ready = testsupport::eventually([this] { return testsupport::run({SIMMAC_EXECUTABLE, "status"}) == 0; });
    EXPECT_TRUE(ready) << testsupport::readFile(dir / "simmac.log");
  }

  // Runs the program `executable` with `args`; answers its exit status.
  int runApp(const fs::path& executable, const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> command{executable.string()};
    command.insert(command.end(), args.begin(), args.end());
    // The child gets KALVENTO_MACHINE set to simmac in its environment.
    return testsupport::run(command, output, {{"KALVENTO_MACHINE", "simmac"}});
  }

  // Sends a message to the helper's name; the bus starts the helper if it can.
  int ping(std::string* output) {
    // Sends a Ping to kLabel on the private bus; the exit status is nonzero when no owner exists
    // and none can be started.
    return testsupport::run({"dbus-send", "--bus=" + bus.address(), "--print-reply", "--dest=" + std::string(kLabel),
                             "/", "org.freedesktop.DBus.Peer.Ping"},
                            output);
  }

  bool helperRuns() {
    // weakly_canonical resolves links in the root, so the path compares equal to the /proc exe
    // link target.
    const std::string installed = fs::weakly_canonical(root / installedFiles()[0]).string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
      // Unreadable links are skipped. The " (deleted)" form matches a process whose binary was
      // removed after it started.
      if (!error && (exe == installed || exe == installed + " (deleted)")) return true;
    }
    return false;
  }

  // The stand-in application runs from a bundle named as the real one; the
  // scope keeps other runs' applications out of this run's helper.
  testsupport::RunningApplicationsScope scope;
  TempDir dir{"kalvento-bless"};
  // The folder name holds an apostrophe and a blank, so every command given this path must keep it
  // as one argument.
  const fs::path root = makeSystemRoot(dir / "system root's");
  testsupport::PrivateBus bus{root};
  // simmac serves the macbook-air-m2 profile with this system root and logs to simmac.log.
  Process simmac{{{SIMMAC_EXECUTABLE, "serve", "--profile", "macbook-air-m2", "--system-root", root.string()},
                  {},
                  std::nullopt,
                  dir / "simmac.log"}};
};

TEST_F(BlessOnTheBus, InstallsTheHelperThatTheBusThenStartsAndTheScriptRemoves) {
  const auto before = filesUnder(root);
  const fs::path app = copyBundle(dir / "Applications" / "Kalvento.app");
  std::string output;
  ASSERT_EQ(runApp(executableIn(app), {"install"}, &output), 0) << output << testsupport::readFile(dir / "simmac.log");
  // Install reports each step in order, and each step must return 0.
  EXPECT_EQ(output, "empty 0\nextend 0\nbless ok\nfree 0\n");
  for (const auto& file : installedFiles()) EXPECT_TRUE(fs::exists(root / file)) << file;
  // The first installed file is a byte-for-byte copy of the helper in the bundle.
  EXPECT_EQ(bytesOf(root / installedFiles()[0]), bytesOf(helperIn(app)));

  // Only root may own the helper's name now.
  std::string refused;
  // Runs the installed helper directly as an unprivileged user and group with no extra groups; it
  // must exit 3 because it cannot take its bus name.
  EXPECT_EQ(testsupport::run({"setpriv", "--reuid=" + std::to_string(testsupport::unprivilegedUid()),
                              "--regid=" + std::to_string(testsupport::unprivilegedUid()), "--clear-groups",
                              (root / installedFiles()[0]).string()},
                             &refused, {{"DBUS_STARTER_ADDRESS", bus.address()}}),
            3)
      << refused;
  EXPECT_NE(refused.find("Failed to request bus name (Permission denied)"), std::string::npos) << refused;

  // The ping makes the bus start the helper, which logs that it runs as uid 0.
  ASSERT_EQ(ping(&output), 0) << output;
  const std::string log = testsupport::readFile(root / kLog);
  EXPECT_NE(log.find("stand-in helper started as uid 0 under " + root.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stand-in helper: standard error\n"), std::string::npos) << log;
  EXPECT_TRUE(helperRuns());

  ASSERT_EQ(runApp(executableIn(app), {"uninstall"}, &output), 0) << output;
  EXPECT_EQ(output, "script ok\n");
  auto expected = before;
  expected.insert(kLog);
  // Uninstall restores the starting files plus the helper's log.
  EXPECT_EQ(filesUnder(root), expected);
  EXPECT_FALSE(helperRuns());
  // With the helper removed, the bus can no longer start it for the name.
  EXPECT_NE(ping(&output), 0);
  EXPECT_NE(output.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << output;
}

TEST_F(BlessOnTheBus, ADeniedAuthorizationChangesNothing) {
  ASSERT_EQ(testsupport::run({SIMMAC_EXECUTABLE, "auth", "deny"}), 0);
  std::string status;
  testsupport::run({SIMMAC_EXECUTABLE, "status"}, &status);
  EXPECT_NE(status.find("authorization: deny"), std::string::npos) << status;

  const auto before = filesUnder(root);
  const fs::path app = copyBundle(dir / "Applications" / "Kalvento.app");
  std::string output;
  EXPECT_EQ(runApp(executableIn(app), {"install"}, &output), 1);
  // With authorization denied, install stops after extend with -8003 and the bless step is never
  // reached.
  EXPECT_EQ(output, "empty 0\nextend -8003\n");
  EXPECT_EQ(filesUnder(root), before);
}

struct BusRefusal {
  const char* name;
  // Alters the copied bundle or folder and returns the executable to run.
  std::function<fs::path(const fs::path& app, const fs::path& dir)> prepare;
  BlessErrorCode code;

  friend void PrintTo(const BusRefusal& c, std::ostream* os) { *os << c.name; }
};

class BlessRefusalOnTheBus : public BlessOnTheBus, public ::testing::WithParamInterface<BusRefusal> {};

TEST_P(BlessRefusalOnTheBus, IsAnsweredAndWritesNothing) {
  const auto before = filesUnder(root);
  const fs::path app = copyBundle(dir / "Applications" / "Kalvento.app");
  std::string output;
  EXPECT_EQ(runApp(GetParam().prepare(app, dir.path()), {"install"}, &output), 1);
  // The output must name the expected error code.
  EXPECT_NE(output.find("bless error " + std::to_string(static_cast<int>(GetParam().code)) + ": "), std::string::npos)
      << output;
  EXPECT_EQ(filesUnder(root), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlessRefusalOnTheBus,
                         ::testing::Values(BusRefusal{"CallerOutsideABundle", callerOutsideTheBundle,
                                                      BlessErrorCode::callerNotValid},
                                           BusRefusal{"CallerOfAnotherIdentifier", callerOfAnotherIdentifier,
                                                      BlessErrorCode::callerNotValid},
                                           BusRefusal{"HelperModifiedAfterSigning", helperModifiedAfterSigning,
                                                      BlessErrorCode::toolNotValid}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlessOnTheBus, TheScriptServiceRunsAPathWithBlanksAndSemicolonAsOneFile) {
  // The folder name contains a semicolon and a command; the script must run as a single file with
  // that whole path.
  const fs::path script = dir / "x; touch kalvento-injected #" / "run me.sh";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$KALVENTO_SYSTEM_ROOT/ran\"\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string output;
  ASSERT_EQ(runApp(executableIn(builtBundle()), {"script", script.string()}, &output), 0) << output;
  // The script records its own path as it received it, which must equal the full path.
  EXPECT_EQ(testsupport::readFile(root / "ran"), script.string() + "\n");
  EXPECT_FALSE(fs::exists("/kalvento-injected"));
}

TEST_F(BlessOnTheBus, AFailingScriptAnswersItsOutputAndADeniedOneDoesNotRun) {
  const fs::path script = dir / "failing.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch \"$KALVENTO_SYSTEM_ROOT/ran\"\necho 'it broke' >&2\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string output;
  EXPECT_EQ(runApp(executableIn(builtBundle()), {"script", script.string()}, &output), 1);
  // A failing script's exit code and standard error come back in the output.
  EXPECT_EQ(output, "script error 3: it broke\n");
  // Removing the marker makes its absence below prove that the denied script never ran.
  fs::remove(root / "ran");

  ASSERT_EQ(testsupport::run({SIMMAC_EXECUTABLE, "auth", "deny"}), 0);
  EXPECT_EQ(runApp(executableIn(builtBundle()), {"script", script.string()}, &output), 1);
  // With authorization denied, the answer is -128 and the script does not run.
  EXPECT_EQ(output, "script error -128: User canceled.\n");
  EXPECT_FALSE(fs::exists(root / "ran"));
}

}  // namespace
