// What a person sees of a program on an X display, as the server tells it:
// its top-level windows mapped (the root's substructure), drawn into (X
// Damage on the root, which reports drawing in every window) and the
// mouse's buttons (XInput 2 raw events). Every event is stamped when it is
// read, so times are from one clock and free of polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>

struct xcb_connection_t;

namespace appbench {

using Clock = std::chrono::steady_clock;

class ScreenWatch {
 public:
  explicit ScreenWatch(const std::string& display);
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // When `count` top-level windows of `pid` are mapped and most of each was
  // drawn since it was mapped: the time of the event that made it so.
  std::optional<Clock::time_point> painted(pid_t pid, int count, std::chrono::milliseconds limit);
  // When `pid` has `count` windows mapped, painted or not.
  std::optional<Clock::time_point> mapped(pid_t pid, int count, std::chrono::milliseconds limit);
  // The server's times (milliseconds) of the last release of a mouse button
  // and of the drawing that made the last window painted: a time between
  // them is free of this program's own wake-up latency, which stamps events
  // that arrive together alike.
  std::optional<uint32_t> lastReleaseServerTime() const { return _lastRelease; }
  std::optional<uint32_t> lastPaintServerTime() const { return _lastPaint; }
  // Reads what the server sends for `time`.
  void watchFor(std::chrono::milliseconds time);
  // The server's time of the last drawing into a mapped window of `pid`
  // whose top is at `top` or below (a popover under the menu bar).
  std::optional<uint32_t> lastDrawnServerTime(pid_t pid, int top) const;
  // Width and height of the mapped window of `pid` whose top is at `top` or
  // below.
  std::optional<std::pair<int, int>> size(pid_t pid, int top) const;

 private:
  struct Window {
    pid_t pid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    long drawn = 0;  // pixels drawn since it was mapped, overlaps counted again
    bool painted = false;
    std::optional<uint32_t> lastDrawn;
  };
  template <class Done>
  std::optional<Clock::time_point> until(Done done, std::chrono::milliseconds limit);
  void handle(void* event);
  pid_t pidOf(uint32_t window);
  int count(pid_t pid, bool painted) const;

  xcb_connection_t* _connection = nullptr;
  uint32_t _root = 0;
  uint32_t _pidAtom = 0;
  uint8_t _damageEvent = 0;
  uint8_t _inputOpcode = 0;
  std::map<uint32_t, Window> _mapped;
  std::optional<uint32_t> _lastRelease;
  std::optional<uint32_t> _lastPaint;
};

}  // namespace appbench
