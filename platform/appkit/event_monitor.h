// Global mouse-down monitors: handlers that hear of the left and right
// mouse-down events that go to other programs, as the Mac's global event
// monitors do. Clicks on our own windows are not reported.
//
// On X11 the monitor reads the raw button events of the root window
// (XInput 2): it sees every click without grabbing the pointer, so the
// other program still gets its click. Elsewhere (offscreen, Wayland, an X
// server without XInput 2) no click is seen; tests deliver events with
// postGlobalEventForTesting().
//
// Threads: main thread only; handlers run there, after the event that
// raised them has been handled.
#pragma once

#include <QPoint>

#include <cstdint>
#include <functional>
#include <string_view>

namespace platform::appkit {

// Raw values as the platform's.
enum class EventType : int { leftMouseDown = 1, rightMouseDown = 3 };
using EventMask = uint64_t;
inline constexpr EventMask kEventMaskLeftMouseDown = EventMask{1} << 1;
inline constexpr EventMask kEventMaskRightMouseDown = EventMask{1} << 3;

struct Event {
  EventType type = EventType::leftMouseDown;
  QPoint locationInScreen;  // global pixels, y down
};

class GlobalEventMonitor {
 public:
  using Handler = std::function<void(const Event* event)>;
  using Token = uint64_t;

  // Installs a monitor for the events in `mask`; answers its token (never 0).
  static Token add(EventMask mask, Handler handler);
  // Removes the monitor; an unknown token does nothing.
  static void remove(Token token);
  static size_t installedCount();

  // Where clicks come from: "xinput2" or "none".
  static std::string_view source();

  // Hands `event` to the installed monitors as a click that went to another
  // program (the offscreen platform's only source of clicks).
  static void postGlobalEventForTesting(const Event& event);
};

}  // namespace platform::appkit
