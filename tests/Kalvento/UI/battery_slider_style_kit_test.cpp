// The charge-limit slider, read back from pictures rendered at two pixels a
// point on its 240 × 120 design canvas.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"
#include "tests/Kalvento/UI/style_kit_pictures.h"
#include "tests/support/pixels.h"

using platform::appkit::drawing::Color;
using platform::appkit::drawing::Rect;
using stylekitpictures::renderSlider;
using stylekitpictures::Slider;
using testsupport::colorNear;
using testsupport::differingBounds;
using testsupport::drawnBounds;
using testsupport::over;
using testsupport::pixelAt;
using Resizing = BatterySliderStyleKit::ResizingBehavior;

namespace {

// Checks the battery charge-limit slider drawing by rendering it into images and sampling them at
// design-canvas points. renderSlider draws the 240 × 120 canvas at kScale pixels a point, and
// pixelAt, drawnBounds and differingBounds take design coordinates through the same scale, so
// every coordinate below is in points. Parameterised suites cover the track zones, the label text,
// the light, dark and disabled looks, and knob highlighting. Single tests cover knob and label
// placement, missing limits, the focus ring, frame scaling and the fatal misuse paths.
constexpr double kScale = 2;
// Limits that are not usable numbers; the tests expect such a limit to lose its knob, its label
// and its zone on the track.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Expected opaque fills, compared with sampled pixels under tolerances of 0.01 to 0.03.
const Color kTrackGrey{0.459, 0.459, 0.459, 1};
const Color kGreen{0, 0.643, 0.016, 1};
const Color kYellow{0.996, 0.839, 0.039, 1};
const Color kKnob{0.573, 0.561, 0.58, 1};
const Color kKnobHighlighted{0.829, 0.824, 0.832, 1};
const Color kDarkInk{0.333, 0.333, 0.333, 1};
const Color kLightInk{0.825, 0.825, 0.825, 1};

// Rows where the gloss is known: none at y 37.6 (its clear stop), white at
// 13 % below y 25.6 (past its last stop).
constexpr double kClearRow = 37.6;
// Just below y 25.6, so the gloss is past its last stop and fully applied at 13 % white.
constexpr double kLowRow = 25;
// Only the exact kLowRow value gets the gloss composited over the zone; any other row, kClearRow
// included, expects the bare zone colour. Yellow sampled at y 25, for example, is expected as
// white at alpha 0.13 laid over kYellow.
Color seen(const Color& zone, double row) { return row == kLowRow ? over(Color::white().withAlpha(0.13), zone) : zone; }

// One probe of the track: the limits to render, a design point, and the zone colour there before
// any gloss.
struct ZoneCase {
  const char* name;
  double minCharge;
  double maxCharge;
  double x;
  double y;
  Color zone;
};

class ZoneTest : public testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneTest, TrackIsYellowThenGreenThenGrey) {
  const ZoneCase& c = GetParam();
  QImage slider = renderSlider({c.minCharge, c.maxCharge}, kScale);
  // The gloss is added to the expected colour from the row, so the cases state only the zone.
  EXPECT_TRUE(colorNear(pixelAt(slider, c.x, c.y, kScale), seen(c.zone, c.y), 0.02));
}

// At 0.2 / 0.8 the zones change at x 60 and 180, under the needles (about
// x 59.4 to 60.4 and 179.5 to 180.5); the knobs cover y 35 to 85 there.
INSTANTIATE_TEST_SUITE_P(BatterySliderStyleKit, ZoneTest,
                         testing::Values(ZoneCase{"yellow", 0.2, 0.8, 40, kClearRow, kYellow},
                                         ZoneCase{"green", 0.2, 0.8, 100, kClearRow, kGreen},
                                         ZoneCase{"grey", 0.2, 0.8, 200, kClearRow, kTrackGrey},
                                         ZoneCase{"yellowUpToLower", 0.2, 0.8, 58.5, kLowRow, kYellow},
                                         ZoneCase{"greenFromLower", 0.2, 0.8, 61.5, kLowRow, kGreen},
                                         ZoneCase{"greenUpToUpper", 0.2, 0.8, 178.5, kLowRow, kGreen},
                                         ZoneCase{"greyFromUpper", 0.2, 0.8, 181.5, kLowRow, kTrackGrey},
                                         ZoneCase{"noYellowAtZero", 0, 1, 22, kLowRow, kGreen},
                                         ZoneCase{"noGreyAtOne", 0, 1, 217.5, kLowRow, kGreen},
                                         ZoneCase{"equalLimitsYellow", 0.5, 0.5, 118.5, kLowRow, kYellow},
                                         ZoneCase{"equalLimitsNoGreen", 0.5, 0.5, 121.5, kLowRow, kTrackGrey},
                                         ZoneCase{"lowerNoNumber", kNaN, 0.8, 40, kClearRow, kGreen},
                                         ZoneCase{"upperNoNumber", 0.2, kNaN, 100, kClearRow, kTrackGrey},
                                         ZoneCase{"upperInfinite", 0.2, kInfinity, 100, kClearRow, kTrackGrey}),
                         [](const testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

// Where a knob's fill shows along y 60 (inside its outline).
std::optional<Rect> knobFill(const QImage& slider, const Color& fill, double from, double to) {
  // The sentinels let the first match set both ends; with no match left stays above right and the
  // function returns nullopt.
  double left = 1e9;
  double right = -1e9;
  // Steps one pixel (half a point) across [from, to), so right ends where the last matching pixel
  // ends. The Rect has zero height because only y 60 is scanned.
  for (double x = from; x < to; x += 1 / kScale) {
    if (colorNear(pixelAt(slider, x, 60, kScale), fill, 0.01)) {
      left = std::min(left, x);
      right = std::max(right, x + 1 / kScale);
    }
  }
  return left < right ? std::optional(Rect{left, 60, right - left, 0}) : std::nullopt;
}

// With a 10-point knob and a half-point outline on each side, the fill runs from 54.94 + 0.5 =
// 55.44 to 64.94 − 0.5 = 64.44. The 0.5 tolerance allows about one pixel.
TEST(BatterySliderStyleKitTest, KnobsStandAtTheirLimits) {
  QImage slider = renderSlider({0.2, 0.8}, kScale);
  // Knobs x 54.94 to 64.94 and 174.95 to 184.95, outlined half a point in.
  auto lower = knobFill(slider, kKnob, 40, 80);
  auto upper = knobFill(slider, kKnob, 160, 200);
  ASSERT_TRUE(lower && upper);
  EXPECT_NEAR(lower->minX(), 55.44, 0.5);
  EXPECT_NEAR(lower->maxX(), 64.44, 0.5);
  EXPECT_NEAR(upper->minX(), 175.45, 0.5);
  EXPECT_NEAR(upper->maxX(), 184.45, 0.5);
  // 59.94 is the lower knob's centre (54.94 + 5). y 35 is its bottom edge, while y 95 and y 25 lie
  // outside the knobs' y 35 to 85, where only the needle is drawn.
  EXPECT_TRUE(colorNear(pixelAt(slider, 59.94, 35, kScale), kDarkInk, 0.03)) << "outline at the knob's bottom";
  EXPECT_TRUE(colorNear(pixelAt(slider, 59.94, 95, kScale), kDarkInk, 0.03)) << "needle above";
  EXPECT_TRUE(colorNear(pixelAt(slider, 179.95, 25, kScale), kDarkInk, 0.03)) << "needle below";
}

TEST(BatterySliderStyleKitTest, EqualLimitsPutTheUpperKnobOverTheLower) {
  // The fourth field highlights the lower knob, as HighlightTest's use of it shows. That lets the
  // plain fill tell the upper knob from the lower one.
  QImage slider = renderSlider({0.5, 0.5, false, true, false}, kScale);
  auto knob = knobFill(slider, kKnob, 100, 140);
  ASSERT_TRUE(knob);
  // The upper knob's left edge is 14.95 + 200 × charge (174.95 at 0.8, 214.95 at 1.0). At 0.5 that
  // gives 114.95, so its fill starts half a point in at 115.45.
  EXPECT_NEAR(knob->minX(), 115.45, 0.5);
  EXPECT_FALSE(knobFill(slider, kKnobHighlighted, 100, 140)) << "the highlighted lower knob is covered";
}

// 60.19 and 180.2 are the centres of the two label rectangles. Checking the height as well as the
// width stops a stray dot from passing as text.
TEST(BatterySliderStyleKitTest, LabelsStandBelowAndAboveTheBattery) {
  QImage slider = renderSlider({0.2, 0.8}, kScale);
  // The label rectangles: x 42.69 to 77.69, y 0 to 10; x 162.7 to 197.7, y 109.5 to 119.5.
  auto lower = drawnBounds(slider, kScale, 0.3, Rect{0, 0, 240, 10});
  auto upper = drawnBounds(slider, kScale, 0.3, Rect{0, 109.5, 240, 10.5});
  ASSERT_TRUE(lower && upper);
  EXPECT_GE(lower->minX(), 42.69);
  EXPECT_LE(lower->maxX(), 77.69);
  EXPECT_NEAR((lower->minX() + lower->maxX()) / 2, 60.19, 1.5);
  EXPECT_GT(lower->height, 5);
  EXPECT_GE(upper->minX(), 162.7);
  EXPECT_LE(upper->maxX(), 197.7);
  EXPECT_NEAR((upper->minX() + upper->maxX()) / 2, 180.2, 1.5);
  // y 15 and y 104 lie between each label and its knob, on the pointers joining them.
  EXPECT_TRUE(colorNear(pixelAt(slider, 59.94, 15, kScale), kDarkInk, 0.03)) << "lower pointer";
  EXPECT_TRUE(colorNear(pixelAt(slider, 179.95, 104, kScale), kDarkInk, 0.03)) << "upper pointer";
}

TEST(BatterySliderStyleKitTest, ALimitThatIsNoNumberHasNoKnobAndNoLabel) {
  QImage slider = renderSlider({kNaN, 0.8}, kScale);
  // The threshold here is lower than in the positive checks, so even faint drawing in the lower
  // label band fails. The knob search from 25 to 160 covers every place a lower knob could stand
  // short of the upper one.
  EXPECT_FALSE(drawnBounds(slider, kScale, 0.05, Rect{0, 0, 240, 12}));
  EXPECT_FALSE(knobFill(slider, kKnob, 25, 160));
  EXPECT_TRUE(knobFill(slider, kKnob, 160, 200));
  EXPECT_TRUE(drawnBounds(slider, kScale, 0.3, Rect{0, 109.5, 240, 10.5}));

  // A negative infinity counts as no number too, and it removes the upper knob and label in the
  // same way.
  QImage noUpper = renderSlider({0.2, -kInfinity}, kScale);
  EXPECT_FALSE(drawnBounds(noUpper, kScale, 0.05, Rect{0, 108, 240, 12}));
  EXPECT_FALSE(knobFill(noUpper, kKnob, 80, 240));
}

struct LabelCase {
  double value;
  // nullopt means that no label is drawn.
  std::optional<std::string> text;
};

class LabelTextTest : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelTextTest, NamesThePercentTheControllerComparesWith) {
  // The cases show the percent rounded half up (0.125 gives 13 %), limits clamped to [0, 1], and
  // nullopt for NaN and either infinity. 1e307 × 100 is beyond the double range, yet the expected
  // text is "100%", the same as for 1.2.
  EXPECT_EQ(BatterySliderStyleKit::labelText(GetParam().value), GetParam().text) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(BatterySliderStyleKit, LabelTextTest,
                         testing::Values(LabelCase{0.2, "20%"}, LabelCase{0.8, "80%"}, LabelCase{0.125, "13%"},
                                         // 0.285 × 100 is 28.499999999999996 in double precision;
                                         // a person (and the controller) makes it 29.
                                         LabelCase{0.285, "29%"}, LabelCase{0.5549, "55%"}, LabelCase{0.995, "100%"},
                                         // Outside [0, 1] a limit counts as the nearest end.
                                         LabelCase{0, "0%"}, LabelCase{-0.004, "0%"}, LabelCase{1.2, "100%"},
                                         LabelCase{1e20, "100%"}, LabelCase{1e307, "100%"},
                                         LabelCase{kNaN, std::nullopt}, LabelCase{kInfinity, std::nullopt},
                                         LabelCase{-kInfinity, std::nullopt}));

struct LookCase {
  const char* name;
  bool dark;
  bool disabled;
  Color ink;
  // Disabled cases expect a 40 % veil over the green, white in the light look and black in the
  // dark look.
  Color track;      // the green zone as seen at (100, 37.6)
  bool bodyShadow;  // a drop shadow under the battery
};

class LookTest : public testing::TestWithParam<LookCase> {};

TEST_P(LookTest, DarkAndDisabledLooks) {
  const LookCase& c = GetParam();
  // The sixth field is the disabled flag; the highlight flags stay off so the knobs are not
  // involved.
  QImage slider = renderSlider({0.2, 0.8, c.dark, false, false, c.disabled}, kScale);
  EXPECT_TRUE(colorNear(pixelAt(slider, 59.94, 15, kScale), c.ink, 0.03)) << "pointer ink";
  EXPECT_TRUE(colorNear(pixelAt(slider, 100, kClearRow, kScale), c.track, 0.02)) << "veil";
  // Only alpha is read, because the shadow point lies outside the battery body, where nothing else
  // is drawn.
  double shadow = pixelAt(slider, 120, 18.5, kScale).alpha;
  if (c.bodyShadow) {
    EXPECT_GT(shadow, 0.1);
  } else {
    EXPECT_LT(shadow, 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(BatterySliderStyleKit, LookTest,
                         testing::Values(LookCase{"light", false, false, kDarkInk, kGreen, true},
                                         LookCase{"dark", true, false, kLightInk, kGreen, true},
                                         LookCase{"lightDisabled", false, true, kLightInk,
                                                  over(Color::white().withAlpha(0.4), kGreen), false},
                                         LookCase{"darkDisabled", true, true, kDarkInk,
                                                  over(Color::black().withAlpha(0.4), kGreen), false}),
                         [](const testing::TestParamInfo<LookCase>& info) { return info.param.name; });

TEST(BatterySliderStyleKitTest, DarkModeChangesOnlyTheInk) {
  QImage light = renderSlider({0.2, 0.8, false}, kScale);
  QImage dark = renderSlider({0.2, 0.8, true}, kScale);
  // None of these points lies on a pointer or label, so each should look the same in both modes
  // within 0.01.
  for (auto [x, y] : {std::pair{15.0, 60.0}, {225.0, 60.0}, {233.0, 60.0}, {100.0, 90.0}, {120.0, 18.5}}) {
    EXPECT_TRUE(colorNear(pixelAt(dark, x, y, kScale), pixelAt(light, x, y, kScale), 0.01)) << x << ", " << y;
  }
}

struct HighlightCase {
  const char* name;
  bool min;
  bool max;
  // The knob's rectangle grown by the half-point outline: 54.44 = 54.94 − 0.5, and it runs 11 wide
  // and from y 34.5 to 85.5.
  Rect knob;  // the highlighted knob with its outline
};

class HighlightTest : public testing::TestWithParam<HighlightCase> {};

TEST_P(HighlightTest, ChangesOnlyThatKnobsFill) {
  const HighlightCase& c = GetParam();
  QImage plain = renderSlider({0.2, 0.8}, kScale);
  QImage highlighted = renderSlider({0.2, 0.8, false, c.min, c.max}, kScale);
  // The box around every changed pixel must fit inside that knob, so any change elsewhere fails.
  auto changed = differingBounds(plain, highlighted, kScale);
  ASSERT_TRUE(changed);
  EXPECT_GE(changed->minX(), c.knob.minX());
  EXPECT_LE(changed->maxX(), c.knob.maxX());
  EXPECT_GE(changed->minY(), c.knob.minY());
  EXPECT_LE(changed->maxY(), c.knob.maxY());
  // Three points in from the outline's edge lands inside the fill, for example x 57.44 for the
  // lower knob.
  EXPECT_TRUE(colorNear(pixelAt(highlighted, c.knob.minX() + 3, 60, kScale), kKnobHighlighted, 0.01));
}

INSTANTIATE_TEST_SUITE_P(BatterySliderStyleKit, HighlightTest,
                         testing::Values(HighlightCase{"lower", true, false, {54.44, 34.5, 11, 51}},
                                         HighlightCase{"upper", false, true, {174.45, 34.5, 11, 51}}),
                         [](const testing::TestParamInfo<HighlightCase>& info) { return info.param.name; });

// The keyboard focus ring hugs its knob (design x of the knob ± 3, y 32 to
// 88) in the colour given, and draws nothing else.
TEST(BatterySliderStyleKitTest, TheFocusRingSurroundsOnlyItsKnob) {
  // Any distinct colour works; the checks only ask that the ring shows it.
  const Color blue{0.04, 0.52, 1, 1};
  struct Case {
    BatterySliderStyleKit::Knob knob;
    double charge;
    double knobLeft;  // the knob's rectangle, without its outline
  };
  for (const Case& c :
       {Case{BatterySliderStyleKit::Knob::lower, 0.2, 54.945}, Case{BatterySliderStyleKit::Knob::upper, 0.8, 174.95},
        Case{BatterySliderStyleKit::Knob::upper, 1.0, 214.95}}) {
    SCOPED_TRACE(c.charge);
    QImage ring = stylekitpictures::render(240, 120, kScale, [&] {
      BatterySliderStyleKit::drawFocusRingWithFrame({0, 0, 240, 120}, Resizing::aspectFill, c.charge, c.knob, blue);
    });
    auto drawn = drawnBounds(ring, kScale, 0.3);
    ASSERT_TRUE(drawn);
    // The ring sits 3 points out from the knob's 10-point width, and the extra point with its 0.6
    // tolerance allows for the stroke. y 31 to 89 is y 32 to 88 grown the same way.
    EXPECT_NEAR(drawn->minX(), c.knobLeft - 4, 0.6);
    EXPECT_NEAR(drawn->maxX(), c.knobLeft + 14, 0.6);
    EXPECT_NEAR(drawn->minY(), 31, 0.6);
    EXPECT_NEAR(drawn->maxY(), 89, 0.6);
    EXPECT_TRUE(colorNear(pixelAt(ring, c.knobLeft - 3, 60, kScale), blue, 0.02));
    // Exactly zero alpha: the ring is a border and fills nothing inside the knob.
    EXPECT_EQ(pixelAt(ring, c.knobLeft + 5, 60, kScale).alpha, 0) << "the knob itself stays clear";
  }
  // A NaN charge has no knob, so it must draw no ring at all.
  QImage none = stylekitpictures::render(240, 120, kScale, [&] {
    BatterySliderStyleKit::drawFocusRingWithFrame({0, 0, 240, 120}, Resizing::aspectFill, kNaN,
                                                  BatterySliderStyleKit::Knob::lower, blue);
  });
  EXPECT_FALSE(drawnBounds(none, kScale));
}

TEST(BatterySliderStyleKitTest, DoubleFrameScalesEverythingShadowsIncluded) {
  // Twice the frame at one pixel a point is the design frame at two pixels a
  // point: shadows move and blur twice as far too.
  QImage byFrame = stylekitpictures::render(480, 240, 1, [] {
    BatterySliderStyleKit::drawBatterySliderWithFrame({0, 0, 480, 240}, Resizing::aspectFill, 0.2, 0.8, false, false,
                                                      false, false);
  });
  QImage byRatio = renderSlider({0.2, 0.8}, 2);
  // The tolerance of 0.03 absorbs small rendering differences between the two routes.
  EXPECT_FALSE(differingBounds(byFrame, byRatio, 1, 0.03));
  // Design point (120, 18.5) is (240, 37) in the 480 × 240 frame, the same shadow point that
  // LookTest samples.
  EXPECT_GT(pixelAt(byFrame, 240, 37, 1).alpha, 0.1) << "the drop shadow, 4 points down";

  // A square frame: scale 2, the canvas centred at x -120, so the frame
  // shows design x 60 to 180.
  QImage square = stylekitpictures::render(240, 240, 1, [] {
    BatterySliderStyleKit::drawBatterySliderWithFrame({0, 0, 240, 240}, Resizing::aspectFill, 0.2, 0.8, false, false,
                                                      false, false);
  });
  // Frame x is −120 + 2 × design x, so design x 100 maps to frame x 80.
  EXPECT_TRUE(colorNear(pixelAt(square, -120 + 2 * 100, 2 * kClearRow, 1), kGreen, 0.02));
  // Design x 178 lies inside the upper knob's fill (175.45 to 184.45) and maps to frame x 236,
  // just inside the 240-wide frame.
  EXPECT_TRUE(colorNear(pixelAt(square, -120 + 2 * 178, 2 * 60, 1), kKnob, 0.01)) << "the upper knob at the edge";
}

TEST(BatterySliderStyleKitDeathTest, ProgrammingErrorsEndTheProgram) {
  // The threadsafe style re-runs the test binary for each death statement rather than forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called outside stylekitpictures::render, so no graphics context is current.
  EXPECT_DEATH(BatterySliderStyleKit::drawBatterySliderWithFrame({0, 0, 240, 120}, Resizing::aspectFill, 0.2, 0.8,
                                                                 false, false, false, false),
               "BatterySliderStyleKit draws without a current graphics context");
  EXPECT_DEATH(stylekitpictures::render(240, 120, 1,
                                        [] {
                                          BatterySliderStyleKit::drawBatterySliderWithFrame(
                                              {0, 0, 240, 120}, static_cast<Resizing>(-1), 0.2, 0.8, false, false,
                                              false, false);
                                        }),
               "BatterySliderStyleKit.ResizingBehavior has no case with raw value -1");
  // aspectFill scales by max(240 / 240, 240 / 120) = 2, giving 480 × 240, then centres it: x =
  // (240 − 480) / 2 = −120, y = (240 − 240) / 2 = 0.
  EXPECT_EQ(BatterySliderStyleKit::apply(Resizing::aspectFill, {0, 0, 240, 120}, {0, 0, 240, 240}),
            (Rect{-120, 0, 480, 240}));
}

}  // namespace
