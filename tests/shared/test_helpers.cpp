// Arredonda: the worked examples and edge cases of both tie rules, with '.'
// and ',' as decimal separator; every four-decimal price up to 100 through
// the re-save pass's path; the 2^33 boundary of exact counts; the ends of
// the 64-bit range; negative values; and the quick reading of the dropped
// digits against the reading through the remainder's text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtl/currency.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/extended.h"
#include "platform/rtl/format.h"
#include "shared/arredonda_steps.h"
#include "shared/helpers.h"
#include "shared/settings.h"

namespace {

using arredonda_steps::DroppedDigits;
using arredonda_steps::ScaledCount;
using arredonda_steps::TieRule;

constexpr const char* kAbnt = "ABNT 5891";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ArredondaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRule_ = settings::MetodoArredonda;
    savedFormat_ = rtl::FormatSettings();
  }
  void TearDown() override {
    settings::MetodoArredonda = savedRule_;
    rtl::FormatSettings() = savedFormat_;
  }
  static void UseRule(TieRule rule) {
    settings::MetodoArredonda = rule == TieRule::Abnt5891 ? kAbnt : "";
  }
  static void UseSeparator(char c) { rtl::FormatSettings().DecimalSeparator = c; }

  // The re-save pass's path for one stored price: count → double →
  // Arredonda(2) → count.
  static int64_t Resave(int64_t count) {
    const double value = rtl::Currency::FromCount(count).ToDouble();
    return rtl::Currency::FromDouble(Arredonda(2, value)).Count();
  }
  // The same in integers: keep the hundredths of the count's hundreds and
  // decide from the dropped two digits.
  static int64_t ResaveByIntegers(int64_t c, TieRule rule) {
    const int64_t kept = c / 100;
    const int64_t dropped = c % 100;
    bool up = dropped >= 50;
    if (rule == TieRule::Abnt5891) up = dropped > 50 || (dropped == 50 && kept % 2 != 0);
    return 100 * (kept + (up ? 1 : 0));
  }

  std::string savedRule_;
  rtl::TFormatSettings savedFormat_;
};

struct Example {
  int32_t places;
  double value;
  double byDefault;
  double byAbnt;
};

const std::vector<Example>& WorkedExamples() {
  static const std::vector<Example> examples = {
      {2, 2.345, 2.35, 2.34},    {2, 2.355, 2.36, 2.36},   {2, 10.005, 10.01, 10.00},
      {2, 1.2349, 1.23, 1.23},   {2, 0.125, 0.13, 0.12},   {2, 2.3451, 2.35, 2.35},
      {2, 1.2250, 1.23, 1.22},   {2, 9.995, 10.00, 10.00}, {2, 0.005, 0.01, 0},
      {2, 2.35, 2.35, 2.35},
      // other selectors
      {0, 2.5, 3, 2},            {0, 3.5, 4, 4},           {1, 2.25, 2.3, 2.2},
      {3, 1.2345, 1.235, 1.234}, {4, 1.23465, 1.2347, 1.2346},
      {5, 2.5, 3, 2},            {-1, 2.5, 3, 2},          {100, 2.5, 3, 2},
      {std::numeric_limits<int32_t>::min(), 3.5, 4, 4},
      {std::numeric_limits<int32_t>::max(), 3.5, 4, 4},
      // edge cases
      {2, 0.0, 0, 0},            {2, 1e-9, 0, 0},          {2, 0.0001, 0, 0},
      {2, 2.3449999, 2.35, 2.34}, {2, 2.3450001, 2.35, 2.34},
      {1, 2.2501, 2.3, 2.2},     // dropped 5, 0 (and 1): a tie under ABNT 5891
      {0, 0.5, 1, 0},            {0, 1.5, 2, 2},           {1, 0.05, 0.1, 0},
  };
  return examples;
}

TEST_F(ArredondaTest, WorkedExamplesUnderBothRulesAndSeparators) {
  for (char separator : {'.', ','}) {
    UseSeparator(separator);
    for (const Example& e : WorkedExamples()) {
      UseRule(TieRule::Default);
      EXPECT_EQ(Arredonda(e.places, e.value), e.byDefault)
          << "default, places " << e.places << ", " << e.value << ", '" << separator << "'";
      UseRule(TieRule::Abnt5891);
      EXPECT_EQ(Arredonda(e.places, e.value), e.byAbnt)
          << "ABNT, places " << e.places << ", " << e.value << ", '" << separator << "'";
    }
  }
}

TEST_F(ArredondaTest, CountsOfTheWorkedExamples) {
  struct Row {
    double value;
    int64_t count;
  };
  const std::vector<Row> rows = {
      {2.345, 2345000},  {2.355, 2355000}, {10.005, 10005000}, {1.2349, 1234900},
      {0.125, 125000},   {2.3451, 2345100}, {1.2250, 1225000}, {9.995, 9995000},
      {0.005, 5000},     {2.35, 2350000},   {2.3449999, 2345000}, {2.3450001, 2345000},
      {0.0001, 100},     {1e-9, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(ScaledCount(100, r.value), r.count) << r.value;
  EXPECT_EQ(ScaledCount(10, 2.2501), 225010);
}

TEST_F(ArredondaTest, RuleNeedsTheExactText) {
  UseRule(TieRule::Abnt5891);
  EXPECT_EQ(Arredonda(2, 2.345), 2.34);
  for (const std::string& text :
       {std::string(""), std::string("abnt 5891"), std::string("ABNT 5891 "),
        std::string(" ABNT 5891"), std::string("ABNT5891"), std::string("ABNT 5891\0", 10),
        std::string("ABNT 589")}) {
    settings::MetodoArredonda = text;
    EXPECT_EQ(Arredonda(2, 2.345), 2.35) << "'" << text << "'";
  }
}

TEST_F(ArredondaTest, FourPlacesLeaveFourDecimalAmountsUnchanged) {
  for (TieRule rule : {TieRule::Default, TieRule::Abnt5891}) {
    UseRule(rule);
    for (int64_t c = 0; c <= 1000000; ++c) {
      const double v = rtl::Currency::FromCount(c).ToDouble();
      ASSERT_EQ(Arredonda(4, v), v) << c;
    }
  }
}

TEST_F(ArredondaTest, ResavePassMatchesTheIntegerRuleUpToOneHundred) {
  for (TieRule rule : {TieRule::Default, TieRule::Abnt5891}) {
    UseRule(rule);
    for (int64_t c = 0; c <= 1000000; ++c) {
      ASSERT_EQ(Resave(c), ResaveByIntegers(c, rule))
          << rtl::Currency::FromCount(c).ToString() << (rule == TieRule::Abnt5891 ? " ABNT" : "");
    }
  }
}

TEST_F(ArredondaTest, ResavePassExamples) {
  UseRule(TieRule::Default);
  EXPECT_EQ(Resave(23450), 23500);
  EXPECT_EQ(Resave(23449), 23400);
  EXPECT_EQ(Resave(50), 100);
  EXPECT_EQ(Resave(999999999950), 1000000000000);  // 99999999.9950 → 100000000.0000
  UseRule(TieRule::Abnt5891);
  EXPECT_EQ(Resave(999999999950), 1000000000000);  // kept 99999999 is odd
  EXPECT_EQ(Resave(999999999850), 999999999800);   // kept 99999998 is even
}

TEST_F(ArredondaTest, CountsAreExactBelowTwoToTheThirtyThree) {
  // Prices below 2^33 give the count 100 × c exactly, so the pass keeps the
  // integer rule there; just above, the double no longer holds the price
  // closely enough, and some counts are off by one.
  const int64_t boundary = int64_t(1) << 33;  // in whole units
  const int64_t first = boundary * 10000;     // the first count at 2^33
  UseRule(TieRule::Default);
  for (int64_t c = first - 300000; c < first; ++c) {
    const double v = rtl::Currency::FromCount(c).ToDouble();
    ASSERT_EQ(ScaledCount(100, v), 100 * c) << c;
    ASSERT_EQ(Resave(c), ResaveByIntegers(c, TieRule::Default)) << c;
  }
  int inexact = 0;
  for (int64_t c = first; c < first + 300000; ++c) {
    const double v = rtl::Currency::FromCount(c).ToDouble();
    if (ScaledCount(100, v) != 100 * c) ++inexact;
  }
  EXPECT_GT(inexact, 0);
}

TEST_F(ArredondaTest, NegativeValuesRoundAsTheirMagnitude) {
  struct Case {
    int32_t places;
    double value;
    double byDefault;
    double byAbnt;
  };
  const std::vector<Case> cases = {
      {2, -2.346, -2.35, -2.35}, {2, -2.345, -2.35, -2.34}, {2, -2.344, -2.34, -2.34},
      {2, -0.004, 0, 0},         {2, -0.005, -0.01, 0},     {2, -9.995, -10, -10},
      {0, -2.5, -3, -2},         {0, -3.5, -4, -4},
  };
  for (char separator : {'.', ','}) {
    UseSeparator(separator);
    for (const Case& c : cases) {
      UseRule(TieRule::Default);
      EXPECT_EQ(Arredonda(c.places, c.value), c.byDefault) << c.value;
      UseRule(TieRule::Abnt5891);
      EXPECT_EQ(Arredonda(c.places, c.value), c.byAbnt) << c.value;
    }
  }
  // A rounded zero has no sign.
  EXPECT_FALSE(std::signbit(Arredonda(2, -0.004)));
  for (TieRule rule : {TieRule::Default, TieRule::Abnt5891}) {
    UseRule(rule);
    for (int64_t c = 1; c <= 1000000; ++c) {
      const double v = rtl::Currency::FromCount(c).ToDouble();
      ASSERT_EQ(Arredonda(2, -v), -Arredonda(2, v)) << c;
    }
  }
}

TEST_F(ArredondaTest, ValuesWithoutACountComeBackAsGiven) {
  // 2^63 / 10^6 lies between these two doubles: the first has a count, the
  // second has none.
  const double lastWithCount = 9223372036854.7753906250;
  const double firstWithout = 9223372036854.7773437500;
  ASSERT_TRUE(ScaledCount(100, lastWithCount).has_value());
  ASSERT_FALSE(ScaledCount(100, firstWithout).has_value());
  for (TieRule rule : {TieRule::Default, TieRule::Abnt5891}) {
    UseRule(rule);
    for (double v : {firstWithout, -firstWithout, 1e13, -1e13, 1e300, kInf, -kInf}) {
      EXPECT_EQ(Arredonda(2, v), v) << v;
    }
    EXPECT_EQ(Arredonda(0, 1e15), 1e15);  // 1e15 × 10000 ≥ 2^63 with whole units too
    EXPECT_TRUE(std::isnan(Arredonda(2, kNaN)));
  }
}

TEST_F(ArredondaTest, RaisePastTheRangeFails) {
  for (TieRule rule : {TieRule::Default, TieRule::Abnt5891}) {
    UseRule(rule);
    // Count 9223372036854773438: no raise, kept units 922337203685477.
    EXPECT_EQ(Arredonda(2, 9223372036854.7734375), 9223372036854.77);
    // Count 9223372036854775390: dropped digits 5, 3 raise under both rules,
    // and the count has no room for it.
    for (double v : {9223372036854.7753906250, -9223372036854.7753906250}) {
      try {
        const double r = Arredonda(2, v);
        ADD_FAILURE() << v << " gave " << r;
      } catch (const rtl::EInvalidOp& e) {
        EXPECT_STREQ(e.what(), "Invalid floating point operation");
      }
    }
    // Whole units: count 9223372036854775000 with kept units odd, a raise
    // under both rules, as is 9223372036854767500, less than 10000 below the
    // end; from 9223372036854757500 there is still room.
    EXPECT_THROW(Arredonda(0, 922337203685477.5), rtl::EInvalidOp);
    EXPECT_THROW(Arredonda(0, 922337203685476.75), rtl::EInvalidOp);
    EXPECT_EQ(Arredonda(0, 922337203685475.75), 922337203685476.0);
    EXPECT_EQ(Arredonda(0, 922337203685477.25), 922337203685477.0);
  }
  // Just inside the end: 9223372036854765000 (default rule) takes its raise
  // and becomes 9223372036854775000.
  UseRule(TieRule::Default);
  EXPECT_EQ(Arredonda(0, 922337203685476.5), 922337203685477.0);
}

TEST_F(ArredondaTest, RemainderTexts) {
  UseSeparator(',');
  struct Case {
    int64_t remainder;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0"}, {5000, "0,5"}, {4900, "0,49"}, {50, "0,005"},
                                         {1, "0,0001"}, {100, "0,01"}, {9999, "0,9999"}}) {
    EXPECT_EQ(rtl::FloatToStr(rtl::Extended::FromInt(c.remainder).Div(10000).ToDouble()), c.text);
  }
}

TEST_F(ArredondaTest, QuickDigitsAgreeWithTheTextForEveryRemainder) {
  for (char separator : {'.', ','}) {
    UseSeparator(separator);
    for (int64_t r = 0; r <= 9999; ++r) {
      const DroppedDigits fromText = arredonda_steps::DigitsFromText(r);
      const DroppedDigits quick = arredonda_steps::Digits(r);
      ASSERT_EQ(quick.d1, fromText.d1) << r << " '" << separator << "'";
      ASSERT_EQ(quick.d2, fromText.d2) << r << " '" << separator << "'";
    }
  }
  const DroppedDigits none = arredonda_steps::Digits(0);
  EXPECT_EQ(none.d1, '\0');
  EXPECT_EQ(none.d2, '\0');
  const DroppedDigits five = arredonda_steps::Digits(5000);
  EXPECT_EQ(five.d1, '5');
  EXPECT_EQ(five.d2, '\0');
}

}  // namespace
