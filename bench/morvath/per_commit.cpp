// morvath_per_commit: the price reduction written directly on SQLite's C API,
// as a careful user would write it who must, as the morvath program does,
// commit every customer price on its own. It is the peer that bench_morvath
// times the program against: the same changes with the same commits, and
// nothing else.
//
// The steps, on the database named on the command line:
//   1. read the visiting order first, so that no statement is still reading
//      while the writes commit: the keys of branch 1's PrecoCli rows in
//      product order (the program's own query, read once: asked per product,
//      SQLite without statistics walks the primary key's index from Filial
//      and reads all of branch 1 for every product), then the AliqBase rows
//      of tax region exactly "1" in primary-key order (Filial, Cod_Reduz),
//      each with the range of its product's prices;
//   2. for each of those AliqBase rows that has such prices: for each price
//      BEGIN, one UPDATE lowering it by 5 per cent, COMMIT; then one UPDATE
//      (a transaction of its own) lowering the list price of the Estproma row
//      with the AliqBase row's Filial and Cod_Reduz, when there is one.
// A product with several AliqBase rows of region "1" is lowered once per row,
// as the program does. With --journal every transaction also inserts one
// small row (the change's key, old and new price: some 30 bytes) into a
// table of its own, as any journal that commits with the posts it describes
// must: the floor of what such a journal costs. The journal is WAL, with synchronous=NORMAL (the
// engine's default) or FULL (--sync full).
//
// Prints what it changed and the time it took; exit status 0 when done, 1
// when SQLite failed (its message on standard error), 2 for a usage error.
#include <fmt/format.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/morvath/lowered_sql.h"

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// A key field as stored: an integer or a text (a Formula may be either).
using KeyValue = std::variant<int64_t, std::string>;

// A prepared statement; errors throw with SQLite's message and the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db), sql_(sql) {
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("{}: {}", sqlite3_errmsg(db), sql));
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int i, int64_t v) { Check(sqlite3_bind_int64(st_, i, v)); }
  void Bind(int i, const KeyValue& v) {
    if (const auto* n = std::get_if<int64_t>(&v))
      Check(sqlite3_bind_int64(st_, i, *n));
    else
      Check(sqlite3_bind_text(st_, i, std::get<std::string>(v).data(), static_cast<int>(std::get<std::string>(v).size()),
                              SQLITE_TRANSIENT));
  }
  // The next row: true for a row, false at the end (the statement is then
  // reset for its next use, its bindings kept).
  bool Step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE) throw std::runtime_error(fmt::format("{}: {}", sqlite3_errmsg(db_), sql_));
    return false;
  }
  // Runs a statement that returns no rows.
  void Run() {
    while (Step()) {
    }
  }
  int64_t Integer(int column) const { return sqlite3_column_int64(st_, column); }
  KeyValue Key(int column) const {
    if (sqlite3_column_type(st_, column) == SQLITE_INTEGER) return sqlite3_column_int64(st_, column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
    return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st_, column)));
  }

 private:
  void Check(int rc) const {
    if (rc != SQLITE_OK) throw std::runtime_error(fmt::format("{}: {}", sqlite3_errmsg(db_), sql_));
  }
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* st_ = nullptr;
};

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error(fmt::format("{}: {}", message, sql));
  }
}

// The key of one branch-1 customer price.
struct PriceKey {
  int64_t codReduz;
  int64_t codClifor;
  KeyValue formula;
};

// Orders price keys and product codes by product, for equal_range.
struct ByProduct {
  bool operator()(const PriceKey& k, int64_t product) const { return k.codReduz < product; }
  bool operator()(int64_t product, const PriceKey& k) const { return product < k.codReduz; }
};

// One AliqBase row of region "1" whose product has branch-1 prices: its key
// and the range of its product's prices in the plan.
struct Visit {
  int64_t filial;
  int64_t codReduz;
  size_t first, count;
};

struct Totals {
  int64_t prices = 0, lists = 0, commits = 0;
};

Totals Reduce(sqlite3* db, bool journal) {
  std::vector<PriceKey> prices;
  std::vector<Visit> visits;
  {
    Statement branch1(db, "SELECT Cod_Reduz, Cod_Clifor, Formula FROM PrecoCli WHERE Filial = 1 ORDER BY Cod_Reduz");
    while (branch1.Step()) prices.push_back({branch1.Integer(0), branch1.Integer(1), branch1.Key(2)});
    Statement aliq(db, "SELECT Filial, Cod_Reduz FROM AliqBase WHERE Regiaofisc = '1' ORDER BY Filial, Cod_Reduz");
    while (aliq.Step()) {
      const int64_t product = aliq.Integer(1);
      const auto [from, to] = std::equal_range(prices.begin(), prices.end(), product, ByProduct{});
      if (from != to)
        visits.push_back({aliq.Integer(0), product, static_cast<size_t>(from - prices.begin()),
                          static_cast<size_t>(to - from)});
    }
  }

  if (journal) Exec(db, "CREATE TABLE IF NOT EXISTS peer_journal (id INTEGER PRIMARY KEY, change BLOB NOT NULL)");
  Statement begin(db, "BEGIN");
  Statement commit(db, "COMMIT");
  std::unique_ptr<Statement> note;
  if (journal)
    note = std::make_unique<Statement>(
        db, "INSERT INTO peer_journal (change) VALUES (randomblob(30))");
  Statement lowerPrice(db, fmt::format("UPDATE PrecoCli SET Preco = {} WHERE Filial = 1 AND Cod_Clifor = ?1 AND "
                                       "Cod_Reduz = ?2 AND Formula = ?3",
                                       bench::LoweredSql("Preco")));
  Statement lowerList(db, fmt::format("UPDATE Estproma SET Lista1 = {} WHERE Filial = ?1 AND Cod_Reduz = ?2",
                                      bench::LoweredSql("Lista1")));
  Totals totals;
  for (const Visit& visit : visits) {
    for (size_t i = visit.first; i < visit.first + visit.count; ++i) {
      const PriceKey& key = prices[i];
      begin.Run();
      lowerPrice.Bind(1, key.codClifor);
      lowerPrice.Bind(2, visit.codReduz);
      lowerPrice.Bind(3, key.formula);
      lowerPrice.Run();
      totals.prices += sqlite3_changes64(db);
      if (note) note->Run();
      commit.Run();
      ++totals.commits;
    }
    if (note) begin.Run();
    lowerList.Bind(1, visit.filial);
    lowerList.Bind(2, visit.codReduz);
    lowerList.Run();
    totals.lists += sqlite3_changes64(db);
    if (note) {
      note->Run();
      commit.Run();
    }
    ++totals.commits;
  }
  return totals;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Lowers by 5 per cent the branch-1 customer prices and the list price of every product of tax region \"1\", "
      "on SQLite directly, committing each customer price on its own.",
      "morvath_per_commit");
  std::string path, sync = "normal";
  bool journal = false;
  app.add_option("DATABASE", path, "the SQLite database file")->required()->check(CLI::ExistingFile);
  app.add_option("--sync", sync, "synchronous setting under WAL: normal (default) or full")
      ->check(CLI::IsMember({"normal", "full"}));
  app.add_flag("--journal", journal, "also insert one small journal row in every transaction");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    const auto start = std::chrono::steady_clock::now();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK)
      throw std::runtime_error(fmt::format("cannot open {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory"));
    Exec(db.get(), "PRAGMA journal_mode=WAL");
    Exec(db.get(), "PRAGMA synchronous=" + sync);
    const Totals totals = Reduce(db.get(), journal);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("lowered {} customer prices and {} list prices with {} commits in {:.3f} s\n", totals.prices,
               totals.lists, totals.commits, seconds);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "morvath_per_commit: {}\n", e.what());
    return 1;
  }
}
