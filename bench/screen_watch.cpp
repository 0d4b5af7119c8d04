/*
 * Watches an X display for the top-level windows of a process being mapped and drawn, and for
 * mouse button releases. The constructor selects substructure events on the root window, raw
 * Damage rectangles on the root and XInput 2 raw button releases. `handle` keeps `_mapped`, a
 * record per mapped top-level window, up to date from those events. `until` reads events, stamping
 * each with the steady clock before handling it, and stops when a predicate holds or a deadline
 * passes. `painted`, `mapped` and `watchFor` are built on `until`, and the const queries read
 * `_mapped` and the stored server times.
 */
#include "bench/screen_watch.h"

#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace appbench {

namespace {

// Owns a reply that xcb allocated with malloc and frees it on scope exit; it converts to false
// when the request failed and no reply came back.
template <class Reply>
struct Freed {
  Reply* reply;
  ~Freed() { std::free(reply); }
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// The part of `area` inside the rectangle, in pixels.
long overlap(int x, int y, int width, int height, const xcb_rectangle_t& area) {
  // Clips one axis at a time: for x=0, width=100 and an area at x=90 with width 20, across =
  // min(100, 110) - max(0, 90) = 10; disjoint rectangles give a negative or zero extent, and the
  // result is then 0.
  const long across = std::min(x + width, area.x + area.width) - std::max(x, static_cast<int>(area.x));
  const long down = std::min(y + height, area.y + area.height) - std::max(y, static_cast<int>(area.y));
  return across > 0 && down > 0 ? across * down : 0;
}

}  // namespace

ScreenWatch::ScreenWatch(const std::string& display) {
  _connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(_connection)) throw std::runtime_error("cannot connect to display " + display);
  _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;

  // Substructure events on the root report map, unmap, destroy and configure for its children,
  // which are the top-level windows.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(_connection, _root, XCB_CW_EVENT_MASK, &mask);

  const char* name = "_NET_WM_PID";
  Freed<xcb_intern_atom_reply_t> atom{
      xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, std::strlen(name), name), nullptr)};
  // When the atom cannot be interned, `_pidAtom` stays 0.
  if (atom) _pidAtom = atom->atom;

  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(_connection, &xcb_damage_id);
  if (!damage || !damage->present) throw std::runtime_error("the display has no Damage extension");
  // Damage events arrive with a code offset by the extension's first event; `handle` compares
  // against this value.
  _damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
  // The Damage protocol expects the version query before its other requests; the reply is waited
  // for and then discarded.
  Freed<xcb_damage_query_version_reply_t> version{
      xcb_damage_query_version_reply(_connection, xcb_damage_query_version(_connection, 1, 1), nullptr)};
  const xcb_damage_damage_t id = xcb_generate_id(_connection);
  // Raw rectangles report every drawing as its own event with its own rectangle, so the damage
  // never needs subtracting.
  xcb_damage_create(_connection, id, _root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);

  const xcb_query_extension_reply_t* input = xcb_get_extension_data(_connection, &xcb_input_id);
  if (input && input->present) {
    // Set only when XInput is present; while it stays 0, `handle` ignores generic events.
    _inputOpcode = input->major_opcode;
    Freed<xcb_input_xi_query_version_reply_t> xi{
        xcb_input_xi_query_version_reply(_connection, xcb_input_xi_query_version(_connection, 2, 2), nullptr)};
    // The request expects the mask header to be followed directly by `mask_len` (here 1) 32-bit
    // words of bits.
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    xcb_input_xi_select_events(_connection, _root, 1, &select.head);
  }
  xcb_flush(_connection);
}

ScreenWatch::~ScreenWatch() { xcb_disconnect(_connection); }

// Answers 0 when there is no reply or the property is not exactly one 32-bit cardinal (4 bytes).
pid_t ScreenWatch::pidOf(uint32_t window) {
  Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
      _connection, xcb_get_property(_connection, 0, window, _pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr)};
  if (!reply || xcb_get_property_value_length(reply.reply) != 4) return 0;
  return static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply.reply)));
}

void ScreenWatch::handle(void* raw) {
  auto* event = static_cast<xcb_generic_event_t*>(raw);
  // The high bit marks events sent by SendEvent; masking it off leaves the event type.
  const uint8_t type = event->response_type & 0x7f;
  if (type == XCB_MAP_NOTIFY) {
    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
    // The pid and geometry are fetched with blocking round trips while the event is handled; the
    // geometry of a root child is in root coordinates.
    Window window{.pid = pidOf(map->window)};
    Freed<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, map->window), nullptr)};
    if (geometry) {
      window.x = geometry->x;
      window.y = geometry->y;
      window.width = geometry->width;
      window.height = geometry->height;
    }
    // A window mapped again replaces its record, which resets `drawn`, `painted` and `lastDrawn`.
    _mapped[map->window] = window;
  } else if (type == XCB_UNMAP_NOTIFY) {
    _mapped.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window);
  } else if (type == XCB_DESTROY_NOTIFY) {
    _mapped.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
    if (auto found = _mapped.find(configure->window); found != _mapped.end()) {
      found->second.x = configure->x;
      found->second.y = configure->y;
      found->second.width = configure->width;
      found->second.height = configure->height;
    }
  } else if (_damageEvent && type == _damageEvent) {
    const auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
    // Drawn once most of it was drawn: mapping a shaped window may draw
    // a few pixels of its edge first.
    for (auto& [id, window] : _mapped) {
      // The Damage object is on the root, so `area` is in root coordinates. Every window under the
      // rectangle is credited, including windows that lie beneath others.
      const long drawn = overlap(window.x, window.y, window.width, window.height, damage->area);
      if (drawn > 0) window.lastDrawn = damage->timestamp;
      window.drawn += drawn;
      // Painted once drawn pixels reach half the area: a 200x100 window needs 10000. The product
      // is taken in long.
      if (!window.painted && window.drawn * 2 >= static_cast<long>(window.width) * window.height) {
        window.painted = true;
        _lastPaint = damage->timestamp;
      }
    }
  } else if (type == XCB_GE_GENERIC && _inputOpcode) {
    const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    // Generic events can come from other extensions, so the extension opcode is checked as well as
    // the event type.
    if (generic->extension == _inputOpcode && generic->event_type == XCB_INPUT_RAW_BUTTON_RELEASE)
      _lastRelease = reinterpret_cast<xcb_input_raw_button_release_event_t*>(event)->time;
  }
}

// With `painted` false, all of the pid's windows are counted; with it true, only those already
// painted.
int ScreenWatch::count(pid_t pid, bool painted) const {
  int found = 0;
  for (const auto& [id, window] : _mapped) {
    if (window.pid == pid && (!painted || window.painted)) ++found;
  }
  return found;
}

template <class Done>
std::optional<Clock::time_point> ScreenWatch::until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(_connection)) {
      // The time is taken as soon as the event is read, before `handle` makes its own round trips.
      const auto when = Clock::now();
      handle(event);
      std::free(event);
      // Checking after every event makes the returned time that of the event that satisfied the
      // predicate, not the end of the batch.
      if (done()) return when;
    }
    // Also covers a predicate that is already true on entry, or one satisfied with no events read.
    if (done()) return Clock::now();
    if (xcb_connection_has_error(_connection)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{xcb_get_file_descriptor(_connection), POLLIN, 0};
    // Sleeps until the socket is readable or the remaining time runs out; the result is ignored
    // because the loop checks everything again.
    poll(&fd, 1, static_cast<int>(left));
  }
}

std::optional<Clock::time_point> ScreenWatch::painted(pid_t pid, int windows, std::chrono::milliseconds limit) {
  // Both counts must equal `windows`, so every mapped window of the pid is painted and none is
  // still unpainted.
  return until([&] { return count(pid, true) == windows && count(pid, false) == windows; }, limit);
}

std::optional<Clock::time_point> ScreenWatch::mapped(pid_t pid, int windows, std::chrono::milliseconds limit) {
  return until([&] { return count(pid, false) == windows; }, limit);
}

void ScreenWatch::watchFor(std::chrono::milliseconds time) {
  // The predicate is never true, so this reads events until the time is up and discards the
  // result.
  until([] { return false; }, time);
}

std::optional<uint32_t> ScreenWatch::lastDrawnServerTime(pid_t pid, int top) const {
  std::optional<uint32_t> last;
  for (const auto& [id, window] : _mapped) {
    if (window.pid != pid || window.y < top || !window.lastDrawn) continue;
    // Compares with wraparound in the 32-bit server time: 5 counts as later than 0xFFFFFFF0
    // because 5 - 0xFFFFFFF0 is 21 as a signed value.
    if (!last || static_cast<int32_t>(*window.lastDrawn - *last) > 0) last = window.lastDrawn;
  }
  return last;
}

std::optional<std::pair<int, int>> ScreenWatch::size(pid_t pid, int top) const {
  for (const auto& [id, window] : _mapped) {
    // Answers the first match in ascending window-id order.
    if (window.pid == pid && window.y >= top) return std::make_pair(window.width, window.height);
  }
  return std::nullopt;
}

}  // namespace appbench
