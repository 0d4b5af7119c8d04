// Pictures of the menu-bar icons and the slider for tests and for the
// screenshots in docs/: rendered as the application shows them, and written
// as PNG files.
#pragma once

#include <QImage>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/appkit/drawing/style.h"

namespace stylekitpictures {

using platform::appkit::drawing::Color;

// A transparent picture of `width` × `height` points at `scale` on which
// `draw` ran with its canvas current.
QImage render(double width, double height, double scale, const std::function<void()>& draw);

enum class IconKind { battery, acPower, charging, missing };

struct Icon {
  IconKind kind = IconKind::battery;
  double level = 57;
  bool dark = false;
  bool warning = false;
};

// The icon's image as the status item asks for it, rendered at `scale`.
QImage renderIcon(const Icon& icon, double scale);

struct Slider {
  double minCharge = 0.2;
  double maxCharge = 0.8;
  bool dark = false;
  bool highlightMin = false;
  bool highlightMax = false;
  bool disabled = false;
};

// The slider as the charge-control pane draws it (design frame, aspect
// fill), rendered at `scale`.
QImage renderSlider(const Slider& slider, double scale);

// The pictures side by side, `gap` points apart and around, on an opaque
// background, at the pictures' scale.
QImage onBackground(const std::vector<QImage>& pictures, const Color& background, double gap);

// Writes a PNG; false when it cannot.
bool writePng(const QImage& picture, const std::filesystem::path& file);
bool writeIconPng(const Icon& icon, double scale, const std::filesystem::path& file);
bool writeSliderPng(const Slider& slider, double scale, const std::filesystem::path& file);

}  // namespace stylekitpictures
