// Reading pictures drawn on a y-up canvas in design points: the colour under
// a point, the bounds of what was drawn, and colour comparison with a
// tolerance (renderers differ in their last bits; geometry and colour count).
#pragma once

#include <QImage>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "platform/appkit/drawing/geometry.h"
#include "platform/appkit/drawing/style.h"

namespace platform::appkit::drawing {
void PrintTo(const Color& color, std::ostream* out);
void PrintTo(const Rect& rect, std::ostream* out);
}  // namespace platform::appkit::drawing

namespace testsupport {

using platform::appkit::drawing::Color;
using platform::appkit::drawing::Rect;

// A transparent picture of `width` × `height` points at `pixelRatio`.
QImage blankPicture(double width, double height, double pixelRatio);

// The colour (not premultiplied) of the pixel that covers the point (x, y),
// y counted up from the picture's bottom, at `pixelRatio` pixels a point.
Color pixelAt(const QImage& picture, double x, double y, double pixelRatio);

// Whether every component lies within `tolerance` of the expected one.
testing::AssertionResult colorNear(const Color& actual, const Color& expected, double tolerance = 0.02);

// Points (y up) of the pixels whose alpha exceeds `threshold`, among those
// whose centre lies `within` the given rectangle (else all); none when no
// pixel is drawn.
std::optional<Rect> drawnBounds(const QImage& picture, double pixelRatio, double threshold = 0.05,
                                std::optional<Rect> within = std::nullopt);

// Whether any pixel is within `tolerance` of `color`.
bool showsColor(const QImage& picture, const Color& color, double tolerance = 0.05);

// Points of the pixels where two pictures of one size differ by more than
// `tolerance` in any component; none when they agree.
std::optional<Rect> differingBounds(const QImage& a, const QImage& b, double pixelRatio, double tolerance = 0.02);

// The colour seen when `picture` lies over an opaque `background`.
Color over(const Color& picture, const Color& background);

}  // namespace testsupport
