// PNG pictures of the icons and the slider. With KALVENTO_DOCS_PICTURES set
// to a folder, also writes the screenshots of docs/ there.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>

#include "tests/Kalvento/UI/style_kit_pictures.h"
#include "tests/support/support.h"

using namespace stylekitpictures;

namespace {

TEST(StyleKitPicturesTest, WritesIconsAndSlidersAsPng) {
  testsupport::TempDir dir;
  // Charging at level 57, dark, warning left false; at scale 2 this icon image is 56×28 pixels.
  ASSERT_TRUE(writeIconPng({IconKind::charging, 57, true}, 2, dir / "icon.png"));
  // Only disabled is set; 240×120 points at scale 2 gives 480×240 pixels.
  ASSERT_TRUE(writeSliderPng({0.2, 0.8, false, false, false, true}, 2, dir / "slider.png"));
  EXPECT_EQ(QImage(QString::fromStdString((dir / "icon.png").string())).size(), QSize(56, 28));
  EXPECT_EQ(QImage(QString::fromStdString((dir / "slider.png").string())).size(), QSize(480, 240));
  // A folder that does not exist is not created: the write must report false.
  EXPECT_FALSE(writeIconPng({}, 2, dir / "no-such-folder" / "icon.png"));
}

// Menu-bar and window backgrounds of the light and the dark look.
const Color kLightBar{0.93, 0.93, 0.93, 1};
const Color kDarkBar{0.16, 0.16, 0.17, 1};
const Color kLightWindow{0.93, 0.93, 0.93, 1};
const Color kDarkWindow{0.2, 0.2, 0.21, 1};

TEST(StyleKitPicturesTest, DocsPictures) {
  const char* folder = std::getenv("KALVENTO_DOCS_PICTURES");
  if (folder == nullptr) {
    GTEST_SKIP() << "KALVENTO_DOCS_PICTURES names no folder";
  }
  std::filesystem::path docs(folder);
  // Per look: the four icons 8 points apart on the bar colour, then the slider alone 10 points in
  // on the window colour.
  for (bool dark : {false, true}) {
    std::vector<QImage> icons;
    for (IconKind kind : {IconKind::battery, IconKind::acPower, IconKind::charging, IconKind::missing}) {
      icons.push_back(renderIcon({kind, 57, dark}, 2));
    }
    std::string look = dark ? "dark" : "light";
    EXPECT_TRUE(writePng(onBackground(icons, dark ? kDarkBar : kLightBar, 8), docs / ("icons-" + look + ".png")));
    EXPECT_TRUE(writePng(onBackground({renderSlider({0.2, 0.8, dark}, 2)}, dark ? kDarkWindow : kLightWindow, 10),
                         docs / ("slider-" + look + ".png")));
  }
}

}  // namespace
