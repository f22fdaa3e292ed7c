// What the benchmarks share (see bench_support.h).
#include "bench/bench_support.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/rtl/text.h"

namespace fs = std::filesystem;

namespace bench {

std::string Mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

Sqlite::Sqlite(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error(fmt::format("cannot open {}: {}", path, message));
  }
}

Sqlite::~Sqlite() { sqlite3_close(db_); }

void Sqlite::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw std::runtime_error(fmt::format("{}: {}", message, sql));
  }
}

int64_t Sqlite::Number(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(fmt::format("{}: {}", sqlite3_errmsg(db_), sql));
  int64_t v = 0;
  if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

std::string PriceCountSql(const std::string& column) {
  return fmt::format("CAST(round(coalesce({}, 0) * 10000) AS INTEGER)", column);
}

std::string RoundedPriceSql(const std::string& column) {
  return fmt::format("(({} + CASE WHEN coalesce({}, 0) < 0 THEN -50 ELSE 50 END) / 100 * 100) / 10000.0",
                     PriceCountSql(column), column);
}

int64_t BareResaveUpdate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& prices) {
  Sqlite db(path);
  db.Exec("PRAGMA journal_mode=WAL");
  db.Exec("PRAGMA synchronous=NORMAL");
  db.Exec("BEGIN");
  int64_t rows = 0;
  for (const auto& [table, column] : prices) {
    db.Exec(fmt::format("UPDATE {} SET {} = {}", table, column, RoundedPriceSql(column)));
    rows += db.Changes();
  }
  db.Exec("COMMIT");
  return rows;
}

void AddLayoutOptions(CLI::App& app, dbtool::DemoLayout& layout) {
  app.add_option_function<std::string>(
         "--layout",
         [&layout](const std::string& v) {
           layout.order = v == "shuffled" ? dbtool::DemoOrder::kShuffled : dbtool::DemoOrder::kKey;
         },
         "key: rows stored in primary-key order (default); shuffled: the same rows stored in a random order fixed "
         "by the seed")
      ->check(CLI::IsMember({"key", "shuffled"}));
  app.add_option_function<std::string>(
         "--schema",
         [&layout](const std::string& v) {
           layout.schema = v == "wide" ? dbtool::DemoSchema::kWide : dbtool::DemoSchema::kDemo;
         },
         "demo: the demo's narrow tables (default); wide: the wider rows of a working database, with a text "
         "Formula in PrecoCli's key")
      ->check(CLI::IsMember({"demo", "wide"}));
}

void AddRunsOption(CLI::App& app, int& runs) {
  app.add_option("--runs", runs,
                 "run each job N times, in turn and each on a fresh copy, and report its fastest run (default 1)")
      ->check(CLI::PositiveNumber);
}

std::string LayoutText(const dbtool::DemoLayout& layout) {
  return fmt::format("{} order, {} schema", dbtool::DemoOrderName(layout.order),
                     dbtool::DemoSchemaName(layout.schema));
}

std::vector<std::string> Sqlite::Columns(const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT name FROM pragma_table_info(?1)";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(fmt::format("{}: {}", sqlite3_errmsg(db_), sql));
  sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> columns;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  if (columns.empty()) throw std::runtime_error("the database has no table " + table);
  return columns;
}

std::string Sqlite::SameColumns(const std::string& table, const std::string& except, const std::string& a,
                                const std::string& b) {
  std::string same = "1";
  for (const std::string& column : Columns(table))
    if (!rtl::SameText(column, except)) same += fmt::format(" AND {1}.\"{0}\" IS {2}.\"{0}\"", column, a, b);
  return same;
}

fs::path CachedDemoDatabase(const fs::path& dir, const std::string& prefix, const dbtool::DemoSizes& sizes,
                            const dbtool::DemoLayout& layout, int schemaVersion) {
  const fs::path db = dir / fmt::format("{}-s{}-{}-{}.db", prefix, sizes.seed, dbtool::DemoOrderName(layout.order),
                                        dbtool::DemoSchemaName(layout.schema));
  fs::create_directories(db.parent_path());
  const fs::path stamp = db.string() + ".version";
  int version = 0;
  if (std::ifstream in(stamp); in) in >> version;
  if (version == schemaVersion && fs::exists(db)) {
    fmt::print("database: {} (cached)\n", db.string());
    return db;
  }
  fs::remove(stamp);
  fmt::print("database: making {} ...\n", db.string());
  std::fflush(stdout);
  const auto start = Clock::now();
  // Made in a child process: the generator's memory (a shuffled table is held
  // whole) must not stay in this process, whose size every timed child
  // inherits at fork and counts in its peak.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      dbtool::MakeDemo("sqlite:" + db.string(), sizes, true, nullptr, layout);
    } catch (const std::exception& e) {
      fmt::print(stderr, "cannot make {}: {}\n", db.string(), e.what());
      std::fflush(stderr);
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("the database {} could not be made", db.string()));
  fmt::print("database: made in {:.1f} s (not timed)\n", Seconds(Clock::now() - start));
  std::ofstream(stamp) << schemaVersion << "\n";
  return db;
}

fs::path FreshCopy(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal", "-shm", "-lock"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to);
  return to;
}

ChildRun RunChild(const std::string& what, const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::close(pipeFds[1]);
  ChildRun run;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("the {} run failed (status {:#x})", what, status));
  run.peakKiB = usage.ru_maxrss;
  return run;
}

}  // namespace bench
