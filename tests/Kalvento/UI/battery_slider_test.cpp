// The limit slider driven by synthetic mouse events: presses, drags and
// releases at view points, with the reports the delegate hears, in order.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <string>
#include <vector>

#include "Kalvento/UI/MainView/BatterySlider.h"
#include "tests/support/gui.h"
#include "tests/support/pixels.h"

namespace {

struct Reports final : BatterySliderDelegate {
  std::vector<std::string> lines;
  static std::string value(double v) { return shortestDecimal(v); }
  void batterySliderDidChangeLowerValue(BatterySlider&, double v) override { lines.push_back("lower " + value(v)); }
  void batterySliderDidChangeUpperValue(BatterySlider&, double v) override { lines.push_back("upper " + value(v)); }
  void batterySliderDidFinishChangingLowerValue(BatterySlider&, double v) override {
    lines.push_back("finished lower " + value(v));
  }
  void batterySliderDidFinishChangingUpperValue(BatterySlider&, double v) override {
    lines.push_back("finished upper " + value(v));
  }
};

class BatterySliderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::guiApplication();
    slider = std::make_unique<BatterySlider>();
    slider->resize(240, 120);
    slider->setDelegate(reports);
  }
  // Points in the slider's own coordinates (y up), sent as Qt's events.
  void press(double x, double y) { send(QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton); }
  void drag(double x, double y = 60) { send(QEvent::MouseMove, x, y, Qt::NoButton, Qt::LeftButton); }
  void release() { send(QEvent::MouseButtonRelease, 0, 60, Qt::LeftButton, Qt::NoButton); }
  void send(QEvent::Type type, double x, double y, Qt::MouseButton button, Qt::MouseButtons buttons) {
    const QPointF local(x, slider->height() - y);
    QMouseEvent event(type, local, slider->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(slider.get(), &event);
  }
  void setValues(double lower, double upper) {
    slider->setLowerValue(lower);
    slider->setUpperValue(upper);
    reports->lines.clear();
  }

  std::unique_ptr<BatterySlider> slider;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

TEST_F(BatterySliderTest, DraggingAKnobFollowsThePointerFromWhereItWasPressed) {
  setValues(0.2, 0.8);
  press(183, 60);  // the upper knob lies at x 180
  ASSERT_TRUE(slider->draggingInfo());
  EXPECT_EQ(slider->draggingInfo()->type, BatterySlider::DraggingType::upper);
  EXPECT_DOUBLE_EQ(slider->draggingInfo()->offsetX, -3);
  drag(193);
  EXPECT_DOUBLE_EQ(slider->upperValue(), 0.85);
  release();
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"upper 0.85", "finished upper 0.85"}));
  EXPECT_FALSE(slider->draggingInfo());
}

TEST_F(BatterySliderTest, DraggingPastEitherEndPinsTheValue) {
  struct Case {
    double pressX, dragX, expected;
  };
  for (const Case& c : {Case{60, -500, 0.0}, Case{60, 900, 1.0}, Case{180, 900, 1.0}}) {
    SCOPED_TRACE(c.dragX);
    setValues(0.2, 0.8);
    press(c.pressX, 60);
    drag(c.dragX);
    drag(c.dragX + (c.dragX < 0 ? -10 : 10));
    release();
    const bool lower = c.pressX == 60;
    const std::string knob = lower ? "lower " : "upper ";
    std::vector<std::string> expected;
    if (c.expected == 1.0 && lower) {
      // The lower knob pushes the upper one to 1, the pushed knob first;
      // the next step finds them equal and pushes nothing.
      expected = {"upper 1.0", "lower 1.0", "lower 1.0", "finished lower 1.0"};
    } else {
      const std::string v = Reports::value(c.expected);
      expected = {knob + v, knob + v, "finished " + knob + v};
    }
    EXPECT_EQ(reports->lines, expected);
  }
}

TEST_F(BatterySliderTest, AKnobPushesTheOtherAlongWithThePushedOneReportedFirst) {
  setValues(0.2, 0.3);
  press(60, 60);
  drag(100);  // lower 0.4 passes the upper 0.3
  release();
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"upper 0.4", "lower 0.4", "finished lower 0.4"}));

  setValues(0.5, 0.6);
  press(140, 60);
  drag(100);  // upper 0.4 passes the lower 0.5
  release();
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"lower 0.4", "upper 0.4", "finished upper 0.4"}));

  reports->lines.clear();
  slider->setUpperValue(0.3);
  EXPECT_DOUBLE_EQ(slider->lowerValue(), 0.3);
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"lower 0.3", "upper 0.3"}));
}

TEST_F(BatterySliderTest, EqualValuesGiveThePressToTheLowerKnob) {
  setValues(0.5, 0.5);
  press(120, 60);
  ASSERT_TRUE(slider->draggingInfo());
  EXPECT_EQ(slider->draggingInfo()->type, BatterySlider::DraggingType::lower);
  drag(130);  // to the right: carries the upper knob
  drag(100);  // to the left: leaves it at 0.55
  release();
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"upper 0.55", "lower 0.55", "lower 0.4", "finished lower 0.4"}));
  EXPECT_DOUBLE_EQ(slider->upperValue(), 0.55);

  setValues(0, 0);
  press(20, 60);
  drag(0);
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"lower 0.0"}));
  release();
}

TEST_F(BatterySliderTest, APressOutsideBothKnobsOrWhileDisabledDoesNothing) {
  setValues(0.2, 0.8);
  for (auto [x, y] : {std::pair{120.0, 60.0}, std::pair{60.0, 10.0}, std::pair{60.0, 110.0}}) {
    press(x, y);
    drag(x + 20);
    release();
  }
  EXPECT_TRUE(reports->lines.empty());
  EXPECT_DOUBLE_EQ(slider->lowerValue(), 0.2);

  slider->setIsEnabled(false);
  press(60, 60);
  drag(100);
  release();
  EXPECT_TRUE(reports->lines.empty());
  EXPECT_TRUE(slider->QWidget::isEnabled());
}

TEST_F(BatterySliderTest, AReleaseAfterDisablingIsStillReported) {
  setValues(0.2, 0.8);
  press(180, 60);
  drag(190);
  slider->setIsEnabled(false);
  drag(200);  // ignored
  release();
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"upper 0.85", "finished upper 0.85"}));
}

TEST_F(BatterySliderTest, HitBoxesFollowTheViewsHeightAndClampAtTheTrackEnds) {
  setValues(0.2, 0.8);
  auto box = slider->hitRect(0.2);
  EXPECT_DOUBLE_EQ(box.x, 55.5);
  EXPECT_DOUBLE_EQ(box.y, 35.5);
  EXPECT_DOUBLE_EQ(box.y + box.height, 85.5);
  slider->resize(240, 100);
  box = slider->hitRect(0.2);
  EXPECT_DOUBLE_EQ(box.y, 25.5);
  EXPECT_DOUBLE_EQ(box.y + box.height, 75.5);
  press(60, 26);
  EXPECT_TRUE(slider->draggingInfo());
  release();
  press(60, 80);
  EXPECT_FALSE(slider->draggingInfo());
  release();
  // A value outside 0...1 is hit at the nearest end.
  EXPECT_DOUBLE_EQ(slider->hitRect(1.4).x, 215.5);
  EXPECT_DOUBLE_EQ(slider->hitRect(-0.3).x, 15.5);
}

// The keyboard moves only the knob with the focus, within its own range:
// the lower knob from 0 up to the upper one, the upper one from the lower
// one up to 1. A key that would leave the value where it is reports nothing.
TEST_F(BatterySliderTest, KeysMoveOnlyTheFocusedKnobWithinItsRange) {
  using Knob = BatterySlider::DraggingType;
  struct Case {
    double lower, upper;
    Knob knob;
    Qt::Key key;
    double expectedLower, expectedUpper;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases{
      {0.5, 0.78, Knob::upper, Qt::Key_Home, 0.5, 0.5, {"upper 0.5", "finished upper 0.5"}},
      {0.5, 0.78, Knob::lower, Qt::Key_End, 0.78, 0.78, {"lower 0.78", "finished lower 0.78"}},
      {0.5, 0.78, Knob::lower, Qt::Key_Home, 0.0, 0.78, {"lower 0.0", "finished lower 0.0"}},
      {0.5, 0.78, Knob::upper, Qt::Key_End, 0.5, 1.0, {"upper 1.0", "finished upper 1.0"}},
      {0.5, 0.8, Knob::lower, Qt::Key_Right, 0.51, 0.8, {"lower 0.51", "finished lower 0.51"}},
      {0.5, 0.8, Knob::upper, Qt::Key_PageUp, 0.5, 0.9, {"upper 0.9", "finished upper 0.9"}},
      {0.5, 0.55, Knob::upper, Qt::Key_PageDown, 0.5, 0.5, {"upper 0.5", "finished upper 0.5"}},
      {0.45, 0.5, Knob::lower, Qt::Key_PageUp, 0.5, 0.5, {"lower 0.5", "finished lower 0.5"}},
      {0.96, 0.97, Knob::upper, Qt::Key_Up, 0.96, 0.98, {"upper 0.98", "finished upper 0.98"}},
      {0.5, 0.5, Knob::upper, Qt::Key_Left, 0.5, 0.5, {}},
      {0.5, 0.5, Knob::lower, Qt::Key_Right, 0.5, 0.5, {}},
      {0.0, 0.8, Knob::lower, Qt::Key_Down, 0.0, 0.8, {}},
      {0.2, 1.0, Knob::upper, Qt::Key_End, 0.2, 1.0, {}},
  };
  slider->show();
  slider->activateWindow();
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == slider.get(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lower) + "-" + std::to_string(c.upper) + " key " + std::to_string(c.key));
    slider->clearFocus();
    setValues(c.lower, c.upper);
    // Tab reaches the lower knob first, Shift-Tab the upper one.
    slider->setFocus(c.knob == Knob::lower ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    ASSERT_EQ(slider->focusedKnob(), c.knob);
    QTest::keyClick(slider.get(), c.key);
    EXPECT_DOUBLE_EQ(slider->lowerValue(), c.expectedLower);
    EXPECT_DOUBLE_EQ(slider->upperValue(), c.expectedUpper);
    EXPECT_EQ(reports->lines, c.reports);
  }
  // A screen reader sets a knob within the same range.
  setValues(0.5, 0.78);
  QAccessibleInterface* group = QAccessible::queryAccessibleInterface(slider.get());
  ASSERT_TRUE(group && group->childCount() == 2);
  group->child(1)->valueInterface()->setCurrentValue(20);
  group->child(0)->valueInterface()->setCurrentValue(90);
  EXPECT_DOUBLE_EQ(slider->lowerValue(), 0.5);
  EXPECT_DOUBLE_EQ(slider->upperValue(), 0.5);
  EXPECT_EQ(reports->lines, (std::vector<std::string>{"upper 0.5", "finished upper 0.5"}));
  slider->hide();
}

// The knob with the keyboard's focus carries a ring in the palette's
// highlight colour, light and dark; a press with the mouse shows none.
TEST_F(BatterySliderTest, TheKeyboardsKnobHasAFocusRing) {
  setValues(0.5, 0.8);
  slider->show();
  slider->activateWindow();
  ASSERT_TRUE(testsupport::runUntil([&] { return QApplication::activeWindow() == slider.get(); }));
  // Design x of each knob's left edge; the ring's left side lies 3 points
  // further left, at the knob's middle height.
  const double lowerLeft = 200 * 0.5 + 15 - 12.3051757812 + 12.25;
  const double upperLeft = 200 * 0.8 + 15 - 12.3 + 12.25;
  auto ringAt = [&](double left) {
    const QImage picture = slider->grab().toImage();
    const QColor qt = slider->palette().color(QPalette::Highlight);
    const testsupport::Color highlight{qt.redF(), qt.greenF(), qt.blueF(), 1};
    return testsupport::colorNear(testsupport::pixelAt(picture, left - 3, 60, picture.devicePixelRatio()), highlight,
                                  0.05);
  };
  for (const QColor highlight : {QColor(0, 122, 255), QColor(10, 132, 255)}) {
    QPalette palette = slider->palette();
    palette.setColor(QPalette::Highlight, highlight);
    slider->setPalette(palette);
    slider->clearFocus();
    slider->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(ringAt(lowerLeft));
    EXPECT_FALSE(ringAt(upperLeft));
    QTest::keyClick(slider.get(), Qt::Key_Tab);
    EXPECT_FALSE(ringAt(lowerLeft));
    EXPECT_TRUE(ringAt(upperLeft));
  }
  slider->clearFocus();
  slider->setFocus(Qt::MouseFocusReason);
  EXPECT_FALSE(ringAt(lowerLeft));
  EXPECT_FALSE(ringAt(upperLeft));
  slider->hide();
}

}  // namespace
