/*
 * Tests the helper's system-sleep and display-sleep operations on a simulated Mac. Each test
 * builds a fresh OnMac, drives the helper through wrappers that collect its single reply, and then
 * checks the simulated power settings, the assertion list, the count of power-setting calls and
 * the captured log. System sleep is tested for repeated calls, failures and concurrent callers.
 * Display sleep is tested for how assertions are created, released and found by name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/iokit/iokit.h"
#include "qn-utilities/QNUtilities.h"
#include "tests/de_quorvantis_kalvento_helper/helper_support.h"

namespace {

using namespace helpertest;
using namespace helpertest::profiles;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using Error = RemoteHelper::Error;

constexpr const char* kName = "de.quorvantis.kalvento";
constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";

// Every test starts as a freshly started helper: system sleep not prevented
// by this process.
class Sleep : public testing::Test {
 protected:
  // The order matters here: startAsAFreshHelper installs and then clears a machine of its own, so
  // it must run before OnMac makes its simulated Mac current.
  void SetUp() override {
    startAsAFreshHelper();
    on = std::make_unique<OnMac>(kAppleSiliconV1);
  }

  // Reads the simulated Mac's setting directly rather than asking the helper; a missing key counts
  // as sleep allowed.
  bool sleepDisabled() const { return on->mac->systemPowerSettings().getBool("SleepDisabled").value_or(false); }
  bool systemSleepPrevented() {
    return boolReply([&](auto reply) { on->helper->isSystemSleepPrevented(reply); });
  }
  bool displaySleepPrevented() {
    return boolReply([&](auto reply) { on->helper->isDisplaySleepPrevented(reply); });
  }
  // An Error reply is std::nullopt on success, which is why the tests compare against nullopt.
  Error preventSystemSleep() {
    return errorReply([&](auto reply) { on->helper->preventSystemSleep(reply); });
  }
  Error allowSystemSleep() {
    return errorReply([&](auto reply) { on->helper->allowSystemSleep(reply); });
  }
  Error preventDisplaySleep() {
    return errorReply([&](auto reply) { on->helper->preventDisplaySleep(reply); });
  }
  Error allowDisplaySleep() {
    return errorReply([&](auto reply) { on->helper->allowDisplaySleep(reply); });
  }
  std::vector<simmac::Assertion> assertions() const { return on->mac->snapshot().assertions; }
  // An assertion that another process holds.
  uint32_t assertionOf(pid_t pid, const std::string& name) {
    uint32_t id = 0;
    EXPECT_EQ(on->mac->createAssertion({0, pid}, kDisplaySleep, 255, name, id), platform::machine::kSuccess);
    return id;
  }

  std::unique_ptr<OnMac> on;
};

// --- system sleep ------------------------------------------------------------------

TEST_F(Sleep, PreventTwiceSetsTheSettingOnceAndLogsOnceThenAllowSwitchesItBack) {
  // A second prevent or allow changes nothing and logs nothing, so the call count only goes to 1
  // and then 2; clearing the log does not reset the count.
  EXPECT_FALSE(systemSleepPrevented());
  EXPECT_EQ(preventSystemSleep(), std::nullopt);
  EXPECT_EQ(preventSystemSleep(), std::nullopt);
  EXPECT_EQ(on->machine->powerSettingCalls, 1);
  EXPECT_TRUE(sleepDisabled());
  EXPECT_TRUE(systemSleepPrevented());
  EXPECT_THAT(on->log.lines(), ElementsAre("Info: Preventing system wide sleep"));

  on->log.clear();
  EXPECT_EQ(allowSystemSleep(), std::nullopt);
  EXPECT_EQ(allowSystemSleep(), std::nullopt);
  EXPECT_EQ(on->machine->powerSettingCalls, 2);
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(systemSleepPrevented());
  EXPECT_THAT(on->log.lines(), ElementsAre("Info: Allowing system wide sleep"));
}

TEST_F(Sleep, AllowInAFreshHelperLeavesASettingItDidNotMakeAlone) {
  // The setting is turned on without the helper, so the helper does not count sleep as prevented
  // by itself and its allow leaves the setting alone. The counter is reset so the later check sees
  // only the helper's calls.
  ASSERT_EQ(platform::iokit::pmSetSystemPowerSetting("SleepDisabled", true), platform::iokit::kSuccess);
  on->machine->powerSettingCalls = 0;
  EXPECT_FALSE(systemSleepPrevented());
  EXPECT_EQ(allowSystemSleep(), std::nullopt);
  EXPECT_EQ(on->machine->powerSettingCalls, 0);
  EXPECT_TRUE(sleepDisabled());
  EXPECT_THAT(on->log.lines(), IsEmpty());
}

TEST_F(Sleep, AFailedPreventAnswersTheErrorAndLeavesSleepAllowed) {
  // The fault makes every power-setting change fail, so the prevent reaches the error path without
  // logging.
  on->mac->setFaults({.powerSettingFails = true});
  const Error error = preventSystemSleep();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, MatchesRegex(helperError("Error\\. Failed to disable system wide sleep\\.")));
  EXPECT_FALSE(systemSleepPrevented());
  EXPECT_FALSE(sleepDisabled());
  EXPECT_THAT(on->log.lines(), IsEmpty());

  // Nothing was retried behind the caller's back; the next call tries again.
  on->mac->setFaults({});
  EXPECT_EQ(preventSystemSleep(), std::nullopt);
  EXPECT_TRUE(sleepDisabled());
}

// The failed allow answers the same "disable" message as a failed prevent, and the state is left
// as prevented.
TEST_F(Sleep, AFailedAllowAnswersTheSameTextAndKeepsSleepPrevented) {
  ASSERT_EQ(preventSystemSleep(), std::nullopt);
  on->log.clear();
  on->mac->setFaults({.powerSettingFails = true});
  const Error error = allowSystemSleep();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, MatchesRegex(helperError("Error\\. Failed to disable system wide sleep\\.")));
  EXPECT_TRUE(systemSleepPrevented());
  EXPECT_TRUE(sleepDisabled());
  EXPECT_THAT(on->log.lines(), IsEmpty());

  on->mac->setFaults({});
  EXPECT_EQ(allowSystemSleep(), std::nullopt);
  EXPECT_FALSE(sleepDisabled());
}

TEST_F(Sleep, ConcurrentCallersChangeTheSettingOnceEachWay) {
  // Runs call 50 times on each of 8 threads and counts the true results, so 400 means every call
  // succeeded. The calls go to QNUtilities directly, bypassing the helper.
  auto everyThread = [](const std::function<bool()>& call) {
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) succeeded += call();
      });
    }
    for (auto& thread : threads) thread.join();
    return succeeded.load();
  };
  EXPECT_EQ(everyThread([] { return QNUtilities::preventSystemWideSleep(); }), 400);
  EXPECT_EQ(on->machine->powerSettingCalls, 1);
  EXPECT_TRUE(sleepDisabled());
  EXPECT_EQ(everyThread([] { return QNUtilities::allowSystemWideSleep(); }), 400);
  EXPECT_EQ(on->machine->powerSettingCalls, 2);
  EXPECT_FALSE(sleepDisabled());
}

// Each change is logged once, and the lines come in the order of the changes:
// one "Preventing" after the other would tell of a change that never was.
TEST_F(Sleep, ConcurrentOperationsLogOneLinePerChangeInTheOrderOfTheChanges) {
  // pick(t, i) chooses the operation for the i-th call of thread t, and any non-empty Error counts
  // as a failure.
  auto everyThread = [&](auto pick) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) failed += pick(t, i)().has_value();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
  };
  const std::function<Error()> prevent = [this] { return preventSystemSleep(); };
  const std::function<Error()> allow = [this] { return allowSystemSleep(); };

  everyThread([&](int, int) { return prevent; });
  EXPECT_EQ(on->machine->powerSettingCalls, 1);
  EXPECT_THAT(on->log.lines(), ElementsAre("Info: Preventing system wide sleep"));
  everyThread([&](int, int) { return allow; });
  EXPECT_EQ(on->machine->powerSettingCalls, 2);
  EXPECT_THAT(on->log.lines(), ElementsAre("Info: Preventing system wide sleep", "Info: Allowing system wide sleep"));

  on->log.clear();
  // Resetting the count makes the number of setting changes comparable with the number of log
  // lines.
  on->machine->powerSettingCalls = 0;
  // An odd t + i picks prevent and an even one picks allow, so thread 0 starts with allow and
  // thread 1 with prevent. Since sleep starts allowed here, the changes must alternate beginning
  // with a prevent, so even lines read "Preventing".
  everyThread([&](int t, int i) { return (t + i) % 2 ? prevent : allow; });
  const std::vector<std::string> lines = on->log.lines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(on->machine->powerSettingCalls.load()));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 ? "Info: Allowing system wide sleep" : "Info: Preventing system wide sleep") << i;
  }
  // An odd number of changes ends prevented; for example, prevent, allow and prevent leave the
  // setting on.
  EXPECT_EQ(sleepDisabled(), lines.size() % 2 == 1);
  EXPECT_EQ(systemSleepPrevented(), sleepDisabled());
}

// --- display sleep --------------------------------------------------------------------

TEST_F(Sleep, DisplaySleepRoundTrip) {
  EXPECT_FALSE(displaySleepPrevented());
  EXPECT_EQ(preventDisplaySleep(), std::nullopt);
  EXPECT_EQ(preventDisplaySleep(), std::nullopt);
  // Two prevents leave a single assertion, held by this process under kName.
  ASSERT_EQ(assertions().size(), 1u);
  const simmac::Assertion created = assertions()[0];
  EXPECT_EQ(created.pid, getpid());
  EXPECT_EQ(created.type, kDisplaySleep);
  EXPECT_EQ(created.level, 255u);
  EXPECT_EQ(created.name, kName);
  EXPECT_TRUE(displaySleepPrevented());
  const std::string id = std::to_string(created.id);
  EXPECT_THAT(on->log.lines(), ElementsAre("Info: Preventing user idle display sleep. Assertion ID:" + id));

  on->log.clear();
  EXPECT_EQ(allowDisplaySleep(), std::nullopt);
  EXPECT_THAT(assertions(), IsEmpty());
  EXPECT_FALSE(displaySleepPrevented());
  EXPECT_THAT(on->log.lines(), ElementsAre("Info: Allowing user idle display sleep. Released assertion ID:" + id));

  // Allowing again with no assertion held succeeds and logs nothing.
  on->log.clear();
  EXPECT_EQ(allowDisplaySleep(), std::nullopt);
  EXPECT_THAT(on->log.lines(), IsEmpty());
}

// Only the assertion name counts, not the process that holds it. One held by pid 1 under kName
// makes display sleep prevented, so prevent creates none, while a differently named one is
// ignored.
TEST_F(Sleep, AnotherProcesssAssertionByTheNameCountsAndOthersDoNot) {
  assertionOf(1, "com.example.other");
  EXPECT_FALSE(displaySleepPrevented());

  assertionOf(1, kName);
  EXPECT_TRUE(displaySleepPrevented());
  EXPECT_EQ(preventDisplaySleep(), std::nullopt);
  EXPECT_EQ(assertions().size(), 2u) << "no assertion of its own";
  EXPECT_THAT(on->log.lines(), IsEmpty());
}

// Allow tries every assertion under kName in list order. The foreign one fails and is logged, the
// helper's own two are still released, and the error is answered at the end.
TEST_F(Sleep, AFailedReleaseIsLoggedTheRestAreReleasedAndTheErrorAnswered) {
  // Another process's assertion cannot be released by the helper; it comes
  // first in the list (lower process id), the helper's own ones behind it.
  const uint32_t foreign = assertionOf(1, kName);
  uint32_t own1 = 0, own2 = 0;
  // Assertions created through the platform calls belong to this process, so the helper can
  // release them.
  ASSERT_EQ(platform::iokit::pmAssertionCreateWithName(kDisplaySleep, 255, kName, own1), platform::iokit::kSuccess);
  ASSERT_EQ(platform::iokit::pmAssertionCreateWithName(kDisplaySleep, 255, kName, own2), platform::iokit::kSuccess);

  const Error error = allowDisplaySleep();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, MatchesRegex(helperError("Helper IOPM assertion error\\. Failed releasing assertion\\.")));
  EXPECT_THAT(on->log.lines(),
              ElementsAre("\U0001F6D1 Error: Failed releaseing assertion ID:" + std::to_string(foreign),
                          "Info: Allowing user idle display sleep. Released assertion ID:" + std::to_string(own1),
                          "Info: Allowing user idle display sleep. Released assertion ID:" + std::to_string(own2)));
  ASSERT_EQ(assertions().size(), 1u);
  EXPECT_EQ(assertions()[0].id, foreign);
}

TEST_F(Sleep, AFailedCreationAnswersTheError) {
  on->mac->setFaults({.assertionCreateFails = true});
  const Error error = preventDisplaySleep();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, MatchesRegex(helperError("Helper IOPM assertion error\\. Failed to create assertion\\.")));
  EXPECT_FALSE(displaySleepPrevented());
  EXPECT_THAT(on->log.lines(), IsEmpty());
}

// While the list is unavailable, the ID lookup gives nullopt, prevented reads false, and both
// operations fail without creating or releasing anything.
TEST_F(Sleep, WithoutTheAssertionListNothingIsCreatedOrReportedAsReleased) {
  ASSERT_EQ(preventDisplaySleep(), std::nullopt);
  on->mac->setFaults({.assertionsUnavailable = true});
  on->log.clear();

  EXPECT_EQ(Helper::displaySleepAssertionIDs(), std::nullopt);
  EXPECT_FALSE(displaySleepPrevented());
  const std::string unlisted = helperError("Helper IOPM assertion error\\. Failed to list assertions\\.");
  const Error prevent = preventDisplaySleep();
  ASSERT_TRUE(prevent);
  EXPECT_THAT(*prevent, MatchesRegex(unlisted));
  const Error allow = allowDisplaySleep();
  ASSERT_TRUE(allow);
  EXPECT_THAT(*allow, MatchesRegex(unlisted));
  EXPECT_EQ(assertions().size(), 1u);
  EXPECT_THAT(on->log.lines(), IsEmpty());

  // Once the list is back, the assertion held all along is found and released.
  on->mac->setFaults({});
  EXPECT_TRUE(displaySleepPrevented());
  EXPECT_EQ(allowDisplaySleep(), std::nullopt);
  EXPECT_THAT(assertions(), IsEmpty());
}

// A listed entry is kept only when AssertName equals kName exactly and AssertionId is an integer
// from 0 to 4294967295. The type is not checked, since these entries say PreventSystemSleep. Other
// names, the string "9", 4294967296, -1, entries that are not dictionaries or lack a name, and
// non-array values are skipped, and the result follows the process keys 10, 20 and 40.
TEST_F(Sleep, AssertionIDsAreTakenByNameFromEveryProcessAndMalformedEntriesSkipped) {
  using platform::cf::Array;
  using platform::cf::Dictionary;
  auto assertion = [](platform::cf::Value name, platform::cf::Value id) {
    return Dictionary{{"AssertName", std::move(name)}, {"AssertType", "PreventSystemSleep"}, {"AssertionId", id}};
  };
  on->machine->listedAssertions = Dictionary{
      {"10", Array{assertion(kName, 7), assertion("de.quorvantis.kalvento.helper", 8)}},
      {"20", Array{assertion(kName, "9"), assertion(kName, 4294967296LL), assertion(kName, -1), "not a dictionary",
                   Dictionary{{"AssertionId", 10}}, assertion(kName, 4294967295LL)}},
      {"30", "not a list"},
      {"40", Array{assertion(kName, 11)}},
  };
  EXPECT_EQ(Helper::displaySleepAssertionIDs(), (std::vector<uint32_t>{7, 4294967295u, 11}));
}

}  // namespace
