// The engine-neutral commit-and-lock machinery on its own: the shared-memory
// lock file between owners and processes (a killed process, a full table, a
// file left by others), and the post group's rules on a stand-in engine
// (room made by a commit, a waiter let in, the pause for other programs).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "platform/db/lock_book.h"
#include "platform/db/lock_file.h"
#include "platform/db/post_group.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using ::testing::HasSubstr;
using Taken = LockFile::Taken;

LockId Id(uint64_t n) { return RecordLockId("t", std::vector<Value>{Value{static_cast<int64_t>(n)}}.data(), 1); }

// Takes locks until the table refuses; returns how many it took.
size_t Fill(LockFile& f, uint64_t base) {
  size_t n = 0;
  while (f.TryLock(Id(base + n)) == Taken::kOk) ++n;
  return n;
}

// A child process that opens the lock file, takes `count` locks from Id(base)
// (all it can when count is 0), reports, and waits to be killed.
class LockingChild {
 public:
  LockingChild(const std::string& path, uint64_t base, size_t count) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      LockFile f(path);
      size_t n = 0;
      if (count) {
        for (; n < count; ++n)
          if (f.TryLock(Id(base + n)) != LockFile::Taken::kOk) break;
      } else {
        n = Fill(f, base);
      }
      (void)!::write(fds[1], &n, sizeof n);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    EXPECT_EQ(::read(fds[0], &taken_, sizeof taken_), static_cast<ssize_t>(sizeof taken_));
    ::close(fds[0]);
  }
  ~LockingChild() { Kill(); }
  size_t Count() const { return taken_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  size_t taken_ = 0;
};

class LockFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path() + "/db-lock"; }
  TempDir dir_;
};

TEST_F(LockFileTest, AnotherOwnerIsRefusedUntilTheLockIsReleased) {
  LockFile a(Path()), b(Path());
  EXPECT_EQ(a.TryLock(Id(1)), Taken::kOk);
  EXPECT_EQ(a.TryLock(Id(1)), Taken::kOk) << "an owner may take its own lock again";
  EXPECT_EQ(b.TryLock(Id(1)), Taken::kHeld);
  EXPECT_EQ(b.TryLock(Id(2)), Taken::kOk);
  EXPECT_EQ(a.TryLock(Id(2)), Taken::kHeld);
  a.Unlock(Id(1));
  EXPECT_EQ(b.TryLock(Id(1)), Taken::kOk);
  b.Unlock(Id(1));
  b.Unlock(Id(1));   // releasing what one no longer holds does nothing
  EXPECT_EQ(a.TryLock(Id(1)), Taken::kOk);
  EXPECT_EQ(b.TryLock(Id(1)), Taken::kHeld);
}

TEST_F(LockFileTest, LockNamesFollowTableAndKeyNotTheKindOfNumber) {
  const Value two[] = {Value{int64_t{2}}}, twoF[] = {Value{2.0}}, twoC[] = {Value{rtl::Currency::FromCount(20000)}};
  const Value text[] = {Value{std::string("2")}}, other[] = {Value{int64_t{3}}};
  EXPECT_EQ(RecordLockId("PrecoCli", two, 1), RecordLockId("precocli", twoF, 1));
  EXPECT_EQ(RecordLockId("PrecoCli", two, 1), RecordLockId("PRECOCLI", twoC, 1));
  EXPECT_NE(RecordLockId("PrecoCli", two, 1), RecordLockId("PrecoCli", text, 1));
  EXPECT_NE(RecordLockId("PrecoCli", two, 1), RecordLockId("PrecoCli", other, 1));
  EXPECT_NE(RecordLockId("PrecoCli", two, 1), RecordLockId("Estproma", two, 1));
  const Value ab[] = {Value{int64_t{1}}, Value{int64_t{23}}}, ba[] = {Value{int64_t{12}}, Value{int64_t{3}}};
  EXPECT_NE(RecordLockId("t", ab, 2), RecordLockId("t", ba, 2));
}

TEST_F(LockFileTest, AKeyReadInPlaceInARowNamesTheSameLockAsTheKeyAlone) {
  // A row whose key fields are its columns 3, 0 and 2, in that order.
  const Value row[] = {Value{int64_t{17}}, Value{1.5}, Value{std::string("ABC")}, Value{rtl::Currency::FromCount(40000)}};
  const int columns[] = {3, 0, 2};
  const Value key[] = {row[3], row[0], row[2]};
  const uint64_t seed = TableLockSeed("PrecoCli");
  EXPECT_EQ(RecordLockId(seed, row, columns, 3), RecordLockId(seed, key, 3));
  EXPECT_EQ(RecordLockId(seed, row, columns, 3), RecordLockId("precocli", key, 3));
  const int other[] = {0, 3, 2};
  EXPECT_NE(RecordLockId(seed, row, other, 3), RecordLockId(seed, key, 3));
}

TEST_F(LockFileTest, TheLocksOfAKilledProcessAreFree) {
  LockFile mine(Path());
  LockingChild child(Path(), 1000, 5000);
  ASSERT_EQ(child.Count(), 5000u);
  EXPECT_EQ(mine.TryLock(Id(1000)), Taken::kHeld);
  EXPECT_EQ(mine.TryLock(Id(5999)), Taken::kHeld);
  child.Kill();
  for (uint64_t n = 1000; n < 6000; ++n) ASSERT_EQ(mine.TryLock(Id(n)), Taken::kOk) << n;
  // And a process that opens the file later finds them ours, not the dead one's.
  LockFile later(Path());
  EXPECT_EQ(later.TryLock(Id(1000)), Taken::kHeld);
}

TEST_F(LockFileTest, AFullTableRefusesNewLocksCleanlyAndRecovers) {
  LockFile a(Path()), b(Path());
  const size_t n = Fill(a, 0);
  EXPECT_EQ(n, LockFile::Capacity() * 3 / 4);
  EXPECT_EQ(b.TryLock(Id(n + 1)), Taken::kFull);
  EXPECT_EQ(b.TryLock(Id(7)), Taken::kHeld) << "a full table still answers for what it holds";
  EXPECT_EQ(a.TryLock(Id(7)), Taken::kOk);
  std::vector<LockId> ids;
  for (uint64_t k = 0; k < n; ++k) ids.push_back(Id(k));
  a.Unlock(ids.data(), ids.size());
  EXPECT_EQ(b.TryLock(Id(n + 1)), Taken::kOk);
  EXPECT_EQ(b.TryLock(Id(7)), Taken::kOk);
  EXPECT_EQ(a.TryLock(Id(7)), Taken::kHeld);
}

TEST_F(LockFileTest, AFullTableOfADeadProcessMakesRoomForTheLiving) {
  LockFile mine(Path());
  LockingChild child(Path(), 0, 0);
  ASSERT_EQ(child.Count(), LockFile::Capacity() * 3 / 4);
  EXPECT_EQ(mine.TryLock(Id(LockFile::Capacity())), Taken::kFull);
  child.Kill();
  EXPECT_EQ(mine.TryLock(Id(LockFile::Capacity())), Taken::kOk);
  EXPECT_EQ(Fill(mine, 0) + 1, LockFile::Capacity() * 3 / 4);
}

TEST_F(LockFileTest, AFileLeftByNoLiveProcessIsSetUpAfresh) {
  {
    std::ofstream junk(Path(), std::ios::binary);
    junk << std::string(100000, '\x5a');
  }
  LockFile a(Path());
  LockFile b(Path());
  EXPECT_EQ(a.TryLock(Id(1)), Taken::kOk);
  EXPECT_EQ(b.TryLock(Id(1)), Taken::kHeld);
  EXPECT_TRUE(a.TryTableLock("Estproma", false));
  EXPECT_TRUE(b.TryTableLock("Estproma", false));
  EXPECT_FALSE(b.TryTableLock("Estproma", true)) << "another owner has the table open";
  a.TableUnlock("Estproma");
  EXPECT_TRUE(b.TryTableLock("Estproma", true));
}

TEST_F(LockFileTest, AWaiterIsSeenByOthersNotByItself) {
  LockFile holder(Path()), waiter(Path());
  EXPECT_FALSE(holder.OthersWaiting());
  const uint64_t turns = holder.TurnsGranted();
  waiter.WaitingForTurn();
  EXPECT_TRUE(holder.OthersWaiting());
  EXPECT_FALSE(waiter.OthersWaiting());
  waiter.GotTurn();
  EXPECT_EQ(holder.TurnsGranted(), turns + 1);
  EXPECT_FALSE(holder.OthersWaiting());
}

// ---------------------------------------------------------------------------
// The post group on a stand-in engine

struct FakeEngine : engine::Transactions {
  void BeginTransaction() override { ++begins; }
  int CommitTransaction(std::string& reason) noexcept override {
    ++commits;
    if (failNext) {
      failNext = false;
      reason = "disk I/O error";
      return 10;
    }
    return 0;
  }
  void RollbackTransaction() noexcept override { ++rollbacks; }
  bool OthersWaiting() noexcept override { return waiting; }
  void LetWaitersIn() noexcept override {
    ++letIn;
    waiting = false;
  }
  void DuringPause() noexcept override { ++pauses; }
  int begins = 0, commits = 0, rollbacks = 0, letIn = 0, pauses = 0;
  bool failNext = false, waiting = false;
};

class PostGroupTest : public LockFileTest {
 protected:
  engine::GroupLimits Held() {
    engine::GroupLimits l;
    l.maxPosts = INT64_MAX;
    l.maxBusyNs = l.minHoldNs = INT64_MAX / 2;
    l.quietNs = 0;
    return l;
  }
  void Post(engine::PostGroup& g, uint64_t n) {
    ASSERT_TRUE(g.Lock(Id(n)));
    g.BeginWrite();
    g.Posted([&] { return "t (k=" + std::to_string(n) + ")"; });
    g.EditPosted(Id(n));
  }
  FakeEngine engine_;
  bool failurePending_ = false;
};

TEST_F(PostGroupTest, AFullLockTableCommitsTheGroupToMakeRoomThenSaysSo) {
  LockFile other(Path()), mine(Path());
  LockBook book(mine);
  engine::PostGroup g(engine_, failurePending_, &book, "test.db");
  g.SetLimits(Held());
  const size_t n = Fill(other, 1'000'000);
  std::vector<LockId> some;
  for (uint64_t k = 0; k < 10; ++k) some.push_back(Id(1'000'000 + k));
  other.Unlock(some.data(), some.size());   // room for ten
  for (uint64_t k = 0; k < 10; ++k) Post(g, k);
  EXPECT_EQ(engine_.commits, 0);
  Post(g, 10);   // no room: the group commits, freeing its ten
  EXPECT_EQ(engine_.commits, 1);
  EXPECT_EQ(book.PostedCount(), 1u);
  EXPECT_EQ(other.TryLock(Id(3)), Taken::kOk) << "committed posts no longer hold their locks";
  EXPECT_EQ(other.TryLock(Id(10)), Taken::kHeld);
  // Full again, and nothing of ours to commit: a clear error, nothing taken.
  Fill(other, 2'000'000);
  EXPECT_TRUE(g.Lock(Id(11)));   // commits the post of 10 for its room
  EXPECT_EQ(engine_.commits, 2);
  Fill(other, 3'000'000);
  const std::string m = MessageOf<EDatabaseError>([&] { g.Lock(Id(12)); });
  EXPECT_THAT(m, HasSubstr("Too many record locks"));
  EXPECT_THAT(m, HasSubstr("test.db"));
  EXPECT_EQ(engine_.commits, 2);
  EXPECT_EQ(other.TryLock(Id(12)), Taken::kFull);
  EXPECT_EQ(n, LockFile::Capacity() * 3 / 4);
}

TEST_F(PostGroupTest, LocksLastUntilTheTransactionEndsAndEditsSurviveIt) {
  LockFile other(Path()), mine(Path());
  LockBook book(mine);
  engine::PostGroup g(engine_, failurePending_, &book, "test.db");
  g.SetLimits(Held());
  Post(g, 1);
  ASSERT_TRUE(g.Lock(Id(2)));   // in edit mode across the commit
  ASSERT_TRUE(g.Lock(Id(3)));
  g.EditCancelled(Id(3));
  EXPECT_EQ(other.TryLock(Id(3)), Taken::kOk) << "a cancelled edit's lock goes at once";
  EXPECT_EQ(other.TryLock(Id(1)), Taken::kHeld);
  engine_.failNext = true;   // a failed commit releases the locks of the posts it lost
  EXPECT_NE(g.SaveChanges(), 0);
  EXPECT_TRUE(failurePending_);
  EXPECT_EQ(other.TryLock(Id(1)), Taken::kOk);
  EXPECT_EQ(other.TryLock(Id(2)), Taken::kHeld);
  const std::string m = MessageOf<EDatabaseError>([&] { g.RaiseFailure(); });
  EXPECT_THAT(m, HasSubstr("Commit failed in test.db (disk I/O error): 1 posted change was lost: t (k=1)"));
  g.EditCancelled(Id(2));
  EXPECT_EQ(other.TryLock(Id(2)), Taken::kOk);
}

TEST_F(PostGroupTest, AWaitingSessionMakesAGroupDueAndIsLetIn) {
  LockFile mine(Path());
  LockBook book(mine);
  engine::PostGroup g(engine_, failurePending_, &book, "test.db");
  engine::GroupLimits l = Held();
  l.minHoldNs = 0;
  g.SetLimits(l);
  Post(g, 1);
  for (int i = 0; i < 64; ++i) g.Tick();
  EXPECT_EQ(engine_.commits, 0) << "nobody waits: the group stays open";
  engine_.waiting = true;
  for (int i = 0; i < 16; ++i) g.Tick();
  EXPECT_EQ(engine_.commits, 1);
  EXPECT_EQ(engine_.letIn, 1);
  EXPECT_FALSE(g.InTransaction());
}

TEST_F(PostGroupTest, ALongRunOfTransactionsEndsInAPause) {
  LockFile mine(Path());
  LockBook book(mine);
  engine::PostGroup g(engine_, failurePending_, &book, "test.db");
  engine::GroupLimits l = Held();
  l.maxBusyNs = 1'000'000;   // 1 ms
  l.quietNs = 1'000'000;
  g.SetLimits(l);
  Post(g, 1);
  ::usleep(2000);
  Post(g, 2);   // the group is due: committed, and the next one waits for the pause
  EXPECT_EQ(engine_.commits, 1);
  EXPECT_EQ(engine_.pauses, 1);
  EXPECT_EQ(engine_.begins, 2);
  EXPECT_EQ(g.PendingPosts(), 1);
}

}  // namespace
}  // namespace db::testing
