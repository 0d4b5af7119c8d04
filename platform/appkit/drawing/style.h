// What a drawing paints with: colours, gradients, shadows, strokes and text
// attributes. Plain values; the canvas turns them into Qt's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/drawing/geometry.h"

class QColor;

namespace platform::appkit::drawing {

// Device RGB with alpha, each 0...1 (not premultiplied).
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  Color withAlpha(double a) const { return {red, green, blue, a}; }
  // `fraction` of the way from this colour to `other`, every component.
  Color blended(double fraction, const Color& other) const;
  QColor qt() const;
  friend bool operator==(const Color&, const Color&) = default;
};

// A linear gradient's colour stops; locations 0...1 along its axis. Beyond
// the first and the last stop the end colours continue.
struct Gradient {
  std::vector<std::pair<double, Color>> stops;
};

// A shadow as the Mac sets it: offset (y up) and blur radius are in the
// canvas's base points and ignore the current transform, so drawings that
// scale multiply them themselves. The blur is a Gaussian whose standard
// deviation is half the radius.
struct Shadow {
  Color color;
  Size offset;
  double blurRadius = 0;

  Shadow scaled(double factor) const {
    return {color, {offset.width * factor, offset.height * factor}, blurRadius * factor};
  }
};

enum class LineJoin { miter, round, bevel };

// A stroke as the Mac draws it by default: butt ends, miter joins with a
// limit of 10 (the ratio of miter length to line width).
struct StrokeStyle {
  double width = 1;
  LineJoin join = LineJoin::miter;
  double miterLimit = 10;
};

// An empty family is the system's user-interface font.
struct Font {
  std::string family;
  double size = 12;  // points: one design unit per point
  bool bold = false;

  static Font system(double size) { return {{}, size, false}; }
  static Font boldSystem(double size) { return {{}, size, true}; }
};

enum class TextAlignment { left, center, right };

struct TextAttributes {
  Font font;
  Color color;
  TextAlignment alignment = TextAlignment::left;
};

}  // namespace platform::appkit::drawing
