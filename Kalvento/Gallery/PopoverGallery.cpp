// kalvento-gallery popover [--enable] [--limits LOWER UPPER] [--snapshot FILE]: the popover's
// content with the real panes, wired to the charge controller on the
// current machine (KALVENTO_MACHINE, simmac by default) as the application
// delegate wires it, in the popover below a status item of the menu bar
// (its click opens and closes it). It prints, one line each:
//
//   settings: <the settings file>
//   event: <controller callback>        (each one, as it arrives)
//   status: <the controller's state>    (after each update)
//   open: <url>                          (what the browser would get)
//
// "Preferences…" shows the real preferences window; the gallery has no
// updater, so "Check for Updates…" only closes the popover.
//
// --snapshot writes a picture of the popover a moment after it opened, and
// ends the gallery.
//
// Settings live in the gallery's own folder; the machine, its system root
// and the installed helper are the environment's.
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargeControlSetting.h"
#include "Kalvento/Gallery/DryRunServices.h"
#include "Kalvento/Gallery/Gallery.h"
#include "Kalvento/Kalvento.h"
#include "Kalvento/KalventoStatus.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/MainView/MainView.h"
#include "Kalvento/UI/StatusItemPopover.h"
#include "platform/appkit/application.h"
#include "platform/appkit/status_bar.h"
#include "platform/defaults/defaults.h"
#include "platform/workspace/url_opener.h"

namespace gallery {
namespace {

namespace appkit = platform::appkit;

// The application delegate's part the status button asks: its popover.
class PopoverOwner final : public appkit::ApplicationDelegate, public StatusItemPopoverOwner {
 public:
  std::shared_ptr<StatusItemPopover> popover() const override { return shown; }
  std::shared_ptr<StatusItemPopover> shown;
};

// The controller's callbacks to the main presenter, as the application
// delegate forwards them.
class Forwarder final : public KalventoDelegate {
 public:
  Forwarder(std::shared_ptr<MainViewPresenterImp> presenter, std::shared_ptr<PowerSourceInfoProvider> battery)
      : _presenter(std::move(presenter)), _battery(std::move(battery)) {}
  void kalventoDidUpdate(Kalvento& k) override {
    _presenter->update();
    const std::string line = kalventoStatusLine(k, *_battery);
    if (line != _last) say("status: " + line);
    _last = line;
  }
  void kalventoDidStartChargingToLimit(Kalvento&) override {
    event("kalventoDidStartChargingToLimit", &P::showChargingStartedToLimit);
  }
  void kalventoDidStartChargingToFull(Kalvento&) override {
    event("kalventoDidStartChargingToFull", &P::showChargingStartedToFull);
  }
  void kalventoDidStopCharging(Kalvento&) override { event("kalventoDidStopCharging", &P::showChargingStopped); }
  void kalventoIsDisabled(Kalvento&) override { event("kalventoIsDisabled", &P::showChargeControlDisabled); }
  void kalventoDidNotFindHelperApp(Kalvento&) override {
    event("kalventoDidNotFindHelperApp", &P::showHelperAppNotInstalled);
  }
  void kalventoHelperAppOutdated(Kalvento&) override { event("kalventoHelperAppOutdated", &P::showHelperAppOutdated); }
  void kalventoDidNoticeOptimisedBatteryChargingEngaged(Kalvento&) override {
    event("kalventoDidNoticeOptimisedBatteryChargingEngaged", &P::showOptimisedBatteryChargingAlert);
  }
  void kalventoDidDisconnectPowerAdapter(Kalvento&) override {
    event("kalventoDidDisconnectPowerAdapter", &P::showDischarging);
  }
  void kalventoDidPauseChargingDueToOverheating(Kalvento&) override {
    event("kalventoDidPauseChargingDueToOverheating", &P::showChargingPausedDueToOverheating);
  }

 private:
  using P = MainViewPresenterImp;
  void event(const char* name, void (P::*show)()) {
    if (name != _lastEvent) say(std::string("event: ") + name);
    _lastEvent = name;
    (_presenter.get()->*show)();
  }
  std::shared_ptr<MainViewPresenterImp> _presenter;
  std::shared_ptr<PowerSourceInfoProvider> _battery;
  std::string _last;
  std::string _lastEvent;
};

struct Run {
  std::shared_ptr<MainViewController> view;
  std::shared_ptr<MainViewPresenterImp> presenter;
  std::shared_ptr<Kalvento> controller;
  std::shared_ptr<ChargeControlSettingFollower> settings;
  std::shared_ptr<StatusItemPopover> popover;
  std::shared_ptr<appkit::StatusItem> item;
};

Run* gRun = nullptr;

int runPopover(const std::vector<std::string>& arguments) {
  bool enable = false;
  std::optional<std::pair<double, double>> limits;
  std::string snapshot;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--enable") {
      enable = true;
    } else if (arguments[i] == "--limits" && i + 2 < arguments.size()) {
      limits = {{std::stod(arguments[i + 1]), std::stod(arguments[i + 2])}};
      i += 2;
    } else if (arguments[i] == "--snapshot" && i + 1 < arguments.size()) {
      snapshot = arguments[++i];
    } else if (arguments[i] != "show") {
      std::fprintf(stderr, "popover: unknown argument %s\n", arguments[i].c_str());
      return 2;
    }
  }
  printOpenedURLs();

  auto defaults = context().defaults;
  say("settings: " + defaults->store().file().string());
  if (limits) defaults->setChargeControlLimits(limits->first, limits->second);
  if (enable) defaults->setEnableChargeControl(true);

  auto* run = new Run;
  gRun = run;
  auto battery = PowerSourceInfoService::shared();
  const auto stored = defaults->chargeControlLimits();
  run->controller = Kalvento::create(RemoteHelperService::shared(), battery, defaults->enableChargeControl(),
                                     stored.lower, stored.upper);
  run->settings = std::make_shared<ChargeControlSettingFollower>(*run->controller);
  defaults->setDelegate(run->settings);
  run->view = std::make_shared<MainViewController>();
  run->presenter = MainViewPresenterImp::create(run->view, battery, run->controller, context());
  // A plain status item stands for the battery item; its click opens and
  // closes the popover, as the application delegate's does.
  run->item = appkit::StatusBar::systemStatusBar().statusItemWithLength(appkit::kVariableStatusItemLength);
  run->item->button()->setTitle("Kalvento");
  run->item->button()->setAccessibleName("Kalvento");
  run->popover = std::make_shared<StatusItemPopover>();
  run->popover->statusItem = run->item;
  run->popover->setContentViewController(run->view);
  auto owner = std::make_shared<PopoverOwner>();
  owner->shown = run->popover;
  appkit::Application::shared().setDelegate(owner);
  run->item->button()->setAction([popover = std::weak_ptr<StatusItemPopover>(run->popover)] {
    auto shown = popover.lock();
    if (!shown) return;
    if (shown->isVisible()) {
      shown->dismiss();
    } else {
      shown->show();
    }
  });
  appkit::Application::shared().setStatusItemPopover(run->popover);
  run->controller->setDelegate(std::make_shared<Forwarder>(run->presenter, battery));
  run->popover->show();
  run->controller->updateContinouslyWithInterval(10);
  say("popover: shown");
  if (!snapshot.empty()) {
    // After the first update and the status text's fade.
    QTimer::singleShot(2500, [run, snapshot] {
      QWidget* window = run->view->view()->window();
      const bool saved = window->grab().save(QString::fromStdString(snapshot), "PNG");
      say(std::string("snapshot: ") + (saved ? snapshot : "failed"));
      QCoreApplication::exit(saved ? 0 : 1);
    });
  }
  // Runs until the gallery is ended (a signal, or Quit from the menu).
  QEventLoop loop;
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
  return loop.exec();
}

}  // namespace

Command popoverCommand() {
  return {"popover", "the popover's content wired to the controller on this machine", runPopover,
          [] { say("popover: show [--enable] [--limits LOWER UPPER] [--snapshot FILE]"); }, true};
}

}  // namespace gallery
