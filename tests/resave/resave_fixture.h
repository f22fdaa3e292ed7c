// Test support for the re-save tool: SQLite databases made directly with
// SQLite's C API, a reader of their prices, and child processes (the
// program itself, and a holder of a record lock) with their output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/engine_tables.h"
#include "tests/support/fixture_support.h"

namespace resave_test {

using test_support::BinDir;
using test_support::ProcessResult;
using test_support::Run;
using test_support::TestsDir;

// A folder of its own under $TMPDIR, removed with everything in it.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("resave-test") {}
};

// A price as stored: empty for NULL; text for a value that is no number.
struct Stored {
  std::optional<double> number;
  std::string text;  // set when the stored value is text
  bool null() const { return !number && text.empty(); }
};

class Database : public test_support::SqliteDatabase {
 public:
  using SqliteDatabase::SqliteDatabase;
  // The first column of each row of `sql`.
  std::vector<Stored> Column(const std::string& sql);

  void CreateEstproma();
  void CreatePrecoCli(const char* priceColumn = "Preco");
  // (Filial, Cod_Reduz, Lista1); a NaN price is stored as NULL.
  void InsertEstproma(int filial, int codReduz, std::optional<double> lista1);
  void InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, std::optional<double> preco);
  std::vector<Stored> Lista1();  // in key order
  std::vector<Stored> Preco();   // in key order
};

// The same tables on any engine, made, filled and read back through the
// engine interface (a NULL price stays NULL).
class Tables : public test_support::EngineDatabase {
 public:
  using EngineDatabase::EngineDatabase;
  void CreateEstproma();
  void CreatePrecoCli(const char* priceColumn = "Preco");
  void InsertEstproma(int filial, int codReduz, std::optional<double> lista1);
  void InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, std::optional<double> preco);
  std::vector<Stored> Lista1();  // in key order
  std::vector<Stored> Preco();   // in key order
  Stored Lista1Of(int filial, int codReduz);
};

// A child process that holds the record lock of one row until it is told
// to let go (its standard input closes).
class LockHolder : public test_support::HeldChild {
 public:
  // Locks the row of `table` with primary key `key` in `url`; returns once
  // the lock is held (throws std::runtime_error when the holder failed).
  LockHolder(const std::string& url, const std::string& table, const std::vector<int>& key);
};

}  // namespace resave_test
