#include "platform/appkit/drawing/geometry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform::appkit::drawing {

Rect fit(Fitting fitting, Rect rect, Rect target) {
  if (rect == target || target.isZero()) {
    return rect;
  }
  double sx = std::abs(target.standardWidth() / rect.standardWidth());
  double sy = std::abs(target.standardHeight() / rect.standardHeight());
  switch (fitting) {
    case Fitting::aspectFit: sx = sy = std::min(sx, sy); break;
    case Fitting::aspectFill: sx = sy = std::max(sx, sy); break;
    case Fitting::stretch: break;
    case Fitting::center: sx = sy = 1; break;
  }
  Rect result = rect.standardized();
  result.width *= sx;
  result.height *= sy;
  result.x = target.minX() + (target.standardWidth() - result.width) * 0.5;
  result.y = target.minY() + (target.standardHeight() - result.height) * 0.5;
  return result;
}

Fitting fittingFromRawValue(int rawValue, const char* kit) {
  switch (rawValue) {
    case 0: return Fitting::aspectFit;
    case 1: return Fitting::aspectFill;
    case 2: return Fitting::stretch;
    case 3: return Fitting::center;
    default:
      std::fprintf(stderr, "Fatal error: %s.ResizingBehavior has no case with raw value %d\n", kit, rawValue);
      std::abort();
  }
}

}  // namespace platform::appkit::drawing
