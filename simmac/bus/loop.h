// One bus connection served by one thread. sd-bus is not thread-safe, so a
// connection and the objects and proxies made on it are created, used and
// dropped on the loop's thread only; other threads hand work in with post().
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileio/fileio.h"

namespace sdbus {
class IConnection;
}

namespace simmac::bus {

class Loop {
 public:
  using Work = std::function<void()>;

  Loop();
  ~Loop();  // stops and joins a thread started by start()
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves on the calling thread until stop().
  void run();
  // Serves on a thread of its own.
  void start();
  // Any thread. Work posted but not yet run is dropped.
  void stop();
  // Any thread: runs `work` on the loop's thread.
  void post(Work work);
  bool onLoopThread() const;

  // --- the loop's thread only (or before it runs) ----------------------------
  // Serves `connection` (not owned) from now on; nullptr serves none.
  void serve(sdbus::IConnection* connection);
  // Called after serving the connection failed (the bus went away); the loop
  // has stopped serving it, and the owner should drop it.
  void onConnectionLost(std::function<void(const std::string& why)> handler);
  // Calls `tick` every `interval`.
  void every(std::chrono::milliseconds interval, Work tick);
  // Calls `ready` whenever `fd` is readable.
  void watch(int fd, Work ready);

 private:
  void serveOnce();
  void processConnection();

  mutable std::mutex _mutex;
  std::deque<Work> _queue;
  bool _stopping = false;
  platform::fileio::UniqueFd _wake;  // eventfd
  std::thread::id _threadId;
  std::thread _thread;

  sdbus::IConnection* _connection = nullptr;
  std::function<void(const std::string&)> _lost;
  std::chrono::milliseconds _interval{0};
  Work _tick;
  std::chrono::steady_clock::time_point _nextTick;
  std::vector<std::pair<int, Work>> _watches;
};

}  // namespace simmac::bus
