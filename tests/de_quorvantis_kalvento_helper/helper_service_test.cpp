// The helper program as it runs in the field: started on demand by the bus
// (a private one) for its service name, against a simmac daemon, with its
// output appended to its log file under a temporary system root. Signed
// client programs call it through RemoteHelperProxy.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kalvento-Common/RemoteHelperXPC.h"
#include "platform/cf/plist.h"
#include "platform/cf/value.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/security/sections.h"
#include "platform/security/signature.h"
#include "simmac/client/control_client.h"
#include "tests/de_quorvantis_kalvento_helper/helper_clients.h"
#include "tests/support/support.h"
#include "tests/support/test_bundle.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::Process;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
using helperclients::kRefused;
const std::string kService(remotehelper::kMachServiceName);

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A client program's run: its output so far.
struct Client {
  fs::path output;
  std::unique_ptr<Process> process;

  std::string said() const { return readFile(output); }
  bool saidLine(const std::string& line) const { return contains("\n" + said(), "\n" + line + "\n"); }
  // Waits for "done" (and "ready" with --stay).
  bool finished() const {
    return eventually([&] { return saidLine("done"); }, 30s);
  }
};

class HelperService : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "var/log");
    fs::create_directories(root / "System/Library/Security");
    fs::copy_file(fs::path(KV_SYSTEM_ROOT) / "System/Library/Security/anchors.pem",
                  root / "System/Library/Security/anchors.pem");
    simmac =
        std::make_unique<Process>(Process::Options{.args = {SIMMAC_EXECUTABLE, "serve", "--profile", "macbook-air-m2",
                                                            "--speed", "0.001", "--system-root", root.path().string()},
                                                   .output = root / "simmac.log"});
    ASSERT_TRUE(eventually([&] { return !smcStatus().empty(); })) << readFile(root / "simmac.log");
  }

  void TearDown() override {
    // Without its bus the helper ends; make sure none outlives the test.
    const std::optional<pid_t> helper = helperPid();
    bus.reset();
    if (helper && !eventually([&] { return !fs::exists("/proc/" + std::to_string(*helper)); })) {
      ADD_FAILURE() << "the helper outlived its bus";
      kill(*helper, SIGKILL);
    }
  }

  // The bus starts the helper on demand, as the installed activation file
  // would: output appended to its log file, the system root set, and the
  // bus found through the activation itself. The shell around it records
  // the helper's exit status.
  void installActivation(const std::string& watchdogInterval = "") {
    std::string env = "env -u DBUS_SYSTEM_BUS_ADDRESS -u KALVENTO_MACHINE KALVENTO_SYSTEM_ROOT=" + root.path().string();
    if (!watchdogInterval.empty()) env += " KALVENTO_HELPER_WATCHDOG_INTERVAL=" + watchdogInterval;
    bus->addService(kService, "/bin/sh -c '" + env + " " + HELPER_EXECUTABLE + " >>" + logPath().string() +
                                  " 2>&1; echo \"exit status $?\" >>" + (root / "helper-exit").string() + "'");
  }

  fs::path logPath() const { return root / "var/log/de.quorvantis.kalvento.helper.log"; }
  std::string helperLog() const { return readFile(logPath()); }
  // What the wrapper shell recorded when the helper ended; empty while it runs.
  std::string exitRecord() const { return readFile(root / "helper-exit"); }

  std::string smcStatus() const {
    try {
      return simmac::client::ControlClient(bus->address()).status();
    } catch (const std::exception&) {
      return "";
    }
  }

  // Runs `program` with `args` (as `options` say: user, environment); with
  // "--stay" among them it keeps running.
  Client start(const fs::path& program, std::vector<std::string> args, Process::Options options = {}) {
    static std::atomic<int> serial{0};
    Client client;
    client.output = root / ("client-" + std::to_string(++serial) + ".out");
    args.insert(args.begin(), program.string());
    options.args = std::move(args);
    options.output = client.output;
    client.process = std::make_unique<Process>(std::move(options));
    return client;
  }

  // Runs a client to its end and answers what it said.
  std::string call(const fs::path& program, const std::vector<std::string>& commands) {
    Client client = start(program, commands);
    EXPECT_EQ(client.process->wait(30s), 0) << client.said();
    return client.said();
  }

  // The helper's process, as the bus knows it: the owner of its name.
  std::optional<pid_t> helperPid() const {
    if (!bus) return std::nullopt;
    try {
      auto connection = sdbus::createSystemBusConnection();
      auto dbus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      std::string owner;
      dbus->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(kService)
          .storeResultsTo(owner);
      uint32_t pid = 0;
      dbus->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(owner)
          .storeResultsTo(pid);
      return static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
  }

  bool helperRuns() const { return helperPid().has_value(); }

  // An application bundle holding a copy of a client; signed as
  // `identifier` again, which seals the bundle, unless it is `unsigned`.
  fs::path bundled(const fs::path& program, const std::string& name, const std::string& identifier, bool sign = true) {
    const fs::path app = testsupport::makeBundle(root / "Applications" / (name + ".app"),
                                                 platform::cf::Dictionary{{"CFBundleIdentifier", identifier}});
    fs::create_directories(app / "Contents/MacOS");
    fs::copy_file(program, app / "Contents/MacOS" / name);
    if (sign) {
      const fs::path signing = fs::path(KV_SIGNING_DIR) / "dev";
      platform::security::signFile(app / "Contents/MacOS" / name, identifier,
                                   {signing / "leaf.key", signing / "leaf.pem", {signing / "intermediate.pem"}});
    }
    return app / "Contents/MacOS" / name;
  }

  // First, so that the bus and the helper it starts carry it.
  testsupport::RunningApplicationsScope scope;
  TempDir root{"kalvento-helper-root"};
  std::unique_ptr<testsupport::PrivateBus> bus = std::make_unique<testsupport::PrivateBus>();
  std::unique_ptr<Process> simmac;
};

// --- who is served ------------------------------------------------------------------

TEST_F(HelperService, TheApplicationIsServedByAHelperStartedOnDemand) {
  installActivation();
  EXPECT_FALSE(helperRuns());
  const std::string said =
      call(KV_CLIENT_APP, {"helperVersion", "isChargingDisabled", "disableCharging", "isChargingDisabled"});
  EXPECT_TRUE(contains(said, "helperVersion: 0.5.1\nisChargingDisabled: false\n")) << said << helperLog();
  EXPECT_TRUE(contains(said, "disableCharging: ok\n")) << said;
  EXPECT_TRUE(contains(said, "isChargingDisabled: true\n")) << said;
  EXPECT_TRUE(contains(smcStatus(), "CH0C=01")) << smcStatus();

  const std::string log = helperLog();
  EXPECT_TRUE(contains(log, "🚀 Kalvento Helper version 0.5.1 started.")) << log;
  EXPECT_TRUE(contains(log, "Info: Apple silicon - Charge control supported (variant 1).")) << log;
  EXPECT_TRUE(contains(log, "Info: Charging disabled")) << log;
  EXPECT_FALSE(contains(log, "🛑")) << log;
  EXPECT_TRUE(helperRuns());

  // It examined the client for the first time, yet libcrypto was mapped only
  // by the short-lived checker, which it runs with the descriptors it hands.
  const auto helper = helperPid();
  ASSERT_TRUE(helper);
  const std::string maps = readFile("/proc/" + std::to_string(*helper) + "/maps");
  EXPECT_FALSE(maps.empty());
  EXPECT_FALSE(contains(maps, "libcrypto")) << maps;
  std::string checkerSaid;
  EXPECT_EQ(testsupport::run({HELPER_EXECUTABLE, "--check-signature"}, &checkerSaid), 2) << checkerSaid;
}

TEST_F(HelperService, TheInstallerIsServed) {
  installActivation();
  const std::string said = call(KV_CLIENT_INSTALLER, {"helperVersion", "canDisableCharging", "enableCharging"});
  EXPECT_TRUE(contains(said, "helperVersion: 0.5.1\n")) << said;
  EXPECT_TRUE(contains(said, "canDisableCharging: true\n")) << said;
  EXPECT_TRUE(contains(said, "enableCharging: ok\n")) << said;
  EXPECT_FALSE(contains(helperLog(), "🛑")) << helperLog();
}

TEST_F(HelperService, OtherCodeIsRefusedBeforeAnyOperationRuns) {
  installActivation();
  const fs::path modified = helperclients::modifiedCopy(KV_CLIENT_APP, root / "modified-client");
  struct Case {
    const char* name;
    fs::path program;
    std::string reason;
  };
  const Case cases[] = {
      {"another identifier of the team", KV_CLIENT_OTHER, "code failed to satisfy specified code requirement(s)"},
      {"a foreign signer", KV_CLIENT_FOREIGN, "code failed to satisfy specified code requirement(s)"},
      {"unsigned", KV_CLIENT_UNSIGNED, "code object is not signed at all"},
      {"modified after signing", modified, "invalid signature (code or signature have been modified)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = count(helperLog(), kRefused + c.reason + "\n");
    const std::string said = call(c.program, {"disableCharging", "helperVersion"});
    EXPECT_TRUE(contains(said, std::string("disableCharging: failed ") + kAccessDenied + "\n")) << said;
    // The connection is gone after the refusal; nothing more reaches the helper.
    EXPECT_TRUE(contains(said, "helperVersion: failed ")) << said;
    EXPECT_EQ(count(helperLog(), kRefused + c.reason + "\n"), before + 2) << helperLog();
  }
  EXPECT_TRUE(contains(smcStatus(), "CH0C=00")) << smcStatus();
  EXPECT_FALSE(contains(helperLog(), "Info: Charging disabled"));
  EXPECT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));
}

TEST_F(HelperService, BusToolsAreRefused) {
  installActivation();
  const std::string member = std::string(remotehelper::kInterfaceName) + ".disableCharging_";
  struct Tool {
    std::vector<std::string> command;
    std::string says;
  };
  const Tool tools[] = {
      {{"dbus-send", "--bus=" + bus->address(), "--print-reply", "--dest=" + kService,
        std::string(remotehelper::kObjectPath), member},
       kAccessDenied},
      // busctl names the error by its errno.
      {{"busctl", "--address=" + bus->address(), "call", kService, std::string(remotehelper::kObjectPath),
        std::string(remotehelper::kInterfaceName), "disableCharging_"},
       "Access denied"},
  };
  size_t refused = 0;
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.command[0]);
    // busctl comes with systemd, which a machine may lack.
    if (tool.command[0] == "busctl" && !fs::exists("/usr/bin/busctl") && !fs::exists("/bin/busctl")) continue;
    ++refused;
    std::string output;
    EXPECT_NE(testsupport::run(tool.command, &output), 0);
    EXPECT_TRUE(contains(output, tool.says)) << output;
  }
  EXPECT_EQ(count(helperLog(), kRefused + "code object is not signed at all\n"), 2 * refused) << helperLog();
  EXPECT_TRUE(contains(smcStatus(), "CH0C=00")) << smcStatus();
}

// --- scripts ----------------------------------------------------------------------------

// The script runner runs a program as root, so only a file that root alone
// may change, in folders that root alone may change: each other script here
// would leave a marker, and none may run.
TEST_F(HelperService, TheScriptRunnerRunsOnlyRootsOwnFilesFromRootsOwnFolders) {
  installActivation();
  const TempDir scripts = TempDir::rootOnly("kalvento-helper-scripts");
  const uid_t user = testsupport::unprivilegedUid();
  const fs::path marker = scripts / "ran";
  auto script = [](const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  };
  const std::string hostile = "touch " + marker.string() + "\necho ran";
  const fs::path good = script(scripts / "good.sh", "id -u");
  const fs::path usersScript = script(scripts / "users.sh", hostile);
  ASSERT_EQ(::chown(usersScript.c_str(), user, user), 0);
  fs::create_directories(scripts / "open");
  fs::permissions(scripts / "open", fs::perms::all);
  const fs::path inOpenFolder = script(scripts / "open/s.sh", hostile);
  fs::create_directories(scripts / "home");
  ASSERT_EQ(::chown((scripts / "home").c_str(), user, user), 0);
  const fs::path inUsersFolder = script(scripts / "home/s.sh", hostile);
  const fs::path target = script(scripts / "target.sh", hostile);
  fs::create_symlink(target, scripts / "link.sh");

  auto smcKeys = [&] {
    const std::string status = smcStatus();
    const size_t at = status.find("SMC: ");
    return at == std::string::npos ? status : status.substr(at, status.find('\n', at) - at);
  };
  const std::string keysBefore = smcKeys();
  ASSERT_TRUE(contains(keysBefore, "CH0C=")) << keysBefore;

  const std::string refusedBecause[][2] = {
      {usersScript.string(), usersScript.string() + " is owned by user " + std::to_string(user) + ", not by root"},
      {inOpenFolder.string(), "the folder " + (scripts / "open").string() + " may be written by users other than root"},
      {inUsersFolder.string(),
       "the folder " + (scripts / "home").string() + " is owned by user " + std::to_string(user) + ", not by root"},
      {(scripts / "link.sh").string(), (scripts / "link.sh").string() + " is a symbolic link"},
  };
  std::vector<std::string> commands;
  for (const auto& [path, why] : refusedBecause) commands.push_back("executeScriptAt=" + path);
  commands.push_back("executeScriptAt=" + good.string());
  const std::string said = call(KV_CLIENT_INSTALLER, commands);

  for (const auto& [path, why] : refusedBecause) {
    SCOPED_TRACE(path);
    const std::string line =
        "executeScriptAt=" + path + ": error de_quorvantis_kalvento_helper/HelperExecutionService:";
    EXPECT_TRUE(contains(said, line)) << said;
    EXPECT_TRUE(contains(said, " - Error. Refused to run " + path + ": " + why + ". A script must be")) << said;
    EXPECT_TRUE(contains(helperLog(), "Executing script at " + path + "\n")) << helperLog();
  }
  EXPECT_TRUE(contains(said, "executeScriptAt=" + good.string() + ": output 0\n")) << said;
  EXPECT_EQ(count(helperLog(), "Error: de_quorvantis_kalvento_helper/HelperExecutionService:"), 4u) << helperLog();
  EXPECT_FALSE(fs::exists(marker)) << "a refused script ran as root";
  EXPECT_EQ(smcKeys(), keysBefore);
}

// --- hostile callers ------------------------------------------------------------------

TEST_F(HelperService, MalformedCallsOfAnAdmittedClientAreAnsweredWithErrors) {
  installActivation();
  const std::string said = call(KV_CLIENT_APP, {"helperVersion", "hostile", "helperVersion", "setMagSafeLEDMode=6"});
  const std::map<std::string, std::string> expected = {
      {"text as LED mode", kInvalidArgs},
      {"32-bit LED mode", kInvalidArgs},
      {"no LED mode", kInvalidArgs},
      {"two LED modes", kInvalidArgs},
      {"number as script", kInvalidArgs},
      {"argument to helperVersion", kInvalidArgs},
      {"unknown method", kUnknownMethod},
      {"unknown interface", kUnknownMethod},
      {"unknown object", "org.freedesktop.DBus.Error.UnknownObject"},
  };
  for (const auto& [label, error] : expected) {
    EXPECT_TRUE(contains(said, "hostile " + label + ": " + error + "\n")) << label << "\n" << said;
  }
  EXPECT_EQ(count(said, "helperVersion: 0.5.1\n"), 2u) << said;
  EXPECT_TRUE(contains(said, "setMagSafeLEDMode=6: ok\n")) << said;
  EXPECT_TRUE(contains(smcStatus(), "ACLC=6")) << smcStatus();
}

// Sends calls from this (unsigned) process, at most `window` unanswered at
// a time, and counts the errors by name.
class Flood {
 public:
  explicit Flood(size_t window) : _window(window), _bus(sdbus::createSystemBusConnection()) {
    _proxy = sdbus::createProxy(*_bus, kService, std::string(remotehelper::kObjectPath));
    _bus->enterEventLoopAsync();
  }
  ~Flood() { _bus->leaveEventLoop(); }

  void send(const std::string& member, const std::function<void(sdbus::MethodCall&)>& arguments = {}) {
    {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [&] { return _outstanding < _window; });
      ++_outstanding;
    }
    auto message = _proxy->createMethodCall(std::string(remotehelper::kInterfaceName), member);
    if (arguments) arguments(message);
    _proxy->callMethod(
        message,
        [this](sdbus::MethodReply&, const sdbus::Error* error) {
          std::lock_guard lock(_mutex);
          ++_answers[error ? error->getName() : "answered"];
          --_outstanding;
          _changed.notify_all();
        },
        30'000'000);
  }

  // The answers once at most `unanswered` calls are left without one.
  std::map<std::string, size_t> finish(size_t unanswered = 0) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, 30s, [&] { return _outstanding <= unanswered; });
    return _answers;
  }
  size_t outstanding() {
    std::lock_guard lock(_mutex);
    return _outstanding;
  }

 private:
  size_t _window;
  std::unique_ptr<sdbus::IConnection> _bus;
  std::unique_ptr<sdbus::IProxy> _proxy;
  std::mutex _mutex;
  std::condition_variable _changed;
  size_t _outstanding = 0;
  std::map<std::string, size_t> _answers;
};

// A refused sender's first call is answered AccessDenied, its later ones not
// at all: a flood of them stops once the bus's limit of calls awaiting an
// answer is reached, and costs the bus no more. What sd-bus answers itself
// (arguments of the wrong type, unknown methods) is answered.
TEST_F(HelperService, AFloodFromARefusedSenderLeavesAnAdmittedClientServed) {
  installActivation();
  ASSERT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));

  constexpr int kRounds = 600;
  constexpr size_t kFloodCalls = 100;
  Client application = start(KV_CLIENT_APP, {"helperVersion*150", "disableCharging", "enableCharging*20"});
  {
    // The bus allows a connection 128 unanswered calls.
    Flood flood(128);
    for (size_t i = 0; i < kFloodCalls; ++i) flood.send("disableCharging_");
    for (int i = 0; i < kRounds; ++i) {
      flood.send("setMagSafeLEDMode__", [](auto& m) { m << std::string("2"); });
      flood.send("formatDisk_");
    }
    const auto answers = flood.finish(kFloodCalls - 1);
    EXPECT_EQ(answers,
              (std::map<std::string, size_t>{{kAccessDenied, 1}, {kInvalidArgs, kRounds}, {kUnknownMethod, kRounds}}));
    ASSERT_TRUE(application.finished()) << application.said();
    EXPECT_EQ(flood.outstanding(), kFloodCalls - 1);
  }
  const std::string said = application.said();
  EXPECT_EQ(count(said, "helperVersion: 0.5.1\n"), 150u) << said;
  EXPECT_EQ(count(said, "enableCharging: ok\n"), 20u) << said;
  EXPECT_FALSE(contains(said, "no answer")) << said;
  EXPECT_TRUE(contains(smcStatus(), "CH0C=00 ")) << smcStatus();
  // One verdict for the flooding sender, not one per call.
  EXPECT_EQ(count(helperLog(), kRefused), 2u);
  EXPECT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));
}

// Another user keeps 300 unsigned connections calling, 100 calls unanswered
// on each, and more of them connecting anew after each refusal; the
// application is still admitted and answered (the client gives each call
// 10 s; the figures are in bench/flood_bench).
TEST_F(HelperService, AnotherUsersFloodOfConnectionsLeavesTheApplicationAnswered) {
  installActivation();
  ASSERT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));
  const uid_t other = testsupport::unprivilegedUid();
  Client flood = start(KV_ATTACK_FLOOD, {"300", "100"}, {.uid = other});
  Client renewing = start(KV_ATTACK_FLOOD, {"20", "20", "renew"}, {.uid = other});
  for (const Client* flooder : {&flood, &renewing}) {
    ASSERT_TRUE(eventually([&] { return flooder->saidLine("flooding"); }, 60s)) << flooder->said();
  }

  const auto started = std::chrono::steady_clock::now();
  Client application = start(KV_CLIENT_APP, {"helperVersion", "disableCharging", "isChargingDisabled"});
  ASSERT_TRUE(application.finished()) << application.said();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("application_ms", static_cast<int>(took.count()));
  EXPECT_EQ(application.said(), "helperVersion: 0.5.1\ndisableCharging: ok\nisChargingDisabled: true\ndone\n");
  EXPECT_TRUE(contains(smcStatus(), "CH0C=01")) << smcStatus();

  // The user's first refusals are paced, so the first flood's connections
  // took them; nothing of either was served.
  for (Client* flooder : {&flood, &renewing}) {
    flooder->process->kill(SIGTERM);
    EXPECT_EQ(flooder->process->wait(30s), 0);
    EXPECT_TRUE(flooder->saidLine("flood over")) << flooder->said();
    EXPECT_FALSE(contains(flooder->said(), "answered")) << flooder->said();
  }
  EXPECT_TRUE(contains(flood.said(), std::string(kAccessDenied) + " ")) << flood.said();
  EXPECT_TRUE(helperRuns());
}

// Each user's first refusals are paced on their own: while another user's
// sixty new connections wait for theirs, an unsigned program of this user is
// refused at once (a shared pace would keep it waiting behind them).
TEST_F(HelperService, AUsersRefusalsWaitOnlyForThatUsersOwn) {
  installActivation();
  ASSERT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));
  Client flood = start(KV_ATTACK_FLOOD, {"60", "1"}, {.uid = testsupport::unprivilegedUid()});
  ASSERT_TRUE(eventually([&] { return flood.saidLine("flooding"); }, 60s)) << flood.said();

  const std::string said = call(KV_CLIENT_UNSIGNED, {"disableCharging"});
  EXPECT_TRUE(contains(said, std::string("disableCharging: failed ") + kAccessDenied + "\n")) << said;

  flood.process->kill(SIGTERM);
  ASSERT_EQ(flood.process->wait(30s), 0);
  const std::string answers = flood.said();
  const size_t at = answers.find(std::string(kAccessDenied) + " ");
  ASSERT_NE(at, std::string::npos) << answers;
  EXPECT_LT(std::stoul(answers.substr(at + std::string(kAccessDenied).size() + 1)), 60u) << answers;
}

// --- what a local user tries ------------------------------------------------------------

// A script the helper would run as root, where only root may write: it
// leaves a mark when it runs.
class RootOnlyScript {
 public:
  RootOnlyScript() {
    std::ofstream(path()) << "#!/bin/sh\ntouch " << mark().string() << "\n";
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path path() const { return _folder / "script"; }
  fs::path mark() const { return _folder / "ran"; }

 private:
  // Not the build tree: a checkout under /tmp has a folder everyone may
  // write above it, and the helper rightly refuses to run from there.
  TempDir _folder = TempDir::rootOnly("kalvento-root-only");
};

// Another local user, as the tests know one.
const uid_t kOtherUser = testsupport::unprivilegedUid();

// A folder that user owns, with a copy of `file` in it.
fs::path usersCopy(const fs::path& file, const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::copy_file(file, folder / name, fs::copy_options::overwrite_existing);
  for (const fs::path& path : {folder, folder / name}) {
    if (chown(path.c_str(), kOtherUser, kOtherUser) != 0) ADD_FAILURE() << "chown " << path;
  }
  return folder / name;
}

class Admission : public HelperService {
 protected:
  void SetUp() override {
    HelperService::SetUp();
    installActivation();
  }

  // Nothing the refused caller asked for happened.
  void expectNothingChanged() {
    EXPECT_TRUE(contains(smcStatus(), "CH0C=00")) << smcStatus();
    EXPECT_FALSE(fs::exists(script.mark()));
    EXPECT_FALSE(contains(helperLog(), "Info: Charging disabled")) << helperLog();
  }

  RootOnlyScript script;
};

TEST_F(Admission, AConnectionTheNamedProcessDoesNotHoldAloneIsRefused) {
  // The attacker connects and forks; its parent execs the genuine client,
  // and the child calls over the connection the bus credits to the parent.
  struct Case {
    const char* name;
    const char* mode;
    std::string reason;
  };
  const Case cases[] = {
      {"the parent keeps its copy", "keep", "the process no longer holds a connection it made to the bus"},
      {"the parent's copy is closed by the exec", "cloexec",
       "the process no longer holds a connection it made to the bus"},
      {"the parent keeps it as standard input", "stdin",
       "the process holds a connection it made as a standard descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client attack =
        start(KV_ATTACK_SHARED_CONNECTION, {c.mode, KV_CLIENT_APP, script.path().string()}, {.uid = kOtherUser});
    ASSERT_TRUE(eventually([&] { return attack.saidLine("attack over"); }, 30s)) << attack.said();
    EXPECT_TRUE(attack.saidLine(std::string("disableCharging: ") + kAccessDenied)) << attack.said();
    // The sender is refused: its later calls are not answered, and nothing runs.
    EXPECT_TRUE(attack.saidLine("executeScriptAt: no answer")) << attack.said();
    EXPECT_TRUE(contains(helperLog(), kRefused + c.reason + "\n")) << helperLog();
    expectNothingChanged();
  }
}

TEST_F(Admission, AGenuineClientRunningOtherCodeOrTracedAndOtherUsersUnsignedCodeAreRefused) {
  const fs::path folder = root / "users";
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> prefix;  // runs the client
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const std::string untrusted = "the process runs code that is neither its executable nor a file only root may write";
  const Case cases[] = {
      // (A sanitizer build wants its runtime first; the order is not the point here.)
      {"a library preloaded from a folder the user owns",
       KV_CLIENT_APP,
       {},
       {{"LD_PRELOAD", usersCopy(KV_ATTACK_PRELOAD, folder, "preload.so").string()},
        {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
       untrusted},
      {"a system library's copy found through LD_LIBRARY_PATH",
       KV_CLIENT_APP,
       {},
       {{"LD_LIBRARY_PATH",
         usersCopy(fs::canonical("/usr/lib/x86_64-linux-gnu/libsdbus-c++.so.1"), folder, "libsdbus-c++.so.1")
             .parent_path()
             .string()}},
       untrusted},
      {"traced from its start", KV_ATTACK_TRACE, {KV_CLIENT_APP}, {}, "the process is being traced"},
      {"another user's unsigned program", KV_CLIENT_UNSIGNED, {}, {}, "code object is not signed at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.prefix;
    for (const std::string& command : {std::string("disableCharging"), "executeScriptAt=" + script.path().string()}) {
      args.push_back(command);
    }
    Client client = start(c.program, args, {.env = c.env, .uid = kOtherUser});
    ASSERT_TRUE(client.finished()) << client.said();
    EXPECT_TRUE(client.saidLine(std::string("disableCharging: failed ") + kAccessDenied)) << client.said();
    EXPECT_TRUE(contains(helperLog(), kRefused + c.reason + "\n")) << helperLog();
    expectNothingChanged();
  }
}

TEST_F(Admission, CodeLoadedAfterTheClientWasServedRefusesItsNextChange) {
  const fs::path library = usersCopy(KV_ATTACK_PRELOAD, root / "users", "late.so");
  const std::string said =
      call(KV_CLIENT_APP, {"disableCharging", "load=" + library.string(), "enableCharging", "helperVersion"});
  EXPECT_TRUE(contains(said, "disableCharging: ok\nload: ok\n")) << said;
  EXPECT_TRUE(contains(said, std::string("enableCharging: failed ") + kAccessDenied + "\n")) << said;
  // Refused from then on: the client's connection is gone.
  EXPECT_TRUE(contains(said, "helperVersion: failed ")) << said;
  EXPECT_TRUE(contains(smcStatus(), "CH0C=01")) << smcStatus();
  EXPECT_FALSE(contains(helperLog(), "Info: Charging enabled")) << helperLog();
}

// Admission cannot prove what code another user's process runs, so an
// admitted client of another user keeps the charge operations but never
// runs a program as root; root's own client still does.
TEST_F(Admission, OnlyAClientWhoseConnectionBelongsToRootRunsScripts) {
  const std::string run = "executeScriptAt=" + script.path().string();
  struct Case {
    const char* name;
    fs::path program;
    std::optional<uid_t> uid;
  };
  const Case refused[] = {
      {"another user's application", KV_CLIENT_APP, kOtherUser},
      {"another user's installer", KV_CLIENT_INSTALLER, kOtherUser},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Client client = start(c.program, {"disableCharging", run, "enableCharging"}, {.uid = c.uid});
    ASSERT_TRUE(client.finished()) << client.said();
    EXPECT_TRUE(client.saidLine("disableCharging: ok")) << client.said();
    EXPECT_TRUE(contains(client.said(), run + ": error de_quorvantis_kalvento_helper/HelperExecutionService:"))
        << client.said();
    EXPECT_TRUE(contains(client.said(), " - Error. Refused to run " + script.path().string() +
                                            ": only root may run scripts through the helper (the caller runs as user " +
                                            std::to_string(kOtherUser) + ").\n"))
        << client.said();
    // Still served for what it was admitted for.
    EXPECT_TRUE(client.saidLine("enableCharging: ok")) << client.said();
    EXPECT_FALSE(fs::exists(script.mark())) << "another user's client ran a program as root";
  }
  EXPECT_FALSE(contains(helperLog(), "Executing script at")) << helperLog();
  EXPECT_FALSE(contains(helperLog(), "🛑")) << helperLog();

  const std::string said = call(KV_CLIENT_INSTALLER, {run});
  EXPECT_TRUE(contains(said, run + ": output \n")) << said;
  EXPECT_TRUE(fs::exists(script.mark()));
  EXPECT_TRUE(contains(helperLog(), "Executing script at " + script.path().string() + "\n")) << helperLog();
}

TEST_F(Admission, EveryLocalUsersGenuineClientIsServed) {
  struct Case {
    const char* name;
    fs::path program;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"root's application", KV_CLIENT_APP, std::nullopt},
      {"another user's application", KV_CLIENT_APP, kOtherUser},
      {"root's installer", KV_CLIENT_INSTALLER, std::nullopt},
      {"another user's installer", KV_CLIENT_INSTALLER, kOtherUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = start(c.program, {"disableCharging", "isChargingDisabled", "enableCharging"}, {.uid = c.uid});
    ASSERT_TRUE(client.finished()) << client.said();
    EXPECT_TRUE(contains(client.said(), "disableCharging: ok\nisChargingDisabled: true\nenableCharging: ok\n"))
        << client.said();
  }
  EXPECT_FALSE(contains(helperLog(), "🛑")) << helperLog();
}

// --- started by hand ------------------------------------------------------------------

TEST_F(HelperService, StartedByHandItServesOnTheSystemBusAndASecondOneCannotTakeTheName) {
  const std::map<std::string, std::string> env = {{"KALVENTO_SYSTEM_ROOT", root.path().string()}};
  Process first({.args = {HELPER_EXECUTABLE}, .env = env, .output = root / "first.log"});
  ASSERT_TRUE(eventually([&] { return helperRuns(); })) << readFile(root / "first.log");
  EXPECT_EQ(*helperPid(), first.pid());
  EXPECT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));

  Process second({.args = {HELPER_EXECUTABLE}, .env = env, .output = root / "second.log"});
  EXPECT_EQ(second.wait(30s), 1);
  const std::string log = readFile(root / "second.log");
  EXPECT_TRUE(contains(log, "🚀 Kalvento Helper version 0.5.1 started.")) << log;
  EXPECT_TRUE(contains(log, "Error: cannot own the name de.quorvantis.kalvento.helper")) << log;
  EXPECT_EQ(*helperPid(), first.pid());
  EXPECT_TRUE(contains(call(KV_CLIENT_APP, {"helperVersion"}), "helperVersion: 0.5.1\n"));
}

// --- the watchdog ---------------------------------------------------------------------

class Watchdog : public HelperService {
 protected:
  // Some ticks pass and leave the SMC showing `smc`, the helper running.
  void expectTicksLeave(const std::string& smc) {
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(contains(smcStatus(), smc)) << smcStatus();
    EXPECT_EQ(exitRecord(), "");
  }
  // Kills `client`; the next tick hands the Mac back and ends the helper.
  void expectHandedBackOnceKilled(Client& client) {
    client.process->kill(SIGKILL);
    client.process->wait(10s);
    ASSERT_TRUE(eventually([&] { return exitRecord() != ""; }, 10s)) << helperLog();
    EXPECT_EQ(exitRecord(), "exit status 0\n");
  }
};

TEST_F(Watchdog, OnceTheApplicationIsKilledTheNextTickHandsTheMacBackAndTheHelperEnds) {
  installActivation("0.2");
  const fs::path application = bundled(KV_CLIENT_APP, "Kalvento", "de.quorvantis.kalvento");
  Client client = start(application, {"--stay", "disconnectPowerAdapter", "disableCharging", "setMagSafeLEDMode=2",
                                      "preventSystemSleep", "preventDisplaySleep"});
  ASSERT_TRUE(eventually([&] { return client.saidLine("ready"); }, 30s)) << client.said();
  EXPECT_FALSE(contains(client.said(), "error")) << client.said();

  std::string status = smcStatus();
  EXPECT_TRUE(contains(status, "SMC: CH0C=01 CH0J=01 ACLC=2")) << status;
  EXPECT_TRUE(contains(status, "adapter: plugged in, virtually disconnected")) << status;
  EXPECT_TRUE(contains(status, "sleep: disabled")) << status;
  EXPECT_TRUE(contains(status, "\"de.quorvantis.kalvento\"")) << status;

  const std::optional<pid_t> helper = helperPid();
  ASSERT_TRUE(helper);
  // The application runs: ticks leave everything as it is.
  expectTicksLeave("SMC: CH0C=01 CH0J=01 ACLC=2");
  expectHandedBackOnceKilled(client);
  EXPECT_FALSE(helperRuns());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*helper)));

  status = smcStatus();
  EXPECT_TRUE(contains(status, "SMC: CH0C=00 CH0J=00 ACLC=4")) << status;
  EXPECT_TRUE(contains(status, "adapter: plugged in\n")) << status;
  EXPECT_TRUE(contains(status, "sleep: allowed")) << status;
  // The display assertion ended with the helper's process.
  EXPECT_TRUE(contains(status, "assertions: none")) << status;

  const std::string log = helperLog();
  const size_t reconnected = log.find("Info: Reconnected power adapter virtually");
  const size_t enabled = log.find("Info: Charging enabled");
  const size_t led = log.find("Info: MagSafe LED Mode set: 4");
  const size_t sleep = log.find("Info: Allowing system wide sleep");
  const size_t quit = log.find("Quit Kalvento Helper.");
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_LT(reconnected, enabled) << log;
  EXPECT_LT(enabled, led) << log;
  EXPECT_LT(led, sleep) << log;
  EXPECT_LT(sleep, quit) << log;
}

// An uninstall or a shutdown ends the helper with SIGTERM while the
// application runs: nothing would hand the Mac back after it, so it resets
// first.
TEST_F(Watchdog, ASignalToEndHandsTheMacBackBeforeTheHelperEnds) {
  installActivation();
  const fs::path application = bundled(KV_CLIENT_APP, "Kalvento", "de.quorvantis.kalvento");
  Client client = start(application, {"--stay", "disconnectPowerAdapter", "disableCharging", "setMagSafeLEDMode=2",
                                      "preventSystemSleep"});
  ASSERT_TRUE(eventually([&] { return client.saidLine("ready"); }, 30s)) << client.said();
  ASSERT_TRUE(contains(smcStatus(), "SMC: CH0C=01 CH0J=01 ACLC=2")) << smcStatus();
  const std::optional<pid_t> helper = helperPid();
  ASSERT_TRUE(helper);

  ASSERT_EQ(kill(*helper, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return exitRecord() != ""; }, 20s)) << helperLog();
  EXPECT_EQ(exitRecord(), "exit status 0\n");
  EXPECT_TRUE(client.process->running());
  const std::string status = smcStatus();
  EXPECT_TRUE(contains(status, "SMC: CH0C=00 CH0J=00 ACLC=4")) << status;
  EXPECT_TRUE(contains(status, "adapter: plugged in\n")) << status;
  EXPECT_TRUE(contains(status, "sleep: allowed")) << status;

  const std::string log = helperLog();
  const size_t signalled = log.find("Info: Signal 15 received, handing the Mac back.");
  const size_t reconnected = log.find("Info: Reconnected power adapter virtually", signalled);
  const size_t enabled = log.find("Info: Charging enabled", signalled);
  const size_t led = log.find("Info: MagSafe LED Mode set: 4", signalled);
  const size_t sleep = log.find("Info: Allowing system wide sleep", signalled);
  const size_t quit = log.find("Quit Kalvento Helper.", signalled);
  ASSERT_NE(signalled, std::string::npos) << log;
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_LT(reconnected, enabled) << log;
  EXPECT_LT(enabled, led) << log;
  EXPECT_LT(led, sleep) << log;
  EXPECT_LT(sleep, quit) << log;
}

TEST_F(Watchdog, WhileTheInstallerRunsTheHelperResetsAndStaysThenEndsOnceItHasGone) {
  installActivation("0.2");
  const fs::path installer =
      bundled(KV_CLIENT_INSTALLER, "KalventoInstaller", "de.quorvantis.kalvento.helper.installer");
  Client client = start(installer, {"--stay", "disableCharging"});
  ASSERT_TRUE(eventually([&] { return client.saidLine("ready"); }, 30s)) << client.said();
  EXPECT_TRUE(client.saidLine("disableCharging: ok")) << client.said();

  // Each tick resets (and sets the LED again) while the helper stays.
  ASSERT_TRUE(eventually([&] { return count(helperLog(), "Info: MagSafe LED Mode set: 4") >= 3; }, 10s)) << helperLog();
  EXPECT_TRUE(contains(smcStatus(), "CH0C=00")) << smcStatus();
  EXPECT_TRUE(helperRuns());
  EXPECT_EQ(exitRecord(), "");
  EXPECT_FALSE(contains(helperLog(), "Quit Kalvento Helper."));

  expectHandedBackOnceKilled(client);
  EXPECT_TRUE(contains(helperLog(), "Quit Kalvento Helper."));
  EXPECT_FALSE(helperRuns());
}

TEST_F(Watchdog, OnlyTheApplicationsOwnCodeOfAnyUserKeepsTheMacFromBeingHandedBack) {
  installActivation("0.2");
  const fs::path application = bundled(KV_CLIENT_APP, "Kalvento", "de.quorvantis.kalvento");
  const fs::path forged = bundled(KV_CLIENT_UNSIGNED, "Forged", "de.quorvantis.kalvento", false);
  Client genuine = start(application, {"--stay", "disableCharging"}, {.uid = kOtherUser});
  Client impostor = start(forged, {"--stay"});
  ASSERT_TRUE(eventually([&] { return genuine.saidLine("ready") && impostor.saidLine("ready"); }, 30s))
      << genuine.said() << impostor.said();
  EXPECT_TRUE(genuine.saidLine("disableCharging: ok")) << genuine.said();

  // Another user's application counts; a program in a bundle with the
  // application's identifier does not.
  expectTicksLeave("SMC: CH0C=01");
  expectHandedBackOnceKilled(genuine);
  EXPECT_TRUE(contains(smcStatus(), "SMC: CH0C=00")) << smcStatus();
  EXPECT_TRUE(impostor.process->running());
}

// The signature seals the whole bundle: a copy with any covered file
// changed, or one added, is not the application, neither for admission nor
// for the watchdog; an unchanged copy anywhere is.
TEST_F(Watchdog, ABundleCopyWithACoveredFileChangedIsNeitherServedNorTheApplication) {
  installActivation("0.2");
  const fs::path application = bundled(KV_CLIENT_APP, "Kalvento", "de.quorvantis.kalvento");
  const fs::path original = application.parent_path().parent_path().parent_path();
  auto flipAByte = [](const fs::path& file) {
    std::string bytes = readFile(file);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  std::ofstream(original / "Contents/Resources/uninstall_helper.sh") << "#!/bin/sh\nexit 0\n";
  // Sealed again with the resource in it.
  const fs::path signing = fs::path(KV_SIGNING_DIR) / "dev";
  platform::security::signFile(application, "de.quorvantis.kalvento",
                               {signing / "leaf.key", signing / "leaf.pem", {signing / "intermediate.pem"}});
  struct Case {
    const char* name;
    std::function<void(const fs::path& app)> change;
  };
  const Case cases[] = {
      {"one byte of Info.plist", [&](const fs::path& app) { flipAByte(app / "Contents/Info.plist"); }},
      {"one byte of a resource",
       [&](const fs::path& app) { flipAByte(app / "Contents/Resources/uninstall_helper.sh"); }},
      {"a file added", [](const fs::path& app) { std::ofstream(app / "Contents/Resources/feed.key") << "key"; }},
  };
  std::vector<Client> tampered;
  int serial = 0;
  auto copyOfTheBundle = [&] {
    const fs::path copy = root / "copies" / std::to_string(++serial) / "Kalvento.app";
    fs::create_directories(copy.parent_path());
    fs::copy(original, copy, fs::copy_options::recursive);
    return copy;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copyOfTheBundle();
    c.change(copy);
    tampered.push_back(start(copy / "Contents/MacOS/Kalvento", {"--stay", "disableCharging"}, {.uid = kOtherUser}));
    ASSERT_TRUE(eventually([&] { return tampered.back().saidLine("ready"); }, 30s)) << tampered.back().said();
    EXPECT_TRUE(tampered.back().saidLine(std::string("disableCharging: failed ") + kAccessDenied))
        << tampered.back().said();
  }
  EXPECT_EQ(count(helperLog(), kRefused + "a sealed resource is missing or invalid\n"), 2 * std::size(cases))
      << helperLog();
  EXPECT_TRUE(contains(smcStatus(), "SMC: CH0C=00")) << smcStatus();

  Client genuine =
      start(copyOfTheBundle() / "Contents/MacOS/Kalvento", {"--stay", "disableCharging"}, {.uid = kOtherUser});
  ASSERT_TRUE(eventually([&] { return genuine.saidLine("ready"); }, 30s)) << genuine.said();
  EXPECT_TRUE(genuine.saidLine("disableCharging: ok")) << genuine.said();
  // The unchanged copy counts as the application; the changed ones, still
  // running, do not keep the Mac from being handed back once it has gone.
  expectTicksLeave("SMC: CH0C=01");
  expectHandedBackOnceKilled(genuine);
  EXPECT_TRUE(contains(smcStatus(), "SMC: CH0C=00")) << smcStatus();
  for (Client& client : tampered) EXPECT_TRUE(client.process->running());
}

// The running application's bundle is watched: a sealed file changed while
// it runs makes it stop counting, and the Mac is handed back.
TEST_F(Watchdog, TheRunningApplicationStopsCountingOnceItsBundleIsChanged) {
  installActivation("0.2");
  const fs::path application = bundled(KV_CLIENT_APP, "Kalvento", "de.quorvantis.kalvento");
  const fs::path resource = application.parent_path().parent_path() / "Resources/uninstall_helper.sh";
  std::ofstream(resource) << "#!/bin/sh\nexit 0\n";
  const fs::path signing = fs::path(KV_SIGNING_DIR) / "dev";
  platform::security::signFile(application, "de.quorvantis.kalvento",
                               {signing / "leaf.key", signing / "leaf.pem", {signing / "intermediate.pem"}});
  Client client = start(application, {"--stay", "disableCharging"});
  ASSERT_TRUE(eventually([&] { return client.saidLine("ready"); }, 30s)) << client.said();
  EXPECT_TRUE(client.saidLine("disableCharging: ok")) << client.said();
  expectTicksLeave("SMC: CH0C=01");

  std::ofstream(resource, std::ios::app) << "# changed\n";
  ASSERT_TRUE(eventually([&] { return exitRecord() != ""; }, 10s)) << helperLog();
  EXPECT_EQ(exitRecord(), "exit status 0\n");
  EXPECT_TRUE(contains(smcStatus(), "SMC: CH0C=00")) << smcStatus();
  EXPECT_TRUE(client.process->running());
}

// Simulated Macs side by side on one computer: the genuine application of
// another one, on a system bus of its own, does not keep this one from being
// handed back.
TEST_F(Watchdog, AnApplicationOnAnotherSystemBusDoesNotCount) {
  installActivation("0.2");
  const fs::path application = bundled(KV_CLIENT_APP, "Kalvento", "de.quorvantis.kalvento");
  testsupport::SilentBus otherBus;
  Client mine = start(application, {"--stay", "disableCharging"});
  Client other = start(application, {"--stay"}, {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", otherBus.address()}}});
  ASSERT_TRUE(eventually([&] { return mine.saidLine("ready") && other.saidLine("ready"); }, 30s))
      << mine.said() << other.said();
  EXPECT_TRUE(mine.saidLine("disableCharging: ok")) << mine.said();

  expectTicksLeave("SMC: CH0C=01");
  expectHandedBackOnceKilled(mine);
  EXPECT_TRUE(contains(smcStatus(), "SMC: CH0C=00")) << smcStatus();
  EXPECT_TRUE(other.process->running());
}

TEST_F(Watchdog, WithNeitherClientEverSeenTicksDoNothing) {
  installActivation("0.05");
  // The application's code, but not running from its bundle.
  EXPECT_TRUE(contains(call(KV_CLIENT_APP, {"disableCharging", "setMagSafeLEDMode=2"}), "disableCharging: ok\n"));
  const std::string before = helperLog();
  std::this_thread::sleep_for(500ms);  // some ten ticks
  EXPECT_EQ(helperLog(), before);
  EXPECT_TRUE(contains(smcStatus(), "SMC: CH0C=01 CH0J=00 ACLC=2")) << smcStatus();
  EXPECT_TRUE(helperRuns());
  EXPECT_EQ(exitRecord(), "");
}

}  // namespace

// --- what the program carries ---------------------------------------------------------

namespace {

namespace cf = platform::cf;
namespace security = platform::security;

std::string authorizedClient(const std::string& identifier) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
         "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* "
         "exists */ and certificate leaf[subject.OU] = \"K8RW3TQ5VJ\")";
}

cf::Value embedded(std::string_view section) {
  return cf::parsePlist(security::readSection(HELPER_EXECUTABLE, section));
}

}  // namespace

TEST(HelperProgram, CarriesItsLaunchdJobAndInformationPropertyList) {
  const cf::Dictionary launchd{
      {"Label", "de.quorvantis.kalvento.helper"},
      {"StandardErrorPath", "/var/log/de.quorvantis.kalvento.helper.log"},
      {"StandardOutPath", "/var/log/de.quorvantis.kalvento.helper.log"},
      {"MachServices", cf::Dictionary{{"de.quorvantis.kalvento.helper", true}}},
  };
  const cf::Dictionary info{
      {"CFBundleIdentifier", "de.quorvantis.kalvento.helper"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", "de.quorvantis.kalvento.helper"},
      {"CFBundleShortVersionString", "0.5.1"},
      {"CFBundleVersion", "0.5.1"},
      {"SMAuthorizedClients", cf::Array{authorizedClient("de.quorvantis.kalvento"),
                                        authorizedClient("de.quorvantis.kalvento.helper.installer")}},
  };
  EXPECT_EQ(embedded(security::kLaunchdPlistSection), cf::Value(launchd));
  EXPECT_EQ(embedded(security::kInfoPlistSection), cf::Value(info));
}

TEST(HelperProgram, IsSignedAsTheHelperAndItsAuthorizedClientsAdmitTheApplicationAndTheInstaller) {
  platform::paths::setSystemRoot(KV_SYSTEM_ROOT);
  security::CodeRef code;
  ASSERT_EQ(security::createStaticCode(HELPER_EXECUTABLE, &code), security::kStatusOK);
  security::SigningInformation signing;
  ASSERT_EQ(security::copySigningInformation(*code, &signing), security::kStatusOK);
  EXPECT_EQ(signing.identifier, "de.quorvantis.kalvento.helper");
  EXPECT_TRUE(signing.anchored);

  const cf::Value info = embedded(security::kInfoPlistSection);
  const cf::Array* clients = info.asDictionary()->getArray("SMAuthorizedClients");
  ASSERT_TRUE(clients && clients->size() == 2);
  std::vector<std::shared_ptr<const security::Requirement>> requirements;
  for (const cf::Value& text : *clients) {
    requirements.emplace_back();
    ASSERT_EQ(security::createRequirement(*text.asString(), &requirements.back()), security::kStatusOK);
  }
  struct Case {
    const char* program;
    bool application;
    bool installer;
  };
  const Case cases[] = {
      {KV_CLIENT_APP, true, false},      {KV_CLIENT_INSTALLER, false, true}, {KV_CLIENT_OTHER, false, false},
      {KV_CLIENT_FOREIGN, false, false}, {KV_CLIENT_UNSIGNED, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(security::checkStaticValidity(c.program, *requirements[0]) == security::kStatusOK, c.application);
    EXPECT_EQ(security::checkStaticValidity(c.program, *requirements[1]) == security::kStatusOK, c.installer);
  }
  platform::paths::setSystemRoot("/");
}
