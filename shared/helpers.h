// The routines of the shared library: decimal rounding of amounts, and two
// byte-exact text routines (positions count from 1).
#pragma once

#include <cstdint>
#include <string>

// Rounds `value` to `places` decimal places: 1 to 4, any other selector
// (0, negative, 5 or more) rounds to whole units.
//
// The value is first fixed as a count at four digits beyond the kept places
// (in extended precision, ties to even); the first two dropped digits of
// that count then decide whether the kept part goes up by one unit. The tie
// rule comes from settings::MetodoArredonda, read on every call: with
// "ABNT 5891" (exactly) a dropped 5 followed by 0 rounds to an even kept
// part, and a dropped 5 followed by another digit rounds up; under any other
// text a first dropped digit of 5 or more rounds up. Negative values round as
// their magnitude does, with the sign kept (-2.346 gives -2.35).
//
// A value that cannot be fixed as such a count (not finite, or its count
// would pass the signed 64-bit range: about 9.22e12 with two places) is
// returned as given. Throws EInvalidOp ("Invalid floating point operation")
// when rounding up would carry the count itself past the 64-bit range.
double Arredonda(int32_t places, double value);

// The text with every occurrence of the byte `c` taken out, the rest in order.
std::string RetiraCaracter(const std::string& text, char c);

// The position, from 1, at which the first occurrence of `sub` in `text`
// begins, compared byte for byte; 0 when there is none. An empty `sub` is
// found at 1, in every text.
int32_t PosicaoTexto(const std::string& text, const std::string& sub);
