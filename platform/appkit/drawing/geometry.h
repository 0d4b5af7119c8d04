// Points, sizes and rectangles in points, with the origin at the bottom left
// and y growing upwards, and the fitting of a design canvas into a frame.
#pragma once

#include <algorithm>

namespace platform::appkit::drawing {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Width and height may be negative; the accessors below answer for the
// standardized rectangle, as the Mac's rectangle functions do.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::min(x, x + width); }
  double minY() const { return std::min(y, y + height); }
  double maxX() const { return std::max(x, x + width); }
  double maxY() const { return std::max(y, y + height); }
  double standardWidth() const { return maxX() - minX(); }
  double standardHeight() const { return maxY() - minY(); }
  Rect standardized() const { return {minX(), minY(), standardWidth(), standardHeight()}; }
  bool isZero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// How a design canvas is fitted into a target frame. Each drawing kit has its
// own enum with these cases; they all fit the same way.
enum class Fitting { aspectFit, aspectFill, stretch, center };

// The design rectangle `rect` fitted into `target`: unchanged when the two are
// equal or the target is the zero rectangle, else scaled by the fitting's
// factors and centred in the target.
Rect fit(Fitting fitting, Rect rect, Rect target);

// The fitting of a kit's resizing raw value 0...3 (aspect fit, aspect fill,
// stretch, centre). Any other value is a programming error: it ends the
// program, naming the kit.
Fitting fittingFromRawValue(int rawValue, const char* kit);

}  // namespace platform::appkit::drawing
