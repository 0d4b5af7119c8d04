/*
 * Tests the platform iokit calls against a SimulatedMac installed as the current machine. The
 * fixture sets the macbook-air-m2 profile before each test, then drains the main run loop and
 * clears the machine afterwards. Tests cover when power source notifications reach the main loop
 * and in which modes, counting of sources on the loop, and failures switched on through setFaults.
 * They also cover release of registry entries and uname and sysctl answers drawn from the profile.
 * A last test picks the machine from the KALVENTO_MACHINE variable.
 */
#include "platform/iokit/iokit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "simmac/model/simulated_mac.h"

using namespace platform;
using namespace std::chrono_literals;
using dispatch::RunLoop;
using dispatch::RunLoopMode;
using simmac::SimulatedMac;

namespace {

class IOKit : public testing::Test {
 protected:
  // Every test starts from the same profile, set as the machine the iokit calls consult.
  void SetUp() override {
    mac = SimulatedMac::fromProfile("macbook-air-m2");
    machine::setCurrent(mac);
  }
  void TearDown() override {
    // The loop is drained before the machine is cleared, so the next test does not start with work
    // left over from this one.
    RunLoop::main()->drain();
    machine::setCurrent(nullptr);
  }

  // Serves the main loop in `mode` for a moment; answers how often the
  // callback ran meanwhile.
  int serve(RunLoopMode mode, const std::atomic<int>& calls, int want) {
    // Returns as soon as calls reaches want, otherwise after 100 ms; the timeout is how tests show
    // that nothing arrived.
    RunLoop::main()->runUntilInMode(
        mode, [&] { return calls >= want; }, 100ms);
    return calls;
  }

  std::shared_ptr<SimulatedMac> mac;
};

}  // namespace

TEST_F(IOKit, PowerSourceSourceDeliversOnTheMainLoopInItsModeOnly) {
  std::atomic<int> calls{0};
  // Cleared if the callback ever runs off the main thread.
  std::atomic<bool> onMain{true};
  auto source = iokit::powerSourceNotificationCreateRunLoopSource([&] {
    if (!dispatch::isMainThread()) onMain = false;
    ++calls;
  });
  ASSERT_TRUE(source);
  // Created but not yet added, so nothing is counted on the loop.
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);

  // Not added yet: a change is not delivered, now or later.
  mac->setLevel(50);
  // The change to 50 came before adding, and serve returning 0 shows it was not kept for later.
  source->addToMainRunLoop(RunLoopMode::defaultMode);
  EXPECT_TRUE(source->isOnRunLoop());
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 1u);
  EXPECT_EQ(serve(RunLoopMode::defaultMode, calls, 1), 0);

  // A change from another thread waits while the loop tracks a drag.
  std::thread([&] { mac->setLevel(60); }).join();
  // A source added in default mode does not fire while the loop runs in eventTracking; the change
  // to 60 is held and arrives once default mode is served.
  EXPECT_EQ(serve(RunLoopMode::eventTracking, calls, 1), 0);
  EXPECT_EQ(serve(RunLoopMode::defaultMode, calls, 1), 1);
  EXPECT_TRUE(onMain);

  // Removed: what was posted before the removal is dropped too.
  mac->setLevel(70);
  // Removal drops the change to 70 already posted, and 71 comes after removal, so calls stays at
  // 1.
  source->removeFromMainRunLoop();
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);
  mac->setLevel(71);
  EXPECT_EQ(serve(RunLoopMode::defaultMode, calls, 2), 1);

  // Added again, in common modes: delivered while tracking as well.
  source->addToMainRunLoop(RunLoopMode::common);
  // Common modes include eventTracking, so this change arrives while tracking.
  mac->setLevel(75);
  EXPECT_EQ(serve(RunLoopMode::eventTracking, calls, 2), 2);

  // Only changes of the power sources count.
  mac->sleep();
  // Sleep and wake change no power source, so calls stays at 2.
  mac->wake();
  EXPECT_EQ(serve(RunLoopMode::defaultMode, calls, 3), 2);

  // Destroying the source also takes it off the loop, and a later adapter change is not delivered.
  source.reset();
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);
  mac->setAdapterPlugged(false);
  EXPECT_EQ(serve(RunLoopMode::defaultMode, calls, 3), 2);
}

// Adding the same source twice counts it once, removing it twice is harmless, and destroying a
// source counts as removing it.
TEST_F(IOKit, SourcesOnTheRunLoopAreCounted) {
  auto a = iokit::powerSourceNotificationCreateRunLoopSource([] {});
  auto b = iokit::powerSourceNotificationCreateRunLoopSource([] {});
  a->addToMainRunLoop(RunLoopMode::defaultMode);
  a->addToMainRunLoop(RunLoopMode::defaultMode);
  b->addToMainRunLoop(RunLoopMode::defaultMode);
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 2u);
  a->removeFromMainRunLoop();
  a->removeFromMainRunLoop();
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 1u);
  b.reset();
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);

  // With notifications unavailable, creating a source yields nullptr.
  mac->setFaults({.notificationsUnavailable = true});
  EXPECT_EQ(iokit::powerSourceNotificationCreateRunLoopSource([] {}), nullptr);
}

TEST_F(IOKit, PowerSourceCallsFailAsTheSwitchesSay) {
  auto info = iokit::copyPowerSourcesInfo();
  ASSERT_TRUE(info);
  EXPECT_NE(iokit::describe(*info).find("InternalBattery"), std::string::npos);
  // In the default profile index 1 has no description; with the fault set the list has two
  // sources, and only the first lacks one.
  EXPECT_EQ(iokit::getPowerSourceDescription(*info, 1), nullptr);

  mac->setFaults({.powerSourceWithoutDescription = true});
  // Copied again so the info reflects the fault just set.
  info = iokit::copyPowerSourcesInfo();
  ASSERT_EQ(iokit::copyPowerSourcesList(*info)->size(), 2u);
  EXPECT_EQ(iokit::getPowerSourceDescription(*info, 0), nullptr);
  ASSERT_NE(iokit::getPowerSourceDescription(*info, 1), nullptr);

  mac->setFaults({.powerSourcesUnavailable = true});
  EXPECT_EQ(iokit::copyPowerSourcesInfo(), nullptr);
}

TEST_F(IOKit, RegistryEntriesAreObjectsToRelease) {
  iokit::Object battery = iokit::getMatchingService(iokit::serviceNameMatching("AppleSmartBattery"));
  ASSERT_NE(battery, 0u);
  std::optional<cf::Dictionary> table;
  EXPECT_EQ(iokit::registryEntryCreateProperties(battery, table), iokit::kSuccess);
  EXPECT_TRUE(table && table->contains("CycleCount"));

  // Making the battery unreadable makes reading fail with kError and empties the table that held
  // properties a moment ago.
  mac->setFaults({.unreadableRegistry = {"AppleSmartBattery"}});
  EXPECT_EQ(iokit::registryEntryCreateProperties(battery, table), iokit::kError);
  EXPECT_FALSE(table);
  EXPECT_EQ(iokit::registryEntryProperty(battery, "CycleCount"), std::nullopt);

  // After the first release the handle is no longer valid, so a second release and any further use
  // report kBadArgument.
  EXPECT_EQ(iokit::objectRelease(battery), iokit::kSuccess);
  EXPECT_EQ(iokit::objectRelease(battery), iokit::kBadArgument);
  EXPECT_EQ(iokit::registryEntryCreateProperties(battery, table), iokit::kBadArgument);

  // A lookup that matches nothing gives 0, as does a path without a plane prefix or one naming a
  // missing entry.
  EXPECT_EQ(iokit::getMatchingService(iokit::serviceNameMatching("NoSuchThing")), 0u);
  EXPECT_EQ(iokit::registryEntryFromPath("IOPMrootDomain"), 0u);
  EXPECT_EQ(iokit::registryEntryFromPath("IOPower:/IOPowerConnection/NoSuchThing"), 0u);
}

// Answers follow the current machine: switching the profile mid-test changes them, and an unknown
// sysctl name gives an empty string.
TEST_F(IOKit, FactsComeFromTheMachine) {
  EXPECT_EQ(iokit::unameMachine(), "arm64");
  EXPECT_EQ(iokit::sysctlString("hw.model"), "Mac14,2");
  EXPECT_EQ(iokit::sysctlString("kern.nothing"), "");
  machine::setCurrent(SimulatedMac::fromProfile("macbook-pro-intel"));
  EXPECT_EQ(iokit::unameMachine(), "x86_64");
  EXPECT_EQ(iokit::sysctlString("hw.model"), "MacBookPro16,1");
}

TEST(MachineSelection, TheEnvironmentChoosesTheMachine) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* model;  // nullptr: current() throws; "": the daemon's client, which finds none here
    const char* message;
  };
  const Case cases[] = {
      {"profile:macbook-pro-m4", "Mac16,1", nullptr},
      {"profile:" SIMMAC_PROFILE_FILE, "MacBookPro16,1", nullptr},
      {"profile:no-such-mac", nullptr, "no profile named \"no-such-mac\""},
      {"simmac", "", nullptr},
      {"unix:path=/nonexistent/other-bus", "", nullptr},
      {nullptr, "", nullptr},
      {"nonsense", nullptr, "is not understood"},
  };
  // The system bus points at a path that does not exist, so cases that fall back to the daemon's
  // client find no machine.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Cleared so current() reads the environment again instead of returning the previous case's
    // machine.
    machine::setCurrent(nullptr);
    if (c.value) {
      setenv("KALVENTO_MACHINE", c.value, 1);
    } else {
      unsetenv("KALVENTO_MACHINE");
    }
    if (c.model) {
      EXPECT_EQ(machine::current()->modelIdentifier(), c.model);
      // Repeated calls must return the same machine object.
      EXPECT_EQ(machine::current(), machine::current());
      continue;
    }
    // current() must throw a runtime_error whose text contains the case's message.
    try {
      machine::current();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The environment and the machine are reset so later tests in the process are unaffected.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  unsetenv("KALVENTO_MACHINE");
  machine::setCurrent(nullptr);
}
