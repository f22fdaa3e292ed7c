// Decimal rounding. Arredonda fixes the value as a signed 64-bit count at four
// digits beyond the kept places, splits it into kept units and a remainder
// of four dropped digits, and decides the raise from the first two of them.
// All arithmetic on the value goes through rtl::Extended, so the counts and
// results are those of the 64-bit-significand type on every host.
#include "shared/helpers.h"

#include <cassert>
#include <limits>
#include <string>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/extended.h"
#include "platform/rtl/format.h"
#include "shared/arredonda_steps.h"
#include "shared/settings.h"

namespace arredonda_steps {

namespace {
constexpr int64_t kSteps = 10000;  // count steps per kept unit
}

TieRule CurrentRule() {
  return settings::MetodoArredonda == "ABNT 5891" ? TieRule::Abnt5891 : TieRule::Default;
}

int64_t UnitsPerWhole(int32_t places) {
  switch (places) {
    case 1: return 10;
    case 2: return 100;
    case 3: return 1000;
    case 4: return 10000;
    default: return 1;
  }
}

std::optional<int64_t> ScaledCount(int64_t units, double value) {
  return rtl::ScaledRound(value, units, kSteps);
}

DroppedDigits DigitsFromText(int64_t remainder) {
  const std::string text =
      rtl::FloatToStr(rtl::Extended::FromInt(remainder).Div(kSteps).ToDouble());
  DroppedDigits digits;
  if (text.size() >= 3) digits.d1 = text[2];
  if (text.size() >= 4) digits.d2 = text[3];
  return digits;
}

DroppedDigits Digits(int64_t remainder) {
  assert(remainder >= 0 && remainder < kSteps);
  // The text is "0" for no remainder, else "0", the separator and the
  // remainder's four digits without their trailing zeros.
  DroppedDigits digits;
  if (remainder == 0) return digits;
  digits.d1 = static_cast<char>('0' + remainder / 1000);
  if (remainder % 1000 != 0) digits.d2 = static_cast<char>('0' + remainder / 100 % 10);
  return digits;
}

bool Raises(TieRule rule, DroppedDigits digits, int64_t keptUnits) {
  char d1 = digits.d1;
  char d2 = digits.d2;
  if (d1 == '5' && rule == TieRule::Default) d1 = '6';
  if (d2 == '\0') d2 = '0';
  // Character order, the empty text ('\0') below every digit.
  if (d1 > '5') return true;
  if (d1 == '5' && d2 > '0') return true;
  return d1 == '5' && d2 == '0' && keptUnits % 2 != 0;
}

}  // namespace arredonda_steps

double Arredonda(int32_t places, double value) {
  using namespace arredonda_steps;
  constexpr int64_t kSteps = 10000;
  const TieRule rule = CurrentRule();
  const int64_t units = UnitsPerWhole(places);

  const std::optional<int64_t> scaled = ScaledCount(units, value);
  if (!scaled) {
    // No 64-bit count holds this value (NaN, an infinity, or |value| × units
    // × 10000 at 2^63 or beyond), so there are no kept units to carry on
    // with. Any count put in its place (0, or the range's end) would return a
    // different amount than the one given, and a price would be replaced by
    // it without a word; the value is handed back as it came instead.
    return value;
  }
  int64_t count = *scaled;
  int64_t kept = count / kSteps;  // toward zero
  const int64_t remainder = count - kept * kSteps;

  // A negative count is rounded as its magnitude, and raised away from zero.
  const DroppedDigits digits = Digits(remainder < 0 ? -remainder : remainder);
  if (Raises(rule, digits, kept)) {
    if (count >= 0) {
      if (count > std::numeric_limits<int64_t>::max() - kSteps) throw rtl::EInvalidOp();
      count += kSteps;
    } else {
      if (count < std::numeric_limits<int64_t>::min() + kSteps) throw rtl::EInvalidOp();
      count -= kSteps;
    }
  }

  kept = count / kSteps;
  if (kept == 0) return 0.0;
  return rtl::QuotientToDouble(kept, units);
}

std::string RetiraCaracter(const std::string& text, char c) {
  std::string result;
  result.reserve(text.size());
  for (char ch : text)
    if (ch != c) result.push_back(ch);
  return result;
}

int32_t PosicaoTexto(const std::string& text, const std::string& sub) {
  // std::string::find tries the positions in increasing order, the last one
  // being where `sub` ends at the end of `text`, exactly as the search must.
  const std::string::size_type at = text.find(sub);
  return at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
}
