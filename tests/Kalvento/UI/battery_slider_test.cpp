// The limit slider driven by synthetic mouse events: presses, drags and
// releases at view points, with the reports the delegate hears, in order.
#include <gtest/gtest.h>

#include <QMouseEvent>

#include <string>
#include <vector>

#include "Kalvento/UI/MainView/BatterySlider.h"
#include "tests/support/gui.h"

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

}  // namespace
