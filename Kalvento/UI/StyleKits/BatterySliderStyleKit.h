// The charge-limit slider drawn in code on a 240 × 120 point design canvas
// (origin bottom left, y up): a horizontal battery with metal end caps, a
// value track in three zones (yellow up to the lower limit, green up to the
// upper, grey above) under a gloss, and a knob for each limit with its
// needles, a pointer and a percentage label. Dark mode changes the ink, a
// dragged knob is lighter, and the disabled look drops the shadow, swaps the
// ink and lays a veil over the battery. Stateless: class operations only.
//
// Draws into the current canvas; without one the program ends. Main thread
// (fonts).
#pragma once

#include <optional>
#include <string>

#include "platform/appkit/drawing/geometry.h"
#include "platform/appkit/drawing/style.h"

class BatterySliderStyleKit {
 public:
  using Rect = platform::appkit::drawing::Rect;

  // How the design canvas is fitted into a frame. Any other raw value ends
  // the program.
  enum class ResizingBehavior : int { aspectFit = 0, aspectFill = 1, stretch = 2, center = 3 };
  static Rect apply(ResizingBehavior resizing, Rect rect, Rect target);

  // minCharge and maxCharge are fractions. Shadows scale with the smaller of
  // the two fitting factors. A limit that is no finite number has no zone,
  // knob or label.
  static void drawBatterySliderWithFrame(Rect frame, ResizingBehavior resizing, double minCharge, double maxCharge,
                                         bool isDarkMode, bool highlightSliderMin, bool highlightSliderMax,
                                         bool disabled);

  // The keyboard focus ring of one knob: a rounded ring 2 points wide, 1.5
  // points clear of the knob's outline, in `color` (the palette's
  // highlight). Drawn over the slider; nothing for a value that is no finite
  // number.
  enum class Knob { lower, upper };
  static void drawFocusRingWithFrame(Rect frame, ResizingBehavior resizing, double charge, Knob knob,
                                     platform::appkit::drawing::Color color);

  // A knob's label: kalvento_limits::roundedPercent and "%" (0.125 gives
  // "13%", 0.285 "29%", 1.2 "100%"); none for a value that is no finite number.
  static std::optional<std::string> labelText(double value);
};
