#include "platform/appkit/drawing/image.h"

#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::appkit::drawing {

DrawnImage::DrawnImage(Size size, Handler handler) : _size(size), _handler(std::move(handler)) {}

QImage DrawnImage::render(double pixelRatio) const {
  QSize pixels(static_cast<int>(std::ceil(_size.width * pixelRatio)),
               static_cast<int>(std::ceil(_size.height * pixelRatio)));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  bool drew = false;
  {
    Canvas canvas(image, pixelRatio);
    Canvas::Current current(canvas);
    drew = _handler && _handler(Rect{0, 0, _size.width, _size.height});
  }
  if (!drew) {
    image.fill(Qt::transparent);
  }
  image.setDevicePixelRatio(pixelRatio);
  return image;
}

QImage DrawnImage::renderForMenuBar(double pixelRatio, bool darkMenuBar) const {
  QImage image = render(pixelRatio);
  return _isTemplate ? tinted(image, menuBarTextColor(darkMenuBar)) : image;
}

Color menuBarTextColor(bool darkMenuBar) { return darkMenuBar ? Color::white() : Color::black(); }

QImage tinted(const QImage& image, const Color& color) {
  QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&result);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(result.rect(), color.qt());
  return result;
}

QRegion paintedRegion(QPainter& painter, const QRect& whole) {
  const QRegion clip = painter.paintEngine() ? painter.paintEngine()->systemClip() : QRegion();
  if (clip.isEmpty()) return whole;
  const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
  return QTransform::fromScale(1 / ratio, 1 / ratio)
             .map(clip)
             .translated(-painter.deviceTransform().map(QPointF(0, 0)).toPoint() / ratio) &
         whole;
}

void paintPicture(QPainter& painter, const QImage& picture) {
  constexpr int kStripRows = 32;
  const double ratio = picture.devicePixelRatio();
  const QRegion region = paintedRegion(painter, QRect(QPoint(0, 0), (QSizeF(picture.size()) / ratio).toSize()));
  const auto mode = painter.compositionMode();
  if (!picture.hasAlphaChannel()) painter.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& rect : region) {
    for (int top = rect.top(); top <= rect.bottom(); top += kStripRows) {
      const QRect strip(rect.left(), top, rect.width(), std::min(kStripRows, rect.bottom() + 1 - top));
      painter.drawImage(strip.topLeft(), picture,
                        QRectF(QPointF(strip.topLeft()) * ratio, QSizeF(strip.size()) * ratio));
    }
  }
  painter.setCompositionMode(mode);
}

}  // namespace platform::appkit::drawing
