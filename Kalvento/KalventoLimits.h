// The charge limits as whole percents, for comparing with the integer
// battery level. A limit is a fraction of full charge; one outside [0, 1]
// is taken as the nearest end, and one that is not a number as 1 (full
// charge): a broken setting then neither holds charging nor lets the battery
// run down on the adapter, and never starts discharging.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace kalvento_limits {

// fraction × 100 as a person works it out: 0.55 gives 55, where the
// floating-point product is 55.00000000000001 and would round up to 56. The
// product is rounded to 6 decimals, far above its error (about 1e-14) and
// below any step a limit is chosen in.
inline double percentOf(double fraction) {
  const double product = fraction * 100.0;
  if (!std::isfinite(product) || std::fabs(product) > 1e9) return product;
  return std::round(product * 1e6) / 1e6;
}

inline double usable(double limit) {
  if (std::isnan(limit)) return 1.0;
  return std::fmin(std::fmax(limit, 0.0), 1.0);
}

// round(limit × 100), halves away from zero.
inline long roundedPercent(double limit) { return std::lround(percentOf(usable(limit))); }

// ceil(limit × 100).
inline long ceiledPercent(double limit) { return static_cast<long>(std::ceil(percentOf(usable(limit)))); }

// round(limit × 100) as text, for any value: "nan", "inf" and "-inf" for
// those that are no finite number.
inline std::string percentText(double limit) {
  if (std::isnan(limit)) return "nan";
  if (std::isinf(limit)) return limit > 0 ? "inf" : "-inf";
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", std::round(percentOf(limit)) + 0.0);
  return text;
}

}  // namespace kalvento_limits
