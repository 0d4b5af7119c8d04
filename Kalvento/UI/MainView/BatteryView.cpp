/*
 * Fills the battery pane from the power-source provider and the charging controller. The
 * presenter's static props turns their values into one record of finished texts, a picture name
 * and level numbers. The presenter's update hands that record to the view if the view still
 * exists. The view controller copies each text into a label found by object name and feeds the
 * level indicator. It redraws the power-source picture only when the picture's name changes or,
 * for the drawn battery, its level does. Nothing is shown until connect has given the controller a
 * view.
 */
#include "Kalvento/UI/MainView/BatteryView.h"

#include <QAccessible>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Kalvento/ChargingController.h"
#include "Kalvento/PowerSourceInfoProvider.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "Kalvento/UI/ViewControllerExtensions.h"
#include "platform/appkit/image.h"
#include "platform/appkit/view_controller.h"
#include "platform/bundle/localized.h"

using platform::bundle::localizedString;

namespace {

constexpr const char* kNotAvailable = "Not Available";
constexpr double kPictureSize = 22;

// A missing capacity reads as the untranslated fallback; a present one is printed in whole
// milliamp-hours, e.g. 4382 gives "4382 mAh".
std::string capacityText(std::optional<long> value) {
  if (!value) return kNotAvailable;
  return std::to_string(*value) + " mAh";
}

// Strips the same whitespace set from both ends; empty or all-whitespace text gives "". E.g. " 96W
// Charger " becomes "96W Charger".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// Translates text only when it equals one of the known words exactly; any other text from the
// provider is shown as given.
std::string passThrough(const std::string& text, std::initializer_list<const char*> known) {
  for (const char* word : known) {
    if (text == word) return localizedString(text);
  }
  return text;
}

// Both adapter states count as charging for the titles, including an adapter that holds the level;
// every other state counts as discharging.
bool charging(ChargingControllerPowerSupplyKey supply) {
  return supply == ChargingControllerPowerSupplyKey::adapterNotCharging ||
         supply == ChargingControllerPowerSupplyKey::adapterCharging;
}

}  // namespace

// --- the level indicator --------------------------------------------------------

LevelIndicator::LevelIndicator(QWidget* parent) : QProgressBar(parent) {
  // Levels are percents, so the range is 0 to 100. reset leaves the bar with no value until the
  // first level arrives.
  setAccessibleName(QStringLiteral("Battery level"));
  setMinimumHeight(8);
  setRange(0, 100);
  setTextVisible(false);
  reset();
}

// shown is what the base progress bar holds after this call: either the level clamped to 100, or
// minimum() - 1, which is where reset leaves it. Both shown and the raw _value must match to skip.
// E.g. 150 followed by 120 shows 100 both times, but _value differs, so the second call still
// stores and repaints.
void LevelIndicator::setValue(long value) {
  // Every controller update sets it: the same value draws nothing again.
  const int shown = value < 0 ? minimum() - 1 : static_cast<int>(std::min(value, 100L));
  if (value == _value && QProgressBar::value() == shown) return;
  _value = value;
  // An unknown level (below 0) is no value.
  if (value < 0) {
    reset();
  } else {
    QProgressBar::setValue(static_cast<int>(std::min(value, 100L)));
  }
  update();
}

void LevelIndicator::setWarningValue(double value) {
  if (value == _warningValue) return;
  _warningValue = value;
  update();
}

void LevelIndicator::setStringValue(const QString& text) {
  setAccessibleDescription(text);
  setToolTip(text);
}

// Paints an outlined rounded track, inset by half a pixel so the one-pixel outline lands on whole
// pixels. For a level above zero it also fills a bar inside the track. At 10 or below the bar
// takes the first colour; at or below the warning value it takes the second; otherwise the third.
// With a warning value of 30, a level of 25 takes the second. _value keeps levels above 100, so
// the fraction is clamped here.
void LevelIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = frame.height() / 2;
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawRoundedRect(frame, radius, radius);
  if (_value <= 0) return;
  const double fraction = std::min(_value, 100L) / 100.0;
  QColor colour = _value <= 10              ? QColor(0xE5, 0x39, 0x35)
                  : _value <= _warningValue ? QColor(0xF2, 0xB7, 0x05)
                                            : QColor(0x34, 0xC7, 0x59);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  QRectF bar = frame.adjusted(1.5, 1.5, -1.5, -1.5);
  // The bar is never narrower than it is tall, so a low level still shows a round cap. E.g. a bar
  // 6 pixels high and 100 wide at 3% would be 3 pixels wide and is widened to 6.
  bar.setWidth(std::max(bar.height(), bar.width() * fraction));
  painter.drawRoundedRect(bar, bar.height() / 2, bar.height() / 2);
}

// --- the view -------------------------------------------------------------------

void ValueLabel::paintEvent(QPaintEvent* event) {
  // Any other text paints as a normal label. The dash is as wide as "MM" in the label's font and
  // sits at the right or left edge, following the alignment. It is drawn on the rounded vertical
  // centre plus half a pixel, so the one-pixel line fills one pixel row. A disabled label draws it
  // in the placeholder colour.
  if (text() != QStringLiteral("\u23AF")) return QLabel::paintEvent(event);
  QPainter painter(this);
  const QFontMetricsF metrics(font());
  const QRectF area = contentsRect();
  const double width = metrics.horizontalAdvance(QStringLiteral("MM"));
  const double y = std::round(area.center().y()) + 0.5;
  const double right = alignment() & Qt::AlignRight ? area.right() : area.left() + width;
  painter.setPen(QPen(palette().color(isEnabled() ? QPalette::WindowText : QPalette::PlaceholderText), 1));
  painter.drawLine(QPointF(right - width, y), QPointF(right, y));
}

namespace {

// Object names of every text label the view fills. connect requires each one when the view is
// attached; update looks each one up again by name through label.
constexpr const char* kLabels[] = {"batteryLevelLabel",
                                   "batteryCurrentChargeLabel",
                                   "batteryFullChargeCapacityLabel",
                                   "batteryDesignCapacityLabel",
                                   "batteryHealthLabel",
                                   "batteryCycleCountLabel",
                                   "batteryStatusLabel",
                                   "batteryTemperatureLabel",
                                   "batteryChargingTitleLabel",
                                   "batteryChargingPowerValueLabel",
                                   "batteryRemainingTimeTitleLabel",
                                   "batteryRemainingTimeValueLabel",
                                   "powerSourceLabel"};

}  // namespace

// The picture is redrawn on each palette change of its label, because its tint is the palette's
// text colour.
void BatteryViewController::connect(QWidget* view) {
  _view = view;
  for (const char* name : kLabels) platform::appkit::requireOutlet<QLabel>(view, name);
  _batteryLevelIndicator = platform::appkit::requireOutlet<LevelIndicator>(view, "batteryLevelIndicator");
  _powerSourceImage = platform::appkit::requireOutlet<QLabel>(view, "powerSourceImage");
  onPaletteChange(_powerSourceImage, [this] { drawPicture(); });
}

QLabel* BatteryViewController::label(const char* name) const {
  return platform::appkit::requireOutlet<QLabel>(_view, name);
}

// The level text also becomes the indicator's screen-reader text and tooltip. The temperature
// label's tooltip is the cold, hot or comfortable sentence, which matches the symbol its text may
// start with.
void BatteryViewController::update(const BatteryViewProps& props) {
  if (!isViewLoaded()) return;
  auto set = [this](const char* name, const std::string& text) {
    QLabel* target = label(name);
    target->setText(QString::fromStdString(text));
  };
  set("batteryLevelLabel", props.batteryLevelLabelText);
  _batteryLevelIndicator->setValue(props.batteryLevelIndicatorValue);
  _batteryLevelIndicator->setStringValue(QString::fromStdString(props.batteryLevelLabelText));
  _batteryLevelIndicator->setWarningValue(props.batteryLevelIndicatorWarningValue);
  set("batteryCurrentChargeLabel", props.batteryCurrentChargeLabelText);
  set("batteryFullChargeCapacityLabel", props.batteryFullChargeCapacityLabelText);
  set("batteryDesignCapacityLabel", props.batteryDesignCapacityLabelText);
  set("batteryHealthLabel", props.batteryHealthLabelText);
  set("batteryCycleCountLabel", props.batteryCycleCountLabelText);
  set("batteryStatusLabel", props.batteryStatusLabelText);
  set("batteryTemperatureLabel", props.batteryTemperatureLabelText);
  label("batteryTemperatureLabel")->setToolTip(QString::fromStdString(props.batteryHealthLabelToolTip));
  set("batteryChargingTitleLabel", props.batteryChargingTitleLabelText);
  set("batteryChargingPowerValueLabel", props.batteryChargingPowerValueLabelText);
  set("batteryRemainingTimeTitleLabel", props.batteryRemainingTimeTitleLabelText);
  set("batteryRemainingTimeValueLabel", props.batteryRemainingTimeValueLabelText);
  set("powerSourceLabel", props.powerSourceLabelText);
  showPicture(props);
}

void BatteryViewController::showPicture(const BatteryViewProps& props) {
  // Named as the text beside it, also when the picture stays.
  _powerSourceImage->setAccessibleName(QString::fromStdString(props.powerSourceLabelText));
  // Only the "battery" picture depends on the level. For any other name, a level change alone
  // redraws nothing, while a new name always redraws. _shownImage starts empty, so props without a
  // picture name draw nothing.
  const bool drawn = props.powerSourceImageName == "battery";
  if (props.powerSourceImageName == _shownImage && (!drawn || props.powerSourceImageBatteryLevel == _shownLevel)) {
    return;
  }
  _shownImage = props.powerSourceImageName;
  _shownLevel = props.powerSourceImageBatteryLevel;
  drawPicture();
}

// The label is held through QPointer and may already be gone. The style kit draws the battery at
// the shown level, tinted with the text colour. Other names load as template images, kPictureSize
// square, in that colour. An empty name or a missing image leaves the pixmap null, which clears
// the label.
void BatteryViewController::drawPicture() {
  if (!_powerSourceImage) return;
  const double ratio = _powerSourceImage->devicePixelRatioF();
  const QColor tint = _powerSourceImage->palette().color(QPalette::WindowText);
  QPixmap picture;
  if (_shownImage == "battery") {
    const auto image =
        MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(static_cast<double>(_shownLevel), true, false);
    picture = QPixmap::fromImage(
        platform::appkit::drawing::tinted(image.render(ratio), {tint.redF(), tint.greenF(), tint.blueF(), 1}));
  } else if (!_shownImage.empty()) {
    if (auto image = platform::appkit::Image::named(_shownImage)) {
      image->setTemplate(true);
      picture = QPixmap::fromImage(image->render({kPictureSize, kPictureSize}, ratio, tint));
    }
  }
  _powerSourceImage->setPixmap(picture);
}

// --- the presenter --------------------------------------------------------------

BatteryViewPresenterImp::BatteryViewPresenterImp(std::shared_ptr<BatteryViewComponent> view,
                                                 std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                                 std::shared_ptr<ChargingController> chargingController,
                                                 const AppContext& context)
    : _batteryViewComponent(view),
      _powerSourceInfoProvider(std::move(powerSourceInfoProvider)),
      _chargingController(std::move(chargingController)),
      _context(context) {}

// Gives the full-charge capacity as a share of the design capacity, capped at 100, rounded up to
// hundredths and printed with one decimal. E.g. 4499 of 5000 gives 89.98, shown as "90.0%"; 5200
// of 5000 gives 104, capped to "100.0%".
std::string BatteryViewPresenterImp::healthText(std::optional<long> maxCapacity, std::optional<long> designCapacity) {
  // A capacity of zero or less makes no ratio: it would read "inf%" or "nan%".
  if (!designCapacity || !maxCapacity || *designCapacity <= 0 || *maxCapacity <= 0) return kNotAvailable;
  double h = static_cast<double>(*maxCapacity) / static_cast<double>(*designCapacity) * 100.0;
  h = std::min(h, 100.0);
  h = std::ceil(h * 100) / 100;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", h);
  return text;
}

BatteryViewProps BatteryViewPresenterImp::props(const PowerSourceInfoProvider& provider,
                                                const ChargingController& controller,
                                                PowerSourceInfoTemperatureUnit unit) {
  BatteryViewProps props;
  const long level = provider.batteryLevel();
  // A level below zero means unknown. The indicator still gets the raw negative value and treats
  // it as no value.
  props.batteryLevelLabelText = level < 0 ? std::string(kNotAvailable) : std::to_string(level) + "%";
  props.batteryLevelIndicatorValue = level;
  // The lower limit is a fraction, so 0.3 sets the warning at 30. Before the controller is ready,
  // the indicator warns at 20.
  props.batteryLevelIndicatorWarningValue = controller.isReady() ? controller.lowerChargingLimit() * 100 : 20.0;
  props.batteryCurrentChargeLabelText = capacityText(provider.batteryCurrentRawCapacity());
  props.batteryFullChargeCapacityLabelText = capacityText(provider.batteryMaxRawCapacity());
  props.batteryDesignCapacityLabelText = capacityText(provider.batteryDesignRawCapacity());
  props.batteryHealthLabelText = healthText(provider.batteryMaxRawCapacity(), provider.batteryDesignRawCapacity());

  const bool cold = controller.batteryIsTooCold();
  const bool hot = controller.batteryIsTooHot();
  props.batteryHealthLabelToolTip =
      localizedString(cold  ? "The battery is too cold. Please, power off your MacBook to avoid battery wear."
                      : hot ? "The battery is too hot. Please, power off your MacBook to avoid battery wear."
                            : "The battery is in its comfort zone.");
  const auto cycles = provider.cycleCount();
  const auto designCycles = provider.designCycleCount();
  // E.g. 312 cycles of a design count of 1000 give "312 of 1000" in English. The second "%d" is
  // checked because a translation may leave it out.
  if (!cycles) {
    props.batteryCycleCountLabelText = localizedString(kNotAvailable);
  } else if (!designCycles) {
    props.batteryCycleCountLabelText = std::to_string(*cycles);
  } else {
    props.batteryCycleCountLabelText = localizedString("%d of %d");
    const auto first = props.batteryCycleCountLabelText.find("%d");
    props.batteryCycleCountLabelText.replace(first, 2, std::to_string(*cycles));
    const auto second = props.batteryCycleCountLabelText.find("%d");
    if (second != std::string::npos) props.batteryCycleCountLabelText.replace(second, 2, std::to_string(*designCycles));
  }
  const auto health = provider.batteryHealth();
  props.batteryStatusLabelText =
      !health ? localizedString(kNotAvailable) : passThrough(*health, {"Good", "Fair", "Poor", "Check Battery"});
  const std::string temperature = provider.batteryTemperatureText(unit);
  // Cold wins when both cold and hot are reported; the symbol and a space go before the provider's
  // text.
  props.batteryTemperatureLabelText = cold  ? "\u2744\uFE0F " + temperature
                                      : hot ? "\U0001F525 " + temperature
                                            : temperature;

  const auto supply = controller.powerSupply();
  props.batteryChargingTitleLabelText = localizedString(charging(supply) ? "Charging with" : "Discharging with");
  props.batteryRemainingTimeTitleLabelText =
      localizedString(charging(supply) ? "Time to Full Charge" : "Time to Empty Battery");
  const auto isCharging = provider.batteryIsCharging();
  // The value texts follow the controller's supply state. With the adapter holding the level, the
  // time is the dash that ValueLabel draws. With the adapter charging, the provider's flag
  // decides: unknown gives "Not Available", false gives "Calculating", true gives power and time
  // to full. Any other state shows power and time to empty.
  switch (supply) {
    case ChargingControllerPowerSupplyKey::adapterNotCharging:
      props.batteryChargingPowerValueLabelText = localizedString("Not Charging");
      props.batteryRemainingTimeValueLabelText = "\u23AF";
      break;
    case ChargingControllerPowerSupplyKey::adapterCharging:
      if (!isCharging) {
        props.batteryChargingPowerValueLabelText = kNotAvailable;
        props.batteryRemainingTimeValueLabelText = kNotAvailable;
      } else if (!*isCharging) {
        props.batteryChargingPowerValueLabelText = localizedString("Calculating");
        props.batteryRemainingTimeValueLabelText = localizedString("Calculating");
      } else {
        props.batteryChargingPowerValueLabelText = provider.batteryPowerText();
        props.batteryRemainingTimeValueLabelText =
            passThrough(provider.batteryTimeToFullChargeText(), {"Calculating", "Not Charging"});
      }
      break;
    default:
      props.batteryChargingPowerValueLabelText = provider.batteryPowerText();
      props.batteryRemainingTimeValueLabelText =
          passThrough(provider.batteryTimeToEmptyText(), {"Calculating", "Infinite"});
      break;
  }

  // For the adapter states, the wattage is shown when it is known: 96 gives "96W Charger" in
  // English. trimmed removes whitespace that a translation may leave at either end.
  switch (supply) {
    case ChargingControllerPowerSupplyKey::unknownSupply: props.powerSourceLabelText = kNotAvailable; break;
    case ChargingControllerPowerSupplyKey::battery: props.powerSourceLabelText = localizedString("Battery"); break;
    default: {
      const auto watts = provider.acAdapterPower();
      if (!watts) {
        props.powerSourceLabelText = localizedString("Power Adapter");
      } else {
        std::string text = localizedString("%@ Charger");
        text.replace(text.find("%@"), 2, std::to_string(*watts) + "W");
        props.powerSourceLabelText = trimmed(text);
      }
    }
  }
  // An unknown supply gets an empty name, which drawPicture shows as an empty label.
  props.powerSourceImageName = supply == ChargingControllerPowerSupplyKey::adapterCharging      ? "bolt.fill.svg"
                               : supply == ChargingControllerPowerSupplyKey::adapterNotCharging ? "powerplug.svg"
                               : supply == ChargingControllerPowerSupplyKey::battery            ? "battery"
                                                                                                : "";
  props.powerSourceImageBatteryLevel = provider.batteryLevel();
  return props;
}

// The temperature unit is read from the settings on each call. The view is held weakly, so once it
// is gone the props are built and dropped.
void BatteryViewPresenterImp::update() {
  const auto unit = _context.defaults->temperatureUnit();
  const BatteryViewProps shown = props(*_powerSourceInfoProvider, *_chargingController, unit);
  if (auto view = _batteryViewComponent.lock()) view->update(shown);
}
