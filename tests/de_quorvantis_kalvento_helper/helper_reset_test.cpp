#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Kalvento-Common/RemoteHelperXPC.h"
#include "de_quorvantis_kalvento_helper/Watchdog.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"
#include "platform/workspace/running_applications.h"
#include "qn-utilities/QNUtilities.h"
#include "tests/de_quorvantis_kalvento_helper/helper_support.h"
#include "tests/support/support.h"

namespace {

using namespace helpertest;
using namespace helpertest::profiles;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::MatchesRegex;
using Bytes = std::vector<uint8_t>;
using Writes = std::vector<simmac::SMCWrite>;

constexpr const char* kApplication = "de.quorvantis.kalvento";
constexpr const char* kInstaller = "de.quorvantis.kalvento.helper.installer";

// Running applications as a test sets them.
class Applications : public platform::workspace::RunningApplications {
 public:
  std::vector<platform::workspace::RunningApplication> runningApplications() override {
    std::lock_guard lock(_mutex);
    ++_scans;
    std::vector<platform::workspace::RunningApplication> list;
    pid_t pid = 100;
    for (const auto& identifier : _identifiers) list.push_back({++pid, identifier, "/Applications/X.app", "x"});
    if (_real) list.push_back(*_real);
    return list;
  }
  void set(std::vector<std::optional<std::string>> identifiers, std::set<size_t> forged = {}) {
    std::lock_guard lock(_mutex);
    _identifiers = std::move(identifiers);
    _forged = std::move(forged);
  }
  // A process that really runs, listed after the made-up ones; genuine while
  // `genuine` says so. Nothing: it has gone from the table.
  void setReal(std::optional<platform::workspace::RunningApplication> real, std::function<bool()> genuine = {}) {
    std::lock_guard lock(_mutex);
    _real = std::move(real);
    _realIsGenuine = std::move(genuine);
  }
  // Every process runs the code its identifier names, except the forged
  // ones (by position).
  bool runsGenuineCode(pid_t pid) {
    std::function<bool()> genuine;
    {
      std::lock_guard lock(_mutex);
      if (!_real || pid != _real->processIdentifier) return !_forged.contains(static_cast<size_t>(pid - 101));
      genuine = _realIsGenuine;
    }
    return genuine && genuine();
  }
  // How often the table was read.
  int scans() {
    std::lock_guard lock(_mutex);
    return _scans;
  }

 private:
  std::mutex _mutex;
  std::vector<std::optional<std::string>> _identifiers;
  std::set<size_t> _forged;
  std::optional<platform::workspace::RunningApplication> _real;
  std::function<bool()> _realIsGenuine;
  int _scans = 0;
};

// Starts each test as a fresh helper process would: sleep not prevented,
// the test's list of running applications.
class Reset : public testing::Test {
 protected:
  void SetUp() override {
    startAsAFreshHelper();
    platform::workspace::setShared(applications);
    // Made-up processes run whatever code the test says.
    setClientCodeCheck([this](const platform::workspace::RunningApplication& application, const std::string&) {
      return applications->runsGenuineCode(application.processIdentifier);
    });
  }
  void TearDown() override {
    setClientCodeCheck(nullptr);
    platform::workspace::setShared(nullptr);
  }

  void use(std::string_view profile) { on = std::make_unique<OnMac>(profile); }

  RemoteHelper::Error resetAll() {
    return errorReply([&](auto reply) { on->helper->resetAll(reply); });
  }
  void preventSystemSleep() {
    ASSERT_EQ(errorReply([&](auto reply) { on->helper->preventSystemSleep(reply); }), std::nullopt);
    on->log.clear();
  }
  bool sleepDisabled() const { return on->mac->systemPowerSettings().getBool("SleepDisabled").value_or(false); }

  std::shared_ptr<Applications> applications = std::make_shared<Applications>();
  std::unique_ptr<OnMac> on;
};

// --- the sequence ---------------------------------------------------------------------

struct Engaged {
  const char* name;
  const char* profile;
  std::vector<std::pair<std::string, Bytes>> before;
  Writes writes;
  std::vector<std::string> log;
};

class ResetSequence : public Reset, public testing::WithParamInterface<Engaged> {};

TEST_P(ResetSequence, ReleasesWhatIsEngagedInOrderAndAllowsSleep) {
  const Engaged& c = GetParam();
  use(c.profile);
  for (const auto& [key, bytes] : c.before) on->set(key, bytes);
  preventSystemSleep();

  EXPECT_EQ(resetAll(), std::nullopt);
  EXPECT_EQ(on->newWrites(), c.writes);
  std::vector<std::string> log = c.log;
  log.push_back("Info: Allowing system wide sleep");
  EXPECT_THAT(on->log.lines(), ElementsAreArray(log));
  EXPECT_FALSE(QNUtilities::systemWideSleepPrevented());
  EXPECT_FALSE(sleepDisabled());
}

const std::vector<std::string> kAllSteps = {"Info: Reconnected power adapter virtually", "Info: Charging enabled",
                                            "Info: MagSafe LED Mode set: 4"};

INSTANTIATE_TEST_SUITE_P(
    Profiles, ResetSequence,
    testing::Values(
        Engaged{"AppleSiliconV1AllEngaged",
                kAppleSiliconV1,
                {{"CH0J", {1}}, {"CH0C", {1}}, {"ACLC", {6}}},
                {{"CH0J", {0}}, {"CH0C", {0}}, {"ACLC", {4}}},
                kAllSteps},
        Engaged{"AppleSiliconV2AllEngaged",
                kAppleSiliconV2,
                {{"CHIE", {8}}, {"CHTE", {0, 0, 1, 0}}, {"ACLC", {1}}},
                {{"CHIE", {0}}, {"CHTE", {0, 0, 0, 0}}, {"ACLC", {4}}},
                kAllSteps},
        Engaged{
            "AppleSiliconV1NothingEngaged", kAppleSiliconV1, {}, {{"ACLC", {4}}}, {"Info: MagSafe LED Mode set: 4"}},
        Engaged{"IntelLimited", kIntel, {{"BCLM", {80}}}, {{"BCLM", {100}}}, {"Info: Charging enabled"}},
        Engaged{"IntelFull", kIntel, {}, {}, {}}, Engaged{"NoChargeKeys", kNoChargeKeys, {}, {}, {}},
        Engaged{"Desktop", kDesktop, {}, {}, {}}),
    [](const testing::TestParamInfo<Engaged>& info) { return std::string(info.param.name); });

TEST_F(Reset, AFailedStepEndsTheSequenceWithItsError) {
  use(kAppleSiliconV1);
  on->set("CH0C", {1});
  preventSystemSleep();
  on->mac->setFaults({.smcOpenFails = true});
  const std::string failed = "The operation couldn\u2019t be completed. (SMCError.failedToOpen)";

  EXPECT_EQ(resetAll(), failed);
  EXPECT_THAT(on->log.lines(), ElementsAre("Error, checking if power adapter is virtually disconnected: " + failed));
  EXPECT_TRUE(QNUtilities::systemWideSleepPrevented()) << "the later steps did not run";
}

TEST_F(Reset, AFailedSleepChangeFailsTheLastStep) {
  use(kAppleSiliconV1);
  preventSystemSleep();
  on->mac->setFaults({.powerSettingFails = true});
  const auto error = resetAll();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, MatchesRegex(helperError("Error\\. Failed to disable system wide sleep\\.")));
  EXPECT_EQ(on->newWrites(), (Writes{{"ACLC", {4}}}));
}

TEST_F(Reset, AStepThatHangsTimesOutWithoutHoldingUpTheCaller) {
  use(kAppleSiliconV1);
  on->set("CH0J", {1});
  on->helper->setResetStepLimit(std::chrono::milliseconds(50));
  on->machine->hold();

  const auto error = resetAll();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, MatchesRegex(helperError("Error\\. Operation timed out\\.")));
  EXPECT_TRUE(on->newWrites().empty());

  // The step that overran finishes on its own once the SMC answers; nothing
  // after it ran.
  on->machine->release();
  EXPECT_TRUE(testsupport::eventually([&] { return on->log.contains("Info: Reconnected power adapter virtually"); }));
  EXPECT_TRUE(testsupport::eventually([&] { return on->mac->smcConnectionStats().openNow == 0; }));
  EXPECT_EQ(on->newWrites(), (Writes{{"CH0J", {0}}}));
}

TEST_F(Reset, EveryStepHasItsOwnTimeLimit) {
  // The steps take 500, 500 and 250 ms: longer than the limit together,
  // well inside it each.
  use(kAppleSiliconV1);
  on->set("CH0J", {1});
  on->set("CH0C", {1});
  on->helper->setResetStepLimit(std::chrono::milliseconds(1000));
  on->machine->smcDelay = std::chrono::milliseconds(250);
  EXPECT_EQ(resetAll(), std::nullopt);
  EXPECT_EQ(on->newWrites(), (Writes{{"CH0J", {0}}, {"CH0C", {0}}, {"ACLC", {4}}}));
}

// The reset waits for its steps on its sender's queue, not on the bus
// thread that reads every client's calls: another client is answered while
// it runs, and the resetting client's own later call comes after it.
TEST_F(Reset, AnotherClientIsAnsweredWhileAResetWaitsForItsSteps) {
  testsupport::PrivateBus bus;
  use(kAppleSiliconV1);
  on->set("CH0J", {1});
  // The first step waits in the SMC until released, within a long limit.
  on->helper->setResetStepLimit(std::chrono::seconds(20));
  on->machine->hold();
  platform::xpc::Listener listener(std::string(remotehelper::kMachServiceName), on->helper->exportedInterface());
  listener.setDelegate([](const platform::xpc::Peer&) { return true; });
  listener.resume();
  // Also when the test fails halfway, before the listener stops.
  struct Release {
    TestMachine& machine;
    ~Release() { machine.release(); }
  } release{*on->machine};

  auto failed = [](const platform::xpc::Error& error) { ADD_FAILURE() << error.description(); };
  RemoteHelperProxy resetting(remotehelper::makeConnection(), failed);
  RemoteHelperProxy other(remotehelper::makeConnection(), failed);
  std::mutex mutex;
  std::vector<std::string> answers;
  auto note = [&](const std::string& answer) {
    std::lock_guard lock(mutex);
    answers.push_back(answer);
  };
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return answers;
  };

  const int smcCallsBefore = on->machine->smcCallsStarted();
  resetting.resetAll([&](RemoteHelper::Error error) { note("reset " + error.value_or("ok")); });
  resetting.helperVersion([&](std::string) { note("resetting client's version"); });
  ASSERT_TRUE(testsupport::eventually([&] { return on->machine->smcCallsStarted() > smcCallsBefore; }));

  const auto asked = std::chrono::steady_clock::now();
  platform::dispatch::Semaphore done;
  std::chrono::steady_clock::duration took{};
  other.isSystemSleepPrevented([&](bool) {
    took = std::chrono::steady_clock::now() - asked;
    note("other client's sleep state");
    done.signal();
  });
  ASSERT_TRUE(done.wait(platform::dispatch::after(std::chrono::seconds(10))));
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_THAT(answered(), ElementsAre("other client's sleep state")) << "the reset is still waiting";

  on->machine->release();
  ASSERT_TRUE(testsupport::eventually([&] { return answered().size() == 3; }, std::chrono::seconds(10)));
  EXPECT_THAT(answered(), ElementsAre("other client's sleep state", "reset ok", "resetting client's version"));
  EXPECT_EQ(on->newWrites(), (Writes{{"CH0J", {0}}, {"ACLC", {4}}}));
}

// --- the watchdog ------------------------------------------------------------------------

// One tick: who runs, and what it should have done.
struct Tick {
  std::vector<std::optional<std::string>> running;
  bool resets;
  bool quits;
};

struct Run {
  const char* name;
  bool seenAtStart;
  std::vector<Tick> ticks;
};

class WatchdogTicks : public Reset, public testing::WithParamInterface<Run> {};

TEST_P(WatchdogTicks, ResetAndQuitAsTheRunningClientsSay) {
  use(kAppleSiliconV1);
  std::vector<int> exits;
  Watchdog watchdog(*on->helper, GetParam().seenAtStart, [&](int status) { exits.push_back(status); });

  int tick = 0;
  for (const Tick& t : GetParam().ticks) {
    SCOPED_TRACE("tick " + std::to_string(++tick));
    applications->set(t.running);
    on->log.clear();
    on->newWrites();
    watchdog.watchdogTick();
    EXPECT_EQ(!on->newWrites().empty(), t.resets) << "the reset always sets the LED";
    if (t.quits) {
      EXPECT_THAT(exits, ElementsAre(0));
      EXPECT_EQ(on->log.lines().back(), "Quit Kalvento Helper.");
      exits.clear();
    } else {
      EXPECT_THAT(exits, IsEmpty());
      EXPECT_EQ(on->log.count("Quit Kalvento Helper."), 0u);
    }
  }
}

const std::optional<std::string> kApp = kApplication;
const std::optional<std::string> kInst = kInstaller;
const std::optional<std::string> kNoIdentifier = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogTicks,
    testing::Values(
        Run{"OnlyTheInstallerThenItQuits", true, {{{kInst}, true, false}, {{kInst}, true, false}, {{}, true, true}}},
        Run{"NeitherEverSeen", false, {{{}, false, false}, {{kNoIdentifier}, false, false}, {{}, false, false}}},
        Run{"InstallerStartsLater", false, {{{}, false, false}, {{kInst}, true, false}, {{}, true, true}}},
        Run{"ApplicationRunsThenQuits",
            false,
            {{{kApp}, false, false}, {{kApp, kInst}, false, false}, {{kNoIdentifier}, true, true}}},
        Run{"ApplicationQuitsWhileTheInstallerRuns",
            true,
            {{{kApp}, false, false}, {{kInst}, true, false}, {{kInst}, true, false}, {{}, true, true}}},
        Run{"IdentifiersMatchExactly",
            false,
            {{{"De.Quorvantis.Kalvento", "de.quorvantis.kalvento.helper", "de.quorvantis.kalvento "}, false, false}}}),
    [](const testing::TestParamInfo<Run>& info) { return std::string(info.param.name); });

TEST_F(Reset, AWatchdogWhoseResetFailsLogsOneErrorPerTickAndKeepsRunning) {
  use(kAppleSiliconV1);
  std::vector<int> exits;
  Watchdog watchdog(*on->helper, true, [&](int status) { exits.push_back(status); });
  on->mac->setFaults({.smcOpenFails = true});
  for (int tick = 1; tick <= 3; ++tick) {
    watchdog.watchdogTick();
    auto lines = on->log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Error: "); }),
              tick);
    EXPECT_THAT(lines, Contains("Error: The operation couldn\u2019t be completed. (SMCError.failedToOpen)"));
  }
  EXPECT_THAT(exits, IsEmpty());

  // Once the SMC answers again, the next tick resets and ends the helper.
  on->mac->setFaults({});
  watchdog.watchdogTick();
  EXPECT_THAT(exits, ElementsAre(0));
}

// An application bundle of the test's own whose program (a copy of
// sleep(1)) runs until it is killed.
struct RunningBundle {
  testsupport::TempDir folder{"kalvento-watched"};
  std::filesystem::path bundle = folder / "Kalvento.app";
  std::filesystem::path resource = bundle / "Contents/Resources/sealed";
  std::unique_ptr<testsupport::Process> process;

  RunningBundle() {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(resource.parent_path());
    std::ofstream(resource) << "as signed";
    std::filesystem::copy_file("/bin/sleep", bundle / "Contents/MacOS/Kalvento");
    process = std::make_unique<testsupport::Process>(
        testsupport::Process::Options{.args = {(bundle / "Contents/MacOS/Kalvento").string(), "1000"}});
    // Started once it runs the bundle's program: until its exec a busy
    // machine may show the test's own program under its pid.
    const auto executable = std::filesystem::canonical(bundle / "Contents/MacOS/Kalvento");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code error;
    while (std::filesystem::read_symlink("/proc/" + std::to_string(process->pid()) + "/exe", error) != executable &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  platform::workspace::RunningApplication application() const {
    return {process->pid(), kApplication, bundle, bundle / "Contents/MacOS/Kalvento"};
  }
  // Genuine while the resource is as it was signed.
  std::function<bool()> seal() const {
    return [resource = resource] { return testsupport::readFile(resource) == "as signed"; };
  }
};

const Watchdog::Timing kShortTicks{std::chrono::milliseconds(50), std::chrono::milliseconds(15)};

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return platform::dispatch::RunLoop::main()->runUntil(done, limit);
}

TEST_F(Reset, WhileTheInstallerRunsTheWatchdogTicksOnTheMainRunLoop) {
  use(kAppleSiliconV1);
  std::vector<int> exits;
  Watchdog watchdog(*on->helper, false, [&](int status) { exits.push_back(status); });
  applications->set({kInst});
  watchdog.start(runningClients(), kShortTicks);
  EXPECT_TRUE(watchdog.clientWasSeen());
  EXPECT_TRUE(watchdog.isTicking());
  EXPECT_TRUE(runMainLoopUntil([&] { return on->log.count("Info: MagSafe LED Mode set: 4") >= 2; }));
  EXPECT_THAT(exits, IsEmpty());
  applications->set({});
  EXPECT_TRUE(runMainLoopUntil([&] { return !exits.empty(); }));
  EXPECT_THAT(exits, ElementsAre(0));
  EXPECT_TRUE(on->log.contains("Quit Kalvento Helper."));
}

// A watchdog started on a Mac with nothing engaged, its exits recorded, and
// an application of the test's own to run.
class Watched : public Reset {
 protected:
  void SetUp() override {
    Reset::SetUp();
    use(kAppleSiliconV1);
  }
  // Started with `app` running as the application, or with nothing running.
  void startWatchdog(bool applicationRuns) {
    if (applicationRuns) applications->setReal(app.application(), app.seal());
    watchdog = std::make_unique<Watchdog>(*on->helper, false, [this](int status) { exits.push_back(status); });
    watchdog->start(runningClients(), kShortTicks);
    platform::dispatch::RunLoop::main()->drain();  // the look once the watches are set
  }
  // The application ends and leaves the process table.
  void endApplication() {
    app.process->kill(SIGKILL);
    app.process->wait(std::chrono::seconds(10));
    applications->setReal(std::nullopt);
  }
  void expectHandedBackAndEnded() {
    EXPECT_TRUE(runMainLoopUntil([&] { return !exits.empty(); }));
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_EQ(on->newWrites(), (Writes{{"ACLC", {4}}}));
    EXPECT_TRUE(on->log.contains("Quit Kalvento Helper."));
  }

  RunningBundle app;
  std::vector<int> exits;
  std::unique_ptr<Watchdog> watchdog;
};

// While the application runs nothing ticks and nothing reads the process
// table: its end is what the watchdog hears, and ticking starts then, so
// the reset comes one interval later.
TEST_F(Watched, TheApplicationsEndIsNoticedWithoutTicks) {
  startWatchdog(true);
  EXPECT_TRUE(watchdog->clientWasSeen());
  EXPECT_TRUE(watchdog->watchesApplication());
  EXPECT_FALSE(watchdog->isTicking());

  const int scans = applications->scans();
  runMainLoopUntil([] { return false; }, std::chrono::milliseconds(400));  // eight intervals
  EXPECT_EQ(applications->scans(), scans);
  EXPECT_TRUE(on->newWrites().empty());
  EXPECT_THAT(exits, IsEmpty());

  endApplication();
  expectHandedBackAndEnded();
}

// A running application whose bundle changes stops counting, though its
// process runs on.
TEST_F(Watched, AChangeToTheRunningApplicationsBundleStopsItCounting) {
  startWatchdog(true);
  ASSERT_TRUE(watchdog->watchesApplication());
  std::ofstream(app.resource, std::ios::app) << " and changed";
  expectHandedBackAndEnded();
  EXPECT_TRUE(app.process->running());
  EXPECT_FALSE(watchdog->watchesApplication());
}

// Started while no client ran, the watchdog neither ticks nor reads the
// process table until a client is admitted; an admitted client of no bundle
// is not looked for.
TEST_F(Watched, AnApplicationIsLookedForWhenAClientIsAdmitted) {
  startWatchdog(false);
  EXPECT_FALSE(watchdog->clientWasSeen());
  EXPECT_FALSE(watchdog->isTicking());

  applications->setReal(app.application(), app.seal());
  const int scans = applications->scans();
  watchdog->clientAdmitted(getpid());
  runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(applications->scans(), scans);
  EXPECT_FALSE(watchdog->clientWasSeen());

  watchdog->clientAdmitted(app.process->pid());
  EXPECT_TRUE(runMainLoopUntil([&] { return watchdog->watchesApplication(); }));
  EXPECT_TRUE(watchdog->clientWasSeen());
  EXPECT_FALSE(watchdog->isTicking());

  endApplication();
  expectHandedBackAndEnded();
}

// An application admitted and gone before the watchdog looked for it (a
// busy machine) has run all the same: the Mac it changed is handed back.
TEST_F(Watched, AnApplicationThatEndsBeforeTheLookStillCounts) {
  startWatchdog(false);
  applications->setReal(app.application(), app.seal());
  watchdog->clientAdmitted(app.process->pid());
  endApplication();
  expectHandedBackAndEnded();
}

struct Interval {
  const char* name;
  const char* value;  // nullptr: not set
  double interval;
  double tolerance;
};

class WatchdogTiming : public testing::TestWithParam<Interval> {};

TEST_P(WatchdogTiming, IsFifteenSecondsUnlessAUsableIntervalIsSet) {
  const char* previous = std::getenv("KALVENTO_HELPER_WATCHDOG_INTERVAL");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  if (GetParam().value) {
    setenv("KALVENTO_HELPER_WATCHDOG_INTERVAL", GetParam().value, 1);
  } else {
    unsetenv("KALVENTO_HELPER_WATCHDOG_INTERVAL");
  }
  const Watchdog::Timing timing = Watchdog::timing();
  EXPECT_DOUBLE_EQ(timing.interval.count(), GetParam().interval);
  EXPECT_DOUBLE_EQ(timing.tolerance.count(), GetParam().tolerance);
  saved ? setenv("KALVENTO_HELPER_WATCHDOG_INTERVAL", saved->c_str(), 1)
        : unsetenv("KALVENTO_HELPER_WATCHDOG_INTERVAL");
}

INSTANTIATE_TEST_SUITE_P(Environment, WatchdogTiming,
                         testing::Values(Interval{"Unset", nullptr, 15, 5}, Interval{"Empty", "", 15, 5},
                                         Interval{"Short", "0.3", 0.3, 0.1}, Interval{"Text", "soon", 15, 5},
                                         Interval{"Trailing", "1s", 15, 5}, Interval{"Zero", "0", 15, 5},
                                         Interval{"Negative", "-1", 15, 5}, Interval{"Long", "60", 15, 5},
                                         Interval{"NotANumber", "nan", 15, 5}),
                         [](const testing::TestParamInfo<Interval>& info) { return std::string(info.param.name); });

// --- which clients run --------------------------------------------------------------------

TEST_F(Reset, RunningClientsAreKnownByTheirExactBundleIdentifier) {
  applications->set({kNoIdentifier, "de.quorvantis.kalvento.helper.installer.old", "De.Quorvantis.Kalvento"});
  EXPECT_FALSE(isApplicationRunning());
  EXPECT_FALSE(isInstallerRunning());
  applications->set({kNoIdentifier, kApp});
  EXPECT_TRUE(isApplicationRunning());
  EXPECT_FALSE(isInstallerRunning());
  applications->set({kInst});
  EXPECT_FALSE(isApplicationRunning());
  EXPECT_TRUE(isInstallerRunning());
}

TEST_F(Reset, OnlyProcessesRunningTheClientsCodeCount) {
  applications->set({kApp, kInst}, {0, 1});
  EXPECT_FALSE(isApplicationRunning());
  EXPECT_FALSE(isInstallerRunning());
  // One genuine process is enough, wherever it stands in the table.
  applications->set({kApp, kInst, kApp}, {0});
  EXPECT_EQ(runningClients().application, true);
  EXPECT_EQ(runningClients().installer, true);
}

}  // namespace
