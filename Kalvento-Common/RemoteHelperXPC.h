// RemoteHelper across processes: one bus interface whose methods carry the
// selector names. The helper exports any RemoteHelper object with
// exportedInterface(); the application calls the helper through a
// RemoteHelperProxy over an xpc::Connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Kalvento-Common/RemoteHelper.h"
#include "platform/xpc/xpc.h"

namespace remotehelper {

// The helper's Mach service, and where on it the protocol lives.
inline constexpr std::string_view kMachServiceName = "de.quorvantis.kalvento.helper";
inline constexpr std::string_view kObjectPath = "/de/quorvantis/kalvento/helper";
inline constexpr std::string_view kInterfaceName = "de.quorvantis.kalvento.helper.RemoteHelper";

// A bus member name allows no ':', so each becomes '_':
// "setMagSafeLEDMode::" is "setMagSafeLEDMode__".
std::string memberName(std::string_view selector);

// Whether a call of this bus member changes the machine (writes the SMC or
// a power setting, holds an assertion, runs a script): the helper checks its
// caller again before each such call.
bool changesTheMachine(std::string_view member);

// The 20 operations of `object`, in protocol order. Each call runs the
// operation on the sender's queue and answers when the object replies, on
// whatever thread that is. `object` must outlive every listener serving it.
platform::xpc::Interface exportedInterface(RemoteHelper& object);

// A connection to the helper's service; the bus connection is made on the
// first call. A program that links this (any caller of the helper) is sealed
// as it starts (platform/security/seal.h).
std::shared_ptr<platform::xpc::Connection> makeConnection();

}  // namespace remotehelper

// RemoteHelper on the far side of `connection`. Every operation sends one
// message; its reply runs on the connection's queue. When the call or the
// connection fails, the reply never runs and the error handler runs instead,
// once per failed call.
class RemoteHelperProxy final : public RemoteHelper {
 public:
  using ErrorHandler = std::function<void(const platform::xpc::Error& error)>;

  RemoteHelperProxy(std::shared_ptr<platform::xpc::Connection> connection, ErrorHandler errorHandler);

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

  const std::shared_ptr<platform::xpc::Connection>& connection() const { return _connection; }

  // Messages sent through any proxy of this process, for measuring how many
  // round trips a piece of work costs.
  static uint64_t messagesSent();

 private:
  template <class... Values, class... In>
  void _send(std::string_view selector, std::function<void(Values...)> reply, const In&... args);

  std::shared_ptr<platform::xpc::Connection> _connection;
  ErrorHandler _errorHandler;
};
