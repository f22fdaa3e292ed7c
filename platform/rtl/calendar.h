// The civil calendar as a count of days: the one conversion between a year,
// month and day and a day number, for every place that stores dates as
// numbers (a field's float value, a Paradox file's date and timestamp
// columns). Each keeps its own epoch and adds it to these days.
//
// Contract: days are counted from 1970-01-01 (day 0) in the proleptic
// Gregorian calendar, negative before it, for any year whose day count fits
// in int64_t. CivilFromDays always gives a real date (month 1..12, day
// 1..31 within the month's length), and DaysFromCivil(CivilFromDays(n)) is
// n. DaysFromCivil takes a month in 1..12 and a day in 1..31 but does not
// check the day against the month: 2023-02-30 counts on to 2023-03-02, so a
// parser that must refuse such dates converts back and compares the day.
// Inline: readers of tables call these once a date value.
#pragma once

#include <cstdint>

namespace rtl {

inline constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  // Years counted from March, so that the leap day ends the year; 400-year
  // eras of 146097 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline constexpr void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) noexcept {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace rtl
