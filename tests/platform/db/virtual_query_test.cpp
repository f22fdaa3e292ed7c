// Queries served by the virtual-table module (sqlite/virtual_query.h) over an engine's
// cursors. The engine here is the SQLite engine behind a wrapper that counts
// what the module asks of it and can be told to fail; the oracle for every
// result is the SQLite engine's own SQL on the same file. The tests check
// that results are the same (rows, order, values and field kinds), that
// equality on a key is a seek and not a scan, that the engine's failures and
// missing tables reach the caller clearly, and that nothing is left open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "platform/db/errors.h"
#include "platform/db/field.h"
#include "platform/db/query.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/db/sqlite/virtual_query.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using engine::Cursor;
using engine::FieldDef;
using engine::TableDef;
using TF = TFieldType;
using ::testing::HasSubstr;

// What the module asked of the engine.
struct Counts {
  int opens = 0;       // OpenTable calls
  int live = 0;        // cursors open now
  int64_t rows = 0;    // rows the cursors landed on
  int64_t failAfter = -1;   // the next move after this many rows throws
};
Counts counts;

class CountingCursor : public Cursor {
 public:
  CountingCursor(engine::Connection& owner, std::unique_ptr<Cursor> inner) : owner_(owner), inner_(std::move(inner)) {
    ++counts.live;
  }
  ~CountingCursor() override { --counts.live; }
  engine::Connection& Owner() const override { return owner_; }
  const std::string& Name() const override { return inner_->Name(); }
  const std::vector<FieldDef>& Fields() const override { return inner_->Fields(); }
  const std::vector<int>& OrderFields() const override { return inner_->OrderFields(); }
  const std::vector<int>& KeyFields() const override { return inner_->KeyFields(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  void SetRange(const std::vector<Value>& leading, bool none) override { inner_->SetRange(leading, none); }
  bool First() override { return Landed(inner_->First()); }
  bool Last() override { return Landed(inner_->Last()); }
  bool Next() override { return Landed(inner_->Next()); }
  bool Prior() override { return Landed(inner_->Prior()); }
  bool HasRow() const override { return inner_->HasRow(); }
  int64_t RecNo() override { return inner_->RecNo(); }
  int64_t Count() override { return inner_->Count(); }
  bool FindKey(const std::vector<Value>& leading) override { return Landed(inner_->FindKey(leading)); }
  bool Locate(int field, const Value& value) override { return Landed(inner_->Locate(field, value)); }
  const Value& Get(int field) const override { return inner_->Get(field); }
  std::string DescribeKey() const override { return inner_->DescribeKey(); }
  void Lock() override { inner_->Lock(); }
  void Unlock() override { inner_->Unlock(); }
  void Update(const std::vector<int>& f, const Value* v) override { inner_->Update(f, v); }
  void Insert(const std::vector<int>& f, const Value* v) override { inner_->Insert(f, v); }
  void Delete() override { inner_->Delete(); }

 private:
  bool Landed(bool landed) {
    if (counts.failAfter >= 0 && counts.rows >= counts.failAfter)
      throw EDatabaseError("Table " + inner_->Name() + ": block 7 is damaged", 11);
    counts.rows += landed;
    return landed;
  }
  engine::Connection& owner_;
  std::unique_ptr<Cursor> inner_;
};

class CountingConnection : public engine::Connection {
 public:
  explicit CountingConnection(std::shared_ptr<engine::Connection> inner) : inner_(std::move(inner)) {}
  const std::string& UrlText() const override { return inner_->UrlText(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  std::unique_ptr<Cursor> OpenTable(const std::string& name, const std::vector<std::string>& index,
                                    bool exclusive) override {
    ++counts.opens;
    return std::make_unique<CountingCursor>(*this, inner_->OpenTable(name, index, exclusive));
  }
  std::unique_ptr<Cursor> OpenQuery(const std::string& sql) override { return sqlite::VirtualQueries().OpenQuery(*this, sql); }
  int SaveChanges() noexcept override { return inner_->SaveChanges(); }
  void Commit() override { inner_->Commit(); }
  void Tick() override { inner_->Tick(); }
  void Idle() override { inner_->Idle(); }
  void CreateTable(const TableDef& table) override { inner_->CreateTable(table); }
  std::vector<std::string> TableNames() override { return inner_->TableNames(); }
  TableDef DescribeTable(const std::string& name) override { return inner_->DescribeTable(name); }
  void Close() override { inner_->Close(); }

 protected:
  void RaiseFailure() override {}

 private:
  std::shared_ptr<engine::Connection> inner_;
};

const bool registered = [] {
  auto open = [](const engine::Url& url, const engine::Limits& limits) -> std::shared_ptr<engine::Connection> {
    const std::string inner = "sqlite:" + url.text.substr(url.text.find(':') + 1);
    return std::make_shared<CountingConnection>(engine::Connect(inner, limits));
  };
  engine::RegisterEngine("sqlite+count", open);
  return true;
}();

Value I(int64_t v) { return Value{v}; }
Value S(const std::string& v) { return Value{v}; }
Value C(int64_t count) { return Value{rtl::Currency::FromCount(count)}; }
const Value N{};

class VirtualSql : public ::testing::Test {
 protected:
  static constexpr int kProducts = 200;

  void SetUp() override {
    const std::string path = dir_.Path() + "/query.db";
    std::fclose(std::fopen(path.c_str(), "w"));   // an empty file is an empty database
    SetAlias("PLAIN", "sqlite:" + path);
    SetAlias("VIRTUAL", "sqlite+count:" + path);
    counts = Counts{};

    CreateTable("PLAIN", TableDef{"Estproma",
                                  {{"Filial", TF::ftInteger, 0, true},
                                   {"Cod_Reduz", TF::ftInteger, 0, true},
                                   {"Descricao", TF::ftString, 40, false},
                                   {"Lista1", TF::ftCurrency, 0, false}},
                                  {"Filial", "Cod_Reduz"},
                                  {}});
    CreateTable("PLAIN", TableDef{"PrecoCli",
                                  {{"Filial", TF::ftInteger, 0, true},
                                   {"Cod_Clifor", TF::ftInteger, 0, true},
                                   {"Cod_Reduz", TF::ftInteger, 0, true},
                                   {"Formula", TF::ftInteger, 0, true},
                                   {"Preco", TF::ftCurrency, 0, false}},
                                  {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                                  {{"PrecoCli_Produto", {"Filial", "Cod_Reduz"}, false}}});
    // A name and fields that SQL must quote, and a text key.
    CreateTable("PLAIN", TableDef{"Itens \"do\" Pedido",
                                  {{"Código", TF::ftString, 10, true}, {"Qtd", TF::ftInteger, 0, false},
                                   {"Order", TF::ftFloat, 0, false}},
                                  {"Código"},
                                  {}});
    CreateTable("PLAIN", TableDef{"Notas", {{"Texto", TF::ftString, 0, false}, {"N", TF::ftInteger, 0, false}}, {}, {}});

    std::vector<std::vector<Value>> estproma, precos;
    for (int i = 0; i < 3 * kProducts; ++i) {
      const int k = (i * 7919) % (3 * kProducts);   // scrambled: key order is not insertion order
      const int filial = 1 + k % 3, prod = k / 3;
      estproma.push_back({I(filial), I(prod), prod % 9 == 0 ? N : S("Produto " + std::to_string(prod) + " ação"),
                          C(10000 + k * 1234)});
      for (int cli = 1; cli <= 3; ++cli)
        if ((prod + cli) % 4 != 0) precos.push_back({I(filial), I(cli), I(prod), I(1 + cli % 2), C(k * 17 + cli)});
    }
    Fill("PLAIN", "Estproma", {"Filial", "Cod_Reduz", "Descricao", "Lista1"}, estproma);
    Fill("PLAIN", "PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}, precos);
    Fill("PLAIN", "Itens \"do\" Pedido", {"Código", "Qtd", "Order"},
         {{S("ação"), I(3), Value{0.5}}, {S("abc"), I(1), N}, {S("ABC"), I(2), Value{-1.25}}, {S("Zé"), N, Value{2.0}},
          {S("zz"), I(5), Value{1e300}}});
    Fill("PLAIN", "Notas", {"Texto", "N"}, {{S("c"), I(3)}, {N, I(1)}, {S("a\tb"), N}, {S("b"), I(2)}});
    counts = Counts{};
  }
  void TearDown() override {
    CloseAll();
    SetAlias("PLAIN", "");
    SetAlias("VIRTUAL", "");
  }

  struct Result {
    std::vector<std::pair<std::string, TFieldType>> fields;
    std::vector<std::vector<Value>> rows;
  };
  static Result Run(const std::string& alias, const std::string& sql) {
    TQuery q(nullptr);
    q.SetDatabaseName(alias);
    q.SQL() = {sql};
    q.Open();
    Result r;
    for (int i = 0; i < q.FieldCount(); ++i) r.fields.emplace_back(q.Fields(i).FieldName(), q.Fields(i).DataType());
    for (; !q.Eof(); q.Next()) {
      auto& row = r.rows.emplace_back();
      for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsValue());
    }
    q.Close();
    return r;
  }

  TempDir dir_;
};

TEST_F(VirtualSql, GivesWhatTheSqliteEngineGivesForTheSameStatement) {
  const char* statements[] = {
      "Select * From PrecoCli Where Filial = 1 Order By Cod_Reduz",
      "Select e.Cod_Reduz, e.Descricao, p.Cod_Clifor, p.Preco From Estproma e Join PrecoCli p "
      "On p.Filial = e.Filial And p.Cod_Reduz = e.Cod_Reduz Where e.Filial = 2 Order By e.Cod_Reduz, p.Cod_Clifor",
      "Select * From Estproma Where Filial = 1 And Cod_Reduz = 7",
      "Select * From Estproma Where Cod_Reduz = 7 Or Filial = 3 Order By Lista1",
      "Select Filial, count(*), sum(Lista1), min(Descricao) From ESTPROMA.DB Group By Filial",
      "Select * From \"estproma.db\" Where Descricao Is Null Order By Filial Desc, Cod_Reduz",
      "Select * From Estproma Where Filial = '2' And Cod_Reduz = '10'",
      "Select * From Estproma Where Filial = 1.5 Or Filial Is Null",
      "Select * From Estproma Where Filial In (1, 3) And Cod_Reduz Between 5 And 20 Order By Cod_Reduz, Filial",
      "Select * From Estproma Where Cod_Reduz In (Select Cod_Reduz From PrecoCli Where Formula = 2 And Filial = 2) "
      "Order By Filial, Cod_Reduz",
      "Select Filial, Cod_Reduz, Preco * 2 As Dobro From PrecoCli Where Filial = 3 And Cod_Clifor = 2",
      "select cod_reduz, lista1 from estproma where filial = 2 order by cod_reduz desc",
      "Select * From \"Itens \"\"do\"\" Pedido\" Where \"Código\" = 'ação'",
      "Select * From \"Itens \"\"do\"\" Pedido\" Where \"Código\" = 'abc' Collate Nocase Order By Qtd",
      "Select \"Order\", \"Código\" From \"Itens \"\"do\"\" Pedido\" Order By \"Código\"",
      "Select * From Notas Order By N",
      "Select * From Notas Where Texto = 'b' Or N = 3",
      "Select (Select count(*) From PrecoCli p Where p.Filial = e.Filial And p.Cod_Reduz = e.Cod_Reduz) As n, e.* "
      "From Estproma e Where e.Filial = 1 Order By n Desc, e.Cod_Reduz Limit 15",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    const Result expected = Run("PLAIN", sql);
    const Result got = Run("VIRTUAL", sql);
    EXPECT_EQ(got.fields, expected.fields);
    ASSERT_EQ(got.rows.size(), expected.rows.size());
    for (size_t r = 0; r < got.rows.size(); ++r) ASSERT_EQ(got.rows[r], expected.rows[r]) << "row " << r;
  }
  EXPECT_GT(Run("PLAIN", statements[0]).rows.size(), 100u) << "the data must be worth comparing";
  EXPECT_EQ(counts.live, 0) << "every engine cursor is closed once a result is copied";
}

TEST_F(VirtualSql, EqualityOnKeyOrIndexFieldsIsASeekAndTheKeyOrderServesOrderBy) {
  auto rowsRead = [&](const std::string& sql) {
    counts.rows = 0;
    const Result r = Run("VIRTUAL", sql);
    return std::pair{counts.rows, static_cast<int64_t>(r.rows.size())};
  };
  // The whole key: one row read.
  EXPECT_EQ(rowsRead("Select * From Estproma Where Filial = 2 And Cod_Reduz = 17"), (std::pair<int64_t, int64_t>{1, 1}));
  // A leading key field: only its rows.
  auto [read, got] = rowsRead("Select * From Estproma Where Filial = 3");
  EXPECT_EQ(got, kProducts);
  EXPECT_LE(read, kProducts + 1);
  // The secondary index (Filial, Cod_Reduz) of PrecoCli serves both the
  // condition and the order.
  std::tie(read, got) = rowsRead("Select * From PrecoCli Where Filial = 1 And Cod_Reduz = 40");
  EXPECT_LE(read, got + 1);
  // A join reaches the inner rows through a key (a scan of the inner table
  // per outer row would read about 200 × 1350 rows), and opens each table
  // about once, not once per outer row.
  counts.opens = 0;
  std::tie(read, got) = rowsRead(
      "Select * From Estproma e Join PrecoCli p On p.Filial = e.Filial And p.Cod_Reduz = e.Cod_Reduz "
      "Where e.Filial = 1 And e.Cod_Reduz < 20");
  EXPECT_GT(got, 20);
  EXPECT_LE(read, 6 * kProducts);
  EXPECT_LE(counts.opens, 4);
}

TEST_F(VirtualSql, ErrorsNameTheMissingTableTheSyntaxOrTheEnginesFailure) {
  auto message = [&](const std::string& sql) {
    return MessageOf<EDatabaseError>([&] { Run("VIRTUAL", sql); });
  };
  EXPECT_THAT(message("Select * From Estproma e Join Clientes c On c.Id = e.Filial"),
              HasSubstr("Table Clientes does not exist"));
  EXPECT_THAT(message("Select * From Missing.DB"), HasSubstr("Missing.DB"));
  EXPECT_THAT(message("Selec * From Estproma"), HasSubstr("syntax error"));
  EXPECT_THAT(message("Select Nope From Estproma"), HasSubstr("Nope"));
  EXPECT_THAT(message("Delete From Estproma"), HasSubstr("SELECT"));
  EXPECT_THAT(message("Select * From Estproma; Drop Table Estproma"), HasSubstr("one SQL statement"));
  // Only reading: nothing else runs, not even within a SELECT's text.
  EXPECT_THAT(message("With x As (Select 1) Delete From Estproma"), HasSubstr("SELECT"));
  EXPECT_THAT(message("Attach '" + dir_.Path() + "/other.db' As other"), HasSubstr("SELECT"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/other.db"));
  EXPECT_EQ(counts.live, 0);

  // A failure of the engine while the result is read reaches the caller as
  // the engine raised it, code included.
  counts.failAfter = 50;
  try {
    Run("VIRTUAL", "Select * From PrecoCli Order By Preco");
    ADD_FAILURE() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("block 7 is damaged"));
    EXPECT_EQ(e.ErrorCode(), 11);
  }
  counts.failAfter = -1;
  EXPECT_EQ(counts.live, 0);

  // A table the engine cannot open: its reason, as the engine gives it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.Path() + "/query.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE Fechada (k INTEGER PRIMARY KEY, v) WITHOUT ROWID", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_THAT(message("Select * From Estproma e, Fechada f Where f.k = e.Filial"),
              HasSubstr("Table Fechada is a WITHOUT ROWID table, which this engine cannot open"));
  EXPECT_EQ(Run("VIRTUAL", "Select count(*) From Estproma").rows[0][0], I(3 * kProducts));
}

TEST_F(VirtualSql, ResultIsASnapshotThatPagesBothWaysAndLocates) {
  TQuery q(nullptr);
  q.SetDatabaseName("VIRTUAL");
  q.SQL() = {"Select Cod_Reduz, Descricao From Estproma Where Filial = 2 Order By Cod_Reduz"};
  q.Open();
  EXPECT_EQ(q.RecordCount(), kProducts);
  EXPECT_EQ(q.FieldByName("Descricao").DataType(), TF::ftString);
  q.Last();
  EXPECT_EQ(q.FieldByName("Cod_Reduz").AsInteger(), kProducts - 1);
  int back = 0;
  for (; !q.Bof(); q.Prior()) ++back;
  EXPECT_EQ(back, kProducts);
  ASSERT_TRUE(q.Locate("Cod_Reduz", I(150)));
  EXPECT_EQ(q.RecNo(), 151);
  EXPECT_FALSE(q.Locate("Cod_Reduz", I(kProducts)));
  EXPECT_EQ(q.RecNo(), 151);
  ASSERT_TRUE(q.Locate("Descricao", N));
  EXPECT_EQ(q.RecNo(), 1);

  // Changes after the open are not seen, and the tables are not held open.
  EXPECT_EQ(counts.live, 0);
  TTable t(nullptr);
  t.SetDatabaseName("PLAIN");
  t.SetTableName("Estproma");
  t.SetExclusive(true);
  t.Open();
  t.Delete();
  t.Close();
  q.First();
  int n = 0;
  for (; !q.Eof(); q.Next()) ++n;
  EXPECT_EQ(n, kProducts);
  EXPECT_THROW(q.Edit(), EDatabaseError);
}

}  // namespace
}  // namespace db::testing
