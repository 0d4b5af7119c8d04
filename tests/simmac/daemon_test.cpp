// The simmac daemon across processes: its command line, the machine client
// in this process and in others, on a private bus.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/cf/plist.h"
#include "platform/iokit/iokit.h"
#include "simmac/bus/protocol.h"
#include "simmac/client/machine_client.h"
#include "tests/simmac/smc_client.h"
#include "tests/support/support.h"

using namespace platform;
using namespace std::chrono_literals;
using simmac::client::MachineClient;
using testsupport::eventually;
using testsupport::Process;
using testsupport::readFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// What a child process left behind: its exit status, kept at -1 when no status came, and
// everything it printed; says() is a plain substring search over that output.
struct Result {
  int status = -1;
  std::string output;
  bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// The command line, run as root or as another user.
Result simmacCommand(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
  // Numbers each run's output file; the counter is atomic because
  // ManyThreadsOfOneClientAllGetAnswers and other tests may run commands from several threads.
  static std::atomic<int> serial{0};
  TempDir dir("simmac-cli");
  const auto output = dir / ("out-" + std::to_string(++serial));
  std::vector<std::string> argv{SIMMAC_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process({.args = argv, .uid = uid, .output = output});
  Result result;
  // Waits up to 30 s; an empty result from wait, as after a time-out, leaves status at -1, so a
  // hung command fails the status checks instead of blocking the test.
  result.status = process.wait(30s).value_or(-1);
  // Read only after the process has ended, so the file holds all of its output.
  result.output = readFile(output);
  return result;
}

// A call of the privileged services with gdbus: the method's name (of another
// interface of simmac's: "Control.Method"), then its arguments.
Result privilegedCall(const std::string& address, std::vector<std::string> method, std::optional<uid_t> uid) {
  // A bare name such as "RunScript" becomes kPrivilegedInterface + ".RunScript"; a dotted name
  // such as "Control.SetAuthorizationAllowed" is appended to the fixed namespace prefix instead.
  // method must not be empty, because method[0] is read unchecked.
  const std::string interface = method[0].find('.') == std::string::npos
                                    ? std::string(simmac::bus::kPrivilegedInterface) + "." + method[0]
                                    : "de.quorvantis.simmac." + method[0];
  TempDir dir("simmac-privileged");
  std::vector<std::string> args{"/usr/bin/gdbus",
                                "call",
                                "--address=" + address,
                                std::string("--dest=") + simmac::bus::kBusName,
                                std::string("--object-path=") + simmac::bus::kObjectPath,
                                "--method=" + interface};
  // Everything after the name goes to gdbus as its own argument text, for example "[]" and "0" for
  // CreateAuthorization.
  args.insert(args.end(), method.begin() + 1, method.end());
  Process process({.args = args, .uid = uid, .output = dir / "out"});
  Result result;
  result.status = process.wait(30s).value_or(-1);
  result.output = readFile(dir / "out");
  return result;
}

// The daemon's status report.
std::string status() { return simmacCommand({"status"}).output; }

// Collects the events a machine subscription delivers. The listener may run on another thread than
// the test, so every access takes the mutex.
class Events {
 public:
  void operator()(machine::Event event) {
    std::lock_guard lock(_mutex);
    // Events are kept in arrival order, which SleepAndWakeAreSignalled relies on to check that
    // willSleep came before didWake.
    _events.push_back(event);
  }
  bool saw(machine::Event event) const {
    std::lock_guard lock(_mutex);
    return std::find(_events.begin(), _events.end(), event) != _events.end();
  }
  // Returns a copy taken under the lock, so the caller can search it while new events keep
  // arriving.
  std::vector<machine::Event> all() const {
    std::lock_guard lock(_mutex);
    return _events;
  }

 private:
  // mutable so the const readers saw() and all() can still lock it.
  mutable std::mutex _mutex;
  std::vector<machine::Event> _events;
};

// State of the first power source as IOKit reports it, for example "AC Power" or "Battery Power";
// an empty string when there is no info, no source, or no such key.
std::string powerSourceState() {
  auto info = iokit::copyPowerSourcesInfo();
  if (!info || info->descriptions.empty()) return "";
  return iokit::getPowerSourceDescription(*info, 0)->getString("Power Source State").value_or("");
}

// A simulated Mac served on a private bus, its clock nearly still so that
// nothing changes unless a test changes it.
class Daemon : public testing::Test {
 protected:
  void SetUp() override {
    // Every test in this fixture selects the simulated machine through the environment before any
    // client is made.
    setenv("KALVENTO_MACHINE", "simmac", 1);
    // Clears any current machine left from an earlier test, so machine::current() in this test is
    // not one built before this daemon started.
    machine::setCurrent(nullptr);
    start();
  }

  void TearDown() override {
    machine::setCurrent(nullptr);
    unsetenv("KALVENTO_MACHINE");
  }

  void start(const std::string& profile = "macbook-air-m2", const std::vector<std::string>& more = {}) {
    // The tiny speed keeps simulated time almost frozen, and --system-root puts the daemon's
    // files, such as SystemVersion.plist, under this test's temporary root.
    std::vector<std::string> args{SIMMAC_EXECUTABLE, "serve", "--profile",     profile,
                                  "--speed",         "0.001", "--system-root", root.path().string()};
    // Extra options, such as --user in PrivilegedServicesServeOnlyRootAndTheRunsUser, go after the
    // fixed ones.
    args.insert(args.end(), more.begin(), more.end());
    // The old daemon is ended before the new one starts;
    // ASecondDaemonOnTheSameBusStopsWithAClearError shows that a second daemon cannot serve while
    // the first still holds the bus name.
    daemon.reset();
    daemon = std::make_unique<Process>(Process::Options{.args = args, .output = root / "simmac.log"});
    // The daemon is ready only once a status command succeeds; on failure the daemon's own log is
    // printed to show why it did not come up.
    ASSERT_TRUE(eventually([] { return simmacCommand({"status"}).status == 0; })) << readFile(root / "simmac.log");
  }

  // Members are destroyed in reverse order, so the daemon process goes first, then the private
  // bus, then the root directory that holds its log.
  TempDir root{"simmac-root"};
  testsupport::PrivateBus bus;
  std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(Daemon, AdapterSwitchedOnTheCommandLineReachesOtherProcesses) {
  // Because of the environment set in SetUp, current() must be the bus client; the cast check
  // fails the test if it is some other machine.
  auto mac = machine::current();
  ASSERT_NE(dynamic_cast<MachineClient*>(mac.get()), nullptr);
  Events events;
  auto subscription = mac->subscribe(std::ref(events));
  ASSERT_TRUE(subscription);
  std::atomic<int> fired{0};
  // fired counts callbacks of the IOKit power-source notification, which only run while the main
  // run loop is being run.
  auto source = iokit::powerSourceNotificationCreateRunLoopSource([&] { ++fired; });
  ASSERT_TRUE(source);
  source->addToMainRunLoop(dispatch::RunLoopMode::defaultMode);

  // The profile starts plugged in, so both the state and the adapter details exist before the
  // switch.
  EXPECT_EQ(powerSourceState(), "AC Power");
  EXPECT_TRUE(iokit::copyExternalPowerAdapterDetails());

  // The switch is made by a separate command process; every check below reads the change back
  // through this process's client.
  const Result off = simmacCommand({"adapter", "off"});
  ASSERT_EQ(off.status, 0) << off.output;
  EXPECT_EQ(powerSourceState(), "Battery Power");
  EXPECT_FALSE(iokit::copyExternalPowerAdapterDetails());
  EXPECT_EQ(mac->registryProperties("AppleSmartBattery")->getBool("ExternalConnected"), false);
  EXPECT_TRUE(eventually([&] { return events.saw(machine::Event::powerSourcesChanged); }));
  // Runs the main run loop for up to 5 s so the notification source can fire; without that, fired
  // would stay 0.
  EXPECT_TRUE(dispatch::RunLoop::main()->runUntil([&] { return fired > 0; }, dispatch::seconds(5)));
  EXPECT_NE(status().find("adapter: unplugged"), std::string::npos);
  // The source is taken off the run loop before it goes out of scope.
  source->removeFromMainRunLoop();
}

TEST_F(Daemon, FactsAndTheSystemVersionComeFromTheProfile) {
  // The expected values come from the macbook-air-m2 profile that SetUp serves.
  EXPECT_EQ(iokit::unameMachine(), "arm64");
  EXPECT_EQ(iokit::sysctlString("hw.model"), "Mac14,2");
  // The daemon wrote this file under the --system-root given to it, so it is read from the test's
  // root.
  auto version = cf::readPlistFile(root / "System/Library/CoreServices/SystemVersion.plist");
  EXPECT_EQ(version.asDictionary()->getString("ProductVersion"), "14.5");
}

TEST_F(Daemon, ControlCommandsChangeTheMac) {
  struct Case {
    std::vector<std::string> args;
    std::string inStatus;
  };
  // The cases run in order on one daemon, so each builds on the one before it: the temperature is
  // set and then returned to automatic, and the adapter is unplugged and then plugged back in. The
  // trailing newline in "speed: 3\n" means a longer value such as "speed: 30" does not match.
  const Case cases[] = {
      {{"level", "42"}, "battery: 42.0 %"},
      {{"temperature", "36.5"}, "36.5 °C (set by hand)"},
      {{"temperature", "auto"}, "(automatic)"},
      {{"lid", "close"}, "lid: closed"},
      {{"lid", "open"}, "lid: open"},
      {{"speed", "3"}, "speed: 3\n"},
      {{"adapter", "off"}, "adapter: unplugged"},
      {{"adapter", "on"}, "adapter: plugged in"},
  };
  for (const Case& c : cases) {
    // Every case has at least two arguments, so args[1] exists.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result result = simmacCommand(c.args);
    EXPECT_EQ(result.status, 0) << result.output;
    const std::string report = status();
    EXPECT_NE(report.find(c.inStatus), std::string::npos) << report;
  }
}

// Refusals by the daemon exit with 1, unlike usage errors, which exit with 2 in
// UsageErrorsExitWithTwo.
TEST_F(Daemon, RefusedControlCommandsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"level", "150"}, "between 0 and 100"},
      {{"temperature", "200"}, "between -20 and 80"},
      {{"speed", "0"}, "the speed must be above 0"},
      {{"smc", "read", "ZZZZ"}, "no key ZZZZ"},
      {{"smc", "write", "CH0C", "0102"}, "CH0C takes 1 byte(s), not 2"},
      {{"smc", "write", "#KEY", "00000001"}, "the SMC refused #KEY"},
  };
  // Each case must give both the status and the message explaining the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result result = simmacCommand(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.says(c.message)) << result.output;
  }
  // None of the refused commands may have brought the daemon down.
  EXPECT_TRUE(daemon->running());
}

TEST_F(Daemon, SleepAndWakeAreSignalled) {
  Events events;
  auto subscription = machine::current()->subscribe(std::ref(events));
  ASSERT_TRUE(subscription);
  ASSERT_EQ(simmacCommand({"sleep"}).status, 0);
  ASSERT_EQ(simmacCommand({"wake"}).status, 0);
  // Waiting for didWake alone is enough, because willSleep has to come before it; the order is
  // checked next.
  ASSERT_TRUE(eventually([&] { return events.saw(machine::Event::didWake); }));
  const auto all = events.all();
  // A missing willSleep gives the index all.size(), which is not less than the index of didWake,
  // so the check fails in that case too.
  EXPECT_LT(std::find(all.begin(), all.end(), machine::Event::willSleep) - all.begin(),
            std::find(all.begin(), all.end(), machine::Event::didWake) - all.begin());
  // A second wake is answered with a message, since the Mac is already awake.
  EXPECT_TRUE(simmacCommand({"wake"}).says("already awake"));
}

TEST_F(Daemon, TheClockRunsAtTheSpeedSet) {
  // Only on battery does the charge fall, so the adapter is unplugged first.
  ASSERT_EQ(simmacCommand({"adapter", "off"}).status, 0);
  // At speed 20000, simulated time runs fast enough for the capacity to drop below 79 within the
  // polling time of eventually.
  ASSERT_EQ(simmacCommand({"speed", "20000"}).status, 0);
  EXPECT_TRUE(eventually([] {
    auto info = iokit::copyPowerSourcesInfo();
    return info && iokit::getPowerSourceDescription(*info, 0)->getInteger("Current Capacity") < 79;
  }));
}

TEST_F(Daemon, OnlyRootWritesTheSMC) {
  // An unprivileged user may read an SMC key but not write it.
  const uid_t nobody = testsupport::unprivilegedUid();
  const Result refused = simmacCommand({"smc", "write", "CH0C", "01"}, nobody);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.says("not privileged")) << refused.output;
  const Result read = simmacCommand({"smc", "read", "CH0C"}, nobody);
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_TRUE(read.says("CH0C: 00")) << read.output;

  const Result written = simmacCommand({"smc", "write", "CH0C", "01"});
  EXPECT_EQ(written.status, 0) << written.output;
  // The write by root is seen both by the SMC client in this process and by the unprivileged
  // reader below.
  EXPECT_EQ(smcclient::read("CH0C", 1).bytes(1), std::vector<uint8_t>{1});
  EXPECT_TRUE(simmacCommand({"smc", "read", "CH0C"}, nobody).says("CH0C: 01"));
}

// The privileged services run anything as root once the administrator
// allows, so they serve root and the run's user alone, as the bus knows them.
TEST_F(Daemon, PrivilegedServicesServeOnlyRootAndTheRunsUser) {
  // This uid becomes the run's user, passed to the daemon as --user.
  const uid_t runUser = testsupport::unprivilegedUid();
  // Another account of the machine (the bus admits only accounts it can look up).
  const passwd* other = getpwnam("daemon");
  ASSERT_NE(other, nullptr);
  // stranger is a real account that is neither root nor the run's user.
  const uid_t stranger = other->pw_uid;
  // start ends the daemon from SetUp and serves anew with the run's user set.
  start("macbook-air-m2", {"--user", std::to_string(runUser)});
  const fs::path marker = root / "ran-as";
  const fs::path script = root / "script.sh";
  {
    // The script appends the uid it runs under to the marker file; the inner scope closes the
    // stream before the file is made executable and run.
    std::ofstream out(script);
    out << "#!/bin/sh\nid -u >> '" << marker.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // Each entry is a method name and its gdbus arguments; the dotted ones go to the control
  // interface, as privilegedCall shows.
  const std::vector<std::vector<std::string>> calls{
      {"RunScript", script.string()},
      {"CreateAuthorization", "[]", "0"},
      {"JobBless", "0", "de.quorvantis.kalvento.helper", "1"},
      // What the services decide: the administrator's dialog and answer.
      {"RegisterAuthenticationAgent", "/agent"},
      {"Control.SetAuthorizationAllowed", "true"},
      {"Control.SetAuthorizationAnswer", "allow"},
  };
  auto call = [&](const std::vector<std::string>& method, std::optional<uid_t> uid) {
    return privilegedCall(bus.address(), method, uid);
  };
  // Every method, even the control ones, refuses the stranger, and the error names both the
  // allowed uid and the caller's uid.
  for (const auto& method : calls) {
    const Result refused = call(method, stranger);
    EXPECT_NE(refused.status, 0) << method[0];
    EXPECT_TRUE(refused.says("AccessDenied")) << method[0] << ": " << refused.output;
    EXPECT_TRUE(
        refused.says("serve only root and uid " + std::to_string(runUser) + ", not uid " + std::to_string(stranger)))
        << refused.output;
  }
  // The stranger's RunScript did not run the script.
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& method : calls) {
    // Each call is made once as the run's user and once with no uid, that is, as the test's own
    // user.
    for (std::optional<uid_t> uid : {std::optional<uid_t>(runUser), std::optional<uid_t>()}) {
      const Result served = call(method, uid);
      EXPECT_FALSE(served.says("AccessDenied")) << method[0] << ": " << served.output;
    }
  }
  // RunScript was served twice, once for the run's user and once for root, and both lines read 0,
  // so the script ran as root both times.
  EXPECT_EQ(readFile(marker), "0\n0\n");
}

// An authentication agent in this process: the object simmac asks, with the
// questions it got and the answer it gives.
class FakeAgent {
 public:
  // One BeginAuthentication call as it arrived; the fields follow the method signature "tsuuass",
  // after the leading id, which is read and dropped.
  struct Question {
    std::string program;
    uint32_t pid = 0, uid = 0;
    std::vector<std::string> rights;
    std::string script;
  };
  // Without an answer to give it never answers.
  explicit FakeAgent(const std::string& address, std::optional<bool> allows) : _allows(allows) {
    // The agent uses its own connection to the private bus; destroying the agent closes it, which
    // is how the tests make an agent leave.
    _connection = sdbus::createSessionBusConnectionWithAddress(address);
    _object = sdbus::createObject(*_connection, "/agent");
    _object->registerMethod(
        simmac::bus::kAgentInterface, "BeginAuthentication", "tsuuass", "b", [this](sdbus::MethodCall call) {
          uint64_t id = 0;
          Question question;
          call >> id >> question.program >> question.pid >> question.uid >> question.rights >> question.script;
          {
            std::lock_guard lock(_mutex);
            _questions.push_back(question);
          }
          // With no answer set, the call is left without a reply, so simmac's dialog stays open;
          // AnAgentThatLeavesRefusesAtOnce depends on that.
          if (!_allows) return;
          auto reply = call.createReply();
          reply << *_allows;
          reply.send();
        });
    _object->finishRegistration();
    // From here on, calls are handled on the connection's own thread, which is why the questions
    // are guarded by the mutex.
    _connection->enterEventLoopAsync();
    // The agent registers itself only after its object is complete, so simmac can call back as
    // soon as registration is accepted.
    auto simmac = sdbus::createProxy(*_connection, simmac::bus::kBusName, simmac::bus::kObjectPath);
    simmac->callMethod("RegisterAuthenticationAgent")
        .onInterface(simmac::bus::kPrivilegedInterface)
        .withArguments(sdbus::ObjectPath("/agent"));
  }
  std::vector<Question> questions() const {
    std::lock_guard lock(_mutex);
    return _questions;
  }

 private:
  const std::optional<bool> _allows;
  mutable std::mutex _mutex;
  std::vector<Question> _questions;
  // Declared before _object, so the object is destroyed first and the connection, with its
  // event-loop thread, after it; _questions and _mutex outlive both.
  std::unique_ptr<sdbus::IConnection> _connection;
  std::unique_ptr<sdbus::IObject> _object;
};

// How gdbus prints these bytes inside a byte array (the error information
// of RunScript is a binary property list).
std::string gdbusBytes(std::string_view text) {
  // Each byte becomes two hex digits after "0x", separated by ", "; "Us" becomes "0x55, 0x73". The
  // 8-byte buffer fits the longest piece, ", 0xff", with its terminating zero.
  std::string out;
  char hex[8];
  for (unsigned char c : text) {
    std::snprintf(hex, sizeof hex, "%s0x%02x", out.empty() ? "" : ", ", c);
    out += hex;
  }
  return out;
}

// With the answer "ask", the registered agent decides each request for
// rights and each script; a set answer or a request that asks for nothing
// leaves it out; without an agent nobody is there to allow.
TEST_F(Daemon, TheAdministratorIsAskedThroughTheAgent) {
  // The rights list written as gdbus parses an array of strings.
  const std::string bless = "[\"com.apple.ServiceManagement.blesshelper\"]";
  const std::string canceled = gdbusBytes("User canceled.");
  struct Case {
    const char* name;
    const char* answer;
    std::optional<bool> agentAllows;  // absent: no agent
    std::vector<std::string> call;
    std::string says;  // in gdbus's output
    bool asked;
  };
  // The flag "3" makes the request ask for the rights, so an "ask" answer puts the question to the
  // agent; with "0" the rights are only named and nobody is asked. Under a set answer of allow or
  // deny, the agent's own answer is never asked for.
  const std::vector<Case> cases{
      {"the agent allows", "ask", true, {"CreateAuthorization", bless, "3"}, "(0, uint64 ", true},
      {"the agent refuses", "ask", false, {"CreateAuthorization", bless, "3"}, "(-8003, uint64 0)", true},
      {"no agent", "ask", std::nullopt, {"CreateAuthorization", bless, "3"}, "(-8003, uint64 0)", false},
      {"set to allow", "allow", false, {"CreateAuthorization", bless, "3"}, "(0, uint64 ", false},
      {"set to deny", "deny", true, {"CreateAuthorization", bless, "3"}, "(-8003, uint64 0)", false},
      {"rights only named", "ask", false, {"CreateAuthorization", bless, "0"}, "(0, uint64 ", false},
      {"a script refused", "ask", false, {"RunScript", "/nonexistent/script.sh"}, canceled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon is restarted for each case so that no agent or answer from the case before
    // remains.
    start();  // anew: the agent of the case before is gone with its connection
    std::unique_ptr<FakeAgent> agent;
    // A case without agentAllows has no agent at all, which is different from an agent that
    // refuses.
    if (c.agentAllows) agent = std::make_unique<FakeAgent>(bus.address(), *c.agentAllows);
    // The answer is set after the agent has registered, and the status report below must show
    // both.
    ASSERT_EQ(simmacCommand({"auth", c.answer}).status, 0);
    const std::string said = status();
    EXPECT_TRUE(said.find(std::string("authorization: ") + c.answer + "\nagent: " + (agent ? "pid " : "none")) !=
                std::string::npos)
        << said;
    const Result result = privilegedCall(bus.address(), c.call, std::nullopt);
    EXPECT_TRUE(result.says(c.says)) << result.output;
    const auto questions = agent ? agent->questions() : std::vector<FakeAgent::Question>{};
    // Checked with ASSERT, so questions[0] below exists whenever a question is expected.
    ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
    if (!c.asked) continue;
    EXPECT_EQ(questions[0].program, "/usr/bin/gdbus");
    // gdbus runs without a uid, as this process's user, so the question names uid 0 and gdbus as
    // the program.
    EXPECT_EQ(questions[0].uid, 0u);
    EXPECT_NE(questions[0].pid, 0u);
    if (c.call[0] == "RunScript") {
      EXPECT_EQ(questions[0].script, c.call[1]);
      // A script question carries the script path and no rights; a rights question carries the
      // single right requested.
      EXPECT_TRUE(questions[0].rights.empty());
    } else {
      EXPECT_EQ(questions[0].rights, std::vector<std::string>{"com.apple.ServiceManagement.blesshelper"});
    }
  }
}

// An agent that goes away while its dialog is up refuses at once: the caller
// does not wait out its time-out.
TEST_F(Daemon, AnAgentThatLeavesRefusesAtOnce) {
  // This agent never answers, so its dialog stays open until the agent goes away.
  auto agent = std::make_unique<FakeAgent>(bus.address(), std::nullopt);
  ASSERT_EQ(simmacCommand({"auth", "ask"}).status, 0);
  TempDir dir("simmac-agent-leaves");
  // gdbus is started and not waited for yet, so the agent can be removed while the call is still
  // pending.
  Process asking(
      {.args = {"/usr/bin/gdbus", "call", "--address=" + bus.address(), std::string("--dest=") + simmac::bus::kBusName,
                std::string("--object-path=") + simmac::bus::kObjectPath,
                std::string("--method=") + simmac::bus::kPrivilegedInterface + ".CreateAuthorization",
                "[\"com.apple.ServiceManagement.blesshelper\"]", "3"},
       .output = dir / "out"});
  // The agent must have received the question before it leaves; otherwise the test would not be
  // about a dialog that is open.
  ASSERT_TRUE(eventually([&] { return agent->questions().size() == 1; }));
  agent.reset();
  // gdbus returns well before its time-out, with the refusal, once the agent's connection is gone.
  EXPECT_EQ(asking.wait(20s), 0);
  EXPECT_NE(readFile(dir / "out").find("(-8003, uint64 0)"), std::string::npos) << readFile(dir / "out");
  // simmac has also noticed the departure and no longer reports an agent.
  EXPECT_NE(status().find("agent: none"), std::string::npos);
}

TEST_F(Daemon, PrivilegedServicesWithoutARunUserServeOnlyRoot) {
  // SetUp starts the daemon without --user, so no uid except root is served.
  const Result refused =
      privilegedCall(bus.address(), {"CreateAuthorization", "[]", "0"}, testsupport::unprivilegedUid());
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(refused.says("serve only root, not uid")) << refused.output;
}

TEST_F(Daemon, AnSMCConnectionIsItsOpenersOnly) {
  auto mac = machine::current();
  uint32_t connection = 0;
  // The SMC connection belongs to this process.
  ASSERT_EQ(mac->smcOpen(machine::Caller::self(), connection), machine::kSuccess);

  TempDir dir("simmac-other");
  // Another process, under another user, tries a call and a close on the connection number opened
  // above.
  Process other({.args = {SIMMAC_TEST_CLIENT, "smc-write", std::to_string(connection)},
                 .env = {{"KALVENTO_MACHINE", "simmac"}},
                 .uid = testsupport::unprivilegedUid(),
                 .output = dir / "out"});
  ASSERT_EQ(other.wait(30s), 0);
  // The other process prints the status it got for each attempt: not open for the call, bad
  // argument for the close.
  EXPECT_EQ(readFile(dir / "out"),
            "call " + std::to_string(machine::kNotOpen) + " close " + std::to_string(machine::kBadArgument) + "\n");
  // The key kept its value, so the other process's write never arrived.
  EXPECT_EQ(smcclient::read("CH0C", 1).bytes(1), std::vector<uint8_t>{0});
  // The connection is still this process's own and still closes.
  EXPECT_EQ(mac->smcClose(connection), machine::kSuccess);
}

TEST_F(Daemon, AssertionsEndWithTheProcessThatMadeThem) {
  uint32_t mine = 0;
  // This process holds its own assertion the whole time, as a control against the one that is
  // removed.
  ASSERT_EQ(iokit::pmAssertionCreateWithName("PreventUserIdleDisplaySleep", 255, "de.quorvantis.kalvento", mine),
            iokit::kSuccess);
  TempDir dir("simmac-asserter");
  Process asserter({.args = {SIMMAC_TEST_CLIENT, "assert"},
                    .env = {{"KALVENTO_MACHINE", "simmac"}},
                    .uid = testsupport::unprivilegedUid(),
                    .output = dir / "out"});
  const std::string theirs = std::to_string(asserter.pid());
  // pmCopyAssertionsByProcess keys its dictionary by the pid as text.
  auto has = [](const std::string& pid) {
    std::optional<cf::Dictionary> all;
    return iokit::pmCopyAssertionsByProcess(all) == iokit::kSuccess && all->contains(pid);
  };
  // The other process has made its assertion; its output is printed if it never shows up.
  ASSERT_TRUE(eventually([&] { return has(theirs); })) << readFile(dir / "out");
  EXPECT_TRUE(has(std::to_string(getpid())));

  // SIGKILL gives the process no chance to release the assertion, so only its death can end it.
  asserter.kill(SIGKILL);
  ASSERT_TRUE(asserter.wait(5s));
  // The other process's entry goes away, while this process's entry stays until it is released
  // below.
  EXPECT_TRUE(eventually([&] { return !has(theirs); }));
  EXPECT_TRUE(has(std::to_string(getpid())));
  EXPECT_EQ(iokit::pmAssertionRelease(mine), iokit::kSuccess);
}

TEST_F(Daemon, BadBlocksAreAnsweredWithTheirStatus) {
  // A read of a key the Mac lacks is answered with a status in the result, not with a failed call.
  EXPECT_EQ(smcclient::read("ZZZZ").result(), 132);
  EXPECT_EQ(smcclient::read("CH0C", 1).result(), 0);

  auto mac = machine::current();
  uint32_t connection = 0;
  ASSERT_EQ(mac->smcOpen(machine::Caller::self(), connection), machine::kSuccess);
  // truncated is shorter than a whole block; whole and output have the size the SMC expects.
  std::vector<uint8_t> truncated(40, 0), whole(machine::kSMCBlockSize, 0), output(machine::kSMCBlockSize, 0);
  // Every refusal below is a status, not a broken connection: a short block, selector 7, an
  // unknown handle and, after smcClose, a closed handle.
  EXPECT_EQ(mac->smcCall(connection, 2, truncated, output), machine::kBadArgument);
  EXPECT_EQ(mac->smcCall(connection, 7, whole, output), machine::kBadArgument);
  EXPECT_EQ(mac->smcCall(connection + 1000, 2, whole, output), machine::kNotOpen);
  EXPECT_EQ(mac->smcClose(connection), machine::kSuccess);
  EXPECT_EQ(mac->smcCall(connection, 2, whole, output), machine::kNotOpen);
  // "SleepDisabled" given a string instead of a boolean is also refused as a bad argument.
  EXPECT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", "yes"), iokit::kBadArgument);
}

TEST_F(Daemon, GarbageOverTheBusGetsAnError) {
  auto connection = simmac::bus::connect(bus.address());
  auto proxy = sdbus::createProxy(*connection, simmac::bus::kBusName, simmac::bus::kObjectPath);
  const std::string machineInterface = simmac::bus::kMachineInterface;
  const std::string controlInterface = simmac::bus::kControlInterface;
  struct Case {
    std::string interface;
    std::string method;
    std::function<void(sdbus::MethodCall&)> arguments;
    std::string error;
  };
  // Each case sends arguments that do not fit the method, calls a method that does not exist, or,
  // in the last case, sends a well-formed value that the control refuses.
  const std::vector<Case> cases = {
      {machineInterface, "SetSystemPowerSetting",
       [](auto& call) { call << std::string("SleepDisabled") << std::vector<uint8_t>{'b', 'p', 'l', 'i', 's', 't'}; },
       simmac::bus::kInvalidArgs},
      {machineInterface, "SMCCall", [](auto& call) { call << std::string("CH0C"); }, simmac::bus::kInvalidArgs},
      {machineInterface, "SMCOpen", [](auto& call) { call << uint32_t{1}; }, simmac::bus::kInvalidArgs},
      {machineInterface, "Reboot", [](auto&) {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {controlInterface, "SetTemperature",
       [](auto& call) {
         call << std::vector<double>{30, 31};
       },
       simmac::bus::kInvalidArgs},
      {controlInterface, "SetLevel", [](auto& call) { call << 150.0; }, simmac::bus::kControlError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto call = proxy->createMethodCall(c.interface, c.method);
    c.arguments(call);
    try {
      // The time-out is in microseconds, so each call waits at most 5 s.
      proxy->callMethod(call, 5'000'000);
      // Reached only if the call returned normally, which no case should do.
      ADD_FAILURE() << "no error";
    } catch (const sdbus::Error& e) {
      EXPECT_EQ(e.getName(), c.error) << e.getMessage();
    }
  }

  // An answer block asked far too large is refused, not allocated.
  auto open = proxy->createMethodCall(machineInterface, "SMCOpen");
  auto opened = proxy->callMethod(open, 5'000'000);
  int32_t status = -1;
  uint32_t handle = 0;
  opened >> status >> handle;
  ASSERT_EQ(status, machine::kSuccess);
  auto huge = proxy->createMethodCall(machineInterface, "SMCCall");
  // The last argument asks for an answer of 0xFFFFFFFF bytes.
  huge << handle << uint32_t{2} << std::vector<uint8_t>(machine::kSMCBlockSize, 0) << uint32_t{0xFFFFFFFF};
  auto refused = proxy->callMethod(huge, 5'000'000);
  std::vector<uint8_t> output;
  refused >> status >> output;
  // The daemon refuses that size and returns an empty block.
  EXPECT_EQ(status, machine::kBadArgument);
  EXPECT_TRUE(output.empty());

  // After all that, the daemon still runs and still answers a client.
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(machine::current()->architecture(), "arm64");
}

TEST_F(Daemon, ASecondDaemonOnTheSameBusStopsWithAClearError) {
  // The second daemon is started with no root and a different profile; it must give up and leave
  // the first daemon serving.
  const Result second = simmacCommand({"serve", "--profile", "macbook-pro-m4"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.says("is another simmac running?")) << second.output;
  // The first daemon still answers with its own profile's model.
  EXPECT_EQ(machine::current()->modelIdentifier(), "Mac14,2");
}

TEST_F(Daemon, ManyThreadsOfOneClientAllGetAnswers) {
  auto mac = machine::current();
  // 8 threads of 25 rounds each give 200 rounds; every round must pass all five of its checks to
  // count.
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int ok = 0;
        // Odd threads read one key and even threads another, so reads of different keys run at the
        // same time.
        const auto read = smcclient::read(t % 2 ? "CH0C" : "CH0J", 1);
        ok += read.status == iokit::kSuccess && read.result() == 0;
        auto sources = mac->powerSources();
        ok += sources && sources->size() == 1;
        uint32_t id = 0;
        // Each assertion is released by the id it was created with, so no assertions are left
        // behind.
        ok += mac->createAssertion({}, "PreventUserIdleSystemSleep", 255, "thread " + std::to_string(t), id) ==
              machine::kSuccess;
        ok += mac->releaseAssertion({}, id) == machine::kSuccess;
        ok += mac->architecture() == "arm64";
        if (ok == 5) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kRounds);
}

TEST_F(Daemon, ListenersMayCallTheMachine) {
  auto mac = machine::current();
  std::atomic<bool> readOnBattery{false};
  // The listener calls back into the client from inside the event callback; the test passes only
  // if that call gets its answer.
  auto subscription = mac->subscribe([&](machine::Event event) {
    if (event != machine::Event::powerSourcesChanged) return;
    auto sources = mac->powerSources();
    if (sources && (*sources)[0].asDictionary()->getString("Power Source State") == "Battery Power") {
      readOnBattery = true;
    }
  });
  ASSERT_TRUE(subscription);
  ASSERT_EQ(simmacCommand({"adapter", "off"}).status, 0);
  EXPECT_TRUE(eventually([&] { return readOnBattery.load(); }));
}

TEST_F(Daemon, AStuckDaemonCostsACallItsTimeOutOnly) {
  // A client with a 200 ms time-out of its own.
  MachineClient mac(bus.address(), 200ms);
  ASSERT_EQ(mac.architecture(), "arm64");
  // SIGSTOP freezes the daemon without closing its bus connection, so every call below can only
  // end by timing out.
  daemon->kill(SIGSTOP);
  uint32_t connection = 0;
  // Each call fails in its own way and returns: a status, no sources, no subscription.
  EXPECT_EQ(mac.smcOpen({}, connection), machine::kNotResponding);
  EXPECT_FALSE(mac.powerSources());
  EXPECT_FALSE(mac.subscribe([](machine::Event) {}));
  daemon->kill(SIGCONT);
  // After SIGCONT the daemon may still be answering calls that timed out, so a correct answer is
  // waited for.
  EXPECT_TRUE(eventually([&] { return mac.architecture() == "arm64"; }));
}

TEST_F(Daemon, ClientsCarryOnAcrossARestart) {
  auto mac = machine::current();
  Events events;
  auto subscription = mac->subscribe(std::ref(events));
  ASSERT_TRUE(subscription);
  // With no daemon, a call finds nobody and returns nothing.
  daemon.reset();
  EXPECT_FALSE(mac->powerSources());
  // A new daemon with a different profile; the same client must reach it, both for calls and for
  // events.
  start("macbook-pro-m4");
  EXPECT_EQ(mac->modelIdentifier(), "Mac16,1");
  ASSERT_EQ(simmacCommand({"sleep"}).status, 0);
  // The subscription made before the restart still delivers events from the new daemon.
  EXPECT_TRUE(eventually([&] { return events.saw(machine::Event::willSleep); }));
}

// A process's handles share one connection of the daemon: closing one leaves
// the others, and a daemon that lost the connection (restarted) gets a new one.
TEST_F(Daemon, SMCHandlesShareOneDaemonConnection) {
  auto mac = machine::current();
  uint32_t first = 0, second = 0;
  ASSERT_EQ(mac->smcOpen(machine::Caller::self(), first), machine::kSuccess);
  ASSERT_EQ(mac->smcOpen(machine::Caller::self(), second), machine::kSuccess);
  // Each open gives its own handle.
  EXPECT_NE(first, second);
  std::vector<uint8_t> whole(machine::kSMCBlockSize, 0), output(machine::kSMCBlockSize, 0);
  EXPECT_EQ(mac->smcClose(first), machine::kSuccess);
  // A second close of the same handle is a bad argument, while a call on it is not open.
  EXPECT_EQ(mac->smcClose(first), machine::kBadArgument);
  EXPECT_EQ(mac->smcCall(first, 2, whole, output), machine::kNotOpen);
  // Whatever the other handle's call returns is kept to compare after the restart.
  const machine::Status answer = mac->smcCall(second, 2, whole, output);
  EXPECT_NE(answer, machine::kNotOpen);

  // The daemon is restarted without the client, which must open a new daemon connection behind the
  // same handle and get the same answer.
  daemon.reset();
  start();
  EXPECT_EQ(mac->smcCall(second, 2, whole, output), answer);
  EXPECT_EQ(mac->smcClose(second), machine::kSuccess);
}

// The registry's entries do not change while a daemon serves: a client asks
// once per name and daemon, and asks a new daemon again.
TEST_F(Daemon, RegistryEntriesAreAskedOncePerDaemon) {
  MachineClient mac(bus.address(), 200ms);
  // The client keeps answers while it watches the daemon's name.
  ASSERT_TRUE(mac.subscribe([](machine::Event) {}));
  ASSERT_TRUE(mac.hasRegistryEntry("AppleSmartBattery"));
  daemon->kill(SIGSTOP);
  // The daemon is stopped, yet the answer comes, so it came from what the client kept.
  EXPECT_TRUE(mac.hasRegistryEntry("AppleSmartBattery"));
  daemon->kill(SIGCONT);

  daemon.reset();
  start("mac-mini-m2");
  // The mac-mini-m2 profile has no battery, so the answer changes once the client has asked the
  // new daemon.
  EXPECT_TRUE(eventually([&] { return !mac.hasRegistryEntry("AppleSmartBattery"); }));
  EXPECT_TRUE(mac.hasRegistryEntry("AppleSMC"));
}

// --- without a daemon -------------------------------------------------------------------

TEST(SimmacCommandLine, UsageErrorsExitWithTwo) {
  // Each case fails while the command line is parsed: exit status 2, a message, and the usage
  // text.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"status", "now"}, "unexpected \"now\""},
      {{"adapter"}, "missing argument"},
      {{"adapter", "maybe"}, "adapter takes on|off"},
      {{"level", "high"}, "the level must be a number"},
      {{"level", "79%"}, "the level must be a number"},
      {{"level", "nan"}, "the level must be a number"},
      {{"temperature", "warm"}, "the temperature must be a number"},
      {{"lid", "ajar"}, "lid takes open|close"},
      {{"auth", "maybe"}, "auth takes allow|deny|ask, not \"maybe\""},
      {{"speed"}, "missing argument"},
      {{"smc"}, "smc: read KEY or write KEY HEX"},
      {{"smc", "erase", "CH0C"}, "smc takes read|write"},
      {{"smc", "read", "CH0"}, "four characters"},
      {{"smc", "read", "CH0C", "extra"}, "smc read takes one key"},
      {{"smc", "write", "CH0C"}, "a key and a hex value"},
      {{"smc", "write", "CH0C", "0"}, "1 to 32 bytes"},
      {{"smc", "write", "CH0C", "zz"}, "\"zz\" is not hex"},
      {{"serve"}, "--profile is required"},
      {{"serve", "--profile"}, "--profile needs a value"},
      {{"serve", "--profile", "macbook-air-m2", "--colour", "red"}, "unknown option \"--colour\""},
      {{"serve", "--profile", "macbook-air-m2", "--user", "no such user"}, "--user: no user \"no such user\""},
      {{"serve", "--profile", "macbook-air-m2", "--speed", "fast"}, "--speed must be a number"},
  };
  for (const Case& c : cases) {
    // The first case has no arguments, so args[0] is not read for it.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const Result result = simmacCommand(c.args);
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_TRUE(result.says(c.message)) << result.output;
    EXPECT_TRUE(result.says("usage: simmac <command>")) << result.output;
  }
  // help is not an error and exits with 0.
  EXPECT_EQ(simmacCommand({"help"}).status, 0);
}

TEST(SimmacCommandLine, AnUnreachableDaemonIsReportedClearly) {
  {
    // The bus lives only in this block; with no simmac on it, the bus answers ServiceUnknown.
    testsupport::PrivateBus bus;  // without a simmac on it
    const Result result = simmacCommand({"status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.says("cannot reach the simulated Mac")) << result.output;
    EXPECT_TRUE(result.says("ServiceUnknown")) << result.output;
    EXPECT_EQ(simmacCommand({"smc", "read", "CH0C"}).status, 1);
  }
  // The second case has no bus at all; the variable is unset again right after the command so it
  // does not reach later tests.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const Result result = simmacCommand({"adapter", "off"});
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.says("cannot reach the simulated Mac")) << result.output;
  EXPECT_TRUE(result.says("no bus there")) << result.output;
}

TEST(SimmacClient, AnUnreachableDaemonAnswersStatusesAndAbsence) {
  testsupport::PrivateBus bus;
  // One bus with nobody on it and one path with no bus; the client must answer the same way for
  // both.
  for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent/bus")}) {
    SCOPED_TRACE(address);
    MachineClient mac(address);
    // connection and id start at 1, and must be reset to 0 on failure.
    uint32_t connection = 1;
    EXPECT_EQ(mac.smcOpen({}, connection), machine::kNotResponding);
    EXPECT_EQ(connection, 0u);
    std::vector<uint8_t> block(machine::kSMCBlockSize);
    EXPECT_EQ(mac.smcCall(1, 2, block, block), machine::kNotResponding);
    EXPECT_FALSE(mac.powerSources());
    EXPECT_FALSE(mac.registryProperties("AppleSmartBattery"));
    EXPECT_FALSE(mac.assertionsByProcess());
    EXPECT_FALSE(mac.subscribe([](machine::Event) {}));
    EXPECT_FALSE(mac.hasRegistryEntry("AppleSMC"));
    // Each call reports its own absence: a status, an empty optional, an empty string or an empty
    // map.
    EXPECT_EQ(mac.architecture(), "");
    EXPECT_EQ(mac.setSystemPowerSetting({}, "SleepDisabled", true), machine::kNotResponding);
    EXPECT_TRUE(mac.systemPowerSettings().empty());
    uint32_t id = 1;
    EXPECT_EQ(mac.createAssertion({}, "PreventUserIdleSystemSleep", 255, "x", id), machine::kNotResponding);
    EXPECT_EQ(id, 0u);
  }
}

// A bus that takes the connection but never answers costs a call its
// time-out, as a stuck daemon does.
TEST(SimmacClient, ASilentBusCostsACallItsTimeOutOnly) {
  // A bus that accepts the connection and never replies.
  testsupport::SilentBus silent;
  auto mac = std::make_unique<MachineClient>(silent.address(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mac->powerSources());
  // With a 200 ms time-out, the call must end well under 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The client's bus thread still waits for the bus; this ends that.
  silent.close();
  mac.reset();
}

TEST(SimmacStart, AProfileThatCannotBeUsedStopsTheStart) {
  TempDir dir("simmac-profiles");
  // Neither file is a usable profile: one does not parse and the other is an empty dictionary.
  std::ofstream(dir / "garbage.plist") << "this is not a property list";
  std::ofstream(dir / "empty.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
  struct Case {
    std::string profile;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "garbage.plist").string(), "garbage.plist"},
      {(dir / "empty.plist").string(), "empty.plist"},
      {"no-such-mac", "no profile named \"no-such-mac\""},
  };
  // A bus is present, so the refusal checked is the profile's.
  testsupport::PrivateBus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // Each refusal exits with 1 and names the file or profile it could not use.
    const Result result = simmacCommand({"serve", "--profile", c.profile});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.says(c.message)) << result.output;
  }
}
