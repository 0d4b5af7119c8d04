/*
 * Paints the charge-limit slider from fixed paths and rectangles in 240 × 120 design coordinates,
 * which FittedDrawing maps into the caller's frame. drawBatterySliderWithFrame paints back to
 * front: the body shadow unless disabled, the track zones, the gloss, the nub, the metal caps and
 * seams, both knob groups, then the veil when disabled. lowerKnob and upperKnob turn a charge into
 * a KnobGroup, and drawFocusRingWithFrame reads the same group so its ring follows the knob.
 */
#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Kalvento/KalventoLimits.h"
#include "platform/appkit/drawing/canvas.h"

using namespace platform::appkit::drawing;

namespace {

constexpr const char* kKit = "BatterySliderStyleKit";
// The battery outline within it spans x 10…237 and y 20…100.
constexpr Size kDesign{240, 120};

const Color kDarkInk{0.333, 0.333, 0.333, 1};
const Color kLightInk{0.825, 0.825, 0.825, 1};
const Color kTrackGrey{0.459, 0.459, 0.459, 1};
const Color kGreen{0, 0.643, 0.016, 1};
const Color kYellow{0.996, 0.839, 0.039, 1};
const Color kKnob{0.573, 0.561, 0.58, 1};
const Color kMetal1{0.751, 0.746, 0.746, 1};
const Color kMetal2{0.882, 0.882, 0.882, 1};
const Color kMetal3{0.459, 0.459, 0.459, 1};
const Color kMetal4{0.525, 0.525, 0.525, 1};

Color halfway(const Color& from, const Color& to) { return from.blended(0.5, to); }

// The stops at 0.09, 0.54 and 0.86 are midpoints of their neighbours' colours; the gloss repeats
// this layout.
Gradient metalGradient() {
  return {{{0.02, kMetal1},
           {0.09, halfway(kMetal1, kMetal2)},
           {0.16, kMetal2},
           {0.26, kMetal2},
           {0.54, halfway(kMetal2, kMetal3)},
           {0.78, kMetal3},
           {0.86, halfway(kMetal3, kMetal4)},
           {0.93, kMetal4}}};
}

Gradient glossGradient() {
  Color gloss1 = Color::white().withAlpha(0.55);
  Color gloss2 = Color::white().withAlpha(0.8);
  Color gloss3 = Color::white().withAlpha(0);
  Color gloss4 = Color::white().withAlpha(0.13);
  return {{{0.02, gloss1},
           {0.09, halfway(gloss1, gloss2)},
           {0.15, gloss2},
           {0.26, gloss2},
           {0.54, halfway(gloss2, gloss3)},
           {0.78, gloss3},
           {0.86, halfway(gloss3, gloss4)},
           {0.93, gloss4}}};
}

const Shadow kSeamShadow{Color::black().withAlpha(0.5), {3, -3}, 5};
const Shadow kEdgeShadow{Color::black(), {0, 0.5}, 1.5};
const Shadow kBodyShadow{Color::black().withAlpha(0.35), {0, -2}, 5};

// Two closed subpaths: the nub, x 230…237 and y 50…70, and the rounded body, x 10…230 and y
// 20…100.
Path batteryOutline() {
  Path path(FillRule::nonZero);
  path.moveTo({230, 60})
      .lineTo({230, 50})
      .lineTo({233, 50})
      .curveTo({237, 54}, {235.71, 50}, {237, 53.03})
      .lineTo({237, 61})
      .lineTo({237, 66})
      .curveTo({233, 70}, {237, 66.97}, {235.71, 70})
      .lineTo({230, 70})
      .lineTo({230, 60})
      .close();
  path.moveTo({230, 93})
      .lineTo({230, 27})
      .curveTo({221.44, 20}, {230, 23.13}, {225.7, 20})
      .lineTo({18.56, 20})
      .curveTo({10, 27}, {14.3, 20}, {10, 23.13})
      .curveTo({10, 53.89}, {10, 27}, {10, 39.66})
      .curveTo({10, 93}, {10, 72.15}, {10, 93})
      .curveTo({18.56, 100}, {10, 96.87}, {14.3, 100})
      .lineTo({221.44, 100})
      .curveTo({230, 93}, {225.7, 100}, {230, 96.87})
      .close();
  return path;
}

// In the nub's frame: translated to (237, 70), rotated by 180°.
Path nubShape() {
  // Through that frame (7, 10) lands on (230, 60) and (0, 4) on (237, 66), which are points of
  // batteryOutline's nub.
  Path path(FillRule::nonZero);
  path.moveTo({7, 10})
      .lineTo({7, 20})
      .lineTo({4, 20})
      .curveTo({0, 16}, {1.29, 20}, {0, 16.97})
      .lineTo({0, 4})
      .curveTo({4, 0}, {0, 3.03}, {1.29, 0})
      .lineTo({7, 0})
      .lineTo({7, 10})
      .close();
  return path;
}

Path leftCapShape() {
  Path path(FillRule::nonZero);
  path.moveTo({21, 60})
      .lineTo({21, 100})
      .lineTo({18.56, 100})
      .curveTo({10, 93}, {14.3, 100}, {10, 96.87})
      .lineTo({10, 27})
      .curveTo({18.56, 20}, {10, 23.13}, {14.3, 20})
      .lineTo({21, 20})
      .lineTo({21, 60})
      .close();
  return path;
}

// In the right cap's frame: translated to (228, 100), rotated by 180°.
Path rightCapShape() {
  // Through that frame (9, 40) maps to (219, 60) and (-2, 7) to (230, 93), so the cap mirrors the
  // left cap's x 10…21.
  Path path(FillRule::nonZero);
  path.moveTo({9, 40})
      .lineTo({9, 80})
      .lineTo({6.56, 80})
      .curveTo({-2, 73}, {2.3, 80}, {-2, 76.87})
      .lineTo({-2, 7})
      .curveTo({6.56, 0}, {-2, 3.13}, {2.3, 0})
      .lineTo({9, 0})
      .lineTo({9, 40})
      .close();
  return path;
}

// origin moves the whole group; every rectangle and point after it is in the group's frame.
struct KnobGroup {
  Point origin;
  Rect knob;
  Rect needleAbove;
  Rect needleBelow;
  Rect label;
  Point pointerApex;
  Point pointerLeft;
  Point pointerRight;
};

// The two offsets differ on purpose: the knobs stand where they always have.
KnobGroup lowerKnob(double minCharge) {
  // Origin x is 200c + 2.69; for c = 0.25 the pointer apex sits at 52.69 + 17.25 = 69.94, about
  // the zone edge at 20 + 200c = 70. The label lies below the battery, and the pointer points up
  // at the track.
  return {{200 * minCharge + 15 - 12.3051757812, 0},
          {12.25, 35, 10, 50},
          {16.75, 85, 1, 15},
          {16.75, 20, 1, 15},
          {0, 0, 35, 10},
          {17.25, 19.5},
          {13.75, 12.5},
          {20.75, 12.5}};
}

KnobGroup upperKnob(double maxCharge) {
  // Origin y 20 keeps the knob at y 35…85, like the lower one; the label moves above the battery
  // to y 109.5…119.5, and the pointer points down at the track.
  return {{200 * maxCharge + 15 - 12.3, 20},
          {12.25, 15, 10, 50},
          {16.75, 65, 1, 15},
          {16.75, 0, 1, 15},
          {0, 89.5, 35, 10},
          {17.25, 80.5},
          {13.75, 87.5},
          {20.75, 87.5}};
}

void drawKnobGroup(Canvas& canvas, const KnobGroup& group, const Color& fill, const Color& ink,
                   const std::string& label) {
  canvas.saveGState();
  canvas.translate(group.origin.x, group.origin.y);
  Path knob = Path::roundedRect(group.knob, 2, 2, FillRule::nonZero);
  canvas.fill(knob, fill);
  canvas.stroke(knob, ink, {1, LineJoin::round});
  canvas.fillRect(group.needleAbove, ink);
  canvas.fillRect(group.needleBelow, ink);
  drawTextInBox(canvas, label, group.label, {Font::system(12), ink, TextAlignment::center});
  Path pointer = Path::polygon({group.pointerApex, group.pointerLeft, group.pointerRight}, FillRule::nonZero);
  canvas.fill(pointer, ink);
  canvas.stroke(pointer, ink, {0.5});
  canvas.restoreGState();
}

// Nub layers: in the nub's frame at alpha 0.6, one transparency layer each.
template <typename Paint>
void drawNubLayer(Canvas& canvas, Paint paint) {
  // The outer save undoes the translation and rotation, and the inner one undoes the alpha.
  canvas.saveGState();
  canvas.translate(237, 70);
  canvas.rotate(180);
  canvas.saveGState();
  canvas.setAlpha(0.6);
  canvas.beginTransparencyLayer();
  paint();
  canvas.endTransparencyLayer();
  canvas.restoreGState();
  canvas.restoreGState();
}

Fitting fitting(BatterySliderStyleKit::ResizingBehavior resizing) {
  return fittingFromRawValue(static_cast<int>(resizing), kKit);
}

}  // namespace

BatterySliderStyleKit::Rect BatterySliderStyleKit::apply(ResizingBehavior resizing, Rect rect, Rect target) {
  return fit(fitting(resizing), rect, target);
}

std::optional<std::string> BatterySliderStyleKit::labelText(double value) {
  // The percent the controller compares with, so a label never names
  // another number than the buttons and the status text.
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return std::to_string(kalvento_limits::roundedPercent(value)) + "%";
}

void BatterySliderStyleKit::drawBatterySliderWithFrame(Rect frame, ResizingBehavior resizing, double minCharge,
                                                       double maxCharge, bool isDarkMode, bool highlightSliderMin,
                                                       bool highlightSliderMax, bool disabled) {
  FittedDrawing drawing(kKit, fitting(resizing), kDesign, frame);
  Canvas& canvas = drawing.canvas;
  // A 480 × 120 frame with stretch gives factors 2 and 1, so the shadows keep their design size
  // instead of widening.
  double shadowScale = std::min(drawing.scaleX, drawing.scaleY);
  Shadow seamShadow = kSeamShadow.scaled(shadowScale);
  Shadow edgeShadow = kEdgeShadow.scaled(shadowScale);
  Shadow bodyShadow = kBodyShadow.scaled(shadowScale);

  // Light ink when exactly one of dark mode and disabled holds; dark and disabled together give
  // the dark ink.
  Color ink = isDarkMode != disabled ? kLightInk : kDarkInk;
  Color knobHighlighted = kKnob.blended(0.6, Color::white());
  Color lowerFill = highlightSliderMin ? knobHighlighted : kKnob;
  Color upperFill = highlightSliderMax ? knobHighlighted : kKnob;
  Color veil = isDarkMode ? Color::black() : Color::white();
  Path outline = batteryOutline();

  // The save and restore keep bodyShadow from falling under every later fill.
  if (!disabled) {
    canvas.saveGState();
    canvas.setShadow(bodyShadow);
    canvas.fill(outline, Color::white());
    canvas.drawInnerShadow(outline, bodyShadow);
    canvas.restoreGState();
  }

  // Later fills cover earlier ones. With minCharge 0.2 and maxCharge 0.8 the track shows yellow
  // over x 20…60, green over 60…180 and grey over 180…220, and a lower limit above the upper hides
  // the green.
  canvas.fillRect({20, 20, 200, 80}, kTrackGrey);
  // A limit that is no finite number has no zone.
  if (std::isfinite(200 * maxCharge)) {
    canvas.fillRect({20, 20, 200 * maxCharge, 80}, kGreen);
  }
  if (std::isfinite(200 * minCharge)) {
    canvas.fillRect({20, 20, 200 * minCharge, 80}, kYellow);
  }

  canvas.drawLinearGradient(glossGradient(), Path::rect({18, 20, 202, 80}, FillRule::nonZero), -90);

  // A black layer, then the metal over it, each with the edge shadow and each at 0.6 alpha.
  Path nub = nubShape();
  drawNubLayer(canvas, [&] {
    canvas.fill(nub, Color::black());
    canvas.drawInnerShadow(nub, edgeShadow);
  });
  drawNubLayer(canvas, [&] {
    canvas.drawLinearGradient(metalGradient(), nub, 90);
    canvas.drawInnerShadow(nub, edgeShadow);
  });

  Path leftCap = leftCapShape();
  canvas.fill(leftCap, Color::white());
  canvas.saveGState();
  canvas.setAlpha(0.6);
  canvas.drawLinearGradient(metalGradient(), leftCap, -90);
  canvas.restoreGState();

  Path leftSeam = Path::rect({19, 20, 2, 80}, FillRule::nonZero);
  canvas.drawLinearGradient(metalGradient(), leftSeam, -90);
  canvas.drawInnerShadow(leftSeam, seamShadow);

  canvas.saveGState();
  // In this frame the seam rectangle (7, 0, 2, 80) maps to x 219…221, y 20…100, mirroring the left
  // seam at 19…21.
  canvas.translate(228, 100);
  canvas.rotate(180);
  Path rightCap = rightCapShape();
  canvas.fill(rightCap, Color::white());
  canvas.saveGState();
  canvas.setAlpha(0.6);
  canvas.drawLinearGradient(metalGradient(), rightCap, 90);
  canvas.restoreGState();
  Path rightSeam = Path::rect({7, 0, 2, 80}, FillRule::nonZero);
  canvas.drawLinearGradient(metalGradient(), rightSeam, 90);
  canvas.drawInnerShadow(rightSeam, seamShadow);
  canvas.restoreGState();

  // Nor a knob: it has no place and no label.
  if (auto label = labelText(minCharge)) {
    drawKnobGroup(canvas, lowerKnob(minCharge), lowerFill, ink, *label);
  }
  if (auto label = labelText(maxCharge)) {
    drawKnobGroup(canvas, upperKnob(maxCharge), upperFill, ink, *label);
  }

  // Drawn last, so the veil also dims the knobs and labels.
  if (disabled) {
    canvas.saveGState();
    canvas.setAlpha(0.4);
    canvas.beginTransparencyLayer();
    canvas.fill(outline, veil);
    canvas.drawInnerShadow(outline, edgeShadow);
    canvas.endTransparencyLayer();
    canvas.restoreGState();
  }
}

void BatterySliderStyleKit::drawFocusRingWithFrame(Rect frame, ResizingBehavior resizing, double charge, Knob knob,
                                                   Color color) {
  // Returns before the FittedDrawing is made, so this case needs no canvas.
  if (!std::isfinite(charge)) return;
  FittedDrawing drawing(kKit, fitting(resizing), kDesign, frame);
  const KnobGroup group = knob == Knob::lower ? lowerKnob(charge) : upperKnob(charge);
  // The knob's outline reaches 0.5 beyond its rectangle; the ring's middle
  // lies 1.5 + 1 beyond that.
  const Rect ring{group.origin.x + group.knob.x - 3, group.origin.y + group.knob.y - 3, group.knob.width + 6,
                  group.knob.height + 6};
  // For the lower knob at 0.5 the origin x is 102.69, so the ring starts at 102.69 + 12.25 − 3 =
  // 111.94, y 32, and is 16 × 56.
  drawing.canvas.stroke(Path::roundedRect(ring, 5, 5, FillRule::nonZero), color, {2, LineJoin::round});
}
