// The application's item in the menu bar: a battery icon drawn in code
// (battery, adapter, charging or missing battery, with its level bar) and,
// left of it, a short text: the battery level, the time remaining or the
// power, by the power supply and the user's info-text modes. The
// application delegate pushes values into the fields; a field that changes
// refreshes the title or the icon, one that is given the value it holds
// does nothing. The icon follows the menu bar's light or dark appearance
// and the button's frame by itself.
//
// Threads: main thread only.
#pragma once

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "Kalvento/ChargingController.h"
#include "platform/appkit/drawing/image.h"
#include "platform/appkit/status_bar.h"

// Raw values are the integers stored in the settings.
enum class BatteryStatusItemColor : long { monochrome = 0, colored = 1 };
enum class BatteryStatusItemInfoTextWhenOnBattery : long {
  none = 0,
  batteryLevel = 1,
  timeTillEmpty = 2,
  dischargingPower = 3
};
enum class BatteryStatusItemInfoTextWhenCharging : long {
  none = 0,
  batteryLevel = 1,
  timeTillFull = 2,
  chargingPower = 3
};
enum class BatteryStatusItemInfoTextWhenChargingOnHold : long { none = 0, batteryLevel = 1 };

// The case of a raw value; none for any integer but the listed ones.
std::optional<BatteryStatusItemColor> BatteryStatusItemColorFromRawValue(long raw);
std::optional<BatteryStatusItemInfoTextWhenOnBattery> BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(long raw);
std::optional<BatteryStatusItemInfoTextWhenCharging> BatteryStatusItemInfoTextWhenChargingFromRawValue(long raw);
std::optional<BatteryStatusItemInfoTextWhenChargingOnHold> BatteryStatusItemInfoTextWhenChargingOnHoldFromRawValue(
    long raw);

// Five middle dots: shown for a time that is not known.
inline constexpr const char* kFiveMiddleDots = "\u00B7\u00B7\u00B7\u00B7\u00B7";

class BatteryStatusItem {
 public:
  // Makes the item in the menu bar and shows its icon at once; a status
  // item without a button ends the program.
  BatteryStatusItem();
  virtual ~BatteryStatusItem();
  BatteryStatusItem(const BatteryStatusItem&) = delete;
  BatteryStatusItem& operator=(const BatteryStatusItem&) = delete;

  BatteryStatusItemColor color() const { return _color; }
  void setColor(BatteryStatusItemColor color);
  int batteryLevel() const { return _batteryLevel; }  // -1: unknown
  void setBatteryLevel(int level);
  const std::string& powerConsumption() const { return _powerConsumption; }
  void setPowerConsumption(const std::string& text);
  const std::string& timeRemaining() const { return _timeRemaining; }
  void setTimeRemaining(const std::string& text);
  int warningLevel() const { return _warningLevel; }
  void setWarningLevel(int level);
  ChargingControllerPowerSupplyKey powerSupply() const { return _powerSupply; }
  void setPowerSupply(ChargingControllerPowerSupplyKey supply);
  BatteryStatusItemInfoTextWhenOnBattery infoTextModeWhenOnBattery() const { return _whenOnBattery; }
  void setInfoTextModeWhenOnBattery(BatteryStatusItemInfoTextWhenOnBattery mode);
  BatteryStatusItemInfoTextWhenCharging infoTextModeWhenCharging() const { return _whenCharging; }
  void setInfoTextModeWhenCharging(BatteryStatusItemInfoTextWhenCharging mode);
  BatteryStatusItemInfoTextWhenChargingOnHold infoTextModeWhenChargingOnHold() const { return _whenOnHold; }
  void setInfoTextModeWhenChargingOnHold(BatteryStatusItemInfoTextWhenChargingOnHold mode);

  // The status item's button; the application delegate sets its action.
  platform::appkit::StatusBarButton* button() const { return _button; }
  const std::shared_ptr<platform::appkit::StatusItem>& statusItem() const { return _statusItem; }

  // Title and font from the power supply, its mode and the text fields.
  void updateTitle();
  // The icon of currentImage() right of the title; a template image when
  // monochrome.
  void updateImage();
  bool isButtonAppearanceDark() const;
  // The icon for the current fields (a test may draw another).
  virtual platform::appkit::drawing::DrawnImage currentImage() const;

  // The title updateTitle() shows for the current fields.
  QString titleText() const;
  // What screen readers call the item, whatever the title shows:
  // "Kalvento, battery 57 %, charging"; updateTitle() gives it the button.
  QString accessibilityLabel() const;

 private:
  // The text of the level, time or power case; none for "none" and an
  // unknown supply.
  std::optional<QString> caseText() const;
  void observeValueForKeyPath(platform::appkit::StatusBarButton::Key key);

  BatteryStatusItemColor _color = BatteryStatusItemColor::colored;
  int _batteryLevel = -1;
  std::string _powerConsumption;
  std::string _timeRemaining;
  int _warningLevel = 20;
  ChargingControllerPowerSupplyKey _powerSupply = ChargingControllerPowerSupplyKey::adapterCharging;
  BatteryStatusItemInfoTextWhenOnBattery _whenOnBattery = BatteryStatusItemInfoTextWhenOnBattery::batteryLevel;
  BatteryStatusItemInfoTextWhenCharging _whenCharging = BatteryStatusItemInfoTextWhenCharging::batteryLevel;
  BatteryStatusItemInfoTextWhenChargingOnHold _whenOnHold = BatteryStatusItemInfoTextWhenChargingOnHold::batteryLevel;
  QPointer<platform::appkit::StatusBarButton> _button;
  std::shared_ptr<platform::appkit::StatusItem> _statusItem;

  platform::appkit::StatusBarButton::Token _appearanceObservation = 0;
  platform::appkit::StatusBarButton::Token _frameObservation = 0;
  bool _updatingImage = false;
};
