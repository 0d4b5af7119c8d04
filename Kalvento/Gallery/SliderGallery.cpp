// kalvento-gallery slider: draws the charge-limit slider into a PNG file.
//
//   kalvento-gallery [--dark] slider MIN MAX [--disabled] [--highlight-min]
//       [--highlight-max] [--scale S] --out FILE
//
// MIN and MAX are the limits as fractions (0.2 0.8); the slider is drawn on
// its 240 × 120 point design canvas, as the charge-control pane shows it.
#include <QImage>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"
#include "platform/appkit/appearance.h"
#include "platform/appkit/drawing/canvas.h"

namespace gallery {
namespace {

namespace drawing = platform::appkit::drawing;

struct SliderOptions {
  double minCharge = 0;
  double maxCharge = 0;
  bool disabled = false;
  bool highlightMin = false;
  bool highlightMax = false;
  PictureOutput output;
};

void list(FILE* to) {
  std::fputs(
      "usage: kalvento-gallery [--dark] slider MIN MAX [--disabled] [--highlight-min] [--highlight-max]\n"
      "           [--scale S] --out FILE.png\n",
      to);
}

// Flags may come in any order. Anything output.take accepts is claimed before a number is tried.
// The first two bare numbers become MIN and MAX in that order. A third number, an unknown word,
// fewer than two numbers or incomplete output settings all fail, so the usage goes to stderr.
std::optional<SliderOptions> parse(const std::vector<std::string>& arguments) {
  SliderOptions options;
  std::vector<double> limits;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--disabled") {
      options.disabled = true;
    } else if (option == "--highlight-min") {
      options.highlightMin = true;
    } else if (option == "--highlight-max") {
      options.highlightMax = true;
    } else if (options.output.take(arguments, i)) {
      // --scale or --out
    } else if (const auto number = parseNumber(option); number && limits.size() < 2) {
      limits.push_back(*number);
    } else {
      return std::nullopt;
    }
  }
  if (limits.size() != 2 || !options.output.complete()) return std::nullopt;
  options.minCharge = limits[0];
  options.maxCharge = limits[1];
  return options;
}

int run(const std::vector<std::string>& arguments) {
  const auto options = parse(arguments);
  if (!options) {
    list(stderr);
    return 2;
  }
  const bool dark = platform::appkit::Appearance::shared().isDark();
  const double scale = options->output.scale;
  // The pixel size is the 240 × 120 point canvas times the scale, rounded up so a fractional
  // product is not cropped. For example, scale 2 gives 480 × 240.
  QImage picture(static_cast<int>(std::ceil(240 * scale)), static_cast<int>(std::ceil(120 * scale)),
                 QImage::Format_ARGB32_Premultiplied);
  // A QImage made this way starts with uninitialised pixels, so it is cleared to transparent
  // before drawing.
  picture.fill(Qt::transparent);
  {
    // The style kit takes no canvas argument, so Current must stay alive across the call. The
    // block ends both before the picture is tagged and written.
    drawing::Canvas canvas(picture, scale);
    drawing::Canvas::Current current(canvas);
    BatterySliderStyleKit::drawBatterySliderWithFrame(
        {0, 0, 240, 120}, BatterySliderStyleKit::ResizingBehavior::aspectFill, options->minCharge, options->maxCharge,
        dark, options->highlightMin, options->highlightMax, options->disabled);
  }
  // The ratio is set after drawing, so the written image keeps scale-times the pixels but reports
  // the 240 × 120 point size.
  picture.setDevicePixelRatio(scale);
  return options->output.write(picture);
}

}  // namespace

Command sliderCommand() {
  return {"slider", "draws the charge-limit slider into a PNG file", run, [] { list(stdout); }};
}

}  // namespace gallery
