#include "platform/appkit/drawing/shadow.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform::appkit::drawing {

namespace {

QPointF deviceOffset(const Shadow& shadow, double pixelRatio) {
  return {shadow.offset.width * pixelRatio, -shadow.offset.height * pixelRatio};
}

double deviceSigma(const Shadow& shadow, double pixelRatio) { return std::max(0.0, shadow.blurRadius) * pixelRatio / 2; }

int reachOf(double sigma) { return static_cast<int>(std::ceil(3 * sigma)) + 1; }

// Widths of three boxes whose repeated average approximates the Gaussian.
std::array<int, 3> boxWidths(double sigma) {
  constexpr int n = 3;
  double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) {
    --lower;
  }
  int upper = lower + 2;
  double mIdeal = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4);
  int m = static_cast<int>(std::lround(mIdeal));
  std::array<int, 3> widths{};
  for (int i = 0; i < n; ++i) {
    widths[i] = i < m ? lower : upper;
  }
  return widths;
}

// One box average of `radius` along a line of `count` values `stride` apart.
void boxLine(const float* in, float* out, int count, int stride, int radius) {
  float scale = 1.0f / static_cast<float>(2 * radius + 1);
  float sum = 0;
  for (int i = 0; i < std::min(radius, count); ++i) {
    sum += in[i * stride];
  }
  for (int i = 0; i < count; ++i) {
    int enter = i + radius;
    int leave = i - radius - 1;
    if (enter < count) {
      sum += in[enter * stride];
    }
    if (leave >= 0) {
      sum -= in[leave * stride];
    }
    out[i * stride] = sum * scale;
  }
}

}  // namespace

void blur(std::vector<float>& values, int width, int height, double sigma) {
  if (sigma < 0.25 || width <= 0 || height <= 0) {
    return;
  }
  std::vector<float> scratch(values.size());
  for (int boxWidth : boxWidths(sigma)) {
    int radius = (boxWidth - 1) / 2;
    if (radius <= 0) {
      continue;
    }
    for (int y = 0; y < height; ++y) {
      boxLine(&values[static_cast<std::size_t>(y) * width], &scratch[static_cast<std::size_t>(y) * width], width, 1,
              radius);
    }
    for (int x = 0; x < width; ++x) {
      boxLine(&scratch[x], &values[x], height, width, radius);
    }
  }
}

QRectF shadowReach(QRectF bounds, const Shadow& shadow, double pixelRatio) {
  double reach = reachOf(deviceSigma(shadow, pixelRatio)) + 1;
  return bounds.translated(deviceOffset(shadow, pixelRatio)).adjusted(-reach, -reach, reach, reach);
}

ShadowPicture shadowPicture(const QImage& layer, QRect area, const Shadow& shadow, double pixelRatio) {
  QPointF offset = deviceOffset(shadow, pixelRatio);
  double sigma = deviceSigma(shadow, pixelRatio);
  int reach = reachOf(sigma);
  int shiftX = static_cast<int>(std::floor(offset.x()));
  int shiftY = static_cast<int>(std::floor(offset.y()));
  float fracX = static_cast<float>(offset.x() - shiftX);
  float fracY = static_cast<float>(offset.y() - shiftY);
  QRect out = area.translated(shiftX, shiftY).adjusted(-reach, -reach, reach + 1, reach + 1);
  const int w = out.width();
  const int h = out.height();

  // The layer's alpha, moved by the offset (bilinear for its fraction).
  auto alphaAt = [&](int x, int y) -> float {
    if (!area.contains(x, y)) {
      return 0;
    }
    return static_cast<float>(qAlpha(reinterpret_cast<const QRgb*>(layer.constScanLine(y))[x])) / 255.0f;
  };
  std::vector<float> values(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    int sy = out.top() + y - shiftY;
    for (int x = 0; x < w; ++x) {
      int sx = out.left() + x - shiftX;
      values[static_cast<std::size_t>(y) * w + x] =
          alphaAt(sx, sy) * (1 - fracX) * (1 - fracY) + alphaAt(sx - 1, sy) * fracX * (1 - fracY) +
          alphaAt(sx, sy - 1) * (1 - fracX) * fracY + alphaAt(sx - 1, sy - 1) * fracX * fracY;
    }
  }
  blur(values, w, h, sigma);

  QImage image(out.size(), QImage::Format_ARGB32_Premultiplied);
  double alpha = std::clamp(shadow.color.alpha, 0.0, 1.0);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      double a = std::clamp(static_cast<double>(values[static_cast<std::size_t>(y) * w + x]), 0.0, 1.0) * alpha;
      auto channel = [a](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * a * 255)); };
      line[x] = qRgba(channel(shadow.color.red), channel(shadow.color.green), channel(shadow.color.blue),
                      static_cast<int>(std::lround(a * 255)));
    }
  }
  return {image, out.topLeft()};
}

}  // namespace platform::appkit::drawing
