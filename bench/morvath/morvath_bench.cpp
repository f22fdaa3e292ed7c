// The reduction benchmark: how much slower is the morvath program, which
// walks AliqBase and lowers each price with an edit, a post and (for every
// customer price) a save-changes call, than what a user would write instead,
// a few bare SQL UPDATE statements?
//
// On one SQLite database made once by dbtool's demo generator (kept between
// runs while its schema version matches) it runs, each on a copy of its own
// and in a child process of its own, so that its peak resident memory
// (getrusage) is its alone:
//   (a) build/bin/morvath --platform headless --press OK, the real program;
//   (b) the same form and entry sequence inside this program, with the
//       save-changes call timed (-Wl,--wrap), for the cost of one call;
//   (c) the same job in SQL: per product the number k of AliqBase rows of
//       region '1' (among products with branch-1 customer prices), then k
//       UPDATEs of its branch-1 prices (one statement per round, for the
//       products with k >= round) and one UPDATE of the matching Estproma
//       rows, each price lowered on its count of ten-thousandths, c × 19 / 20
//       rounded half to even; one transaction;
//   (d) the same job in SQL with the program's durability: the AliqBase rows
//       of region '1' walked in key order, and for each of them every
//       branch-1 price of its product lowered by an UPDATE of its own, each
//       its own transaction, then its Estproma row by another. This is the
//       floor that committing every customer price at once puts under (a).
// All use WAL with synchronous=NORMAL, the engine's default. Then it checks
// that the copies ended equal and prints the times, the ratios (a) / (c) and
// (a) / (d), the cost of one save-changes call and the peaks of memory. Exit
// status 1 when the copies differ or a run failed.
#include <fmt/format.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "reduce/uMorvath.h"
#include "tools/dbtool/demo.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::FreshCopy;
using bench::Mib;
using bench::RunChild;
using bench::Seconds;
using bench::Sqlite;
using Run = bench::ChildRun;

namespace {

// Bump when the demo tables or their data change, so that cached databases
// are made anew.
constexpr int kSchemaVersion = 1;

// ---- (b): the save-changes calls of the in-process run ----

int64_t saveCalls = 0;
Clock::duration saveTime{};

}  // namespace

extern "C" int __real__ZN2db11SaveChangesEPv(void* handle);
extern "C" int __wrap__ZN2db11SaveChangesEPv(void* handle) {
  const auto start = Clock::now();
  const int rc = __real__ZN2db11SaveChangesEPv(handle);
  saveTime += Clock::now() - start;
  ++saveCalls;
  return rc;
}

namespace {

// The form and entry sequence of reduce/Morvath.cpp, on the headless backend
// with OK pressed; prints "SECONDS SAVES SAVESECONDS".
int RunForm(const std::string& path) {
  db::SetAlias("VELMOR", "sqlite:" + path);
  ui::RegisterControlClasses();
  ui::RegisterDataControlClasses();
  db::RegisterDataClasses();
  ui::Application->SetProgramName("morvath");
  ui::PlatformOptions options;
  options.platform = "headless";
  options.presses = {"OK"};
  ui::Application->Initialize(options);
  const auto start = Clock::now();
  ui::Application->CreateForm(Form1);
  ui::Application->Run();
  const double seconds = Seconds(Clock::now() - start);
  if (ui::Application->ExitCode() != 0) return 1;
  fmt::print("{:.6f} {} {:.6f}\n", seconds, saveCalls, Seconds(saveTime));
  return 0;
}

// ---- (c): the same job in bare SQL ----

// The price's count of ten-thousandths, as the layer reads a currency field.
std::string Count(const std::string& column) { return fmt::format("CAST(round({} * 10000) AS INTEGER)", column); }

// The price lowered by 5 per cent: t = 19c, q = floor(t / 20), r = t - 20q,
// and q + 1 when r > 10 or r = 10 with q odd. NULL stays NULL.
std::string Lowered(const std::string& column) {
  const std::string t = fmt::format("({} * 19)", Count(column));
  const std::string q = fmt::format("({0} / 20 - ({0} % 20 < 0))", t);
  const std::string r = fmt::format("({} - 20 * {})", t, q);
  return fmt::format("(({0} + ({1} > 10 OR ({1} = 10 AND {0} % 2 <> 0))) / 10000.0)", q, r);
}

// Returns the number of prices written.
int64_t RunSql(const std::string& path) {
  Sqlite db(path);
  // The same journal and durability as the layer's SQLite engine.
  db.Exec("PRAGMA journal_mode=WAL");
  db.Exec("PRAGMA synchronous=NORMAL");
  db.Exec("BEGIN");
  db.Exec(
      "CREATE TEMP TABLE Vezes AS SELECT a.Cod_Reduz, count(*) AS n FROM AliqBase a "
      "WHERE a.Regiaofisc = '1' AND EXISTS (SELECT 1 FROM PrecoCli p WHERE p.Filial = 1 AND p.Cod_Reduz = "
      "a.Cod_Reduz) GROUP BY a.Cod_Reduz");
  const int64_t rounds = db.Number("SELECT coalesce(max(n), 0) FROM Vezes");
  int64_t rows = 0;
  for (int64_t round = 1; round <= rounds; ++round) {
    db.Exec(fmt::format(
        "UPDATE PrecoCli SET Preco = {} WHERE Filial = 1 AND Cod_Reduz IN (SELECT Cod_Reduz FROM Vezes WHERE n >= {})",
        Lowered("Preco"), round));
    rows += db.Changes();
  }
  db.Exec(fmt::format(
      "UPDATE Estproma SET Lista1 = {} WHERE Cod_Reduz IN (SELECT Cod_Reduz FROM Vezes) AND EXISTS (SELECT 1 FROM "
      "AliqBase a WHERE a.Filial = Estproma.Filial AND a.Cod_Reduz = Estproma.Cod_Reduz AND a.Regiaofisc = '1')",
      Lowered("Lista1")));
  rows += db.Changes();
  db.Exec("DROP TABLE Vezes");
  db.Exec("COMMIT");
  return rows;
}

// A prepared statement that finalizes itself, for (d).
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("{}: {}", sqlite3_errmsg(db), sql));
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return st_; }
  // Steps to the end; throws on an error.
  void Run() {
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Returns the number of prices written.
int64_t RunSqlPerPrice(const std::string& path) {
  Sqlite connection(path);
  // Durability is a setting of the connection: the same as the layer's.
  connection.Exec("PRAGMA journal_mode=WAL");
  connection.Exec("PRAGMA synchronous=NORMAL");
  sqlite3* db = connection.Handle();
  // Read first: a statement still stepping would hold every write's commit.
  std::vector<std::pair<int64_t, int64_t>> rows;
  {
    Stmt aliq(db, "SELECT Filial, Cod_Reduz FROM AliqBase WHERE Regiaofisc = '1' ORDER BY Filial, Cod_Reduz");
    while (sqlite3_step(aliq.get()) == SQLITE_ROW)
      rows.emplace_back(sqlite3_column_int64(aliq.get(), 0), sqlite3_column_int64(aliq.get(), 1));
  }
  Stmt prices(db, "SELECT rowid FROM PrecoCli WHERE Filial = 1 AND Cod_Reduz = ?1");
  Stmt lowerPrice(db, fmt::format("UPDATE PrecoCli SET Preco = {} WHERE rowid = ?1", Lowered("Preco")));
  Stmt lowerList(db, fmt::format("UPDATE Estproma SET Lista1 = {} WHERE Filial = ?1 AND Cod_Reduz = ?2",
                                 Lowered("Lista1")));
  int64_t written = 0;
  std::vector<int64_t> rowids;
  for (const auto& [filial, product] : rows) {
    rowids.clear();
    sqlite3_bind_int64(prices.get(), 1, product);
    while (sqlite3_step(prices.get()) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(prices.get(), 0));
    sqlite3_reset(prices.get());
    if (rowids.empty()) continue;
    for (int64_t rowid : rowids) {
      sqlite3_bind_int64(lowerPrice.get(), 1, rowid);
      lowerPrice.Run();
      ++written;
    }
    sqlite3_bind_int64(lowerList.get(), 1, filial);
    sqlite3_bind_int64(lowerList.get(), 2, product);
    lowerList.Run();
    written += sqlite3_changes64(db);
  }
  return written;
}

// ---- the parent: database, children, comparison ----

int Child(const std::string& mode, const std::string& path) {
  try {
    if (mode == "form") return RunForm(path);
    const auto start = Clock::now();
    const int64_t rows = mode == "sql" ? RunSql(path) : RunSqlPerPrice(path);
    fmt::print("{:.6f} {}\n", Seconds(Clock::now() - start), rows);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "{} run: {}\n", mode, e.what());
    return 1;
  }
}

// The cached database for these sizes, made when missing or of another
// schema version.
fs::path Database(const fs::path& dir, const dbtool::DemoSizes& sizes) {
  return bench::CachedDemoDatabase(dir / fmt::format("velmor-a{}-e{}-p{}-s{}.db", sizes.aliqBase, sizes.estproma,
                                                     sizes.precoCli, sizes.seed),
                                   sizes, kSchemaVersion);
}

// Compares the prices of `other` with those of `sqlDb` by key, as counts;
// prints what it finds and returns whether they are all equal.
bool Compare(const fs::path& sqlDb, const fs::path& other, const std::string& name, const fs::path& master) {
  Sqlite db(sqlDb.string());
  // Our own paths, made by us: no quote in them.
  db.Exec(fmt::format("ATTACH '{}' AS x", other.string()));
  db.Exec(fmt::format("ATTACH '{}' AS m", master.string()));
  struct Table {
    const char* name;
    const char* key;
    const char* price;
  };
  const Table tables[] = {
      {"Estproma", "Filial, Cod_Reduz", "Lista1"},
      {"PrecoCli", "Filial, Cod_Clifor, Cod_Reduz, Formula", "Preco"},
  };
  bool equal = true;
  for (const auto& t : tables) {
    const int64_t rows = db.Number(fmt::format("SELECT count(*) FROM main.{}", t.name));
    const int64_t matched =
        db.Number(fmt::format("SELECT count(*) FROM main.{0} s JOIN x.{0} o USING ({1})", t.name, t.key));
    const std::string priceOf = std::string(t.price);
    const int64_t differ = db.Number(fmt::format(
        "SELECT count(*) FROM main.{0} s JOIN x.{0} o USING ({1}) WHERE {2} IS NOT {3}", t.name, t.key,
        Count("s." + priceOf), Count("o." + priceOf)));
    const int64_t changed = db.Number(fmt::format(
        "SELECT count(*) FROM main.{0} s JOIN m.{0} o USING ({1}) WHERE {2} IS NOT {3}", t.name, t.key,
        Count("s." + priceOf), Count("o." + priceOf)));
    const bool ok = matched == rows && differ == 0;
    equal = equal && ok;
    fmt::print("check {:<9} {:>8} rows, {:>8} prices changed: {} equal to SQL's{}\n", t.name, rows, changed, name,
               ok ? "" : fmt::format(" NOT ({} matched by key, {} differ)", matched, differ));
  }
  return equal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);

  CLI::App app("Times the morvath program's reduction pass against bare SQL UPDATEs on SQLite.", "bench_morvath");
  dbtool::DemoSizes sizes;
  sizes.aliqBase = 100'000;
  sizes.estproma = 100'000;
  sizes.precoCli = 500'000;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path dir = self.parent_path() / "data";
  fs::path program = fs::path(VELMOR_BIN_DIR) / "morvath";
  bool keep = false;
  app.add_option("--aliqbase", sizes.aliqBase, "AliqBase rows (default 100000)")->check(CLI::NonNegativeNumber);
  app.add_option("--estproma", sizes.estproma, "Estproma rows (default 100000)")->check(CLI::NonNegativeNumber);
  app.add_option("--precocli", sizes.precoCli, "PrecoCli rows (default 500000)")->check(CLI::NonNegativeNumber);
  app.add_option("--seed", sizes.seed, "seed of the demo data (default 1)");
  app.add_option("--dir", dir, "folder of the cached database and the copies (default: data/ beside the program)");
  app.add_option("--program", program, "the morvath program to time (default: the one of this build)");
  app.add_flag("--keep", keep, "keep the worked copies");
  CLI11_PARSE(app, argc, argv);

  try {
    const fs::path master = Database(dir, sizes);
    const fs::path programDb = FreshCopy(master, dir / "run-program.db");
    const fs::path formDb = FreshCopy(master, dir / "run-form.db");
    const fs::path sqlDb = FreshCopy(master, dir / "run-sql.db");
    const fs::path perPriceDb = FreshCopy(master, dir / "run-sql-per-price.db");

    fmt::print("running: {} ...\n", program.string());
    const Run prog = RunChild("program", {program.string(), "--platform", "headless", "--press", "OK"},
                              {{"DBALIAS_VELMOR", "sqlite:" + programDb.string()}, {"DISPLAY", ""}});
    fmt::print("running: the form in process, save-changes timed ...\n");
    const Run form = RunChild("form", {self.string(), "--child", "form", formDb.string()}, {});
    fmt::print("running: bare SQL ...\n");
    const Run sql = RunChild("sql", {self.string(), "--child", "sql", sqlDb.string()}, {});
    fmt::print("running: SQL, one transaction per customer price ...\n");
    const Run perPrice = RunChild("per-price", {self.string(), "--child", "per-price", perPriceDb.string()}, {});

    double formSeconds = 0, saveSeconds = 0, sqlSeconds = 0;
    long long saves = 0, sqlRows = 0;
    if (std::sscanf(form.output.c_str(), "%lf %lld %lf", &formSeconds, &saves, &saveSeconds) != 3 ||
        std::sscanf(sql.output.c_str(), "%lf %lld", &sqlSeconds, &sqlRows) != 2)
      throw std::runtime_error("a run printed no result: " + form.output + " / " + sql.output);

    fmt::print("\n{} AliqBase, {} Estproma, {} PrecoCli rows, SQLite (WAL, synchronous=NORMAL)\n", sizes.aliqBase,
               sizes.estproma, sizes.precoCli);
    fmt::print("{:<36} {:>10} {:>12}\n", "", "time", "peak RSS");
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "morvath --platform headless", prog.seconds, Mib(prog.peakKiB));
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "  the same form in process (pass)", formSeconds, Mib(form.peakKiB));
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "bare SQL UPDATE", sql.seconds, Mib(sql.peakKiB));
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "SQL, a transaction per price", perPrice.seconds,
               Mib(perPrice.peakKiB));
    fmt::print("{:<36} {:>10.2f}\n", "ratio (morvath / SQL)", sql.seconds > 0 ? prog.seconds / sql.seconds : 0.0);
    fmt::print("{:<36} {:>10.2f}\n", "ratio (morvath / SQL per price)",
               perPrice.seconds > 0 ? prog.seconds / perPrice.seconds : 0.0);
    fmt::print("{:<36} {:>10} ({:.1f} % of the pass)\n", "save-changes calls", saves,
               formSeconds > 0 ? 100.0 * saveSeconds / formSeconds : 0.0);
    fmt::print("{:<36} {:>8.2f} µs\n", "one save-changes call, on average",
               saves > 0 ? 1e6 * saveSeconds / static_cast<double>(saves) : 0.0);
    fmt::print("{:<36} {:>10}\n\n", "prices written by SQL", sqlRows);

    const bool equal = Compare(sqlDb, programDb, "morvath", master) &&
                       Compare(sqlDb, formDb, "in-process", master) &&
                       Compare(sqlDb, perPriceDb, "per-price SQL", master);
    fmt::print("result: the databases {}\n", equal ? "end equal" : "DIFFER");
    if (!keep)
      for (const auto& p : {programDb, formDb, sqlDb, perPriceDb})
        for (const char* suffix : {"", "-wal", "-shm", "-lock"}) fs::remove(p.string() + suffix);
    return equal ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_morvath: {}\n", e.what());
    return 1;
  }
}
