// Conversions of the currency type. Both directions go through the extended
// type, as the class library's code does on the x87 unit, so that a price
// read, rounded and written back gives the same count on every host.
#include "platform/rtl/currency.h"

#include <fmt/format.h>

#include <optional>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/extended.h"

namespace rtl {

namespace {
constexpr int64_t kScale = 10000;
}

Currency Currency::FromDouble(double v) {
  int64_t count;
  if (!ScaledRoundTo(v, kScale, 1, count)) throw EInvalidOp();   // Mul(1) is exact
  return Currency(count);
}

double Currency::ToDouble() const {
  // Rounded twice, to 64 bits by the division and to 53 by the store.
  return QuotientToDouble(count_, kScale);
}

std::string Currency::ToString() const {
  const bool negative = count_ < 0;
  const uint64_t magnitude =
      negative ? uint64_t(0) - static_cast<uint64_t>(count_) : static_cast<uint64_t>(count_);
  return fmt::format("{}{}.{:04}", negative ? "-" : "", magnitude / kScale, magnitude % kScale);
}

}  // namespace rtl
