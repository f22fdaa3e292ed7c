// The reduction pass stopped part-way and run again, as a shop meets it: the
// program killed (SIGKILL) at many moments, stopped by Ctrl-C or SIGTERM,
// stopped at a record another user holds, previewed with --dry-run, and a
// second program that would complete the same pass. Every price must end as
// one uninterrupted pass leaves it (the model of reduce_fixture, checked row
// by row), and `dbtool undo` must then bring back the database as it was.
// The cases run on every engine whose journal is tables in the database
// (SQLite, PostgreSQL): the tables are made and read through the engine
// interface, the journal's tables looked at and damaged with plain SQL.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/db/lock_file.h"
#include "platform/rtl/text.h"
#include "tests/platform/db/postgres_support.h"
#include "tests/reduce/reduce_fixture.h"

namespace {

using reduce_test::Contents;
using reduce_test::ExpectSame;
using reduce_test::ProcessResult;
using test_support::Spawned;

class MorvathJournalTest : public ::testing::TestWithParam<std::shared_ptr<db::testing::EngineFixture>>,
                           protected reduce_test::ProgramsInAFolder {
 protected:
  using ProgramsInAFolder::Run;   // not the test's own Run
  std::string path, url;   // path: of a SQLite database
  std::unique_ptr<reduce_test::Tables> tables;
  Contents before;

  bool OnSqlite() const { return GetParam()->Name() == "Sqlite"; }

  void SetUp() override {
    if (const std::string why = GetParam()->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    UseDatabase("velmor");
  }
  // A new database of that name is the alias's from now on.
  void UseDatabase(const std::string& name) {
    if (OnSqlite()) {
      path = dir.path() + "/" + name + ".db";
      url = "sqlite:" + path;
      reduce_test::Database{path};   // makes the (empty) file
    } else {
      url = GetParam()->NewDatabase(dir.path());
    }
    env["DBALIAS_VELMOR"] = url;
    tables = std::make_unique<reduce_test::Tables>(url);
  }
  // A statement on the database, past the layer (the journal's own tables).
  std::vector<std::vector<std::string>> Sql(const std::string& statement) {
    if (OnSqlite()) return reduce_test::Database(path).Rows(statement);
    return pg_test::Rows(url, statement);
  }
  void Exec(const std::string& statement) {
    if (OnSqlite()) return reduce_test::Database(path).Exec(statement);
    const std::string error = pg_test::Exec(url, statement);
    ASSERT_EQ(error, "") << statement;
  }
  Contents Read() { return tables->Read(); }

  // Products in three branches, most of region "1", several with customer
  // prices in branch 1 under more than one AliqBase row (lowered once per
  // row), some prices blank or tiny.
  void MakeTables(int products, unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Contents c;
    for (int filial : {1, 2, 3})
      for (int p = 1; p <= products; ++p) {
        if (pick(4) == 0) continue;
        c.aliqBase.push_back({filial, p, pick(5) ? std::optional<std::string>("1") : std::optional<std::string>("2")});
        c.estproma[{filial, p}] = pick(20) ? reduce_test::Price(pick(5000000)) : std::nullopt;
      }
    for (int i = 0; i < products * 3; ++i)
      c.precoCli[{pick(4) ? 1 : 2, pick(50), 1 + pick(products), pick(3)}] =
          pick(30) ? reduce_test::Price(pick(3000000)) : reduce_test::Price(pick(12));
    tables->CreateTables();
    tables->Insert(c);
    before = Read();
    ASSERT_TRUE(before == c) << "the tables hold the prices made";
  }

  // Changes the journal holds (committed), 0 before it exists.
  int64_t Journaled() {
    try {
      return std::stoll(Sql("SELECT coalesce(sum(count), 0) FROM _dbjournal_chunks")[0][0]);
    } catch (const std::exception&) {
      return 0;
    }
  }
  // Waits until the running program has committed some of its pass.
  bool WaitForCommits(Spawned& p) {
    for (int i = 0; i < 4000; ++i) {
      if (Journaled() > 0) return true;
      if (p.Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool KilledMidPass() {
    return ProgramsInAFolder::KilledMidPass([&](Spawned& p) { return WaitForCommits(p); });
  }

  void ExpectUndoBringsBack(int pass) {
    const auto u = Run("dbtool", {"undo", url, std::to_string(pass)});
    EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
    ExpectSame(Read(), before, "after dbtool undo");
  }
};

TEST_P(MorvathJournalTest, KilledAtManyMomentsEndsAsOneUninterruptedPass) {
  MakeTables(600, 11);
  const Contents want = reduce_test::AfterPass(before);
  // The changes a whole pass commits: the kills are aimed at eighths of it,
  // by what the journal shows, so that they land all over the pass however
  // fast the machine is; the first one lands during start-up.
  int64_t total = 0;
  for (const auto& [key, price] : want.estproma) total += before.estproma.at(key) != price;
  for (const auto& [key, price] : want.precoCli) total += before.precoCli.at(key) != price;
  ASSERT_GT(total, 64) << "a pass long enough to be killed in eight places";
  int kills = 0;
  std::vector<int64_t> progress;
  bool finished = false;
  std::mt19937 jitter(7);
  for (int run = 0; run < 40 && !finished; ++run) {
    auto p = Start("morvath", {"--platform", "headless", "--press", "OK"});
    if (run == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (run < 8) {
      const int64_t target = total * run / 8;
      for (int i = 0; i < 20000 && Journaled() < target && !p->Ended(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      // Somewhere inside the commit that follows, not always at its start.
      std::this_thread::sleep_for(std::chrono::microseconds(jitter() % 2000));
    }
    if (run < 8) p->Signal(SIGKILL);
    const auto r = p->Wait();
    if (r.exitCode == 0) {
      finished = true;
      break;
    }
    ASSERT_EQ(r.exitCode, 128 + SIGKILL) << r.err;
    ++kills;
    progress.push_back(Journaled());
    // Killed after the pass was done: a new run would be a new pass.
    try {
      finished = Sql("SELECT count(*) FROM _dbjournal_passes WHERE state = 'finished'")[0][0] != "0";
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(finished) << "the pass never ended";
  std::sort(progress.begin(), progress.end());
  progress.erase(std::unique(progress.begin(), progress.end()), progress.end());
  EXPECT_GE(kills, 5);
  EXPECT_GE(progress.size(), 3u) << "kills that landed in different places of the pass";
  ExpectSame(Read(), want, "after the kills and a completing run");
  const auto list = Run("dbtool", {"journal", url});
  EXPECT_NE(list.out.find("morvath"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("    2  "), std::string::npos) << "one pass, completed, not several: " << list.out;
  // The journal is the layer's: neither copied as tables of the user's nor
  // walked by the check.
  const std::string copy = dir.path() + "/copy.db";
  const auto c = Run("dbtool", {"copy", url, "sqlite:" + copy});
  EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
  EXPECT_EQ(reduce_test::Database(copy).Rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%dbjournal%'")[0][0],
            "0");
  const auto check = Run("dbtool", {"check", url});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("_dbjournal"), std::string::npos) << check.out;
  ExpectUndoBringsBack(1);
}

// Ctrl-C or SIGTERM: the pass stops at a record boundary with what it posted
// committed, says so and exits 130 or 143; a second Ctrl-C ends at once,
// saying what was committed before (or, when the pass has stopped by then,
// ends the program as Ctrl-C does). Either way the next run completes the
// pass.
TEST_P(MorvathJournalTest, StoppedBySignalTheNextRunCompletesThePass) {
  struct Case {
    std::vector<int> signals;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{SIGINT}, 130, "stopped by Ctrl-C"},
      {{SIGTERM}, 143, "stopped by SIGTERM"},
      {{SIGINT, SIGINT}, 130, "is committed and journaled (pass 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    UseDatabase("velmor-" + std::to_string(c.status) + "-" + std::to_string(c.signals.size()));
    MakeTables(1500, 5);
    auto p = Start("morvath", {"--platform", "headless", "--press", "OK"});
    ASSERT_TRUE(WaitForCommits(*p)) << "the pass did not get under way";
    for (int sig : c.signals) p->Signal(sig);
    const auto r = p->Wait();
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run morvath again to complete the pass"), std::string::npos) << r.err;
    if (c.signals.size() == 1) {
      EXPECT_NE(r.err.find(" of "), std::string::npos) << "where it stopped: " << r.err;
    }
    EXPECT_NE(Read(), before) << "the stop kept what was committed";
    const auto again = Morvath();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("completes the pass"), std::string::npos) << again.out;
    ExpectSame(Read(), reduce_test::AfterPass(before), "after the completing run");
    ExpectUndoBringsBack(1);
  }
}

// A record held by another user stops each press and run; once it is free,
// the next press completes the pass, and undo brings everything back.
TEST_P(MorvathJournalTest, StoppedAtALockedRecordThePressAfterCompletesThePass) {
  MakeTables(300, 3);
  // A customer price of branch 1 of a region-1 product late in the pass.
  const reduce_test::PrecoCliKey late = reduce_test::LatePrecoCli(before);
  ASSERT_NE(late[2], 0);
  {
    reduce_test::LockHolder holder(url, "PrecoCli", {late[0], late[1], late[2], late[3]});
    const auto r = Morvath({"--press", "OK"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Record locked by another user"), std::string::npos) << r.err;
  }
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ExpectSame(Read(), reduce_test::AfterPass(before), "after the press once the lock was gone");
  ExpectUndoBringsBack(1);
}

// Another program changes a customer price that the stopped pass had
// lowered: the completing run does not lower it again, and says so, naming
// it; every other price ends as one uninterrupted pass leaves it.
TEST_P(MorvathJournalTest, ACompletingRunSaysWhichPricesWereChangedSinceTheStop) {
  MakeTables(300, 3);
  const reduce_test::PrecoCliKey late = reduce_test::LatePrecoCli(before);
  ASSERT_NE(late[2], 0);
  {
    reduce_test::LockHolder holder(url, "PrecoCli", {late[0], late[1], late[2], late[3]});
    ASSERT_EQ(Morvath().exitCode, 1);
  }
  // A price the stopped pass lowered, of a product it lowers once.
  const Contents stopped = Read();
  auto lowersOf = [&](int product) {
    return std::count_if(before.aliqBase.begin(), before.aliqBase.end(), [&](const auto& a) {
      return a.codReduz == product && a.regiaofisc == std::optional<std::string>("1");
    });
  };
  reduce_test::PrecoCliKey lowered{};
  for (const auto& [key, price] : stopped.precoCli)
    if (price != before.precoCli.at(key) && lowersOf(key[2]) == 1) lowered = key;
  ASSERT_NE(lowered[2], 0);
  Exec(fmt::format("UPDATE PrecoCli SET Preco = 1.23 WHERE Filial = {} AND Cod_Clifor = {} AND Cod_Reduz = {} "
                   "AND Formula = {}",
                   lowered[0], lowered[1], lowered[2], lowered[3]));
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string said = rtl::LowerCase(r.out);
  EXPECT_NE(said.find(fmt::format("morvath: 1 row that pass 1 changed before it stopped was changed by another "
                                  "program since (precocli filial={}, cod_clifor={}, cod_reduz={}, formula={}: "
                                  "preco is 1.2300",
                                  lowered[0], lowered[1], lowered[2], lowered[3])),
            std::string::npos)
      << r.out;
  Contents want = reduce_test::AfterPass(before);
  want.precoCli[lowered] = 12300;
  ExpectSame(Read(), want, "after the completing run");
}

// A resumed pass walks what the stopped one committed without locking it
// again: a record another user holds there does not stop it.
TEST_P(MorvathJournalTest, AResumedPassIsNotStoppedByALockOnARecordItHadChanged) {
  MakeTables(1500, 14);
  auto p = Start("morvath", {"--platform", "headless", "--press", "OK"});
  ASSERT_TRUE(WaitForCommits(*p));
  // Killed once a list price is lowered (each is lowered once per pass).
  reduce_test::EstpromaKey done{};
  while (done[1] == 0 && !p->Ended()) {
    for (const auto& [key, price] : Read().estproma)
      if (price != before.estproma.at(key)) done = key;
  }
  p->Signal(SIGKILL);
  ASSERT_EQ(p->Wait().exitCode, 128 + SIGKILL) << "killed part-way";
  ASSERT_NE(done[1], 0);
  reduce_test::LockHolder holder(url, "Estproma", {done[0], done[1]});
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("completes the pass"), std::string::npos) << r.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "after the completing run");
}

// The preview shows the summary a pass shows and changes nothing, not even
// the journal.
TEST_P(MorvathJournalTest, DryRunShowsThePassAndChangesNothing) {
  MakeTables(300, 8);
  const auto preview = Morvath({"--dry-run"});
  EXPECT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_NE(preview.out.find("nothing was changed"), std::string::npos) << preview.out;
  ExpectSame(Read(), before, "after the preview");
  EXPECT_EQ(Journaled(), 0);
  const auto real = Morvath();
  EXPECT_EQ(real.exitCode, 0) << real.err;
  auto table = [](const std::string& out) { return out.substr(out.find('\n')); };
  EXPECT_EQ(table(preview.out), table(real.out)) << "the same rows read, changed, changed twice, largest change";
  EXPECT_NE(real.out.find("more than once"), std::string::npos);
}

// A pass killed part-way is stopped (its claim ended with the process); one
// program completes it, and another that would complete the same one at the
// same time gets a clear error before it changes anything.
TEST_P(MorvathJournalTest, TwoProgramsCannotCompleteTheSamePassAtOnce) {
  MakeTables(1500, 9);
  ASSERT_TRUE(KilledMidPass());
  EXPECT_NE(Run("dbtool", {"journal", url}).out.find("stopped"), std::string::npos)
      << "a killed program's claim ends with it";
  auto first = Start("morvath", {"--platform", "headless", "--press", "OK"});
  const int64_t at = Journaled();
  for (int i = 0; i < 4000 && Journaled() == at && !first->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Held still in the middle of its pass, so that it cannot have finished
  // by the time the others look, however slow the machine; on SQLite while
  // we hold the lock table, so that it is not stopped inside it.
  {
    std::optional<db::LockFile> locks;
    std::optional<db::LockFile::TableHold> hold;
    if (OnSqlite()) {
      locks.emplace(path + "-lock");
      hold.emplace(*locks);
    }
    ASSERT_TRUE(first->Stop()) << "the completing program ended before it could be held";
  }
  const auto list = Run("dbtool", {"journal", url});
  const auto second = Morvath();
  first->Signal(SIGCONT);
  const auto firstResult = first->Wait();
  ASSERT_EQ(firstResult.exitCode, 0) << firstResult.err;
  EXPECT_NE(firstResult.out.find("completes the pass"), std::string::npos) << firstResult.out;
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another program"), std::string::npos) << second.err;
  EXPECT_NE(list.out.find("running"), std::string::npos) << list.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "the completing program's pass alone");
}

// A journal that cannot be trusted stops the program before it changes
// anything, and the message names the way out.
TEST_P(MorvathJournalTest, AJournalThatCannotBeReadIsAClearErrorBeforeAnyChange) {
  MakeTables(50, 4);
  auto stopped = Start("morvath", {"--platform", "headless", "--press", "OK"});
  stopped->Signal(SIGKILL);
  stopped->Wait();
  ASSERT_EQ(Morvath().exitCode, 0);
  struct Case {
    const char* damage;
    const char* says;
  };
  const Case cases[] = {
      {"UPDATE _dbjournal_meta SET value = 99", "newer version"},
      {"DROP TABLE _dbjournal_chunks", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const Contents once = Read();
    Exec(c.damage);
    const auto r = Morvath();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dbtool journal " + rtl::ShellWord(url) + " --forget"), std::string::npos) << r.err;
    ExpectSame(Read(), once, "after the refused run");
    const auto forget = Run("dbtool", {"journal", url, "--forget", "all"});
    EXPECT_EQ(forget.exitCode, 0) << forget.err;
    ASSERT_EQ(Morvath().exitCode, 0) << "a new journal once the old one is gone";
    Exec("DELETE FROM _dbjournal_passes");   // back to a journal without passes
  }
}

// A journal that does not match its tables (rows the stopped pass changed
// are gone, as in a journal that came with another copy of the tables)
// stops the program before it changes anything; the way out it names works.
TEST_P(MorvathJournalTest, AStoppedPassThatNoLongerMatchesItsTablesIsRefused) {
  MakeTables(1500, 15);
  ASSERT_TRUE(KilledMidPass());
  // Removes a customer price the stopped pass lowered.
  reduce_test::PrecoCliKey gone{};
  for (const auto& [key, price] : Read().precoCli)
    if (gone[2] == 0 && price != before.precoCli.at(key)) gone = key;
  ASSERT_NE(gone[2], 0);
  Exec("DELETE FROM PrecoCli WHERE Filial = " + std::to_string(gone[0]) + " AND Cod_Clifor = " +
       std::to_string(gone[1]) + " AND Cod_Reduz = " + std::to_string(gone[2]) +
       " AND Formula = " + std::to_string(gone[3]));
  const Contents stopped = Read();
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the tables changed since it stopped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dbtool journal " + rtl::ShellWord(url) + " --forget 1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("The pass stopped at"), std::string::npos) << "the way out is said once: " << r.err;
  ExpectSame(Read(), stopped, "after the refused run");
  const auto forget = Run("dbtool", {"journal", url, "--forget", "1"});
  EXPECT_EQ(forget.exitCode, 0) << forget.err;
  const auto again = Morvath();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out.find("completes the pass"), std::string::npos) << "a new pass: " << again.out;
}

// Undo puts back what the pass changed and leaves alone, listed, each row
// that someone changed after it, unless --force; a pass with rows left alone
// is not undone yet, so the --force that the listing offers then puts them
// back.
TEST_P(MorvathJournalTest, UndoLeavesRowsChangedSinceThePassAloneUnlessForced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    UseDatabase(force ? "forced" : "plain");
    MakeTables(200, 6);
    ASSERT_EQ(Morvath().exitCode, 0);
    const Contents after = Read();
    // A customer price and a list price the pass lowered, changed since.
    reduce_test::PrecoCliKey price{};
    for (const auto& [key, p] : after.precoCli)
      if (p && before.precoCli.at(key) != p) price = key;
    reduce_test::EstpromaKey list{};
    for (const auto& [key, p] : after.estproma)
      if (p && before.estproma.at(key) != p) list = key;
    ASSERT_NE(price[2], 0);
    ASSERT_NE(list[1], 0);
    Exec("UPDATE PrecoCli SET Preco = 1.2345 WHERE Filial = " + std::to_string(price[0]) +
              " AND Cod_Clifor = " + std::to_string(price[1]) + " AND Cod_Reduz = " + std::to_string(price[2]) +
              " AND Formula = " + std::to_string(price[3]));
    Exec("UPDATE Estproma SET Lista1 = 5.4321 WHERE Filial = " + std::to_string(list[0]) +
              " AND Cod_Reduz = " + std::to_string(list[1]));
    std::vector<std::string> args{"undo", url, "1"};
    if (force) args.push_back("--force");
    const auto u = Run("dbtool", args);
    Contents want = before;
    if (force) {
      EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
    } else {
      EXPECT_EQ(u.exitCode, 1) << u.out << u.err;
      // A server names tables and fields as it stores them (in lower case).
      const std::string out = rtl::LowerCase(u.out);
      auto says = [&](const std::string& text) { return out.find(rtl::LowerCase(text)) != std::string::npos; };
      EXPECT_TRUE(says("left alone: PrecoCli (Filial=" + std::to_string(price[0]) + ", Cod_Clifor=" +
                           std::to_string(price[1]) + ", Cod_Reduz=" + std::to_string(price[2]) + ", Formula=" +
                           std::to_string(price[3]) + ") Preco: now 1.2345"))
          << u.out;
      EXPECT_TRUE(says("left alone: Estproma (Filial=" + std::to_string(list[0]) + ", Cod_Reduz=" +
                           std::to_string(list[1]) + ") Lista1: now 5.4321"))
          << u.out;
      ExpectSame(Read(), [&] {
        Contents left = before;
        left.precoCli[price] = 12345;
        left.estproma[list] = 54321;
        return left;
      }(), "after the undo");
      EXPECT_EQ(Run("dbtool", {"journal", url}).out.find("undone"), std::string::npos) << "not undone yet";
      const auto forced = Run("dbtool", {"undo", url, "1", "--force"});
      EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
      EXPECT_EQ(forced.out.find("left alone"), std::string::npos) << forced.out;
    }
    ExpectSame(Read(), want, "after the undo");
    const auto list2 = Run("dbtool", {"journal", url});
    EXPECT_NE(list2.out.find("undone"), std::string::npos) << list2.out;
    EXPECT_EQ(Run("dbtool", {"undo", url, "1"}).exitCode, 1) << "a pass is undone once";
  }
}

// Undo of a pass that never finished undoes what it committed; the pass is
// then done with, and the next run is a new, whole pass.
TEST_P(MorvathJournalTest, UndoOfAStoppedPassUndoesWhatItCommitted) {
  MakeTables(1500, 12);
  ASSERT_TRUE(KilledMidPass());
  ASSERT_NE(Read(), before);
  ExpectUndoBringsBack(1);
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("completes the pass"), std::string::npos) << r.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "a new pass after the undo");
}

// The terminal front-end reads Ctrl-C as a key: during a pass it says on
// screen that the pass stops at the next record, and the pass stops so.
TEST_P(MorvathJournalTest, TheTerminalFrontEndAcknowledgesCtrlCAndStopsThePass) {
  MakeTables(300, 2);
  const auto r = reduce_test::Run({reduce_test::BinDir() + "/morvath", "--platform", "tty"}, env, "\r\x03");
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.out.find("Stopping at the next record"), std::string::npos);
  EXPECT_NE(r.err.find("stopped by Ctrl-C"), std::string::npos) << r.err;
  const auto again = Morvath();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  ExpectSame(Read(), reduce_test::AfterPass(before), "after the completing run");
}

// The engines whose journal is tables of the database, read here with SQL; a
// Paradox folder's journal is a file beside its tables, and
// test_morvath_journal_paradox.cpp runs these cases there.
std::vector<std::shared_ptr<db::testing::EngineFixture>> JournalInTables() {
  std::vector<std::shared_ptr<db::testing::EngineFixture>> out;
  for (auto& e : test_support::ToolEngines())
    if (e->Name() != "Paradox") out.push_back(e);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, MorvathJournalTest, ::testing::ValuesIn(JournalInTables()),
                         test_support::EngineName());

}  // namespace
