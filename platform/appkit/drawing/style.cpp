#include "platform/appkit/drawing/style.h"

#include <QColor>

#include <algorithm>

namespace platform::appkit::drawing {

Color Color::blended(double fraction, const Color& other) const {
  auto mix = [fraction](double a, double b) { return a + (b - a) * fraction; };
  return {mix(red, other.red), mix(green, other.green), mix(blue, other.blue), mix(alpha, other.alpha)};
}

QColor Color::qt() const {
  auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
  return QColor::fromRgbF(unit(red), unit(green), unit(blue), unit(alpha));
}

}  // namespace platform::appkit::drawing
