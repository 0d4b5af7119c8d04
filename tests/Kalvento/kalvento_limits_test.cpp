/*
 * Checks the percent conversions against numbers worked out by hand. ceiledPercent rounds a limit
 * fraction up to a whole percent, roundedPercent rounds it to the nearest, and percentText prints
 * it. The two number forms clamp values outside [0, 1] to the nearest end and treat NaN as 100.
 * The text form is left unclamped.
 */
#include "Kalvento/KalventoLimits.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kalvento_limits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(KalventoLimits, PercentsComeOutAsAPersonWorksThemOut) {
  struct Case {
    double limit;
    long ceiled;
    long rounded;
  } cases[] = {
      {0.07, 7, 7},
      {0.14, 14, 14},
      {0.28, 28, 28},
      {0.55, 55, 55},
      {0.56, 56, 56},
      {0.555, 56, 56},
      {0.505, 51, 51},
      {0.145, 15, 15},
      {0.795, 80, 80},
      {0.8, 80, 80},
      {0.801, 81, 80},
      {0.8049, 81, 80},
      {0.0, 0, 0},
      {1.0, 100, 100},
      // Outside [0, 1] the nearest end; not a number counts as full charge.
      {-0.2, 0, 0},
      {1.7, 100, 100},
      {kNaN, 100, 100},
      {kInf, 100, 100},
      {-kInf, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ceiledPercent(c.limit), c.ceiled) << c.limit;
    EXPECT_EQ(roundedPercent(c.limit), c.rounded) << c.limit;
  }
}

TEST(KalventoLimits, EveryTenthOfAPercentRoundsAsInWholeNumbers) {
  // Every tenth of a percent from 0 to 1 must match the integer formulas. tenths 505 gives 51 and
  // 51, and 801 gives 81 and 80.
  for (long tenths = 0; tenths <= 1000; ++tenths) {
    const double limit = static_cast<double>(tenths) / 1000;
    EXPECT_EQ(ceiledPercent(limit), (tenths + 9) / 10) << limit;
    EXPECT_EQ(roundedPercent(limit), (tenths + 5) / 10) << limit;
  }
}

TEST(KalventoLimits, PercentTextShowsWhatIsNoNumberAsText) {
  struct Case {
    double limit;
    const char* text;
  } cases[] = {
      {0.5, "50"},    {0.145, "15"}, {0.555, "56"}, {1.5, "150"},    {-0.004, "0"},
      {-0.25, "-25"}, {kNaN, "nan"}, {kInf, "inf"}, {-kInf, "-inf"}, {1e17, "10000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentText(c.limit), c.text) << c.limit;
}
