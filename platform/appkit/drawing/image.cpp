#include "platform/appkit/drawing/image.h"

#include <QPainter>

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

}  // namespace platform::appkit::drawing
