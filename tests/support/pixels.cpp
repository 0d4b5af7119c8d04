/*
 * Implements the picture helpers over QImage. Each entry point converts to 32-bit premultiplied
 * ARGB so pixels can be read straight from scan lines, and maps pixel rows, counted down from the
 * top, to design points counted up from the bottom. boundsWhere scans every pixel with a predicate
 * and turns the enclosing pixel box into a point rectangle; drawnBounds and differingBounds supply
 * that predicate. The PrintTo overloads let GoogleTest print colours and rectangles in failure
 * messages.
 */
#include "tests/support/pixels.h"

#include <algorithm>
#include <cmath>

namespace platform::appkit::drawing {

void PrintTo(const Color& color, std::ostream* out) {
  *out << "rgba(" << color.red << ", " << color.green << ", " << color.blue << ", " << color.alpha << ")";
}

void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "(" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << ")";
}

}  // namespace platform::appkit::drawing

namespace testsupport {

namespace {

// Stored channels are premultiplied, so they are unpremultiplied before scaling to 0–1:
// half-transparent red stored as (128, 0, 0, 128) comes out as (1, 0, 0, about 0.5).
Color colorOf(QRgb premultiplied) {
  QRgb plain = qUnpremultiply(premultiplied);
  return {qRed(plain) / 255.0, qGreen(plain) / 255.0, qBlue(plain) / 255.0, qAlpha(plain) / 255.0};
}

QRgb rawPixel(const QImage& picture, int x, int y) {
  return reinterpret_cast<const QRgb*>(picture.constScanLine(y))[x];
}

template <typename Keep>
std::optional<Rect> boundsWhere(const QImage& picture, double pixelRatio, Keep keep) {
  int left = picture.width();
  int right = -1;
  int top = picture.height();
  int bottom = -1;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (keep(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  if (right < 0) {
    return std::nullopt;
  }
  // Rows flip to y up: with height 100, ratio 2 and rows 10 to 19 drawn, the bottom is (100 - 19 -
  // 1) / 2 = 40 points and the height (19 - 10 + 1) / 2 = 5.
  double h = picture.height();
  return Rect{left / pixelRatio, (h - bottom - 1) / pixelRatio, (right - left + 1) / pixelRatio,
              (bottom - top + 1) / pixelRatio};
}

}  // namespace

QImage blankPicture(double width, double height, double pixelRatio) {
  // Sizes round up, so 10.3 points at ratio 2 give 21 pixels.
  QImage picture(static_cast<int>(std::ceil(width * pixelRatio)), static_cast<int>(std::ceil(height * pixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  return picture;
}

Color pixelAt(const QImage& picture, double x, double y, double pixelRatio) {
  QImage argb = picture.format() == QImage::Format_ARGB32_Premultiplied
                    ? picture
                    : picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int px = std::clamp(static_cast<int>(std::floor(x * pixelRatio)), 0, argb.width() - 1);
  // With a 100-pixel-high picture at ratio 1, y = 0 gives row 100, clamped to 99 (the bottom row),
  // and y = 99.5 gives row 0.
  int py = std::clamp(static_cast<int>(std::floor(argb.height() - y * pixelRatio)), 0, argb.height() - 1);
  return colorOf(rawPixel(argb, px, py));
}

namespace {

// Alpha always has to match; the colour channels count only when the expected pixel has alpha or
// the actual one exceeds the tolerance.
bool near(const Color& actual, const Color& expected, double tolerance) {
  // The colour of a transparent pixel means nothing.
  bool colourCounts = expected.alpha > 0 || actual.alpha > tolerance;
  return std::abs(actual.alpha - expected.alpha) <= tolerance &&
         (!colourCounts ||
          (std::abs(actual.red - expected.red) <= tolerance && std::abs(actual.green - expected.green) <= tolerance &&
           std::abs(actual.blue - expected.blue) <= tolerance));
}

}  // namespace

testing::AssertionResult colorNear(const Color& actual, const Color& expected, double tolerance) {
  if (near(actual, expected, tolerance)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "colour " << testing::PrintToString(actual) << " is not within " << tolerance
                                     << " of " << testing::PrintToString(expected);
}

std::optional<Rect> drawnBounds(const QImage& picture, double pixelRatio, double threshold,
                                std::optional<Rect> within) {
  QImage argb = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return boundsWhere(argb, pixelRatio, [&](int x, int y) {
    if (within) {
      // Pixel centres, in points with y up, are tested against the rectangle with its edges
      // included.
      double cx = (x + 0.5) / pixelRatio;
      double cy = (argb.height() - y - 0.5) / pixelRatio;
      if (cx < within->minX() || cx > within->maxX() || cy < within->minY() || cy > within->maxY()) {
        return false;
      }
    }
    // With the default threshold 0.05, a pixel needs an alpha byte of 13 or more.
    return qAlpha(rawPixel(argb, x, y)) / 255.0 > threshold;
  });
}

bool showsColor(const QImage& picture, const Color& color, double tolerance) {
  QImage argb = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < argb.height(); ++y) {
    for (int x = 0; x < argb.width(); ++x) {
      if (near(colorOf(rawPixel(argb, x, y)), color, tolerance)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<Rect> differingBounds(const QImage& a, const QImage& b, double pixelRatio, double tolerance) {
  QImage first = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage second = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return boundsWhere(first, pixelRatio, [&](int x, int y) {
    QRgb p = rawPixel(first, x, y);
    QRgb q = rawPixel(second, x, y);
    // The tolerance is truncated to whole bytes: 0.02 × 255 = 5.1 gives 5, so a difference of 6 in
    // any premultiplied channel marks the pixel.
    int limit = static_cast<int>(tolerance * 255);
    return std::abs(qRed(p) - qRed(q)) > limit || std::abs(qGreen(p) - qGreen(q)) > limit ||
           std::abs(qBlue(p) - qBlue(q)) > limit || std::abs(qAlpha(p) - qAlpha(q)) > limit;
  });
}

// Source-over onto an opaque background with unpremultiplied inputs: white at alpha 0.5 over black
// gives grey 0.5 with alpha 1.
Color over(const Color& picture, const Color& background) {
  auto mix = [&](double top, double bottom) { return top * picture.alpha + bottom * (1 - picture.alpha); };
  return {mix(picture.red, background.red), mix(picture.green, background.green), mix(picture.blue, background.blue),
          1};
}

}  // namespace testsupport
