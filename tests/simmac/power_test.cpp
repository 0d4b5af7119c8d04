/*
 * Exercises the simulated Mac's power management twice over: through the free iokit calls, as a
 * client program would make them, and directly through the SimulatedMac model, checking that both
 * views agree. The fixture builds a Mac from a named profile and installs it as the current
 * machine, so every iokit call in a test acts on the same instance that `mac` points at. TearDown
 * uninstalls it again. Tests turn fault switches on with setFaults to make chosen calls fail, then
 * pass an empty set to turn them all off. Helpers read assertions and the clamshell state back
 * through iokit rather than through the model.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/iokit/iokit.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/support.h"

using namespace platform;
using simmac::SimulatedMac;

namespace {

// An assertion type the model accepts; AssertionCallsFailAsTheSwitchesSay shows that an unknown
// type is refused.
constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";
// Name given to every assertion the tests create; describe() must also print it in the snapshot
// text.
constexpr const char* kName = "de.quorvantis.kalvento";

class Power : public testing::Test {
 protected:
  // Each test starts on a laptop profile, which has a lid; LidIsTheClamshellState depends on that.
  void SetUp() override { use("macbook-air-m2"); }
  // Clears the current machine so that iokit calls made after this test cannot reach its Mac.
  void TearDown() override { machine::setCurrent(nullptr); }

  // Swaps `mac` and the current machine together, so iokit calls and `mac->` calls keep acting on
  // the same instance even when a test changes profile partway through.
  void use(const std::string& profile) {
    mac = SimulatedMac::fromProfile(profile);
    machine::setCurrent(mac);
  }

  // Keys are decimal pid strings and each value is an array of assertion dictionaries. If the copy
  // fails, a test error is recorded and an empty dictionary is returned, so the caller can still
  // go on.
  static cf::Dictionary assertions() {
    std::optional<cf::Dictionary> all;
    EXPECT_EQ(iokit::pmCopyAssertionsByProcess(all), iokit::kSuccess);
    return all.value_or(cf::Dictionary{});
  }

  // Answers nullopt when the root power domain has no AppleClamshellState property, which is how a
  // profile without a lid shows. The registry object is released on both return paths.
  static std::optional<bool> clamshell() {
    iokit::Object root = iokit::registryEntryFromPath("IOPower:/IOPowerConnection/IOPMrootDomain");
    EXPECT_NE(root, 0u);
    auto value = iokit::registryEntryProperty(root, "AppleClamshellState");
    iokit::objectRelease(root);
    if (!value) return std::nullopt;
    return value->asBool();
  }

  std::shared_ptr<SimulatedMac> mac;
};

}  // namespace

TEST_F(Power, SleepDisabledIsRootsToChange) {
  EXPECT_EQ(mac->systemPowerSettings().getBool("SleepDisabled"), false);
  ASSERT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", true), iokit::kSuccess);
  EXPECT_EQ(mac->systemPowerSettings().getBool("SleepDisabled"), true);

  // An explicit identity with test support's unprivileged uid, for calling the model directly;
  // that call gets kNotPrivileged and leaves the value unchanged.
  const machine::Caller user{testsupport::unprivilegedUid(), getpid()};
  EXPECT_EQ(mac->setSystemPowerSetting(user, "SleepDisabled", false), machine::kNotPrivileged);
  EXPECT_EQ(mac->systemPowerSettings().getBool("SleepDisabled"), true);

  // The integer 0 is refused with kBadArgument even though it would read as false: the setting
  // takes only a boolean.
  EXPECT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", 0), iokit::kBadArgument);
  EXPECT_EQ(iokit::pmSetSystemPowerSetting("Sleep Disabled", false), iokit::kBadArgument);
  // While this switch is on, the call fails with kError and the stored value stays true.
  mac->setFaults({.powerSettingFails = true});
  EXPECT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", false), iokit::kError);
  EXPECT_EQ(mac->systemPowerSettings().getBool("SleepDisabled"), true);
  mac->setFaults({});
  EXPECT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", false), iokit::kSuccess);
  // Sleep is possible again only because SleepDisabled is now false; see SleepAndWakeAreAnnounced.
  EXPECT_TRUE(mac->sleep());
}

TEST_F(Power, AssertionsBelongToTheProcessThatMadeThem) {
  uint32_t mine = 0;
  ASSERT_EQ(iokit::pmAssertionCreateWithName(kDisplaySleep, 255, kName, mine), iokit::kSuccess);
  uint32_t theirs = 0;
  // Offsetting the pid by 1000 names a different process. Only the model call uses it, so no such
  // process has to exist.
  const pid_t other = getpid() + 1000;
  ASSERT_EQ(mac->createAssertion({501, other}, kDisplaySleep, 255, kName, theirs), machine::kSuccess);
  EXPECT_NE(mine, theirs);

  cf::Dictionary all = assertions();
  // Only this process's own assertion is listed under its pid; the other pid has its own entry,
  // checked below.
  const cf::Array* own = all.getArray(std::to_string(getpid()));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  const cf::Dictionary& a = *(*own)[0].asDictionary();
  EXPECT_EQ(a.getString("AssertName"), kName);
  EXPECT_EQ(a.getString("AssertType"), kDisplaySleep);
  EXPECT_EQ(a.getInteger("AssertLevel"), 255);
  EXPECT_EQ(a.getInteger("AssertionId"), mine);
  EXPECT_TRUE(all.getArray(std::to_string(other)));

  // Another process's assertion cannot be released from here.
  EXPECT_EQ(iokit::pmAssertionRelease(theirs), iokit::kNotFound);
  EXPECT_EQ(iokit::pmAssertionRelease(mine), iokit::kSuccess);
  EXPECT_EQ(iokit::pmAssertionRelease(mine), iokit::kNotFound);
  // Once a process's last assertion is released, its key disappears rather than being left as an
  // empty array.
  EXPECT_FALSE(assertions().contains(std::to_string(getpid())));

  // Ending the other process drops its assertions, which leaves the table empty.
  mac->processEnded(other);
  EXPECT_TRUE(assertions().empty());
}

TEST_F(Power, AssertionCallsFailAsTheSwitchesSay) {
  uint32_t id = 0;
  EXPECT_EQ(iokit::pmAssertionCreateWithName("NoSuchAssertion", 255, kName, id), iokit::kBadArgument);
  // Level 7 is refused, while 255 is accepted by every other call in these tests.
  EXPECT_EQ(iokit::pmAssertionCreateWithName(kDisplaySleep, 7, kName, id), iokit::kBadArgument);
  EXPECT_EQ(iokit::pmAssertionCreateWithName(kDisplaySleep, 255, "", id), iokit::kBadArgument);

  ASSERT_EQ(iokit::pmAssertionCreateWithName(kDisplaySleep, 255, kName, id), iokit::kSuccess);
  // All three switches at once; `id` was created beforehand so that a release can be tried against
  // it.
  mac->setFaults({.assertionsUnavailable = true, .assertionCreateFails = true, .assertionReleaseFails = true});
  std::optional<cf::Dictionary> all;
  EXPECT_NE(iokit::pmCopyAssertionsByProcess(all), iokit::kSuccess);
  // A failed copy leaves the out parameter empty.
  EXPECT_FALSE(all);
  uint32_t another = 0;
  EXPECT_NE(iokit::pmAssertionCreateWithName(kDisplaySleep, 255, kName, another), iokit::kSuccess);
  EXPECT_NE(iokit::pmAssertionRelease(id), iokit::kSuccess);
  mac->setFaults({});
  // Exactly one assertion remains: the failed create added nothing and the failed release removed
  // nothing.
  EXPECT_EQ(assertions().getArray(std::to_string(getpid()))->size(), 1u);
}

TEST_F(Power, SleepAndWakeAreAnnounced) {
  std::vector<machine::Event> events;
  auto subscription = mac->subscribe([&](machine::Event e) {
    // Power source events are filtered out, so the list holds only sleep and wake announcements in
    // their order.
    if (e != machine::Event::powerSourcesChanged) events.push_back(e);
  });
  ASSERT_TRUE(subscription);

  // Waking an awake Mac, or sleeping one that is already asleep, returns false and announces
  // nothing, so four calls produce only two events.
  EXPECT_FALSE(mac->wake());
  EXPECT_TRUE(mac->sleep());
  EXPECT_FALSE(mac->sleep());
  EXPECT_TRUE(mac->snapshot().asleep);
  EXPECT_TRUE(mac->wake());
  EXPECT_EQ(events, (std::vector{machine::Event::willSleep, machine::Event::didWake}));

  // With "SleepDisabled" on the Mac stays awake.
  ASSERT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", true), iokit::kSuccess);
  EXPECT_FALSE(mac->sleep());
  // A refused sleep adds no event.
  EXPECT_EQ(events.size(), 2u);

  mac->setFaults({.notificationsUnavailable = true});
  EXPECT_FALSE(mac->subscribe([](machine::Event) {}));
}

TEST_F(Power, LidIsTheClamshellState) {
  EXPECT_EQ(clamshell(), false);
  mac->setLidClosed(true);
  EXPECT_EQ(clamshell(), true);
  EXPECT_EQ(mac->snapshot().lidClosed, true);
  mac->setLidClosed(false);
  EXPECT_EQ(clamshell(), false);

  // A desktop profile has no lid: the property is missing and setLidClosed throws ControlError.
  use("mac-mini-m2");
  EXPECT_EQ(clamshell(), std::nullopt);
  EXPECT_THROW(mac->setLidClosed(true), simmac::ControlError);
}

TEST_F(Power, SnapshotReportsTheWholeState) {
  ASSERT_EQ(iokit::pmSetSystemPowerSetting("SleepDisabled", true), iokit::kSuccess);
  uint32_t id = 0;
  iokit::pmAssertionCreateWithName(kDisplaySleep, 255, kName, id);
  mac->setLevel(42);
  mac->setTemperature(36.5);
  uint32_t connection = 0;
  mac->smcOpen({0, getpid()}, connection);
  std::array<uint8_t, 80> block{}, out{};
  // The four characters are packed with 'A' in the top byte, then copied into the first four bytes
  // in the host's byte order.
  const uint32_t aclc = ('A' << 24) | ('C' << 16) | ('L' << 8) | 'C';
  std::memcpy(block.data(), &aclc, 4);
  block[28] = 1;
  block[42] = 6;
  block[48] = 4;
  // After this call the test expects the snapshot to show led 4 and describe() to print "ACLC=4".
  ASSERT_EQ(mac->smcCall(connection, 2, block, out), machine::kSuccess);
  mac->smcClose(connection);

  const simmac::Snapshot s = mac->snapshot();
  EXPECT_EQ(s.profile, "macbook-air-m2");
  EXPECT_DOUBLE_EQ(s.level, 42);
  EXPECT_TRUE(s.charging);
  // Pinned because setTemperature was called directly; describe() marks this with "(set by hand)".
  EXPECT_TRUE(s.temperaturePinned);
  EXPECT_EQ(s.led, 4);
  EXPECT_EQ(s.chargeKeys.size(), 2u);
  EXPECT_TRUE(s.sleepDisabled);
  ASSERT_EQ(s.assertions.size(), 1u);
  EXPECT_EQ(s.assertions[0].id, id);

  const std::string text = simmac::describe(s);
  for (const char* part :
       {"42.0 %", "charging", "36.5 °C (set by hand)", "CH0C=00", "ACLC=4", "sleep: disabled", "lid: open", kName}) {
    // On failure the message prints the whole description next to the missing part.
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }
}
