// The helper client's service in this process: the support check per kind
// of Mac, installing and removing against recording privileged services,
// and the connection's handlers against a private bus.
#include "Kalvento-Common/RemoteHelperService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperXPC.h"
#include "Kalvento/Logger.h"
#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "tests/support/fake_helper.h"
#include "platform/machine/machine.h"
#include "platform/paths/paths.h"
#include "platform/servicemanagement/privileged_services.h"
#include "platform/xpc/xpc.h"
#include "simmac/model/profile.h"
#include "simmac/model/simulated_mac.h"
#include "tests/Kalvento/power_test_support.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

namespace {

namespace fs = std::filesystem;
namespace sm = platform::servicemanagement;
namespace cf = platform::cf;

// Loads a named profile and optionally overrides its architecture or model identifier, so one
// profile can stand for another machine. For example, macbook-air-m1 with "x86_64" gives an Intel
// machine that lacks the legacy charge key.
std::shared_ptr<simmac::SimulatedMac> macOf(const std::string& profile, std::optional<std::string> architecture = {},
                                            std::optional<std::string> model = {}) {
  simmac::Profile p = simmac::loadProfile(profile);
  if (architecture) p.architecture = *architecture;
  if (model) p.modelIdentifier = *model;
  return std::make_shared<simmac::SimulatedMac>(std::move(p));
}

// Captures the lines and switches on the types the service writes.
class ServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { powertest::useOwnUserFolders(); }
  // ERROR and INFO are enabled and function names are shown, so captured lines read like kFn
  // followed by the text. The system root is a fresh temp directory, so every path the service
  // checks resolves inside it.
  void SetUp() override {
    Logger::setEnabledTypes({"ERROR", "INFO"});
    Logger::showFunction = true;
    log = std::make_unique<platform::log::Capture>();
    platform::paths::setSystemRoot(root.path());
  }
  void TearDown() override {
    // Undoes the global changes of SetUp and the tests: log capture, enabled types, function
    // display, the current machine, and a system root of "/".
    log.reset();
    Logger::showFunction = false;
    Logger::setEnabledTypes({});
    platform::machine::setCurrent(nullptr);
    platform::paths::setSystemRoot("/");
  }

  // A temporary directory for each test, used as the system root.
  testsupport::TempDir root{"kalvento-service-root"};
  std::unique_ptr<platform::log::Capture> log;
};

// --- charge control without the helper ----------------------------------------------

struct SupportCase {
  const char* name;
  const char* profile;
  std::optional<std::string> architecture;
  bool supported;
  // The exact captured lines in order. The first, naming the architecture, carries no function
  // prefix; the later ones do.
  std::vector<std::string> lines;
  friend void PrintTo(const SupportCase& c, std::ostream* os) { *os << c.name; }
};

// Adds the support table's rows to the service fixture.
class DisablingChargingSupport : public ServiceTest, public testing::WithParamInterface<SupportCase> {};

// Makes the overridden profile the current machine, then checks both the answer and every log line
// it wrote.
TEST_P(DisablingChargingSupport, ReadsTheSMCAndSaysWhatItFound) {
  platform::machine::setCurrent(macOf(GetParam().profile, GetParam().architecture));
  EXPECT_EQ(RemoteHelperService::isDisablingChargingSupported(), GetParam().supported);
  EXPECT_EQ(log->lines(), GetParam().lines);
}

// The prefix the logger adds with showFunction on.
const std::string kFn = "isDisablingChargingSupported(), ";

// Apple silicon tries variant 1 and only on failure variant 2, logging each. For example,
// macbook-pro-m4 logs variant 1 NOT supported, then variant 2 supported. An empty architecture is
// logged as Unknown Architecture. An unrecognised one such as ppc logs only the architecture line
// and is unsupported.
INSTANTIATE_TEST_SUITE_P(
    Profiles, DisablingChargingSupport,
    testing::Values(
        SupportCase{"AppleSiliconFirstVariant",
                    "macbook-air-m2",
                    {},
                    true,
                    {"Info: Hardware architecture: arm64",
                     kFn + "Info: Apple silicon - Charge control supported (variant 1)."}},
        SupportCase{"AppleSiliconSecondVariant",
                    "macbook-pro-m4",
                    {},
                    true,
                    {"Info: Hardware architecture: arm64",
                     kFn + "Info: Apple silicon - Charge control NOT supported (variant 1).",
                     kFn + "Info: Apple silicon - Charge control supported (variant 2)."}},
        SupportCase{"AppleSiliconWithoutKeys",
                    "macbook-air-m1",
                    {},
                    false,
                    {"Info: Hardware architecture: arm64",
                     kFn + "Info: Apple silicon - Charge control NOT supported (variant 1).",
                     kFn + "Info: Apple silicon - Charge control NOT supported (variant 2)."}},
        SupportCase{"Intel",
                    "macbook-pro-intel",
                    {},
                    true,
                    {"Info: Hardware architecture: x86_64",
                     kFn + "Info: Intel architecture - Legacy charge control supported."}},
        SupportCase{"IntelWithoutKey",
                    "macbook-air-m1",
                    "x86_64",
                    false,
                    {"Info: Hardware architecture: x86_64",
                     kFn + "Info: Intel architecture - Legacy charge control NOT supported."}},
        SupportCase{
            "UnknownArchitecture",
            "macbook-air-m2",
            "",
            false,
            {"Info: Hardware architecture: Unknown Architecture", kFn + "Info: Architecture unknown - not supported."}},
        SupportCase{
            "OtherArchitectureSaysNothingMore", "macbook-air-m2", "ppc", false, {"Info: Hardware architecture: ppc"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- installing and removing -------------------------------------------------------------

// Privileged services that record what they are asked and answer as told.
class RecordingServices final : public sm::PrivilegedServices {
 public:
  // steps records authorization and bless calls in order as text; scripts records only the paths
  // of scripts it was asked to run.
  struct Calls {
    std::vector<std::string> steps;
    std::vector<fs::path> scripts;
  };

  // The status for the first create and for every later one. The index is clamped at 1, so a third
  // create also uses createStatus[1].
  sm::AuthorizationStatus createStatus[2] = {sm::kAuthorizationSuccess, sm::kAuthorizationSuccess};
  // Returned as is by jobBless; unset means the bless succeeds.
  std::optional<sm::BlessError> blessError;
  // Returned as is by the script call; unset means the script succeeded.
  std::optional<cf::Dictionary> scriptError;

  // Records "create <flags> <rights...>". Only a successful create hands out a reference, numbered
  // 1, 2 and on, so a failed create consumes no number.
  sm::AuthorizationStatus createAuthorization(const std::vector<std::string>& rights, sm::AuthorizationFlags flags,
                                              sm::AuthorizationReference* reference) override {
    std::lock_guard lock(_mutex);
    std::string step = "create " + std::to_string(flags);
    for (const auto& right : rights) step += " " + right;
    _calls.steps.push_back(step);
    // _creates counts every call, failed ones included, which picks the status for the next call.
    const sm::AuthorizationStatus status = createStatus[std::min<size_t>(_creates++, 1)];
    if (status == sm::kAuthorizationSuccess) *reference = ++_lastReference;
    return status;
  }
  // Records "free <reference> <flags>" and always succeeds.
  sm::AuthorizationStatus freeAuthorization(sm::AuthorizationReference reference,
                                            sm::AuthorizationFlags flags) override {
    std::lock_guard lock(_mutex);
    _calls.steps.push_back("free " + std::to_string(reference) + " " + std::to_string(flags));
    return sm::kAuthorizationSuccess;
  }
  // Records the domain, label and authorization used, for example "bless system <label> 2".
  std::optional<sm::BlessError> jobBless(sm::Domain domain, const std::string& label,
                                         sm::AuthorizationReference authorization) override {
    std::lock_guard lock(_mutex);
    _calls.steps.push_back(std::string("bless ") + (domain == sm::Domain::systemLaunchd ? "system " : "user ") + label +
                           " " + std::to_string(authorization));
    return blessError;
  }
  // Only the path is recorded; nothing is executed.
  std::optional<cf::Dictionary> runScriptWithAdministratorPrivileges(const fs::path& script) override {
    std::lock_guard lock(_mutex);
    _calls.scripts.push_back(script);
    return scriptError;
  }

  // Returns a copy taken under the lock, so checks never race a call still in progress.
  Calls calls() {
    std::lock_guard lock(_mutex);
    return _calls;
  }

 private:
  std::mutex _mutex;
  Calls _calls;
  size_t _creates = 0;
  sm::AuthorizationReference _lastReference = 0;
};

// The flag text expected from the first, empty create.
const std::string kPreAuthorize = std::to_string(sm::kAuthorizationFlagPreAuthorize);
// The combined flag text expected from the second create, which asks for the bless right.
const std::string kBlessFlags = std::to_string(sm::kAuthorizationFlagInteractionAllowed |
                                               sm::kAuthorizationFlagExtendRights | sm::kAuthorizationFlagPreAuthorize);

class Installing : public ServiceTest {
 protected:
  // Installs the recording services and a machine whose charge control is supported
  // (macbook-air-m2 in the support table). It also creates the runtime-support directory under the
  // root, so that check passes unless a test removes it.
  void SetUp() override {
    ServiceTest::SetUp();
    sm::setPrivilegedServices(services);
    platform::machine::setCurrent(macOf("macbook-air-m2"));
    fs::create_directories(root / "usr/lib/swift");
    // No bundle: the configuration has nothing, the bundled copy neither.
    platform::bundle::setMainBundlePath(root / "none.app");
  }
  void TearDown() override {
    // The global services are cleared before the base fixture restores the rest.
    sm::setPrivilegedServices(nullptr);
    ServiceTest::TearDown();
  }

  // Runs `operation` and answers its error's description, empty on success;
  // the error must be of the kind `expected`.
  std::string attempt(void (RemoteHelperService::*operation)(), std::optional<KalventoError::Case> expected) {
    // Returns what() so the caller can check the text. With no expected kind, a throw is compared
    // against Case::unknown, so an error of any other kind shows up as a failure.
    try {
      ((*service).*operation)();
      EXPECT_FALSE(expected) << "no error";
      return "";
    } catch (const KalventoError& error) {
      EXPECT_EQ(error.kind(), expected.value_or(KalventoError::Case::unknown)) << error.what();
      return error.what();
    }
  }
  std::string install(std::optional<KalventoError::Case> expected = std::nullopt) {
    return attempt(&RemoteHelperService::installHelperTool, expected);
  }
  std::string uninstall(std::optional<KalventoError::Case> expected = std::nullopt) {
    return attempt(&RemoteHelperService::uninstallHelperTool, expected);
  }

  // The same object is installed globally in SetUp, so these recordings are the service's own
  // calls.
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  std::shared_ptr<RemoteHelperService> service = std::make_shared<RemoteHelperService>();
};

// Two authorizations in order. The first is an empty pre-authorized one, freed at once as
// reference 1. The second carries the bless right, is used for the bless as reference 2, and is
// freed afterwards with flags 0.
TEST_F(Installing, AsksForBothAuthorizationsThenBlessesAndFrees) {
  auto connection = service->openConnection();
  EXPECT_EQ(install(), "");
  EXPECT_EQ(services->calls().steps,
            (std::vector<std::string>{"create " + kPreAuthorize, "free 1 0",
                                      "create " + kBlessFlags + " com.apple.ServiceManagement.blesshelper",
                                      "bless system de.quorvantis.kalvento.helper 2", "free 2 0"}));
  // Installing invalidates the open connection, and the next open makes a new one.
  EXPECT_TRUE(connection->isInvalidated()) << "installing starts the next call on a fresh connection";
  EXPECT_NE(service->openConnection(), connection);
}

struct InstallFailure {
  const char* name;
  std::function<void(RecordingServices&)> arrange;
  std::string text;
  // The minimum number of recorded steps; later frees may add more.
  size_t steps;  // taken before it stopped
  friend void PrintTo(const InstallFailure& c, std::ostream* os) { *os << c.name; }
};

class InstallFailures : public Installing, public testing::WithParamInterface<InstallFailure> {};

// Every failure is thrown as a helper installation error. Bless appears once only when more than
// three steps were taken, meaning the failure came at the bless itself; otherwise it never
// appears.
TEST_P(InstallFailures, AreThrownAsInstallationErrors) {
  GetParam().arrange(*services);
  const std::string description = install(KalventoError::Case::helperInstallation);
  EXPECT_TRUE(description.ends_with(" - Helper installation error. " + GetParam().text)) << description;
  const auto steps = services->calls().steps;
  // At least the listed steps happened; cleanup frees may follow.
  ASSERT_GE(steps.size(), GetParam().steps);
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& s) { return s.starts_with("bless"); }),
            GetParam().steps > 3 ? 1 : 0);
}

// EmptyAuthorization fails the first create (1 step). BlessRight fails the second, after create,
// free and create (3 steps). Bless fails in jobBless itself (4 steps, one of them bless).
INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFailures,
    testing::Values(
        InstallFailure{"EmptyAuthorization",
                       [](RecordingServices& s) { s.createStatus[0] = sm::kAuthorizationInternal; },
                       "Unable to get a valid empty authorization reference to load Helper daemon", 1},
        InstallFailure{"BlessRight", [](RecordingServices& s) { s.createStatus[1] = sm::kAuthorizationDenied; },
                       "Unable to get a valid loading authorization reference to load Helper daemon", 3},
        InstallFailure{"Bless",
                       [](RecordingServices& s) {
                         s.blessError = sm::BlessError{sm::BlessErrorCode::toolNotValid, "The helper is not signed."};
                       },
                       "Error while installing the Helper: The helper is not signed.", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A desktop profile without charge keys, and no bundled configuration, is rejected as the wrong
// model before any authorization is requested.
TEST_F(Installing, ADesktopWithoutChargeKeysIsTheWrongModel) {
  platform::machine::setCurrent(macOf("mac-mini-m2"));
  install(KalventoError::Case::wrongMacModel);
  EXPECT_TRUE(services->calls().steps.empty());
}

// A model listed in the bundle's app-config lets the same desktop pass. supportedModelIdentifiers
// reads that list from the main bundle.
TEST_F(Installing, AModelNamedInTheBundledConfigurationPasses) {
  platform::machine::setCurrent(macOf("mac-mini-m2"));
  platform::bundle::setMainBundlePath(
      testsupport::makeBundle(root / "Kalvento.app", cf::Dictionary{{"CFBundleIdentifier", "de.quorvantis.kalvento"}},
                              {{"app-config", cf::Dictionary{{"11", cf::Array{"Mac14,3"}}}}}));
  EXPECT_EQ(RemoteHelperService::supportedModelIdentifiers(), std::vector<std::string>{"Mac14,3"});
  EXPECT_EQ(install(), "");
}

// A model identifier listed nowhere still passes when the machine has the charge keys, here the
// Intel profile under another identifier.
TEST_F(Installing, AnUnknownModelWithChargeKeysPasses) {
  platform::machine::setCurrent(macOf("macbook-pro-intel", std::nullopt, "iMac20,1"));
  EXPECT_EQ(install(), "");
}

// With the runtime-support directory missing, installing fails before any authorization is
// requested.
TEST_F(Installing, RuntimeSupportIsLookedForUntilFound) {
  fs::remove(root / "usr/lib/swift");
  const std::string description = install(KalventoError::Case::runtimeSupportMissing);
  EXPECT_TRUE(description.ends_with(" - Runtime support for command-line tools is missing.")) << description;
  EXPECT_TRUE(services->calls().steps.empty());

  fs::create_directories(root / "usr/lib/swift");
  EXPECT_EQ(install(), "");
  fs::remove(root / "usr/lib/swift");
  // Once the directory has been found, the result is kept: removing it afterwards does not fail
  // later installs in the same run.
  EXPECT_EQ(install(), "") << "once found, it stays found for the run";
}

class Removing : public Installing {
 protected:
  // Builds a bundle at `app` with a dummy uninstall script in its resources, makes it the main
  // bundle, and returns the script's path.
  fs::path bundleWithScript(const fs::path& app) {
    testsupport::makeBundle(app, cf::Dictionary{{"CFBundleIdentifier", "de.quorvantis.kalvento"}});
    std::ofstream(app / "Contents/Resources/uninstall_helper.sh") << "#!/bin/sh\n";
    platform::bundle::setMainBundlePath(app);
    return app / "Contents/Resources/uninstall_helper.sh";
  }
};

TEST_F(Removing, RunsTheBundledScriptAsOneArgument) {
  // The path holds quotes, $( ), a semicolon and a space. The recorded script must equal it
  // exactly, so it reaches the script call as one path.
  const fs::path script = bundleWithScript(root / "it's \"my\" $(apps); x" / "Kalvento.app");
  auto connection = service->openConnection();
  EXPECT_EQ(uninstall(), "");
  EXPECT_EQ(services->calls().scripts, std::vector<fs::path>{script});
  // Removing, like installing, invalidates the open connection.
  EXPECT_TRUE(connection->isInvalidated());
}

// The fixture's main bundle does not exist, so no script is found. The result is an installation
// error, and no script is run.
TEST_F(Removing, WithoutTheScript) {
  const std::string description = uninstall(KalventoError::Case::helperInstallation);
  EXPECT_TRUE(description.ends_with(" - Helper installation error. Script to uninstall helper not found."))
      << description;
  EXPECT_TRUE(services->calls().scripts.empty());
}

TEST_F(Removing, AFailingScriptThrowsItsMessageOrUnknownError) {
  bundleWithScript(root / "Kalvento.app");
  // The error dictionary's message text becomes the connection error's message.
  services->scriptError = cf::Dictionary{{std::string(sm::kScriptErrorMessage), "User canceled."},
                                         {std::string(sm::kScriptErrorNumber), -128}};
  EXPECT_TRUE(uninstall(KalventoError::Case::helperConnection).ends_with(" - Helper connection error. User canceled."));
  // Without a message key the text is "Unknown error", whatever the number.
  services->scriptError = cf::Dictionary{{std::string(sm::kScriptErrorNumber), 1}};
  EXPECT_TRUE(uninstall(KalventoError::Case::helperConnection).ends_with(" - Helper connection error. Unknown error"));
}

// --- the connection ----------------------------------------------------------------------

class Connecting : public ServiceTest {
 protected:
  // Serves the fake helper's interface under the helper's service name and accepts every peer,
  // until the returned listener is destroyed.
  std::unique_ptr<platform::xpc::Listener> serveHelper() {
    auto listener = std::make_unique<platform::xpc::Listener>(std::string(remotehelper::kMachServiceName),
                                                              remotehelper::exportedInterface(helper));
    listener->setDelegate([](const platform::xpc::Peer&) { return true; });
    listener->resume();
    return listener;
  }

  // Asks for the version through a new proxy; the answer, or nothing when
  // the call failed.
  std::optional<std::string> version() {
    // Shared between the error handler and the reply, since either one sets the value.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto proxy = service->remoteHelperProxy();
    // A separate proxy over the service's own connection, with its own error handler, so this test
    // learns when the call fails.
    auto connection = std::static_pointer_cast<RemoteHelperProxy>(proxy)->connection();
    RemoteHelperProxy(connection, [answer](const platform::xpc::Error&) {
      answer->set_value(std::nullopt);
    }).helperVersion([answer](std::string v) { answer->set_value(v); });
    auto future = answer->get_future();
    // Waits up to 5 s; no answer in time counts as a failed call.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Polls, because the connection's handlers log on their own queue.
  bool logged(const std::string& line) {
    return testsupport::eventually([&] { return log->contains("openConnection(), " + line); });
  }

  // A private bus for each test. The fake helper is reachable only while serveHelper's listener
  // lives.
  testsupport::PrivateBus bus;
  testsupport::FakeHelper helper;  // served on the private bus
  std::shared_ptr<RemoteHelperService> service = std::make_shared<RemoteHelperService>();
};

// openConnection returns the same connection until it is closed, while every proxy request makes a
// new proxy over that connection.
TEST_F(Connecting, OneConnectionUntilClosedAndANewProxyPerRequest) {
  auto connection = service->openConnection();
  EXPECT_EQ(service->openConnection(), connection);
  auto first = service->remoteHelperProxy();
  EXPECT_NE(service->remoteHelperProxy(), first);
  EXPECT_EQ(std::static_pointer_cast<RemoteHelperProxy>(first)->connection(), connection);

  service->closeConnection();
  EXPECT_TRUE(connection->isInvalidated());
  EXPECT_NE(service->openConnection(), connection);
  // Runs a block through the old connection's queue and waits, so any handler queued before it has
  // already logged when the check runs.
  platform::dispatch::Semaphore drained(0);
  connection->queue()->async([&] { drained.signal(); });
  drained.wait();
  EXPECT_TRUE(log->lines().empty()) << "closing on purpose is no news";
}

// With no helper file under the root, the failed call is logged as not installed, and the failing
// connection is replaced.
TEST_F(Connecting, NotInstalledOrUnreachable) {
  auto connection = service->openConnection();
  EXPECT_FALSE(version());
  EXPECT_TRUE(logged("Helper is not installed"));
  EXPECT_TRUE(testsupport::eventually([&] { return service->openConnection() != connection; }));

  // With the helper file present, the same failure is logged as unreachable instead.
  fs::create_directories(root / "Library/PrivilegedHelperTools");
  std::ofstream(root / "Library/PrivilegedHelperTools/de.quorvantis.kalvento.helper") << "helper";
  // Cleared, so only the second attempt's lines are counted.
  log->clear();
  EXPECT_FALSE(version()) << "the first failure closed the connection; this one opens anew";
  EXPECT_TRUE(logged("Unable to connect to Helper although it is installed"));
  EXPECT_EQ(log->lines().size(), 1u);
}

// Destroying the listener ends the live connection. That is logged as an exit or crash and the
// connection is replaced, and a restarted listener answers through the new one.
TEST_F(Connecting, AnExitedHelperIsReportedAndTheNextCallStartsAfresh) {
  auto listener = serveHelper();
  EXPECT_EQ(version(), "0.5.1");
  auto connection = service->openConnection();
  listener.reset();
  EXPECT_TRUE(logged("Helper has exited or crashed."));
  EXPECT_TRUE(testsupport::eventually([&] { return service->openConnection() != connection; }));

  listener = serveHelper();
  EXPECT_EQ(version(), "0.5.1");
}

}  // namespace
