// The operations the helper tool serves and the application calls. Every
// operation answers through its reply exactly once. Only an error's
// description text crosses between the processes, so an error reply is that
// text: absent on success.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What `helperVersion` answers; the application compares its helper's answer
// with it.
inline constexpr std::string_view kHelperVersion = "0.5.1";

class RemoteHelper {
 public:
  using Error = std::optional<std::string>;
  using ErrorReply = std::function<void(Error error)>;
  using StateReply = std::function<void(std::optional<bool> state, Error error)>;
  using BoolReply = std::function<void(bool value)>;
  using OutputReply = std::function<void(std::optional<std::string> output, Error error)>;
  using VersionReply = std::function<void(std::string version)>;
  using LEDModeReply = std::function<void(std::optional<uint8_t> mode, Error error)>;

  virtual ~RemoteHelper() = default;

  virtual void executeScriptAt(const std::string& path, OutputReply reply) = 0;
  virtual void isChargingDisabled(StateReply reply) = 0;
  virtual void disableCharging(ErrorReply reply) = 0;
  virtual void enableCharging(ErrorReply reply) = 0;
  virtual void isPowerAdapterDisconnected(StateReply reply) = 0;
  virtual void disconnectPowerAdapter(ErrorReply reply) = 0;
  virtual void reconnectPowerAdapter(ErrorReply reply) = 0;
  virtual void isSystemSleepPrevented(BoolReply reply) = 0;
  virtual void isDisplaySleepPrevented(BoolReply reply) = 0;
  virtual void allowSystemSleep(ErrorReply reply) = 0;
  virtual void preventSystemSleep(ErrorReply reply) = 0;
  virtual void allowDisplaySleep(ErrorReply reply) = 0;
  virtual void preventDisplaySleep(ErrorReply reply) = 0;
  virtual void helperVersion(VersionReply reply) = 0;
  virtual void canDisconnectPowerAdapter(BoolReply reply) = 0;
  virtual void canDisableCharging(BoolReply reply) = 0;
  virtual void resetAll(ErrorReply reply) = 0;
  virtual void magSafeLEDMode(LEDModeReply reply) = 0;
  virtual void setMagSafeLEDMode(uint8_t mode, ErrorReply reply) = 0;
  virtual void supportsMagSafeLED(BoolReply reply) = 0;

  // The message names on the wire, in the order the operations are declared.
  static constexpr std::array<std::string_view, 20> kSelectors = {
      "executeScriptAt:then:",
      "isChargingDisabled:",
      "disableCharging:",
      "enableCharging:",
      "isPowerAdapterDisconnected:",
      "disconnectPowerAdapter:",
      "reconnectPowerAdapter:",
      "isSystemSleepPrevented:",
      "isDisplaySleepPrevented:",
      "allowSystemSleep:",
      "preventSystemSleep:",
      "allowDisplaySleep:",
      "preventDisplaySleep:",
      "helperVersion:",
      "canDisconnectPowerAdapter:",
      "canDisableCharging:",
      "resetAll:",
      "magSafeLEDMode:",
      "setMagSafeLEDMode::",
      "supportsMagSafeLED:",
  };
};
