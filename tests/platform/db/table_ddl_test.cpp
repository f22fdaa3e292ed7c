// The statements that create a table (table_ddl.h) in a made-up dialect
// whose every hook shows in the text: which names go through the engine's
// spelling, where types and the index suffix land, what an unnamed index is
// called, and the errors for a table described wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "platform/db/table_ddl.h"

namespace db::engine {
namespace {

using ::testing::ElementsAre;
using TF = TFieldType;

TableDdlDialect Brackets() {
  return {"orders_t", [](const std::string& s) { return "[" + s + "]"; },
          [](TF kind, int size) { return std::string(kind == TF::ftString ? "TEXT" : "NUM") + std::to_string(size); },
          " ASC"};
}

TEST(TableDdl, TableThenOneStatementAnIndex) {
  TableDef def{"Orders",
               {{"OrderNo", TF::ftInteger, 0, true}, {"Cust", TF::ftString, 20, false}, {"Day", TF::ftDate, 0, false}},
               {"orderno"},
               {{"", {"Cust", "Day"}, false}, {"ByDay", {"DAY"}, true}}};
  EXPECT_THAT(CreateTableSql(def, Brackets()),
              ElementsAre("CREATE TABLE [orders_t] ([OrderNo] NUM0 NOT NULL, [Cust] TEXT20, [Day] NUM0, "
                          "PRIMARY KEY ([orderno]))",
                          "CREATE INDEX [orders_t_Cust_Day] ON [orders_t] ([Cust] ASC, [Day] ASC)",
                          "CREATE UNIQUE INDEX [ByDay] ON [orders_t] ([DAY] ASC)"));
  def.primaryKey.clear();
  def.indexes.clear();
  EXPECT_THAT(CreateTableSql(def, Brackets()),
              ElementsAre("CREATE TABLE [orders_t] ([OrderNo] NUM0 NOT NULL, [Cust] TEXT20, [Day] NUM0)"));
}

TEST(TableDdl, RefusesATableDescribedWrong) {
  struct Case {
    TableDef def;
    const char* message;
  };
  const Case cases[] = {
      {{"Orders", {{"A", TF::ftInteger}, {"", TF::ftInteger}}, {}, {}}, "Field 2 of table Orders has no name"},
      {{"Orders", {{"A", TF::ftInteger}}, {"B"}, {}}, "Key field B is not a field of table Orders"},
      {{"Orders", {{"A", TF::ftInteger}}, {}, {{"ix", {"a", "C"}, false}}},
       "Index field C is not a field of table Orders"},
  };
  for (const Case& c : cases) {
    try {
      CreateTableSql(c.def, Brackets());
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace db::engine
