#include "Kalvento/App/TerminalPieces.h"

#include <iostream>
#include <sstream>

namespace terminal_pieces {
namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

class StatusItem final : public AppStatusItem {
 public:
  void setWarningLevel(long v) override { set(_warning, v); }
  void setBatteryLevel(long v) override { set(_level, v); }
  void setPowerSupply(ChargingControllerPowerSupplyKey v) override { set(_supply, static_cast<long>(v)); }
  void setColor(long) override {}
  void setInfoTextModeWhenOnBattery(long) override {}
  void setInfoTextModeWhenCharging(long) override {}
  void setInfoTextModeWhenChargingOnHold(long) override {}
  void setPowerConsumption(const std::string&) override {}
  void setTimeRemaining(const std::string&) override {}
  bool setButtonAction(std::function<void()> action) override {
    _action = std::move(action);
    return true;
  }
  void removeFromStatusBar() override { say("status item: removed"); }

 private:
  void set(long& field, long value) {
    if (field == value) return;
    field = value;
    static const char* supplies[] = {"on battery", "on the adapter, not charging", "charging", "unknown"};
    say("status item: " + std::to_string(_level) + " %, " + supplies[_supply >= 0 && _supply <= 3 ? _supply : 3]);
  }
  long _warning = 20, _level = -1, _supply = 2;
  std::function<void()> _action;
};

class Popover final : public AppPopover {
 public:
  bool isShown() const override { return _shown; }
  bool isVisible() const override { return _shown; }
  void show() override {
    if (!std::exchange(_shown, true)) say("popover: shown");
  }
  void dismiss() override {
    if (std::exchange(_shown, false)) say("popover: closed");
  }
  void setContentViewController(std::shared_ptr<AppMainViewController>) override {}
  void setStatusItem(AppStatusItem&) override {}
  void setAnimates(bool) override {}

 private:
  bool _shown = false;
};

class MainView final : public AppMainViewController {
 public:
  void setReduceTransparency(bool) override {}
  void loadViewAndSetReduceTransparency(bool) override {}
};

// The status lines the popover shows, each printed when it changes.
class Presenter final : public AppMainPresenter {
 public:
  void update() override {}
  void setReduceTransparency(bool) override {}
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
  void status(const std::string& line) {
    if (line == _last) return;
    _last = line;
    say("status: " + line);
  }
  std::string _last;
};

class News final : public AppNewsWindow {
 public:
  void showWindow() override { say("news: shown"); }
};

}  // namespace

std::shared_ptr<AppStatusItem> makeStatusItem() { return std::make_shared<StatusItem>(); }
std::shared_ptr<AppPopover> makePopover() { return std::make_shared<Popover>(); }
std::shared_ptr<AppMainViewController> makeMainViewController() { return std::make_shared<MainView>(); }
std::shared_ptr<AppMainPresenter> makeMainPresenter() { return std::make_shared<Presenter>(); }
std::shared_ptr<AppNewsWindow> makeNewsWindow() { return std::make_shared<News>(); }

}  // namespace terminal_pieces
