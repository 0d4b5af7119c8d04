// Shadows as blurred copies of what a drawing covers. Internal to the canvas.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRectF>

#include <vector>

#include "platform/appkit/drawing/style.h"

namespace platform::appkit::drawing {

// A premultiplied ARGB32 picture to be drawn scaled (bilinearly) into
// `target`, in the target's pixels.
struct ShadowPicture {
  QImage image;
  QRectF target;
};

// What `coverage` (the alpha of an Alpha8 or premultiplied ARGB32 picture
// whose (0, 0) lies at `origin`) casts: its alpha moved by the shadow's
// offset (y up, in points of `pixelRatio` pixels), blurred, in the shadow's
// colour. Wide blurs are worked out on a grid of cells of up to 4 × 4 pixels
// and drawn back smoothly: a soft shadow loses nothing by it, and the work
// shrinks with the cell's area.
ShadowPicture castShadow(const QImage& coverage, QPoint origin, const Shadow& shadow, double pixelRatio);

// Three box blurs in each direction, close to a Gaussian of standard
// deviation `sigma`; beyond the buffer counts as zero.
void blur(std::vector<float>& values, int width, int height, double sigma);

}  // namespace platform::appkit::drawing
