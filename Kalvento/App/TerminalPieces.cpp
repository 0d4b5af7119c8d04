#include "Kalvento/App/TerminalPieces.h"

#include <QLabel>
#include <QVBoxLayout>

#include <iostream>

#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/UI/BatteryStatusItem.h"
#include "Kalvento/UI/PopoverContentView.h"
#include "Kalvento/UI/StatusItemPopover.h"
#include "platform/appkit/status_bar.h"

namespace appkit = platform::appkit;

namespace terminal_pieces {
namespace {

// Flushes after every line so each event shows up at once on a terminal or pipe.
void say(const std::string& line) { std::cout << line << std::endl; }

class StatusItem final : public AppStatusItem {
 public:
  void setWarningLevel(long v) override { _item.setWarningLevel(static_cast<int>(v)); }
  void setBatteryLevel(long v) override { _item.setBatteryLevel(static_cast<int>(v)); }
  void setPowerSupply(ChargingControllerPowerSupplyKey v) override { _item.setPowerSupply(v); }
  // Raw values with no matching enumerator fall back to colored, or to batteryLevel for the
  // info-text modes, instead of failing.
  void setColor(long v) override {
    _item.setColor(BatteryStatusItemColorFromRawValue(v).value_or(BatteryStatusItemColor::colored));
  }
  void setInfoTextModeWhenOnBattery(long v) override {
    _item.setInfoTextModeWhenOnBattery(BatteryStatusItemInfoTextWhenOnBatteryFromRawValue(v).value_or(
        BatteryStatusItemInfoTextWhenOnBattery::batteryLevel));
  }
  void setInfoTextModeWhenCharging(long v) override {
    _item.setInfoTextModeWhenCharging(BatteryStatusItemInfoTextWhenChargingFromRawValue(v).value_or(
        BatteryStatusItemInfoTextWhenCharging::batteryLevel));
  }
  void setInfoTextModeWhenChargingOnHold(long v) override {
    _item.setInfoTextModeWhenChargingOnHold(BatteryStatusItemInfoTextWhenChargingOnHoldFromRawValue(v).value_or(
        BatteryStatusItemInfoTextWhenChargingOnHold::batteryLevel));
  }
  void setPowerConsumption(const std::string& v) override { _item.setPowerConsumption(v); }
  void setTimeRemaining(const std::string& v) override { _item.setTimeRemaining(v); }
  // Returns false and drops the action when the item has no button.
  bool setButtonAction(std::function<void()> action) override {
    if (!_item.button()) return false;
    _item.button()->setAction(std::move(action));
    return true;
  }
  void removeFromStatusBar() override {
    appkit::StatusBar::systemStatusBar().removeStatusItem(_item.statusItem());
    say("status item: removed");
  }
  BatteryStatusItem& item() { return _item; }

 private:
  BatteryStatusItem _item;
};

class Popover final : public AppPopover {
 public:
  bool isShown() const override { return _popover->isShown(); }
  bool isVisible() const override { return _popover->isVisible(); }
  void show() override { _popover->show(); }
  void dismiss() override { _popover->dismiss(); }
  void setContentViewController(std::shared_ptr<AppMainViewController> controller) override {
    if (auto view = controller ? controller->viewController() : nullptr) _popover->setContentViewController(view);
  }
  // Only this file's StatusItem can anchor the popover; any other implementation fails the
  // dynamic_cast and is ignored.
  void setStatusItem(AppStatusItem& item) override {
    if (auto* real = dynamic_cast<StatusItem*>(&item)) _popover->statusItem = real->item().statusItem();
  }
  void setAnimates(bool animates) override { _popover->setAnimates(animates); }
  std::shared_ptr<StatusItemPopover> statusItemPopover() const override { return _popover; }

 private:
  std::shared_ptr<StatusItemPopover> _popover = std::make_shared<StatusItemPopover>();
};

// The popover's content until the panes are in the build: the status line
// and the battery level.
[[maybe_unused]] const bool kRegistered = appkit::registerInterface("KalventoStatusLineView", [] {
  // The factory registered under this name builds a fixed 300 by 96 PopoverContentView, named for
  // accessibility.
  auto view = std::make_unique<PopoverContentView>();
  view->setAccessibleName("Kalvento");
  view->setFixedSize(300, 96);
  // The layout and the labels are parented to the view, so Qt deletes them with it; only the view
  // itself is returned as owned.
  auto* layout = new QVBoxLayout(view.get());
  // These object names are the outlets setTexts looks up, so a rename here must be matched there.
  // Plain-text format keeps status strings from being read as rich text.
  for (const char* name : {"levelLabel", "statusLineLabel"}) {
    auto* label = new QLabel(view.get());
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  }
  return view;
});

class StatusLineViewController final : public appkit::ViewController {
 public:
  // Names the interface registered above, so its view is the two-label content.
  StatusLineViewController() : ViewController("KalventoStatusLineView") {}
  // Looks each label up by object name in the controller's view and sets both its text and its
  // accessible name, so screen readers read what is shown.
  void setTexts(const std::string& level, const std::string& status) {
    auto* root = view();
    for (auto [name, text] : {std::pair{"levelLabel", level}, std::pair{"statusLineLabel", status}}) {
      auto* label = appkit::requireOutlet<QLabel>(root, name);
      label->setText(QString::fromStdString(text));
      label->setAccessibleName(QString::fromStdString(text));
    }
  }
};

class MainView final : public AppMainViewController {
 public:
  void setReduceTransparency(bool) override {}
  // Applies the flag only when the controller's view is a PopoverContentView.
  void loadViewAndSetReduceTransparency(bool reduce) override {
    if (auto* content = dynamic_cast<PopoverContentView*>(_controller->view())) content->setReduceTransparency(reduce);
  }
  std::shared_ptr<appkit::ViewController> viewController() const override { return _controller; }
  StatusLineViewController& controller() { return *_controller; }

 private:
  std::shared_ptr<StatusLineViewController> _controller = std::make_shared<StatusLineViewController>();
};

// The status lines the popover shows, each printed when it changes.
class Presenter final : public AppMainPresenter {
 public:
  // A view that is not this file's MainView casts to null. show() then does nothing, but status
  // lines are still printed.
  Presenter(std::shared_ptr<AppMainViewController> view, std::shared_ptr<PowerSourceInfoService> battery)
      : _view(std::dynamic_pointer_cast<MainView>(view)), _battery(std::move(battery)) {}
  void update() override { show(); }
  void setReduceTransparency(bool) override {}
  // Preferences are not available in this build; the call only prints a notice.
  void showPreferences() override { say("preferences: not in this build"); }
  void showChargingStartedToLimit() override { status("Charging to the upper limit"); }
  void showChargingStartedToFull() override { status("Charging to full"); }
  void showChargingStopped() override { status("Charging stopped"); }
  void showChargeControlDisabled() override { status("Charge Control Disabled"); }
  void showHelperAppNotInstalled() override { status("Charge Control Disabled - Kalvento Helper App not installed."); }
  void showHelperAppOutdated() override { status("Helper App outdated"); }
  void showOptimisedBatteryChargingAlert() override { status("Optimised battery charging is engaged"); }
  void showDischarging() override { status("Discharging"); }
  void showChargingPausedDueToOverheating() override { status("Charging paused: the battery is too hot"); }

 private:
  // A repeated line is dropped entirely, neither printed nor redrawn, so the battery level on
  // screen changes only through update() or a new status.
  void status(const std::string& line) {
    if (line == _last) return;
    _last = line;
    say("status: " + line);
    show();
  }
  void show() {
    if (!_view) return;
    // -1 stands in for a missing battery service. Any negative level, from the service or this
    // default, shows as "Battery level unknown"; a level of 80 shows as "Battery 80 %".
    const long level = _battery ? _battery->batteryLevel() : -1;
    _view->controller().setTexts(level < 0 ? "Battery level unknown" : "Battery " + std::to_string(level) + " %",
                                 _last);
  }
  std::shared_ptr<MainView> _view;
  std::shared_ptr<PowerSourceInfoService> _battery;
  // The latest status line, shown under the level and compared with each new line.
  std::string _last;
};

class News final : public AppNewsWindow {
 public:
  // Opens nothing; it only prints a line.
  void showWindow() override { say("news: shown"); }
};

}  // namespace

std::shared_ptr<AppStatusItem> makeStatusItem() { return std::make_shared<StatusItem>(); }
std::shared_ptr<AppPopover> makePopover() { return std::make_shared<Popover>(); }
std::shared_ptr<AppMainViewController> makeMainViewController() { return std::make_shared<MainView>(); }
// Unlike the interface build, this presenter takes only the view and the battery service.
std::shared_ptr<AppMainPresenter> makeMainPresenter(std::shared_ptr<AppMainViewController> view,
                                                    std::shared_ptr<PowerSourceInfoService> battery) {
  return std::make_shared<Presenter>(std::move(view), std::move(battery));
}
std::shared_ptr<AppNewsWindow> makeNewsWindow() { return std::make_shared<News>(); }

}  // namespace terminal_pieces
