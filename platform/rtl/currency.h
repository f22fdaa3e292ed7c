// The currency type: a signed fixed-point number with exactly four decimal
// places, held as a signed 64-bit count of ten-thousandths. Prices are read
// from and written to table fields as currency values.
#pragma once

#include <cstdint>
#include <string>

namespace rtl {

class Currency {
 public:
  constexpr Currency() = default;
  // The value of `count` ten-thousandths.
  static constexpr Currency FromCount(int64_t count) { return Currency(count); }
  // v × 10000 in extended precision (64-bit significand), rounded to the
  // nearest integer, ties to even. Throws EInvalidOp when v is not finite or
  // the count does not fit 64 bits: never a wrap.
  static Currency FromDouble(double v);

  constexpr int64_t Count() const { return count_; }
  // count / 10000: the division in extended precision, delivered as a double.
  double ToDouble() const;
  // The value with four decimals and '.' as separator: "-12.3450".
  std::string ToString() const;

  friend constexpr bool operator==(Currency a, Currency b) = default;
  friend constexpr auto operator<=>(Currency a, Currency b) = default;

 private:
  constexpr explicit Currency(int64_t count) : count_(count) {}
  int64_t count_ = 0;
};

}  // namespace rtl
