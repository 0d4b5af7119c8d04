#include "platform/appkit/popover.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <cmath>

#include "platform/appkit/appearance.h"
#include "platform/appkit/drawing/image.h"
#include "platform/appkit/status_bar.h"

namespace platform::appkit {
namespace {

std::optional<std::optional<Screen>>& screenOverride() {
  static std::optional<std::optional<Screen>> screen;
  return screen;
}

QPainterPath shape(QSize size, int arrowX) {
  QPainterPath body;
  body.addRoundedRect(QRectF(0, Popover::kArrowHeight, size.width(), size.height() - Popover::kArrowHeight),
                      Popover::kCornerRadius, Popover::kCornerRadius);
  QPainterPath arrow;
  arrow.moveTo(arrowX - Popover::kArrowHalfWidth, Popover::kArrowHeight + 1);
  arrow.lineTo(arrowX, 0);
  arrow.lineTo(arrowX + Popover::kArrowHalfWidth, Popover::kArrowHeight + 1);
  arrow.closeSubpath();
  return body.united(arrow);
}

class FrameView final : public QWidget {
 public:
  FrameView(PopoverWindow* window, std::function<void(QWidget&)> paint) : QWidget(window), _paint(std::move(paint)) {
    setObjectName("popoverFrameView");
  }

 protected:
  void paintEvent(QPaintEvent*) override { _paint(*this); }

 private:
  std::function<void(QWidget&)> _paint;
};

}  // namespace

std::optional<Screen> mainScreen() {
  if (screenOverride()) return *screenOverride();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  Screen main{screen->geometry(), screen->availableGeometry()};
  // Without a window manager the strip's strut is not taken off.
  const int barBottom = main.frame.top() + static_cast<int>(StatusBar::thickness());
  QWidget* bar = StatusBar::systemStatusBar().window();
  if (bar && bar->isVisible() && main.visibleFrame.top() < barBottom) main.visibleFrame.setTop(barBottom);
  return main;
}

void setMainScreenForTesting(std::optional<Screen> screen) { screenOverride() = screen; }
void resetMainScreenForTesting() { screenOverride().reset(); }

// --- the window ----------------------------------------------------------------------------

PopoverWindow::PopoverWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      _frameView(new FrameView(this, [this](QWidget& frame) { paintFrame(frame); })) {
  setObjectName("popover");
  setWindowTitle("Popover");
  setAccessibleName("Popover");
}

// A shade off the window background, so a background put behind the
// content shows.
QColor PopoverWindow::materialColor(bool dark) { return dark ? QColor(50, 50, 53) : QColor(246, 246, 247); }

// Qt's raster engine hands a fill of 96 spans or more (an antialiased shape
// a few dozen rows tall) to its global thread pool and waits for it: painting
// the frame at once, it started a pooled thread per CPU, woke them on every
// repaint of anything in the popover (the frame lies behind it all) and kept
// them for 30 s. The frame is painted in bands of rows too short for that,
// only where it is repainted.
void PopoverWindow::paintShape(QPainter& painter, bool withMaterial) const {
  constexpr int kBandRows = 8;
  const QSize size = _frameView->size();
  const bool dark = Appearance::shared().isDark();
  const QPainterPath body = shape(size, _arrowX);
  const QPainterPath outline = body.translated(0.5, 0.5).intersected(body);
  const QPen pen(dark ? QColor(255, 255, 255, 50) : QColor(0, 0, 0, 60), 1);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  for (const QRect& rect : drawing::paintedRegion(painter, QRect(QPoint(0, 0), size))) {
    for (int top = rect.top(); top <= rect.bottom(); top += kBandRows) {
      painter.setClipRect(QRect(rect.left(), top, rect.width(), std::min(kBandRows, rect.bottom() + 1 - top)));
      if (withMaterial) painter.fillPath(body, materialColor(dark));
      painter.strokePath(outline, pen);
    }
  }
  painter.restore();
}

void PopoverWindow::paintFrame(QWidget& frame) {
  QPainter painter(&frame);
  paintShape(painter, true);
}

void PopoverWindow::paintOutline(QPainter& painter) const { paintShape(painter, false); }

void PopoverWindow::place(QWidget* content, QSize contentSize, QPoint arrowTip, const QRect& area) {
  const QSize size(contentSize.width(), contentSize.height() + Popover::kArrowHeight);
  int x = arrowTip.x() - size.width() / 2;
  const int margin = Popover::kScreenMargin;
  if (area.isValid()) {
    x = std::min(x, area.right() + 1 - margin - size.width());
    x = std::max(x, area.left() + margin);
  }
  const int lowest = Popover::kCornerRadius + Popover::kArrowHalfWidth;
  _arrowX = std::clamp(arrowTip.x() - x, lowest, std::max(lowest, size.width() - lowest));
  setGeometry(x, arrowTip.y(), size.width(), size.height());
  _frameView->setGeometry(0, 0, size.width(), size.height());
  // Known as the content view before it moves in, so it finds the frame.
  _contentView = content;
  if (content) {
    if (content->parentWidget() != _frameView) content->setParent(_frameView);
    content->setGeometry(0, Popover::kArrowHeight, contentSize.width(), contentSize.height());
    content->show();
  }
  // The shape goes to the window system alone: a widget's own mask would
  // cut every region Qt paints and flushes into one rectangle per row of the
  // corners and the arrow (20 and more), each copied to the screen on its
  // own, so the first picture would reach the screen in pieces.
  if (!windowHandle()) create();
  windowHandle()->setMask(QRegion(shape(size, _arrowX).toFillPolygon().toPolygon()));
  _frameView->update();
}

// --- the popover ----------------------------------------------------------------------------

// Sees the closed popover's content ask to be laid out again (a label's new
// text), which the next opening would otherwise pay for, and prepares it once
// the requests have stopped for a moment (a fading text asks on every frame).
class Popover::LayoutWatch final : public QObject {
 public:
  explicit LayoutWatch(Popover& popover) : _popover(popover) {
    _quiet.setSingleShot(true);
    _quiet.setInterval(std::chrono::milliseconds(100));
    QObject::connect(&_quiet, &QTimer::timeout, this, [this] { _popover.prepare(); });
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == _popover._window.get() && !_popover.isShown()) {
      _quiet.start();
    }
    return false;
  }

 private:
  Popover& _popover;
  QTimer _quiet;
};

Popover::Popover() : _window(std::make_unique<PopoverWindow>()) {}

Popover::~Popover() {
  // The content view belongs to its controller, not to the window.
  if (QWidget* content = _window->contentView()) {
    content->hide();
    content->setParent(nullptr);
  }
}

void Popover::setContentViewController(std::shared_ptr<ViewController> controller) {
  if (QWidget* old = _window->contentView()) {
    old->hide();
    old->setParent(nullptr);
    _window->_contentView = nullptr;
  }
  _controller = std::move(controller);
  if (_controller) _contentSize = _controller->view()->size();
  if (isShown()) place();
  if (_controller) prepareAfterBarPaint();
}

void Popover::prepareAfterBarPaint() {
  if (_preparePending) return;
  QPointer<PopoverWindow> window = _window.get();
  // Without a menu bar there is no launch to keep clear of; the first opening pays.
  _preparePending = StatusBar::systemStatusBar().afterFirstPaint([this, window] {
    if (!window) return;
    _preparePending = false;
    prepare();
  });
}

void Popover::prepare() {
  if (!_controller || isShown()) return;
  place();
  _window->ensurePolished();
  for (QLayout* layout : _window->findChildren<QLayout*>()) layout->activate();
  _window->create();
  // Drawing once fills the caches the first paint on screen would fill
  // (glyphs, scaled images, style pixmaps); the picture itself is thrown away.
  QPixmap scratch(_window->size() * _window->devicePixelRatioF());
  scratch.setDevicePixelRatio(_window->devicePixelRatioF());
  _window->render(&scratch);
  // The layouts are done: what they asked for on the way is answered.
  QCoreApplication::removePostedEvents(_window.get(), QEvent::LayoutRequest);
  for (QWidget* widget : _window->findChildren<QWidget*>()) {
    QCoreApplication::removePostedEvents(widget, QEvent::LayoutRequest);
  }
  if (!_layoutWatch) _layoutWatch = std::make_unique<LayoutWatch>(*this);
}

void Popover::setContentSize(QSizeF size) {
  _contentSize = size;
  if (isShown()) place();
}

bool Popover::isShown() const { return _window->isVisible(); }

void Popover::showRelativeToRect(QRect rect, QWidget* view, RectEdge) {
  _anchorRect = rect;
  _anchorView = view;
  place();
  _window->show();
  _window->raise();
  _window->activateWindow();
}

void Popover::place() {
  QPoint tip;
  if (_anchorView) {
    tip = _anchorView->mapToGlobal(QPoint(_anchorRect.center().x(), _anchorRect.bottom() + 1));
    // The centre of an even width lies between two pixels: take the right one.
    tip.rx() += (_anchorRect.width() % 2 == 0) ? 1 : 0;
  }
  const auto screen = mainScreen();
  QWidget* content = _controller ? _controller->view() : nullptr;
  const QSize size(static_cast<int>(std::lround(_contentSize.width())),
                   static_cast<int>(std::lround(_contentSize.height())));
  _window->place(content, size, tip, screen ? screen->visibleFrame : QRect());
}

void Popover::close() { _window->hide(); }

}  // namespace platform::appkit
