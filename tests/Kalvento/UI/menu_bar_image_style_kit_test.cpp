// The menu-bar icons, read back from pictures rendered at four pixels a point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "tests/Kalvento/UI/style_kit_pictures.h"
#include "tests/support/pixels.h"

using platform::appkit::drawing::Color;
using platform::appkit::drawing::Rect;
using stylekitpictures::Icon;
using stylekitpictures::IconKind;
using stylekitpictures::renderIcon;
using testsupport::colorNear;
using testsupport::drawnBounds;
using testsupport::pixelAt;
using Resizing = MenuBarImageStyleKit::ResizingBehavior;

namespace {

// Four pixels per point, so every sampling loop below steps by a quarter point and lands on a
// single pixel each step.
constexpr double kScale = 4;
const Color kGreen{0.196, 0.843, 0.294, 1};
const Color kYellow{1, 0.839, 0.039, 1};
const Color kRed{1, 0.271, 0.227, 1};
// Zero alpha; empty canvas reads as this in the checks below, such as left of the bar's start.
const Color kClear{0, 0, 0, 0};

Color lineColor(bool dark) { return (dark ? Color::white() : Color::black()).withAlpha(0.44); }

// Points along the middle row of the bar that show `color`, as a width.
double barWidthSeen(const QImage& picture, double barMiddle, const Color& color) {
  // Samples start at 0.125, the centre of the first quarter-point pixel, and walk 112 columns
  // across the 28-point width. Dividing the count by 4 turns pixels into points: a 10-point bar
  // matches 40 columns and gives 10.
  int count = 0;
  for (double x = 0.125; x < 28; x += 1 / kScale) {
    if (colorNear(pixelAt(picture, x, barMiddle, kScale), color, 0.05)) {
      ++count;
    }
  }
  return count / kScale;
}

// Stops at the first colour found anywhere in the picture; an empty list gives false.
bool showsAnyOf(const QImage& picture, std::initializer_list<Color> colors) {
  for (const Color& c : colors) {
    if (testsupport::showsColor(picture, c)) {
      return true;
    }
  }
  return false;
}

// The most opaque pixel within `region`.
Color strongest(const QImage& picture, const Rect& region) {
  // Starting from zero alpha means a fully transparent region returns kClear. Only a strictly
  // higher alpha replaces the result, so on ties the first pixel scanned, lowest y then lowest x,
  // wins.
  Color result = kClear;
  for (double y = region.minY(); y < region.maxY(); y += 1 / kScale) {
    for (double x = region.minX(); x < region.maxX(); x += 1 / kScale) {
      Color c = pixelAt(picture, x, y, kScale);
      if (c.alpha > result.alpha) {
        result = c;
      }
    }
  }
  return result;
}

// level is the battery percentage passed to the icon; width is the expected bar length in points.
struct BarCase {
  double level;
  double width;
};

class LevelBarTest : public testing::TestWithParam<BarCase> {};

TEST_P(LevelBarTest, BarIsTheLevelOverFivePointsRounded) {
  const BarCase& c = GetParam();
  Color color = c.level < 11 ? kRed : kGreen;
  QImage battery = renderIcon({IconKind::battery, c.level}, kScale);
  QImage charging = renderIcon({IconKind::charging, c.level}, kScale);
  // The 0.3 tolerance admits one stray pixel column, 0.25 points, at either end of the bar.
  EXPECT_NEAR(barWidthSeen(battery, 6.5, color), c.width, 0.3);
  if (c.width > 0) {
    // Samples at 2.1 and 1.9 straddle the bar's left edge at x 2.
    EXPECT_TRUE(colorNear(pixelAt(battery, 2.1, 6.5, kScale), color)) << "the bar starts at x 2";
    EXPECT_TRUE(colorNear(pixelAt(battery, 1.9, 6.5, kScale), kClear));
  } else {
    // A rounded width of zero must leave no bar colour anywhere, not just on the sampled row.
    EXPECT_FALSE(showsAnyOf(battery, {kRed, kYellow, kGreen}));
  }
  // The charging bar is cut around the bolt from x 7: count only its start.
  if (c.width > 0 && c.width < 5) {
    EXPECT_NEAR(barWidthSeen(charging, 7, color), c.width, 0.3);
  }
}

INSTANTIATE_TEST_SUITE_P(MenuBarImageStyleKit, LevelBarTest,
                         testing::Values(BarCase{100, 20}, BarCase{50, 10}, BarCase{7, 1}, BarCase{3, 1}, BarCase{2, 0},
                                         BarCase{-1, 0}),
                         [](const testing::TestParamInfo<BarCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the sign
                           // is spelled out: -1 gives level1Negative.
                           return "level" + std::to_string(static_cast<int>(std::abs(info.param.level))) +
                                  (info.param.level < 0 ? "Negative" : "");
                         });

TEST(MenuBarImageStyleKitTest, ALevelThatIsNoNumberDrawsTheBatteryWithoutABar) {
  // NaN and both infinities go through every kind of battery icon.
  for (double level : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    for (IconKind kind : {IconKind::battery, IconKind::acPower, IconKind::charging}) {
      QImage icon = renderIcon({kind, level}, kScale);
      EXPECT_FALSE(showsAnyOf(icon, {kRed, kYellow, kGreen})) << level;
      // The outline's top edge is sampled at y 12.5, or at 13 for the charging icon because of its
      // half-point lift.
      EXPECT_TRUE(colorNear(pixelAt(icon, 20, kind == IconKind::charging ? 13 : 12.5, kScale), lineColor(false)))
          << "the outline is there";
    }
  }
}

struct ColorCase {
  double level;
  bool warning;
  Color expected;
};

class BarColorTest : public testing::TestWithParam<ColorCase> {};

// At 10 the bar is red even with a warning; from 11 a warning turns it yellow, otherwise it is
// green. The point 2.6, 7 is inside the bar both with and without the charging lift.
TEST_P(BarColorTest, RedBelowElevenThenYellowForAWarningElseGreen) {
  const ColorCase& c = GetParam();
  for (IconKind kind : {IconKind::battery, IconKind::acPower, IconKind::charging}) {
    QImage icon = renderIcon({kind, c.level, false, c.warning}, kScale);
    EXPECT_TRUE(colorNear(pixelAt(icon, 2.6, 7, kScale), c.expected, 0.01)) << static_cast<int>(kind);
  }
}

INSTANTIATE_TEST_SUITE_P(MenuBarImageStyleKit, BarColorTest,
                         testing::Values(ColorCase{10, false, kRed}, ColorCase{10, true, kRed},
                                         ColorCase{11, true, kYellow}, ColorCase{11, false, kGreen},
                                         ColorCase{57, true, kYellow}, ColorCase{100, false, kGreen}));

struct RaisedCase {
  const char* name;
  double x;
  double y;
  // The alpha threshold for "shows something" is 0.3.
  bool inBattery;  // the battery icon shows something there; the charging icon the opposite
};

class ChargingOffsetTest : public testing::TestWithParam<RaisedCase> {};

// Each bottom case sits just inside a lower edge of the plain battery that the raised one leaves
// behind. Each top case sits just above an upper edge that only the raised one reaches. Both
// results flip with a half-point shift.
TEST_P(ChargingOffsetTest, ChargingBatterySitsHalfAPointHigher) {
  const RaisedCase& c = GetParam();
  QImage battery = renderIcon({IconKind::battery, 100}, kScale);
  QImage charging = renderIcon({IconKind::charging, 100}, kScale);
  EXPECT_EQ(pixelAt(battery, c.x, c.y, kScale).alpha > 0.3, c.inBattery);
  EXPECT_EQ(pixelAt(charging, c.x, c.y, kScale).alpha > 0.3, !c.inBattery);
}

INSTANTIATE_TEST_SUITE_P(MenuBarImageStyleKit, ChargingOffsetTest,
                         testing::Values(RaisedCase{"outlineBottom", 20, 0.25, true},
                                         RaisedCase{"outlineTop", 20, 13.25, false},
                                         RaisedCase{"barBottom", 20, 2.25, true},
                                         RaisedCase{"barTop", 20, 11.25, false},
                                         RaisedCase{"nubBottom", 25.3, 4.3, true}),
                         [](const testing::TestParamInfo<RaisedCase>& info) { return info.param.name; });

class DarkModeTest : public testing::TestWithParam<bool> {};

TEST_P(DarkModeTest, LinesAreWhiteOrBlackAt44PerCentAndSymbolsOpaque) {
  bool dark = GetParam();
  Color symbol = dark ? Color::white() : Color::black();
  for (IconKind kind : {IconKind::battery, IconKind::acPower, IconKind::charging, IconKind::missing}) {
    QImage icon = renderIcon({kind, 57, dark}, kScale);
    // Raises the sample points for the charging icon to meet its outline and nub.
    double lift = kind == IconKind::charging ? 0.5 : 0;
    EXPECT_TRUE(colorNear(pixelAt(icon, 20, 0.5 + lift, kScale), lineColor(dark), 0.01)) << "outline";
    EXPECT_TRUE(colorNear(pixelAt(icon, 25.5, 6.5 + lift, kScale), lineColor(dark), 0.01)) << "nub";
  }
  // Plug and bolt use the full symbol colour, unlike the 44 per cent lines.
  EXPECT_TRUE(colorNear(pixelAt(renderIcon({IconKind::acPower, 57, dark}, kScale), 11.5, 2, kScale), symbol)) << "plug";
  EXPECT_TRUE(colorNear(pixelAt(renderIcon({IconKind::charging, 57, dark}, kScale), 11.5, 7, kScale), symbol))
      << "bolt";
  // The question mark: its strongest pixels are the line colour.
  QImage missing = renderIcon({IconKind::missing, 0, dark}, kScale);
  // Only pixels above 0.3 alpha inside the box x 7 to 18, y 1.5 to 12 count towards the question
  // mark's bounds.
  auto mark = drawnBounds(missing, kScale, 0.3, Rect{7, 1.5, 11, 10.5});
  // ASSERT ends the test here, so mark is never dereferenced when nothing was found.
  ASSERT_TRUE(mark);
  EXPECT_NEAR((mark->minX() + mark->maxX()) / 2, 12.5, 0.75) << "centred in x 7 to 18";
  EXPECT_GT(mark->height, 7);
  // The question mark is drawn in the translucent line colour, not the opaque symbol colour.
  EXPECT_TRUE(colorNear(strongest(missing, *mark), lineColor(dark), 0.01));
  EXPECT_FALSE(showsAnyOf(missing, {kRed, kYellow, kGreen}));
}

INSTANTIATE_TEST_SUITE_P(MenuBarImageStyleKit, DarkModeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dark" : "light"; });

struct GapCase {
  const char* name;
  IconKind kind;
  double x;
  double y;
  // When false, the pixel must match the plain battery shifted by the charging lift.
  bool gap;  // cut away in this icon; the plain battery draws there
};

class ClipGapTest : public testing::TestWithParam<GapCase> {};

TEST_P(ClipGapTest, BatteryKeepsClearOfPlugAndBolt) {
  const GapCase& c = GetParam();
  double lift = c.kind == IconKind::charging ? 0.5 : 0;
  QImage icon = renderIcon({c.kind, 100}, kScale);
  QImage plain = renderIcon({IconKind::battery, 100}, kScale);
  // Checks that the plain battery really draws at this point, so an empty pixel in the icon means
  // a cut, not blank canvas.
  EXPECT_GT(pixelAt(plain, c.x, c.y - lift, kScale).alpha, 0.3);
  if (c.gap) {
    EXPECT_LT(pixelAt(icon, c.x, c.y, kScale).alpha, 0.05);
  } else {
    // Comparing with the plain battery at y minus lift cancels the charging icon's half-point
    // raise.
    EXPECT_TRUE(colorNear(pixelAt(icon, c.x, c.y, kScale), pixelAt(plain, c.x, c.y - lift, kScale)));
  }
}

INSTANTIATE_TEST_SUITE_P(MenuBarImageStyleKit, ClipGapTest,
                         testing::Values(GapCase{"plugTopLeft", IconKind::acPower, 8.45, 12.5, true},
                                         GapCase{"plugTopBetweenProngs", IconKind::acPower, 11.5, 12.5, true},
                                         GapCase{"plugTopRight", IconKind::acPower, 14.6, 12.5, true},
                                         GapCase{"plugBottomLeft", IconKind::acPower, 9.7, 0.5, true},
                                         GapCase{"plugBottomRight", IconKind::acPower, 13.3, 0.5, true},
                                         GapCase{"plugBarBeside", IconKind::acPower, 6.9, 7, true},
                                         GapCase{"plugTopOutside", IconKind::acPower, 5, 12.5, false},
                                         GapCase{"plugBottomOutside", IconKind::acPower, 20, 0.5, false},
                                         GapCase{"boltBottomLeft", IconKind::charging, 9.2, 1, true},
                                         GapCase{"boltBottomRight", IconKind::charging, 12.1, 1, true},
                                         GapCase{"boltTopLeft", IconKind::charging, 11.9, 13, true},
                                         GapCase{"boltTopRight", IconKind::charging, 14.7, 13, true},
                                         GapCase{"boltBarBeside", IconKind::charging, 7.8, 7, true},
                                         GapCase{"boltTopOutside", IconKind::charging, 5, 13, false},
                                         GapCase{"boltBottomOutside", IconKind::charging, 20, 1, false}),
                         [](const testing::TestParamInfo<GapCase>& info) { return info.param.name; });

struct ResizeCase {
  const char* name;
  Rect frame;
  Resizing resizing;
  // Rects are x, y, width, height.
  Rect drawn;  // what the level-100 battery covers, outline and nub
};

class ResizingTest : public testing::TestWithParam<ResizeCase> {};

TEST_P(ResizingTest, FitsTheIconIntoTheFrame) {
  const ResizeCase& c = GetParam();
  QImage picture = stylekitpictures::render(
      80, 40, 2, [&] { MenuBarImageStyleKit::drawBatteryImageWithFrame(c.frame, c.resizing, 100, false, false); });
  auto bounds = drawnBounds(picture, 2);
  ASSERT_TRUE(bounds);
  // 0.6 points allows for antialiased edges at two pixels a point.
  EXPECT_NEAR(bounds->minX(), c.drawn.minX(), 0.6);
  EXPECT_NEAR(bounds->maxX(), c.drawn.maxX(), 0.6);
  EXPECT_NEAR(bounds->minY(), c.drawn.minY(), 0.6);
  EXPECT_NEAR(bounds->maxY(), c.drawn.maxY(), 0.6);
}

// The icon covers x 0 to 26.72 (nub tip) and y 0 to 13 of its canvas.
INSTANTIATE_TEST_SUITE_P(
    MenuBarImageStyleKit, ResizingTest,
    testing::Values(ResizeCase{"aspectFitTwice", {10, 5, 56, 28}, Resizing::aspectFit, {10, 5, 53.44, 26}},
                    ResizeCase{"aspectFitCentred", {10, 5, 56, 14}, Resizing::aspectFit, {24, 5, 26.72, 13}},
                    ResizeCase{"aspectFill", {10, 5, 56, 14}, Resizing::aspectFill, {10, 0, 53.44, 24}},
                    ResizeCase{"stretch", {10, 5, 56, 14}, Resizing::stretch, {10, 5, 53.44, 13}},
                    ResizeCase{"center", {10, 5, 56, 28}, Resizing::center, {24, 12, 26.72, 13}},
                    ResizeCase{"zeroFrame", {0, 0, 0, 0}, Resizing::aspectFit, {0, 0, 26.72, 13}}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

TEST(MenuBarImageStyleKitTest, ImagesAre28By14AtTheScreensPixelRatio) {
  for (IconKind kind : {IconKind::battery, IconKind::acPower, IconKind::charging, IconKind::missing}) {
    // 28 by 14 points at ratio 2 gives 56 by 28 pixels.
    QImage icon = renderIcon({kind, 57}, 2);
    EXPECT_EQ(icon.size(), QSize(56, 28));
    EXPECT_EQ(icon.devicePixelRatio(), 2);
  }
  // Images come back non-template; the next test sets that flag itself.
  EXPECT_FALSE(MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(57, false, false).isTemplate());
}

TEST(MenuBarImageStyleKitTest, TemplateImageShowsLinesAt44PerCentAndSymbolsFull) {
  auto image = MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(100, false, false);
  image.setTemplate(true);
  for (bool darkBar : {false, true}) {
    // Template rendering keeps each pixel's alpha and takes its colour from the bar's text colour,
    // so opaque parts such as the plug and the green bar both come out in full text colour.
    QImage shown = image.renderForMenuBar(kScale, darkBar);
    Color text = darkBar ? Color::white() : Color::black();
    EXPECT_TRUE(colorNear(pixelAt(shown, 20, 0.5, kScale), text.withAlpha(0.44), 0.01));
    EXPECT_TRUE(colorNear(pixelAt(shown, 11.5, 2, kScale), text, 0.01));
    EXPECT_TRUE(colorNear(pixelAt(shown, 20, 6.5, kScale), text, 0.01)) << "the bar, opaque, too";
  }
}

TEST(MenuBarImageStyleKitDeathTest, ProgrammingErrorsEndTheProgram) {
  // The threadsafe style re-runs the test binary in the child process, which avoids forking a
  // process that may already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called with no picture being rendered, so there is no current graphics context.
  EXPECT_DEATH(MenuBarImageStyleKit::drawBatteryImageWithFrame({0, 0, 28, 14}, Resizing::aspectFit, 50, false, false),
               "MenuBarImageStyleKit draws without a current graphics context");
  EXPECT_DEATH(stylekitpictures::render(
                   28, 14, 1,
                   [] {
                     // Casting 4 makes a ResizingBehavior value outside its cases.
                     MenuBarImageStyleKit::drawBatteryMissingWithFrame({0, 0, 28, 14}, static_cast<Resizing>(4), false);
                   }),
               "MenuBarImageStyleKit.ResizingBehavior has no case with raw value 4");
  // Fitting 28 by 14 into 56 by 14 keeps scale 1 and centres it: x = (56 − 28) / 2 = 14.
  EXPECT_EQ(MenuBarImageStyleKit::apply(Resizing::aspectFit, {0, 0, 28, 14}, {0, 0, 56, 14}), (Rect{14, 0, 28, 14}));
}

}  // namespace
