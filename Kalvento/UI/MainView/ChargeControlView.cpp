/*
 * Drives the charge-control pane: a drawn on/off switch, four action buttons and a two-knob limit
 * slider. The view controller forwards clicks and slider moves to the presenter. It copies the
 * props the presenter builds from the charging controller back into its controls, and
 * _showingProps keeps those copies from being sent back as user moves. The presenter turns actions
 * into controller calls and tracks them. It saves released limits to the settings and offers the
 * helper install when charge control is switched on without it.
 */
#include "Kalvento/UI/MainView/ChargeControlView.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "Kalvento/ChargingController.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/Tracker.h"
#include "Kalvento/utilities/Alerts.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/localized.h"
#include "qn-utilities/QNHelper.h"

using platform::bundle::localizedFormat;
using platform::bundle::localizedString;

// --- the switch ---------------------------------------------------------------

OnOffSwitch::OnOffSwitch(const QString& accessibleName, QWidget* parent) : QCheckBox(parent) {
  // A user toggle moves the knob at once; setOn, which blocks this signal, slides it instead.
  setAccessibleName(accessibleName);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  QObject::connect(this, &QCheckBox::toggled, this, [this](bool on) {
    _knob = on ? 1 : 0;
    update();
  });
}

// The blocker keeps a programmatic change from emitting toggled, so the handler above does not
// jump the knob past the slide. The slide starts wherever the knob is, possibly mid-way through an
// earlier slide. It runs 150 ms and deletes itself when it stops.
void OnOffSwitch::setOn(bool on, bool animated) {
  if (isChecked() == on) return;
  const QSignalBlocker blocker(this);
  setChecked(on);
  if (!animated) {
    _knob = on ? 1 : 0;
    update();
    return;
  }
  auto* slide = new QVariantAnimation(this);
  slide->setDuration(150);
  slide->setStartValue(_knob);
  slide->setEndValue(on ? 1.0 : 0.0);
  QObject::connect(slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _knob = value.toDouble();
    update();
  });
  slide->start(QAbstractAnimation::DeleteWhenStopped);
}

// The track colour blends from the palette's Mid to Highlight by the knob position, half and half
// at 0.5. The knob is 4 pixels shorter than the track and moves between 2-pixel margins. E.g. a 38
// by 20 track gives a 16-pixel knob whose left edge travels 18 pixels.
void OnOffSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double radius = track.height() / 2;
  QColor off = palette().color(QPalette::Mid);
  QColor on = palette().color(QPalette::Highlight);
  QColor fill = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * _knob,
                                 off.greenF() + (on.greenF() - off.greenF()) * _knob,
                                 off.blueF() + (on.blueF() - off.blueF()) * _knob);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, radius, radius);
  const double d = track.height() - 4;
  const double x = track.left() + 2 + (track.width() - 4 - d) * _knob;
  painter.setBrush(Qt::white);
  painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  painter.drawEllipse(QRectF(x, track.top() + 2, d, d));
  if (hasFocus()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
  }
}

// --- the view ------------------------------------------------------------------

namespace {

using platform::appkit::requireOutlet;

std::string valueLine(const char* text, double value) { return text + shortestDecimal(value); }

}  // namespace

// The switch is handed in rather than found by name, so a missing one is reported here. The clicks
// use the view as context, so they stop once the view is destroyed. viewDidLoad runs last because
// it needs the slider.
void ChargeControlViewController::connect(QWidget* view, OnOffSwitch* chargeControlEnabledSwitch) {
  _view = view;
  _batterySlider = requireOutlet<BatterySlider>(view, "batterySlider");
  _stopChargingBtn = requireOutlet<QPushButton>(view, "stopChargingBtn");
  _disconnectACPowerBtn = requireOutlet<QPushButton>(view, "disconnectACPowerBtn");
  _chargeToLimitBtn = requireOutlet<QPushButton>(view, "chargeToLimitBtn");
  _chargeToFullBtn = requireOutlet<QPushButton>(view, "chargeToFullBtn");
  if (!chargeControlEnabledSwitch) platform::appkit::interfaceError("Missing outlet \"chargeControlEnabledSwitch\"");
  _chargeControlEnabledSwitch = chargeControlEnabledSwitch;
  QObject::connect(_stopChargingBtn, &QPushButton::clicked, view, [this] { onStopChargingClicked(); });
  QObject::connect(_disconnectACPowerBtn, &QPushButton::clicked, view, [this] { onDisconnectACPowerClicked(); });
  QObject::connect(_chargeToLimitBtn, &QPushButton::clicked, view, [this] { onChargeToLimitClicked(); });
  QObject::connect(_chargeToFullBtn, &QPushButton::clicked, view, [this] { onChargeToFullClicked(); });
  viewDidLoad();
}

// The aliasing constructor with an empty owner gives a pointer to this with no control block, so
// nothing is deleted when the slider drops it.
void ChargeControlViewController::viewDidLoad() {
  // The slider's reference to its delegate does not own the pane: the pane
  // owns the slider's view.
  _batterySlider->setDelegate(std::shared_ptr<BatterySliderDelegate>(std::shared_ptr<void>(), this));
}

void ChargeControlViewController::onDisconnectACPowerClicked() {
  Logger::log("disconnect power clicked", "INFO");
  if (_presenter) _presenter->onDisconnectACPower();
}

void ChargeControlViewController::onStopChargingClicked() {
  Logger::log("stop charging clicked", "INFO");
  if (_presenter) _presenter->onStopCharging();
}

void ChargeControlViewController::onChargeToLimitClicked() {
  Logger::log("charge to limit clicked", "INFO");
  if (_presenter) _presenter->onChargeToLimit();
}

void ChargeControlViewController::onChargeToFullClicked() {
  Logger::log("charge to full clicked", "INFO");
  if (_presenter) _presenter->onChargeToFull();
}

// Live moves set the controller's limit at each step. They are skipped while update sets the
// slider from props, because forwarding them would only echo the controller's own values.
void ChargeControlViewController::batterySliderDidChangeLowerValue(BatterySlider&, double value) {
  Logger::log(valueLine("Slider continous lower: ", value), "BATTERY_SLIDER_DEBUG");
  if (_presenter && !_showingProps) _presenter->onLowerLimitChanged(value);
}

void ChargeControlViewController::batterySliderDidChangeUpperValue(BatterySlider&, double value) {
  Logger::log(valueLine("Slider continous upper: ", value), "BATTERY_SLIDER_DEBUG");
  if (_presenter && !_showingProps) _presenter->onUpperLimitChanged(value);
}

// Finished moves skip the _showingProps check and each reach limitReleased through the presenter.
void ChargeControlViewController::batterySliderDidFinishChangingLowerValue(BatterySlider&, double value) {
  Logger::log(valueLine("Slider finished lower: ", value), "BATTERY_SLIDER");
  if (_presenter) _presenter->onLowerLimitChangeFinished(value);
}

void ChargeControlViewController::batterySliderDidFinishChangingUpperValue(BatterySlider&, double value) {
  Logger::log(valueLine("Slider finished upper: ", value), "BATTERY_SLIDER");
  if (_presenter) _presenter->onUpperLimitChangeFinished(value);
}

void ChargeControlViewController::update(const ChargeControlViewProps& props) {
  if (!isViewLoaded()) return;
  _disconnectACPowerBtn->setText(QString::fromStdString(props.disconnectACPowerBtnText));
  _disconnectACPowerBtn->setAccessibleName(_disconnectACPowerBtn->text());
  {
    // Shown as the controller holds them; a knob pushed by the other on the
    // way shows nothing new, so the order only keeps them from crossing.
    _showingProps = true;
    // E.g. knobs at 0.2 and 0.6 moving to 0.7 and 0.9: the new lower value is above the current
    // upper, so upper moves first. In every other case lower moves first, which keeps it from
    // passing an upper that is about to fall.
    if (props.batterySliderLowerLimit > _batterySlider->upperValue()) {
      _batterySlider->setUpperValue(props.batterySliderUpperLimit);
      _batterySlider->setLowerValue(props.batterySliderLowerLimit);
    } else {
      _batterySlider->setLowerValue(props.batterySliderLowerLimit);
      _batterySlider->setUpperValue(props.batterySliderUpperLimit);
    }
    _showingProps = false;
  }
  _stopChargingBtn->setEnabled(props.stopChargingBtnEnabled);
  _disconnectACPowerBtn->setEnabled(props.disconnectACPowerBtnEnabled);
  _chargeToLimitBtn->setEnabled(props.chargeToLimitBtnEnabled);
  _chargeToLimitBtn->setText(QString::fromStdString(props.chargeToLimitBtnText));
  _chargeToLimitBtn->setAccessibleName(_chargeToLimitBtn->text());
  _chargeToFullBtn->setEnabled(props.chargeToFullBtnEnabled);
  // The slider draws itself again when what it shows changes.
  _batterySlider->setIsEnabled(props.batterySliderEnabled);
  // setOn blocks toggled, so this change emits no toggle signal.
  _chargeControlEnabledSwitch->setOn(props.chargeControlSwitchEnabled, true);
}

// --- the presenter -------------------------------------------------------------

ChargeControlViewPresenterImp::ChargeControlViewPresenterImp(
    std::shared_ptr<ChargeControlViewComponent> view, std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
    std::shared_ptr<ChargingController> chargingController, const AppContext& context)
    : _chargeControlViewComponent(view),
      _powerSourceInfoProvider(std::move(powerSourceInfoProvider)),
      _chargingController(std::move(chargingController)),
      _context(context) {}

// The presenter is created inside a shared_ptr, which shared_from_this in
// onChargeControlSwitchChanged needs. The view gets the presenter before the first update.
std::shared_ptr<ChargeControlViewPresenterImp> ChargeControlViewPresenterImp::create(
    std::shared_ptr<ChargeControlViewComponent> view, std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
    std::shared_ptr<ChargingController> chargingController, const AppContext& context) {
  std::shared_ptr<ChargeControlViewPresenterImp> presenter(new ChargeControlViewPresenterImp(
      view, std::move(powerSourceInfoProvider), std::move(chargingController), context));
  if (view) view->setPresenter(presenter);
  presenter->update();
  return presenter;
}

// The controller holds the limits as fractions, but the button texts show whole percents, e.g.
// "Charge to 80%". The disconnect button reads "Stop Discharging" while the adapter can be
// reconnected. Otherwise it names the lower or upper limit, as the stop-discharging mode says.
ChargeControlViewProps ChargeControlViewPresenterImp::props(const ChargingController& c) {
  ChargeControlViewProps props;
  const long upper = kalvento_limits::roundedPercent(c.upperChargingLimit());
  const long lower = kalvento_limits::roundedPercent(c.lowerChargingLimit());
  props.stopChargingBtnEnabled = c.canStopCharging();
  props.disconnectACPowerBtnEnabled = c.canReconnectPowerAdapter() || c.canDisconnectPowerAdapter();
  props.chargeToLimitBtnEnabled = c.canChargeToLimit();
  props.chargeToLimitBtnText = localizedFormat(localizedString("Charge to %d%%"), upper);
  props.chargeToFullBtnEnabled = c.canChargeToFull();
  props.batterySliderEnabled = c.isReady() && c.supportsChargeControl() && c.enabled();
  props.batterySliderLowerLimit = c.lowerChargingLimit();
  props.batterySliderUpperLimit = c.upperChargingLimit();
  if (c.canReconnectPowerAdapter()) {
    props.disconnectACPowerBtnText = localizedString("Stop Discharging");
  } else {
    const bool atLower = c.stopDischargingCondition() == StopDischargingMode::atLowerLimit;
    props.disconnectACPowerBtnText = localizedFormat(localizedString("Discharge to %d%%"), atLower ? lower : upper);
  }
  props.chargeControlSwitchEnabled = c.enabled() && c.isReady();
  return props;
}

void ChargeControlViewPresenterImp::update() {
  const ChargeControlViewProps shown = props(*_chargingController);
  if (auto view = _chargeControlViewComponent.lock()) view->update(shown);
}

// Events are dropped when the context has no tracker.
void ChargeControlViewPresenterImp::track(const std::string& action, const std::string& name,
                                          std::optional<float> value) {
  if (_context.tracker) _context.tracker->trackUserEvent(action, name, value);
}

// Reconnecting wins whenever it is possible. Discharging in clamshell mode without sleep
// prevention asks the user first, unless they opted out of the question; a false answer cancels.
void ChargeControlViewPresenterImp::onDisconnectACPower() {
  if (_chargingController->canReconnectPowerAdapter()) {
    track("User - Clicked", "Reconnect Power");
    _chargingController->stopDischarging();
    return;
  }
  if (!_chargingController->canDisconnectPowerAdapter()) return;
  if (_chargingController->isClamshellMode() && !_chargingController->preventSystemSleepWhileDischarging() &&
      !_context.defaults->dontAskToPreventSleepWhenDischarging()) {
    if (!askUserToPreventSleepWhileDischarging(*_context.defaults)) return;
  }
  track("User - Clicked", "Disconnect Power");
  _chargingController->startDischarging();
}

void ChargeControlViewPresenterImp::onStopCharging() {
  track("User - Clicked", "Stopp Charging");
  _chargingController->stopCharging();
}

void ChargeControlViewPresenterImp::onChargeToLimit() {
  track("User - Clicked", "Charge to Limit");
  _chargingController->chargeToLimit();
}

void ChargeControlViewPresenterImp::onChargeToFull() {
  track("User - Clicked", "Charge to Full");
  _chargingController->chargeToFull();
}

void ChargeControlViewPresenterImp::onLowerLimitChanged(double value) {
  _chargingController->setLowerChargingLimit(value);
}

void ChargeControlViewPresenterImp::onUpperLimitChanged(double value) {
  _chargingController->setUpperChargingLimit(value);
}

void ChargeControlViewPresenterImp::onLowerLimitChangeFinished(double value) { limitReleased(true, value); }

void ChargeControlViewPresenterImp::onUpperLimitChangeFinished(double value) { limitReleased(false, value); }

// Order of steps: track the release, show the controller's current props, let the controller act,
// then save. E.g. lower released at 0.85 while upper is 0.8 saves 0.85 for both; upper released at
// 0.3 while lower is 0.4 saves 0.3 for both.
void ChargeControlViewPresenterImp::limitReleased(bool lower, double value) {
  track("User - Slided", lower ? "Lower Limit" : "Upper Limit", Tracker::sliderValue(value));
  update();
  _chargingController->update();
  // Both limits in one save, the released one as the slider gave it: a knob
  // that pushed the other one changed that one too, and storing one alone
  // could leave a pair whose lower limit is above its upper one.
  auto defaults = _context.defaults;
  double lowerValue = lower ? value : _chargingController->lowerChargingLimit();
  double upperValue = lower ? _chargingController->upperChargingLimit() : value;
  if (lower && upperValue < value) upperValue = value;
  if (!lower && lowerValue > value) lowerValue = value;
  defaults->setChargeControlLimits(lowerValue, upperValue);
}

// Switching on without a supported helper leaves the setting unchanged. update sets the switch
// back to the controller's state, and only one prompt is scheduled. The prompt holds the presenter
// through shared_from_this until it runs.
void ChargeControlViewPresenterImp::onChargeControlSwitchChanged(bool isOn) {
  if (isOn && (!_chargingController->helperIsInstalled() || !_chargingController->isSupportedHelperVersion())) {
    // The switch shows the controller's real state at once, and one offer
    // to install is enough however often it is pressed meanwhile.
    update();
    if (_installPromptPending) return;
    _installPromptPending = true;
    platform::appkit::schedulePrompt([self = shared_from_this()] { self->showInstallPrompt(); });
    return;
  }
  if (isOn) {
    track("User - Clicked", "Enable Charge Control");
  } else {
    track("User - Clicked", localizedString("Disable Charge Control"));
  }
  // The settings dispatch switches the controller.
  _context.defaults->setEnableChargeControl(isOn);
}

// The flag is cleared first so a later press can offer again. The popover is hidden during the
// question. It is reopened only if it was visible before and the answer is true.
void ChargeControlViewPresenterImp::showInstallPrompt() {
  _installPromptPending = false;
  if (QNHelper::isSandboxEnvironment()) return;
  auto popover = platform::appkit::Application::shared().statusItemPopover();
  const bool wasVisible = popover && popover->isVisible();
  if (popover) popover->dismiss();
  const bool reopen = askUserToInstallHelper(*_chargingController, _context);
  if (wasVisible && reopen) popover->show();
  update();
}
