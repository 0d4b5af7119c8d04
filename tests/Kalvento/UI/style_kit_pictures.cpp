/*
 * Renders style-kit drawings into images and lays them out for PNG files. render makes a
 * transparent premultiplied image sized in device pixels, keeps a Canvas current only while the
 * draw callback runs, then sets the device pixel ratio so the image reports its size in points.
 * renderSlider draws through render, while renderIcon uses each icon image's own render.
 * onBackground places finished images on one opaque sheet, and the write functions save any of
 * them as PNG.
 */
#include "tests/Kalvento/UI/style_kit_pictures.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "platform/appkit/drawing/canvas.h"
#include "platform/appkit/drawing/image.h"

namespace stylekitpictures {

using platform::appkit::drawing::Canvas;

QImage render(double width, double height, double scale, const std::function<void()>& draw) {
  // Partial pixels round up so nothing drawn is cut off: 10.3 points at scale 2 is 20.6, so 21
  // pixels.
  QImage picture(static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::ceil(height * scale)),
                 QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  {
    // The braces end the Current guard and the Canvas before the ratio is set and the image is
    // returned.
    Canvas canvas(picture, scale);
    Canvas::Current current(canvas);
    draw();
  }
  picture.setDevicePixelRatio(scale);
  return picture;
}

QImage renderIcon(const Icon& icon, double scale) {
  switch (icon.kind) {
    case IconKind::battery:
      return MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(icon.level, icon.dark, icon.warning)
          .render(scale);
    case IconKind::acPower:
      return MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(icon.level, icon.dark, icon.warning)
          .render(scale);
    case IconKind::charging:
      return MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(icon.level, icon.dark, icon.warning)
          .render(scale);
    case IconKind::missing: return MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(icon.dark).render(scale);
  }
  // Reached only for a kind outside the enum; the null image it returns makes writePng report
  // false.
  return {};
}

QImage renderSlider(const Slider& slider, double scale) {
  return render(240, 120, scale, [&] {
    BatterySliderStyleKit::drawBatterySliderWithFrame(
        {0, 0, 240, 120}, BatterySliderStyleKit::ResizingBehavior::aspectFill, slider.minCharge, slider.maxCharge,
        slider.dark, slider.highlightMin, slider.highlightMax, slider.disabled);
  });
}

QImage onBackground(const std::vector<QImage>& pictures, const Color& background, double gap) {
  // The scale comes from the first picture only. An empty list gives a sheet of width space and
  // height 2 × space.
  double scale = pictures.empty() ? 1 : pictures.front().devicePixelRatio();
  // Example: gap 8 at scale 2 gives 16 pixels; two 56×28 icons then make a 160×60 sheet.
  int space = static_cast<int>(std::lround(gap * scale));
  int width = space;
  int height = 0;
  for (const QImage& picture : pictures) {
    width += picture.width() + space;
    height = std::max(height, picture.height());
  }
  QImage sheet(width, height + 2 * space, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(background.qt());
  QPainter painter(&sheet);
  int x = space;
  for (QImage picture : pictures) {
    // Each copy is reset to ratio 1 so drawImage places and sizes it in raw pixels, like the
    // sheet.
    picture.setDevicePixelRatio(1);
    // Shorter pictures are centred vertically, with integer division dropping an odd pixel.
    painter.drawImage(x, space + (height - picture.height()) / 2, picture);
    x += picture.width() + space;
  }
  return sheet;
}

bool writePng(const QImage& picture, const std::filesystem::path& file) {
  return picture.save(QString::fromStdString(file.string()), "PNG");
}

bool writeIconPng(const Icon& icon, double scale, const std::filesystem::path& file) {
  return writePng(renderIcon(icon, scale), file);
}

bool writeSliderPng(const Slider& slider, double scale, const std::filesystem::path& file) {
  return writePng(renderSlider(slider, scale), file);
}

}  // namespace stylekitpictures
