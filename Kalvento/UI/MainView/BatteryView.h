// The battery pane of the popover: level with a level indicator, the three
// capacities, health, cycles, condition, temperature, power, remaining time
// and the power source with a picture. The presenter turns the battery facts
// and a few controller properties into one record of texts; the view copies
// them into its controls.
//
// Threads: main thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "Kalvento/AppContext.h"
#include "Kalvento/PowerSourceInfoTemperatureUnit.h"

class ChargingController;
class PowerSourceInfoProvider;

struct BatteryViewProps {
  std::string batteryLevelLabelText;
  long batteryLevelIndicatorValue = 0;
  double batteryLevelIndicatorWarningValue = 0;
  std::string batteryCurrentChargeLabelText;
  std::string batteryFullChargeCapacityLabelText;
  std::string batteryDesignCapacityLabelText;
  std::string batteryHealthLabelText;
  std::string batteryHealthLabelToolTip;
  std::string batteryCycleCountLabelText;
  std::string batteryStatusLabelText;
  std::string batteryTemperatureLabelText;
  std::string batteryChargingTitleLabelText;
  std::string batteryChargingPowerValueLabelText;
  std::string batteryRemainingTimeTitleLabelText;
  std::string batteryRemainingTimeValueLabelText;
  std::string powerSourceLabelText;
  std::string powerSourceImageName;
  long powerSourceImageBatteryLevel = 0;
  bool operator==(const BatteryViewProps&) const = default;
};

class BatteryViewPresenter {
 public:
  virtual ~BatteryViewPresenter() = default;
};

class BatteryViewComponent {
 public:
  virtual ~BatteryViewComponent() = default;
  virtual std::shared_ptr<BatteryViewPresenter> presenter() const = 0;
  virtual void setPresenter(std::shared_ptr<BatteryViewPresenter> presenter) = 0;
  virtual void update(const BatteryViewProps& props) = 0;
};

// A horizontal level bar from 0 to 100: green above the warning value,
// yellow at or below it, red at or below 10. Drawn by itself; a progress
// bar underneath, so screen readers read it as one with the level as its
// value.
class LevelIndicator : public QProgressBar {
 public:
  explicit LevelIndicator(QWidget* parent = nullptr);
  void setValue(long value);
  long value() const { return _value; }
  void setWarningValue(double value);
  double warningValue() const { return _warningValue; }
  // What a screen reader reads ("80%").
  void setStringValue(const QString& text);
  QSize sizeHint() const override { return {120, 10}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  long _value = 0;
  double _warningValue = 20;
};

// A value label that draws the single horizontal line segment "⎯" itself:
// the fonts of a plain Linux desktop have no glyph for it. The text stays,
// so a screen reader reads it.
class ValueLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class BatteryViewController final : public BatteryViewComponent {
 public:
  // The pane's view inside the main view; outlets by object name.
  void connect(QWidget* view);
  bool isViewLoaded() const { return _view != nullptr; }
  QWidget* view() const { return _view; }

  std::shared_ptr<BatteryViewPresenter> presenter() const override { return _presenter; }
  void setPresenter(std::shared_ptr<BatteryViewPresenter> presenter) override { _presenter = std::move(presenter); }
  void update(const BatteryViewProps& props) override;

  QLabel* label(const char* name) const;
  LevelIndicator* batteryLevelIndicator() const { return _batteryLevelIndicator; }
  QLabel* powerSourceImage() const { return _powerSourceImage; }
  // The name of the picture the power-source image shows ("" for none).
  const std::string& powerSourceImageName() const { return _shownImage; }

 private:
  void showPicture(const BatteryViewProps& props);
  // Draws the picture shown, in the text colour of the palette.
  void drawPicture();

  QPointer<QWidget> _view;
  QPointer<LevelIndicator> _batteryLevelIndicator;
  QPointer<QLabel> _powerSourceImage;
  std::shared_ptr<BatteryViewPresenter> _presenter;
  std::string _shownImage;
  long _shownLevel = -2;
};

class BatteryViewPresenterImp final : public BatteryViewPresenter {
 public:
  BatteryViewPresenterImp(std::shared_ptr<BatteryViewComponent> view,
                          std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                          std::shared_ptr<ChargingController> chargingController, const AppContext& context);
  static BatteryViewProps props(const PowerSourceInfoProvider& provider, const ChargingController& controller,
                                PowerSourceInfoTemperatureUnit temperatureUnit);
  void update();

  // Texts of the pane's algorithms, for their tests.
  static std::string healthText(std::optional<long> maxCapacity, std::optional<long> designCapacity);

 private:
  std::weak_ptr<BatteryViewComponent> _batteryViewComponent;
  std::shared_ptr<PowerSourceInfoProvider> _powerSourceInfoProvider;
  std::shared_ptr<ChargingController> _chargingController;
  const AppContext& _context;
};
