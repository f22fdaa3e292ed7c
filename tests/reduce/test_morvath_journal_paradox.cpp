// The reduction pass on a Paradox folder, stopped part-way and run again:
// the folder's tables commit one by one, so the journal beside them is
// written ahead and reconciled after a death. Killed at many moments, stopped
// at a locked record, previewed, raced by a second program, and undone:
// every price must end as one uninterrupted pass leaves it (the model of
// reduce_fixture, checked row by row). The tables are made in SQLite with
// the fixture, copied into the folder with `dbtool copy`, and read back the
// same way, so the prices are read by a path of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "platform/db/lock_file.h"
#include "platform/db/machine_locks.h"
#include "tests/reduce/reduce_fixture.h"

namespace {

using reduce_test::Contents;
using reduce_test::ExpectSame;
using reduce_test::ProcessResult;
using test_support::Spawned;

class MorvathParadoxJournalTest : public ::testing::Test, protected reduce_test::ProgramsInAFolder {
 protected:
  using ProgramsInAFolder::Run;   // not the test's own Run
  std::string folder, url;
  Contents before;
  int reads = 0;

  void MakeTables(int products, unsigned seed) {
    const std::string source = dir.path() + "/source.db";
    {
      reduce_test::Database sql(source);
      std::mt19937 random(seed);
      auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
      Contents c;
      for (int filial : {1, 2, 3})
        for (int p = 1; p <= products; ++p) {
          if (pick(4) == 0) continue;
          c.aliqBase.push_back(
              {filial, p, pick(5) ? std::optional<std::string>("1") : std::optional<std::string>("2")});
          c.estproma[{filial, p}] = pick(20) ? reduce_test::Price(pick(5000000)) : std::nullopt;
        }
      for (int i = 0; i < products * 3; ++i)
        c.precoCli[{pick(4) ? 1 : 2, pick(50), 1 + pick(products), pick(3)}] =
            pick(30) ? reduce_test::Price(pick(3000000)) : reduce_test::Price(pick(12));
      sql.CreateTables();
      sql.Insert(c);
    }
    folder = dir.path() + "/velmor";
    ::mkdir(folder.c_str(), 0777);
    url = "paradox:" + folder;
    env["DBALIAS_VELMOR"] = url;
    const auto copy = Run("dbtool", {"copy", "sqlite:" + source, url});
    ASSERT_EQ(copy.exitCode, 0) << copy.out << copy.err;
    before = Read();
  }

  // The folder's prices, through a copy into SQLite.
  Contents Read() {
    const std::string back = dir.path() + "/back" + std::to_string(++reads) + ".db";
    const auto copy = Run("dbtool", {"copy", url, "sqlite:" + back});
    EXPECT_EQ(copy.exitCode, 0) << copy.out << copy.err;
    return reduce_test::Database(back).Read();
  }

  // The size of the journal file, 0 before it exists: it grows with every
  // chunk written.
  int64_t JournalBytes() const {
    struct stat st;
    return ::stat((folder + "/.velmor-passes").c_str(), &st) == 0 ? st.st_size : 0;
  }
  bool WaitForCommits(Spawned& p) {
    const int64_t start = JournalBytes();
    for (int i = 0; i < 4000; ++i) {
      if (JournalBytes() > start + 4096) return true;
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

TEST_F(MorvathParadoxJournalTest, OnePassIsJournaledAndUndone) {
  MakeTables(300, 1);
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("pass 1 finished"), std::string::npos) << r.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "after one pass");
  ExpectUndoBringsBack(1);
}

TEST_F(MorvathParadoxJournalTest, KilledAtManyMomentsEndsAsOneUninterruptedPass) {
  MakeTables(600, 11);
  const Contents want = reduce_test::AfterPass(before);
  int kills = 0;
  std::vector<int64_t> progress;
  bool finished = false;
  for (int run = 0; run < 200 && !finished; ++run) {
    auto p = Start("morvath", {"--platform", "headless", "--press", "OK"});
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + run * 9));
    p->Signal(SIGKILL);
    const auto r = p->Wait();
    if (r.exitCode == 0) {
      finished = true;
      break;
    }
    ASSERT_EQ(r.exitCode, 128 + SIGKILL) << r.err;
    ++kills;
    progress.push_back(JournalBytes());
    const auto list = Run("dbtool", {"journal", url});
    finished = list.out.find("finished  ") != std::string::npos;   // the state, not the heading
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
  // The journal is no table: not listed, dumped or checked as one.
  const auto check = Run("dbtool", {"check", url});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("velmor-passes"), std::string::npos) << check.out;
  ExpectUndoBringsBack(1);
}

TEST_F(MorvathParadoxJournalTest, StoppedAtALockedRecordThePressAfterCompletesThePass) {
  MakeTables(300, 3);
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
  EXPECT_NE(r.out.find("completes the pass"), std::string::npos) << r.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "after the press once the lock was gone");
  ExpectUndoBringsBack(1);
}

TEST_F(MorvathParadoxJournalTest, DryRunChangesNothingNotEvenTheJournal) {
  MakeTables(300, 8);
  const auto preview = Morvath({"--dry-run"});
  EXPECT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_NE(preview.out.find("nothing was changed"), std::string::npos) << preview.out;
  ExpectSame(Read(), before, "after the preview");
  EXPECT_EQ(JournalBytes(), 0);
  const auto real = Morvath();
  EXPECT_EQ(real.exitCode, 0) << real.err;
  EXPECT_EQ(real.out.find("(not journaled)"), std::string::npos) << real.out;
  auto table = [](const std::string& out) { return out.substr(out.find('\n')); };
  EXPECT_EQ(table(preview.out), table(real.out));
}

TEST_F(MorvathParadoxJournalTest, TwoProgramsCannotResumeTheSamePassAtOnce) {
  MakeTables(1500, 9);
  ASSERT_TRUE(KilledMidPass());
  auto first = Start("morvath", {"--platform", "headless", "--press", "OK"});
  ASSERT_TRUE(WaitForCommits(*first));
  // Held still in the middle of its pass, so that it cannot have finished
  // by the time the second one looks, however slow the machine; stopped
  // while we hold the lock table, so that it is not stopped inside it.
  {
    db::LockFile locks(db::MachineLocks::MachineLockFilePath(folder, db::MachineLocks::ThisMachine()));
    db::LockFile::TableHold hold(locks);
    ASSERT_TRUE(first->Stop()) << "the resuming program ended before it could be held";
  }
  const auto second = Morvath();
  first->Signal(SIGCONT);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another program"), std::string::npos) << second.err;
  const auto r = first->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("completes the pass"), std::string::npos) << r.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "the resuming program's pass alone");
}

// A death while the journal was being appended to leaves a torn record at
// its end: it is cut off, and the pass completes as if it were not there.
// Pruned passes give their space back: with one pass kept, the journal file
// stays at about one pass's size however many passes run, a compaction cut
// short earlier (its stale file) is no obstacle, the pass kept can still be
// undone, and pass ids keep growing past the pruned ones.
TEST_F(MorvathParadoxJournalTest, PrunedPassesGiveTheirSpaceBack) {
  MakeTables(1500, 21);
  env["DBJOURNAL_KEEP"] = "1";
  const std::string stale = folder + "/.velmor-passes-new";
  {
    std::FILE* f = std::fopen(stale.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("left by a compaction that died", f);
    std::fclose(f);
  }
  Contents expected = before, beforeLast;
  int64_t onePass = 0;
  for (int pass = 1; pass <= 5; ++pass) {
    beforeLast = expected;
    expected = reduce_test::AfterPass(expected);
    const auto r = Morvath();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("pass " + std::to_string(pass) + " finished"), std::string::npos) << r.out;
    if (pass == 1) onePass = JournalBytes();
    else EXPECT_LT(JournalBytes(), onePass * 3 / 2) << "after pass " << pass << " (one pass: " << onePass << " bytes)";
  }
  ASSERT_GT(onePass, 256 * 1024) << "too small a pass to show a compaction";
  struct stat st;
  EXPECT_NE(::stat(stale.c_str(), &st), 0) << "the stale file was replaced and renamed";
  ExpectSame(Read(), expected, "after five passes");
  const auto u = Run("dbtool", {"undo", url, "5"});
  EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
  ExpectSame(Read(), beforeLast, "after undoing the last pass");
  const auto gone = Run("dbtool", {"undo", url, "1"});
  EXPECT_NE(gone.exitCode, 0) << "pass 1 was pruned: " << gone.out;
}

TEST_F(MorvathParadoxJournalTest, ATornRecordAtTheJournalsEndIsCutOff) {
  MakeTables(1500, 13);
  ASSERT_TRUE(KilledMidPass());
  {
    std::FILE* f = std::fopen((folder + "/.velmor-passes").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const char torn[] = "\x40\x00\x00\x00\x12\x34\x56\x78GPARTIAL";
    std::fwrite(torn, 1, sizeof torn - 1, f);
    std::fclose(f);
  }
  const auto r = Morvath();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("completes the pass"), std::string::npos) << r.out;
  ExpectSame(Read(), reduce_test::AfterPass(before), "after the completing run");
  ExpectUndoBringsBack(1);
}

}  // namespace
