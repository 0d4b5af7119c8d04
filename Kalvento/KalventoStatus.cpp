/*
 * Builds a one-line status text from a controller and a power source provider. modeName turns each
 * controller mode into its name, and any other value into "unknown". kalventoStatusLine joins the
 * helper version or "not installed", the enabled flag, the mode, the battery level, the power
 * source state or "no power source", both limits and two adapter flags.
 */
#include "Kalvento/KalventoStatus.h"

#include "Kalvento/KalventoLimits.h"

const char* modeName(ChargingControllerModeKey mode) {
  switch (mode) {
    case ChargingControllerModeKey::chargingToLimit: return "chargingToLimit";
    case ChargingControllerModeKey::chargingToFull: return "chargingToFull";
    case ChargingControllerModeKey::chargingStopped: return "chargingStopped";
    case ChargingControllerModeKey::discharging: return "discharging";
    case ChargingControllerModeKey::pausedOnOverheating: return "pausedOnOverheating";
  }
  return "unknown";
}

// Limits go through percentText without clamping: 0.2 and 0.8 give "limits 20-80 %", and 1.5 gives
// 150.
std::string kalventoStatusLine(const ChargingController& controller, const PowerSourceInfoProvider& battery) {
  using kalvento_limits::percentText;
  auto yesNo = [](bool value) { return value ? "yes" : "no"; };
  return std::string("status: helper ") +
         (controller.helperIsInstalled() ? controller.helperVersion() : "not installed") + ", enabled " +
         yesNo(controller.enabled()) + ", mode " + modeName(controller.mode()) + ", level " +
         std::to_string(battery.batteryLevel()) + " %, " + battery.powerSourceState().value_or("no power source") +
         ", limits " + percentText(controller.lowerChargingLimit()) + "-" +
         percentText(controller.upperChargingLimit()) + " %, charging stopped " +
         yesNo(controller.chargingIsStopped()) + ", adapter virtually disconnected " +
         yesNo(controller.powerAdapterIsVirtuallyDisconnected());
}
