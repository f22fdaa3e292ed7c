// The day count that field values and Paradox files both store dates as:
// pinned at the epoch, at the ends of the years the layer accepts, at the
// century leap rules and across year 0, and walked day by day so that no
// date is skipped or given twice.
#include "platform/rtl/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Case {
  int64_t year;
  unsigned month, day;
  int64_t days;
};

TEST(Calendar, KnownDays) {
  const Case cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},     {1899, 12, 30, -25569},
      {1, 1, 1, -719162},      {9999, 12, 31, 2932896},
      {2000, 2, 29, 11016},    {2000, 3, 1, 11017},     // 2000 is a leap year (400)
      {1900, 2, 28, -25509},   {1900, 3, 1, -25508},    // 1900 is not (100)
      {2024, 2, 29, 19782},    {2100, 3, 1, 47541},
      {0, 12, 31, -719163},    {0, 3, 1, -719468},      {0, 2, 29, -719469},   // year 0 is a leap year
      {-1, 12, 31, -719529},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtl::DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << '-' << c.month << '-' << c.day;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    rtl::CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.year) << c.days;
    EXPECT_EQ(m, c.month) << c.days;
    EXPECT_EQ(d, c.day) << c.days;
  }
}

TEST(Calendar, DayPastTheMonthCountsOn) {
  // Callers that refuse 2023-02-30 rely on it landing on another date.
  EXPECT_EQ(rtl::DaysFromCivil(2023, 2, 30), rtl::DaysFromCivil(2023, 3, 2));
  EXPECT_EQ(rtl::DaysFromCivil(2024, 2, 30), rtl::DaysFromCivil(2024, 3, 1));
}

TEST(Calendar, EveryDayFollowsTheOneBefore) {
  const int64_t first = rtl::DaysFromCivil(-1, 1, 1), last = rtl::DaysFromCivil(10000, 1, 1);
  int64_t y = 0;
  unsigned m = 0, d = 0;
  rtl::CivilFromDays(first, y, m, d);
  ASSERT_EQ(y, -1);
  ASSERT_EQ(m, 1u);
  ASSERT_EQ(d, 1u);
  for (int64_t n = first + 1; n <= last; ++n) {
    int64_t py = y;
    unsigned pm = m, pd = d;
    rtl::CivilFromDays(n, y, m, d);
    const bool nextDay = y == py && m == pm && d == pd + 1;
    const bool nextMonth = d == 1 && ((y == py && m == pm + 1) || (y == py + 1 && m == 1 && pm == 12));
    ASSERT_TRUE(nextDay || nextMonth) << n << ": " << y << '-' << m << '-' << d;
    ASSERT_EQ(rtl::DaysFromCivil(y, m, d), n);
  }
  EXPECT_EQ(y, 10000);
}

}  // namespace
