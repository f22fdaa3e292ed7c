// Test support for the price reduction tool (see reduce_fixture.h).
#include "tests/reduce/reduce_fixture.h"

#include <signal.h>

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace reduce_test {

namespace {

using test_support::Statement;

// A price count bound as the stored number; nullopt binds NULL.
std::optional<double> StoredNumber(Price v) {
  if (v) return static_cast<double>(*v) / 10000.0;
  return std::nullopt;
}

// A stored price as a count; text that is no number is an error of the test.
Price ColumnPrice(sqlite3_stmt* st, int column) {
  switch (sqlite3_column_type(st, column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return std::llround(sqlite3_column_double(st, column) * 10000.0);
    default:
      throw std::runtime_error(std::string("a price stored as text: ") +
                               reinterpret_cast<const char*>(sqlite3_column_text(st, column)));
  }
}

}  // namespace

int64_t Lowered(int64_t count) {
  __extension__ typedef __int128 Wide;
  const Wide t = static_cast<Wide>(count) * 19;
  Wide q = t / 20, r = t % 20;
  if (r < 0) {
    r += 20;
    --q;
  }
  if (r > 10 || (r == 10 && q % 2 != 0)) ++q;
  return static_cast<int64_t>(q);
}

PrecoCliKey LatePrecoCli(const Contents& before) {
  PrecoCliKey late{};
  for (const auto& a : before.aliqBase)
    if (a.filial == 3 && a.regiaofisc == std::optional<std::string>("1"))
      for (const auto& [key, price] : before.precoCli)
        if (key[0] == 1 && key[2] == a.codReduz) late = key;
  return late;
}

Contents AfterPass(Contents c) {
  for (const AliqBaseRow& row : c.aliqBase) {
    if (row.regiaofisc != std::optional<std::string>("1")) continue;
    bool found = false;
    for (auto& [key, price] : c.precoCli) {
      if (key[0] != 1 || key[2] != row.codReduz) continue;
      found = true;
      if (price) price = Lowered(*price);
    }
    if (!found) continue;
    auto it = c.estproma.find({row.filial, row.codReduz});
    if (it != c.estproma.end() && it->second) it->second = Lowered(*it->second);
  }
  return c;
}

void Database::CreateAliqBase(const char* regionColumn, const char* regionType) {
  Exec(std::string("CREATE TABLE AliqBase (Filial INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, ") + regionColumn +
       " " + regionType + ", Aliquota FLOAT, PRIMARY KEY (Filial, Cod_Reduz))");
}

void Database::CreateEstproma() {
  Exec("CREATE TABLE Estproma (Filial INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, Descricao VARCHAR(40), "
       "Lista1 CURRENCY, PRIMARY KEY (Filial, Cod_Reduz))");
}

void Database::CreatePrecoCli() {
  Exec("CREATE TABLE PrecoCli (Filial INTEGER NOT NULL, Cod_Clifor INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, "
       "Formula INTEGER NOT NULL, Preco CURRENCY, PRIMARY KEY (Filial, Cod_Clifor, Cod_Reduz, Formula))");
}

void Database::CreateTables() {
  CreateAliqBase();
  CreateEstproma();
  CreatePrecoCli();
}

void Database::InsertAliqBase(int filial, int codReduz, std::optional<std::string> regiaofisc) {
  Statement st(handle(), "INSERT INTO AliqBase (Filial, Cod_Reduz, Regiaofisc, Aliquota) VALUES (?, ?, ?, 18)");
  st.Int(1, filial);
  st.Int(2, codReduz);
  st.Text(3, regiaofisc);
  st.Done("insert into AliqBase");
}

void Database::InsertEstproma(int filial, int codReduz, Price lista1) {
  Statement st(handle(), "INSERT INTO Estproma (Filial, Cod_Reduz, Descricao, Lista1) VALUES (?, ?, 'produto', ?)");
  st.Int(1, filial);
  st.Int(2, codReduz);
  st.Double(3, StoredNumber(lista1));
  st.Done("insert into Estproma");
}

void Database::InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, Price preco) {
  Statement st(handle(), "INSERT INTO PrecoCli VALUES (?, ?, ?, ?, ?)");
  st.Int(1, filial);
  st.Int(2, codClifor);
  st.Int(3, codReduz);
  st.Int(4, formula);
  st.Double(5, StoredNumber(preco));
  st.Done("insert into PrecoCli");
}

void Database::Insert(const Contents& contents) {
  Exec("BEGIN");
  for (const auto& a : contents.aliqBase) InsertAliqBase(a.filial, a.codReduz, a.regiaofisc);
  for (const auto& [k, p] : contents.estproma) InsertEstproma(k[0], k[1], p);
  for (const auto& [k, p] : contents.precoCli) InsertPrecoCli(k[0], k[1], k[2], k[3], p);
  Exec("COMMIT");
}

Contents Database::Read() {
  Contents c;
  {
    Statement st(handle(), "SELECT Filial, Cod_Reduz, Regiaofisc FROM AliqBase ORDER BY Filial, Cod_Reduz");
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      AliqBaseRow row{sqlite3_column_int(st.get(), 0), sqlite3_column_int(st.get(), 1), std::nullopt};
      if (sqlite3_column_type(st.get(), 2) != SQLITE_NULL)
        row.regiaofisc = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2));
      c.aliqBase.push_back(row);
    }
  }
  {
    Statement st(handle(), "SELECT Filial, Cod_Reduz, Lista1 FROM Estproma");
    while (sqlite3_step(st.get()) == SQLITE_ROW)
      c.estproma[{sqlite3_column_int(st.get(), 0), sqlite3_column_int(st.get(), 1)}] = ColumnPrice(st.get(), 2);
  }
  {
    Statement st(handle(), "SELECT Filial, Cod_Clifor, Cod_Reduz, Formula, Preco FROM PrecoCli");
    while (sqlite3_step(st.get()) == SQLITE_ROW)
      c.precoCli[{sqlite3_column_int(st.get(), 0), sqlite3_column_int(st.get(), 1), sqlite3_column_int(st.get(), 2),
                  sqlite3_column_int(st.get(), 3)}] = ColumnPrice(st.get(), 4);
  }
  return c;
}

Price Database::PriceOf(const std::string& sql) {
  Statement st(handle(), sql);
  if (sqlite3_step(st.get()) != SQLITE_ROW) throw std::runtime_error("no such row: " + sql);
  return ColumnPrice(st.get(), 0);
}

Price Database::Lista1(int filial, int codReduz) {
  return PriceOf("SELECT Lista1 FROM Estproma WHERE Filial = " + std::to_string(filial) +
                 " AND Cod_Reduz = " + std::to_string(codReduz));
}

Price Database::Preco(int filial, int codClifor, int codReduz, int formula) {
  return PriceOf("SELECT Preco FROM PrecoCli WHERE Filial = " + std::to_string(filial) +
                 " AND Cod_Clifor = " + std::to_string(codClifor) + " AND Cod_Reduz = " + std::to_string(codReduz) +
                 " AND Formula = " + std::to_string(formula));
}

namespace {

using db::TFieldType;
using db::engine::TableDef;

db::Value PriceValue(Price p) { return p ? db::Value(rtl::Currency::FromCount(*p)) : db::Value(); }

Price PriceOfValue(const db::Value& v) {
  if (std::holds_alternative<rtl::Currency>(v)) return std::get<rtl::Currency>(v).Count();
  const auto n = test_support::NumberOf(v);
  if (!n) return std::nullopt;
  return std::llround(*n * 10000.0);
}

int IntOf(const db::Value& v) { return static_cast<int>(std::get<int64_t>(v)); }

}  // namespace

void Tables::CreateAliqBase(const char* regionColumn) {
  CreateTable(TableDef{"AliqBase",
                       {{"Filial", TFieldType::ftInteger, 0, true},
                        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                        {regionColumn, TFieldType::ftString, 4, false},
                        {"Aliquota", TFieldType::ftFloat, 0, false}},
                       {"Filial", "Cod_Reduz"},
                       {}});
}

void Tables::CreateEstproma(std::vector<std::string> key) {
  CreateTable(TableDef{"Estproma",
                       {{"Filial", TFieldType::ftInteger, 0, true},
                        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                        {"Descricao", TFieldType::ftString, 40, false},
                        {"Lista1", TFieldType::ftCurrency, 0, false}},
                       std::move(key),
                       {}});
}

void Tables::CreatePrecoCli() {
  CreateTable(TableDef{"PrecoCli",
                       {{"Filial", TFieldType::ftInteger, 0, true},
                        {"Cod_Clifor", TFieldType::ftInteger, 0, true},
                        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                        {"Formula", TFieldType::ftInteger, 0, true},
                        {"Preco", TFieldType::ftCurrency, 0, false}},
                       {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                       {}});
}

void Tables::CreateTables() {
  CreateAliqBase();
  CreateEstproma();
  CreatePrecoCli();
}

void Tables::Insert(const Contents& c, const char* regionColumn) {
  std::vector<std::vector<db::Value>> rows;
  for (const auto& a : c.aliqBase)
    rows.push_back({int64_t{a.filial}, int64_t{a.codReduz}, a.regiaofisc ? db::Value(*a.regiaofisc) : db::Value(),
                    18.0});
  if (!rows.empty()) EngineDatabase::Insert("AliqBase", {"Filial", "Cod_Reduz", regionColumn, "Aliquota"}, rows);
  rows.clear();
  for (const auto& [k, p] : c.estproma)
    rows.push_back({int64_t{k[0]}, int64_t{k[1]}, std::string("produto"), PriceValue(p)});
  if (!rows.empty()) EngineDatabase::Insert("Estproma", {"Filial", "Cod_Reduz", "Descricao", "Lista1"}, rows);
  rows.clear();
  for (const auto& [k, p] : c.precoCli)
    rows.push_back({int64_t{k[0]}, int64_t{k[1]}, int64_t{k[2]}, int64_t{k[3]}, PriceValue(p)});
  if (!rows.empty())
    EngineDatabase::Insert("PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}, rows);
}

Contents Tables::Read() {
  Contents c;
  for (const auto& r : Rows("AliqBase", {"Filial", "Cod_Reduz", "Regiaofisc"}))
    c.aliqBase.push_back({IntOf(r[0]), IntOf(r[1]),
                          db::IsNullValue(r[2]) ? std::nullopt : std::optional<std::string>(std::get<std::string>(r[2]))});
  for (const auto& r : Rows("Estproma", {"Filial", "Cod_Reduz", "Lista1"}))
    c.estproma[{IntOf(r[0]), IntOf(r[1])}] = PriceOfValue(r[2]);
  for (const auto& r : Rows("PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}))
    c.precoCli[{IntOf(r[0]), IntOf(r[1]), IntOf(r[2]), IntOf(r[3])}] = PriceOfValue(r[4]);
  return c;
}

Price Tables::Preco(int filial, int codClifor, int codReduz, int formula) {
  const auto row = Find("PrecoCli", {int64_t{filial}, int64_t{codClifor}, int64_t{codReduz}, int64_t{formula}},
                        {"Preco"});
  if (!row) throw std::runtime_error("no such PrecoCli row");
  return PriceOfValue(row->at(0));
}

Price Tables::Lista1(int filial, int codReduz) {
  const auto row = Find("Estproma", {int64_t{filial}, int64_t{codReduz}}, {"Lista1"});
  if (!row) throw std::runtime_error("no such Estproma row");
  return PriceOfValue(row->at(0));
}

std::vector<std::vector<std::string>> Tables::Snapshot(const std::string& table) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : AllRows(table)) {
    std::vector<std::string> row;
    for (const auto& v : r) row.push_back(db::ValueForMessage(v));
    out.push_back(std::move(row));
  }
  return out;
}

namespace {
std::vector<std::string> LockArgs(const std::string& url, const std::string& table, const std::vector<int>& key) {
  std::vector<std::string> args = {BinDir() + "/dbtool", "lock", url, table};
  for (int k : key) args.push_back(std::to_string(k));
  return args;
}
}  // namespace

LockHolder::LockHolder(const std::string& url, const std::string& table, const std::vector<int>& key)
    : HeldChild(LockArgs(url, table, key), "dbtool") {
  if (FirstLine().rfind("locked ", 0) != 0) {
    Release();
    throw std::runtime_error("dbtool did not take the lock: '" + FirstLine() + "'");
  }
}

void ExpectSame(const Contents& got, const Contents& want, const std::string& what) {
  size_t differ = 0;
  for (const auto& [key, price] : want.precoCli) {
    auto it = got.precoCli.find(key);
    differ += it == got.precoCli.end() || it->second != price;
  }
  for (const auto& [key, price] : want.estproma) {
    auto it = got.estproma.find(key);
    differ += it == got.estproma.end() || it->second != price;
  }
  EXPECT_EQ(differ, 0u) << what << ": rows that differ";
  EXPECT_TRUE(got == want) << what;
}

std::unique_ptr<test_support::Spawned> ProgramsInAFolder::Start(const std::string& program,
                                                                std::vector<std::string> args) {
  args.insert(args.begin(), BinDir() + "/" + program);
  return std::make_unique<test_support::Spawned>(args, env, dir.path());
}

ProcessResult ProgramsInAFolder::Run(const std::string& program, std::vector<std::string> args) {
  return Start(program, std::move(args))->Wait();
}

bool ProgramsInAFolder::KilledMidPass(const std::function<bool(test_support::Spawned&)>& underWay) {
  auto p = Start("morvath", {"--platform", "headless", "--press", "OK"});
  if (!underWay(*p)) return false;
  p->Signal(SIGKILL);
  p->Wait();
  return true;
}

ProcessResult ProgramsInAFolder::Morvath(std::vector<std::string> extra) {
  std::vector<std::string> args{"--platform", "headless", "--press", "OK"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Run("morvath", args);
}

}  // namespace reduce_test
