// The re-save pass on Paradox tables against the peer a user would pick
// instead: how much slower is the quendra program over a folder of Paradox
// tables than SQLite's bare UPDATE of the same rows, and than copying the
// table files with cp (the physical floor)?
//
// It writes a folder of Estproma and PrecoCli tables (1,000,000 and
// 3,000,000 rows by default) twice, once with the blocks stored in key
// order and once with them in random physical order (as years of inserts
// and block splits leave a table), with their primary indexes, and beside
// each an SQLite database of the same rows (inserted in key order, or in a
// random order for the second layout), and keeps them between runs. For
// each layout and each run, on fresh copies, it times in child processes of
// their own, taking turns so that each meets the same load:
//   (a) cp of the table files (every byte read and written once);
//   (b) SQLite's bare UPDATE of both tables in one transaction (WAL,
//       synchronous=NORMAL), rounding each price's count of ten-thousandths;
//   (c) the re-save pass through the layer: for each table Open,
//       RecordCount, then per record RecNo, Edit, AsCurrency, Arredonda(2),
//       SetAsCurrency, Post, Next; SaveChanges, Close;
//   (d) the quendra program itself, headless, pressing OK, from start to
//       exit (its pass journal included);
// then checks that the prices of (c) and (d) are in whole cents and that
// (d)'s equal (b)'s key by key, and prints the fastest times, the ratios to
// (b) and the peaks of resident memory. Exit status 1 when they differ.
// With --other-machines N, N more processes, each as if on a machine of its
// own (VELMOR_TEST_MACHINE), write a table of their own in the same folder
// for as long as the pass (c) runs, so that it keeps to the protocol
// between machines. With --index FIELD, Estproma has a secondary index file
// on that field (made and filled before the timing; Lista1 is the field the
// pass changes, Descricao one it leaves alone), which the passes keep right,
// and its files count in the copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/resave_pass.h"
#include "platform/db/engine.h"
#include "platform/db/field.h"
#include "platform/db/paradox/codepage.h"
#include "platform/db/paradox/format.h"
#include "platform/db/paradox/secondary_index.h"
#include "platform/db/paradox/table_file.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "shared/helpers.h"

namespace fs = std::filesystem;
using db::paradox::Header;
using db::paradox::PxField;

namespace {

// Bump when the tables or their rows change, so that kept folders are made anew.
constexpr int kLayoutVersion = 2;

// A Paradox table file written directly, rows made by `row(i, rec)` in key
// order, its blocks placed in key order or shuffled. No .PX: the engine
// checks for one at open and writes it with its first commit.
template <class Row>
void WriteTable(const fs::path& path, const std::string& name, std::vector<std::pair<std::string, db::TFieldType>> defs,
                int keyFields, int64_t rows, bool shuffled, Row row) {
  Header h;
  h.fileType = db::paradox::kKeyedDb;
  h.version = 0x0B;
  h.codePage = 1252;
  h.headerSize = 2048;
  h.blockSize = 2048;
  h.keyFields = keyFields;
  h.tableName = name + ".DB";
  h.autoInc = 1;
  int off = 0;
  for (auto& [n, kind] : defs) {
    PxField f = *db::paradox::FieldFor(kind, kind == db::TFieldType::ftString ? 40 : 0);
    f.name = n;
    f.offset = off;
    off += f.size;
    h.fields.push_back(f);
  }
  h.recordSize = off;
  const int rpb = h.RecordsPerBlock();
  const int64_t blocks = (rows + rpb - 1) / rpb;
  if (blocks > 65535) throw std::runtime_error(name + ": too many rows for 2 KiB blocks");
  std::vector<int> phys(static_cast<size_t>(blocks));
  for (int64_t i = 0; i < blocks; ++i) phys[static_cast<size_t>(i)] = static_cast<int>(i + 1);
  if (shuffled) std::shuffle(phys.begin(), phys.end(), std::mt19937(42));
  h.numRecords = static_cast<uint32_t>(rows);
  h.fileBlocks = static_cast<int>(blocks);
  h.firstBlock = blocks ? phys.front() : 0;
  h.lastBlock = blocks ? phys.back() : 0;
  const std::vector<uint8_t> head = db::paradox::BuildHeader(h, false);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  if (::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) throw std::runtime_error("write");
  std::vector<uint8_t> b(static_cast<size_t>(h.blockSize));
  int64_t r = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    std::fill(b.begin(), b.end(), 0);
    const int n = static_cast<int>(std::min<int64_t>(rpb, rows - r));
    db::paradox::PutLe16(b.data(), i + 1 < blocks ? static_cast<uint32_t>(phys[static_cast<size_t>(i + 1)]) : 0);
    db::paradox::PutLe16(b.data() + 2, i > 0 ? static_cast<uint32_t>(phys[static_cast<size_t>(i - 1)]) : 0);
    db::paradox::PutLe16(b.data() + 4, static_cast<uint32_t>((n - 1) * h.recordSize));
    for (int k = 0; k < n; ++k, ++r) row(r, h, b.data() + 6 + k * h.recordSize);
    const off_t at = static_cast<off_t>(h.headerSize) + static_cast<off_t>(phys[static_cast<size_t>(i)] - 1) * h.blockSize;
    if (::pwrite(fd, b.data(), b.size(), at) != static_cast<ssize_t>(b.size())) throw std::runtime_error("write");
  }
  ::close(fd);
}

// The rows, the same for both engines: row i of each table from its index
// alone, so that the SQLite copy can be filled in any order.
struct Rows {
  int64_t estproma, precocli;
  int64_t perFilial() const { return (estproma + 2) / 3; }
  static constexpr int64_t kClients = 1000;
  int64_t perClient() const { return (precocli + 3 * kClients - 1) / (3 * kClients); }
  // A price of up to four decimals, fixed by the table and the row.
  static double Price(uint64_t table, int64_t i) {
    uint64_t z = (table << 40) + static_cast<uint64_t>(i) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z % 100'000'000) / 10000.0;
  }
  // Estproma: Filial, Cod_Reduz, Descricao, Lista1.
  int64_t EFilial(int64_t i) const { return 1 + i / perFilial(); }
  int64_t ECod(int64_t i) const { return i % perFilial(); }
  static std::string EText(int64_t i) { return "Produto " + std::to_string(i); }
  static double EPrice(int64_t i) { return Price(1, i); }
  // PrecoCli: Filial, Cliente, Cod_Reduz, Preco.
  int64_t PFilial(int64_t i) const { return 1 + i / (kClients * perClient()); }
  int64_t PClient(int64_t i) const { return i / perClient() % kClients; }
  int64_t PCod(int64_t i) const { return i % perClient(); }
  static double PPrice(int64_t i) { return Price(2, i); }
};

// The SQLite database of the same rows, inserted in key order or in a
// random one (the rowids then follow no key), in WAL mode as the peer runs.
void MakePeer(const fs::path& path, const Rows& rows, bool shuffled) {
  fs::remove(path);
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("cannot make " + path.string());
  sqlite3_close(raw);
  bench::Sqlite db(path.string());
  db.Exec("PRAGMA journal_mode=WAL");
  db.Exec("PRAGMA synchronous=OFF");
  db.Exec("CREATE TABLE Estproma (Filial INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, Descricao VARCHAR(40), "
          "Lista1 CURRENCY, PRIMARY KEY (Filial, Cod_Reduz))");
  db.Exec("CREATE TABLE PrecoCli (Filial INTEGER NOT NULL, Cliente INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, "
          "Preco CURRENCY, PRIMARY KEY (Filial, Cliente, Cod_Reduz))");
  auto fill = [&](const char* sql, int64_t n, const std::function<void(sqlite3_stmt*, int64_t)>& bind) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.Handle(), sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db.Handle()));
    db.Exec("BEGIN");
    for (const int64_t i : order) {
      bind(st, i);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.Handle()));
      sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    sqlite3_finalize(st);
  };
  fill("INSERT INTO Estproma VALUES (?1, ?2, ?3, ?4)", rows.estproma, [&](sqlite3_stmt* st, int64_t i) {
    const std::string text = Rows::EText(i);
    sqlite3_bind_int64(st, 1, rows.EFilial(i));
    sqlite3_bind_int64(st, 2, rows.ECod(i));
    sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 4, Rows::EPrice(i));
  });
  fill("INSERT INTO PrecoCli VALUES (?1, ?2, ?3, ?4)", rows.precocli, [&](sqlite3_stmt* st, int64_t i) {
    sqlite3_bind_int64(st, 1, rows.PFilial(i));
    sqlite3_bind_int64(st, 2, rows.PClient(i));
    sqlite3_bind_int64(st, 3, rows.PCod(i));
    sqlite3_bind_double(st, 4, Rows::PPrice(i));
  });
  db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void MakeFolder(const fs::path& dir, int64_t estproma, int64_t precocli, bool shuffled) {
  fs::create_directories(dir);
  db::paradox::CodePage cp(1252, "bench");
  using TF = db::TFieldType;
  const Rows rows{estproma, precocli};
  WriteTable(dir / "Estproma.DB", "Estproma",
             {{"Filial", TF::ftInteger}, {"Cod_Reduz", TF::ftInteger}, {"Descricao", TF::ftString}, {"Lista1", TF::ftCurrency}},
             2, estproma, shuffled, [&](int64_t i, const Header& h, uint8_t* rec) {
               db::paradox::EncodeInt(rec + h.fields[0].offset, 4, rows.EFilial(i));
               db::paradox::EncodeInt(rec + h.fields[1].offset, 4, rows.ECod(i));
               db::paradox::EncodeField(h.fields[2], db::Value{Rows::EText(i)}, rec, cp, "Estproma");
               db::paradox::EncodeDouble(rec + h.fields[3].offset, Rows::EPrice(i));
             });
  WriteTable(dir / "PrecoCli.DB", "PrecoCli",
             {{"Filial", TF::ftInteger}, {"Cliente", TF::ftInteger}, {"Cod_Reduz", TF::ftInteger}, {"Preco", TF::ftCurrency}},
             3, precocli, shuffled, [&](int64_t i, const Header& h, uint8_t* rec) {
               db::paradox::EncodeInt(rec + h.fields[0].offset, 4, rows.PFilial(i));
               db::paradox::EncodeInt(rec + h.fields[1].offset, 4, rows.PClient(i));
               db::paradox::EncodeInt(rec + h.fields[2].offset, 4, rows.PCod(i));
               db::paradox::EncodeDouble(rec + h.fields[3].offset, Rows::PPrice(i));
             });
  // Their primary indexes, as users' tables have them: the engine writes a
  // missing or stale one with a table's first commit.
  for (const char* t : {"Estproma", "PrecoCli"}) {
    db::paradox::TableFile file((dir / (std::string(t) + ".DB")).string(), (dir / (std::string(t) + ".PX")).string(), false, false);
    file.Commit();
  }
  MakePeer(dir / "peer.db", rows, shuffled);
  std::FILE* f = std::fopen((dir / "layout-version").c_str(), "w");
  std::fprintf(f, "%d %lld %lld\n", kLayoutVersion, static_cast<long long>(estproma), static_cast<long long>(precocli));
  std::fclose(f);
}

bool Cached(const fs::path& dir, int64_t estproma, int64_t precocli) {
  std::FILE* f = std::fopen((dir / "layout-version").c_str(), "r");
  if (!f) return false;
  int v = 0;
  long long e = 0, p = 0;
  const bool ok = std::fscanf(f, "%d %lld %lld", &v, &e, &p) == 3 && v == kLayoutVersion && e == estproma && p == precocli;
  std::fclose(f);
  return ok;
}

// ---- the pass, as the re-save program runs it ----


int RunPass(const std::string& dir) {
  db::SetAlias("VELMOR", "paradox:" + dir);
  db::TTable table(nullptr);
  table.SetDatabaseName("VELMOR");
  bench::ResaveTable(table, "Estproma", "Lista1");
  bench::ResaveTable(table, "PrecoCli", "Preco");
  db::CloseAll();
  return 0;
}

// Another machine's writer: passes over its table `Outra<n>` adding 1 to
// every V, committing every 500 rows, until it is stopped with SIGTERM;
// writes the rows it wrote to `report`.
volatile sig_atomic_t stopWriting = 0;
[[noreturn]] void OtherMachine(const std::string& dir, int n, const std::string& report) {
  ::setenv("VELMOR_TEST_MACHINE", ("bench-machine-" + std::to_string(n)).c_str(), 1);
  ::signal(SIGTERM, [](int) { stopWriting = 1; });
  int64_t written = 0;
  try {
    auto conn = db::engine::Connect("paradox:" + dir);
    auto c = conn->OpenTable("Outra" + std::to_string(n), {}, false);
    while (!stopWriting) {
      for (bool ok = c->First(); ok && !stopWriting; ok = c->Next()) {
        c->Lock();
        std::vector<db::Value> v{db::Value{}, std::get<int64_t>(c->Get(1)) + 1};
        c->Update({1}, v.data());
        if (++written % 500 == 0) conn->SaveChanges();
      }
    }
    conn->SaveChanges();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "other machine %d: %s\n", n, e.what());
    ::_exit(1);
  }
  std::FILE* f = std::fopen(report.c_str(), "w");
  std::fprintf(f, "%lld\n", static_cast<long long>(written));
  std::fclose(f);
  ::_exit(0);
}

void MakeOtherTable(const std::string& dir, int n) {
  auto conn = db::engine::Connect("paradox:" + dir);
  const std::string name = "Outra" + std::to_string(n);
  conn->CreateTable({name, {{"Id", db::TFieldType::ftInteger, 0, true}, {"V", db::TFieldType::ftInteger, 0, false}}, {"Id"}, {}});
  auto c = conn->OpenTable(name, {}, false);
  for (int64_t id = 0; id < 20000; ++id) {
    std::vector<db::Value> v{id, int64_t{0}};
    c->Insert({0, 1}, v.data());
  }
  c.reset();
  conn->Close();
}

// Every price in whole cents; returns the rows seen.
int64_t CheckCents(const std::string& dir, const char* table, int field) {
  auto conn = db::engine::Connect("paradox:" + dir + "?mode=ro");
  auto c = conn->OpenTable(table, {}, false);
  int64_t n = 0, bad = 0;
  for (bool ok = c->First(); ok; ok = c->Next(), ++n) {
    const double v = std::get<double>(c->Get(field));
    if (std::llround(v * 10000) % 100 != 0) ++bad;
  }
  if (bad) throw std::runtime_error(fmt::format("{}: {} prices not in whole cents after the pass", table, bad));
  return n;
}

// ---- the peer: SQLite's bare UPDATE of the same rows ----

int RunSql(const std::string& path) {
  try {
    bench::BareResaveUpdate(path, {{"Estproma", "Lista1"}, {"PrecoCli", "Preco"}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare SQL: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The prices of the Paradox table, walked in key order, against the SQLite
// table's in the same order, as counts of ten-thousandths; returns the
// prices that differ (a missing or extra row counts as one).
int64_t Differences(const std::string& dir, const fs::path& sqlDb, const char* table, const char* keys, const char* price) {
  auto conn = db::engine::Connect("paradox:" + dir + "?mode=ro");
  auto c = conn->OpenTable(table, {}, false);
  int field = -1;
  for (size_t i = 0; i < c->Fields().size(); ++i)
    if (c->Fields()[i].name == price) field = static_cast<int>(i);
  bench::Sqlite db(sqlDb.string());
  sqlite3_stmt* st = nullptr;
  const std::string sql = fmt::format("SELECT {} FROM {} ORDER BY {}", bench::PriceCountSql(price), table, keys);
  if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db.Handle()));
  int64_t differ = 0;
  bool ok = c->First();
  for (; sqlite3_step(st) == SQLITE_ROW; ok = ok && c->Next()) {
    if (!ok || std::llround(std::get<double>(c->Get(field)) * 10000) != sqlite3_column_int64(st, 0)) ++differ;
  }
  for (; ok; ok = c->Next()) ++differ;
  sqlite3_finalize(st);
  return differ;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child-pass") return RunPass(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--child-sql") return RunSql(argv[2]);
  CLI::App app("The re-save program on Paradox tables against SQLite's bare UPDATE of the same rows and copying their files");
  int64_t estproma = 1'000'000, precocli = 3'000'000;
  std::string dir = (fs::path(VELMOR_BENCH_DIR) / "paradox-data").string();
  app.add_option("--estproma", estproma, "Estproma rows");
  app.add_option("--precocli", precocli, "PrecoCli rows");
  app.add_option("--dir", dir, "where the tables are kept between runs");
  std::string layouts = "both";
  app.add_option("--layout", layouts, "key, shuffled or both (default)")->check(CLI::IsMember({"key", "shuffled", "both"}));
  int others = 0;
  app.add_option("--other-machines", others, "writers of other tables, each as if on a machine of its own, during the layer pass");
  int runs = 1;
  bench::AddRunsOption(app, runs);
  std::string quendra = VELMOR_BIN_DIR "/quendra";
  app.add_option("--quendra", quendra, "the program to time (default: this build's), another build's to compare");
  std::string indexField;
  app.add_option("--index", indexField, "a secondary index file on this field of Estproma");
  CLI11_PARSE(app, argc, argv);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  try {
    for (const bool shuffled : {false, true}) {
      if (layouts != "both" && (layouts == "shuffled") != shuffled) continue;
      const fs::path source =
          fs::path(dir) / (std::string(shuffled ? "random-order" : "key-order") + (indexField.empty() ? "" : "-" + indexField));
      if (!Cached(source, estproma, precocli)) {
        fmt::print("making {} ({} + {} rows)...\n", source.string(), estproma, precocli);
        std::fflush(stdout);
        fs::remove_all(source);
        // Made in a child process: the generator's memory (a shuffled order
        // is held whole) must not stay in this one, whose size every timed
        // child inherits at fork and counts in its peak.
        const pid_t maker = ::fork();
        if (maker < 0) throw std::runtime_error("fork failed");
        if (maker == 0) {
          try {
            MakeFolder(source, estproma, precocli, shuffled);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "paradox bench: cannot make %s: %s\n", source.c_str(), e.what());
            std::fflush(stderr);
            ::_exit(1);
          }
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(maker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the tables could not be made");
      }
      if (!indexField.empty() && db::paradox::SecondaryIndexes::FilesOf(source.string(), "Estproma.DB").empty()) {
        // The index made once beside the kept tables (filled at the first
        // open with write access), and copied with them.
        db::paradox::SecondaryIndexes::Create((source / "Estproma.DB").string(), {indexField, {indexField}, false},
                                              rtl::FileSystem::Default());
        db::engine::Connect("paradox:" + source.string())->OpenTable("Estproma", {}, false);
      }
      std::vector<std::string> tableFiles = {"Estproma.DB", "Estproma.PX", "PrecoCli.DB", "PrecoCli.PX"};
      std::vector<std::string> cpArgs = {"/bin/cp", (source / "Estproma.DB").string(), (source / "PrecoCli.DB").string()};
      if (!indexField.empty())
        for (const auto& f : db::paradox::SecondaryIndexes::FilesOf(source.string(), "Estproma.DB")) {
          tableFiles.push_back(f);
          cpArgs.push_back((source / f).string());
        }
      const fs::path work = fs::path(dir) / "work";
      const fs::path sqlDb = fs::path(dir) / "work-peer.db";
      auto freshFolder = [&] {
        fs::remove_all(work);
        fs::create_directories(work);
        for (const std::string& f : tableFiles) fs::copy_file(source / f, work / f);
      };
      bench::ChildRun cp, sql, pass, program;
      int64_t rows = 0, differ = 0;
      long long otherRows = 0;
      for (int round = 1; round <= runs; ++round) {
        // A single cp may meet the kernel writing back an earlier run's pages.
        fs::remove_all(work);
        fs::create_directories(work);
        std::vector<std::string> args = cpArgs;
        args.push_back(work.string());
        bench::KeepFastest(cp, bench::RunChild("cp", args, {}), round);

        bench::FreshCopy(source / "peer.db", sqlDb);
        bench::KeepFastest(sql, bench::RunChild("sql", {self, "--child-sql", sqlDb.string()}, {}), round);

        freshFolder();
        std::vector<pid_t> writers;
        for (int n = 0; n < others; ++n) {
          MakeOtherTable(work.string(), n);
          const pid_t p = ::fork();
          if (p == 0) OtherMachine(work.string(), n, (work / ("other-" + std::to_string(n))).string());
          if (p < 0) {
            // Never let -1 reach kill() below: it would signal every process of the user.
            for (const pid_t w : writers) {
              ::kill(w, SIGTERM);
              ::waitpid(w, nullptr, 0);
            }
            throw std::runtime_error("fork failed");
          }
          writers.push_back(p);
        }
        bench::KeepFastest(pass, bench::RunChild("pass", {self, "--child-pass", work.string()}, {}), round);
        for (size_t n = 0; n < writers.size(); ++n) {
          ::kill(writers[n], SIGTERM);
          int status = 0;
          ::waitpid(writers[n], &status, 0);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("another machine's writer failed");
          long long w = 0;
          if (std::FILE* f = std::fopen((work / ("other-" + std::to_string(n))).c_str(), "r")) {
            if (std::fscanf(f, "%lld", &w) != 1) w = 0;
            std::fclose(f);
          }
          otherRows += w;
        }
        rows = CheckCents(work.string(), "Estproma", 3) + CheckCents(work.string(), "PrecoCli", 3);

        freshFolder();
        bench::KeepFastest(program, bench::RunChild("quendra", {quendra, "--platform", "headless", "--press", "OK"},
                                                    {{"DBALIAS_VELMOR", "paradox:" + work.string()}}), round);
        CheckCents(work.string(), "Estproma", 3);
        CheckCents(work.string(), "PrecoCli", 3);
        differ = Differences(work.string(), sqlDb, "Estproma", "Filial, Cod_Reduz", "Lista1") +
                 Differences(work.string(), sqlDb, "PrecoCli", "Filial, Cliente, Cod_Reduz", "Preco");
        if (differ) break;
      }
      const double mib = static_cast<double>(fs::file_size(source / "Estproma.DB") + fs::file_size(source / "PrecoCli.DB")) / (1 << 20);
      fmt::print("\n{}: {} + {} rows ({} in all, {:.1f} MiB of .DB){}\n", shuffled ? "blocks in random order" : "blocks in key order",
                 estproma, precocli, rows, mib, runs > 1 ? fmt::format(", fastest of {} runs", runs) : "");
      if (others) fmt::print("{} other machines wrote {} rows of their tables during the layer passes\n", others, otherRows);
      fmt::print("{:<30} {:>9} {:>12}\n", "", "time", "peak RSS");
      for (const auto& [name, run] : {std::pair{"cp of the .DB files", cp}, std::pair{"SQLite bare UPDATE", sql},
                                      std::pair{"layer walk-edit-post pass", pass}, std::pair{"quendra program", program}})
        fmt::print("{:<30} {:>7.3f} s {:>12}\n", name, run.seconds, bench::Mib(run.peakKiB));
      fmt::print("{:<30} {:>9.2f}\n", "ratio (quendra / SQL)", program.seconds / sql.seconds);
      fmt::print("{:<30} {:>9.2f}\n", "ratio (layer pass / SQL)", pass.seconds / sql.seconds);
      fmt::print("{:<30} {:>9.2f}\n", "ratio (quendra / cp)", program.seconds / cp.seconds);
      fmt::print("check: {}\n", differ ? fmt::format("{} of quendra's prices DIFFER from the SQL's", differ)
                                       : std::string("quendra's prices equal the SQL's, key by key"));
      if (differ) return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paradox bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
