// Test support for the re-save tool: SQLite databases made directly with
// SQLite's C API, a reader of their prices, and child processes (the
// program itself, and a holder of a record lock) with their output.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace resave_test {

// A folder of its own under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A price as stored: empty for NULL; text for a value that is no number.
struct Stored {
  std::optional<double> number;
  std::string text;  // set when the stored value is text
  bool null() const { return !number && text.empty(); }
};

class Database {
 public:
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  void Exec(const std::string& sql);
  // The first column of each row of `sql`.
  std::vector<Stored> Column(const std::string& sql);
  // Every row of `sql`, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);

  void CreateEstproma();
  void CreatePrecoCli(const char* priceColumn = "Preco");
  // (Filial, Cod_Reduz, Lista1); a NaN price is stored as NULL.
  void InsertEstproma(int filial, int codReduz, std::optional<double> lista1);
  void InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, std::optional<double> preco);
  std::vector<Stored> Lista1();  // in key order
  std::vector<Stored> Preco();   // in key order

 private:
  sqlite3* db_ = nullptr;
};

struct ProcessResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs `argv` with `env` added to this process's environment and
// `input` on its standard input; waits for it.
ProcessResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input = "");

// A child process that holds the record lock of one row until it is told
// to let go (its standard input closes).
class LockHolder {
 public:
  // Locks the row of `table` with primary key `key` in `url`; returns once
  // the lock is held (throws std::runtime_error when the holder failed).
  LockHolder(const std::string& url, const std::string& table, const std::vector<int>& key);
  ~LockHolder();
  void Release();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

// Folder of the test executables and of the programs.
std::string TestsDir();
std::string BinDir();

}  // namespace resave_test
