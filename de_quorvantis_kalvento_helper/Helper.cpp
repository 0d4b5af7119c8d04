#include "de_quorvantis_kalvento_helper/Helper.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperXPC.h"
#include "de_quorvantis_kalvento_helper/ClientValidation.h"
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCAccess.h"
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"
#include "platform/dispatch/dispatch.h"
#include "platform/iokit/iokit.h"
#include "platform/log/log.h"
#include "qn-utilities/QNUtilities.h"

namespace {

constexpr std::string_view kModule = "de_quorvantis_kalvento_helper";

constexpr const char* kNoChargeControl = "Your Mac does not support charge control.";
constexpr const char* kNoAdapterDisconnection = "Your Mac does not support virtual disconnecting the power adapter.";
constexpr const char* kNoMagSafeLED = "Your Mac does not support the MagSafe LED.";
constexpr const char* kSleepChangeFailed = "Failed to disable system wide sleep.";
constexpr const char* kAssertionsUnlisted = "Failed to list assertions.";
constexpr const char* kEnding = "Kalvento Helper is ending.";

// Display-sleep assertions carry the application's bundle identifier, so the
// helper finds them again by name.
constexpr const char* kAssertionName = "de.quorvantis.kalvento";
constexpr uint32_t kAssertionLevelOn = 255;
// The LED's mode while no application drives it.
constexpr uint8_t kResetLEDMode = 4;

void log(std::string_view line) { platform::log::write(line); }

// Runs one SMC command. A failure is answered with the SMC error's text and,
// when there is a `failurePrefix`, logged behind it.
template <class Command>
RemoteHelper::Error runSMC(std::optional<std::string_view> failurePrefix, Command&& command) {
  try {
    command();
    return std::nullopt;
  } catch (const SMCError& error) {
    if (failurePrefix) log(std::string(*failurePrefix) + error.localizedDescription());
    return error.localizedDescription();
  }
}

// A write that logs `successLine` when it went through.
template <class Command>
void answerWrite(std::string_view failurePrefix, const std::string& successLine, Command&& command,
                 const RemoteHelper::ErrorReply& reply) {
  RemoteHelper::Error error = runSMC(failurePrefix, command);
  if (!error) log(successLine);
  reply(error);
}

// A key counts as present when it can be read, whatever its value.
bool probe(std::string_view key, std::optional<std::string_view> failurePrefix, std::string_view supported,
           std::string_view notSupported) {
  bool present = !runSMC(failurePrefix, [&] { readUInt32(key); });
  log(present ? supported : notSupported);
  return present;
}

bool byte0NotZero(uint32_t value) { return (value >> 24) != 0; }
bool anyByteNotZero(uint32_t value) { return value != 0; }
bool byte0Not100(uint32_t value) { return (value >> 24) != 100; }

}  // namespace

// A key that switches charging off or the adapter away: how its value reads
// and what turns it on and off.
struct Helper::SwitchKey {
  std::string_view key;
  bool (*isEngaged)(uint32_t value);  // charging disabled, adapter disconnected
  uint32_t engage;                    // disable, disconnect
  uint32_t release;                   // enable, reconnect
  bool fourBytes;

  static const SwitchKey CH0C, CHTE, BCLM, CH0J, CHIE;

  void write(uint32_t value) const {
    if (fourBytes) {
      writeUInt32(key, value);
    } else {
      writeUInt8(key, static_cast<uint8_t>(value));
    }
  }
};

const Helper::SwitchKey Helper::SwitchKey::CH0C{"CH0C", byte0NotZero, 1, 0, false};
const Helper::SwitchKey Helper::SwitchKey::CHTE{"CHTE", anyByteNotZero, 0x01000000, 0, true};
const Helper::SwitchKey Helper::SwitchKey::BCLM{"BCLM", byte0Not100, 10, 100, false};
const Helper::SwitchKey Helper::SwitchKey::CH0J{"CH0J", byte0NotZero, 1, 0, false};
const Helper::SwitchKey Helper::SwitchKey::CHIE{"CHIE", byte0NotZero, 8, 0, false};

// --- creation -------------------------------------------------------------------

Helper::Helper() {
  // The probe asks the machine for its architecture and then a key at a
  // time; meanwhile the program takes its name and admits the first caller.
  // Whatever depends on the answer waits for it (_awaitProbe).
  _probed = std::async(std::launch::async, [this] {
              _probeCapabilities(QNUtilities::machineHardwareArchitecture());
            }).share();
  _listener =
      std::make_unique<platform::xpc::Listener>(std::string(remotehelper::kMachServiceName), exportedInterface());
  _listener->setDelegate([this](const platform::xpc::Peer& peer) { return shouldAcceptNewConnection(peer); });
}

Helper::Helper(const std::optional<std::string>& architecture) { _probeCapabilities(architecture); }

Helper::~Helper() {
  _listener.reset();
  _awaitProbe();
  log("Info: Kalvento Helper stopped");
}

platform::xpc::Interface Helper::exportedInterface() {
  auto interface = remotehelper::exportedInterface(*this);
  // Operations answer from the SMC or the power manager at once, so the bus
  // thread may run calls. The reset waits for each of its steps, and the
  // script runner walks a path the client chose (an automounted or network
  // folder can take long to open): both run on their sender's queue, so other
  // clients are answered meanwhile and the sender's later calls still come
  // after them.
  interface.briefHandlers = true;
  const std::string waiting[] = {remotehelper::memberName("resetAll:"),
                                 remotehelper::memberName("executeScriptAt:then:")};
  for (platform::xpc::Method& method : interface.methods) {
    method.waits = std::find(std::begin(waiting), std::end(waiting), method.name) != std::end(waiting);
    // The script runner hears who called: the user id the bus daemon took
    // from the kernel when the caller connected.
    if (method.name == remotehelper::memberName("executeScriptAt:then:")) {
      using Text = platform::xpc::Optional<std::string>;
      platform::xpc::Method byCaller = platform::xpc::method<std::string>(
          method.name, platform::xpc::returns<Text, Text>,
          [this](platform::xpc::Reply<Text, Text> reply, const std::string& path) {
            _executionService.executeScriptAt(path, reply.peer().uid,
                                              [reply](std::optional<std::string> output, Error error) {
                                                reply(Text(std::move(output)), Text(std::move(error)));
                                              });
          });
      byCaller.waits = method.waits;
      byCaller.checked = method.checked;
      method = std::move(byCaller);
    }
    if (!method.checked) continue;
    method.bind = [this, bind = std::move(method.bind)](sdbus::Message& message,
                                                        std::shared_ptr<platform::xpc::detail::PendingCall> call) {
      platform::dispatch::Work work = bind(message, call);
      return platform::dispatch::Work([this, work = std::move(work), call = std::move(call)] {
        std::shared_lock lock(_changing);
        if (_stoppedChanging) {
          call->fail({platform::xpc::errors::failed, kEnding});
          return;
        }
        work();
      });
    };
  }
  return interface;
}

platform::xpc::Verdict Helper::shouldAcceptNewConnection(const platform::xpc::Peer& newConnection) {
  if (_admissionGate.valid()) _admissionGate.wait();
  auto client = admitClient(&newConnection);
  if (!client) return false;
  // Checked once the client is known to be sealed: a sealed process holds
  // no connection it inherited, and nobody else of its user can take one
  // from it, so one it holds is its own.
  std::string why;
  bool closedIgnored = false;
  if (!platform::xpc::holdsItsConnections(newConnection, &why, &closedIgnored)) {
    RefusalLog::shared().refused(newConnection.uid, {"🛑 NSXPC client does not meet the requirements. " + why});
    return false;
  }
  auto verdict = platform::xpc::Verdict::acceptedWithCheck([client] { return client->isStillValid(); });
  // An earlier connection of the client, closed and not yet gone from the
  // bus, is no one else's; but it may have been this sender's.
  if (closedIgnored) verdict.onceTheBusConfirms();
  if (_admissionObserver) _admissionObserver(newConnection.pid);
  return verdict;
}

void Helper::_probeCapabilities(const std::optional<std::string>& architecture) {
  _canDisableCharging = false;
  _canDisableChargingTahoe = false;
  _canDisableChargingLegacy = false;
  _canDisconnectPowerAdapter = false;
  _canDisconnectPowerAdapterTahoe = false;
  _supportsMagSafeLED = false;

  const std::string name = architecture.value_or("Unknown Architecture");
  log("Info: Hardware architecture: " + name);

  if (name == "arm64") {
    _canDisableCharging = probe("CH0C", std::nullopt, "Info: Apple silicon - Charge control supported (variant 1).",
                                "Info: Apple silicon - Charge control NOT supported (variant 1).");
    _canDisableChargingTahoe =
        probe("CHTE", std::nullopt, "Info: Apple silicon - Charge control supported (variant 2).",
              "Info: Apple silicon - Charge control NOT supported (variant 2).");
    _canDisconnectPowerAdapter =
        probe("CH0J", "Error, checking if power adapter is virtually disconnected: ",
              "Info: Apple silicon - Virtual power adapter disconnection supported (variant 1).",
              "Info: Apple silicon - Virtual power adapter disconnection NOT supported (variant 1).");
    _canDisconnectPowerAdapterTahoe =
        probe("CHIE", "Error, checking if power adapter is virtually disconnected: ",
              "Info: Apple silicon - Virtual power adapter disconnection supported (variant 2).",
              "Info: Apple silicon - Virtual power adapter disconnection NOT supported (variant 2).");
    _supportsMagSafeLED =
        probe("ACLC", "Error, checking if MagSafe LED supported: ", "Info: Apple silicon - MagSafe LED supported.",
              "Info: Apple silicon - MagSafe LED NOT supported.");
  } else if (name == "x86_64") {
    _canDisableChargingLegacy = probe("BCLM", "Error, checking if charging is disabled: ",
                                      "Info: Intel architecture - Legacy charge control supported.",
                                      "Info: Intel architecture - Legacy charge control NOT supported.");
  } else if (name == "Unknown Architecture") {
    log("Info: Architecture unknown - not supported.");
  }
}

void Helper::_awaitProbe() const {
  if (_probed.valid()) _probed.wait();
}

const Helper::SwitchKey* Helper::_chargeKey() const {
  _awaitProbe();
  if (_canDisableCharging) return &SwitchKey::CH0C;
  if (_canDisableChargingTahoe) return &SwitchKey::CHTE;
  if (_canDisableChargingLegacy) return &SwitchKey::BCLM;
  return nullptr;
}

const Helper::SwitchKey* Helper::_adapterKey() const {
  _awaitProbe();
  if (_canDisconnectPowerAdapter) return &SwitchKey::CH0J;
  if (_canDisconnectPowerAdapterTahoe) return &SwitchKey::CHIE;
  return nullptr;
}

// Reads `key`, or answers that this Mac has none.
void Helper::_readState(const SwitchKey* key, const char* unsupported, std::string_view failurePrefix,
                        const StateReply& reply) {
  if (!key) {
    reply(std::nullopt, KalventoError::helperNotSupported(unsupported, {kModule}).localizedDescription());
    return;
  }
  std::optional<bool> state;
  Error error = runSMC(failurePrefix, [&] { state = key->isEngaged(readUInt32(key->key)); });
  reply(state, error);
}

// Writes `value` to `key`, or answers that this Mac has none.
void Helper::_write(const SwitchKey* key, uint32_t SwitchKey::*value, const char* unsupported,
                    std::string_view failurePrefix, const std::string& successLine, const ErrorReply& reply) {
  if (!key) {
    reply(KalventoError::helperNotSupported(unsupported, {kModule}).localizedDescription());
    return;
  }
  answerWrite(
      failurePrefix, successLine, [&] { key->write(key->*value); }, reply);
}

// --- charging ---------------------------------------------------------------------

void Helper::isChargingDisabled(StateReply reply) {
  _readState(_chargeKey(), kNoChargeControl, "Error, checking if charging is disabled: ", reply);
}

void Helper::disableCharging(ErrorReply reply) {
  _write(_chargeKey(), &SwitchKey::engage, kNoChargeControl, "Error, disabling charging: ", "Info: Charging disabled",
         reply);
}

void Helper::enableCharging(ErrorReply reply) {
  _write(_chargeKey(), &SwitchKey::release, kNoChargeControl, "Error, enable charging: ", "Info: Charging enabled",
         reply);
}

void Helper::canDisableCharging(BoolReply reply) { reply(_chargeKey() != nullptr); }

// --- the power adapter ----------------------------------------------------------

void Helper::isPowerAdapterDisconnected(StateReply reply) {
  _readState(_adapterKey(), kNoAdapterDisconnection,
             "Error, checking if power adapter is virtually disconnected: ", reply);
}

void Helper::disconnectPowerAdapter(ErrorReply reply) {
  _write(_adapterKey(), &SwitchKey::engage, kNoAdapterDisconnection,
         "Error, disconnecting power adapter virtually: ", "Info: Disconnected power adapter virtually", reply);
}

void Helper::reconnectPowerAdapter(ErrorReply reply) {
  // Without either key the write fails and the SMC's error is the answer.
  _awaitProbe();
  _write(_canDisconnectPowerAdapter ? &SwitchKey::CH0J : &SwitchKey::CHIE, &SwitchKey::release, kNoAdapterDisconnection,
         "Error, reconnecting power adapter virtually: ", "Info: Reconnected power adapter virtually", reply);
}

void Helper::canDisconnectPowerAdapter(BoolReply reply) { reply(_adapterKey() != nullptr); }

// --- the MagSafe LED ---------------------------------------------------------------

void Helper::magSafeLEDMode(LEDModeReply reply) {
  _awaitProbe();
  if (!_supportsMagSafeLED) {
    reply(std::nullopt, KalventoError::helperNotSupported(kNoMagSafeLED, {kModule}).localizedDescription());
    return;
  }
  std::optional<uint8_t> mode;
  Error error = runSMC("Error, checking if the MagSafe LED is supported: ",
                       [&] { mode = static_cast<uint8_t>(readUInt32("ACLC") >> 24); });
  reply(mode, error);
}

void Helper::setMagSafeLEDMode(uint8_t mode, ErrorReply reply) {
  _awaitProbe();
  if (!_supportsMagSafeLED) {
    reply(KalventoError::helperNotSupported(kNoMagSafeLED, {kModule}).localizedDescription());
    return;
  }
  answerWrite(
      "Error, setting MagSafe LED mode: ", "Info: MagSafe LED Mode set: " + std::to_string(mode),
      [&] { writeUInt8("ACLC", mode); }, reply);
}

void Helper::supportsMagSafeLED(BoolReply reply) {
  _awaitProbe();
  reply(_supportsMagSafeLED);
}

// --- version ----------------------------------------------------------------------

void Helper::helperVersion(VersionReply reply) { reply(std::string(kHelperVersion)); }

// --- system sleep ------------------------------------------------------------------

void Helper::isSystemSleepPrevented(BoolReply reply) { reply(QNUtilities::systemWideSleepPrevented()); }

// The check and the change run under the setting's one lock, so that of
// concurrent callers only the one that switched it logs.
void Helper::preventSystemSleep(ErrorReply reply) {
  if (!QNUtilities::preventSystemWideSleep([] { log("Info: Preventing system wide sleep"); })) {
    reply(KalventoError::generic(kSleepChangeFailed, {kModule}).localizedDescription());
    return;
  }
  reply(std::nullopt);
}

void Helper::allowSystemSleep(ErrorReply reply) {
  if (!QNUtilities::allowSystemWideSleep([] { log("Info: Allowing system wide sleep"); })) {
    reply(KalventoError::generic(kSleepChangeFailed, {kModule}).localizedDescription());
    return;
  }
  reply(std::nullopt);
}

// --- display sleep ------------------------------------------------------------------

std::optional<std::vector<uint32_t>> Helper::displaySleepAssertionIDs() {
  std::optional<platform::cf::Dictionary> byProcess;
  if (platform::iokit::pmCopyAssertionsByProcess(byProcess) != platform::iokit::kSuccess || !byProcess) {
    return std::nullopt;
  }
  std::vector<uint32_t> ids;
  for (const auto& [process, assertions] : byProcess->entries()) {
    const platform::cf::Array* list = assertions.asArray();
    if (!list) continue;
    for (const platform::cf::Value& value : *list) {
      const platform::cf::Dictionary* assertion = value.asDictionary();
      if (!assertion || assertion->getString("AssertName") != kAssertionName) continue;
      // An identifier outside the 32 bits of an assertion ID names none.
      const std::optional<int64_t> id = assertion->getInteger("AssertionId");
      if (id && *id >= 0 && *id <= std::numeric_limits<uint32_t>::max()) ids.push_back(static_cast<uint32_t>(*id));
    }
  }
  return ids;
}

// Without the list nothing can be known about the assertions: display sleep
// counts as not prevented, and both commands fail rather than create an
// assertion that could not be found again, or report a release that did not
// happen.
void Helper::isDisplaySleepPrevented(BoolReply reply) {
  const auto ids = displaySleepAssertionIDs();
  reply(ids && !ids->empty());
}

void Helper::preventDisplaySleep(ErrorReply reply) {
  const auto ids = displaySleepAssertionIDs();
  if (!ids) {
    reply(KalventoError::helperIOPMAssertion(kAssertionsUnlisted, {kModule}).localizedDescription());
    return;
  }
  if (ids->empty()) {
    uint32_t id = 0;
    if (platform::iokit::pmAssertionCreateWithName("PreventUserIdleDisplaySleep", kAssertionLevelOn, kAssertionName,
                                                   id) != platform::iokit::kSuccess) {
      reply(KalventoError::helperIOPMAssertion("Failed to create assertion.", {kModule}).localizedDescription());
      return;
    }
    log("Info: Preventing user idle display sleep. Assertion ID:" + std::to_string(id));
  }
  reply(std::nullopt);
}

void Helper::allowDisplaySleep(ErrorReply reply) {
  const auto ids = displaySleepAssertionIDs();
  if (!ids) {
    reply(KalventoError::helperIOPMAssertion(kAssertionsUnlisted, {kModule}).localizedDescription());
    return;
  }
  bool failed = false;
  for (uint32_t id : *ids) {
    if (platform::iokit::pmAssertionRelease(id) == platform::iokit::kSuccess) {
      log("Info: Allowing user idle display sleep. Released assertion ID:" + std::to_string(id));
    } else {
      log("\U0001F6D1 Error: Failed releaseing assertion ID:" + std::to_string(id));
      failed = true;
    }
  }
  if (failed) {
    reply(KalventoError::helperIOPMAssertion("Failed releasing assertion.", {kModule}).localizedDescription());
    return;
  }
  reply(std::nullopt);
}

// --- reset ----------------------------------------------------------------------------

RemoteHelper::Error Helper::_resetStep(std::function<void(ErrorReply)> step) {
  // Shared with the step: one that overruns its time finishes on its own
  // and must still find both.
  struct Cell {
    platform::dispatch::Semaphore done{0};
    std::mutex mutex;
    Error error;
  };
  auto cell = std::make_shared<Cell>();
  platform::dispatch::globalQueue(platform::dispatch::QoS::userInitiated)->async([cell, step = std::move(step)] {
    step([&cell](Error error) {
      std::lock_guard lock(cell->mutex);
      cell->error = std::move(error);
    });
    cell->done.signal();
  });
  if (!cell->done.wait(platform::dispatch::after(_resetStepLimit))) {
    return KalventoError::generic("Operation timed out.", {kModule}).localizedDescription();
  }
  std::lock_guard lock(cell->mutex);
  return cell->error;
}

RemoteHelper::Error Helper::resetSequence() {
  // A key that reads "engaged" is released; a read or write failure is the
  // step's error.
  auto release = [this](const SwitchKey* key, std::string_view readFailure, std::string_view writeFailure,
                        const std::string& successLine) {
    return [=, this](const ErrorReply& done) {
      if (!key) return done(std::nullopt);
      _readState(key, "", readFailure, [&](std::optional<bool> engaged, Error error) {
        if (error || !*engaged) return done(error);
        _write(key, &SwitchKey::release, "", writeFailure, successLine, done);
      });
    };
  };

  const std::function<void(ErrorReply)> steps[] = {
      release(_adapterKey(), "Error, checking if power adapter is virtually disconnected: ",
              "Error, reconnecting power adapter virtually: ", "Info: Reconnected power adapter virtually"),
      release(_chargeKey(),
              "Error, checking if charging is disabled: ", "Error, enable charging: ", "Info: Charging enabled"),
      [this](const ErrorReply& done) {
        _awaitProbe();
        if (!_supportsMagSafeLED) return done(std::nullopt);
        setMagSafeLEDMode(kResetLEDMode, done);
      },
      [this](const ErrorReply& done) { allowSystemSleep(done); },
  };
  for (const auto& step : steps) {
    if (Error error = _resetStep(step)) return error;
  }
  return std::nullopt;
}

void Helper::resetAll(ErrorReply reply) { reply(resetSequence()); }

void Helper::stopChangingTheMachine() {
  std::unique_lock lock(_changing);
  _stoppedChanging = true;
}

// --- scripts ----------------------------------------------------------------------------

void Helper::executeScriptAt(const std::string& path, OutputReply reply) {
  // Not from the bus: no caller whose user the kernel vouches for.
  _executionService.executeScriptAt(path, std::nullopt, std::move(reply));
}
