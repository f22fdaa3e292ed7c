// What the benchmarks share: a bare SQLite connection for the hand-written
// SQL runs and the comparisons, the options that choose the database's
// layout, the cached demo database and its fresh copies, and child processes
// timed from fork to exit with their peak resident memory.
#pragma once

#include <sqlite3.h>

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
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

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

// Runs `argv` with `env` added, times it from fork to exit, and returns its
// standard output and peak memory; throws, naming `what`, when it fails.
ChildRun RunChild(const std::string& what, const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace bench
