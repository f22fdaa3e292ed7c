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

#include <cfloat>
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

// The two chains of operations that currency conversion and decimal rounding
// run for every price, fused. Each gives exactly what its chain of Extended
// operations gives, for every argument:
//   ScaledRound(v, k1, k2)      FromDouble(v).Mul(k1).Mul(k2).TryRound()
//   QuotientToDouble(n, k)      FromInt(n).Div(k).ToDouble()    (k != 0)
// On x86-64, whose `long double` is this very type, they run on the x87 unit
// while its control word is at the platform's defaults (64-bit precision,
// rounding to nearest, every exception masked); otherwise, and whenever
// something has changed that word, through the software type above.
//
// Why the two agree: each step is one IEEE operation on the same format
// (conversions of a double or a 64-bit integer, exact; a product or a
// quotient, rounded once to 64 bits, ties to even; the store to a double,
// rounded once), and such an operation has exactly one correct result, which
// the x87 unit delivers at those settings and which the software type is
// tested to deliver (tests/platform/rtl/test_extended.cpp compares it with
// the hardware, and the fused chains with the software ones, on millions of
// values, ties and range ends included). Rounding to an integer is `rintl`
// (exact, nearest-even at those settings) followed by the range check that
// TryRound makes: a result of 2^63 or more, or below -2^63, or a NaN, gives
// nothing. No intermediate leaves the format's range: |v| × k1 × k2 stays
// below 2^1024 × 2^126 for the 64-bit k's, far inside the 2^16384 that the
// format holds, and no product of a non-zero double is so small as to be
// subnormal there.
std::optional<int64_t> ScaledRound(double v, int64_t k1, int64_t k2);
bool ScaledRoundTo(double v, int64_t k1, int64_t k2, int64_t& count);   // the same, no optional
double QuotientToDouble(int64_t n, int64_t k);

namespace extended_chains {
// Whether the x87 unit gives the results now (always false off x86-64).
bool HardwareExact() noexcept;
// The chains through the software type, on every host.
std::optional<int64_t> SoftScaledRound(double v, int64_t k1, int64_t k2);
double SoftQuotientToDouble(int64_t n, int64_t k);
}  // namespace extended_chains

#if defined(__x86_64__) && LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384
namespace extended_chains {
inline bool HardwareExact() noexcept {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  // Precision control 11 (64 bits), rounding control 00 (nearest), the six
  // exception masks set.
  return (cw & 0x0F3F) == 0x033F;
}
}  // namespace extended_chains

// ScaledRound's count into `count`, or false where it gives nothing (and
// `count` is left alone): for the callers of every price, whose optional
// would otherwise go through memory.
inline bool ScaledRoundTo(double v, int64_t k1, int64_t k2, int64_t& count) {
  if (!extended_chains::HardwareExact()) [[unlikely]] {
    const std::optional<int64_t> soft = extended_chains::SoftScaledRound(v, k1, k2);
    if (soft) count = *soft;
    return soft.has_value();
  }
  const long double x = static_cast<long double>(v) * static_cast<long double>(k1) * static_cast<long double>(k2);
  // Exactly the x whose nearest integer (ties to even) lies in [-2^63, 2^63):
  // below 2^63 the format steps by 1/2, and 2^63 - 1/2 rounds up to 2^63.
  // NaN fails both tests.
  if (!(x >= -0x1p63L && x < 0x1p63L - 0.5L)) return false;
  // One store at the control word's rounding (nearest-even, checked above):
  // rintl and then a cast would round twice and switch the control word to
  // truncation and back for the cast.
  __asm__("fistpll %0" : "=m"(count) : "t"(x) : "st");
  return true;
}

inline std::optional<int64_t> ScaledRound(double v, int64_t k1, int64_t k2) {
  int64_t count;
  if (ScaledRoundTo(v, k1, k2, count)) return count;
  return std::nullopt;
}

inline double QuotientToDouble(int64_t n, int64_t k) {
  if (k == 0 || !extended_chains::HardwareExact()) [[unlikely]]
    return extended_chains::SoftQuotientToDouble(n, k);
  return static_cast<double>(static_cast<long double>(n) / static_cast<long double>(k));
}
#else
namespace extended_chains {
inline bool HardwareExact() noexcept { return false; }
}  // namespace extended_chains
inline std::optional<int64_t> ScaledRound(double v, int64_t k1, int64_t k2) {
  return extended_chains::SoftScaledRound(v, k1, k2);
}
inline bool ScaledRoundTo(double v, int64_t k1, int64_t k2, int64_t& count) {
  const std::optional<int64_t> soft = extended_chains::SoftScaledRound(v, k1, k2);
  if (soft) count = *soft;
  return soft.has_value();
}
inline double QuotientToDouble(int64_t n, int64_t k) { return extended_chains::SoftQuotientToDouble(n, k); }
#endif

}  // namespace rtl
