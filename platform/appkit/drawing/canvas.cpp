/*
 * Implements Canvas with a stack of graphics states and a stack of surfaces: the target first,
 * then one per open transparency layer. Every surface is painted through bands of at most 16 rows,
 * each with its own QPainter. A drawing call maps its bounds to target pixels, narrows them to the
 * clip, casts any shadow beneath through coverage() and castShadow(), and grows the current layer
 * to take in the bounds. It then runs its paint callback on each band those bounds touch, after
 * prepare() has set that band's clip, transform and alpha. popLayer() composites a layer onto the
 * surface below, using the state that was in force when the layer began.
 */
#include "platform/appkit/drawing/canvas.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QRadialGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "platform/appkit/drawing/shadow.h"

namespace platform::appkit::drawing {

namespace {

// Each thread has its own current canvas; Canvas::Current saves the previous one and puts it back,
// so scopes nest.
thread_local Canvas* t_current = nullptr;

// Layers are made at 72 dots per inch, so a font's point size is its size in
// the drawing's units, as on the Mac.
constexpr int kDotsPerMeterAt72Dpi = 2835;

// Transparent, so pixels nothing was drawn on add nothing when the layer is composited; 2835 dots
// per metre reads back as 72 dpi (2835 × 0.0254 ≈ 72).
QImage newLayerImage(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.setDotsPerMeterX(kDotsPerMeterAt72Dpi);
  image.setDotsPerMeterY(kDotsPerMeterAt72Dpi);
  image.fill(Qt::transparent);
  return image;
}

void setHints(QPainter& painter) {
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
}

// The font at `font.size` drawing units on a device of `dpi` dots per inch.
QFont qtFont(const Font& font, int dpi) {
  QFont result;
  if (!font.family.empty()) {
    result.setFamily(QString::fromStdString(font.family));
  }
  // Example: size 12 on a 144-dpi device gives 6 points, which is 12 device pixels, so the text is
  // always font.size units before the transform.
  result.setPointSizeF(font.size * 72.0 / dpi);
  result.setBold(font.bold);
  // Outlines scale with the drawing; hinting would make sizes depend on it.
  result.setHintingPreference(QFont::PreferNoHinting);
  return result;
}

// Top alignment and word wrap apply to every alignment; the final return covers values outside the
// enum.
int textFlags(TextAlignment alignment) {
  int flags = Qt::AlignTop | Qt::TextWordWrap;
  switch (alignment) {
    case TextAlignment::left: return flags | Qt::AlignLeft;
    case TextAlignment::center: return flags | Qt::AlignHCenter;
    case TextAlignment::right: return flags | Qt::AlignRight;
  }
  return flags;
}

// Uses the view's explicit length, so the text needs no terminating null.
QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// A clip path keeps the transform it was set under, so it can be replayed in any band's pixels.
struct Canvas::ClipEntry {
  QPainterPath path;
  QTransform ctm;
};

// The id lets a band skip replaying a clip it already holds; deviceBounds is the intersection of
// every entry's mapped bounding box, a rectangle that encloses the clip.
struct Canvas::ClipList {
  std::uint64_t id = 0;
  std::vector<ClipEntry> entries;
  QRectF deviceBounds;  // target pixels
};

struct Canvas::State {
  QTransform ctm;
  // Shared between saved states and never changed after clip() builds it, so saveGState() copies
  // only a pointer.
  std::shared_ptr<const ClipList> clip;  // none: unclipped
  double alpha = 1;
  std::optional<Shadow> shadow;
};

// A band of a picture, at most kBandRows rows, painted through its own
// painter. Qt's raster engine hands any fill or blend of 96 spans or more to
// its thread pool and waits for it (an antialiased edge makes several spans a
// row, so a band of 32 rows already did); for pictures this size the hand-off
// costs far more than the work, and it keeps a pooled thread per CPU for
// 30 s, so every picture is painted band by band.
struct Canvas::Band {
  QImage view;    // shares the picture's pixels
  QPoint origin;  // target pixel of view(0, 0)
  QPainter painter;
  // Clip ids start at 1 and 0 means unclipped, so this initial value makes the first prepare()
  // apply the clip.
  std::uint64_t appliedClip = ~std::uint64_t{0};
};

// The target, or a layer: its pixels cover only what has been drawn into it
// (grown as drawing goes on), within the region the layer may take.
struct Canvas::Surface {
  bool isLayer = false;
  QRect region;   // target pixels
  QImage pixels;  // a layer's; empty until something is drawn
  QPoint origin;  // target pixel of the picture's (0, 0)
  std::vector<std::unique_ptr<Band>> bands;
  // The state at this index holds the alpha and shadow the layer is composited with when it ends.
  std::size_t beginState = 0;  // index of the state the layer began in

  QRect covered() const { return pixels.isNull() ? QRect() : QRect(origin, pixels.size()); }
};

namespace {

constexpr int kBandRows = 16;

}  // namespace

void Canvas::attach(Surface& s, QImage& picture, QPoint origin) {
  s.bands.clear();
  s.origin = origin;
  if (picture.isNull()) {
    return;
  }
  // Each band's view wraps rows of this buffer through bytesPerLine, so band painting writes
  // straight into `picture`, which must outlive the bands. Example: a 40-row picture gives bands
  // of 16, 16 and 8 rows at origin.y + 0, 16 and 32.
  uchar* bits = picture.bits();
  for (int top = 0; top < picture.height(); top += kBandRows) {
    auto band = std::make_unique<Band>();
    band->view = QImage(bits + static_cast<qsizetype>(top) * picture.bytesPerLine(), picture.width(),
                        std::min(kBandRows, picture.height() - top), picture.bytesPerLine(), picture.format());
    band->view.setDotsPerMeterX(picture.dotsPerMeterX());
    band->view.setDotsPerMeterY(picture.dotsPerMeterY());
    band->origin = origin + QPoint(0, top);
    // A painter that fails to begin stays inactive, and paintBands() and composite() skip it.
    if (band->painter.begin(&band->view)) {
      setHints(band->painter);
    }
    s.bands.push_back(std::move(band));
  }
}

template <typename Paint>
void Canvas::paintBands(Surface& s, QRectF deviceBounds, Paint&& paint) {
  for (const auto& band : s.bands) {
    // Skips bands lying wholly above or below the bounds; a band that only touches an edge is
    // still painted.
    if (!band->painter.isActive() || deviceBounds.bottom() < band->origin.y() ||
        deviceBounds.top() > band->origin.y() + band->view.height()) {
      continue;
    }
    prepare(*band);
    paint(band->painter);
  }
}

Canvas::Canvas(QImage& target, double pixelRatio)
    : _target(target), _pixelRatio(pixelRatio), _base(pixelRatio, 0, 0, -pixelRatio, 0, target.height()) {
  _states.emplace_back();
  auto base = std::make_unique<Surface>();
  base->region = _target.rect();
  attach(*base, _target, QPoint(0, 0));
  _surfaces.push_back(std::move(base));
}

Canvas::~Canvas() {
  // Layers still open are ended, so their drawing still reaches the target.
  while (_surfaces.size() > 1) {
    popLayer();
  }
}

Size Canvas::size() const { return {_target.width() / _pixelRatio, _target.height() / _pixelRatio}; }

Canvas::State& Canvas::state() { return _states.back(); }

Canvas::Surface& Canvas::surface() { return *_surfaces.back(); }

void Canvas::saveGState() { _states.push_back(state()); }

void Canvas::restoreGState() {
  // A layer's own state goes only with the layer's end.
  std::size_t lowest = _surfaces.size() == 1 ? 1 : surface().beginState + 2;
  if (_states.size() > lowest) {
    _states.pop_back();
  }
}

// The new step multiplies on the left, and QTransform maps row vectors, so the step acts in the
// current user space before the existing transform.
void Canvas::translate(double dx, double dy) { state().ctm = QTransform::fromTranslate(dx, dy) * state().ctm; }

void Canvas::scale(double sx, double sy) { state().ctm = QTransform::fromScale(sx, sy) * state().ctm; }

void Canvas::rotate(double degrees) { state().ctm = QTransform().rotate(degrees) * state().ctm; }

void Canvas::setAlpha(double alpha) { state().alpha = std::clamp(alpha, 0.0, 1.0); }

void Canvas::setShadow(std::optional<Shadow> shadow) { state().shadow = shadow; }

void Canvas::clip(const Path& path) {
  State& st = state();
  auto list = std::make_shared<ClipList>();
  // Builds a new list (old entries plus this one, new id) so that states sharing the old list keep
  // it unchanged.
  if (st.clip) {
    *list = *st.clip;
  } else {
    list->deviceBounds = QRectF(_target.rect());
  }
  list->id = _nextClipId++;
  list->entries.push_back({path.qt(), st.ctm});
  list->deviceBounds &= (st.ctm * _base).mapRect(path.qt().boundingRect());
  st.clip = std::move(list);
}

void Canvas::clipToRect(Rect rect) { clip(Path::rect(rect, FillRule::nonZero)); }

QTransform Canvas::deviceTransform(const QTransform& ctm, QPoint origin) const {
  // Example: with band origin (0, 32), target pixel (20, 40) becomes band pixel (20, 8).
  return ctm * _base * QTransform::fromTranslate(-origin.x(), -origin.y());
}

QRectF Canvas::clipBounds() const {
  const State& st = _states.back();
  return st.clip ? st.clip->deviceBounds : QRectF(_target.rect());
}

void Canvas::prepare(Band& b) {
  const State& st = state();
  std::uint64_t clipId = st.clip ? st.clip->id : 0;
  // Each entry is set under its own transform, because Qt maps a clip path to device pixels when
  // it is set; the first entry replaces any old clip and the rest intersect with it.
  if (b.appliedClip != clipId) {
    if (!st.clip) {
      b.painter.setClipping(false);
    } else {
      Qt::ClipOperation operation = Qt::ReplaceClip;
      for (const ClipEntry& entry : st.clip->entries) {
        b.painter.setTransform(deviceTransform(entry.ctm, b.origin));
        b.painter.setClipPath(entry.path, operation);
        operation = Qt::IntersectClip;
      }
    }
    b.appliedClip = clipId;
  }
  // The clip already set is in device pixels, so changing the transform afterwards leaves it in
  // place.
  b.painter.setTransform(deviceTransform(st.ctm, b.origin));
  b.painter.setOpacity(st.alpha);
  b.painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void Canvas::pushLayer(QRect region) {
  // The layer's state keeps the transform and clip but starts at alpha 1 with no shadow; the state
  // below it still holds the alpha and shadow for the end.
  State inside = state();
  inside.alpha = 1;
  inside.shadow.reset();
  _states.push_back(inside);

  auto layer = std::make_unique<Surface>();
  layer->isLayer = true;
  layer->beginState = _states.size() - 2;
  // The layer can never take pixels outside the target; its pixels stay empty until cover() needs
  // them.
  layer->region = region & _target.rect();
  _surfaces.push_back(std::move(layer));
}

bool Canvas::cover(Surface& s, QRectF deviceBounds) {
  if (!s.isLayer) {
    // The target needs no growing; it has bands unless it is null.
    return !s.bands.empty();
  }
  QRect needed = deviceBounds.toAlignedRect() & s.region;
  if (needed.isEmpty()) {
    return false;
  }
  QRect covered = s.covered();
  if (covered.contains(needed)) {
    return true;
  }
  // Example: covered (10,10 20×20) and needed (25,5 10×10) give grown (10,5 25×25), and the old
  // rows are copied in at (0, 5), 4 bytes per pixel.
  QRect grown = needed | covered;
  QImage pixels = newLayerImage(grown.size());
  // Ends the old painters before their buffer is replaced.
  s.bands.clear();
  if (!covered.isEmpty()) {
    QPoint at = covered.topLeft() - grown.topLeft();
    for (int y = 0; y < s.pixels.height(); ++y) {
      std::memcpy(pixels.scanLine(y + at.y()) + static_cast<qsizetype>(at.x()) * 4, s.pixels.constScanLine(y),
                  static_cast<std::size_t>(s.pixels.width()) * 4);
    }
  }
  s.pixels = std::move(pixels);
  attach(s, s.pixels, grown.topLeft());
  return true;
}

void Canvas::popLayer() {
  std::unique_ptr<Surface> layer = std::move(_surfaces.back());
  _surfaces.pop_back();
  // Ends the painters so their drawing is in the pixels before they are read.
  layer->bands.clear();
  // Drops the layer's state and any saves not restored, leaving the state in force at the begin
  // current.
  _states.resize(layer->beginState + 1);
  QRect covered = layer->covered();
  // An empty layer composites nothing, not even a shadow.
  if (covered.isEmpty()) {
    return;
  }
  if (const std::optional<Shadow>& shadow = state().shadow) {
    ShadowPicture cast = castShadow(layer->pixels, covered.topLeft(), *shadow, _pixelRatio);
    composite(cast.image, cast.target);
  }
  composite(layer->pixels, covered);
}

void Canvas::composite(const QImage& picture, QRectF target, std::optional<double> alpha) {
  Surface& s = surface();
  QRectF bounds = target & clipBounds();
  if (!cover(s, bounds)) {
    return;
  }
  for (const auto& band : s.bands) {
    if (!band->painter.isActive() || bounds.bottom() < band->origin.y() ||
        bounds.top() > band->origin.y() + band->view.height()) {
      continue;
    }
    prepare(*band);
    // Here the target rectangle is in target pixels, so only the band's origin is taken off;
    // prepare() has already applied the clip.
    band->painter.setTransform(QTransform::fromTranslate(-band->origin.x(), -band->origin.y()));
    if (alpha) {
      band->painter.setOpacity(std::clamp(*alpha, 0.0, 1.0));
    }
    band->painter.drawImage(target, picture);
  }
}

template <typename Paint>
QImage Canvas::coverage(QRect area, QImage::Format format, Paint&& paint) {
  if (area.isEmpty()) {
    return {};
  }
  Surface mask;
  // Filling with 0 gives a transparent start in both the Alpha8 and ARGB32 formats used.
  mask.pixels = QImage(area.size(), format);
  mask.pixels.setDotsPerMeterX(kDotsPerMeterAt72Dpi);
  mask.pixels.setDotsPerMeterY(kDotsPerMeterAt72Dpi);
  mask.pixels.fill(0);
  attach(mask, mask.pixels, area.topLeft());
  paintBands(mask, QRectF(area), [&](QPainter& p) {
    // Opacity 1 keeps the current alpha out of the result, so it can be applied once when the
    // result is composited.
    p.setOpacity(1);
    paint(p);
  });
  // Ends the painters before the pixels are returned.
  mask.bands.clear();
  return mask.pixels;
}

template <typename Paint>
void Canvas::draw(QRectF deviceBounds, Paint&& paint) {
  QRectF bounds = deviceBounds & clipBounds();
  // The shadow goes under the drawing, from what the drawing covers.
  if (const std::optional<Shadow>& shadow = state().shadow) {
    // Alpha8 is enough here, since only the shape's coverage feeds the shadow.
    QRect area = bounds.toAlignedRect() & _target.rect();
    QImage covered = coverage(area, QImage::Format_Alpha8, paint);
    if (!covered.isNull()) {
      ShadowPicture cast = castShadow(covered, area.topLeft(), *shadow, _pixelRatio);
      composite(cast.image, cast.target);
    }
  }
  Surface& s = surface();
  if (cover(s, bounds)) {
    paintBands(s, bounds, paint);
  }
}

void Canvas::fill(const Path& path, const Color& color) {
  // The path's bounding box in user space, mapped to target pixels, bounds the fill.
  QRectF bounds = (state().ctm * _base).mapRect(path.qt().boundingRect());
  draw(bounds, [&](QPainter& p) { p.fillPath(path.qt(), color.qt()); });
}

void Canvas::fillRect(Rect rect, const Color& color) { fill(Path::rect(rect, FillRule::nonZero), color); }

void Canvas::stroke(const Path& path, const Color& color, const StrokeStyle& style) {
  QTransform toDevice = state().ctm * _base;
  // Room for half the width and a miter up to the limit.
  double reach = style.width * std::max(1.0, style.miterLimit) * 0.5;
  // Example: width 2 and miter limit 10 give a reach of 10 units on every side.
  QRectF bounds = toDevice.mapRect(path.qt().boundingRect().adjusted(-reach, -reach, reach, reach));
  draw(bounds, [&](QPainter& p) {
    QPen pen(color.qt(), style.width);
    pen.setCapStyle(Qt::FlatCap);
    switch (style.join) {
      case LineJoin::miter:
        pen.setJoinStyle(Qt::MiterJoin);
        // Qt counts the limit from the join point in widths: half the Mac's.
        pen.setMiterLimit(style.miterLimit * 0.5);
        break;
      case LineJoin::round: pen.setJoinStyle(Qt::RoundJoin); break;
      case LineJoin::bevel: pen.setJoinStyle(Qt::BevelJoin); break;
    }
    p.strokePath(path.qt(), pen);
  });
}

namespace {

void setStops(QGradient& qt, const Gradient& gradient) {
  for (const auto& [location, color] : gradient.stops) {
    // Locations are clamped into 0..1; pad spread carries the end colours past the gradient's
    // ends.
    qt.setColorAt(std::clamp(location, 0.0, 1.0), color.qt());
  }
  qt.setSpread(QGradient::PadSpread);
}

}  // namespace

void Canvas::drawLinearGradient(const Gradient& gradient, const Path& path, double angleDegrees) {
  QRectF b = path.qt().boundingRect();
  double radians = angleDegrees * std::numbers::pi / 180.0;
  QPointF direction(std::cos(radians), std::sin(radians));
  // Half of the bounds projected onto the direction. Example: 100×40 bounds at 0° give half 50
  // (left edge to right edge), and at 90° give half 20 (bottom to top).
  double half = (std::abs(b.width() * direction.x()) + std::abs(b.height() * direction.y())) * 0.5;
  QLinearGradient linear(b.center() - direction * half, b.center() + direction * half);
  setStops(linear, gradient);
  draw((state().ctm * _base).mapRect(b), [&](QPainter& p) { p.fillPath(path.qt(), QBrush(linear)); });
}

void Canvas::drawRadialGradient(const Gradient& gradient, const Path& path, Point center, double radius) {
  // Centre and radius are in the path's user space, like the path.
  QRadialGradient radial(QPointF(center.x, center.y), radius);
  setStops(radial, gradient);
  draw((state().ctm * _base).mapRect(path.qt().boundingRect()),
       [&](QPainter& p) { p.fillPath(path.qt(), QBrush(radial)); });
}

void Canvas::drawInnerShadow(const Path& path, const Shadow& shadow) {
  QRectF bounds = (state().ctm * _base).mapRect(path.qt().boundingRect()) & clipBounds();
  QRect area = bounds.toAlignedRect() & _target.rect();
  // The path in the shadow's colour, less where its moved, blurred copy lies.
  QColor color = shadow.color.withAlpha(1).qt();
  QImage inner =
      coverage(area, QImage::Format_ARGB32_Premultiplied, [&](QPainter& p) { p.fillPath(path.qt(), color); });
  if (inner.isNull()) {
    return;
  }
  Shadow moved{Color::black(), shadow.offset, shadow.blurRadius};
  ShadowPicture cast = castShadow(inner, area.topLeft(), moved, _pixelRatio);
  Surface shape;
  attach(shape, inner, area.topLeft());
  for (const auto& band : shape.bands) {
    // Erases the filled path wherever the moved, blurred copy lies, leaving only the rim the copy
    // misses. These painters have no clip or transform, so the shadow's target rectangle is moved
    // into band pixels by hand.
    band->painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    band->painter.drawImage(cast.target.translated(-band->origin), cast.image);
  }
  shape.bands.clear();
  // The shadow's alpha replaces the current one; the clip still applies through composite().
  composite(inner, QRectF(area), shadow.color.alpha);
}

void Canvas::drawText(std::string_view text, Rect rect, const TextAttributes& attributes) {
  Rect r = rect.standardized();
  // Lines may run past the rectangle by up to about a line either way.
  double reach = attributes.font.size * 2;
  QRectF bounds =
      (state().ctm * _base).mapRect(QRectF(r.x - reach, r.y - reach, r.width + 2 * reach, r.height + 2 * reach));
  draw(bounds, [&](QPainter& p) {
    // Text runs downwards from the rectangle's top: flip back locally.
    p.setTransform(QTransform(1, 0, 0, -1, r.x, r.maxY()) * p.transform());
    // The font is sized for this band's device, so that one font unit is one drawing unit.
    p.setFont(qtFont(attributes.font, p.device()->logicalDpiY()));
    p.setPen(attributes.color.qt());
    p.drawText(QRectF(0, 0, r.width, r.height), textFlags(attributes.alignment), qtText(text));
  });
}

double Canvas::textHeight(std::string_view text, double width, const TextAttributes& attributes) {
  // A 1×1 image at 72 dpi, made once, serves only to measure text; the same flags as drawText()
  // make the wrapping match.
  static const QImage device = newLayerImage(QSize(1, 1));
  QFontMetricsF metrics(qtFont(attributes.font, device.logicalDpiY()), &device);
  // A box 1e6 units tall never cuts the text short, so the height reported is the full wrapped
  // height.
  return metrics.boundingRect(QRectF(0, 0, width, 1e6), textFlags(attributes.alignment), qtText(text)).height();
}

// The layer is limited to the clip bounds in force at the begin.
void Canvas::beginTransparencyLayer() { pushLayer(clipBounds().toAlignedRect()); }

void Canvas::endTransparencyLayer() {
  // An end with no open layer is ignored.
  if (_surfaces.size() > 1) {
    popLayer();
  }
}

Canvas* Canvas::current() { return t_current; }

Canvas& Canvas::requireCurrent(const char* who) {
  if (t_current == nullptr) {
    std::fprintf(stderr, "Fatal error: %s draws without a current graphics context\n", who);
    std::abort();
  }
  return *t_current;
}

Canvas::Current::Current(Canvas& canvas) : _previous(t_current) { t_current = &canvas; }

Canvas::Current::~Current() { t_current = _previous; }

namespace {

// Saves the state before the FittedDrawing constructor changes the transform, so that its
// destructor's restore undoes that change.
Canvas& beginFitted(const char* who) {
  Canvas& canvas = Canvas::requireCurrent(who);
  canvas.saveGState();
  return canvas;
}

}  // namespace

FittedDrawing::FittedDrawing(const char* who, Fitting fitting, Size design, Rect frame) : canvas(beginFitted(who)) {
  Rect fitted = fit(fitting, {0, 0, design.width, design.height}, frame);
  // Example: a 100×50 design fitted to a 200×100 rectangle gives scale 2 on both axes; translating
  // first puts the design's origin at the fitted corner.
  scaleX = fitted.width / design.width;
  scaleY = fitted.height / design.height;
  canvas.translate(fitted.minX(), fitted.minY());
  canvas.scale(scaleX, scaleY);
}

FittedDrawing::~FittedDrawing() { canvas.restoreGState(); }

void drawTextInBox(Canvas& canvas, std::string_view text, Rect box, const TextAttributes& attributes) {
  Rect b = box.standardized();
  double height = Canvas::textHeight(text, b.width, attributes);
  canvas.saveGState();
  canvas.clipToRect(b);
  // Example: box height 40 and text height 20 put the text at b.y + 10.5; with y up, the 0.5
  // raises it half a point.
  canvas.drawText(text, {b.x, b.y + (b.height - height) / 2 + 0.5, b.width, height}, attributes);
  canvas.restoreGState();
}

}  // namespace platform::appkit::drawing
