#include "platform/appkit/drawing/shadow.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform::appkit::drawing {

namespace {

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

// One box average of `radius` along each row.
void boxRows(const float* __restrict in, float* __restrict out, int width, int height, int radius) {
  const float scale = 1.0f / static_cast<float>(2 * radius + 1);
  for (int y = 0; y < height; ++y) {
    const float* line = in + static_cast<std::size_t>(y) * width;
    float* result = out + static_cast<std::size_t>(y) * width;
    float sum = 0;
    for (int x = 0; x < std::min(radius, width); ++x) {
      sum += line[x];
    }
    for (int x = 0; x < width; ++x) {
      if (x + radius < width) {
        sum += line[x + radius];
      }
      if (x > radius) {
        sum -= line[x - radius - 1];
      }
      result[x] = sum * scale;
    }
  }
}

// The same down each column, a row at a time so memory is read in order.
void boxColumns(const float* __restrict in, float* __restrict out, int width, int height, int radius) {
  const float scale = 1.0f / static_cast<float>(2 * radius + 1);
  thread_local std::vector<float> sums;
  thread_local std::vector<float> zeros;
  sums.assign(static_cast<std::size_t>(width), 0.0f);
  zeros.assign(static_cast<std::size_t>(width), 0.0f);
  float* __restrict total = sums.data();
  auto row = [&](int y) { return y >= 0 && y < height ? in + static_cast<std::size_t>(y) * width : zeros.data(); };
  for (int y = 0; y < std::min(radius, height); ++y) {
    const float* __restrict line = row(y);
    for (int x = 0; x < width; ++x) {
      total[x] += line[x];
    }
  }
  for (int y = 0; y < height; ++y) {
    const float* __restrict entering = row(y + radius);
    const float* __restrict leaving = row(y - radius - 1);
    float* __restrict result = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      total[x] += entering[x] - leaving[x];
      result[x] = total[x] * scale;
    }
  }
}

}  // namespace

void blur(std::vector<float>& values, int width, int height, double sigma) {
  if (sigma < 0.25 || width <= 0 || height <= 0) {
    return;
  }
  thread_local std::vector<float> scratch;
  scratch.resize(values.size());
  for (int boxWidth : boxWidths(sigma)) {
    int radius = (boxWidth - 1) / 2;
    if (radius > 0) {
      boxRows(values.data(), scratch.data(), width, height, radius);
      boxColumns(scratch.data(), values.data(), width, height, radius);
    }
  }
}

namespace {

// Row y's alpha: the Alpha8 row itself, or the ARGB32 row's alphas in `out`.
const uchar* alphaLine(const QImage& coverage, int y, std::vector<uchar>& out) {
  if (coverage.format() == QImage::Format_Alpha8) {
    return coverage.constScanLine(y);
  }
  const auto* pixels = reinterpret_cast<const QRgb*>(coverage.constScanLine(y));
  for (std::size_t x = 0; x < out.size(); ++x) {
    out[x] = static_cast<uchar>(qAlpha(pixels[x]));
  }
  return out.data();
}

// Premultiplied colours for each alpha level 0...255.
std::array<QRgb, 256> colorLevels(const Color& color) {
  std::array<QRgb, 256> levels{};
  double alpha = std::clamp(color.alpha, 0.0, 1.0);
  for (int level = 0; level < 256; ++level) {
    double a = level / 255.0 * alpha;
    auto channel = [a](double c) { return static_cast<int>(std::clamp(c, 0.0, 1.0) * a * 255 + 0.5); };
    levels[level] =
        qRgba(channel(color.red), channel(color.green), channel(color.blue), static_cast<int>(a * 255 + 0.5));
  }
  return levels;
}

int level(float value) { return static_cast<int>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f); }

}  // namespace

ShadowPicture castShadow(const QImage& coverage, QPoint origin, const Shadow& shadow, double pixelRatio) {
  const double sigma = std::max(0.0, shadow.blurRadius) * pixelRatio / 2;
  const int cell = std::clamp(static_cast<int>(sigma / 1.5), 1, 4);
  const int margin = static_cast<int>(std::ceil(3 * sigma / cell)) + 2;
  const int coverageWidth = coverage.width();
  const int coverageHeight = coverage.height();
  const int width = (coverageWidth + cell - 1) / cell + 2 * margin;
  const int height = (coverageHeight + cell - 1) / cell + 2 * margin;

  // Each cell's mean alpha. Kept between calls: fresh pages cost more than
  // the work.
  thread_local std::vector<float> cells;
  cells.assign(static_cast<std::size_t>(width) * height, 0.0f);
  const float weight = 1.0f / (255.0f * static_cast<float>(cell * cell));
  std::vector<uchar> alphas(static_cast<std::size_t>(coverageWidth));
  for (int y = 0; y < coverageHeight; ++y) {
    const uchar* line = alphaLine(coverage, y, alphas);
    float* row = &cells[static_cast<std::size_t>(margin + y / cell) * width + margin];
    for (int x = 0; x < coverageWidth; x += cell) {
      int sum = 0;
      for (int k = x; k < std::min(x + cell, coverageWidth); ++k) {
        sum += line[k];
      }
      *row++ += static_cast<float>(sum) * weight;
    }
  }
  blur(cells, width, height, sigma / cell);

  std::array<QRgb, 256> colors = colorLevels(shadow.color);
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    const float* value = &cells[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      line[x] = colors[level(value[x])];
    }
  }
  QRectF target(origin.x() - margin * cell + shadow.offset.width * pixelRatio,
                origin.y() - margin * cell - shadow.offset.height * pixelRatio, width * cell, height * cell);
  return {image, target};
}

}  // namespace platform::appkit::drawing
