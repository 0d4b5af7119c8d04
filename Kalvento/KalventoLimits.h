// The charge limits as whole percents, for comparing with the integer
// battery level. A limit is a fraction of full charge; one outside [0, 1]
// is taken as the nearest end, and one that is not a number as 1 (full
// charge): a broken setting then neither holds charging nor lets the battery
// run down on the adapter, and never starts discharging.
#pragma once

#include <cmath>

namespace kalvento_limits {

inline double usable(double limit) {
  if (std::isnan(limit)) return 1.0;
  return std::fmin(std::fmax(limit, 0.0), 1.0);
}

// round(limit × 100), halves away from zero.
inline long roundedPercent(double limit) { return std::lround(usable(limit) * 100.0); }

// ceil(limit × 100).
inline long ceiledPercent(double limit) { return static_cast<long>(std::ceil(usable(limit) * 100.0)); }

}  // namespace kalvento_limits
