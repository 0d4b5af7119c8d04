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
// by 1 %, Page Up and Page Down by 10 %, Home and End to the ends of its
// range, each step reported as a change and a finished change. The keyboard
// moves only that knob: the lower one from 0 up to the upper one, the upper
// one from the lower one up to 1 (they may meet; a knob never pushes the
// other, as a drag may). The focused knob carries a ring in the palette's
// highlight colour. Screen readers find the knobs as two sliders, "Lower
// limit" and "Upper limit", in percent, whose value they can read and set
// within the same ranges.
//
// Threads: main thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>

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
  // Moves a knob as the keyboard does, within its range (above): the
  // change, then its end; nothing when the value stays.
  void moveKnob(DraggingType knob, double value);
  // The values the keyboard can give `knob`.
  std::pair<double, double> keyboardRange(DraggingType knob) const;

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
    return _draggingInfo ? _draggingInfo->type == knob : showsFocusRing() && _focusedKnob == knob;
  }
  bool showsFocusRing() const { return !_draggingInfo && _showsFocus && hasFocus(); }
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
    int ringKnob = -1;  // the knob with the focus ring, -1 for none
    QRgb ring = 0;
    bool operator==(const Look&) const = default;
  };
  Look _drawnLook;
  QImage _picture;
};
