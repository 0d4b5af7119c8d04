/*
 * Turns the charging controller's state, the stored settings and the update helper's results into
 * the preferences view model's texts and flags, and carries out the window's helper install,
 * repair, remove, reset and update actions. create wires the presenter to its window controller
 * and update helper, then fills the model once. updateViewModel refreshes the parts that come from
 * the controller, and the update-helper callbacks refresh the update texts. An install or remove
 * flow sets _flowRunning, pauses mode notifications, disables charge control and then runs its
 * step from a scheduled prompt. A failed disable, a failed step and a successful step all end in
 * _finishFlow, which clears the flag and resumes notifications after the controller's next update.
 */
#include "Kalvento/UI/Preferences/PreferencesViewPresenter.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/ChargingController.h"
#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/UI/Preferences/PreferencesViewViewModel.h"
#include "Kalvento/utilities/Alerts.h"
#include "Kalvento/utilities/NotificationDispatcher.h"
#include "platform/appkit/application.h"
#include "platform/appkit/main_loop.h"
#include "platform/bundle/localized.h"
#include "platform/dispatch/dispatch.h"

namespace appkit = platform::appkit;
using platform::bundle::localizedFormat;
using platform::bundle::localizedString;

namespace {

// helperVersion() returns this when no helper is installed; the version label, the button title
// and the remove button all test for it.
constexpr std::string_view kHelperNotFound = "helper app not found";

// The percent the controller compares with.
long percent(double limit) { return kalvento_limits::roundedPercent(limit); }

// Localizes `format` first, then puts `value` in place of the first "%@" only; a translation
// without "%@" comes back unchanged, without the value. For example, "%@ ⚠️ outdated" with "2.0"
// gives "2.0 ⚠️ outdated" when the translation keeps the marker.
std::string fill(std::string_view format, const std::string& value) {
  std::string text = localizedString(format);
  const auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

std::shared_ptr<PreferencesViewPresenterImp> PreferencesViewPresenterImp::create(
    std::shared_ptr<PreferencesViewController> preferencesViewController,
    std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
    std::shared_ptr<ChargingController> chargingController, const AppContext& context) {
  // The constructor is private, so make_shared cannot reach it and the object goes through new
  // straight into a shared_ptr. Only then can setPresenter and setDelegate receive it, and only
  // then can weak_from_this, which the flows use, work.
  std::shared_ptr<PreferencesViewPresenterImp> presenter(
      new PreferencesViewPresenterImp(std::move(preferencesViewController), std::move(powerSourceInfoProvider),
                                      std::move(chargingController), context));
  if (presenter->_preferencesViewController) presenter->_preferencesViewController->setPresenter(presenter);
  if (presenter->_updateHelper) presenter->_updateHelper->setDelegate(presenter);
  presenter->_initViewModel();
  return presenter;
}

// _context is kept as a reference, so the AppContext passed in must outlive the presenter;
// defaults(), helperService(), the scheduler and the dispatcher are read from it on each use.
PreferencesViewPresenterImp::PreferencesViewPresenterImp(
    std::shared_ptr<PreferencesViewController> preferencesViewController,
    std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
    std::shared_ptr<ChargingController> chargingController, const AppContext& context)
    : _viewModel(std::make_shared<PreferencesViewViewModel>()),
      _updateHelper(context.updateHelper),
      _preferencesViewController(std::move(preferencesViewController)),
      _powerSourceInfoProvider(std::move(powerSourceInfoProvider)),
      _chargingController(std::move(chargingController)),
      _context(context) {}

// The context must hold defaults, since it is dereferenced as is.
QNUserDefaults& PreferencesViewPresenterImp::defaults() const { return *_context.defaults; }

std::shared_ptr<RemoteHelperService> PreferencesViewPresenterImp::helperService() const {
  return _context.helperService;
}

// --- texts --------------------------------------------------------------------

std::string PreferencesViewPresenterImp::_helperVersionText() const {
  // Checked in the same order as _helperInstallationBtnTitle, so label and button agree: not
  // installed goes with Install, corrupted with Repair, outdated with Update, and the bare version
  // with Reinstall.
  const std::string version = _chargingController->helperVersion();
  if (version == kHelperNotFound) return localizedString("⛔️ not installed");
  if (_chargingController->helperInstallationIsBroken()) return localizedString("⚠️ installation corrupted");
  // The outdated label keeps the installed version in front of the warning.
  if (!_chargingController->isSupportedHelperVersion()) return fill("%@ ⚠️ outdated", version);
  return version;
}

std::string PreferencesViewPresenterImp::_helperInstallationBtnTitle() const {
  if (_chargingController->helperVersion() == kHelperNotFound) return localizedString("Install");
  if (_chargingController->helperInstallationIsBroken()) return localizedString("Repair");
  if (!_chargingController->isSupportedHelperVersion()) return localizedString("Update");
  return localizedString("Reinstall");
}

std::string PreferencesViewPresenterImp::_dischargeAutomaticallyTitle() const {
  // percent() gives the whole percent the controller compares with; "%d%%" prints it followed by a
  // percent sign.
  return localizedFormat("Discharge automatically to %d%% limit", percent(_chargingController->upperChargingLimit()));
}

std::string PreferencesViewPresenterImp::_dischargeAutomaticallyInfoText() const {
  return localizedFormat("Discharging will start automatically when the battery level is above %d%%.",
                         percent(_chargingController->upperChargingLimit()));
}

std::string PreferencesViewPresenterImp::_upperDischargingLimitItemText() const {
  return localizedFormat("When reaching %d%% limit", percent(_chargingController->upperChargingLimit()));
}

std::string PreferencesViewPresenterImp::_notifyWhenChargingLevelIsLowTitle() const {
  return localizedFormat("Notify when charging level is below %d%% limit",
                         percent(_chargingController->lowerChargingLimit()));
}

std::string PreferencesViewPresenterImp::_playSoundWhenChargingLevelIsLowTitle() const {
  return localizedFormat("Play sound when charging level is below %d%% limit",
                         percent(_chargingController->lowerChargingLimit()));
}

// The last check that could tell; a failed one is no news of the version.
std::string PreferencesViewPresenterImp::_lastUpdateCheckDateLabelText() const {
  // No update helper or no updater gives "unknown"; an updater with no successful check gives
  // "never".
  auto updater = _updateHelper ? _updateHelper->updater() : nullptr;
  if (!updater) return localizedString("unknown");
  auto date = updater->lastSuccessfulUpdateCheckDate();
  if (!date) return localizedString("never");
  // unixSeconds is fractional; multiplying by 1000 and rounding gives Qt's milliseconds, so
  // 12.3456 s becomes 12346 ms.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date->unixSeconds() * 1000)));
  // The medium date style: the month's short name, the day and the year.
  const std::string text = QLocale().toString(when.date(), "MMM d, yyyy").toStdString();
  // Logged each time the label is computed, which includes each update-helper callback.
  Logger::log("Last checked: " + text, UpdateHelper::kLogType);
  return text;
}

// --- the view model -------------------------------------------------------------

// What is known when the window is made: the outcome of this run's last
// check, which may have come before the window.
void PreferencesViewPresenterImp::_initViewModel() {
  // The fields derived from the controller come first. The update fields come from the helper's
  // record of its last check, because no callback repeats a check that finished before this window
  // was made.
  updateViewModel();
  _viewModel->lastUpdateCheckDateLabelText.set(_lastUpdateCheckDateLabelText());
  const auto last = _updateHelper ? _updateHelper->lastCheck() : UpdateHelper::LastCheck{};
  switch (last.outcome) {
    case UpdateHelper::CheckOutcome::none:
      _viewModel->upToDateLabelText.set(localizedString("Kalvento has not checked for updates since it started."));
      break;
    case UpdateHelper::CheckOutcome::upToDate:
      _viewModel->upToDateLabelText.set(localizedString("Kalvento is up to date."));
      break;
    case UpdateHelper::CheckOutcome::updateFound:
      _viewModel->upToDateLabelText.set(localizedString("A new version of Kalvento is available."));
      break;
    // A failed check shows the helper's failure message as it stands.
    case UpdateHelper::CheckOutcome::failed: _viewModel->upToDateLabelText.set(last.failure); break;
  }
  // Download is offered only after a check that found an update.
  _viewModel->downloadBtnEnabled.set(last.outcome == UpdateHelper::CheckOutcome::updateFound);
}

void PreferencesViewPresenterImp::updateViewModel() {
  ChargingController& controller = *_chargingController;
  PreferencesViewViewModel& model = *_viewModel;
  model.helperVersion.set(_helperVersionText());
  model.helperInstallationBtnTitle.set(_helperInstallationBtnTitle());
  // Remove stays enabled for any helper that answers, even a corrupted or outdated one.
  model.helperRemoveBtnEnabled.set(controller.helperVersion() != kHelperNotFound);
  const bool ready = controller.isReady();
  const bool discharging = controller.supportsDischaring();
  // Only a ready controller can report that discharging is unsupported, so the warning stays off
  // until it is ready.
  model.dischargingNotSupported.set(ready && !discharging);
  model.dischargingHelperTextColor.set(discharging ? PreferencesTextColor::labelColor
                                                   : PreferencesTextColor::tertiaryLabelColor);
  model.dischargeAutomaticallyTitle.set(_dischargeAutomaticallyTitle());
  model.dischargeAutomaticallyInfoText.set(_dischargeAutomaticallyInfoText());
  model.chargeControlerReady.set(ready);
  model.upperDischargingLimitItemText.set(_upperDischargingLimitItemText());
  model.notifyWhenChargingLevelIsLowTitle.set(_notifyWhenChargingLevelIsLowTitle());
  model.playSoundWhenChargingLevelIsLowTitle.set(_playSoundWhenChargingLevelIsLowTitle());
  _updateMaxTemperatureLabels();
}

void PreferencesViewPresenterImp::_updateMaxTemperatureLabels() {
  // Key k reads base + k − 2, so Celsius gives 33 to 37, Fahrenheit 93 to 97 and Kelvin 306 to
  // 310. Any other unit keeps the Celsius values.
  long base = 35;
  const char* unit = "°C";
  switch (defaults().temperatureUnit()) {
    case PowerSourceInfoTemperatureUnit::fahrenheit:
      base = 95;
      unit = "°F";
      break;
    case PowerSourceInfoTemperatureUnit::kelvin:
      base = 308;
      unit = "K";
      break;
    default: break;
  }
  // Keys must stay within 0 to 4, the indices of the model's five labels.
  for (int key = 0; key < 5; ++key) {
    _viewModel->maxTemperatureLabel(key).set(std::to_string(base + key - 2) + " " + unit);
  }
}

void PreferencesViewPresenterImp::updateHelperDidFindUpdate(UpdateHelper&) {
  // The date label is refreshed on every outcome. It shows the last successful check, so a failure
  // leaves the earlier date in place.
  _viewModel->lastUpdateCheckDateLabelText.set(_lastUpdateCheckDateLabelText());
  _viewModel->upToDateLabelText.set(localizedString("A new version of Kalvento is available."));
  _viewModel->downloadBtnEnabled.set(true);
}

void PreferencesViewPresenterImp::updateHelperDidNotFindUpdate(UpdateHelper&) {
  _viewModel->lastUpdateCheckDateLabelText.set(_lastUpdateCheckDateLabelText());
  _viewModel->upToDateLabelText.set(localizedString("Kalvento is up to date."));
  _viewModel->downloadBtnEnabled.set(false);
}

void PreferencesViewPresenterImp::updateHelperDidFailToCheckForUpdates(UpdateHelper&, const std::string& message) {
  _viewModel->lastUpdateCheckDateLabelText.set(_lastUpdateCheckDateLabelText());
  _viewModel->upToDateLabelText.set(message);
  _viewModel->downloadBtnEnabled.set(false);
}

// --- actions --------------------------------------------------------------------

void PreferencesViewPresenterImp::showPreferencesWindow() {
  auto& application = appkit::Application::shared();
  // The popover is dismissed before the window is shown, even when there is no window controller.
  if (auto popover = application.statusItemPopover()) popover->dismiss();
  if (!_preferencesViewController) return;
  _preferencesViewController->showWindow();
  application.activate(true);
  if (QWidget* window = _preferencesViewController->window()) appkit::Application::makeKeyAndOrderFront(window);
}

void PreferencesViewPresenterImp::onCheckForUpdates() {
  // Does nothing without an update helper or its updater.
  if (auto updater = _updateHelper ? _updateHelper->updater() : nullptr) updater->checkForUpdates();
}

void PreferencesViewPresenterImp::onDownloadUpdate() {
  // Goes through the updater controller rather than the updater, and does nothing without either.
  if (auto controller = _updateHelper ? _updateHelper->updaterController() : nullptr) controller->checkForUpdates();
}

void PreferencesViewPresenterImp::onResetChargeControlSettingsToDefaults() { _resetChargeControlSettingsToDefaults(); }

void PreferencesViewPresenterImp::_resetChargeControlSettingsToDefaults() {
  // Each setter saves at once.
  QNUserDefaults& store = defaults();
  store.setEnableAutomaticDischarge(false);
  store.setPreventSleepWhileCharging(true);
  store.setPreventSleepWhileDischarging(true);
  store.setEnableHeatProtection(false);
  // 2 is the middle temperature key, base + 0: 35 °C, 95 °F or 308 K.
  store.setHeatProtectionMaxTemperature(2);
}

// The flow's own switching off and on is no event to tell of: the mode is
// announced, once the controller has settled, only where it ended up other
// than it was.
void PreferencesViewPresenterImp::_startFlow() {
  _flowRunning = true;
  if (auto dispatcher = _context.notificationDispatcher) dispatcher->pauseModeNotifications();
}

void PreferencesViewPresenterImp::_finishFlow() {
  _flowRunning = false;
  auto dispatcher = _context.notificationDispatcher;
  // Without a dispatcher nothing was paused, so no controller update is requested.
  if (!dispatcher) return;
  // Behind the cycles the flow started.
  _chargingController->updateWithCompletion([dispatcher](const std::optional<KalventoError>&) {
    platform::dispatch::onMain([dispatcher] { dispatcher->resumeModeNotifications(); });
  });
}

void PreferencesViewPresenterImp::_restore(bool was) {
  // Only re-enables; a controller that was off before the flow stays off.
  if (was) _chargingController->enable();
}

// Disables charge control, then runs `step` a prompt's delay later. When
// disabling fails: logged, charge control restored, `failed` tells the user,
// and the flow ends. A broken installation cannot answer the disabling
// cycle, which is just what Repair and Remove are there to mend: the
// controller is off all the same, so the flow goes on.
void PreferencesViewPresenterImp::_disableThen(bool was, std::function<void()> failed,
                                               void (PreferencesViewPresenterImp::*step)(bool)) {
  // The completion and the prompt hold the presenter weakly. If it is gone, the flow stops there,
  // with no restore and no _finishFlow.
  std::weak_ptr<PreferencesViewPresenterImp> weak = weak_from_this();
  _chargingController->disableWithCompletion([weak, was, failed, step](const std::optional<KalventoError>& error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) Logger::log("Error disabling charge control: " + error->localizedDescription(), "ERROR");
    if (error && !self->_chargingController->helperInstallationIsBroken()) {
      self->_restore(was);
      failed();
      self->_finishFlow();
      return;
    }
    // The step runs from a scheduled prompt with the same `was`, so it can put back the state
    // found before disabling.
    self->_context.scheduler->schedulePrompt([weak, was, step] {
      if (auto presenter = weak.lock()) ((*presenter).*step)(was);
    });
  });
}

void PreferencesViewPresenterImp::onInstallHelperApp() {
  // A second press while any flow runs is ignored.
  if (_flowRunning) return;
  _startFlow();
  // `was` is read before disabling and records whether charge control was on.
  _disableThen(
      _chargingController->enabled(),
      [] {
        showAlertOnMainThread(localizedString("Helper App can not be installed"),
                              localizedString("Charge control could not be switched off for the installation."),
                              NSAlertStyle::warning);
      },
      &PreferencesViewPresenterImp::_install);
}

void PreferencesViewPresenterImp::_install(bool was) {
  auto service = helperService();
  try {
    // A broken installation is uninstalled first. If the uninstall throws, the install is skipped
    // and _installFailed handles the error.
    if (_chargingController->helperInstallationIsBroken()) service->uninstallHelperTool();
    service->installHelperTool();
  } catch (const KalventoError& error) {
    _installFailed(error, was);
    _finishFlow();
    return;
  }
  // The settings dispatch switches the controller, which the flow left off, on.
  defaults().setEnableChargeControl(true);
  showPreferencesWindow();
  _finishFlow();
}

void PreferencesViewPresenterImp::_installFailed(const KalventoError& error, bool was) {
  // Whatever failed, charge control and its setting go back to where they
  // were before the flow.
  switch (error.kind()) {
    // The runtime and model cases only re-enable the controller. The general case instead writes
    // `was` back to the setting and reopens the window.
    case KalventoError::Case::runtimeSupportMissing:
      _restore(was);
      showRuntimeSupportRequiredAlert(*_context.urlOpener);
      return;
    case KalventoError::Case::wrongMacModel:
      Logger::log("Error - The Helper App can only be installed on MacBooks.", "ERROR");
      _restore(was);
      showAlertOnMainThread(localizedString("Helper App can not be installed"),
                            localizedString("It looks like you are running Kalvento on a Mac other than a MacBook. "
                                            "The Helper App is specifically designed to run on MacBooks, only."),
                            NSAlertStyle::informational);
      return;
    default:
      Logger::log("Error (un)installing helper: " + error.localizedDescription(), "ERROR");
      defaults().setEnableChargeControl(was);
      showHelperInstallationFailedAlert(plainHelperFailureReason(error));
      showPreferencesWindow();
  }
}

void PreferencesViewPresenterImp::onRemoveHelperApp() {
  if (_flowRunning) return;
  // With no helper installed it returns before setting any flag or asking anything.
  if (_chargingController->helperVersion() == kHelperNotFound) return;
  if (auto popover = appkit::Application::shared().statusItemPopover()) popover->dismiss();
  // Set before the question, so a press during the dialog is ignored. A refusal clears the flag
  // without pausing notifications or touching the controller.
  _flowRunning = true;
  if (!askUserToRemoveHelper()) {
    _flowRunning = false;
    return;
  }
  _startFlow();
  _disableThen(
      _chargingController->enabled(),
      [] {
        showHelperRemovalFailedAlert(localizedString("Charge control could not be switched off for the removal."));
      },
      &PreferencesViewPresenterImp::_remove);
}

void PreferencesViewPresenterImp::_remove(bool was) {
  try {
    helperService()->uninstallHelperTool();
  } catch (const KalventoError& error) {
    Logger::log("Error removing helper: " + error.localizedDescription(), "ERROR");
    _restore(was);
    showHelperRemovalFailedAlert(plainHelperFailureReason(error));
    showPreferencesWindow();
    _finishFlow();
    return;
  }
  // After a removal the setting is turned off rather than restored to `was`.
  defaults().setEnableChargeControl(false);
  showHelperRemovedAlert();
  showPreferencesWindow();
  _finishFlow();
}
