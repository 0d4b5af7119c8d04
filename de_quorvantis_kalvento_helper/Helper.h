// The helper tool's one service object: it serves every RemoteHelper
// operation. Creating it probes which generation of charge-control keys this
// Mac's SMC has; the answer holds for the life of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Kalvento-Common/RemoteHelper.h"

class Helper : public RemoteHelper {
 public:
  // Probes by the architecture the machine reports.
  Helper();
  // Probes by `architecture`; absent stands for a machine whose uname failed.
  explicit Helper(const std::optional<std::string>& architecture);
  ~Helper() override;

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void executeScriptAt(const std::string& path, OutputReply reply) override;
  void isChargingDisabled(StateReply reply) override;
  void disableCharging(ErrorReply reply) override;
  void enableCharging(ErrorReply reply) override;
  void isPowerAdapterDisconnected(StateReply reply) override;
  void disconnectPowerAdapter(ErrorReply reply) override;
  void reconnectPowerAdapter(ErrorReply reply) override;
  void isSystemSleepPrevented(BoolReply reply) override;
  void isDisplaySleepPrevented(BoolReply reply) override;
  void allowSystemSleep(ErrorReply reply) override;
  void preventSystemSleep(ErrorReply reply) override;
  void allowDisplaySleep(ErrorReply reply) override;
  void preventDisplaySleep(ErrorReply reply) override;
  void helperVersion(VersionReply reply) override;
  void canDisconnectPowerAdapter(BoolReply reply) override;
  void canDisableCharging(BoolReply reply) override;
  void resetAll(ErrorReply reply) override;
  void magSafeLEDMode(LEDModeReply reply) override;
  void setMagSafeLEDMode(uint8_t mode, ErrorReply reply) override;
  void supportsMagSafeLED(BoolReply reply) override;

 private:
  struct SwitchKey;

  void _probeCapabilities(const std::optional<std::string>& architecture);
  // The charge-control key the flags allow, first generation first; null
  // when there is none.
  const SwitchKey* _chargeKey() const;
  const SwitchKey* _adapterKey() const;
  void _readState(const SwitchKey* key, const char* unsupported, std::string_view failurePrefix,
                  const StateReply& reply);
  void _write(const SwitchKey* key, uint32_t SwitchKey::*value, const char* unsupported, std::string_view failurePrefix,
              const std::string& successLine, const ErrorReply& reply);
  static Error _notAvailableYet();

  // Set while the helper is created, only read afterwards.
  bool _canDisableCharging = false;
  bool _canDisableChargingTahoe = false;
  bool _canDisableChargingLegacy = false;
  bool _canDisconnectPowerAdapter = false;
  bool _canDisconnectPowerAdapterTahoe = false;
  bool _supportsMagSafeLED = false;
};
