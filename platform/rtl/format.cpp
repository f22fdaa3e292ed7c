// Number text: the format settings, the general number format and text to
// integer. The digits of a floating-point value come from std::to_chars,
// which is exact and ignores the C locale; only the separators come from the
// user's locale, through FormatSettings.
#include "platform/rtl/format.h"

#include <fmt/format.h>
#include <langinfo.h>
#include <locale.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/rtl/exceptions.h"

namespace rtl {

TFormatSettings& FormatSettings() {
  static TFormatSettings settings = LocaleFormatSettings();
  return settings;
}

TFormatSettings LocaleFormatSettings() {
  TFormatSettings result;
  // A locale object of our own: setlocale would change how every other part
  // of the process (and every library in it) reads and prints numbers.
  locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return result;
  const char* decimal = nl_langinfo_l(RADIXCHAR, locale);
  const char* thousands = nl_langinfo_l(THOUSEP, locale);
  if (decimal != nullptr && std::strlen(decimal) == 1) result.DecimalSeparator = decimal[0];
  if (thousands != nullptr && std::strlen(thousands) == 1) {
    result.ThousandSeparator = thousands[0];
  } else {
    result.ThousandSeparator = result.DecimalSeparator == ',' ? '.' : ',';
  }
  freelocale(locale);
  return result;
}

std::string FloatToStr(double value, const TFormatSettings& settings) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";

  // 15 significant digits, correctly rounded (ties to even): "d.dddddddddddddde±x".
  char buffer[48];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                       std::chars_format::scientific, 14);
  assert(ec == std::errc());  // the buffer holds any double in this form
  (void)ec;
  const char* e =
      static_cast<const char*>(std::memchr(buffer, 'e', static_cast<size_t>(end - buffer)));
  std::string digits;
  digits.push_back(buffer[0]);
  digits.append(buffer + 2, static_cast<size_t>(e - (buffer + 2)));
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string text = value < 0 ? "-" : "";
  const int before = exponent + 1;  // value = 0.digits × 10^before
  const int length = static_cast<int>(digits.size());
  if (before > 15 || before < -3) {
    text += digits[0];
    if (length > 1) {
      text += settings.DecimalSeparator;
      text.append(digits, 1);
    }
    text += 'E';
    text += fmt::format("{}", exponent);
  } else if (before <= 0) {
    text += '0';
    text += settings.DecimalSeparator;
    text.append(static_cast<size_t>(-before), '0');
    text += digits;
  } else if (before >= length) {
    text += digits;
    text.append(static_cast<size_t>(before - length), '0');
  } else {
    text.append(digits, 0, static_cast<size_t>(before));
    text += settings.DecimalSeparator;
    text.append(digits, static_cast<size_t>(before));
  }
  return text;
}

std::string FloatToStr(double value) { return FloatToStr(value, FormatSettings()); }

int32_t StrToInt(const std::string& text) {
  const auto fail = [&text]() -> int32_t {
    throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i < n && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == n) return fail();
  const uint64_t limit = negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1;
  uint64_t magnitude = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail();
    }
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return fail();
  }
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
}

}  // namespace rtl
