// Images: pictures from the bundle's Resources (SVG, PNG) looked up by name,
// SVG data, and pictures drawn by a handler whenever they are rendered.
// Sizes are in points; rendering takes the device pixel ratio, so a picture
// is sharp on every screen. A template image is painted in one colour (its
// shape kept), as menu-bar and toolbar symbols are.
//
// Threads: any, one image at a time.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QSizeF>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::appkit {

class Image {
 public:
  using Drawing = std::function<void(QPainter& painter, const QRectF& rect)>;

  // "<name>.svg", else "<name>.png", from the main bundle's Resources; a name
  // that already ends in ".svg" or ".png" is taken as the file's name.
  // Absent when there is no such picture or it cannot be read. Names are
  // file names, never paths.
  static std::optional<Image> named(std::string_view name);
  static std::optional<Image> fromFile(const std::filesystem::path& file);
  static std::optional<Image> fromSvgData(std::string_view svg);
  static Image withDrawing(QSizeF size, Drawing drawing);

  QSizeF size() const { return _size; }
  void setSize(QSizeF size) { _size = size; }
  bool isTemplate() const { return _template; }
  void setTemplate(bool isTemplate) { _template = isTemplate; }

  // The picture fitted into `size` points at `devicePixelRatio`; a template
  // image comes in `tint`.
  QImage render(QSizeF size, qreal devicePixelRatio, const QColor& tint = Qt::black) const;
  QPixmap pixmap(qreal devicePixelRatio, const QColor& tint = Qt::black) const;

 private:
  struct Source;
  Image(std::shared_ptr<const Source> source, QSizeF size) : _source(std::move(source)), _size(size) {}

  std::shared_ptr<const Source> _source;
  QSizeF _size;
  bool _template = false;
};

}  // namespace platform::appkit
