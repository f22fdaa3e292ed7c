// The reduction benchmark: how much slower is the morvath program, which
// walks AliqBase and lowers each price with an edit, a post and (for every
// customer price) a save-changes call, than what a user would write instead?
// Two peers: a program on SQLite's C API that makes the same changes with the
// same commits, one transaction per customer price (morvath_per_commit,
// beside this one), and a few set-based UPDATE statements.
//
// On one SQLite database made once by dbtool's demo generator (kept between
// runs while its schema version matches), with its rows stored in key order
// or in a random physical order (--layout) and the demo's narrow tables or a
// working database's wide ones (--schema), it runs, each on a copy of its
// own and in a child process of its own, so that its peak resident memory
// (getrusage) is its alone:
//   (a) build/bin/morvath --platform headless --press OK, the real program;
//   (b) the same form and entry sequence inside this program, with the
//       save-changes call timed (-Wl,--wrap), for the cost of one call;
//   (c) morvath_per_commit: the visiting order read first, then per customer
//       price BEGIN, one UPDATE, COMMIT, and the list price by an UPDATE of
//       its own;
//   (d) the same job in set-based SQL: per product the number k of AliqBase
//       rows of region '1' (among products with branch-1 customer prices),
//       then k UPDATEs of its branch-1 prices (one statement per round, for
//       the products with k >= round) and one UPDATE of the matching
//       Estproma rows, each price lowered on its count of ten-thousandths,
//       c × 19 / 20 rounded half to even; one transaction.
// All use WAL with synchronous=NORMAL, the engine's default, or FULL with
// --sync full. Then it checks that the copies ended equal, price by price,
// and prints the times, the ratios to (c) and (d), the cost of one
// save-changes call and the peaks of memory. Exit status 1 when the copies
// differ or a run failed.
#include <fmt/format.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/morvath/lowered_sql.h"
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
// with OK pressed, on the database of `url`; prints "SECONDS SAVES
// SAVESECONDS".
int RunForm(const std::string& url) {
  db::SetAlias("VELMOR", url);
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

// ---- (d): the same job in set-based SQL ----

using bench::CountSql;
using bench::LoweredSql;

// Returns the number of prices written.
int64_t RunSql(const std::string& path, const std::string& sync) {
  Sqlite db(path);
  // The same journal and durability as the layer's SQLite engine.
  db.Exec("PRAGMA journal_mode=WAL");
  db.Exec("PRAGMA synchronous=" + sync);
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
        LoweredSql("Preco"), round));
    rows += db.Changes();
  }
  db.Exec(fmt::format(
      "UPDATE Estproma SET Lista1 = {} WHERE Cod_Reduz IN (SELECT Cod_Reduz FROM Vezes) AND EXISTS (SELECT 1 FROM "
      "AliqBase a WHERE a.Filial = Estproma.Filial AND a.Cod_Reduz = Estproma.Cod_Reduz AND a.Regiaofisc = '1')",
      LoweredSql("Lista1")));
  rows += db.Changes();
  db.Exec("DROP TABLE Vezes");
  db.Exec("COMMIT");
  return rows;
}

// ---- the parent: database, children, comparison ----

// The child runs: "form URL" or "sql PATH SYNC".
int Child(const std::string& mode, const std::string& target, const std::string& sync) {
  try {
    if (mode == "form") return RunForm(target);
    const auto start = Clock::now();
    const int64_t rows = RunSql(target, sync);
    fmt::print("{:.6f} {}\n", Seconds(Clock::now() - start), rows);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "{} run: {}\n", mode, e.what());
    return 1;
  }
}

// The cached database for these sizes and this layout, made when missing or
// of another schema version.
fs::path Database(const fs::path& dir, const dbtool::DemoSizes& sizes, const dbtool::DemoLayout& layout) {
  return bench::CachedDemoDatabase(
      dir, fmt::format("velmor-a{}-e{}-p{}", sizes.aliqBase, sizes.estproma, sizes.precoCli), sizes, layout,
      kSchemaVersion);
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
    const int64_t otherRows = db.Number(fmt::format("SELECT count(*) FROM x.{}", t.name));
    // Matched by key, with every column but the price the same.
    const int64_t matched = db.Number(fmt::format("SELECT count(*) FROM main.{0} s JOIN x.{0} o USING ({1}) WHERE {2}",
                                                  t.name, t.key, db.SameColumns(t.name, t.price, "s", "o")));
    const std::string priceOf = std::string(t.price);
    const int64_t differ = db.Number(fmt::format(
        "SELECT count(*) FROM main.{0} s JOIN x.{0} o USING ({1}) WHERE {2} IS NOT {3}", t.name, t.key,
        CountSql("s." + priceOf), CountSql("o." + priceOf)));
    const int64_t changed = db.Number(fmt::format(
        "SELECT count(*) FROM main.{0} s JOIN m.{0} o USING ({1}) WHERE {2} IS NOT {3}", t.name, t.key,
        CountSql("s." + priceOf), CountSql("o." + priceOf)));
    const bool ok = otherRows == rows && matched == rows && differ == 0;
    equal = equal && ok;
    fmt::print("check {:<9} {:>8} rows, {:>8} prices changed: {}\n", t.name, rows, changed,
               ok ? fmt::format("{} equal to SQL's", name)
                  : fmt::format("{} DIFFERS from SQL's ({} rows, {} matched by key with their other columns, {} "
                                "prices differ)",
                                name, otherRows, matched, differ));
  }
  return equal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], argv[4]);

  CLI::App app(
      "Times the morvath program's reduction pass against the same job on SQLite with a transaction per customer "
      "price, and against set-based SQL UPDATEs.",
      "bench_morvath");
  dbtool::DemoSizes sizes;
  sizes.estproma = 200'000;
  sizes.precoCli = 600'000;
  std::optional<int64_t> aliqBase;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path dir = self.parent_path() / "data";
  fs::path program = fs::path(VELMOR_BIN_DIR) / "morvath";
  fs::path peer = self.parent_path() / "morvath_per_commit";
  std::string sync = "normal";
  bool keep = false;
  dbtool::DemoLayout layout;
  app.add_option("--aliqbase", aliqBase, "AliqBase rows (default: as many as Estproma)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--estproma", sizes.estproma, "Estproma rows (default 200000)")->check(CLI::NonNegativeNumber);
  app.add_option("--precocli", sizes.precoCli, "PrecoCli rows (default 600000)")->check(CLI::NonNegativeNumber);
  app.add_option("--seed", sizes.seed, "seed of the demo data and of the shuffled layout (default 1)");
  int runs = 1;
  bench::AddLayoutOptions(app, layout);
  bench::AddRunsOption(app, runs);
  app.add_option("--sync", sync, "durability of every run: normal (WAL, synchronous=NORMAL, default) or full")
      ->check(CLI::IsMember({"normal", "full"}));
  app.add_option("--dir", dir, "folder of the cached database and the copies (default: data/ beside the program)");
  app.add_option("--program", program, "the morvath program to time (default: the one of this build)");
  app.add_option("--peer", peer, "the per-commit program to time (default: the one beside this program)");
  app.add_flag("--keep", keep, "keep the worked copies");
  CLI11_PARSE(app, argc, argv);
  sizes.aliqBase = aliqBase.value_or(sizes.estproma);
  const std::string urlOptions = sync == "full" ? "?sync=full" : "";

  try {
    const fs::path master = Database(dir, sizes, layout);
    const fs::path programDb = dir / "run-program.db";
    const fs::path formDb = dir / "run-form.db";
    const fs::path sqlDb = dir / "run-sql.db";
    const fs::path perCommitDb = dir / "run-per-commit.db";
    Run prog, form, perCommit, sql;
    for (int round = 1; round <= runs; ++round) {
      const std::string of = runs > 1 ? fmt::format(" (run {} of {})", round, runs) : "";
      fmt::print("running: {}{} ...\n", program.string(), of);
      FreshCopy(master, programDb);
      bench::KeepFastest(prog,
                         RunChild("program", {program.string(), "--platform", "headless", "--press", "OK"},
                                  {{"DBALIAS_VELMOR", "sqlite:" + programDb.string() + urlOptions}, {"DISPLAY", ""}}),
                         round);
      fmt::print("running: the form in process, save-changes timed{} ...\n", of);
      FreshCopy(master, formDb);
      bench::KeepFastest(
          form, RunChild("form", {self.string(), "--child", "form", "sqlite:" + formDb.string() + urlOptions, sync}, {}),
          round);
      fmt::print("running: {}{} ...\n", peer.string(), of);
      FreshCopy(master, perCommitDb);
      bench::KeepFastest(perCommit, RunChild("per-commit", {peer.string(), perCommitDb.string(), "--sync", sync}, {}),
                         round);
      fmt::print("running: set-based SQL{} ...\n", of);
      FreshCopy(master, sqlDb);
      bench::KeepFastest(sql, RunChild("sql", {self.string(), "--child", "sql", sqlDb.string(), sync}, {}), round);
    }

    double formSeconds = 0, saveSeconds = 0, sqlSeconds = 0, peerSeconds = 0;
    long long saves = 0, sqlRows = 0, peerPrices = 0, peerLists = 0, peerCommits = 0;
    // The pass prints its summary before the child's own result line.
    const std::string formResult = form.output.substr(form.output.rfind('\n', form.output.size() - 2) + 1);
    if (std::sscanf(formResult.c_str(), "%lf %lld %lf", &formSeconds, &saves, &saveSeconds) != 3 ||
        std::sscanf(sql.output.c_str(), "%lf %lld", &sqlSeconds, &sqlRows) != 2 ||
        std::sscanf(perCommit.output.c_str(), "lowered %lld customer prices and %lld list prices with %lld commits in %lf",
                    &peerPrices, &peerLists, &peerCommits, &peerSeconds) != 4)
      throw std::runtime_error("a run printed no result: " + form.output + " / " + sql.output + " / " +
                               perCommit.output);

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    fmt::print("\n{} AliqBase, {} Estproma, {} PrecoCli rows ({}), SQLite (WAL, synchronous={}){}\n",
               sizes.aliqBase, sizes.estproma, sizes.precoCli, bench::LayoutText(layout),
               sync == "full" ? "FULL" : "NORMAL", runs > 1 ? fmt::format(", fastest of {} runs", runs) : "");
    fmt::print("{:<36} {:>10} {:>12}\n", "", "time", "peak RSS");
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "morvath --platform headless", prog.seconds, Mib(prog.peakKiB));
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "  the same form in process (pass)", formSeconds, Mib(form.peakKiB));
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "morvath_per_commit (C API)", perCommit.seconds,
               Mib(perCommit.peakKiB));
    fmt::print("{:<36} {:>8.2f} s {:>12}\n", "set-based SQL UPDATE", sql.seconds, Mib(sql.peakKiB));
    fmt::print("{:<36} {:>10.2f}\n", "ratio (morvath / per-commit)", ratio(prog.seconds, perCommit.seconds));
    fmt::print("{:<36} {:>10.2f}\n", "ratio (pass / per-commit)", ratio(formSeconds, perCommit.seconds));
    fmt::print("{:<36} {:>10.2f}\n", "ratio (morvath / set-based SQL)", ratio(prog.seconds, sql.seconds));
    fmt::print("{:<36} {:>10} ({:.1f} % of the pass)\n", "save-changes calls", saves,
               formSeconds > 0 ? 100.0 * saveSeconds / formSeconds : 0.0);
    fmt::print("{:<36} {:>8.2f} µs\n", "one save-changes call, on average",
               saves > 0 ? 1e6 * saveSeconds / static_cast<double>(saves) : 0.0);
    fmt::print("{:<36} {:>10} customer + {} list prices, {} commits\n", "per-commit program", peerPrices, peerLists,
               peerCommits);
    fmt::print("{:<36} {:>10}\n\n", "prices written by set-based SQL", sqlRows);

    // Every copy is compared, also after one that differs.
    bool equal = Compare(sqlDb, programDb, "morvath", master);
    equal = Compare(sqlDb, formDb, "in-process", master) && equal;
    equal = Compare(sqlDb, perCommitDb, "per-commit", master) && equal;
    if (peerPrices + peerLists != sqlRows) {
      fmt::print("the per-commit program changed {} prices, set-based SQL {}\n", peerPrices + peerLists, sqlRows);
      equal = false;
    }
    fmt::print("result: the databases {}\n", equal ? "end equal" : "DIFFER");
    if (!keep)
      for (const auto& p : {programDb, formDb, sqlDb, perCommitDb})
        for (const char* suffix : {"", "-wal", "-shm", "-lock"}) fs::remove(p.string() + suffix);
    return equal ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_morvath: {}\n", e.what());
    return 1;
  }
}
