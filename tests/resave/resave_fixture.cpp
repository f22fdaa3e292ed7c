// Test support for the re-save tool (see resave_fixture.h).
#include "tests/resave/resave_fixture.h"

#include <stdexcept>

namespace resave_test {

std::vector<Stored> Database::Column(const std::string& sql) {
  test_support::Statement st(handle(), sql);
  std::vector<Stored> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    Stored s;
    switch (sqlite3_column_type(st.get(), 0)) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: s.number = sqlite3_column_double(st.get(), 0); break;
      default: s.text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)); break;
    }
    out.push_back(s);
  }
  test_support::CheckSqlite(rc, handle(), sql);
  return out;
}

void Database::CreateEstproma() {
  Exec("CREATE TABLE Estproma (Filial INTEGER, Cod_Reduz INTEGER, Lista1 CURRENCY, "
       "PRIMARY KEY (Filial, Cod_Reduz))");
}

void Database::CreatePrecoCli(const char* priceColumn) {
  Exec(std::string("CREATE TABLE PrecoCli (Filial INTEGER, Cod_Clifor INTEGER, Cod_Reduz INTEGER, "
                   "Formula INTEGER, ") +
       priceColumn + " CURRENCY, PRIMARY KEY (Filial, Cod_Clifor, Cod_Reduz, Formula))");
}

void Database::InsertEstproma(int filial, int codReduz, std::optional<double> lista1) {
  test_support::Statement st(handle(), "INSERT INTO Estproma VALUES (?, ?, ?)");
  st.Int(1, filial);
  st.Int(2, codReduz);
  st.Double(3, lista1);
  st.Done("insert into Estproma");
}

void Database::InsertPrecoCli(int filial, int codClifor, int codReduz, int formula,
                              std::optional<double> preco) {
  test_support::Statement st(handle(), "INSERT INTO PrecoCli VALUES (?, ?, ?, ?, ?)");
  st.Int(1, filial);
  st.Int(2, codClifor);
  st.Int(3, codReduz);
  st.Int(4, formula);
  st.Double(5, preco);
  st.Done("insert into PrecoCli");
}

std::vector<Stored> Database::Lista1() {
  return Column("SELECT Lista1 FROM Estproma ORDER BY Filial, Cod_Reduz");
}

std::vector<Stored> Database::Preco() {
  return Column("SELECT Preco FROM PrecoCli ORDER BY Filial, Cod_Clifor, Cod_Reduz, Formula");
}

namespace {

using db::TFieldType;
using db::engine::TableDef;

db::Value Number(std::optional<double> v) { return v ? db::Value(*v) : db::Value(); }

Stored StoredOf(const db::Value& v) {
  Stored s;
  if (std::holds_alternative<std::string>(v)) s.text = std::get<std::string>(v);
  else s.number = test_support::NumberOf(v);
  return s;
}

std::vector<Stored> Column(std::vector<std::vector<db::Value>> rows) {
  std::vector<Stored> out;
  for (const auto& r : rows) out.push_back(StoredOf(r.at(0)));
  return out;
}

}  // namespace

void Tables::CreateEstproma() {
  CreateTable(TableDef{"Estproma",
                       {{"Filial", TFieldType::ftInteger, 0, true},
                        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                        {"Lista1", TFieldType::ftCurrency, 0, false}},
                       {"Filial", "Cod_Reduz"},
                       {}});
}

void Tables::CreatePrecoCli(const char* priceColumn) {
  CreateTable(TableDef{"PrecoCli",
                       {{"Filial", TFieldType::ftInteger, 0, true},
                        {"Cod_Clifor", TFieldType::ftInteger, 0, true},
                        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                        {"Formula", TFieldType::ftInteger, 0, true},
                        {priceColumn, TFieldType::ftCurrency, 0, false}},
                       {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                       {}});
}

void Tables::InsertEstproma(int filial, int codReduz, std::optional<double> lista1) {
  Insert("Estproma", {"Filial", "Cod_Reduz", "Lista1"}, {{int64_t{filial}, int64_t{codReduz}, Number(lista1)}});
}

void Tables::InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, std::optional<double> preco) {
  Insert("PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"},
         {{int64_t{filial}, int64_t{codClifor}, int64_t{codReduz}, int64_t{formula}, Number(preco)}});
}

std::vector<Stored> Tables::Lista1() { return Column(Rows("Estproma", {"Lista1"})); }
std::vector<Stored> Tables::Preco() { return Column(Rows("PrecoCli", {"Preco"})); }

Stored Tables::Lista1Of(int filial, int codReduz) {
  for (const auto& r : Rows("Estproma", {"Filial", "Cod_Reduz", "Lista1"}))
    if (r[0] == db::Value(int64_t{filial}) && r[1] == db::Value(int64_t{codReduz})) return StoredOf(r[2]);
  throw std::runtime_error("no Estproma row " + std::to_string(filial) + "/" + std::to_string(codReduz));
}

namespace {
std::vector<std::string> LockArgs(const std::string& url, const std::string& table, const std::vector<int>& key) {
  std::vector<std::string> args = {TestsDir() + "/resave_lock_holder", url, table};
  for (int k : key) args.push_back(std::to_string(k));
  return args;
}
}  // namespace

LockHolder::LockHolder(const std::string& url, const std::string& table, const std::vector<int>& key)
    : HeldChild(LockArgs(url, table, key), "the lock holder") {
  if (FirstLine() != "locked") {
    Release();
    throw std::runtime_error("the lock holder did not take the lock: '" + FirstLine() + "'");
  }
}

}  // namespace resave_test
