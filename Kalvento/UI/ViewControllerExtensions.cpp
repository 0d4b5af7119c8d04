/*
 * Helpers over a controller's QWidget view: its height, a snapshot made by grabbing the view into
 * a pixmap and converting it to an image, and palette-change watching. onPaletteChange attaches an
 * event-filter object parented to the widget, so the watch lasts exactly as long as the widget.
 * useSecondaryLabelColor builds on that watch to apply the appearance's secondary label colour
 * again whenever the palette changes.
 */
#include "Kalvento/UI/ViewControllerExtensions.h"

#include <QEvent>
#include <QPixmap>
#include <QWidget>

#include "platform/appkit/appearance.h"

namespace {
// Past this many pixels a bitmap is not made (a view gone astray in size).
constexpr qint64 kMaxSnapshotPixels = qint64(16384) * 16384;

class PaletteWatch final : public QObject {
 public:
  PaletteWatch(QWidget* widget, std::function<void()> changed) : QObject(widget), _changed(std::move(changed)) {
    widget->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only palette changes of the parent itself fire the callback. Returning false lets the widget
    // still handle the event.
    if (watched == parent() && event->type() == QEvent::PaletteChange) _changed();
    return false;
  }

 private:
  std::function<void()> _changed;
};

}  // namespace

void onPaletteChange(QWidget* widget, std::function<void()> changed) { new PaletteWatch(widget, std::move(changed)); }

void useSecondaryLabelColor(QWidget* widget) {
  auto apply = [widget] {
    const QColor colour =
        platform::appkit::Appearance::secondaryLabelColor(platform::appkit::Appearance::shared().isDark());
    QPalette palette = widget->palette();
    // This check ends a loop: setPalette below sends a PaletteChange, the watch calls apply again,
    // and that second call returns here because the colours already match.
    if (palette.color(QPalette::Active, QPalette::WindowText) == colour &&
        palette.color(QPalette::Inactive, QPalette::WindowText) == colour) {
      return;
    }
    palette.setColor(QPalette::Active, QPalette::WindowText, colour);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, colour);
    widget->setPalette(palette);
  };
  apply();
  // The watch keeps a copy of apply; the widget pointer it captures stays valid because the watch
  // is deleted with the widget.
  onPaletteChange(widget, apply);
}

double viewHeight(platform::appkit::ViewController& controller) { return controller.view()->height(); }

std::optional<QImage> snapshotImage(platform::appkit::ViewController& controller) {
  QWidget* view = controller.view();
  const QRect bounds = view->rect();
  const double ratio = view->devicePixelRatioF();
  // Size is checked in device pixels, each side truncated first: an 800×600 view at ratio 2 gives
  // 1600 × 1200 = 1,920,000 pixels, far under the cap.
  if (bounds.isEmpty() || qint64(bounds.width() * ratio) * qint64(bounds.height() * ratio) > kMaxSnapshotPixels) {
    return std::nullopt;
  }
  const QPixmap pixmap = view->grab(bounds);
  if (pixmap.isNull()) return std::nullopt;
  QImage image = pixmap.toImage();
  // Carries the pixmap's ratio over so the image is sized in the view's logical units.
  image.setDevicePixelRatio(pixmap.devicePixelRatio());
  return image;
}
