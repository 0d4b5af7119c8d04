// Everything the controller asks of the helper tool. Each request waits at
// most the helper wait for its reply, except the two adapter commands, which
// start a cycle instead. A reply that comes after the wait gave up still
// writes its field, over the failure value the time-out wrote.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Kalvento/Kalvento.h"
#include "platform/paths/paths.h"
#include "qn-utilities/QNHelper.h"

namespace dispatch = platform::dispatch;

namespace {

// Once found, the runtime support is not looked for again in this process.
std::atomic<bool> runtimeSupportFound{false};

bool fileExists(std::string_view macPath) {
  std::error_code error;
  return std::filesystem::exists(platform::paths::resolve(macPath), error);
}

std::string_view flagText(bool value) { return value ? "true" : "false"; }

std::string_view ledModeText(MagSafeLEDModeKey mode) {
  switch (mode) {
    case MagSafeLEDModeKey::ledAdapterDisconnected: return "ledAdapterDisconnected (1)";
    case MagSafeLEDModeKey::ledChargingStopped: return "ledChargingStopped (2)";
    case MagSafeLEDModeKey::ledDefault: return "ledDefault (4)";
    case MagSafeLEDModeKey::ledChargingStoppedOnSleep: return "ledChargingStoppedOnSleep (6)";
  }
  return "?";
}

bool isLEDMode(uint8_t value) { return value == 1 || value == 2 || value == 4 || value == 6; }

std::string operator+(std::string_view prefix, const std::string& text) { return std::string(prefix).append(text); }

constexpr std::string_view kConnectionFailure = "Error connecting to helper: ";
constexpr std::string_view kTimedOut = "Error communicating with helper. Connection timed out.";
constexpr std::string_view kReplyError = "Error communicating with helper: ";

// One request's wait. The time-out and the reply decide under one lock, so
// a reply that arrives as the wait gives up still has the last word.
struct PendingReply {
  dispatch::Semaphore semaphore{0};
  std::mutex mutex;
  bool replied = false;

  template <class Handle>
  void reply(Handle&& handle) {
    {
      std::lock_guard lock(mutex);
      replied = true;
      handle();
    }
    semaphore.signal();
  }

  // Answers whether a reply came; without one, runs `timedOut`.
  template <class TimedOut>
  bool await(dispatch::TimePoint deadline, TimedOut&& timedOut) {
    if (semaphore.wait(deadline)) return true;
    std::lock_guard lock(mutex);
    if (replied) return true;
    timedOut();
    return false;
  }
};

}  // namespace

struct Kalvento::Command {
  Site site;
  std::function<void(RemoteHelper&, RemoteHelper::ErrorReply)> send;
  std::string_view replyErrorPrefix;
  // For a failed proxy and a time-out.
  std::string_view failurePrefix;
  std::function<void(Kalvento&)> onSuccess;
};

std::shared_ptr<RemoteHelper> Kalvento::_proxy(const Site& site, std::string_view failurePrefix) {
  try {
    return _remoteHelperService->remoteHelperProxy();
  } catch (const std::exception& error) {
    _log(site, failurePrefix + std::string(error.what()), "ERROR");
    return nullptr;
  }
}

void Kalvento::_sendCommand(const Command& command) {
  auto proxy = _proxy(command.site, command.failurePrefix);
  if (!proxy) return;
  auto pending = std::make_shared<PendingReply>();
  command.send(*proxy, [self = shared_from_this(), pending, site = command.site, prefix = command.replyErrorPrefix,
                        onSuccess = command.onSuccess](RemoteHelper::Error error) {
    pending->reply([&] {
      if (error)
        _log(site, prefix + *error, "ERROR");
      else if (onSuccess)
        onSuccess(*self);
    });
  });
  pending->await(dispatch::after(_waits.helperReply),
                 [&] { _log(command.site, command.failurePrefix + std::string("Connection timed out."), "ERROR"); });
}

void Kalvento::_queryFlag(const Site& site, void (RemoteHelper::*request)(RemoteHelper::BoolReply),
                          std::atomic<bool> Kalvento::*field, std::string_view valuePrefix,
                          std::string_view timeoutText, std::string_view proxyFailurePrefix) {
  auto proxy = _proxy(site, proxyFailurePrefix);
  if (!proxy) {
    this->*field = false;
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  ((*proxy).*request)([self = shared_from_this(), pending, site, field, valuePrefix](bool value) {
    pending->reply([&] {
      (*self).*field = value;
      _log(site, valuePrefix + std::string(flagText(value)), "HELPER_TOOL");
    });
  });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    this->*field = false;
    _log(site, timeoutText, "ERROR");
  });
}

void Kalvento::_queryState(const Site& site, void (RemoteHelper::*request)(RemoteHelper::StateReply),
                           void (Kalvento::*store)(bool), std::string_view valuePrefix) {
  auto proxy = _proxy(site, kConnectionFailure);
  if (!proxy) {
    (this->*store)(false);
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  ((*proxy).*request)([self = shared_from_this(), pending, site, store, valuePrefix](std::optional<bool> value,
                                                                                     RemoteHelper::Error error) {
    pending->reply([&] {
      if (value) {
        ((*self).*store)(*value);
        _log(site, valuePrefix + std::string(flagText(*value)), "HELPER_TOOL");
      } else if (error) {
        ((*self).*store)(false);
        _log(site, kReplyError + *error, "ERROR");
      }
    });
  });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    (this->*store)(false);
    _log(site, kTimedOut, "ERROR");
  });
}

// --- commands ----------------------------------------------------------------

void Kalvento::resetAll() {
  if (!_ready()) return;
  _sendCommand(Site("resetAll()"), &RemoteHelper::resetAll, "Error resetting helper: ");
}

void Kalvento::_disconnectPowerAdapter() {
  if (!_supportsVirtualPowerAdapterDisconnection || powerAdapterIsVirtuallyDisconnected()) return;
  if (QNHelper::isClamshellMode() && !(_isSystemSleepPrevented && _isDisplaySleepPrevented)) return;
  if (_preventSystemSleepWhileDischarging && !_isSystemSleepPrevented) return;
  _sendAdapterCommand(Site("_disconnectPowerAdapter()"), &RemoteHelper::disconnectPowerAdapter,
                      "Error disonnecting AP Power virtually using helper: ");
}

void Kalvento::_reconnectPowerAdapter() {
  if (!_supportsVirtualPowerAdapterDisconnection || !powerAdapterIsVirtuallyDisconnected()) return;
  _sendAdapterCommand(Site("_reconnectPowerAdapter()"), &RemoteHelper::reconnectPowerAdapter,
                      "Error checking if AC power is virtually disconnected using helper: ");
}

// Not waited for: the cycle it starts reads the outcome back.
void Kalvento::_sendAdapterCommand(const Site& site, void (RemoteHelper::*request)(RemoteHelper::ErrorReply),
                                   std::string_view prefix) {
  if (auto proxy = _proxy(site, prefix)) {
    ((*proxy).*request)([site, prefix](RemoteHelper::Error error) {
      if (error) _log(site, prefix + *error, "ERROR");
    });
  }
  update(nullptr);
}

void Kalvento::_setMagSafeLEDMode(MagSafeLEDModeKey mode) {
  if (!_ready() || !_supportsMagSafeLED || mode == _magSafeLEDMode) return;
  // The LED mode is not noted here: the next cycle reads it back.
  _sendCommand({Site("_setMagSafeLEDMode(_:)"),
                [mode](RemoteHelper& helper, RemoteHelper::ErrorReply reply) {
                  helper.setMagSafeLEDMode(static_cast<uint8_t>(mode), std::move(reply));
                },
                "Error setting MagSafe LED mode: ", "Error Error setting MagSafe LED mode: "});
}

void Kalvento::_sendCommand(const Site& site, void (RemoteHelper::*request)(RemoteHelper::ErrorReply),
                            std::string_view prefix, std::function<void(Kalvento&)> onSuccess) {
  _sendCommand(
      {site, [request](RemoteHelper& helper, RemoteHelper::ErrorReply reply) { (helper.*request)(std::move(reply)); },
       prefix, prefix, std::move(onSuccess)});
}

void Kalvento::_preventSystemSleep() {
  if (!_ready() || _isSystemSleepPrevented) return;
  _sendCommand(Site("_preventSystemSleep()"), &RemoteHelper::preventSystemSleep,
               "Error preventing system sleep using helper: ");
}

void Kalvento::_allowSystemSleep() {
  if (!_ready() || !_isSystemSleepPrevented) return;
  _sendCommand(Site("_allowSystemSleep()"), &RemoteHelper::allowSystemSleep,
               "Error allowing system sleep using helper: ");
}

void Kalvento::_preventDisplaySleep() {
  if (!_ready() || _isDisplaySleepPrevented) return;
  _sendCommand(Site("_preventDisplaySleep()"), &RemoteHelper::preventDisplaySleep,
               "Error preventing display sleep using helper: ");
}

void Kalvento::_allowDisplaySleep() {
  if (!_ready() || !_isDisplaySleepPrevented) return;
  _sendCommand(Site("_allowDisplaySleep()"), &RemoteHelper::allowDisplaySleep,
               "Error allowing display sleep using helper: ");
}

void Kalvento::_startCharging() {
  if (!_ready() || !_supportsChargeControl || !chargingIsStopped() || batteryIsTooHot()) return;
  _sendCommand(Site("_startCharging()"), &RemoteHelper::enableCharging,
               "Error start charging using helper: ", [](Kalvento& self) { self.setChargingIsStopped(false); });
}

void Kalvento::_stopCharging() {
  if (!_ready() || !_supportsChargeControl || chargingIsStopped()) return;
  try {
    _remoteHelperGateway->blockingStopCharging();
  } catch (const KalventoError& error) {
    _log(Site("_stopCharging()"), "Error: " + error.localizedDescription(), "ERROR");
    return;
  }
  setChargingIsStopped(true);
}

// --- queries -----------------------------------------------------------------

void Kalvento::_updateIsSystemSleepPrevented() {
  if (!_ready()) return;
  _queryFlag(Site("_updateIsSystemSleepPrevented()"), &RemoteHelper::isSystemSleepPrevented,
             &Kalvento::_isSystemSleepPrevented, "System sleep prevented: ",
             "Error communicating with helper. Failed checking if system sleep is prevented. - Connection timed out.",
             "Failed checking if system sleep is prevented. Error connecting to helper: ");
}

void Kalvento::_updateIsDisplaySleepPrevented() {
  if (!_ready()) return;
  _queryFlag(Site("_updateIsDisplaySleepPrevented()"), &RemoteHelper::isDisplaySleepPrevented,
             &Kalvento::_isDisplaySleepPrevented, "Display sleep prevented: ",
             "Error communicating with helper. Failed checking if display sleep is prevented. - Connection timed out.",
             "Failed checking if display sleep is prevented. Error connecting to helper: ");
}

// A Boolean reply always carries its value here, so the "Failed checking if
// ..." texts for an absent value have no path.
void Kalvento::_updateIsChargeControlSupported() {
  _queryFlag(Site("_updateIsChargeControlSupported()"), &RemoteHelper::canDisableCharging,
             &Kalvento::_supportsChargeControl, "Charge Control supported: ", kTimedOut, kConnectionFailure);
}

void Kalvento::_updateIsMagSafeLEDSupported() {
  _queryFlag(Site("_updateIsMagSafeLEDSupported()"), &RemoteHelper::supportsMagSafeLED, &Kalvento::_supportsMagSafeLED,
             "MagSafe LED supported: ", kTimedOut, kConnectionFailure);
}

void Kalvento::_updateIsVirtualPowerAdapterDisconnectionSupported() {
  _queryFlag(Site("_updateIsVirtualPowerAdapterDisconnectionSupported()"), &RemoteHelper::canDisconnectPowerAdapter,
             &Kalvento::_supportsVirtualPowerAdapterDisconnection, "Virtual Power Diconnection supported: ", kTimedOut,
             kConnectionFailure);
}

void Kalvento::_updateIsChargingDisabled() {
  if (!_supportsChargeControl) return;
  _queryState(Site("_updateIsChargingDisabled()"), &RemoteHelper::isChargingDisabled, &Kalvento::setChargingIsStopped,
              "Charging disabled: ");
}

void Kalvento::_updateIsPowerAdapterVirtuallyDisconnected() {
  if (!_supportsVirtualPowerAdapterDisconnection) return;
  _queryState(Site("_updateIsPowerAdapterVirtuallyDisconnected()"), &RemoteHelper::isPowerAdapterDisconnected,
              &Kalvento::setPowerAdapterIsVirtuallyDisconnected, "AC Adapter virtually disconnected: ");
}

void Kalvento::_updateMagSafeLEDMode() {
  if (!_supportsChargeControl) return;
  const Site site("_updateMagSafeLEDMode()");
  auto proxy = _proxy(site, kConnectionFailure);
  if (!proxy) {
    _supportsMagSafeLED = false;
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  proxy->magSafeLEDMode(
      [self = shared_from_this(), pending, site](std::optional<uint8_t> value, RemoteHelper::Error error) {
        pending->reply([&] {
          if (value) {
            // Bytes that are no LED mode are passed over in silence.
            if (!isLEDMode(*value)) return;
            const auto mode = static_cast<MagSafeLEDModeKey>(*value);
            self->_magSafeLEDMode = mode;
            _log(site, "MagSafe LED mode: " + std::string(ledModeText(mode)), "HELPER_TOOL");
          } else if (error) {
            self->_supportsMagSafeLED = false;
            _log(site, kReplyError + *error, "ERROR");
          }
        });
      });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    _supportsMagSafeLED = false;
    _log(site, kTimedOut, "ERROR");
  });
}

// --- helper state ------------------------------------------------------------

void Kalvento::_updateIsHelperInstalled() {
  const Site site("_updateIsHelperInstalled()");
  bool usable = true;
  if (!QNHelper::is_macOX_10_14_4_orLater()) {
    if (!runtimeSupportFound) runtimeSupportFound = fileExists(RemoteHelperService::runtimeSupportPath);
    if (runtimeSupportFound) {
      _log(site,
           "Runtime support for command-line tools found at " + std::string(RemoteHelperService::runtimeSupportPath),
           "DEBUG");
    } else {
      _log(site,
           "Runtime support for command-line tools is not installed. Download it from "
           "https://support.apple.com/kb/DL1998 and install it.",
           "ERROR");
      usable = false;
    }
  }
  const bool toolExists = RemoteHelperService::helperToolExists();
  if (usable && QNHelper::isSandboxEnvironment() && !toolExists) {
    _log(site, "!!Attention!! Running in sandbox and helper is not installed.", "HELPER_TOOL");
    usable = false;
  }
  const bool installed = usable && toolExists;
  setHelperIsInstalled(installed);
  if (!installed) setHelperVersion(std::string(helperNotFound));
}

void Kalvento::_updateHelperVersion() {
  const Site site("_updateHelperVersion()");
  std::string version;
  try {
    version = _remoteHelperGateway->blockingHelperVersion();
  } catch (const KalventoError& error) {
    _log(site, kReplyError + error.localizedDescription(), "ERROR");
    setHelperVersion(std::string(helperInstallationBroken));
    throw;
  }
  setHelperVersion(version);
  _log(site, "Installed helper version: " + version, "HELPER_TOOL");
  _log(site, "Minimum expected version: " + std::string(minimumHelperVersion), "HELPER_TOOL");
  // Plain text order, as the version has always been compared: "0.10.0"
  // counts as older than "0.5.1".
  if (version != minimumHelperVersion && version < minimumHelperVersion) {
    _log(site, "Helper version needs to be updated.", "HELPER_TOOL");
    setIsSupportedHelperVersion(false);
  } else {
    _log(site, "Helper version is supported.", "HELPER_TOOL");
    setIsSupportedHelperVersion(true);
  }
}
