// Shadows as blurred copies of what a layer holds. Internal to the canvas.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRectF>

#include <vector>

#include "platform/appkit/drawing/style.h"

namespace platform::appkit::drawing {

struct ShadowPicture {
  QImage image;   // premultiplied ARGB32, the shadow's colour
  QPoint origin;  // where image(0, 0) lies in the layer's pixels
};

// The shadow that the pixels of `layer` within `area` cast: their alpha moved
// by the shadow's offset (y up, in points of `pixelRatio` pixels), blurred and
// painted in its colour. The picture may reach beyond the layer.
ShadowPicture shadowPicture(const QImage& layer, QRect area, const Shadow& shadow, double pixelRatio);

// Pixels a drawing within `bounds` can darken with its shadow.
QRectF shadowReach(QRectF bounds, const Shadow& shadow, double pixelRatio);

// Three box blurs in each direction, close to a Gaussian of standard
// deviation `sigma` pixels; beyond the buffer counts as zero.
void blur(std::vector<float>& values, int width, int height, double sigma);

}  // namespace platform::appkit::drawing
