#include "platform/appkit/drawing/path.h"

namespace platform::appkit::drawing {

Path::Path(FillRule rule) : _rule(rule) {
  _path.setFillRule(rule == FillRule::evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
}

Path Path::rect(Rect r, FillRule rule) {
  Path path(rule);
  path._path.addRect(QRectF(r.x, r.y, r.width, r.height));
  return path;
}

Path Path::roundedRect(Rect r, double xRadius, double yRadius, FillRule rule) {
  Path path(rule);
  path._path.addRoundedRect(QRectF(r.x, r.y, r.width, r.height).normalized(), xRadius, yRadius, Qt::AbsoluteSize);
  return path;
}

Path Path::polygon(std::initializer_list<Point> points, FillRule rule) {
  Path path(rule);
  bool first = true;
  for (const Point& p : points) {
    first ? path.moveTo(p) : path.lineTo(p);
    first = false;
  }
  return path.close();
}

Path& Path::moveTo(Point p) {
  _path.moveTo(p.x, p.y);
  return *this;
}

Path& Path::lineTo(Point p) {
  _path.lineTo(p.x, p.y);
  return *this;
}

Path& Path::curveTo(Point end, Point control1, Point control2) {
  _path.cubicTo(control1.x, control1.y, control2.x, control2.y, end.x, end.y);
  return *this;
}

Path& Path::close() {
  _path.closeSubpath();
  return *this;
}

Rect Path::bounds() const {
  QRectF b = _path.boundingRect();
  return {b.x(), b.y(), b.width(), b.height()};
}

}  // namespace platform::appkit::drawing
