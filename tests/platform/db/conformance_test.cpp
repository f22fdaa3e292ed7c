// The data-access conformance suite: what every engine must do, written
// against the datasets alone and run once per engine fixture. Order and
// record numbers, counts, editing, NULLs, record locks held by a second
// process, commits and their failures, events, master-detail links, queries
// and Locate, and the errors a user meets.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/datasource.h"
#include "platform/db/errors.h"
#include "platform/db/query.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/idle.h"
#include "platform/rtl/text.h"
#include "tests/platform/db/engine_fixture.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using engine::FieldDef;
using engine::TableDef;
using TF = TFieldType;

// Engines name tables and fields as their databases store them (a server
// folds unquoted names to lower case), so messages are matched without
// regard to case.
MATCHER_P(HasSubstr, part, "has substring \"" + std::string(part) + "\" (any case)") {
  return rtl::LowerCase(std::string(arg)).find(rtl::LowerCase(std::string(part))) != std::string::npos;
}

Value I(int64_t v) { return Value{v}; }
Value S(const char* v) { return Value{std::string(v)}; }
Value C(int64_t count) { return Value{rtl::Currency::FromCount(count)}; }
const Value N{};

class Conformance : public ::testing::TestWithParam<std::shared_ptr<EngineFixture>> {
 protected:
  void SetUp() override {
    engine_ = GetParam();
    if (const std::string why = engine_->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url_ = engine_->NewDatabase(dir_.Path());
    SetAlias("TESTDB", url_);
    SetAlias("OTHER", url_);   // a second connection to the same database
  }
  void TearDown() override {
    if (url_.empty()) return;   // skipped
    engine_->SetPageRows(0);
    engine_->FailNextCommits(0);
    CloseAll();
    SetAlias("TESTDB", "");
    SetAlias("OTHER", "");
  }

  // Estproma: key (Filial, Cod_Reduz), a text and a price; rows written in a
  // scrambled order so that key order is not insertion order.
  void MakeEstproma(int rows) {
    CreateTable("TESTDB", TableDef{"Estproma",
                                   {{"Filial", TF::ftInteger, 0, true},
                                    {"Cod_Reduz", TF::ftInteger, 0, true},
                                    {"Descricao", TF::ftString, 40, false},
                                    {"Lista1", TF::ftCurrency, 0, false}},
                                   {"Filial", "Cod_Reduz"},
                                   {}});
    std::vector<std::vector<Value>> data;
    for (int i = 0; i < rows; ++i) {
      const int k = (i * 7919) % rows;   // a permutation when rows is not a multiple of 7919
      data.push_back({I(1 + k % 3), I(k), S(("P" + std::to_string(k)).c_str()), C(10000 + k * 1234)});
    }
    Fill("TESTDB", "Estproma", {"Filial", "Cod_Reduz", "Descricao", "Lista1"}, data);
  }

  std::unique_ptr<TTable> Open(const std::string& name, const std::string& alias = "TESTDB",
                               const std::string& index = "") {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName(alias);
    t->SetTableName(name);
    t->SetIndexFieldNames(index);
    t->Open();
    return t;
  }

  // Closes every connection; TESTDB's is made anew with `limits`.
  void Reconnect(const engine::Limits& limits) {
    CloseAll();
    SetAlias("TESTDB", url_, limits);
  }

  // A field's value of the row with that key, as another connection reads it.
  std::string Seen(const std::string& table, const std::string& keyField, int64_t key, const std::string& field) {
    auto t = Open(table, "OTHER");
    if (!t->Locate(keyField, I(key))) return "<none>";
    std::string v = t->FieldByName(field).AsString();
    t->Close();
    return v;
  }

  std::shared_ptr<EngineFixture> engine_;
  TempDir dir_;
  std::string url_;
};

// ---------------------------------------------------------------------------
// Order, record numbers, counts

TEST_P(Conformance, WalksInPrimaryKeyOrderWithRecordNumbersAndCount) {
  MakeEstproma(500);
  engine_->SetPageRows(7);   // many page boundaries
  auto t = Open("Estproma");
  EXPECT_EQ(t->RecordCount(), 500);
  std::vector<std::pair<int, int>> seen;
  int expectRecNo = 1;
  while (!t->Eof()) {
    EXPECT_EQ(t->RecNo(), expectRecNo++);
    seen.emplace_back(t->FieldByName("Filial").AsInteger(), t->FieldByName("Cod_Reduz").AsInteger());
    t->Next();
  }
  ASSERT_EQ(seen.size(), 500u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // At the end the last record stays current; Next does nothing more.
  EXPECT_EQ(t->RecNo(), 500);
  t->Next();
  EXPECT_TRUE(t->Eof());
  EXPECT_EQ(t->RecNo(), 500);
  // Backwards from the end.
  t->Last();
  int back = 0;
  std::pair<int, int> prev{INT32_MAX, INT32_MAX};
  while (!t->Bof()) {
    std::pair<int, int> cur{t->FieldByName("Filial").AsInteger(), t->FieldByName("Cod_Reduz").AsInteger()};
    EXPECT_LT(cur, prev);
    prev = cur;
    ++back;
    t->Prior();
  }
  EXPECT_EQ(back, 500);
  t->First();
  EXPECT_EQ(t->RecNo(), 1);
}

TEST_P(Conformance, OrdersByTheIndexNamedByItsFieldsWithNullsFirst) {
  CreateTable("TESTDB", TableDef{"T",
                                 {{"Id", TF::ftInteger, 0, true}, {"A", TF::ftInteger, 0, false},
                                  {"B", TF::ftString, 10, false}},
                                 {"Id"},
                                 {{"T_AB", {"A", "B"}, false}}});
  std::mt19937 rng(42);
  std::vector<std::vector<Value>> rows;
  std::vector<std::tuple<int, int, std::string, int>> expect;   // null-a?, a, b-with-null-flag, id
  for (int id = 1; id <= 300; ++id) {
    const bool nullA = rng() % 5 == 0, nullB = rng() % 4 == 0;
    const int a = static_cast<int>(rng() % 6);
    const std::string b = std::string(1, static_cast<char>('a' + rng() % 3));
    rows.push_back({I(id), nullA ? N : I(a), nullB ? N : Value{b}});
    // NULL sorts first: encode it as the smallest key.
    expect.emplace_back(nullA ? -1 : a, 0, nullB ? std::string() : "." + b, id);
  }
  Fill("TESTDB", "T", {"Id", "A", "B"}, rows);
  std::sort(expect.begin(), expect.end());
  for (int pageRows : {0, 1, 2, 5}) {
    engine_->SetPageRows(pageRows);
    auto t = Open("T", "TESTDB", "A;B");
    std::vector<int> ids;
    for (; !t->Eof(); t->Next()) ids.push_back(t->FieldByName("Id").AsInteger());
    ASSERT_EQ(ids.size(), expect.size()) << "page rows " << pageRows;
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], std::get<3>(expect[i])) << "row " << i;
    // The same order backwards, and record numbers from a seek.
    std::vector<int> back;
    for (t->Last(); !t->Bof(); t->Prior()) back.push_back(t->FieldByName("Id").AsInteger());
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, ids) << "page rows " << pageRows;
    ASSERT_TRUE(t->Locate("Id", I(ids[123])));
    EXPECT_EQ(t->RecNo(), 124);
  }
}

TEST_P(Conformance, TableWithoutPrimaryKeyKeepsInsertionOrder) {
  CreateTable("TESTDB", TableDef{"Log", {{"Msg", TF::ftString, 20, false}}, {}, {}});
  Fill("TESTDB", "Log", {"Msg"}, {{S("zeta")}, {S("alpha")}, {S("mid")}});
  auto t = Open("log.db");
  std::vector<std::string> got;
  for (; !t->Eof(); t->Next()) got.push_back(t->FieldByName("msg").AsString());
  EXPECT_EQ(got, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

// A table removed is gone from the list and from every later open, and its
// name can be used again for a table of another shape; an open table or a
// missing one is refused.
TEST_P(Conformance, DropTableRemovesTheTableSoThatItCanBeMadeAgain) {
  MakeEstproma(5);
  auto connection = Connect("TESTDB");
  {
    auto t = Open("Estproma");
    EXPECT_THROW(connection->DropTable("Estproma"), EDatabaseError);
    EXPECT_EQ(t->RecordCount(), 5) << "the refused drop left the table as it was";
  }
  ASSERT_NO_THROW(connection->DropTable("ESTPROMA.DB"));
  for (const auto& name : connection->TableNames()) EXPECT_THAT(name, ::testing::Not(HasSubstr("estproma")));
  EXPECT_THROW(Open("Estproma"), EDatabaseError);
  EXPECT_THROW(connection->DropTable("Estproma"), EDatabaseError);

  connection->CreateTable(TableDef{"Estproma", {{"Codigo", TF::ftInteger, 0, true}}, {"Codigo"}, {}});
  Fill("TESTDB", "Estproma", {"Codigo"}, {{I(7)}});
  auto t = Open("Estproma");
  EXPECT_EQ(t->FieldCount(), 1);
  EXPECT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(t->FieldByName("Codigo").AsInteger(), 7);
}

TEST_P(Conformance, FindsTablesAndFieldsWithoutRegardToCaseOrExtension) {
  MakeEstproma(5);
  for (const char* name : {"Estproma", "ESTPROMA.DB", "estproma.db", "EstProma"}) {
    auto t = Open(name);
    EXPECT_EQ(t->RecordCount(), 5) << name;
    EXPECT_EQ(&t->FieldByName("LISTA1"), &t->FieldByName("lista1"));
  }
}

TEST_P(Conformance, EmptyTableIsAtBothEndsWithNothingToEdit) {
  MakeEstproma(0);
  auto t = Open("Estproma");
  EXPECT_TRUE(t->Eof());
  EXPECT_TRUE(t->Bof());
  EXPECT_EQ(t->RecordCount(), 0);
  EXPECT_EQ(t->RecNo(), 0);
  EXPECT_TRUE(t->FieldByName("Lista1").IsNull());
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Edit(); }), HasSubstr("empty dataset"));
  EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
}

// ---------------------------------------------------------------------------
// Editing

TEST_P(Conformance, EditPostCancelInsertAndDelete) {
  MakeEstproma(10);
  auto t = Open("Estproma");
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(4)));
  const rtl::Currency before = t->FieldByName("Lista1").AsCurrency();

  // Cancel drops the change.
  t->Edit();
  EXPECT_EQ(t->State(), TDataSetState::dsEdit);
  t->FieldByName("Lista1").SetAsCurrency(rtl::Currency::FromCount(1));
  EXPECT_TRUE(t->Modified());
  EXPECT_EQ(t->FieldByName("Lista1").AsCurrency().Count(), 1);
  t->Cancel();
  EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(t->FieldByName("Lista1").AsCurrency(), before);

  // Post writes only what changed and keeps the record current.
  t->Edit();
  t->FieldByName("Lista1").SetAsCurrency(rtl::Currency::FromCount(123456));
  t->Post();
  EXPECT_EQ(t->FieldByName("Cod_Reduz").AsInteger(), 4);
  EXPECT_EQ(t->FieldByName("Lista1").AsCurrency().Count(), 123456);
  EXPECT_EQ(t->FieldByName("Descricao").AsString(), "P4");
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 4, "Lista1"), "12.3456");

  // Insert puts the cursor on the new record, in key order.
  t->Insert();
  EXPECT_EQ(t->State(), TDataSetState::dsInsert);
  EXPECT_TRUE(t->FieldByName("Lista1").IsNull());
  t->FieldByName("Filial").SetAsInteger(1);
  t->FieldByName("Cod_Reduz").SetAsInteger(100);
  t->FieldByName("Descricao").SetAsString("new");
  t->Post();
  EXPECT_EQ(t->FieldByName("Cod_Reduz").AsInteger(), 100);
  EXPECT_EQ(t->RecordCount(), 11);
  t->Next();
  EXPECT_EQ(t->FieldByName("Filial").AsInteger(), 2) << "the record after (1, 100) in key order";

  // Delete moves to the next record.
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(100)));
  const int recNo = t->RecNo();
  t->Delete();
  EXPECT_EQ(t->RecordCount(), 10);
  EXPECT_EQ(t->RecNo(), recNo);
  EXPECT_EQ(t->FieldByName("Filial").AsInteger(), 2);
  EXPECT_FALSE(t->Locate("Cod_Reduz", I(100)));
  // A constraint the table declares refuses the post; the record stays in insert mode.
  t->Insert();
  t->FieldByName("Filial").SetAsInteger(1);
  t->FieldByName("Cod_Reduz").SetAsInteger(3);   // exists already
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Post(); }), HasSubstr("Estproma"));
  EXPECT_EQ(t->State(), TDataSetState::dsInsert);
  t->Cancel();
  EXPECT_EQ(t->RecordCount(), 10);
}

TEST_P(Conformance, MovingPostsAModifiedEditAndCancelsAnUnmodifiedOne) {
  MakeEstproma(4);
  auto t = Open("Estproma");
  t->Edit();
  t->FieldByName("Descricao").SetAsString("changed");
  const int key = t->FieldByName("Cod_Reduz").AsInteger();
  t->Next();   // posts
  EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
  t->Edit();
  t->Next();   // nothing changed: cancels
  EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
  t->Close();
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", key, "Descricao"), "changed");
}

TEST_P(Conformance, NullsReadAsZeroAndEmptyAndClearWritesNull) {
  MakeEstproma(2);
  auto t = Open("Estproma");
  t->Edit();
  t->FieldByName("Lista1").Clear();
  t->FieldByName("Descricao").Clear();
  t->Post();
  TField& price = t->FieldByName("Lista1");
  TField& text = t->FieldByName("Descricao");
  EXPECT_TRUE(price.IsNull());
  EXPECT_EQ(price.AsCurrency().Count(), 0);
  EXPECT_EQ(price.AsFloat(), 0.0);
  EXPECT_EQ(price.AsInteger(), 0);
  EXPECT_EQ(price.AsString(), "");
  EXPECT_EQ(price.DisplayText(), "");
  EXPECT_TRUE(text.IsNull());
  EXPECT_EQ(text.AsString(), "");
  EXPECT_FALSE(text.AsBoolean());
  EXPECT_FALSE(t->FieldByName("Filial").IsNull());
}

TEST_P(Conformance, WritingOutsideEditModeAndRangeChecksFail) {
  CreateTable("TESTDB", TableDef{"Cfg",
                                 {{"Filial", TF::ftSmallint, 0, true}, {"Nome", TF::ftString, 5, false}},
                                 {"Filial"},
                                 {}});
  Fill("TESTDB", "Cfg", {"Filial", "Nome"}, {{I(1), S("a")}});
  auto t = Open("Cfg");
  EXPECT_EQ(t->FieldByName("Filial").DataType(), TF::ftSmallint);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { t->FieldByName("Nome").SetAsString("x"); }),
            "Dataset not in edit or insert mode");
  t->Edit();
  EXPECT_THAT(MessageOf<rtl::ERangeError>([&] { t->FieldByName("Filial").SetAsInteger(70000); }),
              HasSubstr("70000 is not a valid value for field 'Filial'"));
  EXPECT_THAT(MessageOf<rtl::ERangeError>([&] { t->FieldByName("Nome").SetAsString("toolong"); }),
              HasSubstr("Nome"));
  EXPECT_THAT(MessageOf<rtl::EConvertError>([&] { t->FieldByName("Filial").SetAsString("12a"); }),
              HasSubstr("'12a' is not a valid integer value"));
  EXPECT_FALSE(t->Modified());
  t->Cancel();
}

// ---------------------------------------------------------------------------
// Values the kind asked for cannot hold

TEST_P(Conformance, UnreadableValuesRaiseErrorsNamingTableFieldAndValue) {
  MakeEstproma(6);
  // What the engine's column can hold at all; key 5 is a text read as a number.
  std::map<int, bool> stored{{5, true}};
  stored[0] = engine_->Poke(url_, "Estproma", "Cod_Reduz", 0, "Lista1", "'abc'");
  stored[1] = engine_->Poke(url_, "Estproma", "Cod_Reduz", 1, "Lista1", "1e300");
  stored[2] = engine_->Poke(url_, "Estproma", "Cod_Reduz", 2, "Lista1", "9e999");   // infinity
  stored[3] = engine_->Poke(url_, "Estproma", "Cod_Reduz", 3, "Lista1", "'NaN'");
  stored[4] = engine_->Poke(url_, "Estproma", "Cod_Reduz", 4, "Lista1", "2.5");
  ASSERT_TRUE(stored[3] && stored[4]) << "every engine stores NaN and 2.5 in a price";
  auto t = Open("Estproma");
  struct Case {
    int key;
    std::function<void(TTable&)> read;
    const char* value;
  };
  const Case cases[] = {
      {0, [](TTable& t) { t.FieldByName("Lista1").AsCurrency(); }, "abc"},
      {1, [](TTable& t) { t.FieldByName("Lista1").AsCurrency(); }, "1e+300"},
      {2, [](TTable& t) { t.FieldByName("Lista1").AsCurrency(); }, "Infinity"},
      {3, [](TTable& t) { t.FieldByName("Lista1").AsCurrency(); }, "NaN"},
      {4, [](TTable& t) { t.FieldByName("Lista1").AsInteger(); }, "2.5"},
      {5, [](TTable& t) { t.FieldByName("Descricao").AsInteger(); }, "P5"},
  };
  for (const Case& c : cases) {
    if (!stored[c.key]) continue;
    ASSERT_TRUE(t->Locate("Cod_Reduz", I(c.key)));
    const std::string m = MessageOf<rtl::EConvertError>([&] { c.read(*t); });
    EXPECT_THAT(m, HasSubstr("Estproma")) << c.key;
    EXPECT_THAT(m, HasSubstr(c.key == 5 ? "Descricao" : "Lista1")) << c.key;
    EXPECT_THAT(m, HasSubstr(c.value)) << c.key;
    // The record, by its key, so that the user need not search for it.
    EXPECT_THAT(m, HasSubstr("record Filial=" + std::to_string(1 + c.key % 3) + ", Cod_Reduz=" +
                             std::to_string(c.key)))
        << m;
  }
  // Every number reads as currency, taken to four decimals.
  engine_->Poke(url_, "Estproma", "Cod_Reduz", 5, "Lista1", "2.34496");
  auto u = Open("Estproma", "OTHER");
  ASSERT_TRUE(u->Locate("Cod_Reduz", I(5)));
  EXPECT_EQ(u->FieldByName("Lista1").AsCurrency().Count(), 23450) << "taken to four decimals on reading";
  EXPECT_EQ(u->FieldByName("Filial").AsCurrency().Count(), 30000);
  // Writing what a price cannot hold is refused before it reaches the table.
  u->Edit();
  EXPECT_THROW(u->FieldByName("Lista1").SetAsFloat(std::nan("")), rtl::ERangeError);
  EXPECT_THROW(u->FieldByName("Lista1").SetAsFloat(1e300), rtl::ERangeError);
  u->Cancel();
}

// A float that is no number, written through the engine as a copy between
// databases writes it (a PostgreSQL or Paradox NaN into another engine): kept
// as NaN where the column can hold it, or refused, naming the table and the
// field, with nothing written; never stored as NULL, which would read back
// as a price that was never there.
TEST_P(Conformance, ANumberThatIsNoNumberIsKeptOrRefusedNeverStoredAsNull) {
  CreateTable("TESTDB", TableDef{"Medidas", {{"Id", TF::ftInteger, 0, true}, {"Valor", TF::ftFloat}}, {"Id"}, {}});
  Fill("TESTDB", "Medidas", {"Id", "Valor"}, {{I(1), Value{1.5}}});
  CloseAll();
  const Value nan{std::nan("")};
  struct Case {
    const char* what;
    int64_t id;
    std::function<void(engine::Cursor&, const Value*)> write;
    Value unwritten;   // the row's value when the write was refused
  };
  const Case cases[] = {
      {"an update", 1,
       [](engine::Cursor& c, const Value* v) {
         ASSERT_TRUE(c.FindKey({I(1)}));
         c.Lock();
         c.Update({1}, v);
       },
       Value{1.5}},
      {"an insert", 2, [](engine::Cursor& c, const Value* v) { c.Insert({0, 1}, v); }, Value{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool refused = false;
    {
      auto conn = engine::Connect(url_);
      auto cur = conn->OpenTable("Medidas", {}, false);
      const Value values[] = {I(c.id), nan};
      try {
        c.write(*cur, values);
      } catch (const EDatabaseError& e) {
        refused = true;
        EXPECT_THAT(e.what(), HasSubstr("Medidas"));
        EXPECT_THAT(e.what(), HasSubstr("Valor"));
        EXPECT_THAT(e.what(), HasSubstr("nothing was written"));
      }
      cur->Unlock();
      conn->Close();
    }
    auto conn = engine::Connect(url_);
    auto cur = conn->OpenTable("Medidas", {}, false);
    const bool there = cur->FindKey({I(c.id)});
    const Value now = there ? cur->Get(1) : Value{};
    if (refused) {
      EXPECT_EQ(there, c.id == 1);
      EXPECT_EQ(now, c.unwritten) << ValueForMessage(now);
    } else {
      ASSERT_TRUE(there);
      const double* d = std::get_if<double>(&now);
      EXPECT_TRUE(d && std::isnan(*d)) << "stored as " << ValueForMessage(now);
    }
    conn->Close();
  }
}

// A price that is no number, as another program stores it, shows in a
// query's result as what it is: not as NULL (no price), which SQLite, which
// runs the queries of engines without SQL of their own, makes of a NaN.
TEST_P(Conformance, AQueryShowsAPriceThatIsNoNumberAsNoNumberNotAsNull) {
  MakeEstproma(6);
  ASSERT_TRUE(engine_->Poke(url_, "Estproma", "Cod_Reduz", 3, "Lista1", "'NaN'"));
  TQuery q(nullptr);
  q.SetDatabaseName("TESTDB");
  q.SQL() = {"Select Cod_Reduz, Lista1", "From Estproma", "Order By Cod_Reduz"};
  q.Open();
  ASSERT_TRUE(q.Locate("Cod_Reduz", I(3)));
  EXPECT_FALSE(q.FieldByName("Lista1").IsNull());
  EXPECT_THAT(q.FieldByName("Lista1").AsString(), HasSubstr("NaN"));
  EXPECT_THAT(MessageOf<rtl::EConvertError>([&] { q.FieldByName("Lista1").AsCurrency(); }), HasSubstr("NaN"));
  q.Close();
}

// ---------------------------------------------------------------------------
// Snapshots

TEST_P(Conformance, ASnapshotSeesOneStateWhileAnotherConnectionCommits) {
  MakeEstproma(40);
  engine_->SetPageRows(4);   // pages read after the other connection's commit
  auto t = Open("Estproma");
  auto connection = Connect("TESTDB");
  if (!connection->BeginSnapshot()) GTEST_SKIP() << "this engine gives no snapshots";
  {
    auto other = Open("Estproma", "OTHER");
    for (; !other->Eof(); other->Next()) {
      other->Edit();
      other->FieldByName("Lista1").SetAsCurrency(rtl::Currency::FromCount(0));
      other->Post();
    }
    EXPECT_EQ(SaveChanges(other->Handle()), 0);
    other->Close();
  }
  int rows = 0, zero = 0;
  for (t->First(); !t->Eof(); t->Next()) {
    ++rows;
    if (t->FieldByName("Lista1").AsCurrency().Count() == 0) ++zero;
  }
  EXPECT_EQ(rows, 40);
  EXPECT_EQ(zero, 0) << "rows of the other connection's commit seen inside the snapshot";
  EXPECT_THROW(
      {
        t->First();
        t->Edit();
        t->FieldByName("Lista1").SetAsCurrency(rtl::Currency::FromCount(1));
        t->Post();
      },
      EDatabaseError);
  t->Cancel();
  connection->EndSnapshot();
  t->First();
  EXPECT_EQ(t->FieldByName("Lista1").AsCurrency().Count(), 0) << "after the snapshot, the database as it is now";
}

// ---------------------------------------------------------------------------
// Commits

TEST_P(Conformance, PostedChangesReachOtherConnectionsAtSaveChangesCloseAndIdle) {
  MakeEstproma(5);
  auto t = Open("Estproma");
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(1)));
  t->Edit();
  t->FieldByName("Descricao").SetAsString("saved");
  t->Post();
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 1, "Descricao"), "P1") << "not before the commit";
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 1, "Descricao"), "saved");

  ASSERT_TRUE(t->Locate("Cod_Reduz", I(2)));
  t->Edit();
  t->FieldByName("Descricao").SetAsString("idle");
  t->Post();
  rtl::RunIdleHandlers();
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 2, "Descricao"), "idle");

  ASSERT_TRUE(t->Locate("Cod_Reduz", I(3)));
  t->Edit();
  t->FieldByName("Descricao").SetAsString("closed");
  t->Post();
  CursorHandle h = t->Handle();
  t->Close();
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 3, "Descricao"), "closed");
  EXPECT_NE(SaveChanges(h), 0) << "a closed handle";
  EXPECT_NE(SaveChanges(nullptr), 0);
}

TEST_P(Conformance, PostsThatHaveWaitedLongEnoughAreCommittedByTheNextPostOrMove) {
  MakeEstproma(40);
  Reconnect(CommitsAfter(url_, 1));
  // Another program has the database open (a pass alone on it may keep its
  // transaction for as long as it runs).
  Holder other(url_, "Estproma", "Cod_Reduz");
  ASSERT_EQ(other.Send("goto 0"), "ok");
  auto t = Open("Estproma");
  t->Edit();
  t->FieldByName("Descricao").SetAsString("due");
  const int key = t->FieldByName("Cod_Reduz").AsInteger();
  t->Post();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t->Edit();   // the next post commits the first one before it writes
  t->FieldByName("Descricao").SetAsString("later");
  t->Post();
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", key, "Descricao"), "due");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 32 && !t->Eof(); ++i) t->Next();   // moves commit too
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", key, "Descricao"), "later");
}

TEST_P(Conformance, PostsAreCommittedBeforeAnErrorReachesTheCaller) {
  MakeEstproma(5);
  auto t = Open("Estproma");
  t->Edit();
  t->FieldByName("Descricao").SetAsString("kept");
  const int key = t->FieldByName("Cod_Reduz").AsInteger();
  t->Post();
  EXPECT_THROW(t->FieldByName("NoSuchField"), EDatabaseError);
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", key, "Descricao"), "kept");
}

TEST_P(Conformance, FailedCommitIsReportedAtTheNextCallNamingTheLostPosts) {
  MakeEstproma(20);
  Reconnect(HeldCommits(url_));   // however slow the machine, the eight posts share one transaction
  auto t = Open("Estproma");
  for (int i = 0; i < 8; ++i) {
    t->Edit();
    t->FieldByName("Descricao").SetAsString("lost");
    t->Post();
    t->Next();
  }
  engine_->FailNextCommits(2);   // the group's commit, and its replay's first
  EXPECT_NE(SaveChanges(t->Handle()), 0);
  const std::string m = MessageOf<EDatabaseError>([&] { t->Next(); });
  EXPECT_THAT(m, HasSubstr("8 posted changes were lost"));
  EXPECT_THAT(m, HasSubstr("Estproma (Filial=1, Cod_Reduz=0)"));
  EXPECT_THAT(m, HasSubstr("and 3 more"));
  // Raised once; the table holds the old values and the locks are gone.
  EXPECT_NO_THROW(t->Next());
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 0, "Descricao"), "P0");
  Holder other(url_, "Estproma", "Cod_Reduz");
  EXPECT_EQ(other.Send("goto 0"), "ok");
  EXPECT_EQ(other.Send("edit"), "ok");
}

// A group whose commit fails is replayed post by post, each post committed
// on its own: a failure that does not come back loses nothing; one that
// refuses the first post again is reported as the whole group's loss.
TEST_P(Conformance, AFailedGroupIsReplayedPostByPost) {
  MakeEstproma(10);
  Reconnect(HeldCommits(url_));
  auto t = Open("Estproma");
  std::set<int> posted;
  const auto post8 = [&](const char* text) {
    t->First();
    for (int i = 0; i < 8; ++i) {
      posted.insert(t->FieldByName("Cod_Reduz").AsInteger());
      t->Edit();
      t->FieldByName("Descricao").SetAsString(text);
      t->Post();
      t->Next();
    }
  };
  post8("once");
  engine_->FailNextCommits(1);
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  post8("twice");
  engine_->FailNextCommits(2);
  EXPECT_NE(SaveChanges(t->Handle()), 0);
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Next(); }), HasSubstr("8 posted changes were lost"));
  t->Close();
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(Seen("Estproma", "Cod_Reduz", k, "Descricao"), posted.count(k) ? "once" : "P" + std::to_string(k)) << k;
}

// A disk that fills up at a group's commit: the group is replayed post by
// post, the posts that still fit are kept, and the first that does not is
// reported with the disk's own reason, naming its record.
TEST_P(Conformance, AFullDiskAtAGroupsCommitKeepsThePostsBeforeTheOneThatDoesNotFit) {
  MakeEstproma(10);
  Reconnect(HeldCommits(url_));
  auto t = Open("Estproma");
  std::vector<std::pair<int, int>> posted;   // (Filial, Cod_Reduz)
  for (int i = 0; i < 6; ++i) {
    posted.emplace_back(t->FieldByName("Filial").AsInteger(), t->FieldByName("Cod_Reduz").AsInteger());
    t->Edit();
    t->FieldByName("Descricao").SetAsString("new");
    t->Post();
    t->Next();
  }
  const std::string full = engine_->FillDisk(4);
  EXPECT_NE(SaveChanges(t->Handle()), 0);
  const std::string m = MessageOf<EDatabaseError>([&] { t->Next(); });
  EXPECT_THAT(m, HasSubstr(full));
  EXPECT_THAT(m, HasSubstr("Estproma (Filial=" + std::to_string(posted[4].first) + ", Cod_Reduz=" +
                           std::to_string(posted[4].second) +
                           ") was refused; the 4 posted changes before it were kept, the 1 posted after it was lost"));
  engine_->FailNextCommits(0);
  t->Close();
  for (size_t i = 0; i < posted.size(); ++i)
    EXPECT_EQ(Seen("Estproma", "Cod_Reduz", posted[i].second, "Descricao"),
              i < 4 ? "new" : "P" + std::to_string(posted[i].second))
        << i;
}

TEST_P(Conformance, FailedCommitAtCloseIsRaisedByClose) {
  MakeEstproma(3);
  auto t = Open("Estproma");
  t->Edit();
  t->FieldByName("Descricao").SetAsString("x");
  t->Post();
  engine_->FailNextCommits(1);
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Close(); }), HasSubstr("1 posted change was lost"));
  EXPECT_FALSE(t->Active());
}

// Closing the connection itself, with a dataset still open on it: the
// failed commit is raised there, once, and the dataset's handle then gets
// the one code every engine gives a closed connection.
TEST_P(Conformance, ClosingAConnectionRaisesItsFailedCommitOnceAndThenAnswersClosed) {
  MakeEstproma(3);
  auto t = Open("Estproma");
  t->Edit();
  t->FieldByName("Descricao").SetAsString("x");
  const int key = t->FieldByName("Cod_Reduz").AsInteger();
  t->Post();
  engine_->FailNextCommits(1);
  auto connection = Connect("TESTDB");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { connection->Close(); }), HasSubstr("1 posted change was lost"));
  EXPECT_NO_THROW(connection->CheckFailure()) << "raised once";
  EXPECT_NO_THROW(connection->Close());
  EXPECT_EQ(SaveChanges(t->Handle()), engine::Connection::kClosed);
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", key, "Descricao"), "P" + std::to_string(key));
}

// ---------------------------------------------------------------------------
// Record locks, against a second process

TEST_P(Conformance, EditFailsAtOnceOnARecordAnotherProcessHoldsAndSucceedsAfterCancel) {
  MakeEstproma(10);
  Holder other(url_, "Estproma", "Cod_Reduz");
  ASSERT_EQ(other.Send("goto 7"), "ok");
  ASSERT_EQ(other.Send("edit"), "ok");
  auto t = Open("Estproma");
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(7)));
  const std::string m = MessageOf<EDatabaseError>([&] { t->Edit(); });
  EXPECT_THAT(m, HasSubstr("Record locked by another user"));
  EXPECT_THAT(m, HasSubstr("Estproma"));
  EXPECT_THAT(m, HasSubstr("Filial=2, Cod_Reduz=7"));
  EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
  // Other records are free.
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(8)));
  t->Edit();
  t->Cancel();
  ASSERT_EQ(other.Send("cancel"), "ok");
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(7)));
  EXPECT_NO_THROW(t->Edit());
  // ... and now the other process is refused, and after our Cancel it is not.
  EXPECT_THAT(other.Send("edit"), HasSubstr("Record locked by another user"));
  t->Cancel();
  EXPECT_EQ(other.Send("edit"), "ok");
}

TEST_P(Conformance, AnEditOfARecordPostedByAnotherProcessReadsItOnlyOnceCommitted) {
  MakeEstproma(10);
  auto t = Open("Estproma");
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(5)));
  t->Edit();
  t->FieldByName("Descricao").SetAsString("mine");
  t->Post();
  Holder other(url_, "Estproma", "Cod_Reduz");
  ASSERT_EQ(other.Send("goto 5"), "ok");
  other.Start("edit");
  if (GetParam()->EditWaitsForUncommittedPosts()) {
    // The edit waits and asks for its turn; we go on working, and commit for
    // it within a few moves.
    const auto start = std::chrono::steady_clock::now();
    while (!other.Ready() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      t->Next();
      t->Prior();
    }
    EXPECT_EQ(other.Answer(), "ok");
  } else {
    EXPECT_THAT(other.Answer(), HasSubstr("locked"));
    ASSERT_EQ(SaveChanges(t->Handle()), 0);
    EXPECT_EQ(other.Send("edit"), "ok");
  }
  // The other process edits from the committed value, not the one it read before.
  EXPECT_EQ(other.Send("get Descricao"), "ok mine");
  EXPECT_EQ(other.Send("set Descricao theirs"), "ok");
  EXPECT_EQ(other.Send("post"), "ok");
  EXPECT_EQ(other.Send("save"), "ok");
  // And we see their change when we edit the record again.
  ASSERT_TRUE(t->Locate("Cod_Reduz", I(5)));
  t->Edit();
  EXPECT_EQ(t->FieldByName("Descricao").AsString(), "theirs");
  t->Cancel();
}

TEST_P(Conformance, LocksOfRecordsInEditSurviveTheCommitOfOthers) {
  MakeEstproma(10);
  auto a = Open("Estproma");
  auto b = Open("Estproma");
  ASSERT_TRUE(a->Locate("Cod_Reduz", I(1)));
  ASSERT_TRUE(b->Locate("Cod_Reduz", I(2)));
  a->Edit();
  a->FieldByName("Descricao").SetAsString("a");
  a->Post();
  b->Edit();   // in edit mode across the commit
  ASSERT_EQ(SaveChanges(a->Handle()), 0);
  Holder other(url_, "Estproma", "Cod_Reduz");
  ASSERT_EQ(other.Send("goto 1"), "ok");
  EXPECT_EQ(other.Send("edit"), "ok");
  EXPECT_EQ(other.Send("cancel"), "ok");
  ASSERT_EQ(other.Send("goto 2"), "ok");
  EXPECT_THAT(other.Send("edit"), HasSubstr("locked"));
  b->Cancel();
}

TEST_P(Conformance, APassEditingRecordAfterRecordLeavesNoLockBehind) {
  CreateTable("TESTDB", TableDef{"Seq", {{"Id", TF::ftInteger, 0, true}, {"V", TF::ftInteger, 0, false}}, {"Id"}, {}});
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= 200; ++i) rows.push_back({I(i), I(0)});
  Fill("TESTDB", "Seq", {"Id", "V"}, rows);
  Holder other(url_, "Seq", "Id");
  auto t = Open("Seq");
  for (int i = 0; i < 5; ++i) {
    t->Edit();
    t->FieldByName("V").SetAsInteger(1);
    t->Post();
    t->Next();
  }
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  for (int id : {6, 7, 50, 100}) {
    ASSERT_EQ(other.Send("goto " + std::to_string(id)), "ok");
    EXPECT_EQ(other.Send("edit"), "ok") << id;
    EXPECT_EQ(other.Send("cancel"), "ok");
  }
  // An edit in the middle of such a pass, cancelled, frees its neighbours too.
  t->Edit();   // record 6
  t->Cancel();
  t->Next();
  t->Edit();   // record 7
  t->Cancel();
  for (int id : {6, 7, 8, 60}) {
    ASSERT_EQ(other.Send("goto " + std::to_string(id)), "ok");
    EXPECT_EQ(other.Send("edit"), "ok") << id;
    EXPECT_EQ(other.Send("cancel"), "ok");
  }
  // And the records of the pass that are in edit mode stay locked.
  t->Edit();
  ASSERT_EQ(other.Send("goto 7"), "ok");
  EXPECT_THAT(other.Send("edit"), HasSubstr("locked"));
  t->Cancel();
}

TEST_P(Conformance, ExclusiveOpenKeepsOtherProcessesOutAndIsKeptOut) {
  MakeEstproma(3);
  if (!engine_->ExclusiveOpens()) {
    TTable t(nullptr);
    t.SetDatabaseName("TESTDB");
    t.SetTableName("Estproma");
    t.SetExclusive(true);
    EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr("Estproma"));
    EXPECT_FALSE(t.Active());
    return;
  }
  {
    Holder other(url_, "Estproma", "Cod_Reduz");
    ASSERT_EQ(other.Send("goto 1"), "ok");   // the other process has the table open
    TTable t(nullptr);
    t.SetDatabaseName("TESTDB");
    t.SetTableName("Estproma");
    t.SetExclusive(true);
    EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr("Estproma"));
    EXPECT_FALSE(t.Active());
  }
  TTable t(nullptr);
  t.SetDatabaseName("TESTDB");
  t.SetTableName("Estproma");
  t.SetExclusive(true);
  t.Open();
  auto shared = Open("Estproma");   // the same connection may
  Holder other(url_, "Estproma", "Cod_Reduz");
  EXPECT_THAT(other.Send("goto 1"), HasSubstr("exclusively"));
  shared->Close();
  t.Close();
  EXPECT_EQ(other.Send("goto 1"), "ok");
}

TEST_P(Conformance, PostsOfAProgramThatEndsWithoutSavingAreCommitted) {
  MakeEstproma(3);
  {
    Holder other(url_, "Estproma", "Cod_Reduz");
    ASSERT_EQ(other.Send("goto 2"), "ok");
    ASSERT_EQ(other.Send("edit"), "ok");
    ASSERT_EQ(other.Send("set Descricao atexit"), "ok");
    ASSERT_EQ(other.Send("post"), "ok");
  }   // the holder ends here
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", 2, "Descricao"), "atexit");
}

// ---------------------------------------------------------------------------
// Events

TEST_P(Conformance, AfterPostRunsOnceAfterTheRecordIsWrittenAndMaySaveChanges) {
  MakeEstproma(3);
  auto t = Open("Estproma");
  int calls = 0;
  t->AfterPost = [&](TDataSet* ds) {
    ++calls;
    EXPECT_EQ(ds, t.get());
    EXPECT_EQ(ds->State(), TDataSetState::dsBrowse);
    EXPECT_EQ(SaveChanges(ds->Handle()), 0);
  };
  t->Edit();
  t->FieldByName("Descricao").SetAsString("ap");
  const int key = t->FieldByName("Cod_Reduz").AsInteger();
  t->Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Seen("Estproma", "Cod_Reduz", key, "Descricao"), "ap");
  t->Edit();
  t->Cancel();
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// Master-detail

class MasterDetail : public Conformance {
 protected:
  void SetUp() override {
    Conformance::SetUp();
    if (IsSkipped()) return;
    CreateTable("TESTDB", TableDef{"Filial", {{"Filial", TF::ftInteger, 0, true}, {"Nome", TF::ftString, 20, false}},
                                   {"Filial"}, {}});
    CreateTable("TESTDB", TableDef{"Estoqcfg",
                                   {{"Id", TF::ftInteger, 0, true}, {"Filial", TF::ftSmallint, 0, false},
                                    {"Crecob", TF::ftString, 1, false}},
                                   {"Id"},
                                   {{"Estoqcfg_Filial", {"Filial"}, false}}});
    Fill("TESTDB", "Filial", {"Filial", "Nome"}, {{I(3), S("three")}, {I(4), S("empty")}, {I(5), S("five")},
                                                  {I(70000), S("wide")}});
    Fill("TESTDB", "Estoqcfg", {"Id", "Filial", "Crecob"},
         {{I(1), I(5), S("a")}, {I(2), I(3), S("b")}, {I(3), I(5), S("c")}, {I(4), I(3), S("d")}, {I(5), I(5), S("e")}});
    master_ = std::make_unique<TTable>(nullptr);
    master_->SetDatabaseName("TESTDB");
    master_->SetTableName("Filial.DB");
    source_ = std::make_unique<TDataSource>(nullptr);
    source_->SetDataSet(master_.get());
    detail_ = std::make_unique<TTable>(nullptr);
    detail_->SetDatabaseName("TESTDB");
    detail_->SetTableName("Estoqcfg.DB");
    detail_->SetIndexFieldNames("Filial");
    detail_->SetMasterSource(source_.get());
    detail_->SetMasterFields("Filial");
  }
  void TearDown() override {
    detail_.reset();
    source_.reset();
    master_.reset();
    Conformance::TearDown();
  }
  std::vector<int> DetailIds() {
    std::vector<int> ids;
    for (detail_->First(); !detail_->Eof(); detail_->Next()) ids.push_back(detail_->FieldByName("Id").AsInteger());
    return ids;
  }
  std::unique_ptr<TTable> master_;
  std::unique_ptr<TDataSource> source_;
  std::unique_ptr<TTable> detail_;
};

TEST_P(MasterDetail, DetailFollowsTheMasterAndDropsTheRestrictionWhenItCloses) {
  detail_->Open();   // master closed: every row
  EXPECT_EQ(detail_->RecordCount(), 5);
  master_->Open();   // on branch 3
  EXPECT_EQ(detail_->RecordCount(), 2);
  EXPECT_EQ(DetailIds(), (std::vector<int>{2, 4}));
  detail_->Next();
  master_->Next();   // branch 4: no rows, no current row
  EXPECT_TRUE(detail_->Eof());
  EXPECT_EQ(detail_->RecordCount(), 0);
  EXPECT_EQ(detail_->FieldByName("Id").AsInteger(), 0);
  master_->Next();   // branch 5, on its first row
  EXPECT_EQ(detail_->FieldByName("Id").AsInteger(), 1);
  EXPECT_EQ(detail_->RecNo(), 1);
  EXPECT_EQ(DetailIds(), (std::vector<int>{1, 3, 5}));
  // The same link values again keep the detail where it is.
  detail_->First();
  detail_->Next();
  master_->Edit();
  master_->FieldByName("Nome").SetAsString("renamed");
  master_->Post();
  EXPECT_EQ(detail_->FieldByName("Id").AsInteger(), 3);
  master_->Close();
  EXPECT_EQ(detail_->RecordCount(), 5);
}

TEST_P(MasterDetail, PendingDetailEditIsPostedBeforeTheMasterMoves) {
  master_->Open();
  detail_->Open();
  detail_->Edit();
  detail_->FieldByName("Crecob").SetAsString("z");
  int posts = 0;
  detail_->AfterPost = [&](TDataSet*) { ++posts; };
  master_->Next();
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(detail_->State(), TDataSetState::dsBrowse);
  master_->First();
  EXPECT_EQ(detail_->FieldByName("Crecob").AsString(), "z");
  detail_->Edit();   // unchanged: dropped
  master_->Next();
  EXPECT_EQ(posts, 1);
}

TEST_P(MasterDetail, InsertFillsTheLinkFieldBeforeOnNewRecordAndHonoursItsRange) {
  master_->Open();
  master_->Locate("Filial", I(5));
  detail_->Open();
  Value seenInHandler;
  detail_->OnNewRecord = [&](TDataSet* ds) { seenInHandler = ds->FieldByName("Filial").AsValue(); };
  detail_->Insert();
  EXPECT_EQ(seenInHandler, I(5));
  detail_->FieldByName("Id").SetAsInteger(9);
  detail_->Post();
  EXPECT_EQ(detail_->RecordCount(), 4);

  // A branch number that does not fit the detail's 16-bit field.
  master_->Locate("Filial", I(70000));
  EXPECT_THAT(MessageOf<rtl::ERangeError>([&] { detail_->Insert(); }), HasSubstr("70000"));
  EXPECT_EQ(detail_->State(), TDataSetState::dsBrowse);
  master_->Close();
  EXPECT_EQ(detail_->RecordCount(), 6);
}

TEST_P(MasterDetail, DetailWithoutAnIndexOnTheLinkFieldsFailsToOpen) {
  detail_->SetIndexFieldNames("Crecob");
  const std::string m = MessageOf<EDatabaseError>([&] { detail_->Open(); });
  EXPECT_THAT(m, HasSubstr("Estoqcfg"));
  EXPECT_THAT(m, HasSubstr("Crecob"));
  EXPECT_FALSE(detail_->Active());
}

// ---------------------------------------------------------------------------
// Queries

// A link that fails while hearing of a move must not keep the links after it
// from hearing of it; the failure still reaches the caller.
TEST_P(Conformance, EveryLinkHearsOfAMoveWhenAnEarlierOneFails) {
  MakeEstproma(5);
  struct Recorder : TDataLink {
    bool fails = false;
    int scrolls = 0;
    void DataSetScrolled() override {
      ++scrolls;
      if (fails) throw EDatabaseError("refused by the test");
    }
  };
  auto t = Open("Estproma");
  TDataSource source(nullptr);
  source.SetDataSet(t.get());
  Recorder failing, listening;
  failing.fails = true;
  failing.SetDataSource(&source);
  listening.SetDataSource(&source);
  EXPECT_THROW(t->Next(), EDatabaseError);
  EXPECT_EQ(failing.scrolls, 1);
  EXPECT_EQ(listening.scrolls, 1);
  EXPECT_EQ(t->RecNo(), 2);
  failing.SetDataSource(nullptr);
  listening.SetDataSource(nullptr);
}

TEST_P(Conformance, QueryIsAReadOnlySnapshotInItsOrderAndLocatesFromTheFirstRow) {
  CreateTable("TESTDB", TableDef{"PrecoCli",
                                 {{"Filial", TF::ftInteger, 0, true}, {"Cod_Clifor", TF::ftInteger, 0, true},
                                  {"Cod_Reduz", TF::ftInteger, 0, true}, {"Formula", TF::ftInteger, 0, true},
                                  {"Preco", TF::ftCurrency, 0, false}},
                                 {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                                 {}});
  std::vector<std::vector<Value>> rows;
  for (int cli = 1; cli <= 40; ++cli)
    for (int prod = 1; prod <= 25; ++prod)
      if ((cli + prod) % 3 != 0) rows.push_back({I(1 + cli % 2), I(cli), I(prod), I(1), C(cli * 100 + prod)});
  Fill("TESTDB", "PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}, rows);
  // The rows of branch 1 in product order, as the query must give them.
  std::vector<std::pair<int, int>> expect;
  for (auto& r : rows)
    if (std::get<int64_t>(r[0]) == 1) expect.emplace_back(std::get<int64_t>(r[2]), std::get<int64_t>(r[1]));
  std::stable_sort(expect.begin(), expect.end(), [](auto& a, auto& b) { return a.first < b.first; });

  engine_->SetPageRows(16);
  TQuery q(nullptr);
  q.SetName("Query1");
  q.SetDatabaseName("TESTDB");
  q.SQL() = {"Select *", "From PrecoCli", "Where Filial = 1", "Order By Cod_Reduz"};
  q.Open();
  EXPECT_EQ(q.RecordCount(), static_cast<int>(expect.size()));
  std::vector<int> products;
  for (; !q.Eof(); q.Next()) products.push_back(q.FieldByName("Cod_Reduz").AsInteger());
  ASSERT_EQ(products.size(), expect.size());
  EXPECT_TRUE(std::is_sorted(products.begin(), products.end()));

  for (int prod : {25, 1, 13, 7, 13}) {
    ASSERT_TRUE(q.Locate("Cod_Reduz", I(prod))) << prod;
    const auto first = std::find_if(expect.begin(), expect.end(), [&](auto& e) { return e.first == prod; });
    EXPECT_EQ(q.RecNo(), first - expect.begin() + 1) << prod;
    EXPECT_EQ(q.FieldByName("Cod_Reduz").AsInteger(), prod);
  }
  const int at = q.RecNo();
  EXPECT_FALSE(q.Locate("Cod_Reduz", I(99)));
  EXPECT_EQ(q.RecNo(), at) << "a failed Locate keeps the row";

  EXPECT_THAT(MessageOf<EDatabaseError>([&] { q.Edit(); }), HasSubstr("read-only"));
  EXPECT_THROW(q.Insert(), EDatabaseError);

  // A change to the table after the query opened does not change the result.
  auto t = Open("PrecoCli");
  t->Edit();
  t->FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(1));
  t->Post();
  t->Delete();
  ASSERT_TRUE(q.Locate("Cod_Reduz", I(expect[0].first)));
  EXPECT_EQ(q.RecordCount(), static_cast<int>(expect.size()));
}

// Rows of equal sort keys come in primary-key order, whatever order they
// were stored and updated in: a pass that reads the query again after a stop
// must meet them as it met them before.
TEST_P(Conformance, AQueryGivesEqualSortKeysInPrimaryKeyOrder) {
  CreateTable("TESTDB", TableDef{"PrecoCli",
                                 {{"Filial", TF::ftInteger, 0, true}, {"Cod_Clifor", TF::ftInteger, 0, true},
                                  {"Cod_Reduz", TF::ftInteger, 0, true}, {"Formula", TF::ftInteger, 0, true},
                                  {"Preco", TF::ftCurrency, 0, false}},
                                 {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                                 {}});
  std::vector<std::vector<Value>> rows;
  for (int cli = 1; cli <= 30; ++cli)
    for (int prod = 1; prod <= 6; ++prod)
      for (int formula = 0; formula < 2; ++formula) rows.push_back({I(1), I(cli), I(prod), I(formula), C(cli)});
  std::mt19937 random(7);
  std::shuffle(rows.begin(), rows.end(), random);   // stored out of key order
  Fill("TESTDB", "PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}, rows);
  auto keys = [&](std::vector<std::string> sql) {
    TQuery q(nullptr);
    q.SetDatabaseName("TESTDB");
    q.SQL() = std::move(sql);
    q.Open();
    std::vector<std::array<int64_t, 3>> out;
    for (; !q.Eof(); q.Next())
      out.push_back({q.FieldByName("Cod_Reduz").AsInteger(), q.FieldByName("Cod_Clifor").AsInteger(),
                     q.FieldByName("Formula").AsInteger()});
    return out;
  };
  std::vector<std::array<int64_t, 3>> want;
  for (int prod = 1; prod <= 6; ++prod)
    for (int cli = 1; cli <= 30; ++cli)
      for (int formula = 0; formula < 2; ++formula) want.push_back({prod, cli, formula});
  const std::vector<std::string> query{"Select *", "From PrecoCli p", "Where Filial = 1", "Order By Cod_Reduz"};
  EXPECT_EQ(keys(query), want);
  // Updating every other row moves it in a server's storage.
  {
    auto t = Open("PrecoCli");
    int n = 0;
    for (; !t->Eof(); t->Next())
      if (++n % 2) {
        t->Edit();
        t->FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(n));
        t->Post();
      }
    t->Close();
  }
  EXPECT_EQ(keys(query), want) << "after updates";
  // Descending sort keys, a LIMIT after the ORDER BY: ties still in key order.
  auto limited = keys({"Select * From PrecoCli Order By Cod_Reduz Desc Limit 5"});
  EXPECT_EQ(limited, (std::vector<std::array<int64_t, 3>>{{6, 1, 0}, {6, 1, 1}, {6, 2, 0}, {6, 2, 1}, {6, 3, 0}}));
  // An aggregate, where a key column has no place in the ORDER BY: as written.
  TQuery max(nullptr);
  max.SetDatabaseName("TESTDB");
  max.SQL() = {"Select max(Cod_Reduz) As Cod_Reduz From PrecoCli Order By 1"};
  max.Open();
  EXPECT_EQ(max.RecordCount(), 1);
  EXPECT_EQ(max.FieldByName("Cod_Reduz").AsInteger(), 6);
}

TEST_P(Conformance, QueriesNameTablesAsTablesDo) {
  MakeEstproma(6);
  for (const char* from : {"From Estproma.DB", "From \"ESTPROMA.db\"", "from estproma", "From 'Estproma.db' e"}) {
    TQuery q(nullptr);
    q.SetDatabaseName("TESTDB");
    q.SQL() = {"Select Cod_Reduz", from, "Where Filial = 2 -- from x.db", "Order By Cod_Reduz"};
    q.Open();
    EXPECT_EQ(q.RecordCount(), 2) << from;
  }
}

TEST_P(Conformance, AQueryCanBeTheMasterOfATableOnAnIndexOfSeveralFields) {
  CreateTable("TESTDB", TableDef{"PrecoCli",
                                 {{"Filial", TF::ftInteger, 0, true}, {"Cod_Clifor", TF::ftInteger, 0, true},
                                  {"Cod_Reduz", TF::ftInteger, 0, true}, {"Formula", TF::ftInteger, 0, true},
                                  {"Preco", TF::ftCurrency, 0, false}},
                                 {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                                 {}});
  std::vector<std::vector<Value>> rows;
  for (int cli = 1; cli <= 4; ++cli)
    for (int prod = 1; prod <= 6; ++prod) rows.push_back({I(1 + (cli + prod) % 2), I(cli), I(prod), I(1), C(100000)});
  Fill("TESTDB", "PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}, rows);

  TQuery query(nullptr);
  query.SetDatabaseName("TESTDB");
  query.SQL() = {"Select *", "From PrecoCli", "Where Filial = 1", "Order By Cod_Reduz"};
  TDataSource source(nullptr);
  source.SetDataSet(&query);
  TTable prices(nullptr);
  prices.SetDatabaseName("TESTDB");
  prices.SetTableName("PRECOCLI.DB");
  prices.SetIndexFieldNames("Filial;Cod_Clifor;Cod_Reduz;Formula");
  prices.SetMasterSource(&source);
  prices.SetMasterFields("Filial;Cod_Clifor;Cod_Reduz;Formula");
  int saves = 0;
  prices.AfterPost = [&](TDataSet* ds) { saves += SaveChanges(ds->Handle()) == 0; };
  prices.Open();
  EXPECT_EQ(prices.RecordCount(), 24) << "its master is not open yet";
  query.Open();
  EXPECT_EQ(prices.RecordCount(), 1);
  ASSERT_TRUE(query.Locate("Cod_Reduz", I(3)));
  int lowered = 0;
  while (!query.Eof() && prices.FieldByName("Cod_Reduz").AsInteger() == 3) {
    EXPECT_EQ(prices.FieldByName("Cod_Clifor").AsInteger(), query.FieldByName("Cod_Clifor").AsInteger());
    const rtl::Currency c = prices.FieldByName("Preco").AsCurrency();
    prices.Edit();
    prices.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(c.Count() * 19 / 20));
    prices.Post();
    ++lowered;
    query.Next();
  }
  EXPECT_EQ(lowered, 2);
  EXPECT_EQ(saves, 2);
  query.Close();
  prices.Close();
  auto t = Open("PrecoCli", "OTHER");
  int changed = 0;
  for (; !t->Eof(); t->Next()) changed += t->FieldByName("Preco").AsCurrency().Count() == 95000;
  EXPECT_EQ(changed, 2);
}

TEST_P(Conformance, BadQueriesFailWithTheEnginesReason) {
  MakeEstproma(3);
  auto run = [&](std::vector<std::string> sql) {
    TQuery q(nullptr);
    q.SetDatabaseName("TESTDB");
    q.SQL() = std::move(sql);
    return MessageOf<EDatabaseError>([&] { q.Open(); });
  };
  EXPECT_THAT(run({"Select Nope From Estproma"}), HasSubstr("Nope"));
  EXPECT_THAT(run({"Select * From Missing"}), HasSubstr("Missing"));
  EXPECT_THAT(run({"Delete From Estproma"}), HasSubstr("SELECT"));
  EXPECT_THAT(run({"Select 1; Delete From Estproma"}), HasSubstr("one SQL statement"));
  auto t = Open("Estproma");
  EXPECT_EQ(t->RecordCount(), 3);
}

// ---------------------------------------------------------------------------
// Errors of opening

TEST_P(Conformance, MissingTableFieldAndDatabaseAreClearErrors) {
  MakeEstproma(1);
  TTable t(nullptr);
  t.SetName("Table1");
  t.SetDatabaseName("TESTDB");
  t.SetTableName("Nowhere.DB");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr("Nowhere"));
  EXPECT_FALSE(t.Active());
  t.SetTableName("Estproma");
  t.Open();
  const std::string m = MessageOf<EDatabaseError>([&] { t.FieldByName("Lista9"); });
  EXPECT_THAT(m, HasSubstr("Field 'Lista9' not found"));
  EXPECT_THAT(m, HasSubstr("Table1"));
  t.Close();

  SetAlias("GONE", "sqlite:" + dir_.Path() + "/missing.db");
  TTable g(nullptr);
  g.SetDatabaseName("GONE");
  g.SetTableName("Estproma");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { g.Open(); }), HasSubstr(dir_.Path() + "/missing.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/missing.db")) << "a database is never created";
  SetAlias("GONE", "");
}

TEST_P(Conformance, ReadOnlyDatabaseRefusesEveryChangeAtOnce) {
  MakeEstproma(3);
  SetAlias("RO", engine_->ReadOnly(url_));
  auto t = Open("Estproma", "RO");
  EXPECT_EQ(t->RecordCount(), 3);
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Edit(); }), HasSubstr("read-only"));
  EXPECT_THROW(t->Insert(), EDatabaseError);
  EXPECT_THROW(t->Delete(), EDatabaseError);
  EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
  t->Close();
  SetAlias("RO", "");
}

TEST_P(Conformance, CorruptDatabaseIsAClearErrorNamingTheFile) {
  MakeEstproma(3);
  CloseAll();
  const std::string file = engine_->Corrupt(url_);
  SetAlias("BAD", url_);
  TTable t(nullptr);
  t.SetDatabaseName("BAD");
  t.SetTableName("Estproma");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr(file));
  EXPECT_FALSE(t.Active());
  SetAlias("BAD", "");
}

TEST_P(Conformance, OneConnectionPerAliasWhateverItsCase) {
  MakeEstproma(2);
  SetAlias("Velmor", url_);
  auto a = Open("Estproma", "VELMOR");
  auto b = Open("Estproma", "velmor");
  auto* ca = engine::CursorFromHandle(a->Handle());
  auto* cb = engine::CursorFromHandle(b->Handle());
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(&ca->Owner(), &cb->Owner());
  auto c = Open("Estproma", "OTHER");
  EXPECT_NE(&engine::CursorFromHandle(c->Handle())->Owner(), &ca->Owner());
  a.reset();
  b.reset();
  c.reset();
  SetAlias("Velmor", "");
}

// ---------------------------------------------------------------------------
// Seeks and persistent fields

TEST_P(Conformance, FindKeySeeksOnTheCurrentIndex) {
  MakeEstproma(30);
  auto t = Open("Estproma");
  ASSERT_TRUE(t->FindKey({I(2), I(10)}));
  EXPECT_EQ(t->FieldByName("Cod_Reduz").AsInteger(), 10);
  ASSERT_TRUE(t->FindKey({I(3)}));
  EXPECT_EQ(t->FieldByName("Filial").AsInteger(), 3);
  EXPECT_EQ(t->FieldByName("Cod_Reduz").AsInteger(), 2);
  EXPECT_EQ(t->RecNo(), 21);
  EXPECT_FALSE(t->FindKey({I(9)}));
  EXPECT_EQ(t->FieldByName("Cod_Reduz").AsInteger(), 2);
}

TEST_P(Conformance, PersistentFieldsAreCheckedAtOpenAndAreAllTheDatasetShows) {
  MakeEstproma(3);
  TTable t(nullptr);
  t.SetDatabaseName("TESTDB");
  t.SetTableName("Estproma");
  auto* filial = new TIntegerField(&t);
  filial->SetFieldName("Filial");
  auto* price = new TFloatField(&t);
  price->SetFieldName("LISTA1");
  t.Open();
  EXPECT_EQ(t.FieldCount(), 2);
  EXPECT_EQ(&t.FieldByName("filial"), filial);
  EXPECT_EQ(t.FindField("Descricao"), nullptr);
  EXPECT_EQ(filial->AsInteger(), 1);
  EXPECT_GT(price->AsFloat(), 0);
  t.Close();

  auto* missing = new TStringField(&t);
  missing->SetFieldName("Email");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr("Email"));
  EXPECT_FALSE(t.Active());
  delete missing;

  auto* wrongKind = new TDateField(&t);
  wrongKind->SetFieldName("Descricao");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr("Descricao"));
  delete wrongKind;
  EXPECT_NO_THROW(t.Open());
}

// ---------------------------------------------------------------------------
// Memory: a walk streams

TEST_P(Conformance, WalkingALargeTableDoesNotLoadIt) {
  CreateTable("TESTDB", TableDef{"Big", {{"Id", TF::ftInteger, 0, true}, {"Pad", TF::ftString, 200, false}},
                                 {"Id"}, {}});
  {
    TTable t(nullptr);
    t.SetDatabaseName("TESTDB");
    t.SetTableName("Big");
    t.Open();
    const std::string pad(200, 'x');
    for (int i = 0; i < 200000; ++i) {
      t.Append();
      t.FieldByName("Id").SetAsInteger(i);
      t.FieldByName("Pad").SetAsString(pad);
      t.Post();
    }
    t.Close();
  }
  engine_->SetPageRows(64);
  auto t = Open("Big");
  for (int i = 0; i < 1000; ++i) t->Next();   // warm up the caches
  const long before = ResidentKiB();
  int64_t n = 1000;
  for (; !t->Eof(); t->Next()) ++n;
  const long after = ResidentKiB();
  EXPECT_EQ(n, 200000);
  // The table holds some 45 MB; a streaming walk stays within the engine's
  // caches. AddressSanitizer keeps freed memory resident for a while (its
  // quarantine, to catch late reads), so there the resident size says
  // nothing about what the walk holds.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kResidentSizeTells = false;
#else
  constexpr bool kResidentSizeTells = true;
#endif
  if (kResidentSizeTells) {
    EXPECT_LT(after - before, 12 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  }
}

// The engines that page by key (keyset_cursor.h) go on after a page's last
// row as it was read. (A Paradox cursor follows a record whose key moved, as
// the class library's does, and so meets it again.)
class KeysetWalk : public Conformance {};

TEST_P(KeysetWalk, AWalkThatMovesEachRowBehindItVisitsEveryRowOnce) {
  // Each row's key is written to a value before the walk's position: the
  // walk goes on from where it was, neither meeting a row again nor skipping
  // one, also across page boundaries (a page's last row moved back).
  MakeEstproma(60);
  engine_->SetPageRows(7);
  auto t = Open("Estproma");
  std::set<std::pair<int, int>> visited;
  int visits = 0;
  while (!t->Eof() && visits < 200) {
    const int filial = t->FieldByName("Filial").AsInteger(), cod = t->FieldByName("Cod_Reduz").AsInteger();
    ASSERT_GE(cod, 0) << "met again: " << filial << "/" << cod;
    ++visits;
    visited.insert({filial, cod});
    t->Edit();
    t->FieldByName("Cod_Reduz").SetAsInteger(-1 - cod);
    t->Post();
    t->Next();
  }
  EXPECT_EQ(visits, 60);
  EXPECT_EQ(visited.size(), 60u);
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  t->First();
  int moved = 0;
  for (; !t->Eof(); t->Next()) moved += t->FieldByName("Cod_Reduz").AsInteger() < 0;
  EXPECT_EQ(moved, 60);
}

std::vector<std::shared_ptr<EngineFixture>> KeysetEngines() {
  std::vector<std::shared_ptr<EngineFixture>> out;
  for (auto& e : AllEngines())
    if (e->Name() != "Paradox") out.push_back(e);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, Conformance, ::testing::ValuesIn(AllEngines()),
                         [](const auto& info) { return info.param->Name(); });
INSTANTIATE_TEST_SUITE_P(Engines, MasterDetail, ::testing::ValuesIn(AllEngines()),
                         [](const auto& info) { return info.param->Name(); });
INSTANTIATE_TEST_SUITE_P(Engines, KeysetWalk, ::testing::ValuesIn(KeysetEngines()),
                         [](const auto& info) { return info.param->Name(); });

}  // namespace
}  // namespace db::testing
