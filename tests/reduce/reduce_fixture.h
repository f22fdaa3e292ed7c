// Test support for the price reduction tool: SQLite databases of AliqBase,
// Estproma and PrecoCli made directly with SQLite's C API, their prices read
// back as counts of ten-thousandths, a model of what one reduction pass makes
// of them (written from the tool's rules, not from its code), and child
// processes: the program itself, and dbtool holding a record lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/engine_tables.h"
#include "tests/support/fixture_support.h"

namespace reduce_test {

using test_support::BinDir;
using test_support::ProcessResult;
using test_support::Run;

// A folder of its own under $TMPDIR, removed with everything in it.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("reduce-test") {}
};

// A price as a count of ten-thousandths; nullopt for NULL.
using Price = std::optional<int64_t>;
using EstpromaKey = std::array<int, 2>;   // Filial, Cod_Reduz
using PrecoCliKey = std::array<int, 4>;   // Filial, Cod_Clifor, Cod_Reduz, Formula
struct AliqBaseRow {
  int filial, codReduz;
  std::optional<std::string> regiaofisc;   // nullopt: NULL
  friend bool operator==(const AliqBaseRow&, const AliqBaseRow&) = default;
};

// The three tables' contents, prices by key.
struct Contents {
  std::vector<AliqBaseRow> aliqBase;   // in key order
  std::map<EstpromaKey, Price> estproma;
  std::map<PrecoCliKey, Price> precoCli;
  friend bool operator==(const Contents&, const Contents&) = default;
};

// c × 19 / 20 rounded half to even, worked out on 128-bit integers.
int64_t Lowered(int64_t count);
// What one whole pass makes of `before`: for each AliqBase row in key order
// whose region is exactly "1" and whose product has branch-1 customer
// prices, each of those prices is lowered, then the Estproma row of the
// row's Filial and Cod_Reduz (when there is one). NULL stays NULL.
Contents AfterPass(Contents before);
// A branch-1 customer price of a region-1 product of branch 3, the last in
// key order: one the pass reaches late (Cod_Reduz 0: there is none).
PrecoCliKey LatePrecoCli(const Contents& before);

class Database : public test_support::SqliteDatabase {
 public:
  using SqliteDatabase::SqliteDatabase;

  // The tables as the tool expects them, each with its primary key; a name
  // may be given to make a column the tool does not find.
  void CreateAliqBase(const char* regionColumn = "Regiaofisc", const char* regionType = "VARCHAR(4)");
  void CreateEstproma();
  void CreatePrecoCli();
  void CreateTables();
  void InsertAliqBase(int filial, int codReduz, std::optional<std::string> regiaofisc);
  void InsertEstproma(int filial, int codReduz, Price lista1);
  void InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, Price preco);
  // Writes `contents` into the (existing, empty) tables in one transaction.
  void Insert(const Contents& contents);

  Contents Read();
  Price Lista1(int filial, int codReduz);
  Price Preco(int filial, int codClifor, int codReduz, int formula);

 private:
  Price PriceOf(const std::string& sql);
};

// The same tables on any engine, made, filled and read back through the
// engine interface.
class Tables : public test_support::EngineDatabase {
 public:
  using EngineDatabase::EngineDatabase;
  // The region column (named `regionColumn`) is text of four characters.
  void CreateAliqBase(const char* regionColumn = "Regiaofisc");
  // Estproma keyed on (Filial, Cod_Reduz), or on `key` when given.
  void CreateEstproma(std::vector<std::string> key = {"Filial", "Cod_Reduz"});
  void CreatePrecoCli();
  void CreateTables();
  // Writes `contents` into the (existing, empty) tables; AliqBase's region
  // goes into `regionColumn`.
  void Insert(const Contents& contents, const char* regionColumn = "Regiaofisc");
  Contents Read();
  Price Preco(int filial, int codClifor, int codReduz, int formula);
  Price Lista1(int filial, int codReduz);
  // Every row of `table` in key order, each value as messages show it.
  std::vector<std::vector<std::string>> Snapshot(const std::string& table);
};

// Compares two databases' prices row by row; the count of rows that differ
// makes a failure legible.
void ExpectSame(const Contents& got, const Contents& want, const std::string& what);

// For fixtures that run the programs as children: each in `dir`, with `env`
// added to its environment (no window system, unless a fixture adds one).
class ProgramsInAFolder {
 protected:
  TempDir dir;
  std::map<std::string, std::string> env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

  // `program` of this build (morvath, dbtool), started or run to its end.
  std::unique_ptr<test_support::Spawned> Start(const std::string& program, std::vector<std::string> args);
  ProcessResult Run(const std::string& program, std::vector<std::string> args);
  // morvath headless with OK pressed, and `extra` options.
  ProcessResult Morvath(std::vector<std::string> extra = {});
  // Starts morvath headless with OK pressed and kills it (SIGKILL) once
  // `underWay` says it has committed part of its pass; false when it ended
  // before that.
  bool KilledMidPass(const std::function<bool(test_support::Spawned&)>& underWay);
};

// `dbtool lock`, a second process holding the record lock of one row until
// it is told to let go.
class LockHolder : public test_support::HeldChild {
 public:
  // Returns once the lock is held; throws std::runtime_error when dbtool
  // could not take it.
  LockHolder(const std::string& url, const std::string& table, const std::vector<int>& key);
};

}  // namespace reduce_test
