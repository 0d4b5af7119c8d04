/*
 * A Qt widget with two knobs that set a lower and an upper value between 0 and 1. Mouse positions
 * are turned into bottom-up coordinates and hit-tested against each knob's box. A press starts a
 * drag that records which knob was hit and the grab offset. Each move maps x to a value in 0 to 1.
 * The setters keep lower at or below upper by pushing the other knob along, and they report each
 * change to the delegate. The release reports the finished value. Painting draws the style kit
 * into an offscreen image at the device pixel ratio.
 */
#include "Kalvento/UI/BatterySlider.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "Kalvento/Logger.h"
#include "Kalvento/UI/BatterySliderStyleKit.h"
#include "platform/appkit/drawing/canvas.h"
#include "qn-utilities/QNHelper.h"

namespace {

constexpr std::string_view kLogType = "BATTERY_SLIDER_DEBUG";

}  // namespace

// Adds ".0" to finite whole numbers, so 1 gives "1.0", while 0.25 and "1e+100" stay unchanged.
std::string shortestDecimal(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

BatterySlider::BatterySlider(QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Charge limits"));
}

// The clamp keeps the knob between 20 and 220 even when the value lies outside 0 to 1.
double BatterySlider::knobCenter(double value) { return std::clamp(20 + kBodyWidth * value, 20.0, 220.0); }

BatterySlider::HitRect BatterySlider::hitRect(double value) const {
  const double c = knobCenter(value);
  // A box 10 wide and 50 high around the knob, centred vertically like the painted frame. For a
  // centre of 57.3, the left edge is floor(52.3) + 0.5 = 52.5.
  return {std::floor(c - 5) + 0.5, std::floor((height() - 50) * 0.5) + 0.5, 10, 50};
}

void BatterySlider::setLowerValue(double value) {
  _lowerValue = value;
  // Setting lower to 0.9 with upper at 0.7 first raises upper to 0.9. The inner call finds no
  // conflict and does not recurse, so the delegate hears of upper before lower.
  if (upperValue() < value) setUpperValue(_lowerValue);
  update();
  if (auto delegate = _delegate) delegate->batterySliderDidChangeLowerValue(*this, _lowerValue);
}

void BatterySlider::setUpperValue(double value) {
  _upperValue = value;
  if (lowerValue() > value) setLowerValue(_upperValue);
  update();
  if (auto delegate = _delegate) delegate->batterySliderDidChangeUpperValue(*this, _upperValue);
}

void BatterySlider::mouseDownAt(double x, double y) {
  if (!_isEnabled) return;
  if (hitRect(lowerValue()).contains(x, y)) {
    // The offset keeps the point where the knob was grabbed, so the knob does not jump under the
    // cursor.
    _draggingInfo = DraggingInfo{DraggingType::lower, knobCenter(lowerValue()) - x};
    Logger::log("Hit lower slider!", kLogType);
  } else if (hitRect(upperValue()).contains(x, y)) {
    _draggingInfo = DraggingInfo{DraggingType::upper, knobCenter(upperValue()) - x};
    Logger::log("Hit upper slider!", kLogType);
  } else {
    // A press that misses both knobs starts no drag and does not repaint.
    return;
  }
  update();
}

void BatterySlider::mouseDraggedAt(double x, double /*y*/) {
  if (!_isEnabled) return;
  updateForClick(x);
}

void BatterySlider::updateForClick(double x) {
  if (!_draggingInfo) return;
  // The recorded offset is subtracted back out. Values above 1 become 1, and values at or below 0,
  // including -0, become 0.
  double v = (_draggingInfo->offsetX + x - 20) / kBodyWidth;
  v = std::min(v, 1.0);
  if (v <= 0) v = 0;
  Logger::log("Slider value: " + shortestDecimal(v), kLogType);
  if (_draggingInfo->type == DraggingType::upper) {
    setUpperValue(v);
  } else {
    setLowerValue(v);
  }
  update();
}

void BatterySlider::mouseUp() {
  if (_draggingInfo) {
    // The type is copied before the drag state is cleared.
    const DraggingType type = _draggingInfo->type;
    if (auto delegate = _delegate) {
      if (type == DraggingType::lower) {
        delegate->batterySliderDidFinishChangingLowerValue(*this, lowerValue());
      } else {
        delegate->batterySliderDidFinishChangingUpperValue(*this, upperValue());
      }
    }
  }
  // Cleared and repainted even when no drag was active.
  _draggingInfo.reset();
  update();
}

void BatterySlider::mousePressEvent(QMouseEvent* event) {
  // Other buttons are ignored, so Qt passes the event to the parent widget.
  if (event->button() != Qt::LeftButton) return event->ignore();
  // Flips y so that it counts from the bottom of the view.
  mouseDownAt(event->position().x(), height() - event->position().y());
}

void BatterySlider::mouseMoveEvent(QMouseEvent* event) {
  // Moves without the left button held are dropped.
  if (!(event->buttons() & Qt::LeftButton)) return;
  mouseDraggedAt(event->position().x(), height() - event->position().y());
}

void BatterySlider::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  mouseUp();
}

void BatterySlider::paintEvent(QPaintEvent* /*event*/) {
  const double ratio = devicePixelRatioF();
  // The design frame is centred in the view's height, as the hit boxes are,
  // so a view taller than the design leaves room for the knobs' labels.
  QImage picture(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  {
    platform::appkit::drawing::Canvas canvas(picture, ratio);
    // Makes the canvas current for the style kit's drawing. The block ends before the image is
    // used.
    platform::appkit::drawing::Canvas::Current current(canvas);
    BatterySliderStyleKit::drawBatterySliderWithFrame(
        {0, std::floor((height() - kDesignHeight) / 2), kDesignWidth, kDesignHeight}, BatterySliderStyleKit::ResizingBehavior::aspectFill, _lowerValue,
        _upperValue, QNHelper::isDarkMode(), _draggingInfo && _draggingInfo->type == DraggingType::lower,
        _draggingInfo && _draggingInfo->type == DraggingType::upper, !_isEnabled);
  }
  // Lets `drawImage` map the device-pixel image back to logical size.
  picture.setDevicePixelRatio(ratio);
  QPainter painter(this);
  painter.drawImage(QPointF(0, 0), picture);
}
