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

// File system errors land in the error code instead of being thrown, so a path that cannot be
// checked counts as absent.
bool fileExists(std::string_view macPath) {
  std::error_code error;
  return std::filesystem::exists(platform::paths::resolve(macPath), error);
}

std::string_view flagText(bool value) { return value ? "true" : "false"; }

// Each text carries the byte its key is sent as; a value outside the four keys gives "?".
std::string_view ledModeText(MagSafeLEDModeKey mode) {
  switch (mode) {
    case MagSafeLEDModeKey::ledAdapterDisconnected: return "ledAdapterDisconnected (1)";
    case MagSafeLEDModeKey::ledChargingStopped: return "ledChargingStopped (2)";
    case MagSafeLEDModeKey::ledDefault: return "ledDefault (4)";
    case MagSafeLEDModeKey::ledChargingStoppedOnSleep: return "ledChargingStoppedOnSleep (6)";
  }
  return "?";
}

// Accepts exactly the bytes named in ledModeText, so the cast in _updateMagSafeLEDMode only ever
// yields one of those four keys.
bool isLEDMode(uint8_t value) { return value == 1 || value == 2 || value == 4 || value == 6; }

// Lets the string_view prefixes below be joined to a std::string with +; it is visible only in
// this file.
std::string operator+(std::string_view prefix, const std::string& text) { return std::string(prefix).append(text); }

constexpr std::string_view kConnectionFailure = "Error connecting to helper: ";
constexpr std::string_view kTimedOut = "Error communicating with helper. Connection timed out.";
constexpr std::string_view kReplyError = "Error communicating with helper: ";

// One request's wait. The time-out and the reply decide under one lock, so
// a reply that arrives as the wait gives up still has the last word.
struct PendingReply {
  // Signaled once by reply after its handler has run; await blocks on it until the deadline.
  dispatch::Semaphore semaphore{0};
  std::mutex mutex;
  // Set under the mutex before the handler runs. After a failed wait, await can then tell that a
  // reply already took the lock.
  bool replied = false;

  // The handler runs while the lock is held, and the semaphore is signaled only after the lock is
  // released.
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
    // If the wait fails but replied is set, the reply won the race: taking the lock waits for its
    // handler to finish. Otherwise timedOut runs under the lock, and any later reply runs its
    // handler after it and overwrites.
    if (semaphore.wait(deadline)) return true;
    std::lock_guard lock(mutex);
    if (replied) return true;
    timedOut();
    return false;
  }
};

}  // namespace

// One request that is sent and waited for. send issues it, onSuccess runs only for an error-free
// reply, and the two prefixes label reply errors and connection failures.
struct Kalvento::Command {
  Logger::Site site;
  std::function<void(RemoteHelper&, RemoteHelper::ErrorReply)> send;
  std::string_view replyErrorPrefix;
  // For a failed proxy and a time-out.
  std::string_view failurePrefix;
  std::function<void(Kalvento&)> onSuccess;
};

// Turns a failure to obtain a proxy into nullptr after logging failurePrefix with the exception
// text; callers check for nullptr before sending anything.
std::shared_ptr<RemoteHelper> Kalvento::_proxy(const Logger::Site& site, std::string_view failurePrefix) {
  try {
    return _remoteHelperService->remoteHelperProxy();
  } catch (const std::exception& error) {
    Logger::log(failurePrefix + std::string(error.what()), "ERROR", site);
    return nullptr;
  }
}

// The reply callback captures shared_from_this and the shared PendingReply, so a reply arriving
// after this returns still finds both alive. onSuccess runs inside the reply lock. The wait's
// outcome is not returned: success shows only through onSuccess.
void Kalvento::_sendCommand(const Command& command) {
  auto proxy = _proxy(command.site, command.failurePrefix);
  if (!proxy) return;
  auto pending = std::make_shared<PendingReply>();
  command.send(*proxy, [self = shared_from_this(), pending, site = command.site, prefix = command.replyErrorPrefix,
                        onSuccess = command.onSuccess](RemoteHelper::Error error) {
    pending->reply([&] {
      if (error)
        Logger::log(prefix + *error, "ERROR", site);
      else if (onSuccess)
        onSuccess(*self);
    });
  });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    Logger::log(command.failurePrefix + std::string("Connection timed out."), "ERROR", command.site);
  });
}

// field points to one of the controller's atomic flags. A missing proxy or a time-out stores
// false; a reply stores its own value, including one that arrives after the time-out.
void Kalvento::_queryFlag(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::BoolReply),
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
      Logger::log(valuePrefix + std::string(flagText(value)), "HELPER_TOOL", site);
    });
  });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    this->*field = false;
    Logger::log(timeoutText, "ERROR", site);
  });
}

// Works like _queryFlag but writes through a setter. A reply with a value stores it even if an
// error is also set. A reply with neither changes nothing but still ends the wait.
void Kalvento::_queryState(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::StateReply),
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
        Logger::log(valuePrefix + std::string(flagText(*value)), "HELPER_TOOL", site);
      } else if (error) {
        ((*self).*store)(false);
        Logger::log(kReplyError + *error, "ERROR", site);
      }
    });
  });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    (this->*store)(false);
    Logger::log(kTimedOut, "ERROR", site);
  });
}

// --- commands ----------------------------------------------------------------

void Kalvento::resetAll() {
  // Sent without onSuccess, so a failure is only logged.
  if (!_ready()) return;
  _sendCommand(Logger::Site("resetAll()"), &RemoteHelper::resetAll, "Error resetting helper: ");
}

void Kalvento::_disconnectPowerAdapter() {
  if (!_supportsVirtualPowerAdapterDisconnection || powerAdapterIsVirtuallyDisconnected()) return;
  // In clamshell mode both system and display sleep must already be prevented. With
  // _preventSystemSleepWhileDischarging, system sleep must be. Otherwise nothing is sent.
  if (QNHelper::isClamshellMode() && !(_isSystemSleepPrevented && _isDisplaySleepPrevented)) return;
  if (_preventSystemSleepWhileDischarging && !_isSystemSleepPrevented) return;
  _sendAdapterCommand(Logger::Site("_disconnectPowerAdapter()"), &RemoteHelper::disconnectPowerAdapter,
                      "Error disonnecting AP Power virtually using helper: ");
}

void Kalvento::_reconnectPowerAdapter() {
  if (!_supportsVirtualPowerAdapterDisconnection || !powerAdapterIsVirtuallyDisconnected()) return;
  _sendAdapterCommand(Logger::Site("_reconnectPowerAdapter()"), &RemoteHelper::reconnectPowerAdapter,
                      "Error checking if AC power is virtually disconnected using helper: ");
}

// Not waited for: the cycle it starts reads the outcome back.
void Kalvento::_sendAdapterCommand(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::ErrorReply),
                                   std::string_view prefix) {
  // update(nullptr) runs even when no proxy was found, and it does not wait for the helper's
  // reply.
  if (auto proxy = _proxy(site, prefix)) {
    ((*proxy).*request)([site, prefix](RemoteHelper::Error error) {
      if (error) Logger::log(prefix + *error, "ERROR", site);
    });
  }
  update(nullptr);
}

void Kalvento::_setMagSafeLEDMode(MagSafeLEDModeKey mode) {
  // Skipped when the requested mode equals the one last read back into _magSafeLEDMode.
  if (!_ready() || !_supportsMagSafeLED || mode == _magSafeLEDMode) return;
  // The LED mode is not noted here: the next cycle reads it back.
  _sendCommand({Logger::Site("_setMagSafeLEDMode(_:)"),
                [mode](RemoteHelper& helper, RemoteHelper::ErrorReply reply) {
                  // The key's underlying value is the byte sent to the helper.
                  helper.setMagSafeLEDMode(static_cast<uint8_t>(mode), std::move(reply));
                },
                "Error setting MagSafe LED mode: ", "Error Error setting MagSafe LED mode: "});
}

// Uses one prefix for both reply errors and connection failures. When onSuccess is empty, an
// error-free reply only ends the wait.
void Kalvento::_sendCommand(const Logger::Site& site, void (RemoteHelper::*request)(RemoteHelper::ErrorReply),
                            std::string_view prefix, std::function<void(Kalvento&)> onSuccess) {
  _sendCommand(
      {site, [request](RemoteHelper& helper, RemoteHelper::ErrorReply reply) { (helper.*request)(std::move(reply)); },
       prefix, prefix, std::move(onSuccess)});
}

void Kalvento::_preventSystemSleep() {
  if (!_ready() || _isSystemSleepPrevented) return;
  _sendCommand(Logger::Site("_preventSystemSleep()"), &RemoteHelper::preventSystemSleep,
               "Error preventing system sleep using helper: ");
}

void Kalvento::_allowSystemSleep() {
  if (!_ready() || !_isSystemSleepPrevented) return;
  _sendCommand(Logger::Site("_allowSystemSleep()"), &RemoteHelper::allowSystemSleep,
               "Error allowing system sleep using helper: ");
}

void Kalvento::_preventDisplaySleep() {
  if (!_ready() || _isDisplaySleepPrevented) return;
  _sendCommand(Logger::Site("_preventDisplaySleep()"), &RemoteHelper::preventDisplaySleep,
               "Error preventing display sleep using helper: ");
}

void Kalvento::_allowDisplaySleep() {
  if (!_ready() || !_isDisplaySleepPrevented) return;
  _sendCommand(Logger::Site("_allowDisplaySleep()"), &RemoteHelper::allowDisplaySleep,
               "Error allowing display sleep using helper: ");
}

void Kalvento::_startCharging() {
  // Refuses while the battery is too hot, so heat protection cannot be undone here. The stopped
  // flag clears only in onSuccess, on an error-free reply that arrives before or after the wait.
  if (!_ready() || !_supportsChargeControl || !chargingIsStopped() || batteryIsTooHot()) return;
  _sendCommand(Logger::Site("_startCharging()"), &RemoteHelper::enableCharging,
               "Error start charging using helper: ", [](Kalvento& self) { self.setChargingIsStopped(false); });
}

// Goes through the gateway's blocking call. The flag is set only when that call returns; a
// KalventoError is logged and leaves the flag as it was.
void Kalvento::_stopCharging() {
  if (!_ready() || !_supportsChargeControl || chargingIsStopped()) return;
  try {
    _remoteHelperGateway->blockingStopCharging();
  } catch (const KalventoError& error) {
    Logger::log("Error: " + error.localizedDescription(), "ERROR", Logger::Site("_stopCharging()"));
    return;
  }
  setChargingIsStopped(true);
}

// --- queries -----------------------------------------------------------------

void Kalvento::_updateIsSystemSleepPrevented() {
  if (!_ready()) return;
  // A missing proxy or a time-out stores false in the flag.
  _queryFlag(Logger::Site("_updateIsSystemSleepPrevented()"), &RemoteHelper::isSystemSleepPrevented,
             &Kalvento::_isSystemSleepPrevented, "System sleep prevented: ",
             "Error communicating with helper. Failed checking if system sleep is prevented. - Connection timed out.",
             "Failed checking if system sleep is prevented. Error connecting to helper: ");
}

void Kalvento::_updateIsDisplaySleepPrevented() {
  if (!_ready()) return;
  _queryFlag(Logger::Site("_updateIsDisplaySleepPrevented()"), &RemoteHelper::isDisplaySleepPrevented,
             &Kalvento::_isDisplaySleepPrevented, "Display sleep prevented: ",
             "Error communicating with helper. Failed checking if display sleep is prevented. - Connection timed out.",
             "Failed checking if display sleep is prevented. Error connecting to helper: ");
}

// A Boolean reply always carries its value here, so the "Failed checking if
// ..." texts for an absent value have no path.
void Kalvento::_updateIsChargeControlSupported() {
  // These support queries skip the _ready() check that the sleep queries make; a failure marks the
  // feature unsupported.
  _queryFlag(Logger::Site("_updateIsChargeControlSupported()"), &RemoteHelper::canDisableCharging,
             &Kalvento::_supportsChargeControl, "Charge Control supported: ", kTimedOut, kConnectionFailure);
}

void Kalvento::_updateIsMagSafeLEDSupported() {
  _queryFlag(Logger::Site("_updateIsMagSafeLEDSupported()"), &RemoteHelper::supportsMagSafeLED,
             &Kalvento::_supportsMagSafeLED, "MagSafe LED supported: ", kTimedOut, kConnectionFailure);
}

void Kalvento::_updateIsVirtualPowerAdapterDisconnectionSupported() {
  _queryFlag(Logger::Site("_updateIsVirtualPowerAdapterDisconnectionSupported()"),
             &RemoteHelper::canDisconnectPowerAdapter, &Kalvento::_supportsVirtualPowerAdapterDisconnection,
             "Virtual Power Diconnection supported: ", kTimedOut, kConnectionFailure);
}

void Kalvento::_updateIsChargingDisabled() {
  // Runs only once charge control has been reported as supported; a failed query records charging
  // as not stopped.
  if (!_supportsChargeControl) return;
  _queryState(Logger::Site("_updateIsChargingDisabled()"), &RemoteHelper::isChargingDisabled,
              &Kalvento::setChargingIsStopped, "Charging disabled: ");
}

void Kalvento::_updateIsPowerAdapterVirtuallyDisconnected() {
  // A failed query records the adapter as not virtually disconnected.
  if (!_supportsVirtualPowerAdapterDisconnection) return;
  _queryState(Logger::Site("_updateIsPowerAdapterVirtuallyDisconnected()"), &RemoteHelper::isPowerAdapterDisconnected,
              &Kalvento::setPowerAdapterIsVirtuallyDisconnected, "AC Adapter virtually disconnected: ");
}

void Kalvento::_updateMagSafeLEDMode() {
  // Any failure (no proxy, an error reply or a time-out) marks the MagSafe LED unsupported, which
  // makes later _setMagSafeLEDMode calls return early.
  if (!_supportsChargeControl) return;
  const Logger::Site site("_updateMagSafeLEDMode()");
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
            // Stored directly; _setMagSafeLEDMode compares each request against this value.
            self->_magSafeLEDMode = mode;
            Logger::log("MagSafe LED mode: " + std::string(ledModeText(mode)), "HELPER_TOOL", site);
          } else if (error) {
            self->_supportsMagSafeLED = false;
            Logger::log(kReplyError + *error, "ERROR", site);
          }
        });
      });
  pending->await(dispatch::after(_waits.helperReply), [&] {
    _supportsMagSafeLED = false;
    Logger::log(kTimedOut, "ERROR", site);
  });
}

// --- helper state ------------------------------------------------------------

void Kalvento::_updateIsHelperInstalled() {
  const Logger::Site site("_updateIsHelperInstalled()");
  // Cleared by either failing check below; the tool must also exist for the helper to count as
  // installed.
  bool usable = true;
  // When is_macOX_10_14_4_orLater() is false, the runtime support file must also exist.
  if (!QNHelper::is_macOX_10_14_4_orLater()) {
    if (!runtimeSupportFound) runtimeSupportFound = fileExists(RemoteHelperService::runtimeSupportPath);
    if (runtimeSupportFound) {
      Logger::log(
          "Runtime support for command-line tools found at " + std::string(RemoteHelperService::runtimeSupportPath),
          "DEBUG", site);
    } else {
      Logger::log(
          "Runtime support for command-line tools is not installed. Download it from "
          "https://support.apple.com/kb/DL1998 and install it.",
          "ERROR", site);
      usable = false;
    }
  }
  const bool toolExists = RemoteHelperService::helperToolExists();
  // This sandbox message is logged only when the earlier check passed. Outside a sandbox a missing
  // tool is not logged but still yields not installed.
  if (usable && QNHelper::isSandboxEnvironment() && !toolExists) {
    Logger::log("!!Attention!! Running in sandbox and helper is not installed.", "HELPER_TOOL", site);
    usable = false;
  }
  const bool installed = usable && toolExists;
  setHelperIsInstalled(installed);
  // Only the not-installed case sets a version here.
  if (!installed) setHelperVersion(std::string(helperNotFound));
}

void Kalvento::_updateHelperVersion() {
  const Logger::Site site("_updateHelperVersion()");
  std::string version;
  // A KalventoError marks the installation broken and is rethrown to the caller. Other exceptions
  // pass through without setting a version.
  try {
    version = _remoteHelperGateway->blockingHelperVersion();
  } catch (const KalventoError& error) {
    Logger::log(kReplyError + error.localizedDescription(), "ERROR", site);
    setHelperVersion(std::string(helperInstallationBroken));
    throw;
  }
  setHelperVersion(version);
  Logger::log("Installed helper version: " + version, "HELPER_TOOL", site);
  Logger::log("Minimum expected version: " + std::string(minimumHelperVersion), "HELPER_TOOL", site);
  // Plain text order, as the version has always been compared: "0.10.0"
  // counts as older than "0.5.1".
  if (version != minimumHelperVersion && version < minimumHelperVersion) {
    Logger::log("Helper version needs to be updated.", "HELPER_TOOL", site);
    setIsSupportedHelperVersion(false);
  } else {
    Logger::log("Helper version is supported.", "HELPER_TOOL", site);
    setIsSupportedHelperVersion(true);
  }
}
