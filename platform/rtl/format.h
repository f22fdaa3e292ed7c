// Number text as the class library writes and reads it: the format settings
// of the user's locale, the general number format of a floating-point value,
// and the reading of a text as an integer.
#pragma once

#include <cstdint>
#include <string>

namespace rtl {

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
};

// The settings in force for the whole process. The first call reads them
// from the user's locale (LocaleFormatSettings); programs and tests may then
// assign the fields. Only the user-interface thread touches them.
TFormatSettings& FormatSettings();

// The separators of the locale that the environment names (LC_ALL, then
// LC_NUMERIC, then LANG), looked up without changing the process's own
// locale. A decimal separator that is not exactly one byte, or a locale that
// cannot be loaded, gives '.'. A thousands separator that is not exactly one
// byte (none at all, in the C locale) gives ',' or, when the decimal
// separator is ',', '.'.
TFormatSettings LocaleFormatSettings();

// The general number format with 15 significant digits, trailing zeros
// dropped: "0", "0.5", "-12.25", "100000000000000", and exponent form when
// the value has more than 15 digits before the separator or is below 0.0001
// in magnitude: "1E15", "1.5E-5". Never a thousands separator. A NaN gives
// "NAN", infinities "INF" and "-INF".
std::string FloatToStr(double value, const TFormatSettings& settings);
std::string FloatToStr(double value);  // with FormatSettings()

// The signed 32-bit integer that `text` spells: leading spaces, an optional
// sign, then decimal digits, or hexadecimal ones after "$" or "0x". Anything
// else, trailing spaces included, and a value out of range throw
// EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(const std::string& text);

}  // namespace rtl
