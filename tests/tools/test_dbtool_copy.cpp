// Tests of `dbtool copy` and `dbtool check`: the program run as users run
// it, databases set up and read back with SQLite's own API (so that what is
// checked does not depend on the engine under test), and, in this process,
// copies into engines that keep their tables in place or that lose data, to
// show that a copy which differs from its source is refused and leaves
// nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "tests/support/fixture_support.h"
#include "tools/dbtool/copy.h"
#include "tools/dbtool/usage_error.h"

namespace {

namespace fs = std::filesystem;
using db::Value;
using db::engine::Connection;
using db::engine::Cursor;
using db::engine::FieldDef;
using db::engine::TableDef;
using test_support::SqliteDatabase;
using ::testing::HasSubstr;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The schema of a database as SQLite states it, without the statements'
// own text (names and definitions of tables and indexes).
std::vector<std::vector<std::string>> Schema(SqliteDatabase& db) {
  return db.Rows(
      "SELECT m.type, m.name, m.tbl_name, coalesce(group_concat(c.name || ':' || c.type || ':' || c.\"notnull\" || ':' "
      "|| c.pk, ','), '') FROM sqlite_schema m LEFT JOIN pragma_table_info(m.name) c ON m.type = 'table' "
      "GROUP BY m.name ORDER BY m.name");
}
std::vector<std::vector<std::string>> Indexes(SqliteDatabase& db, const std::string& table) {
  return db.Rows("SELECT il.\"unique\", group_concat(ii.name, ',') FROM pragma_index_list('" + table +
                 "') il, pragma_index_info(il.name) ii GROUP BY il.name ORDER BY 2");
}

class DbToolCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.path() + "/src.db";
    SqliteDatabase db(src_);
    db.Exec(
        "CREATE TABLE PrecoCli (Filial INTEGER NOT NULL, Cod_Clifor INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, "
        "Formula INTEGER NOT NULL, Preco CURRENCY, PRIMARY KEY (Filial, Cod_Clifor, Cod_Reduz, Formula));"
        "CREATE INDEX PrecoCli_Produto ON PrecoCli (Filial, Cod_Reduz);"
        "CREATE TABLE \"Clientes do Sul\" (\"Código\" VARCHAR(10) PRIMARY KEY, Nome VARCHAR(40) UNIQUE, "
        "Limite FLOAT, Desde DATE, Ativo BOOLEAN);"
        "CREATE TABLE Notas (Texto TEXT, N SMALLINT);"
        "CREATE INDEX Notas_N ON Notas (N);");
    // Rows in scrambled order: key order is not insertion order.
    db.Exec("BEGIN");
    for (int i = 0; i < 500; ++i) {
      const int k = (i * 7919) % 500;
      db.Exec("INSERT INTO PrecoCli VALUES (" + std::to_string(1 + k % 3) + ", " + std::to_string(k / 25) + ", " +
              std::to_string(k % 25) + ", " + std::to_string(1 + k % 2) + ", " +
              (k % 11 == 0 ? "NULL" : std::to_string(k) + "." + std::to_string(1000 + k).substr(1)) + ")");
    }
    db.Exec("COMMIT");
    db.Exec(
        "INSERT INTO \"Clientes do Sul\" VALUES ('ação', 'José da Conceição', 1500.25, '2024-02-29', 1), "
        "('Zé', NULL, NULL, NULL, 0), ('abc', 'tab\there', -0.1, '1999-12-31', NULL), "
        "('ABC', '日本語のテキスト', 1e300, '2000-01-01', 1);"
        "INSERT INTO Notas VALUES ('c', 3), (NULL, 1), ('line\nbreak', NULL), ('b', 2), ('b', 2);");
  }

  static test_support::ProcessResult DbTool(std::vector<std::string> args) {
    args.insert(args.begin(), test_support::BinDir() + "/dbtool");
    return test_support::Run(args, {});
  }

  // Every row of every table, in a fixed order, with each value's storage
  // class: what a copy must keep.
  static std::vector<std::vector<std::string>> Content(const std::string& path) {
    SqliteDatabase db(path);
    std::vector<std::vector<std::string>> all;
    for (const char* sql :
         {"SELECT *, typeof(Preco) FROM PrecoCli ORDER BY 1, 2, 3, 4",
          "SELECT *, typeof(Limite), typeof(Desde), typeof(Ativo) FROM \"Clientes do Sul\" ORDER BY 1",
          "SELECT *, typeof(Texto), typeof(N) FROM Notas ORDER BY rowid"}) {
      auto rows = db.Rows(sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  test_support::TempDir dir_{"dbtool-copy"};
  std::string src_;
};

TEST_F(DbToolCopy, CopiesTablesKeysIndexesAndEveryValueAndChecksTheCopy) {
  const std::string dst = dir_.path() + "/dst.db";
  const std::string source = Bytes(src_);
  const auto r = DbTool({"copy", "sqlite:" + src_, "sqlite:" + dst});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Bytes(src_), source) << "the source is only read";
  EXPECT_THAT(r.out, HasSubstr("copied PrecoCli: 500 rows, equal to the source"));
  EXPECT_THAT(r.out, HasSubstr("copied Clientes do Sul: 4 rows"));
  EXPECT_THAT(r.out, HasSubstr("copied 3 tables"));
  EXPECT_EQ(Content(dst), Content(src_));
  SqliteDatabase a(src_), b(dst);
  // Fields, kinds, NOT NULL and keys; the indexes on the same fields.
  auto tables = [](std::vector<std::vector<std::string>> rows) {
    std::erase_if(rows, [](const auto& row) { return row[0] != "table"; });
    return rows;
  };
  EXPECT_EQ(tables(Schema(b)), tables(Schema(a)));
  for (const char* t : {"PrecoCli", "Clientes do Sul", "Notas"}) EXPECT_EQ(Indexes(b, t), Indexes(a, t)) << t;
  EXPECT_THAT(Indexes(b, "PrecoCli"), ::testing::Contains(std::vector<std::string>{"0", "Filial,Cod_Reduz"}));

  const auto check = DbTool({"check", "sqlite:" + dst});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("no problems found"));
}

TEST_F(DbToolCopy, ReplacesAnExistingDatabaseOnlyWithForce) {
  const std::string dst = dir_.path() + "/dst.db";
  {
    SqliteDatabase old(dst);
    old.Exec("CREATE TABLE Velha (x INTEGER); INSERT INTO Velha VALUES (42);");
  }
  const std::string before = Bytes(dst);
  auto r = DbTool({"copy", "sqlite:" + src_, "sqlite:" + dst});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("already exists; use --force"));
  EXPECT_EQ(Bytes(dst), before);

  r = DbTool({"copy", "sqlite:" + src_, "sqlite:" + dst, "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Content(dst), Content(src_));
  SqliteDatabase b(dst);
  EXPECT_TRUE(b.Rows("SELECT name FROM sqlite_schema WHERE name = 'Velha'").empty()) << "the old database is replaced";
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("dbtool"))) << "no build folder is left";

  r = DbTool({"copy", "sqlite:" + src_, "sqlite:" + dir_.path() + "/../" + fs::path(dir_.path()).filename().string() +
                                            "/src.db", "--force"});
  EXPECT_EQ(r.exitCode, 2) << "a database is never copied onto itself";
  EXPECT_THAT(r.err, HasSubstr("same database"));
  r = DbTool({"copy", "sqlite:" + dir_.path() + "/missing.db", "sqlite:" + dir_.path() + "/x.db"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("missing.db"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/x.db"));
}

// Every kind of field, memo and BLOb values of every length among them,
// goes into a folder of Paradox tables and back into SQLite equal: the
// values, their storage classes and the schema.
TEST_F(DbToolCopy, EveryKindGoesIntoAParadoxFolderAndBackEqual) {
  const std::string src = dir_.path() + "/kinds.db", folder = dir_.path() + "/px", back = dir_.path() + "/back.db";
  {
    SqliteDatabase db(src);
    db.Exec(
        "CREATE TABLE Tudo (Id INTEGER PRIMARY KEY, Curto SMALLINT, Peso FLOAT, Preco CURRENCY, Dia DATE, Hora TIME, "
        "Quando DATETIME, Ativo BOOLEAN, Nome VARCHAR(20), Nota MEMO TEXT, Foto BLOB);"
        "INSERT INTO Tudo VALUES (1, -7, 1.5, 12.3456, '2024-02-29', '12:34:56', '1999-12-31 23:59:59', 1, 'ação', "
        "'curta', x'00FF00'),"
        "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        "(3, 32767, -0.25, -0.0001, '0001-01-01', '00:00:00', '2000-01-01 00:00:00', 0, 'x', "
        "printf('%.5000c', 'n') || 'ção', CAST(zeroblob(5000) || x'01' AS BLOB)),"
        "(4, 1, 0, 0, '9999-12-31', '23:59:59', '2038-01-19 03:14:08', 1, '', printf('%.2047c', 'm'), randomblob(2049)),"
        "(5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', x'');");
  }
  fs::create_directory(folder);
  auto r = DbTool({"copy", "sqlite:" + src, "paradox:" + folder});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(folder + "/Tudo.MB")) << "the long values lie in the .MB";
  EXPECT_THAT(r.out, HasSubstr("copied Tudo: 5 rows, equal to the source (3 empty values read as NULL in the copy"));
  r = DbTool({"copy", "paradox:" + folder, "sqlite:" + back});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const char* sql =
      "SELECT Id, Curto, Peso, Preco, Dia, Hora, Quando, Ativo, Nome, Nota, hex(Foto), typeof(Curto), typeof(Peso), "
      "typeof(Preco), typeof(Dia), typeof(Ativo), typeof(Nota), typeof(Foto) FROM Tudo ORDER BY Id";
  SqliteDatabase a(src), b(back);
  auto rows = b.Rows(sql);
  // Paradox keeps no empty text or BLOb: '' and x'' come back NULL, as
  // dbtool's compare allows.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3][8], "NULL");
  rows[3][8] = "";
  EXPECT_EQ(rows[4][9], "NULL");
  EXPECT_EQ(rows[4][16], "null");
  EXPECT_EQ(rows[4][17], "null");
  rows[4][9] = "";
  rows[4][16] = "text";
  rows[4][17] = "blob";
  const auto want = a.Rows(sql);
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t c = 0; c < want[i].size(); ++c)
      EXPECT_TRUE(rows[i][c] == want[i][c]) << "row " << i + 1 << ", column " << c << ": " << rows[i][c].substr(0, 80)
                                            << " for " << want[i][c].substr(0, 80);
  auto columns = [](SqliteDatabase& db) { return db.Rows("SELECT name, type, pk FROM pragma_table_info('Tudo')"); };
  EXPECT_EQ(columns(b), columns(a));
}

// A unique index holds any number of rows with a NULL in its fields; two
// equal values in it are still a problem (the index declared unique behind
// SQLite's back, over rows that break it).
TEST_F(DbToolCopy, CheckTakesNullsInAUniqueIndexAndFindsEqualValues) {
  {
    SqliteDatabase db(src_);
    db.Exec("CREATE TABLE U (Id INTEGER PRIMARY KEY, Nome TEXT, Cor TEXT); CREATE UNIQUE INDEX U_Nome ON U (Nome, Cor);"
            "CREATE INDEX U_Cor ON U (Cor);"
            "INSERT INTO U VALUES (1, NULL, 'x'), (2, NULL, 'x'), (3, 'a', NULL), (4, 'a', NULL), (5, 'b', 'y'), (6, 'c', 'y')");
  }
  auto r = DbTool({"check", "sqlite:" + src_});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  {
    SqliteDatabase db(src_);
    db.Exec("PRAGMA writable_schema = ON;"
            "UPDATE sqlite_schema SET sql = 'CREATE UNIQUE INDEX U_Cor ON U (Cor)' WHERE name = 'U_Cor'");
  }
  r = DbTool({"check", "sqlite:" + src_});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Table U: row Id=2 has the same values in unique index U_Cor as the row before it"));
  EXPECT_THAT(r.out, HasSubstr("Table U: row Id=6 has the same values in unique index U_Cor as the row before it"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Id=4 has the same")));
}

TEST_F(DbToolCopy, CheckReportsADamagedIndexAndUnreadableValuesAndChangesNothing) {
  {
    SqliteDatabase db(src_);
    db.Exec("PRAGMA journal_mode=DELETE");
    db.Exec(
        "CREATE TABLE Estoque (Filial INTEGER, Codigo INTEGER, Nome TEXT, Qtd INTEGER, PRIMARY KEY (Filial, Codigo));"
        "CREATE INDEX Estoque_Nome ON Estoque (Nome);");
    db.Exec("BEGIN");
    for (int i = 0; i < 40; ++i)
      db.Exec("INSERT INTO Estoque VALUES (1, " + std::to_string(i) + ", 'item-" + std::to_string(100000 + i) + "', " +
              std::to_string(i) + ")");
    db.Exec("COMMIT");
    db.Exec("UPDATE Estoque SET Qtd = 'muitos' WHERE Codigo = 7");
  }
  auto r = DbTool({"check", "sqlite:" + src_});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Table Estoque: row Filial=1, Codigo=7: field Qtd holds 'muitos', not a whole number"));
  EXPECT_THAT(r.out, HasSubstr("1 problem found"));

  // Damage one entry of the index, not the table: the file's own index
  // page is written where it holds item-100025.
  {
    SqliteDatabase db(src_);
    db.Exec("UPDATE Estoque SET Qtd = 7 WHERE Codigo = 7");
  }
  int pageSize = 0, indexPage = 0;
  {
    SqliteDatabase db(src_);
    pageSize = std::stoi(db.Rows("PRAGMA page_size")[0][0]);
    indexPage = std::stoi(db.Rows("SELECT rootpage FROM sqlite_schema WHERE name = 'Estoque_Nome'")[0][0]);
  }
  std::string file = Bytes(src_);
  const size_t page = static_cast<size_t>(indexPage - 1) * static_cast<size_t>(pageSize);
  const size_t at = file.find("item-100025", page);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(at, page + static_cast<size_t>(pageSize)) << "the entry is on the index's page";
  file[at + 6] = '9';
  std::ofstream(src_, std::ios::binary | std::ios::trunc) << file;

  r = DbTool({"check", "sqlite:" + src_});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Estoque_Nome"));
  EXPECT_THAT(r.out, HasSubstr("problem"));
  EXPECT_EQ(Bytes(src_), file) << "check changes nothing";

  std::ofstream(dir_.path() + "/junk.db", std::ios::binary) << std::string(8192, 'x');
  r = DbTool({"check", "sqlite:" + dir_.path() + "/junk.db"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("junk.db"));
}

// ---------------------------------------------------------------------------
// Engines that keep tables in place, reached in this process.

// The SQLite engine behind a second scheme ("sqlite+inplace"), so that a
// copy into it takes the path of engines whose databases must exist; and
// ("sqlite+lossy") one that rounds every float it stores to single
// precision, as a faulty engine would.
struct Lossy {
  static inline bool enabled = false;       // floats rounded to single precision
  static inline bool emptyAsNull = false;   // empty texts stored as NULL, as in a Paradox table
};

class LossyCursor : public Cursor {
 public:
  LossyCursor(Connection& owner, std::unique_ptr<Cursor> inner) : owner_(owner), inner_(std::move(inner)) {}
  Connection& Owner() const override { return owner_; }
  const std::string& Name() const override { return inner_->Name(); }
  const std::vector<FieldDef>& Fields() const override { return inner_->Fields(); }
  const std::vector<int>& OrderFields() const override { return inner_->OrderFields(); }
  const std::vector<int>& KeyFields() const override { return inner_->KeyFields(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  void SetRange(const std::vector<Value>& leading, bool none) override { inner_->SetRange(leading, none); }
  bool First() override { return inner_->First(); }
  bool Last() override { return inner_->Last(); }
  bool Next() override { return inner_->Next(); }
  bool Prior() override { return inner_->Prior(); }
  bool HasRow() const override { return inner_->HasRow(); }
  int64_t RecNo() override { return inner_->RecNo(); }
  int64_t Count() override { return inner_->Count(); }
  bool FindKey(const std::vector<Value>& leading) override { return inner_->FindKey(leading); }
  bool Locate(int field, const Value& value) override { return inner_->Locate(field, value); }
  const Value& Get(int field) const override { return inner_->Get(field); }
  std::string DescribeKey() const override { return inner_->DescribeKey(); }
  void Lock() override { inner_->Lock(); }
  void Unlock() override { inner_->Unlock(); }
  void Update(const std::vector<int>& f, const Value* v) override { inner_->Update(f, v); }
  void Insert(const std::vector<int>& f, const Value* v) override {
    std::vector<Value> values(v, v + inner_->Fields().size());
    if (Lossy::enabled)
      for (auto& x : values)
        if (auto* d = std::get_if<double>(&x)) *d = static_cast<float>(*d);
    if (Lossy::emptyAsNull)
      for (auto& x : values)
        if (auto* t = std::get_if<std::string>(&x); t && t->empty()) x = Value{};
    inner_->Insert(f, values.data());
  }
  void Delete() override { inner_->Delete(); }

 private:
  Connection& owner_;
  std::unique_ptr<Cursor> inner_;
};

class InPlace : public Connection {
 public:
  explicit InPlace(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}
  const std::string& UrlText() const override { return inner_->UrlText(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  std::unique_ptr<Cursor> OpenTable(const std::string& n, const std::vector<std::string>& ix, bool ex) override {
    return std::make_unique<LossyCursor>(*this, inner_->OpenTable(n, ix, ex));
  }
  std::unique_ptr<Cursor> OpenQuery(const std::string& sql) override { return inner_->OpenQuery(sql); }
  int SaveChanges() noexcept override { return inner_->SaveChanges(); }
  void Commit() override { inner_->Commit(); }
  void Tick() override { inner_->Tick(); }
  void Idle() override { inner_->Idle(); }
  void CreateTable(const TableDef& t) override { inner_->CreateTable(t); }
  std::vector<std::string> TableNames() override { return inner_->TableNames(); }
  TableDef DescribeTable(const std::string& n) override { return inner_->DescribeTable(n); }
  void DropTable(const std::string& n) override { inner_->DropTable(n); }
  void Close() override { inner_->Close(); }

 protected:
  void RaiseFailure() override {}

 private:
  std::shared_ptr<Connection> inner_;
};

const bool registered = [] {
  auto open = [](const db::engine::Url& url, const db::engine::Limits& limits) -> std::shared_ptr<Connection> {
    const std::string inner = "sqlite:" + url.text.substr(url.text.find(':') + 1);
    return std::make_shared<InPlace>(db::engine::Connect(inner, limits));
  };
  db::engine::RegisterEngine("sqlite+inplace", open);
  return true;
}();

TEST_F(DbToolCopy, IntoAnEngineInPlaceTablesOfTheSameNameAreReplacedOnlyWithForce) {
  const std::string dst = dir_.path() + "/folder.db";
  {
    SqliteDatabase db(dst);
    db.Exec("CREATE TABLE notas (x INTEGER); INSERT INTO notas VALUES (1); CREATE TABLE Outra (y TEXT);");
  }
  const std::string url = "sqlite+inplace:" + dst;
  try {
    dbtool::CopyDatabase("sqlite:" + src_, url, false, {});
    ADD_FAILURE() << "copied over an existing table";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("already holds table notas; use --force"));
  }
  {
    SqliteDatabase db(dst);
    EXPECT_EQ(db.Rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"Outra"}, {"notas"}}))
        << "nothing was written";
  }
  const auto copied = dbtool::CopyDatabase("sqlite:" + src_, url, true, {});
  EXPECT_EQ(copied.size(), 3u);
  EXPECT_EQ(Content(dst), Content(src_));
  SqliteDatabase db(dst);
  EXPECT_EQ(db.Rows("SELECT count(*) FROM sqlite_schema WHERE name = 'Outra'")[0][0], "1") << "other tables stay";
}

TEST_F(DbToolCopy, ACopyThatDiffersFromItsSourceIsAnErrorAndIsNotKept) {
  const std::string dst = dir_.path() + "/folder.db";
  { SqliteDatabase db(dst); }
  Lossy::enabled = true;
  try {
    dbtool::CopyDatabase("sqlite:" + src_, "sqlite+inplace:" + dst, false, {});
    ADD_FAILURE() << "a lossy copy was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("The copy of table Clientes do Sul differs from the source in row"));
    EXPECT_THAT(e.what(), HasSubstr("row Código='ABC': field Limite is 1.0000000000000001e+300 in the source and Infinity in the copy"));
  }
  Lossy::enabled = false;
  {
    SqliteDatabase db(dst);
    EXPECT_TRUE(db.Rows("SELECT name FROM sqlite_schema").empty()) << "the tables made are dropped again";
  }

  // An engine that keeps no empty text apart from NULL: the copy stands,
  // and says how many empty texts became NULL.
  {
    SqliteDatabase db(src_);
    db.Exec("UPDATE Notas SET Texto = '' WHERE N = 2");
  }
  Lossy::emptyAsNull = true;
  std::map<std::string, int64_t> emptied;
  dbtool::CopyListener listener;
  listener.copied = [&](const std::string& table, int64_t, int64_t emptyTexts) { emptied[table] = emptyTexts; };
  dbtool::CopyDatabase("sqlite:" + src_, "sqlite+inplace:" + dst, false, listener);
  Lossy::emptyAsNull = false;
  EXPECT_EQ(emptied, (std::map<std::string, int64_t>{{"Clientes do Sul", 0}, {"Notas", 2}, {"PrecoCli", 0}}));
  SqliteDatabase db(dst);
  EXPECT_EQ(db.Rows("SELECT count(*) FROM Notas WHERE Texto IS NULL")[0][0], "3");
  EXPECT_THROW(dbtool::CopyDatabase("sqlite:" + src_, "sqlite:" + src_ + "?sync=full", true, {}), dbtool::UsageError);
}

}  // namespace
