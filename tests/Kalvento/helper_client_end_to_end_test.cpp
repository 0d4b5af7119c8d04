// The helper client across processes: kalventoctl installs and removes the
// real helper through simmac, and this program, signed as the
// application, talks to it through RemoteHelperService and the gateway.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Kalvento-Common/RemoteHelperGateway.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Logger.h"
#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "tests/Kalvento/end_to_end_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::installedFiles;
using testsupport::eventually;

// A plain substring test used for checking command output.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HelperClientEndToEnd : public testing::Test {
 protected:
  // Only ERROR lines are captured and they show the function's name, which is why logged()
  // searches for the "openConnection(), " prefix.
  void SetUp() override {
    Logger::setEnabledTypes({"ERROR"});
    Logger::showFunction = true;
    log = std::make_unique<platform::log::Capture>();
  }
  // Resets the global logger settings so later suites in the process start from the defaults.
  void TearDown() override {
    log.reset();
    Logger::showFunction = false;
    Logger::setEnabledTypes({});
  }

  // Polled with eventually because the line may show up only some time after the event that causes
  // it.
  bool logged(const std::string& line) {
    return eventually([&] { return log->contains("openConnection(), " + line); });
  }
  // True only when all of the installed files exist, so a partial install counts as not installed.
  bool installed() {
    for (const auto& file : installedFiles()) {
      if (!fs::exists(run.systemRoot() / file)) return false;
    }
    return true;
  }

  // Declared before service and gateway, so the private bus and system root exist before they are
  // made and outlive them.
  endtoend::Run run;
  std::unique_ptr<platform::log::Capture> log;
  std::shared_ptr<RemoteHelperService> service = std::make_shared<RemoteHelperService>();
  RemoteHelperGateway gateway{service};
};

TEST_F(HelperClientEndToEnd, InstallCallRemoveCall) {
  std::string said;
  ASSERT_TRUE(run.installHelper(&said)) << said;
  EXPECT_TRUE(said.ends_with("install: ok\n")) << said;
  EXPECT_TRUE(installed());
  // Installing only lays out the files; the bus starts the helper process at the first call.
  EXPECT_FALSE(run.helperPid()) << "the first call starts it, not installing";

  EXPECT_EQ(gateway.blockingHelperVersion(), "0.5.1");
  EXPECT_TRUE(run.helperPid());

  // Removing the helper hands charging back first.
  gateway.blockingStopCharging();
  // Polled because the helper's change reaches simmac's status some time after the call returns.
  ASSERT_TRUE(eventually([&] { return run.shows("CH0C=01"); })) << run.status();
  ASSERT_EQ(run.ctl({"uninstall"}, &said), 0) << said;
  // The uninstall output lists handing charging back before removing the files, and the status
  // below confirms both SMC keys are back at 00.
  EXPECT_TRUE(said.ends_with("hand back: ok\nuninstall: ok\n")) << said;
  EXPECT_TRUE(run.shows("CH0C=00 CH0J=00")) << run.status();
  for (const auto& file : installedFiles()) EXPECT_FALSE(fs::exists(run.systemRoot() / file)) << file;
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
  // The failure must come from the wait running out: between 1.9 s and 3.5 s, not an immediate
  // refusal.
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_TRUE(logged("Helper is not installed"));
}

TEST_F(HelperClientEndToEnd, AHelperThatExitedIsStartedAgainByTheNextCall) {
  ASSERT_TRUE(run.installHelper());
  EXPECT_EQ(gateway.blockingHelperVersion(), "0.5.1");
  const auto first = run.helperPid();
  ASSERT_TRUE(first);
  // `dead` keeps the connection the service held before the kill; the wait below lasts until
  // openConnection hands out a different one.
  const auto dead = service->openConnection();
  kill(*first, SIGKILL);
  EXPECT_TRUE(logged("Helper has exited or crashed."));
  // The line comes before the service lets go of the connection; a call
  // made in between would still go to the dead connection.
  EXPECT_TRUE(eventually([&] { return service->openConnection() != dead; }));

  EXPECT_EQ(gateway.blockingHelperVersion(), "0.5.1");
  const auto second = run.helperPid();
  ASSERT_TRUE(second);
  // A different pid shows that the bus started a fresh helper rather than reusing the killed one.
  EXPECT_NE(*second, *first);
  gateway.blockingStopCharging();
  EXPECT_TRUE(run.shows("CH0C=01")) << run.status();
}

TEST_F(HelperClientEndToEnd, ADeniedAuthorizationInstallsNothing) {
  ASSERT_EQ(run.simmac({"auth", "deny"}), 0);
  // A listing of every file under the root; comparing it afterwards shows that the refused install
  // left nothing behind, not even part of an install.
  const auto before = run.files();
  std::string said;
  EXPECT_FALSE(run.installHelper(&said));
  EXPECT_TRUE(contains(said, "install failed: ")) << said;
  EXPECT_TRUE(contains(said,
                       " - Helper installation error. Unable to get a valid loading authorization reference "
                       "to load Helper daemon\n"))
      << said;
  EXPECT_EQ(run.files(), before);
}

// The program of the bundle as a person runs it, here without a screen:
// with charge control on in its settings it holds the battery at the upper
// limit, and a SIGTERM runs its quit flow without asking, which hands
// charging back.
TEST_F(HelperClientEndToEnd, TheBundledProgramKeepsTheLimitAndHandsBackOnSigterm) {
  std::string said;
  ASSERT_TRUE(run.installHelper(&said)) << said;
  ASSERT_EQ(run.simmac({"level", "80"}), 0);
  run.writeSettingsWithChargeControlOn();
  const fs::path output = run.folder() / "app.out";
  auto app = run.startApp({}, output);
  const auto out = [&] { return testsupport::readFile(output); };
  // Up to 20 s, so the program has time to start, reach the helper and run a cycle at level 80.
  EXPECT_TRUE(eventually([&] { return run.shows("CH0C=01"); }, 20s)) << run.status() << out();
  EXPECT_TRUE(eventually([&] { return contains(out(), "status: Charging Stopped - "); })) << out();

  app->kill(SIGTERM);
  EXPECT_EQ(app->wait(10s), 0) << out();
  EXPECT_TRUE(contains(out(), "status item: removed\n")) << out();
  const std::string status = run.status();
  // These keys and "sleep: allowed" show that quitting handed charging back.
  EXPECT_TRUE(contains(status, "CH0C=00 CH0J=00 ACLC=4")) << status;
  EXPECT_TRUE(contains(status, "sleep: allowed")) << status;
}

TEST_F(HelperClientEndToEnd, KalventoctlShowsTheHelperAndTheMachineWithoutChangingThem) {
  std::string said;
  // Exit status 3 is the one the help text gives for a helper that is not installed.
  EXPECT_EQ(run.ctl({"status"}, &said), 3) << said;
  EXPECT_TRUE(contains(said, "helper:   not installed: no " + (run.systemRoot() / "Library").string())) << said;
  EXPECT_TRUE(contains(said, "(KALVENTO_SYSTEM_ROOT; kalventoctl install)")) << said;

  ASSERT_TRUE(run.installHelper(&said)) << said;
  // Defaults are no settings: it says where it looked.
  EXPECT_EQ(run.ctl({}, &said), 4) << said;
  const fs::path settings = run.folder() / "config/de.quorvantis.kalvento.plist";
  EXPECT_TRUE(contains(said, "settings: none at " + settings.string() + " (XDG_CONFIG_HOME")) << said;

  fs::create_directories(settings.parent_path());
  platform::cf::writePlistFileAtomically(settings,
                                         platform::cf::Dictionary{{"EnableChargeControlKey", true},
                                                                  {"DefaultsChargeControlLowerLimitKey", 0.6},
                                                                  {"DefaultsChargeControlUpperLimitKey", 0.9}});
  ASSERT_EQ(run.simmac({"level", "63"}), 0);
  // Stopping charging first is what makes the status run below report "charging: stopped".
  gateway.blockingStopCharging();
  // The status before the run is compared with the status after it to show that kalventoctl's
  // status only reads.
  const std::string before = run.status();
  ASSERT_EQ(run.ctl({}, &said), 0) << said;
  EXPECT_TRUE(contains(said, "battery:  63 %")) << said;
  EXPECT_TRUE(contains(said, "settings: charge control on, limits 60-90 %")) << said;
  EXPECT_TRUE(contains(said, "helper:   0.5.1\n")) << said;
  EXPECT_TRUE(contains(said, "charging: stopped\n")) << said;
  EXPECT_TRUE(contains(said, "adapter:  connected\n")) << said;
  EXPECT_TRUE(contains(said, "sleep:    allowed\n")) << said;
  EXPECT_TRUE(contains(said, "LED:      normal: charging or idle (mode 4)\n")) << said;
  EXPECT_EQ(run.status(), before) << "status only reads";
}

TEST_F(HelperClientEndToEnd, KalventoctlWithoutABusSaysWhereItLooked) {
  std::string said;
  ASSERT_TRUE(run.installHelper(&said)) << said;
  // A socket path inside the run's folder that nothing creates, so there is no bus at this
  // address.
  const std::string nowhere = "unix:path=" + (run.folder() / "no-bus").string();
  EXPECT_EQ(run.ctl({}, &said, {{"DBUS_SYSTEM_BUS_ADDRESS", nowhere}}), 4) << said;
  EXPECT_TRUE(contains(said, "bus:      none at " + nowhere + " (DBUS_SYSTEM_BUS_ADDRESS")) << said;
  // Install and uninstall both fail with exit status 4 and name the address; installed()
  // afterwards shows that the failed uninstall removed nothing.
  for (const std::string command : {"install", "uninstall"}) {
    EXPECT_EQ(run.ctl({command}, &said, {{"DBUS_SYSTEM_BUS_ADDRESS", nowhere}}), 4) << said;
    EXPECT_TRUE(contains(said, command + " failed: no system bus at " + nowhere)) << said;
  }
  EXPECT_TRUE(installed());
}

TEST_F(HelperClientEndToEnd, KalventoctlCarriesNoSimulatedMacOfItsOwn) {
  // The product's programs ask a machine over the bus; a profile in the
  // process is refused by the variable's name, and nothing is installed.
  std::string said;
  // A profile in KALVENTO_MACHINE is refused before anything is installed, as installed() confirms
  // below.
  EXPECT_NE(run.ctl({"install"}, &said, {{"KALVENTO_MACHINE", "profile:macbook-air-m2"}}), 0) << said;
  EXPECT_TRUE(contains(said,
                       "KALVENTO_MACHINE=\"profile:macbook-air-m2\" asks for a simulated Mac inside this "
                       "program, which has none"))
      << said;
  EXPECT_FALSE(installed());
}

TEST_F(HelperClientEndToEnd, KalventoctlRefusesWhatItDoesNotKnow) {
  std::string said;
  // Exit status 2 is used both for an unknown command and for extra arguments after a known one.
  EXPECT_EQ(run.ctl({"enable"}, &said), 2);
  EXPECT_TRUE(contains(said, "kalventoctl: unknown command \"enable\"")) << said;
  EXPECT_TRUE(contains(said, "usage: kalventoctl")) << said;
  EXPECT_EQ(run.ctl({"install", "uninstall"}, &said), 2);
  EXPECT_TRUE(contains(said, "install takes nothing more, not \"uninstall\"")) << said;
  // --help exits with 0, and its text must name the variables and the exit codes checked in the
  // loop.
  EXPECT_EQ(run.ctl({"--help"}, &said), 0);
  for (const char* named : {"DBUS_SYSTEM_BUS_ADDRESS", "KALVENTO_SYSTEM_ROOT", "XDG_CONFIG_HOME",
                            "3 the helper is not installed", "4 no system bus (for status, or no settings)"}) {
    EXPECT_TRUE(contains(said, named)) << said;
  }
  // None of the refused commands or the help run installed anything.
  EXPECT_FALSE(installed());
}

}  // namespace
