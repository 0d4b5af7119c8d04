// The y-up canvas: geometry, fill rules, gradients, shadows, layers, text,
// drawn images and the template tint, read back from rendered pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/appkit/drawing/canvas.h"
#include "platform/appkit/drawing/image.h"
#include "tests/support/pixels.h"

using namespace platform::appkit::drawing;
using testsupport::blankPicture;
using testsupport::colorNear;
using testsupport::drawnBounds;
using testsupport::pixelAt;

namespace {

// Components in red, green, blue, alpha order.
const Color kRed{1, 0, 0, 1};
const Color kBlue{0, 0, 1, 1};
const Color kClear{0, 0, 0, 0};

template <typename Draw>
QImage drawn(double width, double height, double ratio, Draw draw) {
  QImage picture = blankPicture(width, height, ratio);
  Canvas canvas(picture, ratio);
  draw(canvas);
  return picture;
}

// Two squares, one inside the other, both drawn the same way round.
Path nestedSquares(FillRule rule) {
  Path path(rule);
  // Both squares run counterclockwise with y up, so points inside the inner square have a winding
  // number of 2. Even-odd leaves that area empty, and non-zero fills it.
  path.moveTo({0, 0}).lineTo({20, 0}).lineTo({20, 20}).lineTo({0, 20}).close();
  path.moveTo({5, 5}).lineTo({15, 5}).lineTo({15, 15}).lineTo({5, 15}).close();
  return path;
}

// fit is given a 28 × 14 design canvas. Each case names the mode, the target rectangle and the
// rectangle the canvas must land on.
struct FitCase {
  const char* name;
  Fitting fitting;
  Rect target;
  Rect expected;
};

class FitTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitTest, FitsTheDesignCanvasIntoTheTarget) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fit(c.fitting, {0, 0, 28, 14}, c.target), c.expected);
}

// Worked cases: aspectFit into 56 × 14 scales by min(2, 1) = 1 and centres, so x = (56 - 28) / 2 =
// 14. aspectFill scales by 2 to 56 × 28, so y = (14 - 28) / 2 = -7. center keeps 28 × 14 at x = 10
// + 14 = 24 and y = 10 + 7 = 17. A width of -56 at x 56 is read as x 0, width 56.
INSTANTIATE_TEST_SUITE_P(
    Drawing, FitTest,
    testing::Values(FitCase{"aspectFitDoubles", Fitting::aspectFit, {0, 0, 56, 28}, {0, 0, 56, 28}},
                    FitCase{"aspectFitCentresAcross", Fitting::aspectFit, {0, 0, 56, 14}, {14, 0, 28, 14}},
                    FitCase{"aspectFillOverflows", Fitting::aspectFill, {0, 0, 56, 14}, {0, -7, 56, 28}},
                    FitCase{"stretchFills", Fitting::stretch, {0, 0, 56, 14}, {0, 0, 56, 14}},
                    FitCase{"centerKeepsTheSize", Fitting::center, {10, 10, 56, 28}, {24, 17, 28, 14}},
                    FitCase{"zeroTargetKeepsTheCanvas", Fitting::aspectFill, {0, 0, 0, 0}, {0, 0, 28, 14}},
                    FitCase{"equalTargetKeepsTheCanvas", Fitting::stretch, {0, 0, 28, 14}, {0, 0, 28, 14}},
                    FitCase{"negativeWidthIsStandardized", Fitting::aspectFit, {56, 0, -56, 28}, {0, 0, 56, 28}}),
    [](const testing::TestParamInfo<FitCase>& info) { return info.param.name; });

TEST(DrawingTest, TheYAxisPointsUpFromTheBottomLeft) {
  // At ratio 2, the 5-point square covers the bottom-left 10 × 10 pixels. Red at y 2 and clear at
  // y 8 show that y counts up from the bottom.
  QImage picture = drawn(20, 10, 2, [](Canvas& c) { c.fillRect({0, 0, 5, 5}, kRed); });
  EXPECT_TRUE(colorNear(pixelAt(picture, 2, 2, 2), kRed));
  EXPECT_TRUE(colorNear(pixelAt(picture, 2, 8, 2), kClear));
  EXPECT_EQ(picture.size(), QSize(40, 20));
}

TEST(DrawingTest, TransformsActBeforeWhatIsThereAsOnTheMac) {
  QImage picture = drawn(30, 30, 2, [](Canvas& c) {
    c.saveGState();
    c.translate(2, 0);
    c.scale(2, 1);  // about the translated origin: x 2 to 4
    c.fillRect({0, 0, 1, 1}, kRed);
    c.restoreGState();
    c.translate(20, 20);
    c.rotate(180);  // (0, 0, 5, 5) lands on x 15 to 20, y 15 to 20
    c.fillRect({0, 0, 5, 5}, kBlue);
  });
  // The scaled square spans x 2 to 4, so 3.5 lies inside it and 4.5 outside.
  EXPECT_TRUE(colorNear(pixelAt(picture, 3.5, 0.5, 2), kRed));
  EXPECT_TRUE(colorNear(pixelAt(picture, 4.5, 0.5, 2), kClear));
  EXPECT_TRUE(colorNear(pixelAt(picture, 17, 17, 2), kBlue));
  EXPECT_TRUE(colorNear(pixelAt(picture, 22, 22, 2), kClear));
}

TEST(DrawingTest, PathsFillAndClipWithTheirOwnRule) {
  QImage picture = drawn(50, 20, 2, [](Canvas& c) {
    c.fill(nestedSquares(FillRule::evenOdd), kRed);
    c.saveGState();
    c.translate(25, 0);
    // The clip uses the path's own non-zero rule, so the inner square is not cut out of it.
    c.clip(nestedSquares(FillRule::nonZero));
    c.fillRect({0, 0, 25, 20}, kBlue);
    c.restoreGState();
  });
  EXPECT_TRUE(colorNear(pixelAt(picture, 2, 10, 2), kRed));
  EXPECT_TRUE(colorNear(pixelAt(picture, 10, 10, 2), kClear)) << "even-odd leaves the inner square open";
  EXPECT_TRUE(colorNear(pixelAt(picture, 35, 10, 2), kBlue)) << "non-zero clips to the whole square";
  EXPECT_TRUE(colorNear(pixelAt(picture, 47, 10, 2), kClear)) << "nothing outside the clip";
}

// angle is in degrees, 0 running left to right and 90 bottom to top. redEnd and blueEnd are points
// just inside the 5-to-15 square at the gradient's two ends.
struct GradientCase {
  const char* name;
  double angle;
  Point redEnd;
  Point blueEnd;
};

class GradientTest : public testing::TestWithParam<GradientCase> {};

TEST_P(GradientTest, RunsAlongItsAngleAcrossThePathBounds) {
  const GradientCase& g = GetParam();
  QImage picture = drawn(20, 20, 2, [&](Canvas& c) {
    c.drawLinearGradient({{{0, kRed}, {1, kBlue}}}, Path::rect({5, 5, 10, 10}, FillRule::nonZero), g.angle);
  });
  EXPECT_TRUE(colorNear(pixelAt(picture, g.redEnd.x, g.redEnd.y, 2), kRed, 0.06));
  EXPECT_TRUE(colorNear(pixelAt(picture, g.blueEnd.x, g.blueEnd.y, 2), kBlue, 0.06));
  EXPECT_TRUE(colorNear(pixelAt(picture, 2, 2, 2), kClear));
}

INSTANTIATE_TEST_SUITE_P(Drawing, GradientTest,
                         testing::Values(GradientCase{"leftToRight", 0, {5.1, 10}, {14.9, 10}},
                                         GradientCase{"bottomToTop", 90, {10, 5.1}, {10, 14.9}},
                                         GradientCase{"topToBottom", -90, {10, 14.9}, {10, 5.1}}),
                         [](const testing::TestParamInfo<GradientCase>& info) { return info.param.name; });

TEST(DrawingTest, RadialGradientRunsOutFromItsCentre) {
  QImage picture = drawn(20, 20, 2, [](Canvas& c) {
    c.drawRadialGradient({{{0, kRed}, {1, kBlue}}}, Path::rect({0, 0, 20, 20}, FillRule::nonZero), {10, 10}, 5);
  });
  // Pixel centres lie a quarter point off in x and y.
  EXPECT_TRUE(colorNear(pixelAt(picture, 10, 10, 2), Color{0.93, 0, 0.07, 1}, 0.03));
  EXPECT_TRUE(colorNear(pixelAt(picture, 12.25, 10, 2), Color{0.55, 0, 0.45, 1}, 0.03));
  EXPECT_TRUE(colorNear(pixelAt(picture, 10, 17, 2), kBlue)) << "beyond the last circle";
  EXPECT_TRUE(colorNear(pixelAt(picture, 1, 1, 2), kBlue));
}

TEST(DrawingTest, ShadowOffsetAndBlurAreInPointsWhateverTheTransform) {
  // Drawn at twice the size by the transform; the shadow still falls 4
  // points down, blurred as a Gaussian of 2 points.
  Shadow shadow{Color::black().withAlpha(0.5), {0, -4}, 4};
  QImage picture = drawn(40, 40, 2, [&](Canvas& c) {
    c.scale(2, 2);
    c.setShadow(shadow);
    c.fillRect({5, 10, 5, 5}, kRed);  // x 10 to 20, y 20 to 30
  });
  EXPECT_TRUE(colorNear(pixelAt(picture, 15, 25, 2), kRed));
  // Pixels centred a sixteenth and about one deviation above the lower edge
  // at y 16, and two deviations below it.
  Color edge = pixelAt(picture, 15, 16.1, 2);
  Color inside = pixelAt(picture, 15, 18.1, 2);
  Color far = pixelAt(picture, 15, 12, 2);
  // With the shadow's alpha of 0.5, about half of it shows at the edge and about 0.84 of it one
  // deviation inside, hence 0.27 and 0.43.
  EXPECT_NEAR(edge.alpha, 0.27, 0.04);
  EXPECT_NEAR(inside.alpha, 0.43, 0.04);
  EXPECT_LT(far.alpha, 0.02);
  EXPECT_TRUE(colorNear(inside.withAlpha(1), Color::black()));
}

TEST(DrawingTest, InnerShadowDarkensInsideOppositeItsOffset) {
  QImage picture = drawn(40, 40, 2, [](Canvas& c) {
    Path square = Path::rect({10, 10, 20, 20}, FillRule::nonZero);
    c.fill(square, Color::white());
    // Offset (0, -2) with no blur gives a dark band inside the square's top edge.
    c.drawInnerShadow(square, {Color::black(), {0, -2}, 0});
  });
  EXPECT_TRUE(colorNear(pixelAt(picture, 20, 29, 2), Color::black())) << "top band inside";
  EXPECT_TRUE(colorNear(pixelAt(picture, 20, 15, 2), Color::white()));
  EXPECT_TRUE(colorNear(pixelAt(picture, 20, 10.5, 2), Color::white())) << "nothing at the bottom";
  EXPECT_TRUE(colorNear(pixelAt(picture, 20, 31, 2), kClear)) << "nothing outside";
}

TEST(DrawingTest, TransparencyLayerIsCompositedAsOnePicture) {
  QImage picture = drawn(40, 20, 2, [](Canvas& c) {
    // The alpha and the shadow apply to the layer as a whole when it ends, not to each fill.
    c.setAlpha(0.5);
    c.setShadow(Shadow{Color::black(), {0, -5}, 0});
    c.beginTransparencyLayer();
    c.fillRect({0, 10, 20, 10}, kRed);
    c.fillRect({10, 10, 20, 10}, kRed);  // overlaps x 10 to 20
    c.endTransparencyLayer();
  });
  EXPECT_TRUE(colorNear(pixelAt(picture, 5, 17, 2), kRed.withAlpha(0.5)));
  EXPECT_TRUE(colorNear(pixelAt(picture, 15, 17, 2), kRed.withAlpha(0.5))) << "no double alpha on the overlap";
  EXPECT_TRUE(colorNear(pixelAt(picture, 25, 7, 2), Color::black().withAlpha(0.5))) << "one shadow for the layer";
  EXPECT_TRUE(colorNear(pixelAt(picture, 35, 15, 2), kClear));
}

TEST(DrawingTest, TextStandsUprightFromTheTopOfItsRectangle) {
  // A 40-point bold T, centred, in a 60-point box at ratio 1.
  TextAttributes big{Font::boldSystem(40), kBlue, TextAlignment::center};
  Rect box{0, 0, 60, 60};
  QImage picture = drawn(60, 60, 1, [&](Canvas& c) { c.drawText("T", box, big); });
  auto ink = drawnBounds(picture, 1, 0.5);
  ASSERT_TRUE(ink);
  EXPECT_LT(std::abs((ink->minX() + ink->maxX()) / 2 - 30), 2) << "centred";
  // Since y points up, ink reaching above y 40 means the line starts at the box's top.
  EXPECT_GT(ink->maxY(), 60 - 40 * 0.5) << "starts near the top";
  // The bar of the T is at its top: the top row is wider than the bottom.
  auto top = drawnBounds(picture, 1, 0.5, Rect{0, ink->maxY() - 2, 60, 2});
  auto bottom = drawnBounds(picture, 1, 0.5, Rect{0, ink->minY(), 60, 2});
  ASSERT_TRUE(top && bottom);
  EXPECT_GT(top->width, 2 * bottom->width);
}

TEST(DrawingTest, TextInABoxIsCentredVerticallyAndClippedToIt) {
  TextAttributes attributes{Font::system(12), kBlue, TextAlignment::center};
  // Height of the text laid out at a 35-point wrap width.
  double line = Canvas::textHeight("20%", 35, attributes);
  EXPECT_GT(line, 10) << "a 12-point line is taller than the 10-point box";
  EXPECT_NEAR(Canvas::textHeight("20% 20% 20%", 35, attributes), 3 * line, 0.5) << "wraps at the width";
  // The box is 10 points tall, shorter than one line, so the check below shows the ink is centred
  // and clipped to the box instead of spilling out.
  QImage picture = drawn(60, 40, 2, [&](Canvas& c) { drawTextInBox(c, "20%", {10, 10, 35, 10}, attributes); });
  auto ink = drawnBounds(picture, 2, 0.3);
  ASSERT_TRUE(ink);
  EXPECT_GE(ink->minY(), 10);
  EXPECT_LE(ink->maxY(), 20);
  EXPECT_GE(ink->minX(), 10);
  EXPECT_LE(ink->maxX(), 45);
}

TEST(DrawingTest, DrawnImageRunsItsHandlerAtThePixelRatio) {
  // Filled with impossible values so the check below proves the handler was called with the frame.
  Rect given{-1, -1, -1, -1};
  DrawnImage image({28, 14}, [&](Rect frame) {
    given = frame;
    Canvas::requireCurrent("test").fillRect({0, 0, 14, 14}, kRed);
    return true;
  });
  // At ratio 2 the 28 × 14 point image is 56 × 28 pixels, while the handler still receives its
  // frame in points.
  QImage picture = image.render(2);
  EXPECT_EQ(picture.size(), QSize(56, 28));
  EXPECT_EQ(picture.devicePixelRatio(), 2);
  EXPECT_EQ(given, (Rect{0, 0, 28, 14}));
  EXPECT_TRUE(colorNear(pixelAt(picture, 7, 7, 2), kRed));
  EXPECT_TRUE(colorNear(pixelAt(picture, 21, 7, 2), kClear));
  EXPECT_EQ(Canvas::current(), nullptr) << "the handler's canvas is current only while it runs";

  DrawnImage refusing({4, 4}, [](Rect) {
    Canvas::requireCurrent("test").fillRect({0, 0, 4, 4}, kRed);
    return false;
  });
  // A handler that returns false leaves the picture empty even though it drew into it.
  EXPECT_FALSE(drawnBounds(refusing.render(1), 1));
}

TEST(DrawingTest, TemplateImageTakesTheMenuBarTextColourAndKeepsItsAlpha) {
  DrawnImage image({2, 1}, [](Rect) {
    Canvas& c = Canvas::requireCurrent("test");
    c.fillRect({0, 0, 1, 1}, kRed.withAlpha(0.44));
    c.fillRect({1, 0, 1, 1}, kBlue);
    return true;
  });
  // Without template mode the drawn colours pass through unchanged.
  EXPECT_TRUE(colorNear(pixelAt(image.renderForMenuBar(1, true), 0.5, 0.5, 1), kRed.withAlpha(0.44)))
      << "not a template: drawn as it is";
  image.setTemplate(true);
  // In template mode each pixel takes the menu bar text colour for the given appearance and keeps
  // its own alpha: 0.44 on the left, full on the right.
  for (bool dark : {false, true}) {
    QImage shown = image.renderForMenuBar(2, dark);
    Color text = menuBarTextColor(dark);
    EXPECT_TRUE(colorNear(pixelAt(shown, 0.5, 0.5, 2), text.withAlpha(0.44), 0.01)) << dark;
    EXPECT_TRUE(colorNear(pixelAt(shown, 1.5, 0.5, 2), text, 0.01)) << dark;
  }
}

TEST(DrawingDeathTest, DrawingWithoutACurrentCanvasEndsTheProgram) {
  // The threadsafe style runs the death check in a freshly started copy of the test binary rather
  // than a plain fork, which holds up when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Canvas::requireCurrent("SomeKit"), "SomeKit draws without a current graphics context");
}

TEST(DrawingDeathTest, AResizingRawValueOutOfRangeEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Raw value 3 maps to center. Values 4 and -1 are out of range and end the program with a
  // message naming the given type prefix and the value.
  EXPECT_EQ(fittingFromRawValue(3, "SomeKit"), Fitting::center);
  EXPECT_DEATH(fittingFromRawValue(4, "SomeKit"), "SomeKit.ResizingBehavior has no case with raw value 4");
  EXPECT_DEATH(fittingFromRawValue(-1, "SomeKit"), "raw value -1");
}

}  // namespace
