#include "de_quorvantis_kalvento_helper/Helper.h"

#include "Kalvento-Common/KalventoError.h"
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCAccess.h"
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"
#include "platform/log/log.h"
#include "qn-utilities/QNUtilities.h"

namespace {

constexpr std::string_view kModule = "de_quorvantis_kalvento_helper";

constexpr const char* kNoChargeControl = "Your Mac does not support charge control.";
constexpr const char* kNoAdapterDisconnection = "Your Mac does not support virtual disconnecting the power adapter.";
constexpr const char* kNoMagSafeLED = "Your Mac does not support the MagSafe LED.";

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

Helper::Helper() : Helper(QNUtilities::machineHardwareArchitecture()) {}

Helper::Helper(const std::optional<std::string>& architecture) {
  _probeCapabilities(architecture);
  // The listener on the helper's service is created here, once the flags stand.
}

Helper::~Helper() { log("Info: Kalvento Helper stopped"); }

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

const Helper::SwitchKey* Helper::_chargeKey() const {
  if (_canDisableCharging) return &SwitchKey::CH0C;
  if (_canDisableChargingTahoe) return &SwitchKey::CHTE;
  if (_canDisableChargingLegacy) return &SwitchKey::BCLM;
  return nullptr;
}

const Helper::SwitchKey* Helper::_adapterKey() const {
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
  _write(_canDisconnectPowerAdapter ? &SwitchKey::CH0J : &SwitchKey::CHIE, &SwitchKey::release, kNoAdapterDisconnection,
         "Error, reconnecting power adapter virtually: ", "Info: Reconnected power adapter virtually", reply);
}

void Helper::canDisconnectPowerAdapter(BoolReply reply) { reply(_adapterKey() != nullptr); }

// --- the MagSafe LED ---------------------------------------------------------------

void Helper::magSafeLEDMode(LEDModeReply reply) {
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
  if (!_supportsMagSafeLED) {
    reply(KalventoError::helperNotSupported(kNoMagSafeLED, {kModule}).localizedDescription());
    return;
  }
  answerWrite(
      "Error, setting MagSafe LED mode: ", "Info: MagSafe LED Mode set: " + std::to_string(mode),
      [&] { writeUInt8("ACLC", mode); }, reply);
}

void Helper::supportsMagSafeLED(BoolReply reply) { reply(_supportsMagSafeLED); }

// --- version ----------------------------------------------------------------------

void Helper::helperVersion(VersionReply reply) { reply(std::string(kHelperVersion)); }

// --- served elsewhere: sleep, reset, scripts ---------------------------------------

RemoteHelper::Error Helper::_notAvailableYet() {
  return KalventoError::generic("This operation is not available in this helper.", {kModule}).localizedDescription();
}

void Helper::executeScriptAt(const std::string&, OutputReply reply) { reply(std::nullopt, _notAvailableYet()); }
void Helper::isSystemSleepPrevented(BoolReply reply) { reply(false); }
void Helper::isDisplaySleepPrevented(BoolReply reply) { reply(false); }
void Helper::allowSystemSleep(ErrorReply reply) { reply(_notAvailableYet()); }
void Helper::preventSystemSleep(ErrorReply reply) { reply(_notAvailableYet()); }
void Helper::allowDisplaySleep(ErrorReply reply) { reply(_notAvailableYet()); }
void Helper::preventDisplaySleep(ErrorReply reply) { reply(_notAvailableYet()); }
void Helper::resetAll(ErrorReply reply) { reply(_notAvailableYet()); }
