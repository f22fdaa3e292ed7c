// The query benchmark: how much slower is a query served by the virtual-table
// module of platform/db/sqlite/virtual_query.h (as engines without SQL of their own
// serve TQuery) than the same statement in the SQLite engine, which is what a
// user who moved the tables to SQLite would run, and than bare SQLite?
//
// On the demo database (made once by dbtool's generator and kept between
// runs), with its rows stored in key order and, in a second database, in
// random physical order (as tables that grew by inserts over years are), it
// runs each
// statement three ways, each in a child process of its own so that its peak
// resident memory (getrusage) is its alone:
//   virtual  the query service over the SQLite engine's own cursors, then a
//            walk of the result reading every field;
//   engine   the SQLite engine's OpenQuery and the same walk;
//   bare     sqlite3_prepare and a step through the rows reading every column
//            (no snapshot: the floor);
//   paradox  the same tables copied once (dbtool copy) into a folder of
//            Paradox tables, and the query through the Paradox engine, which
//            serves it with the module over its own cursors.
// The statements: morvath's list of branch-1 prices in product order, a join
// of Estproma and PrecoCli on their keys for one branch, and a sum over the
// whole of PrecoCli. Each run prints its rows and a checksum of what it read;
// the three must agree, or the benchmark exits with status 1.
#include <fmt/format.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/db/engine.h"
#include "platform/db/sqlite/virtual_query.h"
#include "tools/dbtool/copy.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::Mib;
using bench::Seconds;

namespace {

constexpr int kSchemaVersion = 1;

const char* const kQueries[] = {
    "Select * From PrecoCli Where Filial = 1 Order By Cod_Reduz",
    "Select e.Cod_Reduz, e.Lista1, p.Cod_Clifor, p.Preco From Estproma e Join PrecoCli p "
    "On p.Filial = e.Filial And p.Cod_Reduz = e.Cod_Reduz Where e.Filial = 2",
    "Select Filial, count(*), sum(Preco) From PrecoCli Group By Filial",
};

// The SQLite engine with its queries served as an engine without SQL of its
// own serves them.
class WithoutSql : public db::engine::Connection {
 public:
  explicit WithoutSql(std::shared_ptr<db::engine::Connection> inner) : inner_(std::move(inner)) {}
  const std::string& UrlText() const override { return inner_->UrlText(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  std::unique_ptr<db::engine::Cursor> OpenTable(const std::string& n, const std::vector<std::string>& ix,
                                                bool ex) override {
    return inner_->OpenTable(n, ix, ex);
  }
  std::unique_ptr<db::engine::Cursor> OpenQuery(const std::string& sql) override {
    return db::sqlite::VirtualQueries().OpenQuery(*this, sql);
  }
  int SaveChanges() noexcept override { return inner_->SaveChanges(); }
  void Commit() override { inner_->Commit(); }
  void Tick() override { inner_->Tick(); }
  void Idle() override { inner_->Idle(); }
  void CreateTable(const db::engine::TableDef& t) override { inner_->CreateTable(t); }
  std::vector<std::string> TableNames() override { return inner_->TableNames(); }
  db::engine::TableDef DescribeTable(const std::string& n) override { return inner_->DescribeTable(n); }
  void Close() override { inner_->Close(); }

 protected:
  void RaiseFailure() override {}

 private:
  std::shared_ptr<db::engine::Connection> inner_;
};

// A checksum of the values read, the same whichever way they were read.
struct Sum {
  double total = 0;
  void Add(const db::Value& v) {
    if (const auto* i = std::get_if<int64_t>(&v)) total += static_cast<double>(*i);
    else if (const auto* d = std::get_if<double>(&v)) total += *d;
    else if (const auto* s = std::get_if<std::string>(&v)) total += static_cast<double>(s->size());
  }
};

// One run, in the child: prints "SECONDS ROWS CHECKSUM".
int RunOne(const std::string& mode, const std::string& path, int query) {
  if (mode == "copy") {
    dbtool::CopyDatabase("sqlite:" + path, "paradox:" + path + ".paradox", false, {});
    fmt::print("0 0 0\n");
    return 0;
  }
  const std::string sql = kQueries[query];
  const auto start = Clock::now();
  int64_t rows = 0;
  Sum sum;
  if (mode == "bare") {
    bench::Sqlite db(path);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db.Handle()));
    const int n = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER: sum.total += static_cast<double>(sqlite3_column_int64(s, i)); break;
          case SQLITE_FLOAT: sum.total += sqlite3_column_double(s, i); break;
          case SQLITE_TEXT: sum.total += sqlite3_column_bytes(s, i); break;
          default: break;
        }
      }
    }
    sqlite3_finalize(s);
  } else {
    std::shared_ptr<db::engine::Connection> c;
    if (mode == "paradox") {
      c = db::engine::Connect("paradox:" + path + ".paradox?mode=ro");
    } else {
      c = db::engine::Connect("sqlite:" + path + "?mode=ro");
      if (mode == "virtual") c = std::make_shared<WithoutSql>(c);
    }
    auto cursor = c->OpenQuery(sql);
    const int n = static_cast<int>(cursor->Fields().size());
    for (bool any = cursor->First(); any; any = cursor->Next()) {
      ++rows;
      for (int i = 0; i < n; ++i) sum.Add(cursor->Get(i));
    }
    cursor.reset();
    c->Close();
  }
  fmt::print("{:.6f} {} {:.6e}\n", Seconds(Clock::now() - start), rows, sum.total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Times TQuery statements served over an engine's cursors against the SQLite engine and bare SQLite.",
               "bench_virtual_sql");
  int64_t precoCli = 3'000'000;
  std::string dir = "bench/data", run, path;
  int query = 0;
  app.add_option("--precocli", precoCli, "PrecoCli rows (Estproma and AliqBase get a third as many)");
  app.add_option("--dir", dir, "folder of the cached databases");
  app.add_option("--run", run)->group("");   // a child's run: virtual, engine or bare
  app.add_option("--db", path)->group("");
  app.add_option("--query", query)->group("");
  CLI11_PARSE(app, argc, argv);

  try {
    if (!run.empty()) return RunOne(run, path, query);

    dbtool::DemoSizes sizes;
    sizes.precoCli = precoCli;
    sizes.estproma = sizes.aliqBase = precoCli / 3;
    dbtool::DemoLayout layout;
    const fs::path ordered = bench::CachedDemoDatabase(dir, "query", sizes, layout, kSchemaVersion);
    layout.order = dbtool::DemoOrder::kShuffled;
    const fs::path shuffled = bench::CachedDemoDatabase(dir, "query", sizes, layout, kSchemaVersion);

    const std::string self = fs::canonical("/proc/self/exe").string();
    for (const fs::path& db : {ordered, shuffled}) {
      const fs::path folder = db.string() + ".paradox";
      if (fs::exists(folder / "PrecoCli.DB")) continue;
      fmt::print("database: copying {} to Paradox tables (not timed)\n", db.string());
      std::fflush(stdout);
      fs::remove_all(folder);
      fs::create_directories(folder);
      // In a child: a fork of a large parent would report the parent's
      // memory as the children's peak.
      bench::RunChild("copy", {self, "--run", "copy", "--db", db.string()}, {});
    }

    bool agree = true;
    for (const auto& [label, db] : {std::pair{"key order", ordered}, std::pair{"random order", shuffled}}) {
      fmt::print("\nPrecoCli {} rows in {}:\n", precoCli, label);
      for (int q = 0; q < static_cast<int>(std::size(kQueries)); ++q) {
        fmt::print("  {}\n", kQueries[q]);
        double times[4] = {};
        std::string sums[4];
        const char* modes[] = {"virtual", "engine", "bare", "paradox"};
        for (int m = 0; m < 4; ++m) {
          const auto r = bench::RunChild(modes[m], {self, "--run", modes[m], "--db", db.string(), "--query",
                                                     std::to_string(q)}, {});
          const auto space = r.output.find(' ');
          times[m] = std::stod(r.output.substr(0, space));
          sums[m] = r.output.substr(space + 1);
          while (!sums[m].empty() && sums[m].back() == '\n') sums[m].pop_back();
          fmt::print("    {:<8} {:8.3f} s  {:>10}  rows/checksum {}\n", modes[m], times[m], Mib(r.peakKiB), sums[m]);
        }
        if (sums[0] != sums[1] || sums[0] != sums[2] || sums[0] != sums[3]) {
          fmt::print("    RESULTS DIFFER\n");
          agree = false;
        }
        fmt::print("    ratio virtual / engine {:.2f}, virtual / bare {:.2f}, paradox / engine {:.2f}\n",
                   times[0] / times[1], times[0] / times[2], times[3] / times[1]);
      }
    }
    return agree ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_virtual_sql: {}\n", e.what());
    return 1;
  }
}
