// The controller's state in one line, as the bundle's program prints it.
#pragma once

#include <string>

#include "Kalvento/ChargingController.h"
#include "Kalvento/PowerSourceInfoProvider.h"

const char* modeName(ChargingControllerModeKey mode);

// "status: helper …, enabled …, mode …, level … %, …, limits L-U %, …"; a
// limit that is no number shows as "nan" (or "inf").
std::string kalventoStatusLine(const ChargingController& controller, const PowerSourceInfoProvider& battery);
