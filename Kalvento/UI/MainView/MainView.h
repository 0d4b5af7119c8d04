// The popover's content: the battery pane, the charge-control pane, the
// status text under them (fading to each new text) and the gear menu (web
// site, help, support mail, updates, launch at login, preferences,
// screenshot, about, quit). The presenter creates the pane presenters when
// the view has loaded, turns the controller's events into the status text
// and refreshes everything after each controller update.
//
// Threads: main thread only.
#pragma once

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>

#include <memory>
#include <optional>
#include <string>

#include "Kalvento/AppContext.h"
#include "Kalvento/UI/MainView/BatteryView.h"
#include "Kalvento/UI/MainView/ChargeControlView.h"
#include "platform/appkit/view_controller.h"

class OptimizedBatteryChargingAlert;
class PreferencesViewController;
class PreferencesViewPresenterImp;

// The about window: the application's name, version and build from the
// context's bundle, and a link to its web site (https only) opened through
// the context.
class AboutWindowController {
 public:
  explicit AboutWindowController(const AppContext& context) : _context(context) {}
  void setAppWebsiteURL(std::optional<std::string> url) { _url = std::move(url); }
  const std::optional<std::string>& appWebsiteURL() const { return _url; }
  void showWindow();
  QDialog* window() const { return _window; }

 private:
  const AppContext& _context;
  std::optional<std::string> _url;
  QPointer<QDialog> _window;
};

// A layout constraint's constant: the space from the top of the charge
// pane to the bottom of the view, which grows with the status text.
class LayoutConstraint {
 public:
  explicit LayoutConstraint(QWidget* spacer) : _spacer(spacer) {}
  double constant() const { return _constant; }
  void setConstant(double constant);
  // Animated over `seconds`.
  void animateConstant(double constant, double seconds);

 private:
  QPointer<QWidget> _spacer;
  double _constant = 0;
};

class MainViewPresenter {
 public:
  virtual ~MainViewPresenter() = default;
  virtual void onViewDidLoad() = 0;
  virtual void showPreferences() = 0;
  // The gear menu's operations.
  virtual void openAppWebsite() = 0;
  virtual void openHelpPage() = 0;
  virtual void composeSupportMail() = 0;
  virtual void checkForUpdates() = 0;
  virtual void quitApplication() = 0;
  // The launch-at-login item's state; none when there is no item.
  virtual std::optional<bool> startsAtLogin() const = 0;
  virtual void setStartsAtLogin(bool on) = 0;
  virtual void showChargingStopped() = 0;
  virtual void showChargingStartedToLimit() = 0;
  virtual void showChargingStartedToFull() = 0;
  virtual void showChargeControlDisabled() = 0;
  virtual void showHelperAppNotInstalled() = 0;
  virtual void showHelperAppOutdated() = 0;
  virtual void showOptimisedBatteryChargingAlert() = 0;
  virtual void showDischarging() = 0;
  virtual void showChargingPausedDueToOverheating() = 0;
  virtual void takeScreenshot() = 0;
  virtual void update() = 0;
  virtual ChargeControlViewPresenter* chargeControlPresenter() const = 0;
  virtual AboutWindowController* aboutWindowController() = 0;
};

class MainViewComponent {
 public:
  virtual ~MainViewComponent() = default;
  virtual std::shared_ptr<MainViewPresenter> presenter() const = 0;
  virtual void setPresenter(std::shared_ptr<MainViewPresenter> presenter) = 0;
  virtual void showGeneralInfo(const std::string& text) = 0;
};

class MainViewController final : public platform::appkit::ViewController, public MainViewComponent {
 public:
  // The interface file "MainViewController".
  MainViewController();
  ~MainViewController() override;

  std::shared_ptr<MainViewPresenter> presenter() const override { return _presenter; }
  void setPresenter(std::shared_ptr<MainViewPresenter> presenter) override { _presenter = std::move(presenter); }
  void showGeneralInfo(const std::string& text) override;

  const std::shared_ptr<BatteryViewController>& batteryViewController() const { return _batteryViewController; }
  const std::shared_ptr<ChargeControlViewController>& chargeControlViewController() const {
    return _chargeControlViewController;
  }
  QMenu* mainMenu() const { return _mainMenu; }
  QAction* launchAtLoginMenuItem() const { return _launchAtLoginMenuItem; }
  QAction* checkForUpdateMenuItem() const { return _checkForUpdateMenuItem; }
  QPushButton* menuButton() const { return _menuButton; }
  QLabel* generalInfoLabel() const { return _generalInfoLabel; }
  LayoutConstraint* generalInfoLabelConstraintTop() const { return _generalInfoLabelConstraintTop.get(); }
  double chargeControlHeight() const { return _chargeControlHeight; }
  // The status label's opacity and the fades run so far (for tests).
  double generalInfoAlpha() const;
  int fadeCount() const { return _fadeCount; }
  QVariantAnimation* runningFade() const { return _fade; }
  // What the fades' lengths are multiplied by: KALVENTO_STATUS_FADE_SCALE
  // (0 to 1), read once, lets test runs change the text at once; anything
  // else gives 1.
  static double fadeScale(const char* value);

  // Actions of the view.
  void onChargeControlSwitchToggled(bool isOn);
  void openMenu();
  void visitKalventoWebsite();
  void showFAQ();
  void getInContact();
  void checkForUpdate();
  void onToggleLaunchAtLogin();
  void openPrefs();
  void showAboutWindow();
  void onTakeSreenshot();
  void quitApplication();
  // Escape closes the popover; every key goes on to the next responder.
  bool keyDown(int key);

  // A picture of the whole view, or none.
  std::optional<QImage> snapshotImage();
  void layoutGeneralInfoLabel();

 protected:
  void viewDidLoad() override;

 private:
  void awakeFromNib(QWidget* root);
  void fadeTo(double alpha, double seconds, std::function<void()> then);

  std::shared_ptr<MainViewPresenter> _presenter;
  std::shared_ptr<BatteryViewController> _batteryViewController;
  std::shared_ptr<ChargeControlViewController> _chargeControlViewController;
  QPointer<QMenu> _mainMenu;
  QPointer<QAction> _launchAtLoginMenuItem;
  QPointer<QPushButton> _menuButton;
  QPointer<QLabel> _generalInfoLabel;
  QPointer<QAction> _checkForUpdateMenuItem;
  QPointer<QAction> _takeScreenshotMenuItem;
  std::unique_ptr<LayoutConstraint> _generalInfoLabelConstraintTop;
  QPointer<QObject> _infoLabelFrameObserver;
  double _chargeControlHeight = 0;
  QPointer<QVariantAnimation> _fade;
  int _fadeCount = 0;
};

class MainViewPresenterImp final : public MainViewPresenter, public std::enable_shared_from_this<MainViewPresenterImp> {
 public:
  // Sets itself as the view's presenter and updates.
  static std::shared_ptr<MainViewPresenterImp> create(std::shared_ptr<MainViewController> mainViewController,
                                                      std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                                      std::shared_ptr<ChargingController> chargingController,
                                                      const AppContext& context);

  void onViewDidLoad() override;
  void showPreferences() override;
  void openAppWebsite() override;
  void openHelpPage() override;
  void composeSupportMail() override;
  void checkForUpdates() override;
  void quitApplication() override;
  std::optional<bool> startsAtLogin() const override;
  void setStartsAtLogin(bool on) override;
  void showChargingStopped() override;
  void showChargingStartedToLimit() override;
  void showChargingStartedToFull() override;
  void showChargeControlDisabled() override;
  void showHelperAppNotInstalled() override;
  void showHelperAppOutdated() override;
  void showOptimisedBatteryChargingAlert() override;
  void showDischarging() override;
  void showChargingPausedDueToOverheating() override;
  void takeScreenshot() override;
  void update() override;
  ChargeControlViewPresenter* chargeControlPresenter() const override { return _chargeControlViewPresenter.get(); }
  AboutWindowController* aboutWindowController() override { return &_aboutWindowController; }

  const std::string& userInfo() const { return _userInfo; }
  bool optimisedChargingAlertShown() const { return _optimisedChargingAlertShown; }
  // The preferences window and its presenter, once "Preferences…" has made
  // them.
  PreferencesViewPresenterImp* preferencesPresenter() const;
  PreferencesViewController* preferencesViewController() const;
  // The support mail's URL, when every value is there and the address is
  // one plain address.
  std::optional<std::string> supportMailURL() const;
  // Where takeScreenshot() writes: "Kalvento Screenshot.png" in the
  // pictures folder of HOME.
  static std::string screenshotPath();
  // The last status text shown in a view (process-wide; tests reset it).
  static std::string& lastShownText();
  static double& lastLabelHeight();

 private:
  MainViewPresenterImp(std::shared_ptr<MainViewController> mainViewController,
                       std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                       std::shared_ptr<ChargingController> chargingController, const AppContext& context);
  void setUserInfo(std::string text);

  // Held weakly: the view holds its presenter, and both live for the run.
  std::weak_ptr<MainViewController> _mainViewController;
  std::shared_ptr<BatteryViewPresenterImp> _batteryViewPresenter;
  std::shared_ptr<ChargeControlViewPresenterImp> _chargeControlViewPresenter;
  std::shared_ptr<PowerSourceInfoProvider> _powerSourceInfoProvider;
  std::shared_ptr<ChargingController> _chargingController;
  const AppContext& _context;
  // The preferences window, made on the first "Preferences…" and kept.
  class PreferencesWindow;
  std::shared_ptr<PreferencesWindow> _preferencesWindow;
  std::shared_ptr<OptimizedBatteryChargingAlert> _optimisedBatteyChargingAlert;
  bool _optimisedChargingAlertShown = false;
  std::string _userInfo;
  AboutWindowController _aboutWindowController{_context};
};
