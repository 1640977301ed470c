/*
 * Pins the number texts: names for non-finite values, fixed decimals, the shortest round-trip form
 * and bracketed lists.
 */
#include "internal/hv/format.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace mirvanta::hv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Not constexpr because std::nan is an ordinary library function, unlike infinity() above.
const double kNaN = std::nan("");

TEST(FormatTest, FixedPrintsNonFiniteNumbersByName) {
  struct Case {
    double value;
    int precision;
    const char* want;
  } cases[] = {
      {1.5, 6, "1.500000"},     {kNaN, 6, "NaN"},       {kInf, 6, "+Inf"},
      {-kInf, 6, "-Inf"},       {kNaN, 2, "NaN"},       {3.0, 2, "3.00"},
      {-0.0, 6, "-0.000000"},   {0.3, 2, "0.30"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFixed(c.value, c.precision), c.want) << c.value;
  // Fixed notation never switches to an exponent.
  EXPECT_EQ(FormatFixed(-1e22, 0), "-1" + std::string(22, '0'));
}

// The cases sit on both sides of each limit: 0.0001 and 1e20 are written out, 1e-05 and 1e21
// switch to an exponent. 1.2345678901234568e20 has 17 digits and needs 21 places, so four zeros
// are appended.
TEST(FormatTest, ShortestRoundTripsWithExponentOutsideMinus4To20) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-0.3, "-0.3"},
      {0.1, "0.1"},
      {0.3 / 3, "0.09999999999999999"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  // The label is the wanted text, which names the failing case exactly.
  for (const Case& c : cases) EXPECT_EQ(FormatShortest(c.value), c.want) << c.want;
}

TEST(FormatTest, ListIsBracketedAndBlankSeparated) {
  EXPECT_EQ(FormatFloatList(std::vector<double>{}), "[]");
  EXPECT_EQ(FormatFloatList(std::vector<double>{0.5}), "[0.5]");
  // Each element follows the single-number rules, so an exponent, a negative zero and a NaN may
  // stand side by side.
  EXPECT_EQ(FormatFloatList(std::vector<double>{0.3, -0.3, 0.2, 1e-05, -0.0, kNaN}),
            "[0.3 -0.3 0.2 1e-05 -0 NaN]");
}

}  // namespace
}  // namespace mirvanta::hv
