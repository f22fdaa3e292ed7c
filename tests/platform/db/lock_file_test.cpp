// The engine-neutral commit-and-lock machinery on its own: the shared-memory
// lock file between owners and processes (a killed process, a full table, a
// file left by others, table marks), and the post group's rules on a
// stand-in engine (posts that hold no record lock, an edit that waits for
// another owner's commit, a waiter let in, the pause for other programs).
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "platform/db/lock_book.h"
#include "platform/db/lock_file.h"
#include "platform/db/post_group.h"
#include "platform/rtl/faulty_file_system.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using Taken = LockFile::Taken;

LockId Id(uint64_t n) { return RecordLockId("t", std::vector<Value>{Value{static_cast<int64_t>(n)}}.data(), 1); }
const uint64_t kT = TableLockSeed("t");
const uint64_t kU = TableLockSeed("u");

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
  LockingChild(const std::string& path, uint64_t base, size_t count, uint64_t markTable = 0, bool holdTable = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      LockFile f(path);
      if (markTable) f.Mark(markTable);
      size_t n = 0;
      if (count) {
        for (; n < count; ++n)
          if (f.TryLock(Id(base + n)) != LockFile::Taken::kOk) break;
      } else {
        n = Fill(f, base);
      }
      std::optional<LockFile::TableHold> hold;
      if (holdTable) hold.emplace(f);   // as a process stopped inside the table would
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

// A process stopped (Ctrl-Z, a debugger) while it holds the lock table
// holds up nobody for long: a new owner and a lock both give up with a
// message that says why, and the table is whole again once it is gone.
TEST_F(LockFileTest, AProcessThatHoldsTheTableAndDoesNotGoOnStopsNobodyForLong) {
  LockFile mine(Path());
  LockingChild child(Path(), 1000, 1, 0, /*holdTable=*/true);
  Taken took = Taken::kOk;
  std::thread lock([&] { took = mine.TryLock(Id(1)); });
  EXPECT_THAT([&] { LockFile later(Path()); },
              ThrowsMessage<EDatabaseError>(AllOf(HasSubstr(Path()), HasSubstr("does not go on"))));
  lock.join();
  EXPECT_EQ(took, Taken::kStalled);
  child.Kill();
  EXPECT_EQ(mine.TryLock(Id(1000)), Taken::kOk) << "the dead holder's table was repaired";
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

// A full disk: the file cannot be given its space. Mapped sparse, the table
// would be SIGBUS at its first touch of an unallocated page; instead the
// constructor says so, leaves nothing half set up, and the next open (with
// room again) works.
TEST_F(LockFileTest, ALockFileThatCannotHaveItsSpaceIsAClearErrorNamingIt) {
  using Faulty = rtl::FaultyFileSystem;
  struct Case {
    const char* name;
    std::vector<Faulty::Fault> faults;
  } cases[] = {
      {"no room to allocate", {{Faulty::Call::kAllocate, 1, 1, Faulty::Effect::kFail, ENOSPC, ""}}},
      {"no allocation, and the disk fills while zeros are written",
       {{Faulty::Call::kAllocate, 1, 1, Faulty::Effect::kFail, EOPNOTSUPP, ""},
        {Faulty::Call::kWrite, 2, 1, Faulty::Effect::kShortWrite, 0, ""},
        {Faulty::Call::kWrite, 3, -1, Faulty::Effect::kFail, ENOSPC, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Path().c_str());
    Faulty files;
    for (const auto& f : c.faults) files.Inject(f);
    EXPECT_THAT([&] { LockFile f(Path(), files); },
                ThrowsMessage<EDatabaseError>(AllOf(HasSubstr(Path()), HasSubstr("space"),
                                                    HasSubstr(std::strerror(ENOSPC)))));
    struct stat st;
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "what was allocated is given back";
    LockFile a(Path());
    LockFile b(Path());
    EXPECT_EQ(a.TryLock(Id(1)), Taken::kOk);
    EXPECT_EQ(b.TryLock(Id(1)), Taken::kHeld);
  }
}

// A file system that cannot allocate: the file gets its space as zeros
// written, so no page of the table is left to be found at its first touch.
TEST_F(LockFileTest, WithoutAllocationTheFileIsWrittenWithZerosBeforeItIsMapped) {
  rtl::FaultyFileSystem files;
  files.Inject({rtl::FaultyFileSystem::Call::kAllocate, 1, 1, rtl::FaultyFileSystem::Effect::kFail, EOPNOTSUPP, ""});
  LockFile a(Path(), files);
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, st.st_size) << "the file is not sparse";
  LockFile b(Path());
  EXPECT_EQ(a.TryLock(Id(1)), Taken::kOk);
  EXPECT_EQ(b.TryLock(Id(1)), Taken::kHeld);
}

// The same on a real full file system, where one can be made: a tmpfs of
// 64 KiB, smaller than the lock table, in a mount namespace of a child.
TEST_F(LockFileTest, OnAFullFileSystemTheLockFileIsAnErrorNotACrash) {
  const std::string folder = dir_.Path() + "/small";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    try {
      LockFile f(folder + "/.velmor-lock");
      Fill(f, 0);   // touches every page of the table
      ::_exit(1);
    } catch (const EDatabaseError& e) {
      const std::string what = e.what();
      ::_exit(what.find(folder + "/.velmor-lock") != std::string::npos &&
                      what.find(std::strerror(ENOSPC)) != std::string::npos
                  ? 0
                  : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error at all; 2: an error that does not name the file and the full disk";
}

// A child process that opens the lock file and keeps it open until Close,
// then closes it as a program ends (not killed).
class OpenChild {
 public:
  explicit OpenChild(const std::string& path) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      {
        LockFile f(path);
        char c = f.TryLock(Id(7)) == Taken::kOk ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  ~OpenChild() { Close(); }
  void Close() {
    if (pid_ <= 0) return;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The file lives as long as someone has it open, whichever closes first, and
// is gone once the last owner (of this process or another) has closed it.
TEST_F(LockFileTest, TheLastOwnerToCloseTheFileRemovesIt) {
  for (const bool childFirst : {true, false}) {
    SCOPED_TRACE(childFirst ? "the other process closes first" : "this process closes first");
    std::optional<LockFile> mine(std::in_place, Path());
    std::optional<LockFile> second(std::in_place, Path());   // another owner in the same process
    OpenChild child(Path());
    EXPECT_EQ(mine->TryLock(Id(7)), Taken::kHeld) << "one file for both processes";
    if (childFirst) child.Close();
    mine.reset();
    EXPECT_TRUE(Exists(Path())) << "an owner still has it open";
    EXPECT_EQ(second->TryLock(Id(7)), childFirst ? Taken::kOk : Taken::kHeld);
    if (!childFirst) {
      child.Close();
      EXPECT_TRUE(Exists(Path()));
    }
    EXPECT_EQ(second->TryLock(Id(7)), Taken::kOk) << "the child's lock went with it";
    second.reset();
    EXPECT_FALSE(Exists(Path())) << "the last owner out removed it";
  }
}

TEST_F(LockFileTest, ClosedByEveryOwnerTheFileIsGone) {
  {
    LockFile a(Path());
    OpenChild child(Path());
    EXPECT_TRUE(Exists(Path()));
  }
  EXPECT_FALSE(Exists(Path()));
  {
    LockingChild killed(Path(), 1, 3);   // killed: it cannot remove the file
  }
  EXPECT_TRUE(Exists(Path())) << "left by a killed process";
  { LockFile a(Path()); }
  EXPECT_FALSE(Exists(Path())) << "the next owner out removes it";
}

// Owners open and close the file in a tight loop in several processes, so
// that openings meet the last owner's removal of the file all the time; each
// holds one lock for a moment. Were an opener to go on with a file that was
// removed under it, two owners would hold the same lock in two files at
// once: a shared counter then sees two holders.
TEST_F(LockFileTest, OpeningsRacingTheLastOwnersRemovalShareOneFile) {
  struct Shared {
    std::atomic<int> holders{0}, overlaps{0}, taken{0};
  };
  static_assert(std::atomic<int>::is_always_lock_free);
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared;
  constexpr int kProcesses = 6, kRounds = 400;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        LockFile f(Path());
        if (f.TryLock(Id(1)) != Taken::kOk) continue;
        shared->taken++;
        if (shared->holders.fetch_add(1) != 0) shared->overlaps++;
        for (int k = 0; k < 20; ++k) ::sched_yield();
        shared->holders.fetch_sub(1);
        f.Unlock(Id(1));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->overlaps.load(), 0) << "two owners held one lock at once";
  EXPECT_GT(shared->taken.load(), 0);
  EXPECT_FALSE(Exists(Path())) << "the last owner removed it";
  ::munmap(mem, sizeof(Shared));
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

TEST_F(LockFileTest, ATableMarkStopsOtherOwnersEditsInThatTableOnly) {
  LockFile a(Path()), b(Path());
  a.Mark(kT);
  a.Mark(kT);
  EXPECT_EQ(b.TryLock(Id(1), kT), Taken::kMarked);
  EXPECT_EQ(b.TryLock(Id(1), kU), Taken::kOk) << "another table";
  EXPECT_EQ(a.TryLock(Id(2), kT), Taken::kOk) << "an owner's own mark";
  b.Unlock(Id(1));
  a.ClearMarks();
  EXPECT_EQ(b.TryLock(Id(1), kT), Taken::kOk);
  EXPECT_EQ(b.TryLock(Id(2), kT), Taken::kHeld) << "a lock still counts where no mark stands";
  // More tables than an owner has room for: every table is marked.
  for (uint64_t k = 0; k <= LockFile::kMarksPerOwner; ++k) a.Mark(TableLockSeed("t" + std::to_string(k)));
  EXPECT_EQ(b.TryLock(Id(3), kU), Taken::kMarked);
  a.ClearMarks();
  EXPECT_EQ(b.TryLock(Id(3), kU), Taken::kOk);
}

TEST_F(LockFileTest, TheMarksOfAKilledProcessAreFree) {
  LockFile mine(Path());
  LockingChild child(Path(), 1, 1, kT);
  EXPECT_EQ(mine.TryLock(Id(5), kT), Taken::kMarked);
  child.Kill();
  EXPECT_EQ(mine.TryLock(Id(5), kT), Taken::kOk);
  EXPECT_EQ(mine.TryLock(Id(1), kT), Taken::kOk);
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
  bool OthersMayWait() noexcept override { return othersMayWait; }
  int begins = 0, commits = 0, rollbacks = 0, letIn = 0, pauses = 0;
  bool failNext = false, waiting = false, othersMayWait = true;
};

class PostGroupTest : public LockFileTest {
 protected:
  engine::Limits Held() {
    engine::Limits l;
    l.maxPosts = INT64_MAX;
    l.maxBusyNs = l.minHoldNs = INT64_MAX / 2;
    l.quietNs = 0;
    l.markWaitNs = 60'000'000'000;   // a broken test ends, it does not hang
    return l;
  }
  // Runs of transactions that call for a pause after 1 ms, and a pause of 1 ms.
  engine::Limits ShortRuns() {
    engine::Limits l = Held();
    l.maxBusyNs = 1'000'000;
    l.quietNs = 1'000'000;
    return l;
  }
  // This owner: its lock file, its book and its post group, with `limits`.
  struct Owner {
    Owner(PostGroupTest& t, const engine::Limits& limits)
        : file(t.Path()), book(file), group(t.engine_, t.failurePending_, &book, "test.db", limits) {}
    LockFile file;
    LockBook book;
    engine::PostGroup group;
  };
  void Post(engine::PostGroup& g, uint64_t n) {
    ASSERT_TRUE(g.Lock(kT, Id(n)));
    g.BeginWrite();
    g.Posted([&] { return "t (k=" + std::to_string(n) + ")"; });
    g.EditPosted(kT, Id(n));
  }
  FakeEngine engine_;
  bool failurePending_ = false;
};

TEST_F(PostGroupTest, PostsHoldNoRecordLockSoAGroupMayOutgrowTheLockTable) {
  LockFile other(Path());
  Owner me(*this, Held());
  engine::PostGroup& g = me.group;
  const uint64_t n = LockFile::Capacity();
  for (uint64_t k = 0; k < n; ++k) Post(g, k);
  EXPECT_EQ(engine_.commits, 0);
  EXPECT_EQ(g.PendingPosts(), static_cast<int64_t>(n));
  EXPECT_EQ(me.book.EditCount(), 0u);
  EXPECT_EQ(other.TryLock(Id(3)), Taken::kOk) << "the lock itself went with the post";
  // A full table (of another owner's edits) is a clear error, nothing taken.
  Fill(other, 1'000'000);
  const std::string m = MessageOf<EDatabaseError>([&] { g.Lock(kU, Id(2'000'000)); });
  EXPECT_THAT(m, HasSubstr("Too many record locks"));
  EXPECT_THAT(m, HasSubstr("test.db"));
  EXPECT_EQ(engine_.commits, 0);
}

TEST_F(PostGroupTest, APostedRecordIsProtectedUntilTheTransactionEndsAndEditsSurviveIt) {
  LockFile other(Path());
  Owner me(*this, Held());
  engine::PostGroup& g = me.group;
  Post(g, 1);
  ASSERT_TRUE(g.Lock(kT, Id(2)));   // in edit mode across the commit
  ASSERT_TRUE(g.Lock(kT, Id(3)));
  g.EditCancelled(Id(3));
  EXPECT_EQ(other.TryLock(Id(3)), Taken::kOk) << "a cancelled edit's lock goes at once";
  other.Unlock(Id(3));
  EXPECT_EQ(other.TryLock(Id(1), kT), Taken::kMarked) << "posted, not committed";
  EXPECT_EQ(other.TryLock(Id(2), kT), Taken::kMarked);
  engine_.failNext = true;   // a failed commit ends the protection of the posts it lost
  EXPECT_NE(g.SaveChanges(), 0);
  EXPECT_TRUE(failurePending_);
  EXPECT_EQ(other.TryLock(Id(1), kT), Taken::kOk);
  EXPECT_EQ(other.TryLock(Id(2), kT), Taken::kHeld) << "the edit still holds its record";
  const std::string m = MessageOf<EDatabaseError>([&] { g.RaiseFailure(); });
  EXPECT_THAT(m, HasSubstr("Commit failed in test.db (disk I/O error): 1 posted change was lost: t (k=1)"));
  g.EditCancelled(Id(2));
  EXPECT_EQ(other.TryLock(Id(2), kT), Taken::kOk);
}

TEST_F(PostGroupTest, AnEditInATableWithAnotherOwnersPostsWaitsForItsCommit) {
  LockFile holderFile(Path()), waiterFile(Path());
  LockBook holderBook(holderFile), waiterBook(waiterFile);
  FakeEngine waiterEngine;
  bool waiterFailure = false;
  engine::PostGroup holder(engine_, failurePending_, &holderBook, "test.db", Held());
  engine::PostGroup waiter(waiterEngine, waiterFailure, &waiterBook, "test.db", Held());
  Post(holder, 1);
  // The waiter has posts of its own elsewhere: they are committed before it
  // waits, as the holder could be waiting for them.
  ASSERT_TRUE(waiter.Lock(kU, Id(9)));
  waiter.BeginWrite();
  waiter.Posted([] { return "u (k=9)"; });
  waiter.EditPosted(kU, Id(9));
  std::atomic<bool> done{false};
  bool got = false;
  std::thread edit([&] {
    got = waiter.Lock(kT, Id(1));
    done = true;
  });
  // The waiter asks for the turn; it is still waiting until the commit.
  while (!holderFile.OthersWaiting()) std::this_thread::yield();
  EXPECT_FALSE(done);
  ASSERT_EQ(holder.SaveChanges(), 0);
  edit.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(waiterEngine.commits, 1);
  EXPECT_FALSE(waiter.InTransaction());
  EXPECT_EQ(holderFile.TryLock(Id(1), kT), Taken::kHeld) << "the waiter has the record now";
}

TEST_F(PostGroupTest, AnEditWhoseWaitRunsOutFailsAsOnALockedRecord) {
  LockFile holderFile(Path()), waiterFile(Path());
  LockBook holderBook(holderFile), waiterBook(waiterFile);
  engine::PostGroup holder(engine_, failurePending_, &holderBook, "test.db", Held());
  FakeEngine waiterEngine;
  bool waiterFailure = false;
  engine::Limits l = Held();
  l.markWaitNs = 20'000'000;
  engine::PostGroup waiter(waiterEngine, waiterFailure, &waiterBook, "test.db", l);
  Post(holder, 1);
  EXPECT_FALSE(waiter.Lock(kT, Id(1)));
  EXPECT_FALSE(waiter.Lock(kT, Id(2))) << "any record of the table: the holder may have posted it";
  EXPECT_EQ(waiterBook.EditCount(), 0u);
  EXPECT_FALSE(holderFile.OthersWaiting()) << "a waiter that gave up no longer asks";
  EXPECT_TRUE(waiter.Lock(kU, Id(1))) << "another table";
}

TEST_F(PostGroupTest, AWaitingSessionMakesAGroupDueAndIsLetIn) {
  engine::Limits l = Held();
  l.minHoldNs = 0;
  Owner me(*this, l);
  engine::PostGroup& g = me.group;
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
  Owner me(*this, ShortRuns());
  engine::PostGroup& g = me.group;
  Post(g, 1);
  ::usleep(2000);
  Post(g, 2);   // the group is due: committed, and the next one waits for the pause
  EXPECT_EQ(engine_.commits, 1);
  EXPECT_EQ(engine_.pauses, 1);
  EXPECT_EQ(engine_.begins, 2);
  EXPECT_EQ(g.PendingPosts(), 1);
}

TEST_F(PostGroupTest, AJournalThatHoldsTooMuchMakesTheGroupDue) {
  struct Hook : engine::CommitHook {
    void BeforeCommit() override { ++commits; }
    void Committed() noexcept override { held = 0; }
    void RolledBack() noexcept override { held = 0; }
    size_t PendingBytes() const noexcept override { return held; }
    size_t held = 0;
    int commits = 0;
  } hook;
  engine::Limits l = Held();
  l.maxHookBytes = 1000;
  Owner me(*this, l);
  engine::PostGroup& g = me.group;
  g.SetCommitHook(&hook);
  Post(g, 1);
  hook.held = 999;
  Post(g, 2);
  EXPECT_EQ(engine_.commits, 0);
  hook.held = 1000;
  Post(g, 3);   // due: committed before this post joins a new transaction
  EXPECT_EQ(engine_.commits, 1);
  EXPECT_EQ(hook.commits, 1);
  EXPECT_EQ(g.PendingPosts(), 1);
}

TEST_F(PostGroupTest, AloneOnTheDatabaseAGroupOutlastsMaxBusy) {
  Owner me(*this, ShortRuns());
  engine::PostGroup& g = me.group;
  engine_.othersMayWait = false;
  Post(g, 1);
  ::usleep(2000);
  Post(g, 2);
  for (int i = 0; i < 64; ++i) g.Tick();
  EXPECT_EQ(engine_.commits, 0);
  EXPECT_EQ(g.PendingPosts(), 2);
  engine_.othersMayWait = true;   // another program opened the database
  ::usleep(2000);
  Post(g, 3);
  EXPECT_EQ(engine_.commits, 1);
  EXPECT_EQ(engine_.pauses, 1);
}

}  // namespace
}  // namespace db::testing
