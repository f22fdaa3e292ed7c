// Number text: the general number format, text to integer, and the format
// settings taken from the user's locale (real locales compiled with
// localedef into a private folder, so that the test needs none installed).
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/format.h"

namespace {

namespace fs = std::filesystem;

TEST(FloatToStr, GeneralFormatWithFifteenDigits) {
  struct Case {
    double value;
    const char* point;  // with '.' as decimal separator; ',' gives the same with ','
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {0.49, "0.49"},
      {0.005, "0.005"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00009999, "9.999E-5"},
      {0.00001, "1E-5"},
      {0.000015, "1.5E-5"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {2.345, "2.345"},
      {9.995, "9.995"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {-2.0 / 3.0, "-0.666666666666667"},
      {1234567890.123456789, "1234567890.12346"},
      {100000000000000.0, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {999999999999999.9, "1E15"},  // rounds up to 16 digits before the point
      {1e15, "1E15"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1.5e20, "1.5E20"},
      {-1e100, "-1E100"},
      {1e-300, "1E-300"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
      // 16 significant digits ending in 5, exactly: the tie goes to even.
      {1000000000000005.0, "1E15"},
      {1000000000000015.0, "1.00000000000002E15"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  rtl::TFormatSettings point;
  point.DecimalSeparator = '.';
  rtl::TFormatSettings comma;
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  for (const Case& c : cases) {
    EXPECT_EQ(rtl::FloatToStr(c.value, point), c.point) << c.value;
    std::string withComma = c.point;
    for (char& ch : withComma) {
      if (ch == '.') ch = ',';
    }
    EXPECT_EQ(rtl::FloatToStr(c.value, comma), withComma) << c.value;
  }
}

TEST(FloatToStr, UsesTheProcessSettings) {
  rtl::TFormatSettings& settings = rtl::FormatSettings();
  const rtl::TFormatSettings saved = settings;
  settings.DecimalSeparator = ',';
  EXPECT_EQ(rtl::FloatToStr(0.49), "0,49");
  EXPECT_EQ(rtl::FloatToStr(1.5e-7), "1,5E-7");
  settings.DecimalSeparator = '.';
  EXPECT_EQ(rtl::FloatToStr(0.49), "0.49");
  settings = saved;
}

TEST(StrToInt, ReadsWhatTheClassLibraryReads) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const std::vector<Case> cases = {
      {"0", 0},           {"66", 66},           {"-42", -42},         {"+42", 42},
      {"  7", 7},         {"007", 7},           {"-0", 0},            {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},           {"$1F", 31},
      {"$7fffffff", 2147483647},                {"0x1f", 31},         {"0X10", 16},
      {"-$10", -16},      {"  -0x8", -8},
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::StrToInt(c.text), c.value) << c.text;
}

TEST(StrToInt, RefusesEverythingElseNamingTheText) {
  const std::vector<std::string> bad = {
      "",          " ",          "7 ",    " 7 ",          "\t5",         "5\n",
      "+",         "-",          "$",     "0x",           "1.5",         "1,5",
      "12a",       "abc",        "--1",   "+-1",          "- 1",         "$G",
      "2147483648", "-2147483649", "99999999999999999999", "$80000000", "0x100000000",
  };
  for (const std::string& text : bad) {
    try {
      const int32_t v = rtl::StrToInt(text);
      ADD_FAILURE() << "'" << text << "' read as " << v;
    } catch (const rtl::EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + text + "' is not a valid integer value");
    }
  }
  EXPECT_THROW(rtl::StrToInt(std::string("1\0" "2", 3)), rtl::EConvertError);
}

// Runs with LOCPATH pointing at a private folder of compiled locales and
// LC_ALL naming one of them, and puts the environment back afterwards.
class LocaleSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LOCPATH", "LC_ALL", "LC_NUMERIC", "LANG"}) {
      const char* v = getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    char pattern[] = "/tmp/rtl-locales-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("LOCPATH", folder_.c_str(), 1);
    unsetenv("LC_NUMERIC");
    unsetenv("LANG");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Compiles the locale source `source` (pt_BR, ...) as "<source>.UTF-8" and
  // selects it; false when this machine cannot compile it.
  bool Use(const std::string& source) {
    const std::string name = source + ".UTF-8";
    const std::string command = "localedef -i " + source + " -f UTF-8 " + folder_ + "/" + name +
                                " >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());  // warnings give 1
    if (!fs::exists(fs::path(folder_) / name / "LC_NUMERIC")) return false;
    setenv("LC_ALL", name.c_str(), 1);
    return true;
  }

  std::string folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#define USE_LOCALE(source) \
  if (!Use(source)) GTEST_SKIP() << "localedef cannot compile " source " here"

TEST_F(LocaleSettings, CLocaleHasAPoint) {
  setenv("LC_ALL", "C", 1);
  const rtl::TFormatSettings s = rtl::LocaleFormatSettings();
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.ThousandSeparator, ',');  // the C locale has none
}

TEST_F(LocaleSettings, CommaLocale) {
  USE_LOCALE("pt_BR");
  const rtl::TFormatSettings s = rtl::LocaleFormatSettings();
  EXPECT_EQ(s.DecimalSeparator, ',');
  EXPECT_EQ(s.ThousandSeparator, '.');
}

TEST_F(LocaleSettings, SeparatorsOfMoreThanOneByteFallBack) {
  USE_LOCALE("fr_FR");  // ',' and a narrow no-break space (three bytes)
  rtl::TFormatSettings s = rtl::LocaleFormatSettings();
  EXPECT_EQ(s.DecimalSeparator, ',');
  EXPECT_EQ(s.ThousandSeparator, '.');

  USE_LOCALE("ps_AF");  // two-byte decimal and thousands separators
  s = rtl::LocaleFormatSettings();
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.ThousandSeparator, ',');
}

TEST_F(LocaleSettings, UnknownLocaleFallsBack) {
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  const rtl::TFormatSettings s = rtl::LocaleFormatSettings();
  EXPECT_EQ(s.DecimalSeparator, '.');
}

TEST_F(LocaleSettings, ProcessLocaleIsLeftAlone) {
  USE_LOCALE("pt_BR");
  const std::string before = setlocale(LC_ALL, nullptr);
  EXPECT_EQ(rtl::LocaleFormatSettings().DecimalSeparator, ',');
  EXPECT_EQ(setlocale(LC_ALL, nullptr), before);
  // Other code of the process still reads numbers with a point.
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.5);
}

}  // namespace
