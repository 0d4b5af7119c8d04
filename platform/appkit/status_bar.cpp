/*
 * Builds the status strip, its items and their buttons. StatusBar is a singleton whose Strip
 * creates the top-of-screen MenuBarWindow on the first item, parents each new button to it and
 * lays out all items from the right edge. Items and buttons call layoutItems on every change that
 * could alter a width, and frame observers hear only of real moves. On X11 the strip becomes a
 * dock with a strut, and a native filter turns a root-window Ctrl+F8 grab into focusItems, which
 * returnFocus undoes.
 */
#include "platform/appkit/status_bar.h"

#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/appkit/appearance.h"
#include "platform/log/log.h"

namespace platform::appkit {
namespace {

constexpr int kPadding = 6;   // at each end of a button
constexpr int kImageGap = 4;  // between title and image
constexpr int kItemSpacing = 4;
constexpr int kRightMargin = 10;

// One extension shared by every button, kept in a function-local static; empty until
// setMouseDownExtension sets it.
std::function<void(StatusBarButton&)>& mouseDownExtension() {
  static std::function<void(StatusBarButton&)> extension;
  return extension;
}

QColor barColor(bool dark) { return dark ? QColor(36, 36, 38) : QColor(238, 238, 240); }

// Interns `name` on the X server, creating the atom if it does not exist yet (only_if_exists is
// 0); a failed request yields XCB_ATOM_NONE, and the reply is freed either way.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return found;
}

// A dock window on every desktop that keeps `height` pixels at the top of
// the screen free of other windows.
void makeDockWithStrut(QWidget& window, int height) {
  // Without an X11 connection, as on another Qt platform, nothing is marked and the window stays
  // as Qt shows it.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  const xcb_atom_t dock = atom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                      1, &dock);
  const QRect g = window.geometry();
  // EWMH layout: left, right, top and bottom widths, then start and end pairs per side; only the
  // top is reserved, from the window's left to right edge. A 1920-wide strip at x 0 and height 24
  // gives top 24, 0 and 1919.
  const uint32_t partial[12] = {0, 0, uint32_t(height), 0, 0, 0, 0, 0, uint32_t(g.left()), uint32_t(g.right()), 0, 0};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STRUT_PARTIAL"),
                      XCB_ATOM_CARDINAL, 32, 12, partial);
  // _NET_WM_STRUT, the older whole-edge form, takes the first four values of the same array.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STRUT"), XCB_ATOM_CARDINAL, 32,
                      4, partial);
  const uint32_t allDesktops = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32,
                      1, &allDesktops);
  xcb_flush(connection);
}

// Ctrl+F8, the system's key that moves the keyboard to the status menus:
// grabbed on the root window (with Caps Lock and Num Lock either way), so
// it comes to us whichever window has the focus.
class FocusKey final : public QAbstractNativeEventFilter {
 public:
  static constexpr uint32_t kF8 = 0xffc5;  // the keysym
  static constexpr uint16_t kControl = XCB_MOD_MASK_CONTROL;

  // Installs at most one filter for the process: once the static pointer is set, later calls
  // return at once, whatever callback they bring.
  static void install(std::function<void()> pressed) {
    static FocusKey* key = nullptr;
    if (key) return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_keycode_t code = keycodeOf(connection, kF8);
    // No screen, or no keycode bound to F8, leaves the key ungrabbed and no filter installed.
    if (!screen || !code) return;
    bool taken = false;
    constexpr uint16_t kLock = XCB_MOD_MASK_LOCK;
    constexpr uint16_t kNumLock = XCB_MOD_MASK_2;
    // X key grabs match the modifier state exactly, so the grab is repeated for each combination
    // of Caps Lock and Num Lock (Mod2).
    for (const uint16_t locks : {uint16_t(0), kLock, kNumLock, uint16_t(kLock | kNumLock)}) {
      xcb_generic_error_t* error = xcb_request_check(
          connection, xcb_grab_key_checked(connection, 1, screen->root, static_cast<uint16_t>(kControl | locks), code,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      // Any failed grab counts as taken; the filter is still installed for whichever grabs
      // succeeded.
      taken = taken || error;
      std::free(error);
    }
    if (taken) {
      log::write("Another program holds Ctrl+F8; the keyboard reaches the status items through Tab only",
                 log::Level::warning);
    }
    key = new FocusKey(screen->root, code, std::move(pressed));
    qApp->installNativeEventFilter(key);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & ~0x80;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Only events for the grabbed key on the root window with Control held are claimed; everything
    // else goes on to Qt.
    if (key->event != _root || key->detail != _code || !(key->state & kControl)) return false;
    // Press and release are both swallowed, but only the press acts, posted to the next event-loop
    // turn rather than run inside native dispatch.
    if (kind == XCB_KEY_PRESS) QTimer::singleShot(0, qApp, _pressed);
    return true;
  }

 private:
  FocusKey(xcb_window_t root, xcb_keycode_t code, std::function<void()> pressed)
      : _root(root), _code(code), _pressed(std::move(pressed)) {}

  // Scans the whole keyboard mapping, keysyms_per_keycode symbols per keycode from min_keycode on;
  // the first match wins. With 4 symbols per code, a match at index 10 gives min_keycode + 2.
  // Returns 0 when the mapping fails or nothing matches.
  static xcb_keycode_t keycodeOf(xcb_connection_t* connection, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
    const int perCode = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    for (int i = 0; perCode > 0 && i < xcb_get_keyboard_mapping_keysyms_length(reply) && !found; ++i) {
      if (symbols[i] == keysym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / perCode);
    }
    std::free(reply);
    return found;
  }

  xcb_window_t _root;
  xcb_keycode_t _code;
  std::function<void()> _pressed;
};

}  // namespace

// A running window manager names a window of its own on the root window,
// and that window names itself (the EWMH check).
bool windowManagerRuns() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return true;
  xcb_connection_t* connection = x11->connection();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (!screen) return false;
  const xcb_atom_t check = atom(connection, "_NET_SUPPORTING_WM_CHECK");
  // Reads one WINDOW-typed value of _NET_SUPPORTING_WM_CHECK from `window`; any other type, format
  // or length counts as absent.
  auto named = [&](xcb_window_t window) -> std::optional<xcb_window_t> {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::optional<xcb_window_t> found;
    if (reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
      found = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return found;
  };
  const auto manager = named(screen->root);
  return manager && named(*manager) == manager;
}

QFont systemFont(double size) {
  QFont font = QApplication::font();
  // A pixel size keeps the result independent of the screen's logical DPI; 13.4 rounds to 13, and
  // anything below 0.5 is raised to 1.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  return font;
}

double systemFontSize() { return 13.0; }

// --- the strip -------------------------------------------------------------------------

// Refuses the focus (a click on it leaves the focus where it is), except
// while the keyboard is sent to its items.
class MenuBarWindow final : public QWidget {
 public:
  explicit MenuBarWindow(std::function<void()> firstPainted)
      : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
        _firstPainted(std::move(firstPainted)) {
    setObjectName("menuBar");
    setWindowTitle("Menu bar");
    setAccessibleName("Menu bar");
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt is asked for the dock type itself; makeDockWithStrut sets it again together with the
    // strut.
    setAttribute(Qt::WA_X11NetWmWindowTypeDock);
    // Not one of the application's windows: it stands for the system's.
    setProperty("appkitSystemWindow", true);
  }

 protected:
  // Losing activation, by Escape or by a move elsewhere, restores the focus refusal, so a later
  // click on the strip leaves the keyboard where it is.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WindowDeactivate) acceptFocus(false);
    return QWidget::event(event);
  }

 public:
  void acceptFocus(bool accept) {
    if (QWindow* window = windowHandle()) window->setFlag(Qt::WindowDoesNotAcceptFocus, !accept);
  }
  // The X window that had the focus before the strip took it.
  uint32_t focusBefore = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const bool dark = Appearance::shared().isDark();
    painter.fillRect(rect(), barColor(dark));
    painter.fillRect(QRect(0, height() - 1, width(), 1), dark ? QColor(0, 0, 0) : QColor(200, 200, 204));
    // std::exchange empties the callback before it runs, so it fires on the first paint only.
    if (_firstPainted) std::exchange(_firstPainted, nullptr)();
  }

 private:
  std::function<void()> _firstPainted;
};

// painted and afterPaint form a one-way latch: work queued before the strip's first paint is
// posted then, and later work is posted directly by afterFirstPaint.
struct StatusBar::Strip {
  std::unique_ptr<MenuBarWindow> window;
  Appearance::Token appearance = 0;
  bool painted = false;
  std::vector<std::function<void()>> afterPaint;
};

StatusBar& StatusBar::systemStatusBar() {
  static StatusBar* bar = new StatusBar();  // lives for the whole run
  return *bar;
}

StatusBar::StatusBar() : _strip(std::make_unique<Strip>()) {}

QWidget* StatusBar::window() const { return _strip->window.get(); }
bool StatusBar::isDark() const { return Appearance::shared().isDark(); }

// Creates the strip only once, across the primary screen's top at the bar's height (1024 by 768
// assumed without a screen); the X11 dock properties and the Ctrl+F8 grab come after show().
void StatusBar::ensureWindow() {
  if (_strip->window) return;
  _strip->window = std::make_unique<MenuBarWindow>([this] {
    _strip->painted = true;
    // The buttons paint in this turn too, and the picture goes out at its end.
    for (auto& work : std::exchange(_strip->afterPaint, {})) QTimer::singleShot(0, qApp, std::move(work));
  });
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  _strip->window->setGeometry(area.x(), area.y(), area.width(), static_cast<int>(thickness()));
  _strip->appearance = Appearance::shared().observe([this](bool) { appearanceChanged(); });
  _strip->window->show();
  if (QGuiApplication::platformName() == "xcb") {
    makeDockWithStrut(*_strip->window, static_cast<int>(thickness()));
    FocusKey::install([] { systemStatusBar().focusItems(); });
  }
}

bool StatusBar::focusItems() {
  MenuBarWindow* strip = _strip->window.get();
  if (!strip) return false;
  // Items lie newest leftmost, so the last visible item with a live button is the leftmost one;
  // with A, B, C and C hidden, B gets the focus.
  StatusBarButton* leftmost = nullptr;
  for (const auto& item : _items) {  // newest leftmost
    if (item->isVisible() && item->button()) leftmost = item->button();
  }
  if (!leftmost) return false;
  // The previous X focus is recorded only while the strip is not active, so a second Ctrl+F8 does
  // not record the strip itself.
  if (!strip->isActiveWindow()) {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection()) {
      xcb_get_input_focus_reply_t* focus =
          xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr);
      strip->focusBefore = focus ? focus->focus : 0;
      std::free(focus);
    }
  }
  strip->acceptFocus(true);
  strip->activateWindow();
  leftmost->setFocus(Qt::ShortcutFocusReason);
  return true;
}

void StatusBar::returnFocus() {
  MenuBarWindow* strip = _strip->window.get();
  if (!strip) return;
  if (QWidget* focused = strip->focusWidget()) focused->clearFocus();
  strip->acceptFocus(false);
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  // The X focus moves only while the strip holds the activation; otherwise focusBefore stays as
  // recorded.
  if (!x11 || !x11->connection() || !strip->isActiveWindow()) return;
  // The window may have gone meanwhile: then the focus follows the pointer.
  const uint32_t before = std::exchange(strip->focusBefore, 0);
  xcb_connection_t* connection = x11->connection();
  xcb_generic_error_t* error = xcb_request_check(
      connection,
      xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_POINTER_ROOT,
                                  before > 1 ? before : uint32_t(XCB_INPUT_FOCUS_POINTER_ROOT), XCB_CURRENT_TIME));
  // The checked request makes a failed set visible so the fallback can follow.
  if (error) {
    std::free(error);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  }
  xcb_flush(connection);
}

bool StatusBar::afterFirstPaint(std::function<void()> work) {
  if (!_strip->window) return false;
  if (_strip->painted) {
    QTimer::singleShot(0, qApp, std::move(work));
  } else {
    _strip->afterPaint.push_back(std::move(work));
  }
  return true;
}

// Buttons repaint, which re-renders their images for the new appearance, and then notify their
// effectiveAppearance observers.
void StatusBar::appearanceChanged() {
  if (_strip->window) _strip->window->update();
  for (const auto& item : _items) {
    if (StatusBarButton* button = item->button()) {
      button->update();
      button->changed(StatusBarButton::Key::effectiveAppearance);
    }
  }
}

// The button is parented to the strip, so Qt owns it; the item keeps only a QPointer, which
// becomes null once the button is deleted.
std::shared_ptr<StatusItem> StatusBar::statusItemWithLength(double length) {
  ensureWindow();
  auto* button = new StatusBarButton(_strip->window.get());
  auto item = std::shared_ptr<StatusItem>(new StatusItem(length, button));
  _items.push_back(item);
  button->show();
  layoutItems();
  return item;
}

// Unknown items are ignored. deleteLater lets a button removed from inside its own click handler
// finish that handler first.
void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  auto found = std::find(_items.begin(), _items.end(), item);
  if (found == _items.end()) return;
  if (StatusBarButton* button = item->button()) button->deleteLater();
  _items.erase(found);
  layoutItems();
}

// Walks _items oldest first from the right margin leftwards, kItemSpacing apart. Width is the
// content width, the bar's height for a square item, or a non-negative length rounded. On a
// 1920-wide strip the first item, 40 wide, gets x 1870, and right moves to 1866.
void StatusBar::layoutItems() {
  if (!_strip->window) return;
  int right = _strip->window->width() - kRightMargin;
  const int height = static_cast<int>(thickness());
  for (const auto& item : _items) {  // oldest rightmost
    StatusBarButton* button = item->button();
    if (!button) continue;
    button->setVisible(item->isVisible());
    if (!item->isVisible()) continue;
    int width = button->contentWidth();
    if (item->length() == kSquareStatusItemLength) width = height;
    if (item->length() >= 0) width = static_cast<int>(std::lround(item->length()));
    const QRect frame(right - width, 0, width, height);
    right -= width + kItemSpacing;
    // Unchanged frames are skipped, so frame observers hear only of real moves or resizes.
    if (frame == button->geometry()) continue;
    button->setGeometry(frame);
    button->changed(StatusBarButton::Key::frame);
  }
}

// --- items and buttons ---------------------------------------------------------------------

void StatusItem::setLength(double length) {
  if (length == _length) return;
  _length = length;
  StatusBar::systemStatusBar().layoutItems();
}

void StatusItem::setVisible(bool visible) {
  if (visible == _visible) return;
  _visible = visible;
  StatusBar::systemStatusBar().layoutItems();
}

StatusBarButton::StatusBarButton(QWidget* bar) : QAbstractButton(bar) {
  setObjectName("statusBarButton");
  // By the keyboard only: the strip refuses the focus a click would give.
  setFocusPolicy(Qt::TabFocus);
  setFont(systemFont(systemFontSize()));
  setGeometry(0, 0, 0, static_cast<int>(StatusBar::thickness()));
  connect(this, &QAbstractButton::clicked, this, [this] { clicked(); });
}

void StatusBarButton::setMouseDownExtension(std::function<void(StatusBarButton&)> extension) {
  mouseDownExtension() = std::move(extension);
}

// The highlight drops first, then the action runs, then the program-wide extension, which sees
// whatever highlight the action set.
void StatusBarButton::clicked() {
  // The click's own highlight ends with it; what stays is up to the action.
  highlight(false);
  if (_action) _action();
  if (mouseDownExtension()) mouseDownExtension()(*this);
}

void StatusBarButton::setTitle(const QString& title) {
  if (title == text()) return;
  setText(title);
  nameForScreenReaders();
  update();
  changed(Key::title);
  StatusBar::systemStatusBar().layoutItems();
}

void StatusBarButton::setAccessibilityLabel(const QString& label) {
  _accessibilityLabel = label;
  nameForScreenReaders();
}

void StatusBarButton::nameForScreenReaders() {
  setAccessibleName(_accessibilityLabel.isEmpty() ? text() : _accessibilityLabel);
  setAccessibleDescription(_accessibilityLabel.isEmpty() ? QString() : text());
}

// Space clicks as with any button; Return and Enter do too, as on a
// status menu; Escape leaves the strip.
void StatusBarButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Auto-repeat is ignored, so holding Return clicks once; the key is still consumed.
      if (!event->isAutoRepeat()) click();
      return event->accept();
    case Qt::Key_Escape: StatusBar::systemStatusBar().returnFocus(); return event->accept();
    default: QAbstractButton::keyPressEvent(event);
  }
}

void StatusBarButton::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  update();
}

void StatusBarButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  update();
}

void StatusBarButton::setTitleFont(const QFont& titleFont) {
  if (titleFont == font()) return;
  setFont(titleFont);
  update();
  StatusBar::systemStatusBar().layoutItems();
}

// No equality check: every call bumps _imageGeneration, which invalidates the cached rendering,
// and notifies image observers.
void StatusBarButton::setImage(std::optional<drawing::DrawnImage> image) {
  _image = std::move(image);
  ++_imageGeneration;
  update();
  changed(Key::image);
  StatusBar::systemStatusBar().layoutItems();
}

void StatusBarButton::setImagePosition(ImagePosition position) {
  if (position == _imagePosition) return;
  _imagePosition = position;
  update();
  StatusBar::systemStatusBar().layoutItems();
}

void StatusBarButton::highlight(bool on) {
  if (on == _highlighted) return;
  _highlighted = on;
  update();
}

bool StatusBarButton::effectiveAppearanceIsDark() const { return Appearance::shared().isDark(); }

// Tokens count up from 1, so 0 is never handed out; changed() calls observers in registration
// order.
StatusBarButton::Token StatusBarButton::observe(Key key, Observer observer, bool initial) {
  const Token token = ++_lastToken;
  _observers.push_back({token, key, observer});
  if (initial && observer) observer();
  return token;
}

void StatusBarButton::removeObserver(Token token) {
  std::erase_if(_observers, [token](const Observation& o) { return o.token == token; });
}

void StatusBarButton::changed(Key key) {
  const std::vector<Observation> now = _observers;  // an observer may remove itself
  for (const Observation& observation : now) {
    if (observation.key == key && observation.observer) observation.observer();
  }
}

// A 40-pixel title beside a 16-pixel image gives 12 + 40 + 16 + 4 = 72. An empty title or
// imageOnly drops title and gap; noImage or no image drops the image.
int StatusBarButton::contentWidth() const {
  const bool showsImage = _image && _imagePosition != ImagePosition::noImage;
  const bool showsTitle = !text().isEmpty() && _imagePosition != ImagePosition::imageOnly;
  int width = 2 * kPadding;
  if (showsTitle) width += QFontMetrics(font()).horizontalAdvance(text());
  if (showsImage) width += static_cast<int>(std::ceil(_image->size().width));
  if (showsTitle && showsImage) width += kImageGap;
  return width;
}

QSize StatusBarButton::sizeHint() const { return {contentWidth(), static_cast<int>(StatusBar::thickness())}; }

void StatusBarButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = effectiveAppearanceIsDark();
  if (_highlighted || isDown()) {
    QPainterPath backdrop;
    backdrop.addRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 4, 4);
    painter.fillPath(backdrop, dark ? QColor(255, 255, 255, 56) : QColor(0, 0, 0, 36));
  }
  if (hasFocus()) {
    // The keyboard's focus ring, inside the button's height.
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 2, -1, -2), 4, 4);
  }
  const bool showsImage = _image && _imagePosition != ImagePosition::noImage;
  const bool showsTitle = !text().isEmpty() && _imagePosition != ImagePosition::imageOnly;
  const int imageWidth = showsImage ? static_cast<int>(std::ceil(_image->size().width)) : 0;
  const int titleWidth = showsTitle ? QFontMetrics(font()).horizontalAdvance(text()) : 0;
  // Content is centred in a button that may be wider than it needs: 60 wide with 50 of content
  // starts at 5 + 6 = 11.
  int x = (width() - contentWidth()) / 2 + kPadding;
  int titleX = x;
  int imageX = x;
  if (showsTitle && showsImage) {
    if (_imagePosition == ImagePosition::imageLeft) {
      titleX = x + imageWidth + kImageGap;
    } else {
      imageX = x + titleWidth + kImageGap;
    }
  }
  if (showsTitle) {
    painter.setPen(drawing::menuBarTextColor(dark).qt());
    painter.setFont(font());
    painter.drawText(QRect(titleX, 0, titleWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }
  if (showsImage) {
    const double ratio = devicePixelRatioF();
    // The cache key mixes the image generation shifted left 8, dark in bit 0, and the pixel ratio
    // in sixteenths shifted left 1; generation 3, dark, ratio 2 gives 768 ^ 1 ^ 64 = 833. The
    // image renders again only when the key changes.
    const uint64_t generation = (_imageGeneration << 8) ^ (dark ? 1 : 0) ^ (uint64_t(std::lround(ratio * 16)) << 1);
    if (generation != _renderedGeneration) {
      _rendered = _image->renderForMenuBar(ratio, dark);
      _renderedGeneration = generation;
    }
    const double imageHeight = _image->size().height;
    painter.drawImage(QPointF(imageX, (height() - imageHeight) / 2.0), _rendered);
  }
}

}  // namespace platform::appkit
