#include "platform/dispatch/dispatch.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::dispatch {
namespace {

// The process's first thread is its main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

// Named, so that a look at /proc/PID/task or a debugger tells who woke.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A pool that grows while every thread is busy (callers block on semaphores
// inside queue work, as they may with any dispatch queue) and shrinks when
// threads idle.
class ThreadPool {
 public:
  static ThreadPool& shared() {
    static auto* pool = new ThreadPool();  // never destroyed: threads outlive statics
    return *pool;
  }

  void submit(Work work) {
    {
      std::lock_guard lock(_mutex);
      _work.push_back(std::move(work));
      // Idle threads woken for earlier work still count as idle until they
      // run: only as many items as there are idle threads are served by them.
      if (_work.size() > static_cast<size_t>(_idle) && _threads < kMaxThreads) {
        ++_threads;
        std::thread([this] { serve(); }).detach();
        return;
      }
    }
    // Outside the lock, so that the woken thread does not wait for it.
    _cv.notify_one();
  }

 private:
  static constexpr int kMaxThreads = 128;
  static constexpr int kKeptThreads = 4;
  // How long a thread beyond the kept ones idles before it ends.
  static constexpr std::chrono::seconds kIdleLimit{10};

  void serve() {
    nameThisThread("dispatch-worker");
    std::unique_lock lock(_mutex);
    auto hasWork = [this] { return !_work.empty(); };
    for (;;) {
      ++_idle;
      // Threads the pool keeps sleep until there is work: an idle process
      // wakes for nothing.
      bool woke = true;
      if (_threads > kKeptThreads) {
        woke = _cv.wait_for(lock, kIdleLimit, hasWork);
      } else {
        _cv.wait(lock, hasWork);
      }
      --_idle;
      if (!woke) {
        if (_threads > kKeptThreads) {
          --_threads;
          return;
        }
        continue;
      }
      Work work = std::move(_work.front());
      _work.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<Work> _work;
  int _threads = 0;
  int _idle = 0;
};

// One thread that hands deadline work to its queue when it is due.
class Scheduler {
 public:
  static Scheduler& shared() {
    static auto* scheduler = new Scheduler();
    return *scheduler;
  }

  void at(TimePoint deadline, Work work) {
    std::lock_guard lock(_mutex);
    _entries.emplace(std::make_pair(deadline, _sequence++), std::move(work));
    _cv.notify_one();
  }

 private:
  Scheduler() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    nameThisThread("dispatch-timer");
    std::unique_lock lock(_mutex);
    for (;;) {
      if (_entries.empty()) {
        _cv.wait(lock);
        continue;
      }
      auto first = _entries.begin();
      if (first->first.first > Clock::now()) {
        _cv.wait_until(lock, first->first.first);
        continue;
      }
      Work work = std::move(first->second);
      _entries.erase(first);
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::map<std::pair<TimePoint, uint64_t>, Work> _entries;
  uint64_t _sequence = 0;
};

class GlobalQueue final : public Queue {
 public:
  explicit GlobalQueue(std::string label) : _label(std::move(label)) {}
  void async(Work work) override { ThreadPool::shared().submit(std::move(work)); }
  const std::string& label() const override { return _label; }

 private:
  std::string _label;
};

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : _label(std::move(label)) {}

  void async(Work work) override {
    {
      std::lock_guard lock(_mutex);
      _work.push_back(std::move(work));
      if (_draining) return;
      _draining = true;
    }
    // Outside the lock: the thread woken for the drain takes it at once.
    drainElsewhere();
  }
  void asyncHere(Work work) override {
    {
      std::lock_guard lock(_mutex);
      if (_draining) {
        _work.push_back(std::move(work));
        return;
      }
      _draining = true;
    }
    work();
    work = nullptr;  // its captures end inside the queue too
    {
      std::lock_guard lock(_mutex);
      if (_work.empty()) {
        _draining = false;
        return;
      }
    }
    // What came meanwhile goes on as usual, behind it.
    drainElsewhere();
  }
  const std::string& label() const override { return _label; }

 private:
  void drainElsewhere() {
    ThreadPool::shared().submit([self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
  }

  void drain() {
    for (;;) {
      Work work;
      {
        std::lock_guard lock(_mutex);
        if (_work.empty()) {
          _draining = false;
          return;
        }
        work = std::move(_work.front());
        _work.pop_front();
      }
      work();
    }
  }

  std::string _label;
  std::mutex _mutex;
  std::deque<Work> _work;
  bool _draining = false;
};

class MainQueue final : public Queue {
 public:
  void async(Work work) override { mainExecutor().post(std::move(work), RunLoopMode::common); }
  const std::string& label() const override { return _label; }

 private:
  std::string _label = "main";
};

std::mutex gExecutorMutex;
std::shared_ptr<MainExecutor> gExecutor;

void postOn(const QueuePtr& queue, Work work, RunLoopMode mode) {
  if (queue == mainQueue()) {
    mainExecutor().post(std::move(work), mode);
  } else {
    queue->async(std::move(work));
  }
}

}  // namespace

// --- queues ----------------------------------------------------------------

void Queue::asyncAfter(TimePoint deadline, Work work) {
  if (deadline <= Clock::now()) {
    async(std::move(work));
    return;
  }
  // The scheduler keeps the queue alive until the work is handed over.
  Scheduler::shared().at(
      deadline, [queue = shared_from_this(), work = std::move(work)]() mutable { queue->async(std::move(work)); });
}

void Queue::sync(const Work& work) {
  Semaphore done;
  async([&] {
    work();
    done.signal();
  });
  done.wait();
}

QueuePtr mainQueue() {
  static const QueuePtr queue = std::make_shared<MainQueue>();
  return queue;
}

QueuePtr globalQueue(QoS qos) {
  static const QueuePtr queues[] = {
      std::make_shared<GlobalQueue>("global.user-interactive"), std::make_shared<GlobalQueue>("global.user-initiated"),
      std::make_shared<GlobalQueue>("global.default"),          std::make_shared<GlobalQueue>("global.utility"),
      std::make_shared<GlobalQueue>("global.background"),
  };
  return queues[static_cast<int>(qos)];
}

QueuePtr makeSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

bool isMainThread() { return mainExecutor().isMainThread(); }

void onMain(Work work) {
  if (isMainThread()) {
    work();
  } else {
    mainQueue()->async(std::move(work));
  }
}

void setMainExecutor(std::shared_ptr<MainExecutor> executor) {
  std::lock_guard lock(gExecutorMutex);
  gExecutor = std::move(executor);
}

MainExecutor& mainExecutor() {
  std::lock_guard lock(gExecutorMutex);
  if (!gExecutor) gExecutor = RunLoop::main();
  return *gExecutor;
}

// --- run loop --------------------------------------------------------------

RunLoop::RunLoop() : _thread(gMainThreadId) {}

std::shared_ptr<RunLoop> RunLoop::main() {
  static const auto loop = std::make_shared<RunLoop>();
  return loop;
}

void RunLoop::post(Work work, RunLoopMode mode) {
  {
    std::lock_guard lock(_mutex);
    _items.push_back({std::move(work), mode});
  }
  _cv.notify_all();
}

bool RunLoop::isMainThread() const { return std::this_thread::get_id() == _thread; }

RunLoopMode RunLoop::currentMode() const {
  std::lock_guard lock(_mutex);
  return _mode;
}

size_t RunLoop::pendingCount() const {
  std::lock_guard lock(_mutex);
  return _items.size();
}

// Serves the first item that may run in the current mode; waits for one
// until `deadline`, or for as long as it takes without one. Answers whether
// something ran.
bool RunLoop::runOne(std::optional<TimePoint> deadline) {
  std::unique_lock lock(_mutex);
  for (;;) {
    if (_stopRequested) return false;
    auto runnable = std::find_if(_items.begin(), _items.end(), [this](const Item& item) {
      return item.mode == RunLoopMode::common || item.mode == _mode;
    });
    if (runnable != _items.end()) {
      Work work = std::move(runnable->work);
      _items.erase(runnable);
      lock.unlock();
      work();
      return true;
    }
    if (!deadline) {
      // Work, a stop and a change of mode all notify.
      _cv.wait(lock);
    } else if (_cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return false;
    }
  }
}

void RunLoop::run() {
  for (;;) {
    // Timers post their ticks, so the loop waits for work alone.
    runOne(std::nullopt);
    std::lock_guard lock(_mutex);
    if (_stopRequested) {
      _stopRequested = false;
      return;
    }
  }
}

void RunLoop::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopRequested = true;
  }
  _cv.notify_all();
}

bool RunLoop::runUntil(const std::function<bool()>& done, Duration limit) {
  const TimePoint deadline = Clock::now() + limit;
  while (!done()) {
    const TimePoint now = Clock::now();
    if (now >= deadline) return done();
    // Wake up now and then: the condition may change on another thread.
    runOne(std::min(deadline, now + std::chrono::milliseconds(5)));
  }
  return true;
}

bool RunLoop::runUntilInMode(RunLoopMode mode, const std::function<bool()>& done, Duration limit) {
  RunLoopMode previous;
  {
    std::lock_guard lock(_mutex);
    previous = _mode;
    _mode = mode;
  }
  bool result = runUntil(done, limit);
  {
    std::lock_guard lock(_mutex);
    _mode = previous;
  }
  _cv.notify_all();
  return result;
}

void RunLoop::drain() {
  while (runOne(Clock::now())) {
  }
}

// --- semaphore -------------------------------------------------------------

Semaphore::Semaphore(long value) {
  if (value < 0 || value > SEM_VALUE_MAX || sem_init(&_semaphore, 0, static_cast<unsigned>(value)) != 0) {
    throw std::invalid_argument("a semaphore's value must lie between 0 and " + std::to_string(SEM_VALUE_MAX));
  }
}

Semaphore::~Semaphore() { sem_destroy(&_semaphore); }

// glibc's sem_post touches the semaphore's memory only before the waiter can
// take the count, so the waiter may destroy it at once.
void Semaphore::signal() { sem_post(&_semaphore); }

void Semaphore::wait() {
  while (sem_wait(&_semaphore) != 0 && errno == EINTR) {
  }
}

bool Semaphore::wait(TimePoint deadline) {
  const auto since = std::max(deadline.time_since_epoch(), Duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // steady_clock is CLOCK_MONOTONIC.
  for (;;) {
    if (sem_clockwait(&_semaphore, CLOCK_MONOTONIC, &until) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// --- timer -----------------------------------------------------------------

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  QueuePtr queue;
  Duration interval;
  Duration tolerance;
  Work handler;
  RunLoopMode mode;
  std::atomic<bool> valid{true};
  std::atomic<bool> started{false};

  void schedule(TimePoint deadline) {
    std::weak_ptr<State> weak = shared_from_this();
    Scheduler::shared().at(deadline, [weak, deadline] {
      auto self = weak.lock();
      if (!self || !self->valid) return;
      postOn(
          self->queue,
          [weak] {
            if (auto state = weak.lock(); state && state->valid) state->handler();
          },
          self->mode);
      // Missed ticks are skipped rather than bunched up.
      TimePoint next = deadline + self->interval;
      const TimePoint now = Clock::now();
      if (next <= now) next = now + self->interval;
      self->schedule(next);
    });
  }
};

Timer::Timer(QueuePtr queue, Duration interval, Duration tolerance, Work handler, RunLoopMode mode)
    : _state(std::make_shared<State>()) {
  _state->queue = std::move(queue);
  _state->interval = interval;
  _state->tolerance = tolerance;
  _state->handler = std::move(handler);
  _state->mode = mode;
}

Timer::~Timer() { invalidate(); }

void Timer::start() {
  if (!_state->valid || _state->started.exchange(true)) return;
  _state->schedule(Clock::now() + _state->interval);
}

void Timer::invalidate() { _state->valid = false; }
bool Timer::isValid() const { return _state->valid; }

void Timer::fire() {
  if (_state->valid) _state->handler();
}

Duration Timer::interval() const { return _state->interval; }
Duration Timer::tolerance() const { return _state->tolerance; }

}  // namespace platform::dispatch
