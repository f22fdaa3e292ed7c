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
