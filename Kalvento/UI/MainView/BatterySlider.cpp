/*
 * Turns mouse, keyboard and screen reader input into knob values and draws the slider. Mouse
 * events are flipped to y-up view points and passed to mouseDownAt, mouseDraggedAt and mouseUp. A
 * press inside a knob's hit rectangle starts a drag, each move maps x to a value through the
 * setters (which keep lower at most upper and report to the delegate), and the release reports the
 * finished value. Keys and reader requests both go through moveKnob, which clamps to keyboardRange
 * and reports the change and its end together. paintEvent draws the picture again only when the
 * Look it shows has changed.
 */
#include "Kalvento/UI/MainView/BatterySlider.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "Kalvento/UI/StyleKits/BatterySliderStyleKit.h"
#include "platform/appkit/drawing/canvas.h"
#include "platform/appkit/drawing/image.h"
#include "qn-utilities/QNHelper.h"

namespace {

constexpr std::string_view kLogType = "BATTERY_SLIDER_DEBUG";

using Knob = BatterySlider::DraggingType;

// A knob as a screen reader finds it: a slider from 0 to 100 (percent).
class KnobAccessible final : public QAccessibleInterface, public QAccessibleValueInterface {
 public:
  // Holds the slider in a QPointer: once the widget is destroyed, isValid turns false and the
  // guarded queries return empty results.
  KnobAccessible(BatterySlider* slider, Knob knob) : _slider(slider), _knob(knob) {}

  bool isValid() const override { return _slider; }
  // The knob has no QObject of its own; it exists only as this interface.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return _slider ? _slider->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(_slider.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!_slider) return {};
    if (t == QAccessible::Name) {
      return _knob == Knob::lower ? QStringLiteral("Lower limit") : QStringLiteral("Upper limit");
    }
    if (t == QAccessible::Value) return QString::number(kalvento_limits::roundedPercent(value())) + "%";
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!_slider) return {};
    // The hit rectangle is y-up from the bottom, but Qt wants y-down from the top. Height 120 with
    // hit y 35.5 and height 50 gives a top of 34.5, truncated to 34 and then mapped to screen
    // coordinates.
    const auto hit = _slider->hitRect(value());
    const QRect local(static_cast<int>(hit.x), static_cast<int>(_slider->height() - hit.y - hit.height),
                      static_cast<int>(hit.width), static_cast<int>(hit.height));
    return QRect(_slider->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Slider; }
  QAccessible::State state() const override {
    QAccessible::State state;
    if (!_slider) return state;
    state.focusable = true;
    // Focused only when the widget has focus and its keyboard knob is this one; the other knob
    // reads as focusable but not focused.
    state.focused = _slider->hasFocus() && _slider->focusedKnob() == _knob;
    state.disabled = !_slider->isEnabled();
    state.invisible = !_slider->isVisible();
    return state;
  }
  // Offers only the value interface, through which readers read and set the knob.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this) : nullptr;
  }

  QVariant currentValue() const override { return QVariant::fromValue(kalvento_limits::roundedPercent(value())); }
  void setCurrentValue(const QVariant& value) override {
    if (!_slider || !_slider->isEnabled()) return;
    bool ok = false;
    const double percent = value.toDouble(&ok);
    if (!ok || !std::isfinite(percent)) return;
    // The reader's percent is rounded to a whole step and made a fraction, so 57.4 becomes 0.57.
    // moveKnob then clamps it to the knob's range and ignores it during a mouse drag.
    _slider->moveKnob(_knob, std::round(percent) / 100);
  }
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  // Read from the slider on each call, so the reported value follows every drag.
  double value() const { return _knob == Knob::lower ? _slider->lowerValue() : _slider->upperValue(); }

  QPointer<BatterySlider> _slider;
  Knob _knob;
};

// The slider: a group named "Charge limits" of the two knobs.
class SliderAccessible final : public QAccessibleWidget {
 public:
  // The Grouping role makes the widget a container whose two children are the knobs.
  explicit SliderAccessible(BatterySlider* slider) : QAccessibleWidget(slider, QAccessible::Grouping) {}
  ~SliderAccessible() override {
    // Deletes only the knob interfaces this slider registered; an id never made stays 0 and is
    // skipped.
    for (const QAccessible::Id id : _knobs) {
      if (id) QAccessible::deleteAccessibleInterface(id);
    }
  }
  int childCount() const override { return 2; }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index > 1) return nullptr;
    // Each knob interface is made on first request and kept by id, so the same child comes back
    // each time; the array is mutable because child() is const.
    if (!_knobs[index]) {
      _knobs[index] = QAccessible::registerAccessibleInterface(
          new KnobAccessible(slider(), index == 0 ? Knob::lower : Knob::upper));
    }
    return QAccessible::accessibleInterface(_knobs[index]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < 2; ++i) {
      if (_knobs[i] && QAccessible::accessibleInterface(_knobs[i]) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* focusChild() const override {
    // Points readers at the knob the keyboard moves, and only while the widget has focus.
    if (!slider()->hasFocus()) return nullptr;
    return child(slider()->focusedKnob() == Knob::lower ? 0 : 1);
  }

 private:
  BatterySlider* slider() const { return static_cast<BatterySlider*>(widget()); }
  mutable QAccessible::Id _knobs[2] = {0, 0};
};

// As a factory it answers only for BatterySlider objects and returns null for all others, leaving
// them to other factories.
QAccessibleInterface* accessibleSlider(const QString&, QObject* object) {
  auto* slider = dynamic_cast<BatterySlider*>(object);
  return slider ? new SliderAccessible(slider) : nullptr;
}

}  // namespace

// to_chars without a format writes the shortest text that reads back as the same double. A whole
// number has neither '.' nor 'e', so ".0" is added: 1 becomes "1.0" and 0.85 stays "0.85". An
// exponent form is kept as written, and inf or nan gets nothing added.
std::string shortestDecimal(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

BatterySlider::BatterySlider(QWidget* parent) : QWidget(parent) {
  // Installed once per process, by the first slider made.
  static const bool accessible = [] {
    QAccessible::installFactory(accessibleSlider);
    return true;
  }();
  (void)accessible;
  setAccessibleName(QStringLiteral("Charge limits"));
  // StrongFocus lets both Tab and a click give the slider focus.
  setFocusPolicy(Qt::StrongFocus);
}

// The knob's x is 20 + 200 × value, clamped to 20...220: 0.5 gives 120, and 1.3 would give 280,
// which is held at 220.
double BatterySlider::knobCenter(double value) { return std::clamp(20 + kBodyWidth * value, 20.0, 220.0); }

BatterySlider::HitRect BatterySlider::hitRect(double value) const {
  const double c = knobCenter(value);
  // A 10×50 box centred on the knob and on the view's height, with its edges on half points: value
  // 0.2 in a view 120 high gives x 55.5 and y 35.5.
  return {std::floor(c - 5) + 0.5, std::floor((height() - 50) * 0.5) + 0.5, 10, 50};
}

void BatterySlider::setLowerValue(double value) {
  const bool changed = value != _lowerValue;
  // The value is stored before the push below, so the inner setter sees equal values and does not
  // call back. With lower 0.2 and upper 0.8, setLowerValue(0.9) sets upper to 0.9, whose own check
  // 0.9 > 0.9 fails; the delegate then hears upper 0.9 before lower 0.9.
  _lowerValue = value;
  if (upperValue() < value) setUpperValue(_lowerValue);
  if (changed) update();
  if (changed) announce(Knob::lower, false);
  // The delegate hears every call, even one with an unchanged value; the repaint and the
  // announcement follow only a change.
  if (auto delegate = _delegate) delegate->batterySliderDidChangeLowerValue(*this, _lowerValue);
}

void BatterySlider::setUpperValue(double value) {
  const bool changed = value != _upperValue;
  _upperValue = value;
  // Mirrors setLowerValue: a lower knob above the new value is pulled down to it.
  if (lowerValue() > value) setLowerValue(_upperValue);
  if (changed) update();
  if (changed) announce(Knob::upper, false);
  if (auto delegate = _delegate) delegate->batterySliderDidChangeUpperValue(*this, _upperValue);
}

void BatterySlider::mouseDownAt(double x, double y) {
  if (!_isEnabled) return;
  // The lower knob is tested first, so where the two boxes overlap a press takes the lower knob.
  if (hitRect(lowerValue()).contains(x, y)) {
    // offsetX is the knob centre minus the press x, so the knob keeps its place under the pointer
    // instead of jumping its centre there.
    _draggingInfo = DraggingInfo{DraggingType::lower, knobCenter(lowerValue()) - x};
    Logger::log("Hit lower slider!", kLogType);
  } else if (hitRect(upperValue()).contains(x, y)) {
    _draggingInfo = DraggingInfo{DraggingType::upper, knobCenter(upperValue()) - x};
    Logger::log("Hit upper slider!", kLogType);
  } else {
    // A press outside both knobs starts no drag; the moves and the release that follow then only
    // redraw.
    return;
  }
  // The keyboard goes on with the knob last pressed.
  _focusedKnob = _draggingInfo->type;
  update();
}

void BatterySlider::mouseDraggedAt(double x, double /*y*/) {
  if (!_isEnabled) return;
  updateForClick(x);
}

void BatterySlider::updateForClick(double x) {
  if (!_draggingInfo) return;
  // x plus the grab offset is the knob centre; taking away the 20-point margin and dividing by the
  // 200-point body gives the fraction. Offset 2 at x 98 gives (2 + 98 − 20) / 200 = 0.4, which is
  // then clamped to 0...1.
  double v = (_draggingInfo->offsetX + x - 20) / kBodyWidth;
  v = std::min(v, 1.0);
  if (v <= 0) v = 0;
  Logger::log("Slider value: " + shortestDecimal(v), kLogType);
  // Unlike the keyboard, a drag may push the other knob along through the setter.
  if (_draggingInfo->type == DraggingType::upper) {
    setUpperValue(v);
  } else {
    setLowerValue(v);
  }
  update();
}

void BatterySlider::finishChanging(DraggingType knob) {
  // The local copy of the shared pointer keeps the delegate alive for the call, even if the call
  // replaces it.
  auto delegate = _delegate;
  if (!delegate) return;
  if (knob == DraggingType::lower) {
    delegate->batterySliderDidFinishChangingLowerValue(*this, lowerValue());
  } else {
    delegate->batterySliderDidFinishChangingUpperValue(*this, upperValue());
  }
}

void BatterySlider::mouseUp() {
  // Only a release that ends a drag reports a finished value.
  if (_draggingInfo) finishChanging(_draggingInfo->type);
  _draggingInfo.reset();
  update();
}

std::pair<double, double> BatterySlider::keyboardRange(DraggingType knob) const {
  // Values a caller set may lie outside 0...1 or cross: the range then
  // shrinks to the other knob.
  if (knob == DraggingType::lower) return {std::min(0.0, upperValue()), upperValue()};
  return {lowerValue(), std::max(1.0, lowerValue())};
}

void BatterySlider::moveKnob(DraggingType knob, double value) {
  // Ignored during a mouse drag, so keyboard or reader input cannot fight the drag.
  if (!_isEnabled || _draggingInfo || !std::isfinite(value)) return;
  const auto [lowest, highest] = keyboardRange(knob);
  // Clamping inside the other knob's value means the setter below never pushes the other knob.
  value = std::min(std::max(value, lowest), highest);
  if (value == (knob == DraggingType::lower ? lowerValue() : upperValue())) return;
  if (knob == DraggingType::lower) {
    setLowerValue(value);
  } else {
    setUpperValue(value);
  }
  // Each accepted keyboard or reader step is reported as a finished change at once.
  finishChanging(knob);
}

void BatterySlider::keyPressEvent(QKeyEvent* event) {
  const auto [lowest, highest] = keyboardRange(_focusedKnob);
  // Steps start from the knob's rounded percent, so a value between whole percents lands on one:
  // with now at 57, Up gives 0.58 and Page Down 0.47.
  const double now = kalvento_limits::roundedPercent(_focusedKnob == DraggingType::lower ? _lowerValue : _upperValue);
  double value = 0;
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down: value = (now - 1) / 100; break;
    case Qt::Key_Right:
    case Qt::Key_Up: value = (now + 1) / 100; break;
    case Qt::Key_PageDown: value = (now - 10) / 100; break;
    case Qt::Key_PageUp: value = (now + 10) / 100; break;
    case Qt::Key_Home: value = lowest; break;
    case Qt::Key_End: value = highest; break;
    // Other keys, Tab among them, are left to QWidget's handling.
    default: return QWidget::keyPressEvent(event);
  }
  event->accept();
  // Keyboard use turns the focus ring on, even when the step changes nothing.
  _showsFocus = true;
  update();
  moveKnob(_focusedKnob, value);
}

void BatterySlider::focusKnob(DraggingType knob) {
  _focusedKnob = knob;
  update();
  announce(knob, true);
}

void BatterySlider::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Tab from outside enters at the lower knob and Shift-Tab at the upper one; other reasons keep
  // the knob last used.
  if (event->reason() == Qt::TabFocusReason) _focusedKnob = DraggingType::lower;
  if (event->reason() == Qt::BacktabFocusReason) _focusedKnob = DraggingType::upper;
  // A click gives focus without showing the ring.
  _showsFocus = event->reason() != Qt::MouseFocusReason;
  focusKnob(_focusedKnob);
}

void BatterySlider::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // Only a repaint: showsFocusRing needs hasFocus, so the ring disappears.
  update();
}

// Tab goes from the lower knob to the upper one, Shift-Tab back.
bool BatterySlider::focusNextPrevChild(bool next) {
  _showsFocus = true;
  // Returning true keeps the focus in the slider while it moves between knobs; from the last knob
  // in that direction, Qt moves the focus on.
  if (hasFocus() && next && _focusedKnob == DraggingType::lower) {
    focusKnob(DraggingType::upper);
    return true;
  }
  if (hasFocus() && !next && _focusedKnob == DraggingType::upper) {
    focusKnob(DraggingType::lower);
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

void BatterySlider::announce(DraggingType knob, bool focus) {
  // Nothing is built or sent when no assistive technology is active.
  if (!QAccessible::isActive()) return;
  QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(this);
  QAccessibleInterface* child = slider ? slider->child(knob == DraggingType::lower ? 0 : 1) : nullptr;
  if (!child) return;
  if (focus) {
    // Sends a knob's focus event only while the widget really holds focus.
    if (!hasFocus()) return;
    QAccessibleEvent event(child, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  } else {
    const double value = knob == DraggingType::lower ? _lowerValue : _upperValue;
    QAccessibleValueChangeEvent event(child, QVariant::fromValue(kalvento_limits::roundedPercent(value)));
    QAccessible::updateAccessibility(&event);
  }
}

void BatterySlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  _showsFocus = false;
  // Qt's y grows downward; height − y turns it into the y-up coordinates the hit rectangles use.
  mouseDownAt(event->position().x(), height() - event->position().y());
}

void BatterySlider::mouseMoveEvent(QMouseEvent* event) {
  // Moves without the left button held are ignored.
  if (!(event->buttons() & Qt::LeftButton)) return;
  mouseDraggedAt(event->position().x(), height() - event->position().y());
}

void BatterySlider::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  mouseUp();
}

void BatterySlider::paintEvent(QPaintEvent* /*event*/) {
  const double ratio = devicePixelRatioF();
  const QColor ring = palette().color(QPalette::Highlight);
  // Look gathers everything the picture depends on, including the ring colour and which knob wears
  // the ring.
  const Look look{size(),
                  ratio,
                  _lowerValue,
                  _upperValue,
                  QNHelper::isDarkMode(),
                  highlighted(DraggingType::lower),
                  highlighted(DraggingType::upper),
                  _isEnabled,
                  showsFocusRing() ? static_cast<int>(_focusedKnob) : -1,
                  ring.rgba()};
  // Draws again only when the look changed or no picture exists yet; otherwise the cached picture
  // is copied.
  if (look != _drawnLook || _picture.isNull()) {
    // The design frame is centred in the view's height, as the hit boxes
    // are, so a view taller than the design leaves room for the knobs' labels.
    _picture = QImage(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)),
                      QImage::Format_ARGB32_Premultiplied);
    _picture.fill(Qt::transparent);
    {
      platform::appkit::drawing::Canvas canvas(_picture, ratio);
      // The style kit calls take no canvas; they draw on the one made current here, until the
      // braces close.
      platform::appkit::drawing::Canvas::Current current(canvas);
      // Frame y is floor((height − 120) / 2), so a view 160 high draws from 20.
      const BatterySliderStyleKit::Rect frame{0, std::floor((height() - kDesignHeight) / 2), kDesignWidth,
                                              kDesignHeight};
      const auto resizing = BatterySliderStyleKit::ResizingBehavior::aspectFill;
      BatterySliderStyleKit::drawBatterySliderWithFrame(frame, resizing, _lowerValue, _upperValue, look.dark,
                                                        look.lowerHighlighted, look.upperHighlighted, !_isEnabled);
      if (look.ringKnob >= 0) {
        const bool lower = _focusedKnob == DraggingType::lower;
        BatterySliderStyleKit::drawFocusRingWithFrame(
            frame, resizing, lower ? _lowerValue : _upperValue,
            lower ? BatterySliderStyleKit::Knob::lower : BatterySliderStyleKit::Knob::upper,
            {ring.redF(), ring.greenF(), ring.blueF(), ring.alphaF()});
      }
    }
    // With its ratio set, the device-pixel picture is painted at the widget's logical size.
    _picture.setDevicePixelRatio(ratio);
    _drawnLook = look;
  }
  QPainter painter(this);
  platform::appkit::drawing::paintPicture(painter, _picture);
}
