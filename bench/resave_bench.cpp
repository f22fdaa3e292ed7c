// The re-save benchmark: how much slower is the walk-edit-post pass of the
// data-access layer than what a user would write instead, a bare SQL UPDATE?
//
// On one SQLite database of Estproma and PrecoCli rows (made once by dbtool's
// demo generator and kept between runs while its schema version matches),
// stored in key order or in a random physical order (--layout) and with the
// demo's narrow tables or a working database's wide ones (--schema), it
// times on three copies of it:
//   (a) the re-save pass through the layer: for each table, Open,
//       RecordCount, then per record RecNo, Edit, AsCurrency, Arredonda(2),
//       SetAsCurrency, Post, Next; SaveChanges, Close;
//   (b) the same job as two UPDATE statements in one transaction, computing
//       the rounding on the price's count of ten-thousandths,
//   (c) the whole quendra program, headless, pressing OK, from start to exit,
// each in a child process of its own so that its peak resident memory
// (getrusage) is its alone. Then it checks that the copies ended equal and
// prints the times, the ratios to (b) and the peaks. Exit status 1 when the
// copies differ.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/resave_pass.h"
#include "platform/db/field.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "shared/helpers.h"
#include "tools/dbtool/demo.h"

namespace fs = std::filesystem;
using bench::FreshCopy;
using bench::Mib;
using bench::Sqlite;

namespace {

// Bump when the demo tables or their data change, so that cached databases
// are made anew.
constexpr int kSchemaVersion = 1;


int64_t RunLayer(const std::string& path) {
  db::SetAlias("VELMOR", "sqlite:" + path);
  db::TTable table(nullptr);
  table.SetDatabaseName("VELMOR");
  int64_t rows = bench::ResaveTable(table, "Estproma", "Lista1");
  rows += bench::ResaveTable(table, "PrecoCli", "Preco");
  db::CloseAll();
  return rows;
}

// ---- (b) the same job in bare SQL ----

using bench::PriceCountSql;

int64_t RunSql(const std::string& path) {
  return bench::BareResaveUpdate(path, {{"Estproma", "Lista1"}, {"PrecoCli", "Preco"}});
}

// ---- the parent: database, children, comparison ----

struct Run {
  double seconds = 0;
  int64_t rows = 0;
  long peakKiB = 0;
};

// Runs the re-save program itself on `db`, headless, pressing OK, as a
// script would; times it from start to exit.
Run RunProgram(const fs::path& db) {
  const bench::ChildRun child = bench::RunChild("quendra", {VELMOR_BIN_DIR "/quendra", "--platform", "headless", "--press", "OK"},
                                                {{"DBALIAS_VELMOR", "sqlite:" + db.string()}});
  Run run;
  run.seconds = child.seconds;
  run.peakKiB = child.peakKiB;
  return run;
}

// Runs this program again as `--child MODE PATH`; the child prints
// "SECONDS ROWS" on its standard output.
Run RunChild(const std::string& mode, const fs::path& db) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const bench::ChildRun child = bench::RunChild(mode, {self, "--child", mode, db.string()}, {});
  Run run;
  if (std::sscanf(child.output.c_str(), "%lf %lld", &run.seconds, reinterpret_cast<long long*>(&run.rows)) != 2)
    throw std::runtime_error(fmt::format("the {} run printed no result: {}", mode, child.output));
  run.peakKiB = child.peakKiB;
  return run;
}

int Child(const std::string& mode, const std::string& path) {
  try {
    const auto start = std::chrono::steady_clock::now();
    const int64_t rows = mode == "layer" ? RunLayer(path) : RunSql(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("{:.6f} {}\n", seconds, rows);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "{} run: {}\n", mode, e.what());
    return 1;
  }
}

// The cached database for these sizes and this layout, made when missing or
// of another schema version.
fs::path Database(const fs::path& dir, const dbtool::DemoSizes& sizes, const dbtool::DemoLayout& layout) {
  return bench::CachedDemoDatabase(dir, fmt::format("velmor-{}-{}", sizes.estproma, sizes.precoCli), sizes, layout,
                                   kSchemaVersion);
}

// Compares the two copies; prints what it finds and returns whether they are
// equal as the layer reads them.
bool Compare(const fs::path& layerDb, const fs::path& sqlDb) {
  Sqlite db(sqlDb.string());
  db.Exec(fmt::format("ATTACH '{}' AS l", layerDb.string()));   // our own path, no quote in it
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
    const int64_t layerRows = db.Number(fmt::format("SELECT count(*) FROM l.{}", t.name));
    // Matched by key, with every column but the price as it was.
    const int64_t matched = db.Number(fmt::format("SELECT count(*) FROM main.{0} m JOIN l.{0} x USING ({1}) WHERE {2}",
                                                  t.name, t.key, db.SameColumns(t.name, t.price, "m", "x")));
    const int64_t differ = db.Number(fmt::format(
        "SELECT count(*) FROM main.{0} m JOIN l.{0} x USING ({1}) WHERE {2} IS NOT {3}", t.name, t.key,
        PriceCountSql("m." + std::string(t.price)), PriceCountSql("x." + std::string(t.price))));
    const int64_t bits = db.Number(fmt::format(
        "SELECT count(*) FROM main.{0} m JOIN l.{0} x USING ({1}) WHERE m.{2} IS NOT x.{2}", t.name, t.key,
        t.price));
    // Both jobs must have left whole cents everywhere.
    const int64_t unrounded = db.Number(fmt::format(
        "SELECT (SELECT count(*) FROM main.{0} WHERE {1} % 100 <> 0) + "
        "(SELECT count(*) FROM l.{0} WHERE {1} % 100 <> 0)",
        t.name, PriceCountSql(t.price)));
    const bool ok = rows == layerRows && matched == rows && differ == 0 && unrounded == 0;
    equal = equal && ok;
    fmt::print("check {:<9} {} rows: {}", t.name, rows, ok ? "equal" : "DIFFERENT");
    if (!ok)
      fmt::print(" (layer copy {} rows, {} matched by key with their other columns, {} prices differ, {} not in whole cents)", layerRows,
                 matched, differ, unrounded);
    if (bits) fmt::print("; {} stored REALs differ in their last bits but read as the same currency", bits);
    fmt::print("\n");
  }
  return equal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);

  CLI::App app("Times the layer's walk-edit-post re-save pass and the quendra program against bare SQL UPDATEs on SQLite.",
               "bench_resave");
  dbtool::DemoSizes sizes;
  sizes.estproma = 1'000'000;
  sizes.precoCli = 3'000'000;
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "data";
  bool keep = false;
  dbtool::DemoLayout layout;
  app.add_option("--estproma", sizes.estproma, "Estproma rows (default 1000000)")->check(CLI::NonNegativeNumber);
  app.add_option("--precocli", sizes.precoCli, "PrecoCli rows (default 3000000)")->check(CLI::NonNegativeNumber);
  app.add_option("--seed", sizes.seed, "seed of the demo data (default 1)");
  app.add_option("--dir", dir, "folder of the cached database and the copies (default: data/ beside the program)");
  app.add_flag("--keep", keep, "keep the worked copies");
  int runs = 1;
  bench::AddLayoutOptions(app, layout);
  bench::AddRunsOption(app, runs);
  CLI11_PARSE(app, argc, argv);
  sizes.aliqBase = 0;   // the pass does not read AliqBase

  try {
    const fs::path master = Database(dir, sizes, layout);
    const fs::path layerDb = dir / "run-layer.db";
    const fs::path sqlDb = dir / "run-sql.db";
    const fs::path programDb = dir / "run-quendra.db";
    Run layer, sql, program;
    for (int round = 1; round <= runs; ++round) {
      const std::string of = runs > 1 ? fmt::format(" (run {} of {})", round, runs) : "";
      fmt::print("running: layer pass{} ...\n", of);
      bench::KeepFastest(layer, RunChild("layer", FreshCopy(master, layerDb)), round);
      fmt::print("running: bare SQL{} ...\n", of);
      bench::KeepFastest(sql, RunChild("sql", FreshCopy(master, sqlDb)), round);
      fmt::print("running: quendra --platform headless --press OK{} ...\n", of);
      bench::KeepFastest(program, RunProgram(FreshCopy(master, programDb)), round);
    }
    program.rows = sql.rows;

    fmt::print("\n{} Estproma + {} PrecoCli rows ({}), SQLite (WAL, synchronous=NORMAL){}\n", sizes.estproma,
               sizes.precoCli, bench::LayoutText(layout), runs > 1 ? fmt::format(", fastest of {} runs", runs) : "");
    fmt::print("{:<28} {:>10} {:>14} {:>12}\n", "", "time", "rows/s", "peak RSS");
    for (const auto& [name, run] : {std::pair{"layer walk-edit-post pass", layer}, std::pair{"quendra program", program},
                                    std::pair{"bare SQL UPDATE", sql}})
      fmt::print("{:<28} {:>8.2f} s {:>14.0f} {:>12}\n", name, run.seconds,
                 run.seconds > 0 ? static_cast<double>(run.rows) / run.seconds : 0.0, Mib(run.peakKiB));
    fmt::print("{:<28} {:>10.2f}\n", "ratio (layer / SQL)", sql.seconds > 0 ? layer.seconds / sql.seconds : 0.0);
    fmt::print("{:<28} {:>10.2f}\n\n", "ratio (quendra / SQL)",
               sql.seconds > 0 ? program.seconds / sql.seconds : 0.0);

    bool equal = layer.rows == sql.rows && Compare(layerDb, sqlDb);
    fmt::print("quendra's copy against the SQL copy:\n");
    equal = Compare(programDb, sqlDb) && equal;
    if (layer.rows != sql.rows) fmt::print("rows: layer {} against SQL {}\n", layer.rows, sql.rows);
    fmt::print("result: both databases {}\n", equal ? "end equal" : "DIFFER");
    if (!keep)
      for (const auto& p : {layerDb, sqlDb, programDb})
        for (const char* suffix : {"", "-wal", "-shm", "-lock"}) fs::remove(p.string() + suffix);
    return equal ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_resave: {}\n", e.what());
    return 1;
  }
}
