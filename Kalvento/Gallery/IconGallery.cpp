// kalvento-gallery icon: draws one menu-bar icon into a PNG file.
//
//   kalvento-gallery [--dark] icon --kind battery|acPower|charging|missing
//       [--level N] [--warning] [--template] [--scale S] --out FILE
//
// The level is in percent (57 by default); --warning draws the level bar in
// the warning colour; --template shows the icon as the menu bar shows a
// template image (its text colour). --dark draws the dark variant.
#include <QImage>

#include <cstdio>
#include <optional>
#include <string>

#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "platform/appkit/appearance.h"

namespace gallery {
namespace {

struct IconOptions {
  std::string kind;
  double level = 57;
  bool warning = false;
  bool isTemplate = false;
  PictureOutput output;
};

void list(FILE* to) {
  std::fputs(
      "usage: kalvento-gallery [--dark] icon --kind battery|acPower|charging|missing [--level N] [--warning]\n"
      "           [--template] [--scale S] --out FILE.png\n",
      to);
}

std::optional<IconOptions> parse(const std::vector<std::string>& arguments) {
  IconOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (option == "--warning") {
      options.warning = true;
    } else if (option == "--template") {
      options.isTemplate = true;
    } else if (option == "--kind" && hasValue) {
      options.kind = arguments[++i];
    } else if (options.output.take(arguments, i)) {
      // --scale or --out
    } else if (option == "--level" && hasValue) {
      const auto number = parseNumber(arguments[++i]);
      if (!number) return std::nullopt;
      options.level = *number;
    } else {
      return std::nullopt;
    }
  }
  const bool known =
      options.kind == "battery" || options.kind == "acPower" || options.kind == "charging" || options.kind == "missing";
  if (!known || !options.output.complete()) return std::nullopt;
  return options;
}

int run(const std::vector<std::string>& arguments) {
  const auto options = parse(arguments);
  if (!options) {
    list(stderr);
    return 2;
  }
  const bool dark = platform::appkit::Appearance::shared().isDark();
  auto image = options->kind == "battery"
                   ? MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(options->level, dark, options->warning)
               : options->kind == "acPower"
                   ? MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(options->level, dark, options->warning)
               : options->kind == "charging"
                   ? MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(options->level, dark, options->warning)
                   : MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(dark);
  image.setTemplate(options->isTemplate);
  return options->output.write(image.renderForMenuBar(options->output.scale, dark));
}

}  // namespace

Command iconCommand() {
  return {"icon", "draws a menu-bar icon into a PNG file", run, [] { list(stdout); }};
}

}  // namespace gallery
