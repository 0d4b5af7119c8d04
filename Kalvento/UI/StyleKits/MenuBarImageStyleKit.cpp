/*
 * Paints the menu bar battery icons from fixed paths in 28 × 14 design coordinates, fitted into
 * the caller's frame by FittedDrawing. drawBattery paints the shared outline, nub and level bar;
 * drawBatteryBehind paints that battery clipped by a cut-out path inside a transparency layer,
 * then paints the plug or bolt over it. The missing-battery icon has the outline and nub but no
 * bar, plus a question mark. Each image operation wraps a draw operation in a DrawnImage whose
 * handler keeps copies of the arguments and redraws at design size.
 */
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"

#include <cmath>
#include <optional>

#include "platform/appkit/drawing/canvas.h"

using namespace platform::appkit::drawing;

namespace {

constexpr const char* kKit = "MenuBarImageStyleKit";
constexpr Size kDesign{28, 14};
// The image handlers draw into this frame, so the fitting meets a frame of exactly the design
// size.
constexpr Rect kDesignRect{0, 0, 28, 14};

// The charging icon's battery sits this much higher than the others'.
constexpr double kRaised = 0.5;

const Color kGreen{0.196, 0.843, 0.294, 1};
const Color kYellow{1, 0.839, 0.039, 1};
const Color kRed{1, 0.271, 0.227, 1};

Color lineColor(bool isDarkMode) { return (isDarkMode ? Color::white() : Color::black()).withAlpha(0.44); }

Color symbolColor(bool isDarkMode) { return isDarkMode ? Color::white() : Color::black(); }

// Red below 11 whatever the warning flag, so 10.9 is red and 11 is yellow or green. It is called
// only when barWidth has a value, so a NaN level never reaches it.
Color barColor(double batteryLevel, bool isWarningLevel) {
  if (batteryLevel < 11) {
    return kRed;
  }
  return isWarningLevel ? kYellow : kGreen;
}

// round(level / 5), half away from zero, unclamped; a level that is no finite
// number has no bar.
std::optional<double> barWidth(double batteryLevel) {
  // Level 57 gives 5.7 + 5.7 = 11.4, rounded to 11; 12.5 gives 2.5, rounded to 3; 100 gives 20, so
  // the bar runs from x 2 to 22, inside the outline's right edge at 23.5.
  double width = std::round(batteryLevel / 10 + batteryLevel / 10);
  return std::isfinite(width) ? std::optional(width) : std::nullopt;
}

// From (0.5, 0.5) to (23.5, 12.5) with corner radius 3; lift moves it up, by 0.5 for the charging
// icon.
Path bodyOutline(double lift) { return Path::roundedRect({0.5, 0.5 + lift, 23, 12}, 3, 3, FillRule::nonZero); }

// Right of the body, at x 25…26.72 and y 4.05…8.89, and lifted with it.
Path nub(double lift) {
  Path path(FillRule::evenOdd);
  path.moveTo({25, 4.05 + lift})
      .curveTo({26.72, 6.47 + lift}, {25.73, 4.09 + lift}, {26.72, 5.05 + lift})
      .curveTo({25, 8.89 + lift}, {26.72, 7.9 + lift}, {25.73, 8.85 + lift})
      .lineTo({25, 4.05 + lift})
      .close();
  return path;
}

// The bar starts 1.5 from the outline path at the left, bottom and top: x 2, and y 2 to 11 before
// lift.
void drawBattery(Canvas& canvas, double lift, double batteryLevel, bool isDarkMode, bool isWarningLevel) {
  canvas.stroke(bodyOutline(lift), lineColor(isDarkMode));
  canvas.fill(nub(lift), lineColor(isDarkMode));
  if (auto width = barWidth(batteryLevel)) {
    canvas.fill(Path::roundedRect({2, 2 + lift, *width, 9}, 2, 2, FillRule::nonZero),
                barColor(batteryLevel, isWarningLevel));
  }
}

Path plug() {
  Path path(FillRule::evenOdd);
  path.moveTo({9.1, 11})
      .lineTo({10.64, 11})
      .lineTo({9.1, 11})
      .lineTo({7.98, 11})
      .curveTo({7.49, 10.35}, {7.66, 11}, {7.49, 10.73})
      .lineTo({7.49, 8.37})
      .curveTo({8.94, 5.29}, {7.49, 7.09}, {7.99, 6.09})
      .curveTo({10.46, 3.65}, {9.52, 4.81}, {10.46, 4.4})
      .lineTo({10.46, 0})
      .lineTo({12.57, 0})
      .lineTo({12.57, 3.65})
      .curveTo({14.09, 5.29}, {12.57, 4.4}, {13.52, 4.81})
      .curveTo({15.54, 8.37}, {15.04, 6.09}, {15.54, 7.09})
      .lineTo({15.54, 10.35})
      .curveTo({14.99, 11}, {15.54, 10.74}, {15.33, 11})
      .lineTo({13.92, 11})
      .lineTo({13.92, 12.88})
      .curveTo({13.16, 13.63}, {13.92, 13.29}, {13.52, 13.63})
      .curveTo({12.38, 12.88}, {12.79, 13.63}, {12.38, 13.29})
      .lineTo({12.38, 11})
      .lineTo({13.92, 11})
      .lineTo({12.38, 11})
      .lineTo({10.64, 11})
      .lineTo({10.64, 12.88})
      .curveTo({9.88, 13.63}, {10.64, 13.29}, {10.25, 13.63})
      .curveTo({9.1, 12.88}, {9.52, 13.63}, {9.1, 13.29})
      .lineTo({9.1, 11})
      .close();
  return path;
}

// The canvas without a margin around the plug.
Path plugClip() {
  // Two areas, one reaching in from x 28 and one from x 0, whose inner edges follow the plug at a
  // margin. At y 0 they stop at 13.82 and 9.21, which leaves a gap wider than the cable's
  // 10.46…12.57.
  Path path(FillRule::nonZero);
  path.moveTo({28, 14})
      .curveTo({28, 0}, {28, 14}, {28, 0})
      .lineTo({13.82, 0})
      .curveTo({13.82, 3.5}, {13.82, 0}, {13.82, 2.81})
      .curveTo({13.82, 3.65}, {13.81, 3.55}, {13.82, 3.6})
      .curveTo({13.82, 3.52}, {13.82, 3.65}, {13.82, 3.6})
      .curveTo({14.25, 3.86}, {13.89, 3.6}, {14.02, 3.7})
      .curveTo({14.5, 4.03}, {14.37, 3.94}, {14.44, 3.99})
      .curveTo({14.9, 4.33}, {14.66, 4.14}, {14.78, 4.24})
      .curveTo({16.79, 8.37}, {16.14, 5.39}, {16.79, 6.74})
      .lineTo({16.79, 10.35})
      .curveTo({15.17, 12.25}, {16.79, 11.39}, {16.26, 12.25})
      .lineTo({15.17, 12.88})
      .curveTo({14.81, 14}, {15.17, 13.29}, {15.04, 13.68})
      .lineTo({28, 14})
      .lineTo({28, 14})
      .close();
  path.moveTo({7.85, 12.88})
      .lineTo({7.85, 12.25})
      .curveTo({7.37, 12.19}, {7.67, 12.25}, {7.51, 12.23})
      .curveTo({6.24, 10.35}, {6.59, 11.97}, {6.24, 11.2})
      .curveTo({6.24, 10.13}, {6.24, 10.35}, {6.24, 10.27})
      .curveTo({6.24, 8.37}, {6.24, 9.62}, {6.24, 8.37})
      .curveTo({8.14, 4.33}, {6.24, 6.74}, {6.89, 5.38})
      .curveTo({8.53, 4.03}, {8.26, 4.23}, {8.38, 4.14})
      .curveTo({8.77, 3.87}, {8.59, 3.99}, {8.66, 3.95})
      .curveTo({9.21, 3.53}, {9.01, 3.7}, {9.13, 3.6})
      .curveTo({9.21, 3.65}, {9.21, 3.61}, {9.21, 3.65})
      .curveTo({9.22, 3.53}, {9.21, 3.6}, {9.22, 3.56})
      .curveTo({9.21, 0}, {9.21, 2.83}, {9.21, 0})
      .lineTo({0, 0})
      .lineTo({0, 14})
      .lineTo({8.21, 14})
      .curveTo({7.85, 12.88}, {7.99, 13.68}, {7.85, 13.3})
      .close();
  return path;
}

// One even-odd contour, drawn without lift, with its tips near y 0.24 and 13.76.
Path bolt() {
  Path path(FillRule::evenOdd);
  path.moveTo({8, 6.2})
      .curveTo({8.4, 5.79}, {8, 5.96}, {8.18, 5.79})
      .lineTo({11.62, 5.79})
      .lineTo({9.9, 0.7})
      .curveTo({10.65, 0.24}, {9.69, 0.08}, {10.29, -0.26})
      .lineTo({15.85, 7.41})
      .curveTo({16, 7.8}, {15.95, 7.55}, {16, 7.68})
      .curveTo({15.6, 8.21}, {16, 8.04}, {15.83, 8.21})
      .lineTo({12.39, 8.21})
      .lineTo({14.11, 13.29})
      .curveTo({13.36, 13.76}, {14.31, 13.92}, {13.72, 14.26})
      .lineTo({8.15, 6.59})
      .curveTo({8, 6.2}, {8.06, 6.45}, {8, 6.32})
      .close();
  return path;
}

// The canvas without a margin around the bolt.
Path boltClip() {
  // Like plugClip, a right area and a left area edged along the bolt at a margin. At y 0 they stop
  // at x 12.02 and 8.66, around the lower tip near x 10.65.
  Path path(FillRule::nonZero);
  path.moveTo({14.13, 9.46}).curveTo({14.13, 9.46}, {13.82, 8.55}, {14.13, 9.46}).lineTo({14.13, 9.46}).close();
  path.moveTo({9.88, 4.54}).curveTo({10.43, 6.19}, {10.19, 5.45}, {10.43, 6.19}).lineTo({9.88, 4.54}).close();
  path.moveTo({28, 14})
      .curveTo({28, 0}, {28, 14}, {28, 0})
      .lineTo({12.02, 0})
      .curveTo({16.89, 6.71}, {13.2, 1.63}, {16.89, 6.71})
      .curveTo({17.25, 7.8}, {17.12, 7.04}, {17.25, 7.4})
      .curveTo({15.6, 9.46}, {17.25, 8.72}, {16.53, 9.46})
      .lineTo({14.13, 9.46})
      .curveTo({15.3, 12.91}, {14.63, 10.95}, {15.3, 12.91})
      .curveTo({15.34, 14}, {15.42, 13.3}, {15.43, 13.67})
      .lineTo({28, 14})
      .lineTo({28, 14})
      .close();
  path.moveTo({11.96, 13.96})
      .curveTo({7.12, 7.29}, {10.8, 12.37}, {7.12, 7.29})
      .curveTo({6.75, 6.2}, {6.89, 6.95}, {6.75, 6.62})
      .curveTo({8.4, 4.54}, {6.75, 5.28}, {7.49, 4.54})
      .lineTo({9.88, 4.54})
      .curveTo({8.72, 1.1}, {9.38, 3.05}, {8.72, 1.1})
      .curveTo({8.66, 0}, {8.58, 0.7}, {8.58, 0.33})
      .lineTo({0, 0})
      .lineTo({0, 14})
      .lineTo({11.99, 14})
      .lineTo({11.96, 13.96})
      .close();
  return path;
}

// A battery cut around a symbol in front of it, then the symbol.
void drawBatteryBehind(Canvas& canvas, const Path& clip, const Path& symbol, double lift, double batteryLevel,
                       bool isDarkMode, bool isWarningLevel) {
  // The clip is set inside the layer, after saveGState, so restoreGState removes it and the symbol
  // drawn next is not cut.
  canvas.saveGState();
  canvas.beginTransparencyLayer();
  canvas.clip(clip);
  drawBattery(canvas, lift, batteryLevel, isDarkMode, isWarningLevel);
  canvas.endTransparencyLayer();
  canvas.restoreGState();
  // Painted at full strength over the gap the clip left in the battery.
  canvas.fill(symbol, symbolColor(isDarkMode));
}

Fitting fitting(MenuBarImageStyleKit::ResizingBehavior resizing) {
  return fittingFromRawValue(static_cast<int>(resizing), kKit);
}

}  // namespace

MenuBarImageStyleKit::Rect MenuBarImageStyleKit::apply(ResizingBehavior resizing, Rect rect, Rect target) {
  return fit(fitting(resizing), rect, target);
}

void MenuBarImageStyleKit::drawBatteryImageWithFrame(Rect frame, ResizingBehavior resizing, double batteryLevel,
                                                     bool isDarkMode, bool isWarningLevel) {
  FittedDrawing drawing(kKit, fitting(resizing), kDesign, frame);
  // Lift 0, as for the plug; only the charging icon passes kRaised.
  drawBattery(drawing.canvas, 0, batteryLevel, isDarkMode, isWarningLevel);
}

void MenuBarImageStyleKit::drawACPowerImageWithFrame(Rect frame, ResizingBehavior resizing, double batteryLevel,
                                                     bool isDarkMode, bool isWarningLevel) {
  FittedDrawing drawing(kKit, fitting(resizing), kDesign, frame);
  drawBatteryBehind(drawing.canvas, plugClip(), plug(), 0, batteryLevel, isDarkMode, isWarningLevel);
}

void MenuBarImageStyleKit::drawChargingImageWithFrame(Rect frame, ResizingBehavior resizing, double batteryLevel,
                                                      bool isDarkMode, bool isWarningLevel) {
  FittedDrawing drawing(kKit, fitting(resizing), kDesign, frame);
  // The bolt itself takes no lift; only the battery behind it moves up.
  drawBatteryBehind(drawing.canvas, boltClip(), bolt(), kRaised, batteryLevel, isDarkMode, isWarningLevel);
}

void MenuBarImageStyleKit::drawBatteryMissingWithFrame(Rect frame, ResizingBehavior resizing, bool isDarkMode) {
  FittedDrawing drawing(kKit, fitting(resizing), kDesign, frame);
  Canvas& canvas = drawing.canvas;
  canvas.stroke(bodyOutline(0), lineColor(isDarkMode));
  canvas.fill(nub(0), lineColor(isDarkMode));
  TextAttributes question{Font::boldSystem(13.5), lineColor(isDarkMode), TextAlignment::center};
  // Centred in x 7…18 over the full height, inside the body.
  drawTextInBox(canvas, "?", {7, 0, 11, 14}, question);
}

namespace {

template <typename Draw>
DrawnImage designImage(Draw draw) {
  // The handler ignores the rectangle it is given: each call draws with kDesignRect and aspectFit,
  // then answers true. draw is copied into the handler.
  return DrawnImage(kDesign, [draw](Rect) {
    draw(kDesignRect, MenuBarImageStyleKit::ResizingBehavior::aspectFit);
    return true;
  });
}

}  // namespace

DrawnImage MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(double batteryLevel, bool isDarkMode,
                                                                     bool isWarningLevel) {
  // [=] copies the level and flags, so the image can still draw after this call has returned.
  return designImage([=](Rect frame, ResizingBehavior resizing) {
    drawBatteryImageWithFrame(frame, resizing, batteryLevel, isDarkMode, isWarningLevel);
  });
}

DrawnImage MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(double batteryLevel, bool isDarkMode,
                                                                     bool isWarningLevel) {
  return designImage([=](Rect frame, ResizingBehavior resizing) {
    drawACPowerImageWithFrame(frame, resizing, batteryLevel, isDarkMode, isWarningLevel);
  });
}

DrawnImage MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(double batteryLevel, bool isDarkMode,
                                                                      bool isWarningLevel) {
  return designImage([=](Rect frame, ResizingBehavior resizing) {
    drawChargingImageWithFrame(frame, resizing, batteryLevel, isDarkMode, isWarningLevel);
  });
}

DrawnImage MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(bool isDarkMode) {
  // Only the dark-mode flag is captured; this icon shows no level.
  return designImage(
      [=](Rect frame, ResizingBehavior resizing) { drawBatteryMissingWithFrame(frame, resizing, isDarkMode); });
}
