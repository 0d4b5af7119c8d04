// What the application delegate needs of the interface's pieces: the
// menu-bar item, its popover, the popover's main view and presenter, and the
// news window. The pieces implement these (directly or through a small
// adapter in the program), so the delegate and its tests stand on nothing
// else of them.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Kalvento/ChargingController.h"
#include "platform/appkit/application.h"
#include "platform/appkit/view_controller.h"

class Kalvento;
class PowerSourceInfoService;
class StatusItemPopover;

// The menu-bar item (BatteryStatusItem). Display values carry the raw values
// of the settings: colour 0 monochrome, 1 colored; info-text modes 0 none,
// 1 batteryLevel, 2 time, 3 power (on hold: 0 or 1). Each setter refreshes
// the item only when the value changes.
class AppStatusItem {
 public:
  virtual ~AppStatusItem() = default;
  virtual void setWarningLevel(long level) = 0;
  virtual void setBatteryLevel(long level) = 0;
  virtual void setPowerSupply(ChargingControllerPowerSupplyKey supply) = 0;
  virtual void setColor(long color) = 0;
  virtual void setInfoTextModeWhenOnBattery(long mode) = 0;
  virtual void setInfoTextModeWhenCharging(long mode) = 0;
  virtual void setInfoTextModeWhenChargingOnHold(long mode) = 0;
  virtual void setPowerConsumption(const std::string& text) = 0;
  virtual void setTimeRemaining(const std::string& text) = 0;
  // The button's action; false when the item has no button.
  virtual bool setButtonAction(std::function<void()> action) = 0;
  // Takes the item out of the menu bar (removeStatusItem:).
  virtual void removeFromStatusBar() = 0;
};

// The popover's content controller (MainViewController).
class AppMainViewController {
 public:
  virtual ~AppMainViewController() = default;
  virtual void setReduceTransparency(bool reduce) = 0;
  // Loads the view when it is not loaded yet (which makes the panes and
  // their presenters); when the view is the popover's content view, sets
  // its reduceTransparency as well.
  virtual void loadViewAndSetReduceTransparency(bool reduce) = 0;
  // The view controller the popover shows; none for a stand-in.
  virtual std::shared_ptr<platform::appkit::ViewController> viewController() const { return nullptr; }
};

// The status-item popover (StatusItemPopover); also the process-wide
// reference that dialogs close and reopen it through.
class AppPopover : public platform::appkit::PopoverControl {
 public:
  virtual void setContentViewController(std::shared_ptr<AppMainViewController> controller) = 0;
  virtual void setStatusItem(AppStatusItem& item) = 0;
  virtual void setAnimates(bool animates) = 0;
  // The real popover behind it; none for a stand-in.
  virtual std::shared_ptr<StatusItemPopover> statusItemPopover() const { return nullptr; }
};

// The popover's presenter (MainViewPresenterImp).
class AppMainPresenter {
 public:
  virtual ~AppMainPresenter() = default;
  virtual void update() = 0;
  virtual void setReduceTransparency(bool reduce) = 0;
  virtual void showPreferences() = 0;
  virtual void showChargingStartedToLimit() = 0;
  virtual void showChargingStartedToFull() = 0;
  virtual void showChargingStopped() = 0;
  virtual void showChargeControlDisabled() = 0;
  virtual void showHelperAppNotInstalled() = 0;
  virtual void showHelperAppOutdated() = 0;
  virtual void showOptimisedBatteryChargingAlert() = 0;
  virtual void showDischarging() = 0;
  virtual void showChargingPausedDueToOverheating() = 0;
};

// The news window (NewsViewController).
class AppNewsWindow {
 public:
  virtual ~AppNewsWindow() = default;
  virtual void showWindow() = 0;
};

// The pieces the delegate is made with: the status item and the popover
// exist from the start; the others are made during launch. A factory that
// answers nothing stands for an interface file that cannot be loaded.
struct AppComponents {
  std::shared_ptr<AppStatusItem> statusItem;
  std::shared_ptr<AppPopover> popover;
  std::function<std::shared_ptr<AppMainViewController>()> makeMainViewController;
  std::function<std::shared_ptr<AppMainPresenter>(std::shared_ptr<AppMainViewController>,
                                                  std::shared_ptr<PowerSourceInfoService>, std::shared_ptr<Kalvento>)>
      makeMainPresenter;
  std::function<std::shared_ptr<AppNewsWindow>()> makeNewsWindow;
};
