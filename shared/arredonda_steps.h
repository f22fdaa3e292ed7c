// The steps of Arredonda (helpers.h) as separate routines, so that tests can
// check each one and compare the quick reading of the dropped digits with
// the one through the remainder's text. Not for other callers.
#pragma once

#include <cstdint>
#include <optional>

namespace arredonda_steps {

enum class TieRule { Default, Abnt5891 };

// The rule selected by settings::MetodoArredonda now.
TieRule CurrentRule();

// Units per whole for a places selector: 10, 100, 1000, 10000 for 1 to 4,
// else 1.
int64_t UnitsPerWhole(int32_t places);

// value × units × 10000, each product in extended precision, rounded to the
// nearest integer, ties to even; nothing when that is not a finite value
// within the signed 64-bit range.
std::optional<int64_t> ScaledCount(int64_t units, double value);

// The first and second dropped digits as the remainder's text gives them:
// each one character, or '\0' for the empty text (no such character).
struct DroppedDigits {
  char d1 = '\0';
  char d2 = '\0';
  friend bool operator==(const DroppedDigits&, const DroppedDigits&) = default;
};

// Through the text: remainder / 10000 in the general number format with the
// current decimal separator, its third and fourth characters.
DroppedDigits DigitsFromText(int64_t remainder);
// The same, from the digits of the remainder. Requires 0 <= remainder <= 9999.
DroppedDigits Digits(int64_t remainder);

// Whether the kept units go up by one under `rule`, given the dropped digits
// and the kept units before the raise.
bool Raises(TieRule rule, DroppedDigits digits, int64_t keptUnits);

}  // namespace arredonda_steps
