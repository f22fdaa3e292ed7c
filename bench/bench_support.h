// What the benchmarks share: a bare SQLite connection for the hand-written
// SQL runs and the comparisons, the options that choose the database's
// layout, the cached demo database and its fresh copies, and child processes
// timed from fork to exit with their peak resident memory.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/dbtool/demo.h"

namespace CLI {
class App;
}

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A kibibyte count as "12.3 MiB".
std::string Mib(long kib);

// An existing SQLite file opened for reading and writing; errors throw
// std::runtime_error with SQLite's message and the statement.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void Exec(const std::string& sql);
  // The first column of the first row of `sql` as an integer; 0 when none.
  int64_t Number(const std::string& sql);
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // The columns of `table` of the main database, in order; throws when it
  // has none (no such table).
  std::vector<std::string> Columns(const std::string& table);
  // Every column of `table` but `except`, as "a.\"C\" IS b.\"C\" AND ...",
  // for comparing the rows of table aliases `a` and `b`; "1" when none.
  std::string SameColumns(const std::string& table, const std::string& except, const std::string& a,
                          const std::string& b);
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The SQL of a price column's count of ten-thousandths, as the layer reads
// a currency field (NULL as 0).
std::string PriceCountSql(const std::string& column);
// The SQL of the re-save's rounding of `column` on that count: the third
// decimal 5 or more raises the second; negative prices as their magnitude,
// with the sign kept.
std::string RoundedPriceSql(const std::string& column);
// What a user would write instead of the re-save pass: on the SQLite
// database at `path`, with the layer's journal and durability (WAL,
// synchronous=NORMAL), one transaction of an UPDATE of every row of each
// (table, price column), setting the price to RoundedPriceSql. Returns the
// rows updated; throws as Sqlite does.
int64_t BareResaveUpdate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& prices);

// Adds --layout key|shuffled and --schema demo|wide to `app`, filling
// `layout` when parsed.
void AddLayoutOptions(CLI::App& app, dbtool::DemoLayout& layout);

// "key, demo schema" and the like, for the heading of a run.
std::string LayoutText(const dbtool::DemoLayout& layout);

// The demo database for these sizes and this layout in folder `dir`, under a
// name that holds both, made by dbtool's generator when missing or stamped
// with a schema version other than `schemaVersion`; the making is reported
// on standard output and not timed. `prefix` starts the file's name.
std::filesystem::path CachedDemoDatabase(const std::filesystem::path& dir, const std::string& prefix,
                                         const dbtool::DemoSizes& sizes, const dbtool::DemoLayout& layout,
                                         int schemaVersion);

// `to` made anew as a copy of `from`, without the SQLite side files of an
// earlier run.
std::filesystem::path FreshCopy(const std::filesystem::path& from, const std::filesystem::path& to);

struct ChildRun {
  double seconds = 0;
  long peakKiB = 0;
  std::string output;   // what the child printed
};

// Keeps in `best` the faster of `best` and `run` (`run` alone in round 1),
// with the higher of their peaks: repeated runs report their fastest time,
// the one least disturbed by other work on the machine.
template <class R>
void KeepFastest(R& best, const R& run, int round) {
  const long peak = round == 1 ? run.peakKiB : std::max(best.peakKiB, run.peakKiB);
  if (round == 1 || run.seconds < best.seconds) best = run;
  best.peakKiB = peak;
}

// Adds --runs N to `app`: how many times each job runs.
void AddRunsOption(CLI::App& app, int& runs);

// Runs `argv` with `env` added, times it from fork to exit, and returns its
// standard output and peak memory; throws, naming `what`, when it fails.
ChildRun RunChild(const std::string& what, const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace bench
