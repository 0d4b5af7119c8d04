// Drives the preferences window: fills its view model from the controller,
// the settings and the update check, and carries out its buttons (install,
// repair or update the helper, remove it, reset the charge-control settings,
// check for updates, download one).
//
// Install, repair, update and remove run one at a time: a press while one
// runs does nothing. A flow that fails tells the user and leaves charge
// control and "EnableChargeControlKey" as they were before it.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Kalvento/AppContext.h"
#include "Kalvento/UI/Preferences/PreferencesViewController.h"
#include "Kalvento/utilities/UpdateHelper.h"

class ChargingController;
class KalventoError;
class PowerSourceInfoProvider;
class QNUserDefaults;
class RemoteHelperService;

class PreferencesViewPresenterImp final : public PreferencesViewPresenter,
                                          public UpdateHelperDelegate,
                                          public std::enable_shared_from_this<PreferencesViewPresenterImp> {
 public:
  // Sets itself as the window controller's presenter and the context's
  // update helper's delegate, then fills the view model. Without an update
  // helper the update texts read "unknown" and download does nothing. The
  // flows' steps after the controller is disabled come as prompts (the
  // context's scheduler), so no modal loop holds them.
  static std::shared_ptr<PreferencesViewPresenterImp> create(
      std::shared_ptr<PreferencesViewController> preferencesViewController,
      std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
      std::shared_ptr<ChargingController> chargingController, const AppContext& context);

  std::shared_ptr<PreferencesViewViewModel> viewModel() const override { return _viewModel; }
  void setViewModel(std::shared_ptr<PreferencesViewViewModel> viewModel) { _viewModel = std::move(viewModel); }
  const std::shared_ptr<UpdateHelper>& updateHelper() const { return _updateHelper; }

  void showPreferencesWindow();
  void updateViewModel();

  void onCheckForUpdates() override;
  void onDownloadUpdate() override;
  void onInstallHelperApp() override;
  void onRemoveHelperApp() override;
  void onResetChargeControlSettingsToDefaults() override;

  void updateHelperDidFindUpdate(UpdateHelper& helper) override;
  void updateHelperDidNotFindUpdate(UpdateHelper& helper) override;
  // The pane says why the check failed, instead of an outcome it never had.
  void updateHelperDidFailToCheckForUpdates(UpdateHelper& helper, const std::string& message) override;

  // Whether an install or remove flow runs.
  bool flowIsRunning() const { return _flowRunning; }

  std::string _helperVersionText() const;
  std::string _helperInstallationBtnTitle() const;
  std::string _dischargeAutomaticallyTitle() const;
  std::string _dischargeAutomaticallyInfoText() const;
  std::string _upperDischargingLimitItemText() const;
  std::string _notifyWhenChargingLevelIsLowTitle() const;
  std::string _playSoundWhenChargingLevelIsLowTitle() const;
  std::string _lastUpdateCheckDateLabelText() const;

 private:
  PreferencesViewPresenterImp(std::shared_ptr<PreferencesViewController> preferencesViewController,
                              std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                              std::shared_ptr<ChargingController> chargingController, const AppContext& context);
  void _initViewModel();
  void _updateMaxTemperatureLabels();
  void _resetChargeControlSettingsToDefaults();
  void _disableThen(bool was, std::function<void()> failed, void (PreferencesViewPresenterImp::*step)(bool));
  void _install(bool was);
  void _remove(bool was);
  void _installFailed(const KalventoError& error, bool was);
  void _restore(bool was);
  void _startFlow();
  void _finishFlow();
  QNUserDefaults& defaults() const;
  std::shared_ptr<RemoteHelperService> helperService() const;

  std::shared_ptr<PreferencesViewViewModel> _viewModel;
  std::shared_ptr<UpdateHelper> _updateHelper;
  std::shared_ptr<PreferencesViewController> _preferencesViewController;
  std::shared_ptr<PowerSourceInfoProvider> _powerSourceInfoProvider;
  std::shared_ptr<ChargingController> _chargingController;
  const AppContext& _context;
  bool _flowRunning = false;
};
