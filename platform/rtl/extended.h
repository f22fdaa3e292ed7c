// The 80-bit extended floating-point type (64-bit significand, 15-bit
// exponent), done in software. Prices are converted and rounded through this
// type so that every host computes the same counts: on x86-64 it gives the
// results of the x87 unit with its precision control at 64 bits and its
// rounding mode at nearest-even, on other hosts (whose `long double` is
// something else, or just `double`) the same results all the same.
//
// Only the operations that currency conversion and decimal rounding need are
// here. Each one is exact before its single rounding, which is to nearest with
// ties to even, as the hardware does it; values too small for the type's
// normal range keep its gradual underflow, values too large become infinities.
#pragma once

#include <cstdint>
#include <optional>

namespace rtl {

class Extended {
 public:
  // Positive zero.
  constexpr Extended() = default;

  // Exact: every double and every 64-bit integer is a value of the type.
  static Extended FromDouble(double v);
  static Extended FromInt(int64_t v);

  // The product, rounded once to 64 bits of significand.
  Extended Mul(const Extended& other) const;
  Extended Mul(int64_t k) const { return Mul(FromInt(k)); }
  // The quotient by a non-zero integer, rounded once to 64 bits.
  Extended Div(int64_t k) const;

  // The nearest integer, ties to even, when it fits a signed 64-bit integer;
  // nothing for a NaN, an infinity or a value out of range (where the
  // hardware would signal an invalid operation).
  std::optional<int64_t> TryRound() const;
  // The same, throwing EInvalidOp where TryRound gives nothing.
  int64_t Round() const;

  // The nearest double, ties to even (as when the hardware stores a value to
  // a 64-bit memory operand): overflow gives an infinity, underflow a
  // subnormal or zero.
  double ToDouble() const;

  bool IsNaN() const { return kind_ == Kind::NaN; }
  bool IsInfinite() const { return kind_ == Kind::Inf; }
  bool IsZero() const { return kind_ == Kind::Zero; }
  bool IsNegative() const { return negative_; }
  // For a finite non-zero value: value = Significand() × 2^Exponent(), with
  // the top bit of the significand set. (The exponent is not limited to the
  // hardware's encodable range; the arithmetic keeps values inside it.)
  uint64_t Significand() const { return significand_; }
  int32_t Exponent() const { return exponent_; }

 private:
  enum class Kind : uint8_t { Zero, Finite, Inf, NaN };

  friend struct ExtendedAccess;  // the rounding helpers of extended.cpp

  Kind kind_ = Kind::Zero;
  bool negative_ = false;
  int32_t exponent_ = 0;
  uint64_t significand_ = 0;
};

}  // namespace rtl
