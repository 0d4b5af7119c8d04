// The controller's model: creation, getters, setters, commands and the
// main-thread trampoline.
#include "Kalvento/Kalvento.h"

#include <utility>

#include "Kalvento/KalventoLimits.h"
#include "Kalvento/Logger.h"
#include "qn-utilities/QNHelper.h"

namespace dispatch = platform::dispatch;
using kalvento_limits::roundedPercent;

// --- creation ----------------------------------------------------------------

Kalvento::Kalvento(Token, std::shared_ptr<RemoteHelperService> remoteHelperService,
                   std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider, double lowerChargingLimit,
                   double upperChargingLimit, Waits waits)
    : _waits(waits),
      _lowerChargingLimit(lowerChargingLimit),
      _upperChargingLimit(upperChargingLimit),
      _remoteHelperService(std::move(remoteHelperService)),
      _remoteHelperGateway(std::make_shared<RemoteHelperGateway>(_remoteHelperService, waits.helperReply)),
      _powerSourceInfoProvider(std::move(powerSourceInfoProvider)),
      _updateSemaphore(std::make_shared<dispatch::Semaphore>(1)) {}

// Defaulted; members clean up themselves.
Kalvento::~Kalvento() = default;

std::shared_ptr<Kalvento> Kalvento::create(std::shared_ptr<RemoteHelperService> remoteHelperService,
                                           std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                           bool enabled, double lowerChargingLimit, double upperChargingLimit) {
  // Uses default-constructed Waits.
  return create(std::move(remoteHelperService), std::move(powerSourceInfoProvider), enabled, lowerChargingLimit,
                upperChargingLimit, Waits{});
}

// An enabled controller starts through enable(). A disabled one stores the flag and runs one
// update. Either way the controller is then registered as the single power-source delegate.
std::shared_ptr<Kalvento> Kalvento::create(std::shared_ptr<RemoteHelperService> remoteHelperService,
                                           std::shared_ptr<PowerSourceInfoProvider> powerSourceInfoProvider,
                                           bool enabled, double lowerChargingLimit, double upperChargingLimit,
                                           Waits waits) {
  // The limits are stored as given: the 0.1 bound is the setter's.
  auto controller =
      std::make_shared<Kalvento>(Token{}, std::move(remoteHelperService), std::move(powerSourceInfoProvider),
                                 lowerChargingLimit, upperChargingLimit, waits);
  if (enabled) {
    controller->enable();
  } else {
    // Written without setEnabled's fence, because the controller has not been handed out yet.
    controller->_enabled = false;
    controller->update(nullptr);
  }
  // Held weakly, so notifications stop once the caller drops its last reference. A controller
  // created later replaces this one as the delegate.
  IOPSNotificationService::shared()->setDelegate(controller);
  return controller;
}

std::shared_ptr<KalventoDelegate> Kalvento::delegate() const {
  std::lock_guard lock(_mutex);
  // A strong copy, taken under the mutex, so the caller can use it after the lock is released.
  return _delegate;
}

void Kalvento::setDelegate(std::shared_ptr<KalventoDelegate> delegate) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(delegate);
}

// --- battery facts -----------------------------------------------------------

bool Kalvento::_batteryAvailable() const { return _powerSourceInfoProvider->batteryAvailable(); }

long Kalvento::_batteryLevel() const { return _powerSourceInfoProvider->batteryLevel(); }

// Compares the provider's state text with "AC Power".
bool Kalvento::_onAC() const { return _powerSourceInfoProvider->powerSourceState() == "AC Power"; }

// Derived from powerSupply. When charge control is supported, this follows the controller's own
// stopped flag, not the battery's report.
bool Kalvento::_onAdapter() const {
  const Supply supply = powerSupply();
  return supply == Supply::adapterCharging || supply == Supply::adapterNotCharging;
}

// Needs an installed helper, a supported helper version and a battery, all three at once.
bool Kalvento::_ready() const { return _helperIsInstalled && _isSupportedHelperVersion && _batteryAvailable(); }

// --- limits ------------------------------------------------------------------

double Kalvento::lowerChargingLimit() const { return _lowerChargingLimit; }

// A value below 0.1 is raised to 0.1 and announced with kalventoDidUpdate. Any other value is
// stored silently. For example, 0.05 becomes 0.1 with a callback, while 0.3 is stored with none.
// Nothing checks it against the upper limit.
void Kalvento::setLowerChargingLimit(double limit) {
  if (limit < 0.1) {
    _lowerChargingLimit = 0.1;
    _notifyDidUpdate();
    return;
  }
  _lowerChargingLimit = limit;
}

double Kalvento::upperChargingLimit() const { return _upperChargingLimit; }

// Stored as given, with no bound.
void Kalvento::setUpperChargingLimit(double limit) { _upperChargingLimit = limit; }

// --- getters -----------------------------------------------------------------

bool Kalvento::isReady() const { return _ready(); }

bool Kalvento::supportsDischaring() const { return _ready() && _supportsVirtualPowerAdapterDisconnection; }

bool Kalvento::canDisconnectPowerAdapter() const {
  // Also refused while already discharging, or when the stop-discharging condition already holds.
  return supportsDischaring() && _enabled && _onAC() && !_shouldStopDischarging() && mode() != Mode::discharging;
}

bool Kalvento::canReconnectPowerAdapter() const {
  return _enabled && supportsDischaring() && powerAdapterIsVirtuallyDisconnected();
}

bool Kalvento::canStopCharging() const {
  // A stop caused by an overheating pause does not block another stop. The battery level in
  // percent must be at least the lower limit as roundedPercent gives it.
  return _enabled && _ready() && _supportsChargeControl &&
         !(chargingIsStopped() && mode() != Mode::pausedOnOverheating) && _onAC() && mode() != Mode::chargingStopped &&
         _batteryLevel() >= roundedPercent(lowerChargingLimit());
}

bool Kalvento::canChargeToLimit() const {
  // Heat blocks this only when heat protection is on. The level must be below the rounded upper
  // limit.
  return mode() != Mode::chargingToLimit && _ready() && _enabled && !(batteryIsTooHot() && _heatProtectionEnabled) &&
         _onAC() && _batteryLevel() < roundedPercent(upperChargingLimit());
}

bool Kalvento::canChargeToFull() const {
  // Same as charging to the limit, except the bound is a full 100 percent.
  return mode() != Mode::chargingToFull && _ready() && _enabled && !(batteryIsTooHot() && _heatProtectionEnabled) &&
         _onAC() && _batteryLevel() < 100;
}

bool Kalvento::isChargingToFull() const { return mode() == Mode::chargingToFull; }

bool Kalvento::isChargingToLimit() const { return mode() == Mode::chargingToLimit; }

bool Kalvento::helperIsInstalled() const { return _helperIsInstalled; }

bool Kalvento::isSupportedHelperVersion() const { return _isSupportedHelperVersion; }

std::string Kalvento::helperVersion() const {
  std::lock_guard lock(_mutex);
  return _helperVersion;
}

bool Kalvento::supportsChargeControl() const { return _supportsChargeControl; }

bool Kalvento::helperInstallationIsBroken() const {
  // Both the version marker and an installed helper are needed.
  return helperVersion() == helperInstallationBroken && _helperIsInstalled;
}

bool Kalvento::helperInstallationIsOutdated() const { return _helperIsInstalled && !_isSupportedHelperVersion; }

bool Kalvento::chargingIsStopped() const { return _chargingIsStopped.get(); }

bool Kalvento::powerAdapterIsVirtuallyDisconnected() const { return _powerAdapterIsVirtuallyDisconnected.get(); }

bool Kalvento::isClamshellMode() const { return QNHelper::isClamshellMode(); }

ChargingControllerModeKey Kalvento::mode() const { return _mode.get(); }

ChargingControllerPowerSupplyKey Kalvento::powerSupply() const {
  if (!_batteryAvailable()) return Supply::unknownSupply;
  const auto state = _powerSourceInfoProvider->powerSourceState();
  if (state == "AC Power") {
    // With charge control, the answer follows the controller's own stopped flag; without it, it
    // follows the battery's charging report.
    if (_supportsChargeControl) return chargingIsStopped() ? Supply::adapterNotCharging : Supply::adapterCharging;
    return _powerSourceInfoProvider->batteryIsCharging() == false ? Supply::adapterNotCharging
                                                                  : Supply::adapterCharging;
  }
  if (state == "Battery Power") return Supply::battery;
  // No battery, or any state text besides the two known ones, gives unknownSupply.
  return Supply::unknownSupply;
}

bool Kalvento::enabled() const { return _enabled; }

StopChargingOnSleepMode Kalvento::stopChargingOnSleep() const { return _stopChargingOnSleep; }

void Kalvento::setStopChargingOnSleep(StopChargingOnSleepMode mode) { _stopChargingOnSleep = mode; }

StopDischargingMode Kalvento::stopDischargingCondition() const { return _stopDischargingCondition; }

void Kalvento::setStopDischargingCondition(StopDischargingMode condition) { _stopDischargingCondition = condition; }

bool Kalvento::automaticDischargingEnabled() const { return _automaticDischargingEnabled; }

void Kalvento::setAutomaticDischargingEnabled(bool enabled) { _automaticDischargingEnabled = enabled; }

bool Kalvento::heatProtectionEnabled() const { return _heatProtectionEnabled; }

void Kalvento::setHeatProtectionEnabled(bool enabled) { _heatProtectionEnabled = enabled; }

HeatProtectionMaxTemperatureKey Kalvento::heatProtectionMaxTemperature() const { return _heatProtectionMaxTemperature; }

bool Kalvento::batteryIsTooHot() const { return _batteryIsTooHot.get(); }

bool Kalvento::batteryIsTooCold() const { return _batteryIsTooCold.get(); }

PowerSourceInfoTemperatureUnit Kalvento::heatProtectionTemperatureUnit() const {
  return _heatProtectionTemperatureUnit;
}

PreventSystemSleepWhileChargingMode Kalvento::preventSystemSleepWhileCharging() const {
  return _preventSystemSleepWhileCharging;
}

void Kalvento::setPreventSystemSleepWhileCharging(PreventSystemSleepWhileChargingMode mode) {
  _preventSystemSleepWhileCharging = mode;
}

bool Kalvento::preventSystemSleepWhileDischarging() const { return _preventSystemSleepWhileDischarging; }

void Kalvento::setPreventSystemSleepWhileDischarging(bool prevent) { _preventSystemSleepWhileDischarging = prevent; }

// --- setters -----------------------------------------------------------------

void Kalvento::setHelperVersion(std::string version) {
  // Uses the same mutex that helperVersion reads under.
  std::lock_guard lock(_mutex);
  _helperVersion = std::move(version);
}

void Kalvento::setSupportsChargeControl(bool supported) { _supportsChargeControl = supported; }

void Kalvento::setChargingIsStopped(bool stopped) { _chargingIsStopped.set(stopped); }

void Kalvento::setPowerAdapterIsVirtuallyDisconnected(bool disconnected) {
  _powerAdapterIsVirtuallyDisconnected.set(disconnected);
}

void Kalvento::setHelperIsInstalled(bool installed) {
  _helperIsInstalled = installed;
  // Notifies on every false write, even when it was already false, so repeated updates repeat the
  // callback.
  if (!installed) _notifyDidNotFindHelperApp();
}

void Kalvento::setIsSupportedHelperVersion(bool supported) {
  _isSupportedHelperVersion = supported;
  // Like setHelperIsInstalled, every unsupported write notifies again.
  if (!supported) _notifyHelperAppOutdated();
}

void Kalvento::setMode(ChargingControllerModeKey mode) {
  // Set before the mode is announced, so an observer never sees charging to
  // full with automatic discharging still allowed.
  if (mode == Mode::chargingToFull) _overideAutomaticDischargingEnabled = true;
  // The override flag is only ever set here, never cleared.
  _mode.set(mode);
}

void Kalvento::setEnabled(bool enabled) {
  // Taken under _takeOverFence, not _mutex.
  std::lock_guard lock(_takeOverFence);
  _enabled = enabled;
}

void Kalvento::setBatteryIsTooHot(bool hot) { _batteryIsTooHot.set(hot); }

void Kalvento::setBatteryIsTooCold(bool cold) { _batteryIsTooCold.set(cold); }

void Kalvento::setHeatProtectionMaxTemperature(HeatProtectionMaxTemperatureKey key) {
  _heatProtectionMaxTemperature = key;
}

void Kalvento::setHeatProtectionTemperatureUnit(PowerSourceInfoTemperatureUnit unit) {
  _heatProtectionTemperatureUnit = unit;
}

// --- commands ----------------------------------------------------------------

void Kalvento::chargeToFull() {
  setMode(Mode::chargingToFull);
  // Each command sets the mode first, then runs an update with no completion.
  update(nullptr);
}

void Kalvento::chargeToLimit() {
  // Set before the mode changes, like the chargingToFull case inside setMode.
  _overideAutomaticDischargingEnabled = true;
  setMode(Mode::chargingToLimit);
  update(nullptr);
}

void Kalvento::stopCharging() {
  setMode(Mode::chargingStopped);
  update(nullptr);
}

void Kalvento::startDischarging() {
  setMode(Mode::discharging);
  update(nullptr);
}

void Kalvento::stopDischarging() {
  _overideAutomaticDischargingEnabled = true;
  // Ends in the same mode as stopCharging, but also sets the automatic-discharging override.
  setMode(Mode::chargingStopped);
  update(nullptr);
}

// --- trampoline --------------------------------------------------------------

thread_local Kalvento::HeldCallbacks* Kalvento::tHeldCallbacks = nullptr;

// On the main thread the delegate is called at once. On a thread whose held-callbacks list belongs
// to this controller, the callback joins that list. Otherwise it is posted to the main queue. The
// post keeps the controller alive through shared_from_this, which works because create builds it
// with make_shared. The delegate is looked up when the callback is delivered, so a later
// setDelegate applies.
void Kalvento::_notifyDelegate(Callback callback) {
  if (dispatch::isMainThread()) {
    if (auto delegate = this->delegate()) ((*delegate).*callback)(*this);
    return;
  }
  // The owner check keeps another controller's held list from taking this one's callbacks.
  if (tHeldCallbacks && tHeldCallbacks->owner == this) {
    tHeldCallbacks->callbacks.push_back(callback);
    return;
  }
  dispatch::mainQueue()->async([self = shared_from_this(), callback] {
    if (auto delegate = self->delegate()) ((*delegate).*callback)(*self);
  });
}

// Each _notify method passes one KalventoDelegate member to _notifyDelegate.
void Kalvento::_notifyDidUpdate() { _notifyDelegate(&KalventoDelegate::kalventoDidUpdate); }
void Kalvento::_notifyDidStartChargingToLimit() { _notifyDelegate(&KalventoDelegate::kalventoDidStartChargingToLimit); }
void Kalvento::_notifyDidStartChargingToFull() { _notifyDelegate(&KalventoDelegate::kalventoDidStartChargingToFull); }
void Kalvento::_notifyDidStopCharging() { _notifyDelegate(&KalventoDelegate::kalventoDidStopCharging); }
void Kalvento::_notifyIsDisabled() { _notifyDelegate(&KalventoDelegate::kalventoIsDisabled); }
void Kalvento::_notifyIsEnabled() { _notifyDelegate(&KalventoDelegate::kalventoIsEnabled); }
void Kalvento::_notifyDidNotFindHelperApp() { _notifyDelegate(&KalventoDelegate::kalventoDidNotFindHelperApp); }
void Kalvento::_notifyHelperAppOutdated() { _notifyDelegate(&KalventoDelegate::kalventoHelperAppOutdated); }
void Kalvento::_notifyDidNoticeOptimisedBatteryChargingEngaged() {
  _notifyDelegate(&KalventoDelegate::kalventoDidNoticeOptimisedBatteryChargingEngaged);
}
void Kalvento::_notifyDidDisconnectPowerAdapter() {
  _notifyDelegate(&KalventoDelegate::kalventoDidDisconnectPowerAdapter);
}
void Kalvento::_notifyDidPauseChargingDueToOverheating() {
  _notifyDelegate(&KalventoDelegate::kalventoDidPauseChargingDueToOverheating);
}
