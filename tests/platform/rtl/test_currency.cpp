// Currency conversions: ties to even, the extended-precision product, range
// errors instead of wrapping, the round trip of every count that a double
// holds exactly enough, and the text form.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/currency.h"
#include "platform/rtl/exceptions.h"

namespace {

using rtl::Currency;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CurrencyFromDouble, RoundsToNearestTiesToEven) {
  struct Case {
    double value;
    int64_t count;
  };
  const std::vector<Case> cases = {
      {0.0, 0},
      {-0.0, 0},
      {2.345, 23450},
      {-2.345, -23450},
      {0.0001, 1},
      {0.00004, 0},
      // Exact ties: 2^-5 × 10000 = 312.5, 3 × 2^-5 × 10000 = 937.5 ...
      {0.03125, 312},
      {0.09375, 938},
      {0.15625, 1562},
      {-0.03125, -312},
      {-0.09375, -938},
      {1000.03125, 10000312},
      {1000.09375, 10000938},
      // 0.00005 is a little above 5e-5, and the product in 64 bits keeps
      // that: 1, where a product in double precision would give the tie 0.5
      // and 0.
      {0.00005, 1},
      {-0.00005, -1},
      {922337203685477.5, 9223372036854775000},
      {-922337203685477.5, -9223372036854775000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Currency::FromDouble(c.value).Count(), c.count) << c.value;
  }
}

TEST(CurrencyFromDouble, OutOfRangeAndNonFiniteFail) {
  // The doubles next to the ends of the range: ±922337203685477.625 times
  // 10000 lie beyond ±2^63.
  const std::vector<double> bad = {
      922337203685477.625,
      -922337203685477.625,
      1e15,
      -1e300,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
  };
  for (double v : bad) {
    try {
      const Currency c = Currency::FromDouble(v);
      ADD_FAILURE() << v << " gave the count " << c.Count();
    } catch (const rtl::EInvalidOp& e) {
      EXPECT_STREQ(e.what(), "Invalid floating point operation");
    }
  }
}

TEST(CurrencyToDouble, IsTheNearestDoubleForEveryFourDecimalAmount) {
  // count / 10000 is never close enough to a midpoint between doubles for the
  // 64-bit rounding to change the double's choice, so the result is the
  // double nearest to the decimal amount: the text of the amount reads back
  // as the same double.
  std::mt19937_64 rng(7);
  std::vector<int64_t> counts = {0, 1, -1, 23450, -23450, 99999999999950, kMax, kMin};
  for (int i = 0; i < 200000; ++i) counts.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
  for (int64_t c = -100000; c <= 100000; ++c) counts.push_back(c);
  for (int64_t c : counts) {
    const Currency currency = Currency::FromCount(c);
    const std::string text = currency.ToString();
    double parsed = 0;
    std::from_chars(text.data(), text.data() + text.size(), parsed);
    EXPECT_EQ(currency.ToDouble(), parsed) << text;
  }
}

TEST(CurrencyToDouble, RoundTripsThroughFromDouble) {
  // Below 2^52 ten-thousandths the double carries the count exactly enough
  // for FromDouble to find it again.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 500000; ++i) {
    const auto c = static_cast<int64_t>(rng() >> 12) * ((i % 2 != 0) ? -1 : 1);
    EXPECT_EQ(Currency::FromDouble(Currency::FromCount(c).ToDouble()).Count(), c);
  }
  for (int64_t c = -1000000; c <= 1000000; ++c) {
    ASSERT_EQ(Currency::FromDouble(Currency::FromCount(c).ToDouble()).Count(), c);
  }
}

TEST(CurrencyToString, FourDecimalsWithAPoint) {
  struct Case {
    int64_t count;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0.0000"},
      {1, "0.0001"},
      {-1, "-0.0001"},
      {23450, "2.3450"},
      {-123450, "-12.3450"},
      {1000000000000, "100000000.0000"},
      {kMax, "922337203685477.5807"},
      {kMin, "-922337203685477.5808"},
  };
  for (const Case& c : cases) EXPECT_EQ(Currency::FromCount(c.count).ToString(), c.text);
}

}  // namespace
