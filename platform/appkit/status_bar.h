// The menu bar and its status items. A frameless strip across the top of the
// primary screen stands for the system menu bar (on X11 a dock window with a
// strut, so other windows keep clear of it). It holds status items from the
// right edge leftwards, the newest leftmost. A status item's button shows a
// title with an image beside it, grows with its title when the item's length
// is variable, highlights, and reports changes of its frame, image, title
// and effective appearance to observers, as key-value observing does.
//
// The keyboard: Ctrl+F8, the system's key for the status menus, gives the
// strip the keyboard focus with its leftmost item focused (on X11 the key is
// grabbed on the root window, so it works whichever program has the focus).
// Tab moves between items, Space or Return clicks the focused one, Escape
// hands the focus back to the window that had it. Otherwise the strip never
// takes the focus, not even when clicked, as the system's menu bar.
//
// Threads: main thread only.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/drawing/image.h"

namespace platform::appkit {

// The system font: Qt's general font family at `size` points of 72 dots per
// inch (so 13 is 13 pixels on a plain screen, as on the Mac).
QFont systemFont(double size);
double systemFontSize();  // 13

// Whether a window manager runs on the X11 display (true on other
// platforms): without one there is no taskbar, and a window shown
// minimised stands as it is at the top left of the screen.
bool windowManagerRuns();

// Raw values as the platform's.
enum class ImagePosition : int { noImage = 0, imageOnly = 1, imageLeft = 2, imageRight = 3 };
inline constexpr double kVariableStatusItemLength = -1.0;
inline constexpr double kSquareStatusItemLength = -2.0;

class StatusBarButton : public QAbstractButton {
 public:
  enum class Key { frame, effectiveAppearance, image, title };
  using Observer = std::function<void()>;
  using Token = uint64_t;

  QString title() const { return text(); }
  void setTitle(const QString& title);
  // What screen readers call the button ("Kalvento, battery 57 %"); the
  // title is then its description. Without a label the title names it.
  void setAccessibilityLabel(const QString& label);
  // The font of the title; relayouts the bar.
  void setTitleFont(const QFont& font);
  QFont titleFont() const { return font(); }

  const std::optional<drawing::DrawnImage>& image() const { return _image; }
  void setImage(std::optional<drawing::DrawnImage> image);
  ImagePosition imagePosition() const { return _imagePosition; }
  void setImagePosition(ImagePosition position);

  // Drawn highlighted (the rounded backdrop a pressed status item has).
  void highlight(bool on);
  bool isHighlighted() const { return _highlighted; }

  // Runs after a click (mouse released inside, or an accessibility press).
  void setAction(std::function<void()> action) { _action = std::move(action); }

  // In the bar's coordinates.
  QRect frame() const { return geometry(); }
  // Whether the bar behind the button is dark.
  bool effectiveAppearanceIsDark() const;

  // `observer` runs after every change of `key`; with `initial` also once at
  // once.
  Token observe(Key key, Observer observer, bool initial);
  void removeObserver(Token token);

  // Runs after the click handling of every status-bar button (the action
  // and the end of the tracking highlight); one for the whole program.
  static void setMouseDownExtension(std::function<void(StatusBarButton&)> extension);

  // The width the contents need: padding, title, gap, image.
  int contentWidth() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  friend class StatusBar;
  explicit StatusBarButton(QWidget* bar);
  void changed(Key key);
  void clicked();

  void nameForScreenReaders();

  std::optional<drawing::DrawnImage> _image;
  QString _accessibilityLabel;
  ImagePosition _imagePosition = ImagePosition::imageLeft;
  bool _highlighted = false;
  std::function<void()> _action;
  struct Observation {
    Token token;
    Key key;
    Observer observer;
  };
  std::vector<Observation> _observers;
  Token _lastToken = 0;
  // The image as last rendered, with what it was rendered for.
  mutable QImage _rendered;
  mutable uint64_t _renderedGeneration = 0;
  uint64_t _imageGeneration = 1;
};

class StatusItem {
 public:
  double length() const { return _length; }
  void setLength(double length);
  StatusBarButton* button() const { return _button; }
  bool isVisible() const { return _visible; }
  void setVisible(bool visible);

 private:
  friend class StatusBar;
  StatusItem(double length, StatusBarButton* button) : _length(length), _button(button) {}
  double _length;
  QPointer<StatusBarButton> _button;
  bool _visible = true;
};

class StatusBar {
 public:
  // The menu bar of the primary screen; shown once it holds an item.
  static StatusBar& systemStatusBar();

  // A new item, leftmost; `length` in points, or one of the constants.
  std::shared_ptr<StatusItem> statusItemWithLength(double length);
  void removeStatusItem(const std::shared_ptr<StatusItem>& item);
  // The items in the bar, newest last.
  const std::vector<std::shared_ptr<StatusItem>>& items() const { return _items; }

  static double thickness() { return 24.0; }
  // The strip (null until the first item).
  QWidget* window() const;
  bool isDark() const;
  // Runs `work` once on the event loop's turn after the strip's first paint
  // (posted at once when it has painted). False without a strip: nothing runs.
  bool afterFirstPaint(std::function<void()> work);

  // Places the items again; buttons whose frame changed tell their
  // observers. Called on every change of a title, image or length.
  void layoutItems();

  // Gives the strip the keyboard focus, on its leftmost visible item (what
  // Ctrl+F8 does); false when there is none.
  bool focusItems();
  // Hands the keyboard focus back to the window that had it before.
  void returnFocus();

 private:
  StatusBar();
  void ensureWindow();
  void appearanceChanged();

  struct Strip;
  std::unique_ptr<Strip> _strip;
  std::vector<std::shared_ptr<StatusItem>> _items;  // newest last
};

}  // namespace platform::appkit
