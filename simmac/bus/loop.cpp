/*
 * Runs a poll loop that drains posted work, dispatches the pending requests of the served bus
 * connection, then waits in poll on an eventfd, the connection's descriptor and any watched
 * descriptors until one is ready or the bus or tick time-out is due. post() and stop() are the
 * only calls made from other threads: they change the queue or the stop flag under the mutex, then
 * write the eventfd so a waiting poll returns. The connection, tick and watches are used without
 * the lock, so they belong to the loop's thread.
 */
#include "simmac/bus/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/log/log.h"

namespace simmac::bus {

namespace log = platform::log;

namespace {

// Work that throws is logged: the loop keeps serving.
void runGuarded(const Loop::Work& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log::write(std::string("simmac: bus work failed: ") + e.what(), log::Level::error);
  }
}

}  // namespace

// The counter starts at zero. It is non-blocking, so the drain in serveOnce never blocks once an
// earlier read has emptied it.
Loop::Loop() : _wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!_wake) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Loop::~Loop() {
  // A loop served by run() on the caller's thread has no joinable thread here, so for it only the
  // stop flag is set.
  stop();
  if (_thread.joinable()) _thread.join();
}

void Loop::run() {
  {
    std::lock_guard lock(_mutex);
    _threadId = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::lock_guard lock(_mutex);
      // The flag is checked before each round, so work still queued when stop() is called never
      // runs.
      if (_stopping) return;
    }
    serveOnce();
  }
}

void Loop::start() {
  std::lock_guard lock(_mutex);
  _thread = std::thread([this] { run(); });
  _threadId = _thread.get_id();
}

void Loop::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  const uint64_t one = 1;
  // Any nonzero write makes the eventfd readable and ends a poll that is waiting.
  [[maybe_unused]] auto written = ::write(_wake.get(), &one, sizeof one);
}

void Loop::post(Work work) {
  {
    std::lock_guard lock(_mutex);
    // Work posted after stop() is dropped at once.
    if (_stopping) return;
    _queue.push_back(std::move(work));
  }
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(_wake.get(), &one, sizeof one);
}

bool Loop::onLoopThread() const {
  std::lock_guard lock(_mutex);
  return std::this_thread::get_id() == _threadId;
}

void Loop::serve(sdbus::IConnection* connection) { _connection = connection; }

void Loop::onConnectionLost(std::function<void(const std::string&)> handler) { _lost = std::move(handler); }

void Loop::every(std::chrono::milliseconds interval, Work tick) {
  _interval = interval;
  _tick = std::move(tick);
  _nextTick = std::chrono::steady_clock::now() + interval;
}

void Loop::watch(int fd, Work ready) { _watches.emplace_back(fd, std::move(ready)); }

void Loop::processConnection() {
  if (!_connection) return;
  try {
    // Drains every request sd-bus already holds. The pointer is checked again each round, because
    // handled work may call serve().
    while (_connection && _connection->processPendingRequest()) {
    }
  } catch (const sdbus::Error& e) {
    // The pointer is cleared before the handler runs, so nothing later touches the lost
    // connection.
    _connection = nullptr;
    if (_lost) _lost(e.getMessage());
  }
}

void Loop::serveOnce() {
  std::deque<Work> work;
  {
    std::lock_guard lock(_mutex);
    // The queue is swapped out so the work runs without the mutex held. Work that posts more waits
    // for the next round.
    work.swap(_queue);
  }
  for (const Work& item : work) runGuarded(item);
  processConnection();

  // The eventfd is always entry 0. The connection's descriptor follows it when a connection is
  // served, and the watches start at firstWatch.
  std::vector<pollfd> fds{{_wake.get(), POLLIN, 0}};
  int timeout = -1;
  if (_connection) {
    try {
      const auto poll = _connection->getEventLoopPollData();
      fds.push_back({poll.fd, poll.events, 0});
      timeout = poll.getPollTimeout();
    } catch (const sdbus::Error& e) {
      _connection = nullptr;
      if (_lost) _lost(e.getMessage());
      return;
    }
  }
  const size_t firstWatch = fds.size();
  for (const auto& [fd, ready] : _watches) fds.push_back({fd, POLLIN, 0});
  if (_tick) {
    // Rounded up so poll does not return just before the tick: with 0.4 ms left it waits 1 ms, not
    // 0. A tick already past gives a negative count, which is clamped to 0.
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(_nextTick - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::max<int64_t>(0, due.count()));
    timeout = timeout < 0 ? wait : std::min(timeout, wait);
  }

  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    log::write(std::string("simmac: poll failed: ") + std::strerror(errno), log::Level::error);
    return;
  }
  if (fds[0].revents & POLLIN) {
    uint64_t count;
    // Reading resets the counter, so the next poll blocks again however many wakes were written.
    [[maybe_unused]] auto read = ::read(_wake.get(), &count, sizeof count);
  }
  for (size_t i = firstWatch; i < fds.size(); ++i) {
    // Entries from firstWatch on line up with _watches in order.
    if (fds[i].revents & POLLIN) runGuarded(_watches[i - firstWatch].second);
  }
  if (_tick && std::chrono::steady_clock::now() >= _nextTick) {
    // The next tick counts from now, so a late tick brings no catch-up ticks. It is set before the
    // tick runs, so a tick that calls every() keeps its new schedule.
    _nextTick = std::chrono::steady_clock::now() + _interval;
    runGuarded(_tick);
  }
}

}  // namespace simmac::bus
