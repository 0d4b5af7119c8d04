// An image made of a drawing handler, rendered when it is shown at the
// pixel ratio of the screen it is shown on, as the Mac's images drawn in code
// are. A template image is shown in one colour: only its alpha counts, and
// the menu bar paints it in its text colour.
#pragma once

#include <QImage>
#include <QPainter>

#include <functional>

#include "platform/appkit/drawing/canvas.h"
#include "platform/appkit/drawing/geometry.h"
#include "platform/appkit/drawing/style.h"

namespace platform::appkit::drawing {

class DrawnImage {
 public:
  // Draws into the current canvas, whose y axis points up, within `frame`
  // (origin, image size); answers whether it drew.
  using Handler = std::function<bool(Rect frame)>;

  DrawnImage(Size size, Handler handler);

  Size size() const { return _size; }
  bool isTemplate() const { return _isTemplate; }
  void setTemplate(bool isTemplate) { _isTemplate = isTemplate; }

  // Runs the handler on a fresh transparent picture of size × pixelRatio
  // pixels (rounded up); the result carries the pixel ratio. A handler that
  // answers false leaves a transparent picture.
  QImage render(double pixelRatio) const;
  // What a menu bar shows: template images in its text colour.
  QImage renderForMenuBar(double pixelRatio, bool darkMenuBar) const;

 private:
  Size _size;
  Handler _handler;
  bool _isTemplate = false;
};

// The colour of a menu bar's text, light (black) or dark (white) bar.
Color menuBarTextColor(bool darkMenuBar);

// `image` in `color` alone: every pixel takes the colour, its alpha times the
// colour's alpha.
QImage tinted(const QImage& image, const Color& color);

// Paints `picture` at the painter's origin, in what the painter's paint event
// repaints (the engine's system clip; all of it without one), in strips of
// rows. Qt's raster engine copies a picture through spans, one or more a
// row, when the painted region is not one rectangle (a window's mask, two
// widgets repainted at once, or a part of the picture), and from 96 spans
// on it hands the copy to its thread pool and waits: a pooled thread per CPU,
// woken for every repaint and kept for 30 s. An opaque picture is copied as
// it is.
void paintPicture(QPainter& painter, const QImage& picture);

// What the painter's paint event repaints, in the painter's coordinates
// (`whole` without a system clip), within `whole`.
QRegion paintedRegion(QPainter& painter, const QRect& whole);

}  // namespace platform::appkit::drawing
