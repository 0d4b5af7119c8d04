/*
 * Tests the shared power-source notification service: which source it keeps on the main run loop,
 * and when platform changes reach its delegate. The fixture simulates a Mac and changes its
 * adapter from a worker thread. It then serves the main loop in a chosen mode until a recording
 * delegate has been called often enough or 100 ms pass. Setting the delegate schedules a fresh
 * source, clearing it unschedules that source, and a destroyed delegate is not called.
 */
#include "Kalvento/IOPSNotificationService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/Kalvento/power_test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using dispatch::RunLoop;
using dispatch::RunLoopMode;

namespace {

// Counts calls and flags any call that arrives off the main thread or for a service other than the
// shared one. The fields are atomic, so a call from another thread could still be read without a
// data race.
class Recorder : public IOPSNotificationServiceDelegate {
 public:
  void notificationServiceDidReceivedNotification(IOPSNotificationService& service) override {
    if (!dispatch::isMainThread()) offMain = true;
    if (&service != IOPSNotificationService::shared().get()) foreignService = true;
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> offMain{false};
  std::atomic<bool> foreignService{false};
};

// A delegate that leaves the optional method alone.
class Silent : public IOPSNotificationServiceDelegate {};

class IOPSNotificationServiceTest : public powertest::PowerTest {
 protected:
  void SetUp() override {
    PowerTest::SetUp();
    useMac("macbook-air-m2");
  }
  void TearDown() override {
    // The delegate is cleared before draining, so notifications still queued on the main loop find
    // no recorder to call.
    service->setDelegate(nullptr);
    RunLoop::main()->drain();
    PowerTest::TearDown();
  }

  // Changes the power sources from another thread, as the platform does.
  void unplug(bool unplugged = true) {
    // join() returns only once the change is made, but delivery still waits until the main loop is
    // served; unplug(false) plugs the adapter back in.
    std::thread([&] { mac->setAdapterPlugged(!unplugged); }).join();
  }

  // Serves the main loop in `mode` until the delegate was called `want`
  // times or a moment has passed; answers how often it was called.
  int serve(RunLoopMode mode, int want) {
    // Stops early once the predicate holds, otherwise after 100 ms. For example, in the
    // event-tracking mode with want 1 it waits the full 100 ms and answers 0.
    RunLoop::main()->runUntilInMode(
        mode, [&] { return recorder->calls >= want; }, 100ms);
    return recorder->calls;
  }

  std::shared_ptr<IOPSNotificationService> service = IOPSNotificationService::shared();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

}  // namespace

TEST_F(IOPSNotificationServiceTest, SharedServiceStartsWithoutASource) {
  EXPECT_EQ(service->delegate(), nullptr);
  EXPECT_EQ(service->notificationSource(), nullptr);
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);
}

TEST_F(IOPSNotificationServiceTest, SettingTheDelegateTwiceLeavesOneSourceOnTheRunLoop) {
  service->setDelegate(recorder);
  const auto first = service->notificationSource();
  ASSERT_TRUE(first);
  service->setDelegate(recorder);
  const auto second = service->notificationSource();
  ASSERT_TRUE(second);
  // A second setDelegate builds a new source and takes the old one off the run loop, so exactly
  // one stays scheduled.
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->isOnRunLoop());
  EXPECT_TRUE(second->isOnRunLoop());
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 1u);

  unplug();
  // Asking for two calls after one change gets one, so the replaced source delivered nothing.
  EXPECT_EQ(serve(RunLoopMode::defaultMode, 2), 1);
}

TEST_F(IOPSNotificationServiceTest, ChangesReachTheDelegateOnTheMainThreadInTheDefaultModeOnly) {
  service->setDelegate(recorder);
  unplug();
  // The pending change survives the two other modes and is delivered once the default mode is
  // served.
  EXPECT_EQ(serve(RunLoopMode::eventTracking, 1), 0);
  EXPECT_EQ(serve(RunLoopMode::modalPanel, 1), 0);
  EXPECT_EQ(serve(RunLoopMode::defaultMode, 1), 1);
  EXPECT_FALSE(recorder->offMain);
  EXPECT_FALSE(recorder->foreignService);

  unplug(false);
  EXPECT_EQ(serve(RunLoopMode::defaultMode, 2), 2);
}

TEST_F(IOPSNotificationServiceTest, ClearingTheDelegateStopsDeliveryAndKeepsTheSource) {
  service->setDelegate(recorder);
  unplug();
  service->setDelegate(nullptr);
  EXPECT_TRUE(service->notificationSource());
  EXPECT_FALSE(service->notificationSource()->isOnRunLoop());
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);
  unplug(false);
  // Neither unplug reaches the recorder: the first was never served while a delegate was set, and
  // the second came after clearing.
  EXPECT_EQ(serve(RunLoopMode::defaultMode, 1), 0);

  // Set again: delivery resumes on a new source.
  service->setDelegate(recorder);
  unplug();
  EXPECT_EQ(serve(RunLoopMode::defaultMode, 1), 1);
}

TEST_F(IOPSNotificationServiceTest, ADelegateThatHasGoneIsNotCalled) {
  service->setDelegate(recorder);
  std::weak_ptr<Recorder> gone = recorder;
  // Dropping the fixture's only strong reference destroys the first Recorder, so the service holds
  // its delegate weakly and then reports none.
  recorder = std::make_shared<Recorder>();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(service->delegate(), nullptr);
  unplug();
  RunLoop::main()->drain();
  EXPECT_EQ(recorder->calls, 0);

  // The optional method may be left out.
  auto silent = std::make_shared<Silent>();
  service->setDelegate(silent);
  unplug(false);
  EXPECT_NO_THROW(RunLoop::main()->drain());
}

TEST_F(IOPSNotificationServiceTest, NoSourceWhenThePlatformCannotNotify) {
  mac->setFaults({.notificationsUnavailable = true});
  service->setDelegate(recorder);
  EXPECT_EQ(service->notificationSource(), nullptr);
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 0u);
  const auto errors = linesStartingWith("Error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("power source notification"), std::string::npos) << errors[0];

  // Clearing the delegate without a source is harmless; a later start works.
  service->setDelegate(nullptr);
  mac->setFaults({});
  // With the fault cleared, start() alone schedules a source, and the error count stays at one.
  service->start();
  ASSERT_TRUE(service->notificationSource());
  EXPECT_EQ(iokit::powerSourceSourcesOnRunLoop(), 1u);
  EXPECT_EQ(linesStartingWith("Error: ").size(), 1u);
}
