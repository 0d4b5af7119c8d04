// A popover: a frameless window with an arrow that hangs from a view (the
// status button), holding a view controller's view. It is placed below the
// view with its arrow on the view's centre and kept on the screen; it takes
// the keyboard focus while open. Closing it is up to its owner (a global
// mouse-down monitor, a command): a click elsewhere does nothing by itself.
//
// Threads: main thread only.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QWidget>

#include <memory>
#include <optional>

#include "platform/appkit/view_controller.h"

namespace platform::appkit {

// The main screen: its whole frame and the part left for windows (without
// the menu bar, a dock or panels), in pixels.
struct Screen {
  QRect frame;
  QRect visibleFrame;
};
std::optional<Screen> mainScreen();
// Tests: the main screen from now on (absent: no screen); reset() goes
// back to the real one.
void setMainScreenForTesting(std::optional<Screen> screen);
void resetMainScreenForTesting();

// Raw values as the platform's; only minY (below the view) is supported:
// any other edge places the popover below as well.
enum class RectEdge : int { minX = 0, minY = 1, maxX = 2, maxY = 3 };

// The window of a popover: the frame view (the shape with the arrow, which
// paints the popover's material) holds the content view.
class PopoverWindow final : public QWidget {
 public:
  PopoverWindow();
  QWidget* frameView() const { return _frameView; }
  // The content view controller's view while it is in this window.
  QWidget* contentView() const { return _contentView; }
  // The popover's own material in each appearance.
  static QColor materialColor(bool dark);
  // The one-pixel outline of the body and arrow, in the frame view's
  // coordinates: for a view that covers the frame view (an opaque
  // background) and must keep the border.
  void paintOutline(QPainter& painter) const;

 private:
  friend class Popover;
  void place(QWidget* content, QSize contentSize, QPoint arrowTip, const QRect& area);
  void paintFrame(QWidget& frame);
  // The material (or not) and the outline, where the painter repaints.
  void paintShape(QPainter& painter, bool withMaterial) const;

  QWidget* _frameView;
  QWidget* _contentView = nullptr;
  int _arrowX = 0;
};

class Popover {
 public:
  static constexpr int kArrowHeight = 10;
  static constexpr int kArrowHalfWidth = 11;
  static constexpr int kCornerRadius = 10;
  static constexpr int kScreenMargin = 4;

  Popover();
  virtual ~Popover();
  Popover(const Popover&) = delete;
  Popover& operator=(const Popover&) = delete;

  // Setting the controller takes its view's size as the content size.
  void setContentViewController(std::shared_ptr<ViewController> controller);
  const std::shared_ptr<ViewController>& contentViewController() const { return _controller; }
  QSizeF contentSize() const { return _contentSize; }
  // Resizes an open popover at once.
  void setContentSize(QSizeF size);

  // Kept for the popover's owner; opening and closing are immediate (a fade
  // needs a compositor, which a plain X server lacks).
  bool animates() const { return _animates; }
  void setAnimates(bool animates) { _animates = animates; }

  bool isShown() const;
  // Opens (or moves) the popover below `rect` of `view`.
  void showRelativeToRect(QRect rect, QWidget* view, RectEdge edge);
  void close();

  PopoverWindow* window() const { return _window.get(); }

  // Lays the content into the closed window, polishes and draws it once
  // offscreen, so the first opening costs what the later ones cost. Runs by
  // itself in idle time after the menu bar's first paint once a controller
  // is set, and again whenever the closed content asks to be laid out anew
  // (new texts: new glyphs to shape and draw); harmless on an open popover.
  virtual void prepare();

 private:
  class LayoutWatch;
  void place();
  void prepareAfterBarPaint();

  std::shared_ptr<ViewController> _controller;
  QSizeF _contentSize;
  bool _animates = false;
  std::unique_ptr<PopoverWindow> _window;
  QRect _anchorRect;
  QPointer<QWidget> _anchorView;
  bool _preparePending = false;
  std::unique_ptr<LayoutWatch> _layoutWatch;
};

}  // namespace platform::appkit
