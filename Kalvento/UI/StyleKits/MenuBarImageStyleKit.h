// The four battery icons of the menu bar, drawn in code on a 28 × 14 point
// design canvas (origin bottom left, y up): battery, battery behind a mains
// plug (on the adapter, not charging), battery behind a lightning bolt
// (charging, drawn half a point higher) and an empty battery with a question
// mark (no battery or unknown). Stateless: class operations only.
//
// The draw operations draw into the current canvas and end the program when
// there is none; the image operations return images that supply one. Main
// thread (fonts).
#pragma once

#include "platform/appkit/drawing/geometry.h"
#include "platform/appkit/drawing/image.h"

class MenuBarImageStyleKit {
 public:
  using Rect = platform::appkit::drawing::Rect;
  using DrawnImage = platform::appkit::drawing::DrawnImage;

  // How the design canvas is fitted into a frame. Any other raw value ends
  // the program.
  enum class ResizingBehavior : int { aspectFit = 0, aspectFill = 1, stretch = 2, center = 3 };
  static Rect apply(ResizingBehavior resizing, Rect rect, Rect target);

  static void drawBatteryImageWithFrame(Rect frame, ResizingBehavior resizing, double batteryLevel, bool isDarkMode,
                                        bool isWarningLevel);
  static void drawACPowerImageWithFrame(Rect frame, ResizingBehavior resizing, double batteryLevel, bool isDarkMode,
                                        bool isWarningLevel);
  static void drawChargingImageWithFrame(Rect frame, ResizingBehavior resizing, double batteryLevel, bool isDarkMode,
                                         bool isWarningLevel);
  static void drawBatteryMissingWithFrame(Rect frame, ResizingBehavior resizing, bool isDarkMode);

  // 28 × 14 images whose handler draws the icon into the frame (0, 0, 28, 14)
  // with aspectFit, whatever rectangle it is given; drawn anew each time.
  static DrawnImage imageOfBatteryImageWithBatteryLevel(double batteryLevel, bool isDarkMode, bool isWarningLevel);
  static DrawnImage imageOfACPowerImageWithBatteryLevel(double batteryLevel, bool isDarkMode, bool isWarningLevel);
  static DrawnImage imageOfChargingImageWithBatteryLevel(double batteryLevel, bool isDarkMode, bool isWarningLevel);
  static DrawnImage imageOfBatteryMissingWithIsDarkMode(bool isDarkMode);
};
