// Queues, semaphores, run loop and timers: the execution model the rest of the
// system is written in. The main queue runs on a pluggable executor: our own
// run loop by default, the Qt event loop in the application.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using Work = std::function<void()>;

inline TimePoint now() { return Clock::now(); }

template <class Rep, class Period>
TimePoint after(std::chrono::duration<Rep, Period> d) {
  return Clock::now() + std::chrono::duration_cast<Duration>(d);
}

inline Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// Run-loop modes: work posted for `defaultMode` waits while the main loop
// runs nested in another mode (a modal panel, tracking a drag).
enum class RunLoopMode { defaultMode, common, eventTracking, modalPanel };

// Quality of service of a global queue. All global queues share one pool of
// threads; the class is kept so callers read like the code they model.
enum class QoS { userInteractive, userInitiated, defaultQoS, utility, background };

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;
  virtual void async(Work work) = 0;
  // Like async, but when nothing of the queue runs or waits, `work` runs
  // at once on the calling thread, as the queue. For threads that would
  // otherwise only wake another to run it: waking a thread on an idle CPU
  // costs more than most work. The caller must not hold locks the work may
  // take, and must be able to spare the time the work takes.
  virtual void asyncHere(Work work) { async(std::move(work)); }
  virtual const std::string& label() const = 0;

  void asyncAfter(TimePoint deadline, Work work);
  // Runs `work` on this queue and waits for it. Calling it from the queue
  // itself deadlocks, as it would with any serial queue.
  void sync(const Work& work);
};
using QueuePtr = std::shared_ptr<Queue>;

QueuePtr mainQueue();
QueuePtr globalQueue(QoS qos = QoS::defaultQoS);
QueuePtr makeSerialQueue(std::string label);

// Whether the caller runs on the main thread (the thread the main executor
// serves).
bool isMainThread();

// Runs `work` at once when already on the main thread, else posts it to the
// main queue.
void onMain(Work work);

// What drives the main queue.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void post(Work work, RunLoopMode mode) = 0;
  virtual bool isMainThread() const = 0;
};

void setMainExecutor(std::shared_ptr<MainExecutor> executor);
MainExecutor& mainExecutor();

// Our own run loop. `RunLoop::main()` is the default main executor; its
// thread is the process's first thread.
class RunLoop : public MainExecutor {
 public:
  RunLoop();
  static std::shared_ptr<RunLoop> main();

  void post(Work work, RunLoopMode mode) override;
  bool isMainThread() const override;

  // Serves work until stop() is called.
  void run();
  void stop();
  // Serves work until `done()` holds or `limit` has passed; answers done().
  // For tests and for waiting without blocking the loop.
  bool runUntil(const std::function<bool()>& done, Duration limit);
  // As runUntil, with the loop in `mode` for the time being.
  bool runUntilInMode(RunLoopMode mode, const std::function<bool()>& done, Duration limit);
  // Serves what is queued now, without waiting.
  void drain();

  RunLoopMode currentMode() const;
  size_t pendingCount() const;

 private:
  bool runOne(std::optional<TimePoint> deadline);

  mutable std::mutex _mutex;
  std::condition_variable _cv;
  struct Item {
    Work work;
    RunLoopMode mode;
  };
  std::deque<Item> _items;
  bool _stopRequested = false;
  RunLoopMode _mode = RunLoopMode::defaultMode;
  std::thread::id _thread;
};

// Counting semaphore. A waiter may destroy it as soon as its wait returns,
// even while the signal that woke it is still returning.
class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // Answers false when the deadline passed before the semaphore could be taken.
  [[nodiscard]] bool wait(TimePoint deadline);

 private:
  // A POSIX semaphore: signalling wakes a waiter once, and never holds a
  // lock the woken thread has to wait for.
  sem_t _semaphore;
};

// A repeating timer that runs its handler on a queue. The tolerance says how
// late a tick may come; it is kept and reported, ticks aim at the interval.
class Timer {
 public:
  Timer(QueuePtr queue, Duration interval, Duration tolerance, Work handler, RunLoopMode mode = RunLoopMode::common);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start();
  void invalidate();
  bool isValid() const;
  // Runs the handler now on the calling thread, as a tick would.
  void fire();

  Duration interval() const;
  Duration tolerance() const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace platform::dispatch
