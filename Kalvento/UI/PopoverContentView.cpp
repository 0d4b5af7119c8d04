/*
 * Keeps an opaque background behind the popover's content while reduced transparency is on. The
 * background is a separate widget made in the popover's frame view, which is the parent of the
 * window's content view. It is lowered beneath that frame view's other children, follows the frame
 * view's size through an event filter, fills with the window colour and redraws the outline. The
 * content view adds it only after it has been in a window (built with a parent, or reparented).
 * Because the colour is fixed when the background is made, an appearance change rebuilds it.
 */
#include "Kalvento/UI/PopoverContentView.h"

#include <QEvent>
#include <QPainter>

#include "platform/appkit/popover.h"

namespace appkit = platform::appkit;

namespace {

// Fills its parent (the popover's frame view) and follows its size. It
// covers the frame view's painting, so it draws the popover's outline again.
class BackgroundView final : public QWidget {
 public:
  // The colour is read once from the current appearance. That is why an appearance change must
  // replace this widget rather than repaint it.
  BackgroundView(QWidget* frameView, appkit::PopoverWindow* window) : QWidget(frameView), _window(window) {
    setObjectName("popoverBackgroundView");
    QPalette colours = palette();
    colours.setColor(QPalette::Window,
                     appkit::Appearance::palette(appkit::Appearance::shared().isDark()).color(QPalette::Window));
    setPalette(colours);
    setGeometry(frameView->rect());
    frameView->installEventFilter(this);
  }

 protected:
  // Returns false so the frame view still handles its own resize.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    // The frame view's outline is hidden under this fill, so it is painted again on top.
    if (_window) _window->paintOutline(painter);
  }

 private:
  QPointer<appkit::PopoverWindow> _window;
};

}  // namespace

PopoverContentView::PopoverContentView(QWidget* parent) : QWidget(parent) {
  setObjectName("popoverContentView");
  // The token is removed in the destructor, so the lambda never runs on a destroyed view.
  _appearance = appkit::Appearance::shared().observe([this](bool) { viewDidChangeEffectiveAppearance(); });
  // Construction with a parent sends no ParentChange, so it counts as being moved to a window
  // here.
  if (parent) viewDidMoveToWindow();
}

PopoverContentView::~PopoverContentView() {
  appkit::Appearance::shared().removeObserver(_appearance);
  removeBackgroundView();
}

void PopoverContentView::setReduceTransparency(bool reduce) {
  _reduceTransparency = reduce;
  if (reduce) {
    addBackgroundView();
  } else {
    removeBackgroundView();
  }
}

bool PopoverContentView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Checked after the base handling. Reparenting to null leaves _viewWasMovedToWindow true.
  if (event->type() == QEvent::ParentChange && parentWidget()) viewDidMoveToWindow();
  return handled;
}

void PopoverContentView::viewDidMoveToWindow() {
  _viewWasMovedToWindow = true;
  if (_reduceTransparency) addBackgroundView();
}

void PopoverContentView::viewDidChangeEffectiveAppearance() { rebuildBackgroundView(); }

void PopoverContentView::addBackgroundView() {
  // Returns early before the view has been in a window, and also when a background already exists,
  // so there is never a second one.
  if (!_viewWasMovedToWindow || _backgroundView) return;
  // Outside a PopoverWindow nothing is made and _backgroundView stays null, so a later rebuild
  // tries again.
  auto* window = dynamic_cast<appkit::PopoverWindow*>(this->window());
  QWidget* contentView = window ? window->contentView() : nullptr;
  QWidget* frameView = contentView ? contentView->parentWidget() : nullptr;
  if (!frameView) return;
  _backgroundView = new BackgroundView(frameView, window);
  _backgroundView->lower();
  _backgroundView->show();
}

void PopoverContentView::removeBackgroundView() {
  // The frame view owns the background. The QPointer is already null if the frame view deleted it
  // first, which avoids a double delete.
  if (_backgroundView) delete _backgroundView.data();
  _backgroundView = nullptr;
}

void PopoverContentView::rebuildBackgroundView() {
  removeBackgroundView();
  if (_reduceTransparency && _viewWasMovedToWindow) addBackgroundView();
}
