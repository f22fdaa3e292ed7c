// The lowered price: c × 19 / 20 rounded half to even on the count of
// ten-thousandths, against the examples the tool is known by and against a
// 128-bit computation over every small count and the edges of the range.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "reduce/uMorvath.h"
#include "tests/reduce/reduce_fixture.h"

namespace {

int64_t Lower(int64_t count) { return PrecoReduzido(rtl::Currency::FromCount(count)).Count(); }

TEST(PrecoReduzido, KnownPrices) {
  struct Case {
    int64_t before, after;
  };
  const Case cases[] = {
      {100000, 95000},   // 10.0000 → 9.5000
      {199900, 189905},  // 19.9900 → 18.9905
      {23450, 22278},    // 2.3450 → 2.22775, a tie, to the even count
      {30, 28},          // 0.0030 → 0.00285, a tie, to the even count
      {10, 10},          // 0.0010 → 0.00095, a tie, to the even count
      {1, 1},            // 0.0001 → 0.000095
      {2, 2},            // 0.0002 → 0.00019
      {11, 10},          // 0.0011 → 0.001045
      {0, 0},
      {-10, -10},        // ties go to the even count on both sides of zero
      {-30, -28},
      {-11, -10},
      {-23450, -22278},
  };
  for (const Case& c : cases) EXPECT_EQ(Lower(c.before), c.after) << c.before;
}

TEST(PrecoReduzido, AgreesWithExactArithmeticEverywhere) {
  int wrong = 0;
  auto check = [&](int64_t c) {
    if (Lower(c) != reduce_test::Lowered(c) && ++wrong <= 5) ADD_FAILURE() << "count " << c;
  };
  for (int64_t c = -200000; c <= 200000; ++c) check(c);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  for (int64_t d = 0; d < 1000; ++d) {
    check(kMin + d);
    check(kMax - d);
  }
  std::mt19937_64 random(20240501);
  for (int i = 0; i < 1000000; ++i) check(static_cast<int64_t>(random()));
  EXPECT_EQ(wrong, 0);
  // The extremes stay inside the range (no wrap).
  EXPECT_LT(Lower(kMax), kMax);
  EXPECT_GT(Lower(kMin), kMin);
  EXPECT_GT(Lower(kMax), 0);
  EXPECT_LT(Lower(kMin), 0);
}

}  // namespace
