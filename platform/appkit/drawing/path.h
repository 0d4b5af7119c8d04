// A vector path in design coordinates with the fill rule it is filled and
// clipped with. The rule is always given: Qt's own default (odd-even) is not
// the Mac's (non-zero).
#pragma once

#include <QPainterPath>

#include "platform/appkit/drawing/geometry.h"

namespace platform::appkit::drawing {

enum class FillRule { nonZero, evenOdd };

class Path {
 public:
  explicit Path(FillRule rule);
  static Path rect(Rect r, FillRule rule);
  // Corner radii are cut to half the width and half the height.
  static Path roundedRect(Rect r, double xRadius, double yRadius, FillRule rule);
  // A closed polygon through `points`, starting at the first.
  static Path polygon(std::initializer_list<Point> points, FillRule rule);

  Path& moveTo(Point p);
  Path& lineTo(Point p);
  // A cubic Bézier segment: end point, then the two control points.
  Path& curveTo(Point end, Point control1, Point control2);
  Path& close();

  FillRule fillRule() const { return _rule; }
  // The tight bounds of the drawn outline (control points left out).
  Rect bounds() const;
  const QPainterPath& qt() const { return _path; }

 private:
  FillRule _rule;
  QPainterPath _path;
};

}  // namespace platform::appkit::drawing
