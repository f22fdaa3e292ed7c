// The software extended type against known answers (on every host) and,
// where `long double` is the 64-bit-significand type, against the hardware
// on many values: random ones over the whole double range, amounts, exact
// ties, and values at the ends of the 64-bit integer range and of the double
// range.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/extended.h"

namespace {

using rtl::Extended;
__extension__ typedef unsigned __int128 u128;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal values with zeros of the same sign, or both NaN.
::testing::AssertionResult SameDouble(double expected, double actual) {
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  if (expected == actual && std::signbit(expected) == std::signbit(actual)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hexfloat << "expected " << expected << ", got "
                                       << actual;
}

std::vector<double> EdgeDoubles() {
  const double max = std::numeric_limits<double>::max();
  const double min = std::numeric_limits<double>::min();
  const double tiny = std::numeric_limits<double>::denorm_min();
  return {0.0,    -0.0,    1.0,     -1.0,    0.5,     1.5,    2.5,       -2.5,
          max,    -max,    min,     -min,    tiny,    -tiny,  3 * tiny,  min / 3,
          1e300,  1e-300,  0.1,     0.00005, 2.345,   9.995,  1e15,      0x1p63,
          -0x1p63, 0x1p62, 0x1.fffffffffffffp62,    0x1.fffffffffffffp63, 9223372036854.7754,
          kInf,   -kInf,   kNaN};
}

TEST(ExtendedKnownAnswers, ConversionsAreExact) {
  for (double d : EdgeDoubles()) {
    EXPECT_TRUE(SameDouble(d, Extended::FromDouble(d).ToDouble())) << d;
  }
  const Extended big = Extended::FromInt(kMax);
  EXPECT_EQ(big.Significand(), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(big.Exponent(), -1);
  EXPECT_EQ(big.TryRound(), kMax);
  EXPECT_EQ(Extended::FromInt(kMin).TryRound(), kMin);
  EXPECT_EQ(Extended::FromInt(-12345).TryRound(), -12345);
  EXPECT_TRUE(Extended::FromInt(0).IsZero());
}

TEST(ExtendedKnownAnswers, ProductsKeepSixtyFourBits) {
  // 0.00005 is a little above 5e-5. Times 10000 it stays above one half in
  // 64 bits, and rounds to 1; in double precision the product would be
  // exactly 0.5, and round to 0.
  const Extended p = Extended::FromDouble(0.00005).Mul(10000);
  EXPECT_GT(p.Significand(), 0x8000000000000000ull);
  EXPECT_EQ(p.Exponent(), -64);
  EXPECT_EQ(p.TryRound(), 1);
  EXPECT_EQ(p.ToDouble(), 0.5);

  // (2^53 - 1) × 2049 = 2^64 + 2^53 - 2^11 - 1: 65 bits ending in 1, a tie,
  // which goes to the even neighbour 2^64 + 2^53 - 2^11.
  const Extended tie = Extended::FromDouble(0x1.fffffffffffffp52).Mul(2049);
  EXPECT_EQ(tie.Significand(), 0x800FFFFFFFFFFC00ull);
  EXPECT_EQ(tie.Exponent(), 1);

  EXPECT_TRUE(Extended::FromDouble(kInf).Mul(0).IsNaN());
  EXPECT_TRUE(Extended::FromDouble(kNaN).Mul(1).IsNaN());
  EXPECT_TRUE(Extended::FromDouble(-kInf).Mul(-2).IsInfinite());
  EXPECT_FALSE(Extended::FromDouble(-kInf).Mul(-2).IsNegative());
  EXPECT_TRUE(Extended::FromDouble(-0.0).Mul(5).IsNegative());
}

TEST(ExtendedKnownAnswers, RoundingToIntegers) {
  struct Case {
    Extended value;
    std::optional<int64_t> expected;
  };
  const auto d = [](double v) { return Extended::FromDouble(v); };
  // 2^64 - 1 = 0x5555555555555555 × 3, exact in 64 bits; half of it is
  // 2^63 - 0.5, a tie whose even neighbour 2^63 is out of range, while its
  // negative goes to -2^63, which is in range.
  const Extended topTie = Extended::FromInt(0x5555555555555555).Mul(3).Div(2);
  const std::vector<Case> cases = {
      {d(0.5), 0},
      {d(1.5), 2},
      {d(2.5), 2},
      {d(-0.5), 0},
      {d(-1.5), -2},
      {d(-2.5), -2},
      {d(0.49999999999999994), 0},
      {d(0.5000000000000001), 1},
      {d(1e-300), 0},
      {d(0x1p62), int64_t(1) << 62},
      {d(0x1.fffffffffffffp62), int64_t(0x7FFFFFFFFFFFFC00)},
      {Extended::FromInt(kMax).Div(2), int64_t(1) << 62},          // 2^62 - 0.5
      {Extended::FromInt(kMax - 2).Div(2), (int64_t(1) << 62) - 2},  // 2^62 - 1.5
      {topTie, std::nullopt},
      {Extended::FromInt(-0x5555555555555555).Mul(3).Div(2), kMin},
      {d(0x1p63), std::nullopt},
      {d(-0x1p63), kMin},
      {d(0x1.0000000000001p63), std::nullopt},
      {d(-0x1.0000000000001p63), std::nullopt},
      {d(1e300), std::nullopt},
      {d(kInf), std::nullopt},
      {d(-kInf), std::nullopt},
      {d(kNaN), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].value.TryRound(), cases[i].expected) << "case " << i;
  }
  EXPECT_THROW(d(0x1p63).Round(), rtl::EInvalidOp);
  try {
    d(kNaN).Round();
    FAIL() << "no exception";
  } catch (const rtl::EInvalidOp& e) {
    EXPECT_STREQ(e.what(), "Invalid floating point operation");
  }
}

TEST(ExtendedKnownAnswers, DivisionRoundsOnceThenTwiceToDouble) {
  EXPECT_EQ(Extended::FromInt(23450).Div(10000).ToDouble(), 2.345);
  EXPECT_EQ(Extended::FromInt(-1).Div(3).ToDouble(), -1.0 / 3.0);
  EXPECT_EQ(Extended::FromInt(7).Div(kMin).ToDouble(), -7 * 0x1p-63);

  // (2^62 + 511) / (2^62 - 1) = 1 + 2^-53 + about 2^-115: just above the
  // midpoint of the doubles 1 and 1 + 2^-52. Rounded to 64 bits it lands on
  // the midpoint, which then goes to the even double 1: the hardware's double
  // rounding, not the nearest double.
  const Extended q = Extended::FromInt((int64_t(1) << 62) + 511).Div((int64_t(1) << 62) - 1);
  EXPECT_EQ(q.Significand(), 0x8000000000000400ull);
  EXPECT_EQ(q.Exponent(), -63);
  EXPECT_EQ(q.ToDouble(), 1.0);
  // Exactly on the midpoint, it goes to the even 1; one step of 2^-62 above
  // it, to the upper double.
  EXPECT_EQ(Extended::FromInt((int64_t(1) << 62) + 512).Div(int64_t(1) << 62).ToDouble(), 1.0);
  EXPECT_EQ(Extended::FromInt((int64_t(1) << 62) + 513).Div(int64_t(1) << 62).ToDouble(),
            1.0 + 0x1p-52);

  // Division by zero as the hardware does it with its exceptions masked.
  EXPECT_TRUE(Extended::FromInt(1).Div(0).IsInfinite());
  EXPECT_TRUE(Extended::FromInt(0).Div(0).IsNaN());
}

TEST(ExtendedKnownAnswers, DoubleRangeEnds) {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(SameDouble(kInf, Extended::FromDouble(max).Mul(2).ToDouble()));
  EXPECT_TRUE(SameDouble(-kInf, Extended::FromDouble(-max).Mul(2).ToDouble()));
  EXPECT_EQ(Extended::FromDouble(max).Mul(3).Div(3).ToDouble(), max);
  // 1.5 steps of the smallest subnormal: a tie, to the even 2 steps.
  EXPECT_EQ(Extended::FromDouble(tiny).Mul(3).Div(2).ToDouble(), 2 * tiny);
  // Half a step: a tie, to the even 0.
  EXPECT_TRUE(SameDouble(0.0, Extended::FromDouble(tiny).Div(2).ToDouble()));
  EXPECT_TRUE(SameDouble(-0.0, Extended::FromDouble(-tiny).Div(3).ToDouble()));
  EXPECT_EQ(Extended::FromDouble(tiny).Mul(3).Div(4).ToDouble(), tiny);
  // Rounding up out of the subnormals into the normal range.
  const double min = std::numeric_limits<double>::min();
  EXPECT_EQ(Extended::FromDouble(min - tiny).Mul(Extended::FromDouble(1.0 + 0x1p-52)).ToDouble(),
            min);
}

// ---- against the hardware ----

class ExtendedVersusHardware : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::numeric_limits<long double>::digits != 64) {
      GTEST_SKIP() << "long double is not the 64-bit-significand type on this host";
    }
  }

  // A finite double with random sign, exponent and significand bits, over
  // the whole range, subnormals included.
  double RandomDouble() {
    for (;;) {
      const double d = std::bit_cast<double>(rng());
      if (std::isfinite(d)) return d;
    }
  }
  // An amount with up to six decimals, like the prices the tools handle.
  double RandomAmount() {
    std::uniform_int_distribution<int64_t> count(-100000000000LL, 100000000000LL);
    std::uniform_int_distribution<int> scale(0, 6);
    return static_cast<double>(count(rng)) / std::pow(10.0, scale(rng));
  }
  // A non-zero integer of random length and sign.
  int64_t RandomInt() {
    std::uniform_int_distribution<int> shift(1, 63);
    const auto v = static_cast<int64_t>(rng() >> shift(rng)) | 1;
    return (rng() & 1) != 0 ? v : -v;
  }
  std::vector<double> Values(int randomCount) {
    std::vector<double> values = EdgeDoubles();
    for (int i = 0; i < randomCount; ++i) values.push_back(RandomDouble());
    for (int i = 0; i < randomCount; ++i) values.push_back(RandomAmount());
    return values;
  }

  static long double ToLong(const Extended& x) {
    if (x.IsNaN()) return std::numeric_limits<long double>::quiet_NaN();
    long double v = 0.0L;
    if (x.IsInfinite()) {
      v = std::numeric_limits<long double>::infinity();
    } else if (!x.IsZero()) {
      v = std::ldexp(static_cast<long double>(x.Significand()), x.Exponent());
    }
    return x.IsNegative() ? -v : v;
  }
  static ::testing::AssertionResult Same(long double expected, const Extended& actual) {
    const long double a = ToLong(actual);
    if (std::isnan(expected) && std::isnan(a)) return ::testing::AssertionSuccess();
    if (expected == a && std::signbit(expected) == std::signbit(a)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hexfloat << "hardware " << expected
                                         << ", emulation " << a;
  }

  std::mt19937_64 rng{20240611};
};

TEST_F(ExtendedVersusHardware, MultiplyDoubleByInteger) {
  const std::vector<int64_t> fixed = {1, 10, 100, 1000, 10000, 1000000, 2049, -3, 0, kMax, kMin};
  for (double v : Values(200000)) {
    std::vector<int64_t> ks = fixed;
    ks.push_back(RandomInt());
    for (int64_t k : ks) {
      volatile long double a = v;
      volatile long double b = static_cast<long double>(k);
      ASSERT_TRUE(Same(a * b, Extended::FromDouble(v).Mul(k))) << std::hexfloat << v << " × " << k;
    }
  }
}

TEST_F(ExtendedVersusHardware, MultiplyTies) {
  // Odd 53-bit significands times odd 12-bit integers: products of 64 or 65
  // bits, and every one of 65 bits is an exact tie.
  int ties = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t m = (rng() >> 11) | 1 | (uint64_t(1) << 52);
    const auto k = static_cast<int64_t>((rng() >> 53) | 1 | 0x800);
    const double v = std::ldexp(static_cast<double>(m), -52 + static_cast<int>(rng() % 200) - 100);
    if ((u128(m) * static_cast<uint64_t>(k)) >> 64 != 0) ++ties;
    volatile long double a = v;
    volatile long double b = static_cast<long double>(k);
    ASSERT_TRUE(Same(a * b, Extended::FromDouble(v).Mul(k))) << std::hexfloat << v << " × " << k;
  }
  EXPECT_GT(ties, 50000);
}

TEST_F(ExtendedVersusHardware, MultiplyExtendedByExtended) {
  const std::vector<double> values = Values(100000);
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    const int64_t k1 = RandomInt();
    const int64_t k2 = (i % 2 != 0) ? 10000 : RandomInt();
    volatile long double a = values[i];
    volatile long double b = values[i + 1];
    const long double x = a * static_cast<long double>(k1);
    const long double y = b * static_cast<long double>(k2);
    volatile long double vx = x;
    volatile long double vy = y;
    const Extended ex = Extended::FromDouble(values[i]).Mul(k1);
    const Extended ey = Extended::FromDouble(values[i + 1]).Mul(k2);
    ASSERT_TRUE(Same(x, ex));
    ASSERT_TRUE(Same(vx * vy, ex.Mul(ey))) << std::hexfloat << values[i] << ", " << values[i + 1];
  }
}

TEST_F(ExtendedVersusHardware, DivideByInteger) {
  std::vector<int64_t> counts = {0, 1, -1, 5000, 23450, 99999, kMax, kMin, kMax - 1, kMin + 1};
  for (int i = 0; i < 300000; ++i) counts.push_back(RandomInt());
  for (int64_t c = 0; c <= 200000; ++c) counts.push_back(c);
  for (int64_t c : counts) {
    for (int64_t k : {int64_t(10000), int64_t(10), int64_t(100), int64_t(1000), int64_t(3),
                      int64_t(-7), RandomInt(), kMax, kMin}) {
      volatile long double a = static_cast<long double>(c);
      volatile long double b = static_cast<long double>(k);
      const long double q = a / b;
      const Extended e = Extended::FromInt(c).Div(k);
      ASSERT_TRUE(Same(q, e)) << c << " / " << k;
      ASSERT_TRUE(SameDouble(static_cast<double>(q), e.ToDouble())) << c << " / " << k;
    }
  }
  // Quotients of non-integral values, reaching the subnormal and huge ends.
  for (double v : Values(100000)) {
    const int64_t m = RandomInt();
    const int64_t k = RandomInt();
    volatile long double a = v;
    const long double x = a * static_cast<long double>(m);
    volatile long double vx = x;
    volatile long double b = static_cast<long double>(k);
    const long double q = vx / b;
    const Extended e = Extended::FromDouble(v).Mul(m).Div(k);
    ASSERT_TRUE(Same(q, e)) << std::hexfloat << v << " × " << m << " / " << k;
    ASSERT_TRUE(SameDouble(static_cast<double>(q), e.ToDouble()))
        << std::hexfloat << v << " × " << m << " / " << k;
  }
}

TEST_F(ExtendedVersusHardware, ConvertToDouble) {
  // Products of two doubles carry up to 64 significant bits, so storing them
  // as doubles rounds; tiny and huge operands reach gradual underflow and
  // overflow.
  const std::vector<double> values = Values(200000);
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    volatile long double a = values[i];
    volatile long double b = values[i + 1];
    const long double p = a * b;
    const Extended e = Extended::FromDouble(values[i]).Mul(Extended::FromDouble(values[i + 1]));
    ASSERT_TRUE(Same(p, e));
    ASSERT_TRUE(SameDouble(static_cast<double>(p), e.ToDouble()))
        << std::hexfloat << values[i] << " × " << values[i + 1];
  }
  // Midpoints between doubles, hit exactly: (2m + 1) × 2^(e-1).
  for (int i = 0; i < 100000; ++i) {
    const uint64_t m = (rng() >> 11) | (uint64_t(1) << 52);
    const int64_t odd = static_cast<int64_t>(2 * m + 1);
    const int shift = static_cast<int>(rng() % 2090) - 1074;  // 2^shift is a double
    volatile long double a = static_cast<long double>(odd);
    volatile long double s = std::ldexp(1.0L, shift);
    const long double p = a * s;
    const Extended e = Extended::FromInt(odd).Mul(Extended::FromDouble(std::ldexp(1.0, shift)));
    ASSERT_TRUE(SameDouble(static_cast<double>(p), e.ToDouble())) << odd << " × 2^" << shift;
  }
}

TEST_F(ExtendedVersusHardware, RoundToInteger) {
  std::vector<Extended> values;
  for (double v : Values(200000)) {
    values.push_back(Extended::FromDouble(v));
    values.push_back(Extended::FromDouble(v).Mul(10000));
    values.push_back(Extended::FromDouble(v).Mul(1000000));
  }
  // Ties k + 1/2 and near-ties, at every magnitude up to the range's ends.
  for (int i = 0; i < 100000; ++i) {
    const int64_t k = RandomInt() / 2;
    values.push_back(Extended::FromInt(2 * k + 1).Div(2));
    values.push_back(Extended::FromInt(k).Div(3));
  }
  // The ends of the 64-bit range, and just beyond them.
  for (int64_t d = 0; d <= 3000; ++d) {
    for (int64_t end : {kMax - d, kMin + d}) {
      values.push_back(Extended::FromInt(end));
      values.push_back(Extended::FromInt(end).Mul(Extended::FromDouble(1.0 + 0x1p-52)));
      values.push_back(Extended::FromInt(end).Mul(Extended::FromDouble(1.0 - 0x1p-53)));
      values.push_back(Extended::FromInt(end).Div(2).Mul(2));
    }
  }
  for (const Extended& e : values) {
    volatile long double x = ToLong(e);
    std::feclearexcept(FE_ALL_EXCEPT);
    const long long hardware = llrintl(x);
    const bool invalid = std::fetestexcept(FE_INVALID) != 0;
    const std::optional<int64_t> emulated = e.TryRound();
    ASSERT_EQ(invalid, !emulated.has_value()) << std::hexfloat << static_cast<long double>(x);
    if (emulated) {
      ASSERT_EQ(hardware, *emulated) << std::hexfloat << static_cast<long double>(x);
    }
  }
}

// ---- the fused chains against the software chains ----

// What currency conversion and Arredonda compute for every price: the fused
// chains (on the x87 unit where it is usable) give the software chains'
// results bit for bit.
class ExtendedChains : public ExtendedVersusHardware {
 protected:
  void SetUp() override {}   // runs on every host: off x86-64 both are software
};

TEST_F(ExtendedChains, HardwareIsUsedAtTheDefaults) {
#if defined(__x86_64__)
  EXPECT_TRUE(rtl::extended_chains::HardwareExact());
#else
  EXPECT_FALSE(rtl::extended_chains::HardwareExact());
#endif
}

TEST_F(ExtendedChains, ScaledRoundIsTheSoftwareChain) {
  std::vector<double> values = Values(300000);
  // Ties of the final rounding: (2c + 1) / 2 after the scaling, for the
  // scalings the callers use; and values whose counts end at the 64-bit
  // range's ends.
  for (int i = 0; i < 100000; ++i) {
    const int64_t c = RandomInt() / 4;
    for (double scale : {1e4, 1e5, 1e6, 1e7, 1e8}) values.push_back((static_cast<double>(c) + 0.5) / scale);
  }
  for (double end : {0x1p63, -0x1p63})
    for (double scale : {1.0, 1e4, 1e5, 1e6, 1e7, 1e8})
      for (double up = end / scale, down = up, n = 0; n < 50; ++n) {
        values.push_back(up);
        values.push_back(down);
        up = std::nextafter(up, 2 * end);
        down = std::nextafter(down, 0.0);
      }
  const std::vector<std::pair<int64_t, int64_t>> fixed = {
      {10000, 1}, {1, 10000}, {10, 10000}, {100, 10000}, {1000, 10000}, {10000, 10000}, {3, -7}, {0, 10000}};
  for (double v : values) {
    std::vector<std::pair<int64_t, int64_t>> ks = fixed;
    ks.push_back({RandomInt(), RandomInt()});
    for (auto [k1, k2] : ks)
      ASSERT_EQ(rtl::ScaledRound(v, k1, k2), rtl::extended_chains::SoftScaledRound(v, k1, k2))
          << std::hexfloat << v << " × " << k1 << " × " << k2;
  }
}

// Products that land next to the 64-bit range's ends, where the last
// rounding decides between a count and nothing: 0.5 × 65535 × 281479271743489
// is (2^64 - 1) / 2, which rounds (ties to even) to 2^63, outside, and its
// negative to -2^63, inside.
TEST_F(ExtendedChains, ScaledRoundAtTheRangesEnds) {
  constexpr int64_t kOdd = 281479271743489;   // (2^64 - 1) / 65535
  const struct {
    double v;
    int64_t k1, k2;
    std::optional<int64_t> count;
  } cases[] = {
      {0.5, 65535, kOdd, std::nullopt},
      {-0.5, 65535, kOdd, kMin},
      {0.25, 65535, kOdd, int64_t{1} << 62},
      {0.5, kMax, 2, kMax},
      {-0.5, kMax, 2, -kMax},
      {0x1p62, 2, 1, std::nullopt},
      {-0x1p62, 2, 1, kMin},
      {std::nan(""), 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::ScaledRound(c.v, c.k1, c.k2), c.count) << std::hexfloat << c.v << " × " << c.k1 << " × " << c.k2;
    EXPECT_EQ(rtl::extended_chains::SoftScaledRound(c.v, c.k1, c.k2), c.count) << std::hexfloat << c.v;
  }
}

TEST_F(ExtendedChains, QuotientToDoubleIsTheSoftwareChain) {
  std::vector<int64_t> counts = {0, 1, -1, 5, -5, 50, 9999, kMax, kMin, kMax - 1, kMin + 1};
  for (int i = 0; i < 500000; ++i) counts.push_back(RandomInt());
  for (int64_t c = -100000; c <= 100000; ++c) counts.push_back(c);
  for (int64_t c : counts)
    for (int64_t k : {int64_t(1), int64_t(10), int64_t(100), int64_t(1000), int64_t(10000), int64_t(-3), RandomInt(),
                      kMax, kMin, int64_t(0)})
      ASSERT_TRUE(SameDouble(rtl::extended_chains::SoftQuotientToDouble(c, k), rtl::QuotientToDouble(c, k)))
          << c << " / " << k;
}

#if defined(__x86_64__)
// Sets the x87 control word for the scope, and puts the old one back.
class ControlWord {
 public:
  explicit ControlWord(uint16_t word) {
    __asm__ volatile("fnstcw %0" : "=m"(saved_));
    // A flag left raised by an earlier operation would trap at once under
    // an unmasked exception.
    __asm__ volatile("fnclex");
    __asm__ volatile("fldcw %0" : : "m"(word));
  }
  ~ControlWord() { __asm__ volatile("fldcw %0" : : "m"(saved_)); }
  ControlWord(const ControlWord&) = delete;
  ControlWord& operator=(const ControlWord&) = delete;

 private:
  uint16_t saved_ = 0;
};

TEST_F(ExtendedChains, AnotherControlWordFallsBackToSoftware) {
  // (2^53 - 1) × 3 needs 55 bits: exact at 64 bits of precision, a multiple
  // of 4 at 53; 1 / 3 differs in its last bit when rounded toward zero.
  const double v = 0x1.fffffffffffffp52;
  const int64_t exact = int64_t{3} * ((int64_t{1} << 53) - 1);
  const double third = rtl::extended_chains::SoftQuotientToDouble(1, 3);
  for (uint16_t word : {uint16_t{0x027F}, uint16_t{0x0E7F}, uint16_t{0x037E}}) {   // 53 bits; toward zero; a trap
    ControlWord set(word);
    EXPECT_FALSE(rtl::extended_chains::HardwareExact()) << std::hex << word;
    EXPECT_EQ(rtl::ScaledRound(v, 3, 1), exact) << std::hex << word;
    EXPECT_EQ(rtl::QuotientToDouble(2, 3), 2 * third) << std::hex << word;
  }
  EXPECT_TRUE(rtl::extended_chains::HardwareExact());
}
#endif

}  // namespace
