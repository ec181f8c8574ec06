/*
 * Tests format_real() from two sides: a table pins exact spellings, and pseudo-random doubles must
 * survive the way to text and back through strtod.
 */
#include "util/numbers.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace quavir_agent::util {
namespace {

TEST(FormatReal, ShortestRoundTripFormWithAPointOrAnExponent) {
  // Neighbouring rows fix where the notation changes: 0.0001 stays positional but 1e-05 does not,
  // and 9999999999999998.0 is the last row before 1e+16. The sign of -0.0 is caught only here, as
  // it equals 0.0 when compared as a number.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100000.0, "100000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.25, "-1.25"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1e16, "-1e+16"},
      {1e100, "1e+100"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_real(value), expected);
  }
}

TEST(FormatReal, ReadsBackExactly) {
  // The fixed seed repeats the same values on every run.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 10000; ++i) {
    const auto bits = random();
    double value;
    static_assert(sizeof(value) == sizeof(bits));
    std::memcpy(&value, &bits, sizeof(value));
    // NaN is unequal even to itself, and "inf" holds neither a point nor an "e", so the checks
    // below cannot apply.
    if (!std::isfinite(value)) {
      continue;
    }
    const auto text = format_real(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quavir_agent::util
