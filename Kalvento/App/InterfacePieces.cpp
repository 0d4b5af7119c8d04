/*
 * Adapts the real interface classes to the delegate's abstract pieces. The menu-bar item wraps a
 * BatteryStatusItem, the popover wraps a StatusItemPopover, the main view owns a
 * MainViewController, and the presenter forwards to a MainViewPresenterImp built on that
 * controller. The presenter reaches the controller by downcasting the view, so makeMainPresenter
 * must receive a view made by makeMainViewController here. Status texts the presenter sets are
 * echoed to standard output once per change. The news window is launched as a separate process
 * found next to this executable.
 */
#include "Kalvento/App/InterfacePieces.h"

#include <QProcess>

#include <filesystem>
#include <iostream>
#include <optional>

#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/UI/BatteryStatusItem.h"
#include "Kalvento/UI/MainView/MainView.h"
#include "Kalvento/UI/PopoverContentView.h"
#include "Kalvento/UI/StatusItemPopover.h"
#include "platform/appkit/status_bar.h"
#include "platform/log/log.h"
#include "qn-utilities/QNAppConfig.h"

namespace appkit = platform::appkit;

namespace interface_pieces {
namespace {

// std::endl flushes after each line, so a terminal or pipe sees every event as it happens.
void say(const std::string& line) { std::cout << line << std::endl; }

class StatusItem final : public AppStatusItem {
 public:
  void setWarningLevel(long v) override { _item.setWarningLevel(static_cast<int>(v)); }
  void setBatteryLevel(long v) override { _item.setBatteryLevel(static_cast<int>(v)); }
  void setPowerSupply(ChargingControllerPowerSupplyKey v) override { _item.setPowerSupply(v); }
  // Raw setting values with no matching enumerator do not fail; they fall back to a default:
  // colour becomes colored, and each info-text mode becomes batteryLevel.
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
  // Returns false without storing the action when the item has no button, so the caller learns the
  // click cannot be wired.
  bool setButtonAction(std::function<void()> action) override {
    if (!_item.button()) return false;
    _item.button()->setAction(std::move(action));
    return true;
  }
  void removeFromStatusBar() override {
    appkit::StatusBar::systemStatusBar().removeStatusItem(_item.statusItem());
    say("status item: removed");
  }
  // Exposes the wrapped item so Popover::setStatusItem can reach its platform status item.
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
  // A null controller, or one whose viewController() is null, leaves the popover's current content
  // unchanged.
  void setContentViewController(std::shared_ptr<AppMainViewController> controller) override {
    if (auto view = controller ? controller->viewController() : nullptr) _popover->setContentViewController(view);
  }
  // Only a StatusItem from this file can anchor the popover; for any other AppStatusItem the
  // dynamic_cast yields null and the call does nothing.
  void setStatusItem(AppStatusItem& item) override {
    if (auto* real = dynamic_cast<StatusItem*>(&item)) _popover->statusItem = real->item().statusItem();
  }
  void setAnimates(bool animates) override { _popover->setAnimates(animates); }
  std::shared_ptr<StatusItemPopover> statusItemPopover() const override { return _popover; }

 private:
  std::shared_ptr<StatusItemPopover> _popover = std::make_shared<StatusItemPopover>();
};

// The popover's content (MainViewController) and its presenter
// (MainViewPresenterImp). Each status text the presenter shows is printed
// too ("status: …"), for runs in a terminal.
class MainView final : public AppMainViewController {
 public:
  // Does nothing; the setting is applied only through loadViewAndSetReduceTransparency.
  void setReduceTransparency(bool) override {}
  void loadViewAndSetReduceTransparency(bool reduce) override {
    // The flag reaches the view only when the controller's view is a PopoverContentView; any other
    // view is left as it is.
    if (auto* content = dynamic_cast<PopoverContentView*>(_controller->view())) content->setReduceTransparency(reduce);
  }
  std::shared_ptr<appkit::ViewController> viewController() const override { return _controller; }
  const std::shared_ptr<MainViewController>& controller() const { return _controller; }

 private:
  std::shared_ptr<MainViewController> _controller = std::make_shared<MainViewController>();
};

class Presenter final : public AppMainPresenter {
 public:
  // The view must be a MainView from makeMainViewController, because the cast result is
  // dereferenced directly to get its MainViewController.
  Presenter(const std::shared_ptr<AppMainViewController>& view, std::shared_ptr<PowerSourceInfoService> battery,
            std::shared_ptr<Kalvento> kalvento, const AppContext& context)
      : _presenter(MainViewPresenterImp::create(std::dynamic_pointer_cast<MainView>(view)->controller(),
                                                std::move(battery), std::move(kalvento), context)) {}
  void update() override { _presenter->update(); }
  void setReduceTransparency(bool) override {}
  void showPreferences() override { _presenter->showPreferences(); }
  // Status calls go through print so their text is echoed; showPreferences and the
  // optimised-charging alert call the presenter directly and print nothing.
  void showChargingStartedToLimit() override { print(&MainViewPresenter::showChargingStartedToLimit); }
  void showChargingStartedToFull() override { print(&MainViewPresenter::showChargingStartedToFull); }
  void showChargingStopped() override { print(&MainViewPresenter::showChargingStopped); }
  void showChargeControlDisabled() override { print(&MainViewPresenter::showChargeControlDisabled); }
  void showHelperAppNotInstalled() override { print(&MainViewPresenter::showHelperAppNotInstalled); }
  void showHelperAppOutdated() override { print(&MainViewPresenter::showHelperAppOutdated); }
  void showOptimisedBatteryChargingAlert() override { _presenter->showOptimisedBatteryChargingAlert(); }
  void showDischarging() override { print(&MainViewPresenter::showDischarging); }
  void showChargingPausedDueToOverheating() override { print(&MainViewPresenter::showChargingPausedDueToOverheating); }

 private:
  // Calls the chosen MainViewPresenter member on the wrapped presenter, then reads the text it
  // left in userInfo(). The line is printed only when it differs from the last one printed, so two
  // showDischarging calls in a row print once.
  void print(void (MainViewPresenter::*show)()) {
    ((*_presenter).*show)();
    const std::string& text = _presenter->userInfo();
    if (text == _printed) return;
    _printed = text;
    say("status: " + text);
  }
  std::shared_ptr<MainViewPresenterImp> _presenter;
  // The last text printed; each new text is compared with it to drop repeats.
  std::string _printed;
};

// The news window runs in a program of its own beside this one
// (kalvento-news): Qt WebEngine sets up OpenGL when it loads, the drivers
// write executable code into memory, and the helper refuses a client that
// carries such code.
class News final : public AppNewsWindow {
 public:
  // Does nothing when there is no app configuration or it has no news URL. Otherwise it finds this
  // executable through the /proc/self/exe link and starts kalvento-news from the same directory,
  // detached, with the URL as its only argument. A failure to read the link or to start the
  // process is logged as an error.
  void showWindow() override {
    auto config = QNAppConfig::sharedAppConfiguration();
    const auto url = config ? config->newsUrl() : std::nullopt;
    if (!url) return;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto program = self.parent_path() / "kalvento-news";
    // The error check comes first, so a failed read_symlink, which leaves self empty, stops the
    // launch before startDetached is tried.
    if (error || !QProcess::startDetached(QString::fromStdString(program.string()), {QString::fromStdString(*url)})) {
      platform::log::write("Cannot start the news window (" + program.string() + ")", platform::log::Level::error);
      return;
    }
    say("news: shown");
  }
};

}  // namespace

// Each factory call returns a new, independent piece.
std::shared_ptr<AppStatusItem> makeStatusItem() { return std::make_shared<StatusItem>(); }
std::shared_ptr<AppPopover> makePopover() { return std::make_shared<Popover>(); }
std::shared_ptr<AppMainViewController> makeMainViewController() { return std::make_shared<MainView>(); }
std::shared_ptr<AppMainPresenter> makeMainPresenter(std::shared_ptr<AppMainViewController> view,
                                                    std::shared_ptr<PowerSourceInfoService> battery,
                                                    std::shared_ptr<Kalvento> kalvento, const AppContext& context) {
  return std::make_shared<Presenter>(view, std::move(battery), std::move(kalvento), context);
}
std::shared_ptr<AppNewsWindow> makeNewsWindow() { return std::make_shared<News>(); }

}  // namespace interface_pieces
