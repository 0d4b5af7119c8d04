// The charge-control pane of the popover: the limit slider, the buttons
// that stop charging, charge to the limit, charge to full and disconnect or
// reconnect the adapter, and the on/off switch of charge control (which
// lives in the main view and reaches this presenter through it). The view
// only moves values; the presenter commands the controller, stores the
// limits and the switch, and builds the props the view shows.
//
// Threads: main thread only.
#pragma once

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>

#include "Kalvento/AppContext.h"
#include "Kalvento/UI/MainView/BatterySlider.h"

class ChargingController;
class PowerSourceInfoProvider;

struct ChargeControlViewProps {
  bool stopChargingBtnEnabled = false;
  bool disconnectACPowerBtnEnabled = false;
  bool chargeToLimitBtnEnabled = false;
  std::string chargeToLimitBtnText;
  bool chargeToFullBtnEnabled = false;
  bool batterySliderEnabled = false;
  double batterySliderLowerLimit = 0;
  double batterySliderUpperLimit = 0;
  std::string disconnectACPowerBtnText;
  bool chargeControlSwitchEnabled = false;
  bool operator==(const ChargeControlViewProps&) const = default;
};

class ChargeControlViewPresenter {
 public:
  virtual ~ChargeControlViewPresenter() = default;
  virtual void onDisconnectACPower() = 0;
  virtual void onStopCharging() = 0;
  virtual void onChargeToLimit() = 0;
  virtual void onChargeToFull() = 0;
  virtual void onLowerLimitChanged(double value) = 0;
  virtual void onUpperLimitChanged(double value) = 0;
  virtual void onLowerLimitChangeFinished(double value) = 0;
  virtual void onUpperLimitChangeFinished(double value) = 0;
  virtual void onChargeControlSwitchChanged(bool isOn) = 0;
};

class ChargeControlViewComponent {
 public:
  virtual ~ChargeControlViewComponent() = default;
  virtual std::shared_ptr<ChargeControlViewPresenter> presenter() const = 0;
  virtual void setPresenter(std::shared_ptr<ChargeControlViewPresenter> presenter) = 0;
  virtual void update(const ChargeControlViewProps& props) = 0;
};

// The on/off switch: a check box drawn as a sliding switch, so screen
// readers know it as one that is on or off.
class OnOffSwitch : public QCheckBox {
 public:
  explicit OnOffSwitch(const QString& accessibleName, QWidget* parent = nullptr);
  // Shows the state without reporting a change; animated slides the knob.
  void setOn(bool on, bool animated);
  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  double _knob = 0;  // 0 off ... 1 on, for the slide
};

class ChargeControlViewController final : public ChargeControlViewComponent, public BatterySliderDelegate {
 public:
  ChargeControlViewController() = default;

  // The pane's view inside the main view: its outlets are found under it by
  // object name (a missing one ends the program), and the switch is the
  // main view's. Then viewDidLoad.
  void connect(QWidget* view, OnOffSwitch* chargeControlEnabledSwitch);
  bool isViewLoaded() const { return _view != nullptr; }
  QWidget* view() const { return _view; }
  double viewHeight() const { return _view ? _view->height() : 0; }

  std::shared_ptr<ChargeControlViewPresenter> presenter() const override { return _presenter; }
  void setPresenter(std::shared_ptr<ChargeControlViewPresenter> presenter) override {
    _presenter = std::move(presenter);
  }
  void update(const ChargeControlViewProps& props) override;

  void onDisconnectACPowerClicked();
  void onStopChargingClicked();
  void onChargeToLimitClicked();
  void onChargeToFullClicked();

  void batterySliderDidChangeLowerValue(BatterySlider& slider, double value) override;
  void batterySliderDidChangeUpperValue(BatterySlider& slider, double value) override;
  void batterySliderDidFinishChangingLowerValue(BatterySlider& slider, double value) override;
  void batterySliderDidFinishChangingUpperValue(BatterySlider& slider, double value) override;

  BatterySlider* batterySlider() const { return _batterySlider; }
  QPushButton* stopChargingBtn() const { return _stopChargingBtn; }
  QPushButton* disconnectACPowerBtn() const { return _disconnectACPowerBtn; }
  QPushButton* chargeToLimitBtn() const { return _chargeToLimitBtn; }
  QPushButton* chargeToFullBtn() const { return _chargeToFullBtn; }
  OnOffSwitch* chargeControlEnabledSwitch() const { return _chargeControlEnabledSwitch; }

 private:
  void viewDidLoad();

  QPointer<QWidget> _view;
  QPointer<BatterySlider> _batterySlider;
  QPointer<QPushButton> _stopChargingBtn;
  QPointer<QPushButton> _disconnectACPowerBtn;
  QPointer<QPushButton> _chargeToLimitBtn;
  QPointer<QPushButton> _chargeToFullBtn;
  QPointer<OnOffSwitch> _chargeControlEnabledSwitch;
  std::shared_ptr<ChargeControlViewPresenter> _presenter;
  // While the view shows the controller's own limits, the slider's reports
  // are not sent back to the controller: the pair passing through the
  // slider on its way (one knob pushing the other) was never chosen.
  bool _showingProps = false;
};

class ChargeControlViewPresenterImp final : public ChargeControlViewPresenter,
                                            public std::enable_shared_from_this<ChargeControlViewPresenterImp> {
 public:
  // Sets itself as the view's presenter (when there is a view) and updates.
  static std::shared_ptr<ChargeControlViewPresenterImp> create(
      std::shared_ptr<ChargeControlViewComponent> view,
      std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
      std::shared_ptr<ChargingController> chargingController, const AppContext& context);

  static ChargeControlViewProps props(const ChargingController& controller);
  void update();

  void onDisconnectACPower() override;
  void onStopCharging() override;
  void onChargeToLimit() override;
  void onChargeToFull() override;
  void onLowerLimitChanged(double value) override;
  void onUpperLimitChanged(double value) override;
  void onLowerLimitChangeFinished(double value) override;
  void onUpperLimitChangeFinished(double value) override;
  void onChargeControlSwitchChanged(bool isOn) override;

  bool installPromptPending() const { return _installPromptPending; }

 private:
  ChargeControlViewPresenterImp(std::shared_ptr<ChargeControlViewComponent> view,
                                std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                std::shared_ptr<ChargingController> chargingController, const AppContext& context);
  void limitReleased(bool lower, double value);
  // A "User" event through the context's tracker, when it has one.
  void track(const std::string& action, const std::string& name, std::optional<float> value = std::nullopt);
  void showInstallPrompt();

  // Held weakly: the view holds its presenter, and both live for the run.
  std::weak_ptr<ChargeControlViewComponent> _chargeControlViewComponent;
  std::shared_ptr<PowerSourceInfoProvider> _powerSourceInfoProvider;
  std::shared_ptr<ChargingController> _chargingController;
  const AppContext& _context;
  bool _installPromptPending = false;
};
