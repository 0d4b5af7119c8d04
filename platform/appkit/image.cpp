/*
 * Image keeps a shared, immutable Source that holds one of three kinds of picture: SVG bytes, a
 * decoded PNG raster or a drawing handler. Each factory fills exactly one of them and records a
 * natural size in points. Copies of an Image share the Source, but each copy has its own size and
 * template flag. named() resolves a name through the main bundle and then calls fromFile(), which
 * hands SVG to fromSvgData() and decodes anything else as PNG. render() paints whichever kind is
 * filled into a transparent bitmap scaled by the device pixel ratio.
 */
#include "platform/appkit/image.h"

#include <QByteArray>
#include <QFile>
#include <QSvgRenderer>

#include <cmath>
#include <string>

#include "platform/bundle/bundle.h"

namespace platform::appkit {
namespace {

// Our pictures are small; anything larger is not one of them.
constexpr qint64 kMaxImageBytes = 8 << 20;

// The size check keeps substr from getting a wrapped, out-of-range start when `end` is longer than
// `text`.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Each factory fills one field, and render() tests them in this order: svg, raster, drawing.
struct Image::Source {
  QByteArray svg;  // empty unless an SVG
  QImage raster;   // null unless a PNG
  Drawing drawing;
};

std::optional<Image> Image::named(std::string_view name) {
  // Only a bare file name gets through: empty names, names with a slash and the two directory
  // entries are refused before the bundle is asked.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  auto bundle = bundle::mainBundle();
  if (!bundle) return std::nullopt;
  // SVG is tried before PNG, so when both files exist the SVG wins.
  for (std::string_view type : {"svg", "png"}) {
    std::optional<std::filesystem::path> file;
    // Example: "tray.png" does not end in ".svg", so the first pass looks up "tray.png" as type
    // svg. The second pass strips it to "tray" and looks it up as type png.
    if (endsWith(name, std::string(".") + std::string(type))) {
      file = bundle->pathForResource(name.substr(0, name.size() - type.size() - 1), type);
    } else {
      file = bundle->pathForResource(name, type);
    }
    if (file) return fromFile(*file);
  }
  return std::nullopt;
}

std::optional<Image> Image::fromFile(const std::filesystem::path& file) {
  QFile input(QString::fromStdString(file.string()));
  // The size is checked before reading. The read is also capped at the limit, so a file that grows
  // after the check still yields at most kMaxImageBytes.
  if (input.size() > kMaxImageBytes || !input.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray data = input.read(kMaxImageBytes);
  // The extension alone picks the format: every file not named ".svg" must decode as PNG or the
  // result is empty.
  if (file.extension() == ".svg") return fromSvgData(std::string_view(data.constData(), data.size()));
  QImage raster;
  if (!raster.loadFromData(data, "PNG")) return std::nullopt;
  auto source = std::make_shared<Source>();
  source->raster = raster;
  // The size in points is the pixel size divided by the raster's device pixel ratio: at ratio 1, a
  // 32×32 PNG is 32×32 points.
  return Image(source, QSizeF(raster.size()) / raster.devicePixelRatio());
}

std::optional<Image> Image::fromSvgData(std::string_view svg) {
  QByteArray data(svg.data(), static_cast<qsizetype>(svg.size()));
  QSvgRenderer renderer(data);
  if (!renderer.isValid()) return std::nullopt;
  // The size comes from the SVG's width and height when they are set, and from its view box
  // otherwise. When both are empty the data is refused.
  QSizeF size = renderer.defaultSize();
  if (size.isEmpty()) size = renderer.viewBoxF().size();
  if (size.isEmpty()) return std::nullopt;
  auto source = std::make_shared<Source>();
  source->svg = std::move(data);
  return Image(source, size);
}

// The size is taken as given, and an empty drawing just renders transparent.
Image Image::withDrawing(QSizeF size, Drawing drawing) {
  auto source = std::make_shared<Source>();
  source->drawing = std::move(drawing);
  return Image(source, size);
}

QImage Image::render(QSizeF size, qreal devicePixelRatio, const QColor& tint) const {
  // The point size times the ratio is rounded up and kept at least 1 pixel: 16.3 points at ratio 2
  // gives ceil(32.6) = 33 pixels.
  const QSize pixels(std::max(1, static_cast<int>(std::ceil(size.width() * devicePixelRatio))),
                     std::max(1, static_cast<int>(std::ceil(size.height() * devicePixelRatio))));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QRectF rect(QPointF(0, 0), size);
    if (!_source->svg.isEmpty()) {
      QSvgRenderer renderer(_source->svg);
      renderer.setAspectRatioMode(Qt::KeepAspectRatio);
      renderer.render(&painter, rect);
    } else if (!_source->raster.isNull()) {
      // The raster is fitted by its recorded _size, not its pixel size, and centred. Example:
      // _size 40×20 into 16×16 gives 16×8 at y offset 4.
      const QSizeF fitted = _size.scaled(size, Qt::KeepAspectRatio);
      const QRectF target(QPointF((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2), fitted);
      painter.drawImage(target, _source->raster);
    } else if (_source->drawing) {
      _source->drawing(painter, rect);
    }
    if (_template) {
      // SourceIn replaces the colour of every pixel already painted with `tint` and keeps its
      // alpha, so only the shape survives.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(rect, tint);
    }
  }
  return image;
}

// Renders at the image's own size, set by its factory or by setSize().
QPixmap Image::pixmap(qreal devicePixelRatio, const QColor& tint) const {
  return QPixmap::fromImage(render(_size, devicePixelRatio, tint));
}

}  // namespace platform::appkit
