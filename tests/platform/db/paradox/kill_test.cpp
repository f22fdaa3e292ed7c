// Crash safety: a process writing a Paradox table is killed with SIGKILL at
// random moments of a pass that changes every price and of a run of inserts
// (and, deterministically, at each write of a commit, of the table or of
// one of its secondary index files). Afterwards the table opens, its .PX
// checks, pxlib reads it the same, every price is the old or the new value,
// and after the next open with write access every index file agrees with
// the table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/paradox/paradox_engine.h"
#include "platform/db/sqlite/virtual_query.h"
#include "platform/db/paradox/table_file.h"
#include "platform/rtl/faulty_file_system.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

using db::testing::TempDir;
constexpr int kRows = 20000;

double OldPrice(int64_t id) { return static_cast<double>(id) + 0.5; }
double NewPrice(int64_t id) { return OldPrice(id) * 0.95; }
double InsertedPrice(int64_t id) { return static_cast<double>(id) + 0.25; }

void MakeTable(const std::string& folder) {
  auto conn = engine::Connect("paradox:" + folder);
  using TF = TFieldType;
  conn->CreateTable({"PrecoCli",
                     {{"Id", TF::ftInteger, 0, true}, {"Lista1", TF::ftCurrency, 0, false}, {"Nome", TF::ftString, 30, false}},
                     {"Id"},
                     {{"Lista1", {"Lista1"}, false}, {"PorNome", {"Nome"}, false}}});
  auto c = conn->OpenTable("PrecoCli", {}, false);
  for (int64_t id = 0; id < 2 * kRows; id += 2) {
    std::vector<Value> v{id, OldPrice(id), std::string("item ") + std::to_string(id)};
    c->Insert({0, 1, 2}, v.data());
  }
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  conn->Close();
}

// The child's work; it never returns normally before it is killed, or ends
// with _exit(0) when it finished first.
[[noreturn]] void Work(const std::string& folder, bool inserts, int killAtWrite, unsigned seed, const char* killIn) {
  // The `killAtWrite`th write to the file `killIn` stops the process.
  rtl::FaultyFileSystem files;
  using Faulty = rtl::FaultyFileSystem;
  if (killAtWrite) files.Inject({Faulty::Call::kWrite, killAtWrite, 1, Faulty::Effect::kKill, 0, killIn});
  try {
    auto conn = paradox::Open(engine::Url::Parse("paradox:" + folder), engine::DefaultLimits("paradox:."), sqlite::VirtualQueries(), files);
    auto c = conn->OpenTable("PrecoCli", {}, false);
    int n = 0;
    if (inserts) {
      std::vector<int64_t> ids;
      for (int64_t id = 1; id < 2 * kRows; id += 2) ids.push_back(id);
      std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
      for (int64_t id : ids) {
        std::vector<Value> v{id, InsertedPrice(id), std::string("new ") + std::to_string(id)};
        c->Insert({0, 1, 2}, v.data());
        if (++n % 300 == 0) conn->SaveChanges();
      }
    } else {
      for (bool ok = c->First(); ok; ok = c->Next()) {
        c->Lock();
        std::vector<Value> v(3);
        v[1] = NewPrice(std::get<int64_t>(c->Get(0)));
        c->Update({1}, v.data());
        if (++n % 700 == 0) conn->SaveChanges();
      }
    }
    c.reset();
    conn->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker: %s\n", e.what());
    ::_exit(3);
  }
  ::_exit(0);
}

// Checks the table after the crash; returns the number of records.
int64_t CheckTable(const std::string& folder, bool inserts) {
  int64_t count = 0;
  {
    TableFile t(folder + "/PrecoCli.DB", folder + "/PrecoCli.PX", false, false);   // rolls back
    EXPECT_EQ(t.CheckIndex(), "");
    count = t.Count();
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/PrecoCli.DB-journal"));
  // The next open with write access brings index files left stale up to date.
  engine::Connect("paradox:" + folder)->OpenTable("PrecoCli", {}, false);
  auto conn = engine::Connect("paradox:" + folder + "?mode=ro");
  EXPECT_EQ(conn->Check(nullptr), std::vector<std::string>{}) << "the database check finds nothing wrong";
  auto c = conn->OpenTable("PrecoCli", {}, false);
  int64_t prev = -1, evens = 0;
  for (bool ok = c->First(); ok; ok = c->Next()) {
    const int64_t id = std::get<int64_t>(c->Get(0));
    const double price = std::get<double>(c->Get(1));
    EXPECT_GT(id, prev);
    prev = id;
    if (id % 2 == 0) {
      ++evens;
      EXPECT_TRUE(price == OldPrice(id) || price == NewPrice(id)) << "id " << id << " price " << price;
    } else {
      EXPECT_TRUE(inserts);
      EXPECT_EQ(price, InsertedPrice(id)) << id;
    }
  }
  EXPECT_EQ(evens, kRows) << "no original record lost";
  return count;
}

void KillRun(bool inserts, unsigned seed, int killAtWrite, const char* killIn = "/PrecoCli.DB") {
  TempDir dir;
  MakeTable(dir.Path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) Work(dir.Path(), inserts, killAtWrite, seed, killIn);
  if (!killAtWrite) {
    std::mt19937 rng(seed);
    ::usleep(std::uniform_int_distribution<int>(2000, 120000)(rng));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (killAtWrite) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write that stops the process was never made: " << status;
  }
  ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  const int64_t n = CheckTable(dir.Path(), inserts);
  if (!inserts) {
    EXPECT_EQ(n, kRows);
  }
  // Another reader sees the same number of records.
  FILE* p = ::popen((std::string(PXLIB_PEER) + " dump '" + dir.Path() + "/PrecoCli.DB'").c_str(), "r");
  ASSERT_TRUE(p);
  int64_t lines = 0;
  for (int ch; (ch = std::fgetc(p)) != EOF;) lines += ch == '\n';
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(lines, n);
}

TEST(ParadoxKill, APassKilledAtRandomMomentsLeavesEveryPriceOldOrNew) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    KillRun(false, seed, 0);
  }
}

TEST(ParadoxKill, InsertsKilledAtRandomMomentsLeaveAReadableTableInKeyOrder) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    KillRun(true, seed, 0);
  }
}

TEST(ParadoxKill, AKillAtEachWriteOfACommitIsRolledBack) {
  // Writes 1..6 fall inside the first commits: block runs, the header.
  for (int w = 1; w <= 6; ++w) {
    SCOPED_TRACE(w);
    KillRun(true, 11, w);
    KillRun(false, 11, w);
  }
}

TEST(ParadoxKill, AKillAtEachWriteOfAnIndexFileLeavesItAgreeingAfterTheNextOpen) {
  // Its commits (journal, blocks, header, tree) and the word that stamps
  // it with the table's state.
  for (const char* file : {"/PrecoCli.X02", "/PrecoCli.XG0", "/PrecoCli.X02-journal-new", "/PrecoCli.Y02.new"})
    for (int w = 1; w <= 5; ++w) {
      SCOPED_TRACE(std::string(file) + " write " + std::to_string(w));
      KillRun(true, 11, w, file);
      KillRun(false, 11, w, file);
    }
}

// A crash leaves a journal; another program (pxlib) then changes a record
// that the crashed commit had written. The next open must not roll the
// table back over that change: it refuses, naming the table, and leaves the
// change and the journal where they are.
TEST(ParadoxKill, ARollbackNeverUndoesAChangeMadeAfterTheCrash) {
  TempDir dir;
  MakeTable(dir.Path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) Work(dir.Path(), false, 2, 11, "/PrecoCli.DB");   // the blocks written, not the header
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string table = dir.Path() + "/PrecoCli.DB";
  ASSERT_TRUE(std::filesystem::exists(table + "-journal"));
  ASSERT_EQ(std::system((std::string(PXLIB_PEER) + " set '" + table + "' 0 1 1111.11").c_str()), 0);
  std::string why;
  try {
    auto conn = engine::Connect("paradox:" + dir.Path());
    conn->OpenTable("PrecoCli", {}, false);
  } catch (const EDatabaseError& e) {
    why = e.what();
  }
  EXPECT_NE(why.find("Table PrecoCli"), std::string::npos) << why;
  EXPECT_NE(why.find("changed the table since"), std::string::npos) << why;
  EXPECT_TRUE(std::filesystem::exists(table + "-journal"));
  FILE* p = ::popen((std::string(PXLIB_PEER) + " dump '" + table + "'").c_str(), "r");
  ASSERT_TRUE(p);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p));
  ::pclose(p);
  EXPECT_EQ(std::string(line).rfind("0|1111.1", 0), 0u) << "the other program's change stays: " << line;
}

}  // namespace
}  // namespace db::paradox
