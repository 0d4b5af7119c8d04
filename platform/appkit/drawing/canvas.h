// A graphics context over QPainter shaped after the Mac's: the y axis points
// up from the bottom-left corner, so drawings use their design coordinates as
// written. It keeps a stack of graphics states (transform, clip, alpha,
// shadow), draws paths with their own fill rule, linear and radial
// gradients, text in rectangles, outer and inner shadows as blurred layers,
// and transparency layers that are composited as one picture when they end.
//
// One thread at a time; text needs a QGuiApplication (fonts). A drawing that
// asks for "the current context" finds it through Canvas::current(), which a
// Canvas::Current scope sets for the thread.
#pragma once

#include <QImage>
#include <QTransform>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/appkit/drawing/geometry.h"
#include "platform/appkit/drawing/path.h"
#include "platform/appkit/drawing/style.h"

namespace platform::appkit::drawing {

class Canvas {
 public:
  // Draws into `target` (premultiplied ARGB32), which must outlive the
  // canvas. One point is `pixelRatio` pixels; the canvas is
  // target.height() / pixelRatio points high, origin at the bottom left.
  Canvas(QImage& target, double pixelRatio);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  double pixelRatio() const { return _pixelRatio; }
  Size size() const;

  void saveGState();
  void restoreGState();

  // The current transform: each call acts before what is already there, as
  // on the Mac (translate then scale scales about the translated origin).
  void translate(double dx, double dy);
  void scale(double sx, double sy);
  void rotate(double degrees);  // counter-clockwise, y up

  void setAlpha(double alpha);
  // Every drawing after this casts `shadow` (none clears it).
  void setShadow(std::optional<Shadow> shadow);

  // Intersects the clip with the path (its own fill rule) or the rectangle.
  void clip(const Path& path);
  void clipToRect(Rect rect);

  void fill(const Path& path, const Color& color);
  void fillRect(Rect rect, const Color& color);
  void stroke(const Path& path, const Color& color, const StrokeStyle& style = {});
  // The gradient across the path's bounds along `angleDegrees` (0 left to
  // right, 90 bottom to top), its ends stretched to cover the bounds.
  void drawLinearGradient(const Gradient& gradient, const Path& path, double angleDegrees);
  // The gradient in circles from `center` (first stop) to `radius` (last),
  // within the path.
  void drawRadialGradient(const Gradient& gradient, const Path& path, Point center, double radius);
  // The path's inner shadow, as the Mac's drawing tools make it after a
  // fill: inside the path, where the path moved by the shadow's offset does
  // not cover it, blurred, in the shadow's colour at its alpha (which takes
  // the place of the current alpha). The current shadow plays no part.
  void drawInnerShadow(const Path& path, const Shadow& shadow);
  // Lines of `text` from the top of `rect` downwards, wrapped at its width.
  // Nothing clips to the rectangle but the current clip.
  void drawText(std::string_view text, Rect rect, const TextAttributes& attributes);
  // Height of the lines `text` takes at `width`.
  static double textHeight(std::string_view text, double width, const TextAttributes& attributes);

  // Drawing up to the matching end goes into a layer that starts empty, with
  // alpha 1 and no shadow; the end composites the layer with the alpha and
  // shadow in force at the begin. Also saves and restores the graphics state.
  void beginTransparencyLayer();
  void endTransparencyLayer();

  // The canvas the current drawing goes to on this thread, if any.
  static Canvas* current();
  // The current canvas; without one the program ends: asking for it outside
  // a drawing is a programming error of `who`.
  static Canvas& requireCurrent(const char* who);

  // Makes a canvas the current one for its lifetime.
  class Current {
   public:
    explicit Current(Canvas& canvas);
    ~Current();
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;

   private:
    Canvas* _previous;
  };

 private:
  struct Band;
  struct ClipEntry;
  struct ClipList;
  struct State;
  struct Surface;

  State& state();
  Surface& surface();
  QTransform deviceTransform(const QTransform& ctm, QPoint origin) const;
  QRectF clipBounds() const;
  // Paints `picture`, whose (0, 0) is target pixel `origin`, through `s`.
  void attach(Surface& s, QImage& picture, QPoint origin);
  // Sets a band's painter to the current state: clip, transform, alpha.
  void prepare(Band& b);
  // Runs `paint` on each band of `s` that `deviceBounds` touches.
  template <typename Paint>
  void paintBands(Surface& s, QRectF deviceBounds, Paint&& paint);
  // Grows a layer's pixels to take in `deviceBounds`; false when there is
  // nothing to draw on there.
  bool cover(Surface& s, QRectF deviceBounds);
  void pushLayer(QRect region);
  void popLayer();
  // Runs `paint` on the current surface within `deviceBounds`, casting the
  // current shadow first.
  template <typename Paint>
  void draw(QRectF deviceBounds, Paint&& paint);
  // What `paint` draws within `area` (target pixels) and the clip, without
  // the current alpha; null when nothing can be drawn.
  template <typename Paint>
  QImage coverage(QRect area, QImage::Format format, Paint&& paint);
  // Draws a picture onto the current surface, scaled into `target` (target
  // pixels), at the current alpha (or `alpha`) within the clip.
  void composite(const QImage& picture, QRectF target, std::optional<double> alpha = std::nullopt);

  QImage& _target;
  double _pixelRatio;
  QTransform _base;  // points, y up, to target pixels
  std::vector<State> _states;
  std::vector<std::unique_ptr<Surface>> _surfaces;
  std::uint64_t _nextClipId = 1;
};

// A drawing of a design canvas of `design` size fitted into `frame` on the
// current canvas: saves the graphics state, moves the origin to the fitted
// rectangle's and scales to it; restores the state when it ends. Without a
// current canvas the program ends (a programming error of `who`).
class FittedDrawing {
 public:
  FittedDrawing(const char* who, Fitting fitting, Size design, Rect frame);
  ~FittedDrawing();
  FittedDrawing(const FittedDrawing&) = delete;
  FittedDrawing& operator=(const FittedDrawing&) = delete;

  Canvas& canvas;
  double scaleX;
  double scaleY;
};

// `text` centred vertically in `box` (its measured height at the box's width,
// moved up half a point) and clipped to the box.
void drawTextInBox(Canvas& canvas, std::string_view text, Rect box, const TextAttributes& attributes);

}  // namespace platform::appkit::drawing
