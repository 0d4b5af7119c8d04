#include "platform/appkit/event_monitor.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace platform::appkit {
namespace {

struct Monitor {
  GlobalEventMonitor::Token token;
  EventMask mask;
  GlobalEventMonitor::Handler handler;
};

std::vector<Monitor>& monitors() {
  static std::vector<Monitor> all;
  return all;
}
GlobalEventMonitor::Token gLastToken = 0;

EventMask maskOf(EventType type) { return EventMask{1} << static_cast<int>(type); }

void deliver(const Event& event) {
  // A copy: a handler may add or remove monitors.
  const std::vector<Monitor> now = monitors();
  for (const Monitor& monitor : now) {
    const auto& current = monitors();
    const bool stillThere =
        std::any_of(current.begin(), current.end(), [&](const Monitor& m) { return m.token == monitor.token; });
    if (stillThere && (monitor.mask & maskOf(event.type)) && monitor.handler) monitor.handler(&event);
  }
}

// Whether a click at `position` lands on one of our windows (those events
// are the program's own, not another's). The menu bar's strip stands for
// the system's: only our items on it are ours.
bool onOurWindow(QPoint position) {
  QWidget* window = QApplication::topLevelAt(position);
  if (!window || !window->isVisible()) return false;
  if (window->property("appkitSystemWindow").toBool()) return window->childAt(window->mapFromGlobal(position));
  return true;
}

// Raw button presses of the root window through XInput 2 on Qt's own
// connection; selected only while a monitor is installed.
class RawClicks final : public QAbstractNativeEventFilter {
 public:
  static RawClicks* shared() {
    static RawClicks* clicks = make();
    return clicks;
  }

  void setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } request{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, selected ? uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS) : 0u};
    xcb_input_xi_select_events(_connection, _root, 1, &request.head);
    xcb_flush(_connection);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_GE_GENERIC) return false;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (generic->extension != _opcode || generic->event_type != XCB_INPUT_RAW_BUTTON_PRESS) return false;
    const auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
    // Buttons 1 and 3; 2 is the middle one, 4 and up the wheel.
    if (raw->detail != 1 && raw->detail != 3) return false;
    const EventType clicked = raw->detail == 1 ? EventType::leftMouseDown : EventType::rightMouseDown;
    // Looked at now as well: a quick click on a menu item closes the menu
    // before the check below, and the place would look like another's.
    const bool onOursNow = onOurWindow(QCursor::pos());
    // After the event has been handled, so the window it went to is known.
    QTimer::singleShot(0, [clicked, onOursNow] {
      const QPoint position = QCursor::pos();
      if (onOursNow || onOurWindow(position)) return;
      deliver(Event{clicked, position});
    });
    return false;
  }

 private:
  RawClicks(xcb_connection_t* connection, xcb_window_t root, uint8_t opcode)
      : _connection(connection), _root(root), _opcode(opcode) {}

  static RawClicks* make() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return nullptr;
    xcb_connection_t* connection = x11->connection();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    if (!extension || !extension->present) {
      log::write("The X server has no XInput extension; clicks outside the program are not seen", log::Level::warning);
      return nullptr;
    }
    std::unique_ptr<xcb_input_xi_query_version_reply_t, decltype(&std::free)> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr),
        &std::free);
    if (!version || version->major_version < 2) {
      log::write("The X server has no XInput 2; clicks outside the program are not seen", log::Level::warning);
      return nullptr;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) return nullptr;
    auto* clicks = new RawClicks(connection, screen->root, extension->major_opcode);
    qApp->installNativeEventFilter(clicks);
    return clicks;
  }

  xcb_connection_t* _connection;
  xcb_window_t _root;
  uint8_t _opcode;
  bool _selected = false;
};

void followMonitors() {
  if (RawClicks* clicks = RawClicks::shared()) clicks->setSelected(!monitors().empty());
}

}  // namespace

GlobalEventMonitor::Token GlobalEventMonitor::add(EventMask mask, Handler handler) {
  monitors().push_back({++gLastToken, mask, std::move(handler)});
  followMonitors();
  return gLastToken;
}

void GlobalEventMonitor::remove(Token token) {
  auto& all = monitors();
  const auto was = all.size();
  all.erase(std::remove_if(all.begin(), all.end(), [token](const Monitor& m) { return m.token == token; }), all.end());
  if (all.size() != was) followMonitors();
}

size_t GlobalEventMonitor::installedCount() { return monitors().size(); }

std::string_view GlobalEventMonitor::source() { return RawClicks::shared() ? "xinput2" : "none"; }

void GlobalEventMonitor::postGlobalEventForTesting(const Event& event) { deliver(event); }

}  // namespace platform::appkit
