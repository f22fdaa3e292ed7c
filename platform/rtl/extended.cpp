// Software arithmetic of the 80-bit extended type. Every operation forms its
// exact result in 128-bit integers (a product of two 64-bit significands is
// at most 128 bits; a quotient keeps 64 guard bits and a sticky bit for its
// remainder) and rounds it once, to nearest with ties to even, by the one
// routine RoundMagnitude, which serves both the extended and the double
// format.
#include "platform/rtl/extended.h"

#include <bit>
#include <cassert>
#include <limits>

#include "platform/rtl/exceptions.h"

namespace rtl {

namespace {

__extension__ typedef unsigned __int128 u128;

// A binary format: bits of significand and the range of the exponent of the
// leading bit of a normal value.
struct Format {
  int precision;
  int64_t minExponent;
  int64_t maxExponent;
};
constexpr Format kExtendedFormat{64, -16382, 16383};
constexpr Format kDoubleFormat{53, -1022, 1023};

int BitLength(u128 v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  const auto lo = static_cast<uint64_t>(v);
  return hi != 0 ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(lo);
}

struct Rounded {
  enum Kind { Zero, Finite, Overflow } kind;
  uint64_t significand;  // at most `precision` bits, not normalised
  int64_t exponent;      // value = significand × 2^exponent
};

// Rounds m × 2^e (+ something in (0, 2^e) when `inexact`) to the format f.
// Requires m != 0. Callers that pass `inexact` supply at least one guard bit
// beyond the precision, so that the sticky amount lies below the rounding
// point.
template <Format f>
Rounded RoundMagnitude(u128 m, int64_t e, bool inexact) {
  assert(m != 0);
  const int n = BitLength(m);
  assert(!inexact || n > f.precision);
  int64_t lead = e + n - 1;  // exponent of the leading bit
  if (lead >= f.minExponent) {
    // A normal result, the usual case. With the leading bit moved to bit
    // 127, the kept bits are the top `precision` ones, the next is the guard
    // bit, and the rest (with `inexact`) decide a tie.
    const u128 top = m << (128 - n);
    const auto hi = static_cast<uint64_t>(top >> 64);
    const auto lo = static_cast<uint64_t>(top);
    constexpr int below = 64 - f.precision;  // bits of `hi` under the kept ones
    uint64_t keep;
    bool guard;
    bool sticky;
    if constexpr (below == 0) {
      keep = hi;
      guard = (lo >> 63) != 0;
      sticky = (lo << 1) != 0 || inexact;
    } else {
      keep = hi >> below;
      guard = ((hi >> (below - 1)) & 1) != 0;
      sticky = (hi & ((uint64_t(1) << (below - 1)) - 1)) != 0 || lo != 0 || inexact;
    }
    u128 s = keep;
    if (guard && (sticky || (keep & 1) != 0)) {
      ++s;
      if ((s >> f.precision) != 0) {  // carried into a new leading bit
        s >>= 1;
        ++lead;
      }
    }
    if (lead > f.maxExponent) return {Rounded::Overflow, 0, 0};
    return {Rounded::Finite, static_cast<uint64_t>(s), lead - (f.precision - 1)};
  }

  // Below the normal range the step is fixed, that of the smallest
  // subnormal. q: the exponent of the last bit kept.
  int64_t q = e + n - f.precision;
  const int64_t qmin = f.minExponent - (f.precision - 1);
  if (q < qmin) q = qmin;
  const int64_t shift = q - e;
  u128 s;
  if (shift <= 0) {
    assert(!inexact);
    s = m;
    q = e;
  } else {
    if (shift > 128) return {Rounded::Zero, 0, 0};  // below half the smallest step
    u128 keep, rem, half;
    if (shift == 128) {
      keep = 0;
      rem = m;
      half = u128(1) << 127;
    } else {
      keep = m >> shift;
      rem = m & ((u128(1) << shift) - 1);
      half = u128(1) << (shift - 1);
    }
    const bool up = rem > half || (rem == half && (inexact || (keep & 1) != 0));
    s = keep + (up ? 1 : 0);
    if (s == 0) return {Rounded::Zero, 0, 0};
  }
  // A carry here reaches at most the smallest normal value: still in range.
  return {Rounded::Finite, static_cast<uint64_t>(s), q};
}

double DoubleFromBits(bool negative, uint64_t biasedExponent, uint64_t fraction) {
  return std::bit_cast<double>((negative ? uint64_t(1) << 63 : 0) | (biasedExponent << 52) |
                               fraction);
}

}  // namespace

struct ExtendedAccess {
  static Extended Make(Extended::Kind kind, bool negative, int64_t exponent = 0,
                       uint64_t significand = 0) {
    Extended x;
    x.kind_ = kind;
    x.negative_ = negative;
    x.exponent_ = static_cast<int32_t>(exponent);
    x.significand_ = significand;
    return x;
  }
  // m × 2^e exactly, for m != 0 of at most 64 bits.
  static Extended Normalised(bool negative, uint64_t m, int64_t e) {
    const int lead = std::countl_zero(m);
    return Make(Extended::Kind::Finite, negative, e - lead, m << lead);
  }
  static Extended FromMagnitude(bool negative, u128 m, int64_t e, bool inexact) {
    const Rounded r = RoundMagnitude<kExtendedFormat>(m, e, inexact);
    switch (r.kind) {
      case Rounded::Zero:
        return Make(Extended::Kind::Zero, negative);
      case Rounded::Overflow:
        return Make(Extended::Kind::Inf, negative);
      case Rounded::Finite:
        break;
    }
    const int lead = std::countl_zero(r.significand);
    return Make(Extended::Kind::Finite, negative, r.exponent - lead, r.significand << lead);
  }
};

Extended Extended::FromDouble(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  const bool negative = (bits >> 63) != 0;
  const auto biased = static_cast<int64_t>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
  if (biased == 0x7FF) return ExtendedAccess::Make(fraction != 0 ? Kind::NaN : Kind::Inf, negative);
  if (biased == 0 && fraction == 0) return ExtendedAccess::Make(Kind::Zero, negative);
  const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t(1) << 52);
  const int64_t e = biased == 0 ? -1074 : biased - 1075;
  return ExtendedAccess::Normalised(negative, m, e);
}

Extended Extended::FromInt(int64_t v) {
  if (v == 0) return Extended();
  const bool negative = v < 0;
  const uint64_t m = negative ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return ExtendedAccess::Normalised(negative, m, 0);
}

Extended Extended::Mul(const Extended& other) const {
  const bool negative = negative_ != other.negative_;
  if (IsNaN() || other.IsNaN()) return ExtendedAccess::Make(Kind::NaN, false);
  if (IsInfinite() || other.IsInfinite()) {
    if (IsZero() || other.IsZero()) return ExtendedAccess::Make(Kind::NaN, true);  // 0 × inf
    return ExtendedAccess::Make(Kind::Inf, negative);
  }
  if (IsZero() || other.IsZero()) return ExtendedAccess::Make(Kind::Zero, negative);
  const u128 product = u128(significand_) * other.significand_;
  return ExtendedAccess::FromMagnitude(negative, product,
                                       int64_t(exponent_) + other.exponent_, false);
}

Extended Extended::Div(int64_t k) const {
  const bool negative = negative_ != (k < 0);
  if (IsNaN()) return *this;
  if (k == 0) {
    // As the hardware with its exceptions masked: 0/0 is invalid, x/0 infinite.
    return ExtendedAccess::Make(IsZero() ? Kind::NaN : Kind::Inf, IsZero() || negative);
  }
  if (IsInfinite()) return ExtendedAccess::Make(Kind::Inf, negative);
  if (IsZero()) return ExtendedAccess::Make(Kind::Zero, negative);
  const uint64_t divisor =
      k < 0 ? uint64_t(0) - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
  // 64 extra bits below the significand: for any divisor below 2^63 the
  // quotient has at least 65 bits, one more than the precision, so the
  // remainder only ever acts as a sticky bit. A divisor of 2^63 divides
  // exactly.
  u128 quotient;
  bool inexact;
  if (divisor <= 0xFFFFFFFFu) {
    // Long division in 32-bit digits, each step within 64 bits: the usual
    // divisors (10 to 10000) take three machine divisions instead of a
    // call for a 128-bit one.
    uint64_t rem = significand_ % divisor;
    const uint64_t high = significand_ / divisor;
    uint64_t part = rem << 32;
    const uint64_t mid = part / divisor;
    rem = part % divisor;
    part = rem << 32;
    const uint64_t low = part / divisor;
    rem = part % divisor;
    quotient = (u128(high) << 64) | (mid << 32) | low;
    inexact = rem != 0;
  } else {
    const u128 numerator = u128(significand_) << 64;
    quotient = numerator / divisor;
    inexact = numerator % divisor != 0;
  }
  return ExtendedAccess::FromMagnitude(negative, quotient, int64_t(exponent_) - 64, inexact);
}

std::optional<int64_t> Extended::TryRound() const {
  if (IsNaN() || IsInfinite()) return std::nullopt;
  if (IsZero()) return 0;
  // value = significand × 2^exponent with 2^63 <= significand < 2^64.
  if (exponent_ > 0) return std::nullopt;  // at least 2^64
  u128 magnitude;
  if (exponent_ == 0) {
    magnitude = significand_;
  } else {
    const int64_t shift = -int64_t(exponent_);
    if (shift > 64) return 0;  // below one half
    const u128 m = significand_;
    const u128 keep = m >> shift;
    const u128 rem = m & ((u128(1) << shift) - 1);
    const u128 half = u128(1) << (shift - 1);
    magnitude = keep + ((rem > half || (rem == half && (keep & 1) != 0)) ? 1 : 0);
  }
  const u128 limit = u128(1) << 63;  // |INT64_MIN|
  if (negative_) {
    if (magnitude > limit) return std::nullopt;
    return static_cast<int64_t>(uint64_t(0) - static_cast<uint64_t>(magnitude));
  }
  if (magnitude >= limit) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

int64_t Extended::Round() const {
  const std::optional<int64_t> v = TryRound();
  if (!v) throw EInvalidOp();
  return *v;
}

double Extended::ToDouble() const {
  switch (kind_) {
    case Kind::NaN:
      return std::numeric_limits<double>::quiet_NaN();
    case Kind::Inf:
      return negative_ ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    case Kind::Zero:
      return negative_ ? -0.0 : 0.0;
    case Kind::Finite:
      break;
  }
  const Rounded r = RoundMagnitude<kDoubleFormat>(significand_, exponent_, false);
  switch (r.kind) {
    case Rounded::Zero:
      return negative_ ? -0.0 : 0.0;
    case Rounded::Overflow:
      return negative_ ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    case Rounded::Finite:
      break;
  }
  const int bits = 64 - std::countl_zero(r.significand);
  const int64_t lead = r.exponent + bits - 1;
  if (lead >= kDoubleFormat.minExponent) {
    const uint64_t normalised = r.significand << (53 - bits);  // leading bit at 52
    return DoubleFromBits(negative_, static_cast<uint64_t>(lead + 1023),
                          normalised & ((uint64_t(1) << 52) - 1));
  }
  // Subnormal: the fraction field counts steps of 2^-1074.
  assert(r.exponent >= -1074);
  return DoubleFromBits(negative_, 0, r.significand << (r.exponent + 1074));
}

namespace extended_chains {

std::optional<int64_t> SoftScaledRound(double v, int64_t k1, int64_t k2) {
  return Extended::FromDouble(v).Mul(k1).Mul(k2).TryRound();
}

double SoftQuotientToDouble(int64_t n, int64_t k) { return Extended::FromInt(n).Div(k).ToDouble(); }

}  // namespace extended_chains

}  // namespace rtl
