/*
 * Keeps the menu bar item's title, icon and spoken label in step with the fields the application
 * sets. Each setter returns early on an equal value; otherwise it stores the value and calls
 * updateTitle, updateImage or both. updateTitle picks its text through caseText and also renews
 * the accessibility label, while updateImage draws through currentImage. Observing the button's
 * appearance and frame redraws the icon on a switch between light and dark or a new frame, and
 * _updatingImage keeps the frame change that setting the image may cause from drawing once more.
 */
#include "Kalvento/UI/BatteryStatusItem.h"

#include <cstdlib>

#include "Kalvento/Logger.h"
#include "Kalvento/UI/StyleKits/MenuBarImageStyleKit.h"
#include "platform/log/log.h"

namespace appkit = platform::appkit;
using Key = appkit::StatusBarButton::Key;
using Supply = ChargingControllerPowerSupplyKey;

namespace {

// Accepts only 0...highest. With highest 3, raw 3 gives the case with that value, while 4 and -1
// give none, which fits enums whose cases run without gaps from 0.
template <class Enum>
std::optional<Enum> fromRaw(long raw, long highest) {
  if (raw < 0 || raw > highest) return std::nullopt;
  return static_cast<Enum>(raw);
}

QString levelText(int level) { return QString::number(level) + "%"; }

QString timeText(const std::string& time) {
  // These three status strings carry no time, so the five dots are shown instead; any other
  // string, such as "1:23", is shown as given.
  if (time == "Not Available" || time == "Not Charging" || time == "Calculating") {
    return QString::fromUtf8(kFiveMiddleDots);
  }
  return QString::fromStdString(time);
}

QString powerText(const std::string& power) {
  // A missing power reading shows as "0 W"; any other text is passed through unchanged.
  return power == "Not Available" ? QStringLiteral("0 W") : QString::fromStdString(power);
}

}  // namespace

// Each bound is the raw value of the enum's last case: 1 for colored and for batteryLevel when on
// hold, 3 for the power cases.
std::optional<BatteryStatusItemColor> BatteryStatusItemColorFromRawValue(long raw) {
  return fromRaw<BatteryStatusItemColor>(raw, 1);
}
std::optional<BatteryStatusItemInfoTextWhenOnBattery> BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(long raw) {
  return fromRaw<BatteryStatusItemInfoTextWhenOnBattery>(raw, 3);
}
std::optional<BatteryStatusItemInfoTextWhenCharging> BatteryStatusItemInfoTextWhenChargingFromRawValue(long raw) {
  return fromRaw<BatteryStatusItemInfoTextWhenCharging>(raw, 3);
}
std::optional<BatteryStatusItemInfoTextWhenChargingOnHold> BatteryStatusItemInfoTextWhenChargingOnHoldFromRawValue(
    long raw) {
  return fromRaw<BatteryStatusItemInfoTextWhenChargingOnHold>(raw, 1);
}

BatteryStatusItem::BatteryStatusItem()
    : _statusItem(appkit::StatusBar::systemStatusBar().statusItemWithLength(appkit::kVariableStatusItemLength)) {
  // The observations need the button; without one none is registered, and the check below ends the
  // program.
  if (appkit::StatusBarButton* button = _statusItem->button()) {
    // Each observation draws the icon at once, so it shows from the start.
    _appearanceObservation = button->observe(
        Key::effectiveAppearance, [this] { observeValueForKeyPath(Key::effectiveAppearance); }, true);
    _frameObservation = button->observe(
        Key::frame, [this] { observeValueForKeyPath(Key::frame); }, true);
  }
  // Kept in a QPointer, so button() reads null once the button object is destroyed.
  _button = _statusItem->button();
  if (!_button) {
    Logger::log("Error: Status item button is nil.", "ERROR");
    platform::log::write("Fatal error: Status item button is nil.", platform::log::Level::error);
    std::abort();
  }
  // The title starts empty; the first change of a title field fills it in.
  _button->setTitle(QString());
  _button->setAccessibilityLabel(accessibilityLabel());
}

BatteryStatusItem::~BatteryStatusItem() {
  // The status item or its button may already be gone; observers are removed only from a live
  // button.
  if (appkit::StatusBarButton* button = _statusItem ? _statusItem->button() : nullptr) {
    button->removeObserver(_appearanceObservation);
    button->removeObserver(_frameObservation);
  }
}

void BatteryStatusItem::observeValueForKeyPath(Key key) {
  if (key != Key::effectiveAppearance && key != Key::frame) return;
  // The new icon may change the frame again; that change is the icon's own
  // doing and is not answered by yet another icon.
  if (_updatingImage) return;
  updateImage();
}

// --- fields ----------------------------------------------------------------------------------

void BatteryStatusItem::setWarningLevel(int level) {
  // Every setter follows this pattern: an equal value changes nothing, so pushing the same reading
  // again costs no redraw.
  if (level == _warningLevel) return;
  _warningLevel = level;
  updateImage();
}

void BatteryStatusItem::setBatteryLevel(int level) {
  if (level == _batteryLevel) return;
  _batteryLevel = level;
  // The level appears both in the title text and in the icon's level bar.
  updateTitle();
  updateImage();
}

void BatteryStatusItem::setPowerSupply(Supply supply) {
  if (supply == _powerSupply) return;
  _powerSupply = supply;
  // The supply picks the icon's shape and also which mode decides the title.
  updateImage();
  updateTitle();
}

void BatteryStatusItem::setColor(BatteryStatusItemColor color) {
  if (color == _color) return;
  _color = color;
  updateImage();
}

void BatteryStatusItem::setInfoTextModeWhenOnBattery(BatteryStatusItemInfoTextWhenOnBattery mode) {
  if (mode == _whenOnBattery) return;
  _whenOnBattery = mode;
  updateTitle();
}

void BatteryStatusItem::setInfoTextModeWhenCharging(BatteryStatusItemInfoTextWhenCharging mode) {
  if (mode == _whenCharging) return;
  _whenCharging = mode;
  updateTitle();
}

void BatteryStatusItem::setInfoTextModeWhenChargingOnHold(BatteryStatusItemInfoTextWhenChargingOnHold mode) {
  if (mode == _whenOnHold) return;
  _whenOnHold = mode;
  updateTitle();
}

void BatteryStatusItem::setPowerConsumption(const std::string& text) {
  if (text == _powerConsumption) return;
  _powerConsumption = text;
  updateTitle();
}

void BatteryStatusItem::setTimeRemaining(const std::string& text) {
  if (text == _timeRemaining) return;
  _timeRemaining = text;
  updateTitle();
}

// --- title and image ---------------------------------------------------------------------------

QString BatteryStatusItem::titleText() const { return caseText().value_or(QString()); }

// Example: on battery with mode timeTillEmpty and time "Calculating", the result is the five dots;
// on an adapter that is not charging, only batteryLevel gives text, such as "57%".
std::optional<QString> BatteryStatusItem::caseText() const {
  switch (_powerSupply) {
    case Supply::adapterCharging:
      switch (_whenCharging) {
        case BatteryStatusItemInfoTextWhenCharging::batteryLevel: return levelText(_batteryLevel);
        case BatteryStatusItemInfoTextWhenCharging::timeTillFull: return timeText(_timeRemaining);
        case BatteryStatusItemInfoTextWhenCharging::chargingPower: return powerText(_powerConsumption);
        case BatteryStatusItemInfoTextWhenCharging::none: return std::nullopt;
      }
      // Reached only by a value outside the named cases, which gives no title.
      return std::nullopt;
    case Supply::adapterNotCharging:
      if (_whenOnHold == BatteryStatusItemInfoTextWhenChargingOnHold::batteryLevel) return levelText(_batteryLevel);
      return std::nullopt;
    case Supply::battery:
      switch (_whenOnBattery) {
        case BatteryStatusItemInfoTextWhenOnBattery::batteryLevel: return levelText(_batteryLevel);
        case BatteryStatusItemInfoTextWhenOnBattery::timeTillEmpty: return timeText(_timeRemaining);
        case BatteryStatusItemInfoTextWhenOnBattery::dischargingPower: return powerText(_powerConsumption);
        case BatteryStatusItemInfoTextWhenOnBattery::none: return std::nullopt;
      }
      return std::nullopt;
    // Any supply other than these three shows no text.
    default: return std::nullopt;
  }
}

QString BatteryStatusItem::accessibilityLabel() const {
  // -1, the unknown level, and any other negative value give the unknown wording; 57 gives
  // "Kalvento, battery 57 %".
  const QString level = _batteryLevel < 0 ? QStringLiteral("Kalvento, battery level unknown")
                                          : QStringLiteral("Kalvento, battery %1 %").arg(_batteryLevel);
  // As the icon: any other supply shows the missing battery.
  switch (_powerSupply) {
    case Supply::battery: return level + ", on battery";
    case Supply::adapterNotCharging: return level + ", on power adapter, not charging";
    case Supply::adapterCharging: return level + ", charging";
    default: return QStringLiteral("Kalvento, no battery");
  }
}

void BatteryStatusItem::updateTitle() {
  appkit::StatusBarButton* button = _statusItem ? _statusItem->button() : nullptr;
  if (!button) return;
  const std::optional<QString> text = caseText();
  // The smaller font (system size minus 2) is set only when there is text; an empty title keeps
  // the font it had.
  if (text) button->setTitleFont(appkit::systemFont(appkit::systemFontSize() - 2));
  button->setTitle(text.value_or(QString()));
  // The title alone ("57%", "1:23") does not say whose item it is.
  button->setAccessibilityLabel(accessibilityLabel());
}

void BatteryStatusItem::updateImage() {
  appkit::StatusBarButton* button = _statusItem ? _statusItem->button() : nullptr;
  if (!button) return;
  // The flag stays up while the image is set, so a frame observation that arrives meanwhile does
  // not draw again.
  _updatingImage = true;
  auto image = currentImage();
  // A template image takes its colour from the menu bar; colored keeps the drawn colours.
  image.setTemplate(_color == BatteryStatusItemColor::monochrome);
  // Puts the icon to the right of the title text.
  button->setImagePosition(appkit::ImagePosition::imageRight);
  button->setImage(std::move(image));
  _updatingImage = false;
}

bool BatteryStatusItem::isButtonAppearanceDark() const {
  appkit::StatusBarButton* button = _statusItem ? _statusItem->button() : nullptr;
  // A missing button counts as light.
  return button && button->effectiveAppearanceIsDark();
}

appkit::drawing::DrawnImage BatteryStatusItem::currentImage() const {
  const bool dark = isButtonAppearanceDark();
  // The test is strict: level 15 with warning level 20 draws the warning look, while 20 does not.
  const bool warning = _batteryLevel < _warningLevel;
  const double level = _batteryLevel;
  switch (_powerSupply) {
    case Supply::battery: return MenuBarImageStyleKit::imageOfBatteryImageWithBatteryLevel(level, dark, warning);
    case Supply::adapterNotCharging:
      return MenuBarImageStyleKit::imageOfACPowerImageWithBatteryLevel(level, dark, warning);
    case Supply::adapterCharging:
      return MenuBarImageStyleKit::imageOfChargingImageWithBatteryLevel(level, dark, warning);
    // An unknown supply draws the missing battery, whatever the level.
    default: return MenuBarImageStyleKit::imageOfBatteryMissingWithIsDarkMode(dark);
  }
}
