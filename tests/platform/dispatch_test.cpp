/*
 * Checks the dispatch layer: a main run loop that other threads post work to, serial queues, a
 * growable global queue, semaphores with deadlines, repeating timers, run-loop modes and
 * Observable values. Work posted to the main queue runs only while the test drives the main loop
 * through runMainUntil or RunLoop calls. Tests that depend on it therefore spin the loop until
 * their condition holds or a timeout passes.
 */
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Runs the main loop on the calling thread until done returns true or limit passes; tests assert
// on the result so a timeout fails instead of hanging.
bool runMainUntil(const std::function<bool()>& done, Duration limit = 5s) {
  return RunLoop::main()->runUntil(done, limit);
}

}  // namespace

TEST(Dispatch, WorkFromBackgroundThreadRunsOnMainThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      mainQueue()->async([&, i] {
        if (!isMainThread()) allOnMain = false;
        order.push_back(i);
      });
    }
  });
  // All hundred items are queued before the main loop runs at all, so order checks that the queue
  // keeps first-in, first-out order.
  producer.join();
  ASSERT_TRUE(runMainUntil([&] { return order.size() == 100; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(Dispatch, SerialQueueRunsOneAtATimeInOrder) {
  auto queue = makeSerialQueue("test.serial");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  Semaphore done;
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      // fetch_add returns the count before this item, so a nonzero value means another item was
      // running at the same time.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
      // Items finish in order, so the last one signalling means all 200 have run.
      if (i == 199) done.signal();
    });
  }
  ASSERT_TRUE(done.wait(after(5s)));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(Dispatch, AsyncHereRunsOnTheCallerOnlyWhenTheQueueIsIdle) {
  auto queue = makeSerialQueue("test.here");
  const auto caller = std::this_thread::get_id();

  // Idle: it has run, on this thread, before asyncHere returns.
  std::thread::id ranOn;
  // Nothing is queued yet, so asyncHere runs the block inline.
  queue->asyncHere([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);

  // Busy: it waits its turn on the queue's own thread, in order with
  // plain async work; work the inline run queues comes after it.
  Semaphore release, done;
  std::vector<int> order;
  std::atomic<bool> overlapped{false};
  std::atomic<int> running{0};
  auto step = [&](int i) {
    if (running.fetch_add(1) != 0) overlapped = true;
    order.push_back(i);
    running.fetch_sub(1);
  };
  // The first item blocks on release, keeping the queue busy so the asyncHere after it cannot run
  // inline and must wait its turn.
  queue->async([&] {
    release.wait();
    step(0);
  });
  queue->asyncHere([&] {
    ranOn = std::this_thread::get_id();
    step(1);
  });
  queue->async([&] { step(2); });
  release.signal();
  queue->async([&] {
    // Called from an item the queue is running, so the queue is busy and step 4 is queued behind
    // step 3.
    queue->asyncHere([&] { step(4); });
    step(3);
  });
  queue->async([&] { done.signal(); });
  ASSERT_TRUE(done.wait(after(5s)));
  // The first step queued from the inline run is behind the rest.
  queue->asyncHere([&] {
    queue->asyncHere([&] {
      step(6);
      done.signal();
    });
    step(5);
  });
  ASSERT_TRUE(done.wait(after(5s)));
  EXPECT_NE(ranOn, caller);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Dispatch, GlobalQueueGrowsWhileWorkBlocks) {
  // Twenty items that all wait for each other only finish if the pool grows.
  constexpr int n = 20;
  std::atomic<int> arrived{0};
  Semaphore finished;
  for (int i = 0; i < n; ++i) {
    globalQueue()->async([&] {
      ++arrived;
      while (arrived < n) std::this_thread::yield();
      finished.signal();
    });
  }
  for (int i = 0; i < n; ++i) ASSERT_TRUE(finished.wait(after(5s)));
}

TEST(Dispatch, AsyncAfterWaitsForItsDeadline) {
  const auto start = now();
  std::atomic<bool> ran{false};
  TimePoint ranAt;
  // asyncAfter takes an absolute deadline built by after().
  mainQueue()->asyncAfter(after(50ms), [&] {
    ranAt = now();
    ran = true;
  });
  ASSERT_TRUE(runMainUntil([&] { return ran.load(); }));
  EXPECT_GE(ranAt - start, 50ms);
}

TEST(Dispatch, SemaphoreWaitReportsTimeOutAndStaysUsable) {
  Semaphore semaphore(0);
  const auto start = now();
  EXPECT_FALSE(semaphore.wait(after(30ms)));
  EXPECT_GE(now() - start, 30ms);
  semaphore.signal();
  EXPECT_TRUE(semaphore.wait(after(1s)));
  Semaphore one(1);
  // A semaphore made with count 1 lets one wait through at once. The next wait, with a deadline of
  // now(), times out immediately rather than blocking.
  EXPECT_TRUE(one.wait(now()));
  EXPECT_FALSE(one.wait(now()));
}

TEST(Dispatch, SemaphoreSignalledFromAnotherThreadWakesTheWaiter) {
  Semaphore semaphore;
  globalQueue()->asyncAfter(after(10ms), [&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(after(5s)));
}

TEST(Dispatch, TimerRepeatsOnItsQueueUntilInvalidated) {
  std::atomic<int> ticks{0};
  // Interval 10ms, tolerance 5ms. The handler runs on the main queue, so ticks advance only while
  // the main loop runs.
  Timer timer(mainQueue(), 10ms, 5ms, [&] {
    EXPECT_TRUE(isMainThread());
    ++ticks;
  });
  EXPECT_EQ(timer.interval(), 10ms);
  EXPECT_EQ(timer.tolerance(), 5ms);
  timer.start();
  ASSERT_TRUE(runMainUntil([&] { return ticks >= 3; }));
  timer.invalidate();
  RunLoop::main()->drain();
  // The count taken after invalidate and drain must stay the same through another 50ms of running
  // the loop.
  int stopped = ticks;
  RunLoop::main()->runUntil([] { return false; }, 50ms);
  EXPECT_EQ(ticks, stopped);
  EXPECT_FALSE(timer.isValid());
}

TEST(Dispatch, TimerFireRunsTheHandlerDirectly) {
  int ticks = 0;
  // A 15-second interval means no scheduled tick can come during the test; each fire() runs the
  // handler synchronously.
  Timer timer(mainQueue(), std::chrono::seconds(15), std::chrono::seconds(5), [&] { ++ticks; });
  timer.start();
  timer.fire();
  timer.fire();
  EXPECT_EQ(ticks, 2);
}

TEST(Dispatch, DefaultModeWorkWaitsWhileTheLoopRunsInAnotherMode) {
  auto loop = RunLoop::main();
  std::vector<std::string> ran;
  loop->post([&] { ran.push_back("default"); }, RunLoopMode::defaultMode);
  loop->post([&] { ran.push_back("common"); }, RunLoopMode::common);
  // The modal-panel mode serves common work but not default-mode work. The first run ends once
  // common has run; the second only waits 20ms, and the default item stays queued through both.
  loop->runUntilInMode(
      RunLoopMode::modalPanel, [&] { return !ran.empty(); }, 1s);
  loop->runUntilInMode(
      RunLoopMode::modalPanel, [] { return false; }, 20ms);
  EXPECT_EQ(ran, std::vector<std::string>{"common"});
  // Running the loop in the normal way then picks up the default-mode item.
  ASSERT_TRUE(runMainUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran.back(), "default");
}

TEST(Dispatch, OnMainRunsAtOnceOnTheMainThread) {
  bool ran = false;
  // Called on the main thread, onMain runs the block before returning.
  onMain([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// run() waits for work without a polling interval: work, timer ticks and a
// stop from other threads must each wake it.
TEST(Dispatch, RunServesWorkAndTicksUntilStopped) {
  // A loop separate from the main one, run on its own thread below.
  RunLoop loop;
  std::atomic<int> ran{0};
  std::thread thread([&] { loop.run(); });
  // Posted from a third thread, which is joined before the result is checked.
  std::thread([&] { loop.post([&] { ++ran; }, RunLoopMode::defaultMode); }).join();
  std::atomic<int> ticks{0};
  // A global-queue timer with zero tolerance posts each tick into the loop, so every tick has to
  // wake run().
  Timer timer(globalQueue(), 10ms, 0ms, [&] { loop.post([&] { ++ticks; }, RunLoopMode::common); });
  timer.start();
  EXPECT_TRUE(runMainUntil([&] { return ran == 1 && ticks >= 3; }));
  timer.invalidate();

  const auto asked = Clock::now();
  // The stop also comes from another thread, and run() must return within a second of it.
  std::thread([&] { loop.stop(); }).join();
  thread.join();
  EXPECT_LT(Clock::now() - asked, 1s);
}

TEST(Observable, ObserversHearOldAndNewValueAndMayWriteBack) {
  Observable<int> mode(0);
  std::vector<std::pair<int, int>> seen;
  mode.observe([&](const int& oldValue, const int& newValue) {
    seen.emplace_back(oldValue, newValue);
    if (newValue == 3) mode.set(2);  // no lock is held while observers run
  });
  mode.set(3);
  EXPECT_EQ(mode.get(), 2);
  // The nested set reports (3, 2) after the outer observer call, and the final value is 2.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 3}, {3, 2}}));
}
