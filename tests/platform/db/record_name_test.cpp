// The one name of a record: the same for equal numbers of every kind (a key
// read as the integer 2 and as the float 2.0 is one record), different for a
// text and a number, NULL its own value, the table without regard to case,
// and fixed across processes and builds (the lock file shares it).
#include "platform/db/record_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace db {
namespace {

Value I(int64_t v) { return Value{v}; }
Value F(double v) { return Value{v}; }
Value C(int64_t count) { return Value{rtl::Currency::FromCount(count)}; }
Value T(const char* v) { return Value{std::string(v)}; }
const Value N{};

uint64_t Name(const char* table, const std::vector<Value>& key) { return RecordLockId(table, key.data(), key.size()); }

TEST(RecordName, EqualKeysNameOneRecordWhateverTheKindOfNumber) {
  struct Case {
    const char* what;
    std::vector<Value> a, b;
  };
  const Case same[] = {
      {"2 and 2.0", {I(2)}, {F(2.0)}},
      {"2 and the currency 2.0000", {I(2)}, {C(20000)}},
      {"2.5 and the currency 2.5000", {F(2.5)}, {C(25000)}},
      {"0 and -0.0", {I(0)}, {F(-0.0)}},
      {"a negative whole number", {I(-7)}, {F(-7.0)}},
      {"NULL and NULL", {N}, {N}},
      {"a composite key with a NULL", {T("A"), N, I(3)}, {T("A"), N, F(3.0)}},
      {"a text key", {T("0001"), I(1)}, {T("0001"), C(10000)}},
  };
  for (const Case& c : same) EXPECT_EQ(Name("PrecoCli", c.a), Name("PrecoCli", c.b)) << c.what;
  EXPECT_EQ(Name("PrecoCli", {I(2)}), Name("PRECOCLI", {F(2.0)})) << "the table's case";
}

TEST(RecordName, DifferentKeysNameDifferentRecords) {
  struct Case {
    const char* what;
    std::vector<Value> a, b;
  };
  const Case different[] = {
      {"the text \"2\" and the number 2", {T("2")}, {I(2)}},
      {"the text \"2.0\" and the number 2.0", {T("2.0")}, {F(2.0)}},
      {"NULL and 0", {N}, {I(0)}},
      {"NULL and the empty text", {N}, {T("")}},
      {"0 and the empty text", {I(0)}, {T("")}},
      {"2 and 2.0001", {I(2)}, {C(20001)}},
      {"2.5 and 2.5000000001", {F(2.5)}, {F(2.5000000001)}},
      {"a NULL first or second", {N, I(1)}, {I(1), N}},
      {"(1, 23) and (12, 3)", {I(1), I(23)}, {I(12), I(3)}},
      {"the order of texts", {T("ab"), T("c")}, {T("a"), T("bc")}},
      {"neighbours in key order", {T("A"), I(8)}, {T("A"), I(9)}},
      {"a key and a longer one", {I(1)}, {I(1), N}},
      {"infinity and the largest double", {F(std::numeric_limits<double>::infinity())},
       {F(std::numeric_limits<double>::max())}},
  };
  for (const Case& c : different) EXPECT_NE(Name("PrecoCli", c.a), Name("PrecoCli", c.b)) << c.what;
  EXPECT_NE(Name("PrecoCli", {I(2)}), Name("Estproma", {I(2)})) << "another table";
  EXPECT_NE(Name("PrecoCli", {}), 0u);
}

TEST(RecordName, TheTableSeedFoldsCaseAtEveryLength) {
  // Lowered a word at a time: names of every length around a word's.
  for (size_t n = 0; n <= 20; ++n) {
    std::string upper, lower;
    for (size_t i = 0; i < n; ++i) {
      upper += static_cast<char>('A' + i % 26);
      lower += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(TableLockSeed(upper), TableLockSeed(lower)) << n;
    if (n) {
      EXPECT_NE(TableLockSeed(lower), TableLockSeed(lower.substr(0, n - 1))) << n;
    }
  }
}

TEST(RecordName, ValuesAreFixedAcrossBuilds) {
  // Processes of this layer share names through the lock file (record_name.h
  // (5)): a change here is a change of the lock file's format.
  EXPECT_EQ(TableLockSeed("PrecoCli"), 0x601bad4c65e5f8b3ULL);
  EXPECT_EQ(Name("PrecoCli", {I(1), T("ABC"), F(2.5)}), 0x16352dbcd1e90a59ULL);
}

}  // namespace
}  // namespace db
