// Field text that needs no database: the display formats of numeric fields
// and the platform's general number text.
#include <gtest/gtest.h>

#include "platform/db/field.h"
#include "platform/rtl/format.h"

namespace db {
namespace {

TEST(FormatFloat, AppliesTheDisplayFormatsOfForms) {
  rtl::FormatSettings().DecimalSeparator = '.';
  rtl::FormatSettings().ThousandSeparator = ',';
  struct Case {
    const char* format;
    double value;
    const char* text;
  } cases[] = {
      {"#0.00", 5, "5.00"},          {"#0.00", 0.125, "0.12"},    {"#0.00", 2.675, "2.67"},
      {"#0.00", -0.001, "0.00"},      {"#0.00", -12.5, "-12.50"}, {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"0.000", 0.5, "0.500"},        {"#.##", 0.5, ".5"},         {"00", 7, "07"},
      {"#0.00 %", 12.345, "12.35 %"}, {"#0", 2.5, "2"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.format, c.value), c.text) << c.format << " " << c.value;
  rtl::FormatSettings().DecimalSeparator = ',';
  rtl::FormatSettings().ThousandSeparator = '.';
  EXPECT_EQ(FormatFloat("#,##0.00", 1234.5), "1.234,50");
  rtl::FormatSettings().DecimalSeparator = '.';
  rtl::FormatSettings().ThousandSeparator = ',';
}

TEST(FieldClasses, KnowTheirKindsAndRanges) {
  TSmallintField s(nullptr);
  TWordField w(nullptr);
  TIntegerField i(nullptr);
  EXPECT_EQ(s.DataType(), TFieldType::ftSmallint);
  EXPECT_EQ(s.MinValue(), -32768);
  EXPECT_EQ(s.MaxValue(), 32767);
  EXPECT_EQ(w.MinValue(), 0);
  EXPECT_EQ(w.MaxValue(), 65535);
  EXPECT_EQ(i.MaxValue(), 2147483647);
  TStringField t(nullptr);
  EXPECT_EQ(t.Size(), 20) << "a text field that states no size";
  EXPECT_TRUE(t.IsNull()) << "unbound fields read as NULL";
  EXPECT_EQ(t.AsInteger(), 0);
  for (TFieldType k : {TFieldType::ftString, TFieldType::ftSmallint, TFieldType::ftCurrency, TFieldType::ftDate,
                       TFieldType::ftBoolean, TFieldType::ftMemo})
    EXPECT_EQ(CreateField(k)->DataType(), k);
}

}  // namespace
}  // namespace db
