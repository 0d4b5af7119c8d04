// The two-knob charge-limit slider: a horizontal battery whose left knob is
// the lower limit and right knob the upper limit, both fractions 0...1.
// While a knob is dragged every new value goes to the delegate; on release
// the final value of the dragged knob goes there once. The y axis points up
// (origin bottom left), as the geometry below is written.
//
// isEnabled is a field of its own, never QWidget's enabled state: Qt drops
// the release of a widget disabled during a press, and the chosen limit
// would be lost.
//
// Without a mouse: each knob is a stop of the keyboard focus (Tab goes from
// the lower to the upper one); the arrow keys move the knob with the focus
// by 1 %, Page Up and Page Down by 10 %, Home and End to the ends, each
// step reported as a change and a finished change. Screen readers find
// the knobs as two sliders, "Lower limit" and "Upper limit", in percent,
// whose value they can read and set.
//
// Threads: main thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>

#include <string>

class BatterySlider;

// The shortest decimal that reads back as the same double, with ".0" for a
// whole number (0.85, 1.0): how the log lines write values.
std::string shortestDecimal(double value);

// All four reports are optional: the defaults do nothing.
class BatterySliderDelegate {
 public:
  virtual ~BatterySliderDelegate() = default;
  virtual void batterySliderDidChangeLowerValue(BatterySlider& /*slider*/, double /*value*/) {}
  virtual void batterySliderDidChangeUpperValue(BatterySlider& /*slider*/, double /*value*/) {}
  virtual void batterySliderDidFinishChangingLowerValue(BatterySlider& /*slider*/, double /*value*/) {}
  virtual void batterySliderDidFinishChangingUpperValue(BatterySlider& /*slider*/, double /*value*/) {}
};

class BatterySlider : public QWidget {
 public:
  enum class DraggingType { lower, upper };
  struct DraggingInfo {
    DraggingType type;
    double offsetX;
  };
  struct HitRect {
    double x, y, width, height;
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  };

  static constexpr double kBodyWidth = 200;
  static constexpr double kDesignWidth = 240;
  static constexpr double kDesignHeight = 120;

  explicit BatterySlider(QWidget* parent = nullptr);

  double lowerValue() const { return _lowerValue; }
  double upperValue() const { return _upperValue; }
  void setLowerValue(double value);
  void setUpperValue(double value);

  // Held strongly: the slider keeps its delegate alive.
  std::shared_ptr<BatterySliderDelegate> delegate() const { return _delegate; }
  void setDelegate(std::shared_ptr<BatterySliderDelegate> delegate) { _delegate = std::move(delegate); }

  // A change redraws the slider.
  bool isEnabled() const { return _isEnabled; }
  void setIsEnabled(bool enabled) {
    if (enabled == _isEnabled) return;
    _isEnabled = enabled;
    update();
  }

  const std::optional<DraggingInfo>& draggingInfo() const { return _draggingInfo; }

  // The knob's hit rectangle for `value` in view coordinates (y up).
  HitRect hitRect(double value) const;
  // The drag step at a point in view coordinates; only x counts.
  void updateForClick(double x);

  // Presses, drags and releases at view points (y up); the mouse events
  // come here.
  void mouseDownAt(double x, double y);
  void mouseDraggedAt(double x, double y);
  void mouseUp();

  // The knob the keyboard moves.
  DraggingType focusedKnob() const { return _focusedKnob; }
  // Moves a knob as the keyboard does: the change, then its end.
  void moveKnob(DraggingType knob, double value);

  QSize sizeHint() const override { return {static_cast<int>(kDesignWidth), static_cast<int>(kDesignHeight)}; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  static double knobCenter(double value);
  void finishChanging(DraggingType knob);
  // Drawn pressed: the knob dragged, else the knob the keyboard moves
  // (once the keyboard is in use: not after a drag by the mouse).
  bool highlighted(DraggingType knob) const {
    return _draggingInfo ? _draggingInfo->type == knob : _showsFocus && hasFocus() && _focusedKnob == knob;
  }
  void focusKnob(DraggingType knob);
  // Tells screen readers that a knob's value or the focus changed.
  void announce(DraggingType knob, bool focus);

  double _upperValue = 0.8;
  double _lowerValue = 0.2;
  std::optional<DraggingInfo> _draggingInfo;
  std::shared_ptr<BatterySliderDelegate> _delegate;
  bool _isEnabled = true;
  DraggingType _focusedKnob = DraggingType::lower;
  bool _showsFocus = false;

  // The last picture and what it shows: a repaint that shows the same (the
  // popover opening, a repaint of something under or over the slider)
  // copies it instead of drawing it again.
  struct Look {
    QSize size;
    double ratio = 0;
    double lower = -1, upper = -1;
    bool dark = false, lowerHighlighted = false, upperHighlighted = false, enabled = false;
    bool operator==(const Look&) const = default;
  };
  Look _drawnLook;
  QImage _picture;
};
