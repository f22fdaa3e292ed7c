// The re-save pass on Paradox tables against the physical floor: how much
// slower is the walk-edit-post pass of the data-access layer over a folder
// of Paradox tables than copying those files with cp?
//
// It writes a folder of Estproma and PrecoCli tables (1,000,000 and
// 3,000,000 rows by default) twice, once with the blocks stored in key
// order and once with them in random physical order (as years of inserts
// and block splits leave a table), and keeps both between runs. For each
// layout, on a fresh copy of the folder, it times in child processes of
// their own
//   (a) cp of the table files (the floor: every byte read and written once;
//       the fastest of three),
//   (b) the re-save pass through the layer: for each table Open,
//       RecordCount, then per record RecNo, Edit, AsCurrency, Arredonda(2),
//       SetAsCurrency, Post, Next; SaveChanges, Close,
// then checks that every price of the copy is in whole cents, and prints
// the times, the ratio (b)/(a) and the peak resident memory of the pass.
// With --other-machines N, N more processes, each as if on a machine of its
// own (VELMOR_TEST_MACHINE), write a table of their own in the same folder
// for as long as the pass runs, so that the pass keeps to the protocol
// between machines. With --index FIELD, Estproma has a secondary index file
// on that field (made and filled before the timing; Lista1 is the field the
// pass changes, Descricao one it leaves alone), which the pass keeps right,
// and its file counts in the floor's copy.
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
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "shared/helpers.h"

namespace fs = std::filesystem;
using db::paradox::Header;
using db::paradox::PxField;

namespace {

constexpr int kLayoutVersion = 1;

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

double Price(std::mt19937_64& rng) { return static_cast<double>(rng() % 100'000'000) / 10000.0; }

void MakeFolder(const fs::path& dir, int64_t estproma, int64_t precocli, bool shuffled) {
  fs::create_directories(dir);
  db::paradox::CodePage cp(1252, "bench");
  using TF = db::TFieldType;
  std::mt19937_64 rng(7);
  const int64_t perFilial = (estproma + 2) / 3;
  WriteTable(dir / "Estproma.DB", "Estproma",
             {{"Filial", TF::ftInteger}, {"Cod_Reduz", TF::ftInteger}, {"Descricao", TF::ftString}, {"Lista1", TF::ftCurrency}},
             2, estproma, shuffled, [&](int64_t i, const Header& h, uint8_t* rec) {
               db::paradox::EncodeInt(rec + h.fields[0].offset, 4, 1 + i / perFilial);
               db::paradox::EncodeInt(rec + h.fields[1].offset, 4, i % perFilial);
               db::paradox::EncodeField(h.fields[2], db::Value{"Produto " + std::to_string(i)}, rec, cp, "Estproma");
               db::paradox::EncodeDouble(rec + h.fields[3].offset, Price(rng));
             });
  const int64_t clients = 1000, perClient = (precocli + 3 * clients - 1) / (3 * clients);
  WriteTable(dir / "PrecoCli.DB", "PrecoCli",
             {{"Filial", TF::ftInteger}, {"Cliente", TF::ftInteger}, {"Cod_Reduz", TF::ftInteger}, {"Preco", TF::ftCurrency}},
             3, precocli, shuffled, [&](int64_t i, const Header& h, uint8_t* rec) {
               db::paradox::EncodeInt(rec + h.fields[0].offset, 4, 1 + i / (clients * perClient));
               db::paradox::EncodeInt(rec + h.fields[1].offset, 4, i / perClient % clients);
               db::paradox::EncodeInt(rec + h.fields[2].offset, 4, i % perClient);
               db::paradox::EncodeDouble(rec + h.fields[3].offset, Price(rng));
             });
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child-pass") return RunPass(argv[2]);
  CLI::App app("The re-save pass on Paradox tables against copying their files");
  int64_t estproma = 1'000'000, precocli = 3'000'000;
  std::string dir = (fs::path(VELMOR_BENCH_DIR) / "paradox-data").string();
  app.add_option("--estproma", estproma, "Estproma rows");
  app.add_option("--precocli", precocli, "PrecoCli rows");
  app.add_option("--dir", dir, "where the tables are kept between runs");
  int others = 0;
  app.add_option("--other-machines", others, "writers of other tables, each as if on a machine of its own");
  std::string indexField;
  app.add_option("--index", indexField, "a secondary index file on this field of Estproma");
  CLI11_PARSE(app, argc, argv);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  try {
    for (const bool shuffled : {false, true}) {
      const fs::path source =
          fs::path(dir) / (std::string(shuffled ? "random-order" : "key-order") + (indexField.empty() ? "" : "-" + indexField));
      if (!Cached(source, estproma, precocli)) {
        fmt::print("making {} ({} + {} rows)...\n", source.string(), estproma, precocli);
        fs::remove_all(source);
        MakeFolder(source, estproma, precocli, shuffled);
      }
      const fs::path work = fs::path(dir) / "work";
      // The floor is the fastest of three copies: a single cp may meet the
      // kernel writing back an earlier run's pages.
      if (!indexField.empty() && db::paradox::SecondaryIndexes::FilesOf(source.string(), "Estproma.DB").empty()) {
        // The index made once beside the kept tables (filled at the first
        // open with write access), and copied with them.
        db::paradox::SecondaryIndexes::Create((source / "Estproma.DB").string(), {indexField, {indexField}, false},
                                              rtl::FileSystem::Default());
        db::engine::Connect("paradox:" + source.string())->OpenTable("Estproma", {}, false);
      }
      std::vector<std::string> files = {(source / "Estproma.DB").string(), (source / "PrecoCli.DB").string()};
      if (!indexField.empty())
        for (const auto& f : db::paradox::SecondaryIndexes::FilesOf(source.string(), "Estproma.DB"))
          files.push_back((source / f).string());
      std::vector<std::string> cpArgs = {"/bin/cp"};
      cpArgs.insert(cpArgs.end(), files.begin(), files.end());
      bench::ChildRun cp;
      for (int run = 0; run < 3; ++run) {
        fs::remove_all(work);
        fs::create_directories(work);
        std::vector<std::string> args = cpArgs;
        args.push_back(work.string());
        const auto one = bench::RunChild("cp", args, {});
        if (run == 0 || one.seconds < cp.seconds) cp = one;
      }
      std::vector<pid_t> writers;
      for (int n = 0; n < others; ++n) {
        MakeOtherTable(work.string(), n);
        const pid_t p = ::fork();
        if (p == 0) OtherMachine(work.string(), n, (work / ("other-" + std::to_string(n))).string());
        writers.push_back(p);
      }
      const auto pass = bench::RunChild("pass", {self, "--child-pass", work.string()}, {});
      long long otherRows = 0;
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
      if (others) fmt::print("{} other machines wrote {} rows of their tables meanwhile\n", others, otherRows);
      const int64_t rows = CheckCents(work.string(), "Estproma", 3) + CheckCents(work.string(), "PrecoCli", 3);
      const double mib = static_cast<double>(fs::file_size(work / "Estproma.DB") + fs::file_size(work / "PrecoCli.DB")) / (1 << 20);
      fmt::print("{:<13} {:>9} rows, {:>6.1f} MiB:  cp {:7.3f} s   pass {:7.3f} s   ratio {:5.2f}   pass peak {}\n",
                 shuffled ? "random order" : "key order", rows, mib, cp.seconds, pass.seconds, pass.seconds / cp.seconds,
                 bench::Mib(pass.peakKiB));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paradox bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
