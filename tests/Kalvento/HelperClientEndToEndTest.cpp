// The helper client across processes: the bundle's program installs and
// removes the real helper through simmac, and this program, signed as the
// application, talks to it through RemoteHelperService and the gateway.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Kalvento-Common/RemoteHelperGateway.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Logger.h"
#include "platform/log/log.h"
#include "tests/Kalvento/EndToEndSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::installedFiles;
using testsupport::eventually;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HelperClientEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // Only ERROR lines are enabled, and function names are shown so each line carries the
    // "openConnection(), " prefix that logged() matches.
    Logger::setEnabledTypes({"ERROR"});
    Logger::showFunction = true;
    log = std::make_unique<platform::log::Capture>();
  }
  void TearDown() override {
    // The capture is released before the logger settings are restored, the reverse of SetUp.
    log.reset();
    Logger::showFunction = false;
    Logger::setEnabledTypes({});
  }

  bool logged(const std::string& line) {
    // The line can appear some time after the event it reports, so it is polled with eventually()
    // rather than checked once.
    return eventually([&] { return log->contains("openConnection(), " + line); });
  }
  bool installed() {
    // True only when every listed file exists under the run's system root. An empty list counts as
    // installed.
    for (const auto& file : installedFiles()) {
      if (!fs::exists(run.systemRoot() / file)) return false;
    }
    return true;
  }

  endtoend::Run run;
  std::unique_ptr<platform::log::Capture> log;
  // Shared so a test can also ask the service directly for its current connection, as the restart
  // test does.
  std::shared_ptr<RemoteHelperService> service = std::make_shared<RemoteHelperService>();
  RemoteHelperGateway gateway{service};
};

TEST_F(HelperClientEndToEnd, InstallCallRemoveCall) {
  std::string said;
  ASSERT_TRUE(run.installHelper(&said)) << said;
  EXPECT_TRUE(said.ends_with("install: ok\n")) << said;
  EXPECT_TRUE(installed());
  // Installing alone does not start the helper process; the first call does.
  EXPECT_FALSE(run.helperPid()) << "the first call starts it, not installing";

  EXPECT_EQ(gateway.blockingHelperVersion(), "0.5.1");
  EXPECT_TRUE(run.helperPid());

  ASSERT_EQ(run.app({"--uninstall"}, &said), 0) << said;
  EXPECT_TRUE(said.ends_with("uninstall: ok\n")) << said;
  for (const auto& file : installedFiles()) EXPECT_FALSE(fs::exists(run.systemRoot() / file)) << file;
  // The process can outlive the uninstall briefly, so its absence is polled.
  EXPECT_TRUE(eventually([&] { return !run.helperPid(); }));
  EXPECT_TRUE(logged("Helper has exited or crashed."));

  // Not installed: the call meets nobody and its wait runs out.
  const auto start = std::chrono::steady_clock::now();
  try {
    gateway.blockingHelperVersion();
    ADD_FAILURE() << "the version of a removed helper";
  } catch (const KalventoError& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("Error communicating with helper. Connection timed out."))
        << error.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The call must actually wait out its timeout rather than fail at once, and must not run far
  // past it: between 1.9 s and 3.5 s.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_TRUE(logged("Helper is not installed"));
}

TEST_F(HelperClientEndToEnd, AHelperThatExitedIsStartedAgainByTheNextCall) {
  ASSERT_TRUE(run.installHelper());
  EXPECT_EQ(gateway.blockingHelperVersion(), "0.5.1");
  const auto first = run.helperPid();
  ASSERT_TRUE(first);
  // Keeps the current connection so the test can see when the service replaces it.
  const auto dead = service->openConnection();
  // SIGKILL ends the helper without any orderly shutdown, as a crash would.
  kill(*first, SIGKILL);
  EXPECT_TRUE(logged("Helper has exited or crashed."));
  // The line comes before the service lets go of the connection; a call
  // made in between would still go to the dead connection.
  EXPECT_TRUE(eventually([&] { return service->openConnection() != dead; }));

  EXPECT_EQ(gateway.blockingHelperVersion(), "0.5.1");
  const auto second = run.helperPid();
  ASSERT_TRUE(second);
  // A different pid shows that the next call started a new helper rather than reaching the old
  // one.
  EXPECT_NE(*second, *first);
  // A command, not just a query, must also work on the restarted helper, as read back from the
  // simulated machine's status.
  gateway.blockingStopCharging();
  EXPECT_TRUE(run.shows("CH0C=01")) << run.status();
}

TEST_F(HelperClientEndToEnd, ADeniedAuthorizationInstallsNothing) {
  ASSERT_EQ(run.simmac({"auth", "deny"}), 0);
  // A snapshot of the files before the attempt, compared afterwards to show the refused install
  // wrote nothing.
  const auto before = run.files();
  std::string said;
  EXPECT_FALSE(run.installHelper(&said));
  EXPECT_TRUE(contains(said, "install failed: ")) << said;
  EXPECT_TRUE(contains(said, " - Helper installation error. Unable to get a valid loading authorization reference "
                             "to load Helper daemon\n"))
      << said;
  EXPECT_EQ(run.files(), before);
}

// The program of the bundle as a person runs it: it installs the helper on
// its first start, holds the battery at the upper limit, and hands charging
// back when it is told to quit.
TEST_F(HelperClientEndToEnd, TheBundledProgramKeepsTheLimitAndHandsBackOnQuit) {
  // The level is set to 80 before start and the limits are 0.5 and 0.8, so the level already sits
  // at the upper limit and the program should stop charging.
  ASSERT_EQ(run.simmac({"level", "80"}), 0);
  const fs::path output = run.folder() / "app.out";
  auto app = run.startApp({"--enable", "--limits", "0.5", "0.8"}, output);
  const auto said = [&] { return testsupport::readFile(output); };
  // Up to 20 s is allowed because the program installs the helper on its first start before it
  // stops charging.
  ASSERT_TRUE(eventually([&] { return contains(said(), "kalventoDidStopCharging\n"); }, 20s)) << said();
  EXPECT_TRUE(contains(said(), "install: ok\n")) << said();
  EXPECT_TRUE(installed());
  EXPECT_TRUE(eventually([&] { return run.shows("CH0C=01"); })) << run.status();

  // SIGTERM is the quit request; the program must exit with 0 within 10 s.
  app->kill(SIGTERM);
  EXPECT_EQ(app->wait(10s), 0) << said();
  const std::string lines = said();
  const size_t quitting = lines.find("quitting: handing charging back\n");
  ASSERT_NE(quitting, std::string::npos) << lines;
  // The search starts after the quitting line, so kalventoIsDisabled must come after it, not
  // merely somewhere in the output.
  EXPECT_NE(lines.find("kalventoIsDisabled\n", quitting), std::string::npos) << lines;
  const std::string status = run.status();
  EXPECT_TRUE(contains(status, "CH0C=00 CH0J=00 ACLC=4")) << status;
  EXPECT_TRUE(contains(status, "sleep: allowed")) << status;
}

TEST_F(HelperClientEndToEnd, TheBundledProgramPrintsItsStateOnce) {
  std::string said;
  ASSERT_TRUE(run.installHelper(&said)) << said;
  ASSERT_EQ(run.app({"--status"}, &said), 0) << said;
  const size_t first = said.find("status: helper 0.5.1");
  ASSERT_NE(first, std::string::npos) << said;
  // The second search starts one past the first match, so any repeat of the status line fails.
  EXPECT_EQ(said.find("status: helper", first + 1), std::string::npos) << said;
}

TEST_F(HelperClientEndToEnd, TheBundledProgramRefusesBadLimits) {
  std::string said;
  // Each malformed use exits with 2: reversed limits, a single limit, a limit that is not a
  // number, and install together with uninstall. None of them installs anything.
  EXPECT_EQ(run.app({"--limits", "0.8", "0.5"}, &said), 2);
  EXPECT_TRUE(contains(said, "the lower one first")) << said;
  EXPECT_EQ(run.app({"--limits", "0.5"}, &said), 2);
  EXPECT_EQ(run.app({"--limits", "0.5", "nan"}, &said), 2);
  EXPECT_EQ(run.app({"--install", "--uninstall"}, &said), 2);
  EXPECT_FALSE(installed());
}

}  // namespace
