// One folder of Paradox tables used from several machines: each "machine"
// here is a connection opened with its own machine name (the test seam
// VELMOR_TEST_MACHINE), so that it has a lock file of its own and only the
// folder's byte-range locks join it to the others. Also the folders that
// cannot be shared safely: a mount that keeps locks to one machine, an
// older version's lock file in use, another engine's control file locked.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/lock_file.h"
#include "platform/db/machine_locks.h"
#include "platform/db/paradox/paradox_engine.h"
#include "platform/db/sqlite/virtual_query.h"
#include "platform/rtl/faulty_file_system.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

using db::testing::TempDir;

// A connection of the machine `machine`.
std::shared_ptr<engine::Connection> On(const std::string& machine, const std::string& url) {
  ::setenv("VELMOR_TEST_MACHINE", machine.c_str(), 1);
  auto conn = engine::Connect(url);
  ::unsetenv("VELMOR_TEST_MACHINE");
  return conn;
}

void MakeCounts(const std::string& url, int rows) {
  auto conn = engine::Connect(url);
  conn->CreateTable({"Counts", {{"Id", TFieldType::ftInteger, 0, true}, {"V", TFieldType::ftInteger, 0, false}}, {"Id"}, {}});
  auto c = conn->OpenTable("Counts", {}, false);
  for (int64_t id = 0; id < rows; ++id) {
    std::vector<Value> v{id, int64_t{0}};
    c->Insert({0, 1}, v.data());
  }
  c.reset();
  conn->Close();
}

// The message of what `f` throws ("" when it throws nothing).
template <typename F>
std::string Thrown(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ParadoxMachines : public ::testing::Test {
 protected:
  void SetUp() override { MakeCounts(url, 50); }
  TempDir dir;
  const std::string url = "paradox:" + dir.Path();
};

TEST_F(ParadoxMachines, ARecordLockedOnOneMachineStopsAnEditOnAnother) {
  auto a = On("a", url), b = On("b", url);
  auto ca = a->OpenTable("Counts", {}, false), cb = b->OpenTable("Counts", {}, false);
  ASSERT_TRUE(ca->First());
  ASSERT_TRUE(cb->First());
  ca->Lock();
  EXPECT_NE(Thrown([&] { cb->Lock(); }).find("Record locked by another user. Table: Counts"), std::string::npos);
  ASSERT_TRUE(cb->Next());
  cb->Lock();   // another record is free
  cb->Unlock();
  ca->Unlock();
  ASSERT_TRUE(cb->First());
  cb->Lock();
  cb->Unlock();
}

// In a pass with no other machine about, a process keeps its record locks
// in its machine's lock file only: the first post of the pass, then the next
// record's edit.
void EditInAPassAlone(engine::Cursor& c) {
  ASSERT_TRUE(c.First());
  c.Lock();
  std::vector<Value> v{Value{}, int64_t{1}};
  c.Update({1}, v.data());   // posted, not committed
  ASSERT_TRUE(c.Next());
  c.Lock();
}

TEST_F(ParadoxMachines, LocksTakenAloneAreSharedWhenAnotherMachineComes) {
  auto a = On("a", url);
  auto ca = a->OpenTable("Counts", {}, false);
  EditInAPassAlone(*ca);
  auto b = On("b", url);
  auto cb = b->OpenTable("Counts", {}, false);
  a->Idle();    // a program that waits for its user still asks now and then
  ASSERT_TRUE(cb->First());
  ASSERT_TRUE(cb->Next());
  EXPECT_NE(Thrown([&] { cb->Lock(); }).find("Record locked by another user"), std::string::npos);
  ca->Unlock();
  ASSERT_EQ(a->SaveChanges(), 0);
  cb->Lock();
  cb->Unlock();
}

// A pass of one commit per record keeps its locks alone from one commit to
// the next; an edit left going on when the program waits for its user is
// shared by then, so that another machine that comes meanwhile meets it as
// a lock, not as a machine that does not answer.
TEST_F(ParadoxMachines, AnEditAfterACommitAloneIsSharedOnceTheProgramWaitsForItsUser) {
  auto a = On("a", url);
  auto ca = a->OpenTable("Counts", {}, false);
  ASSERT_TRUE(ca->First());
  for (int64_t round = 1; round <= 3; ++round) {
    ca->Lock();
    std::vector<Value> v{Value{}, round};
    ca->Update({1}, v.data());
    ASSERT_EQ(a->SaveChanges(), 0);
  }
  ASSERT_TRUE(ca->Next());
  ca->Lock();   // the user edits, and the program waits for them
  a->Idle();
  auto b = On("b", url);
  auto cb = b->OpenTable("Counts", {}, false);
  ASSERT_TRUE(cb->First());
  EXPECT_EQ(std::get<int64_t>(cb->Get(1)), 3);
  cb->Lock();   // committed and no longer edited: free at once
  cb->Unlock();
  ASSERT_TRUE(cb->Next());
  const std::string why = Thrown([&] { cb->Lock(); });
  EXPECT_NE(why.find("Record locked by another user"), std::string::npos) << why;
  ca->Unlock();
  cb->Lock();
  cb->Unlock();
}

TEST_F(ParadoxMachines, AMachineHoldingLocksThatDoesNotAnswerIsWaitedForABoundedTime) {
  auto a = On("quiet-one", url);
  auto ca = a->OpenTable("Counts", {}, false);
  EditInAPassAlone(*ca);   // and a never asks again
  auto b = On("b", url);
  auto cb = b->OpenTable("Counts", {}, false);
  ASSERT_TRUE(cb->Last());
  const std::string why = Thrown([&] { cb->Lock(); });
  EXPECT_NE(why.find("machine quiet-one"), std::string::npos) << why;
  EXPECT_NE(why.find("does not answer"), std::string::npos) << why;
  EXPECT_NE(why.find("waited for 10 s"), std::string::npos) << why;
  ASSERT_EQ(a->SaveChanges(), 0);   // a commits: its edit goes on, shared now
  cb->Lock();
  cb->Unlock();
  ASSERT_TRUE(cb->First());
  ASSERT_TRUE(cb->Next());
  EXPECT_NE(Thrown([&] { cb->Lock(); }).find("Record locked by another user"), std::string::npos);
}

TEST_F(ParadoxMachines, APostOfOneMachineIsGuardedUntilItsCommitAndThenSeenByTheOther) {
  auto a = On("a", url), b = On("b", url);
  auto ca = a->OpenTable("Counts", {}, false), cb = b->OpenTable("Counts", {}, false);
  ASSERT_TRUE(ca->First());
  ASSERT_TRUE(cb->First());
  EXPECT_EQ(std::get<int64_t>(cb->Get(1)), 0);
  ca->Lock();
  std::vector<Value> v{Value{}, int64_t{7}};
  ca->Update({1}, v.data());   // posted, not committed
  EXPECT_NE(Thrown([&] { cb->Lock(); }).find("Record locked by another user"), std::string::npos);
  ASSERT_EQ(a->SaveChanges(), 0);
  cb->Lock();
  EXPECT_EQ(std::get<int64_t>(cb->Get(1)), 7) << "the other machine's commit is read, not a cached block";
  v[1] = int64_t{8};
  cb->Update({1}, v.data());
  ASSERT_EQ(b->SaveChanges(), 0);
  ASSERT_TRUE(ca->First());
  EXPECT_EQ(std::get<int64_t>(ca->Get(1)), 8);
}

TEST_F(ParadoxMachines, AMountThatDoesNotCarryLocksIsReadButNeverWritten) {
  rtl::FaultyFileSystem files;
  files.HideLocks();
  auto conn = paradox::Open(engine::Url::Parse(url), engine::DefaultLimits(url), sqlite::VirtualQueries(), files);
  EXPECT_TRUE(conn->ReadOnly());
  auto c = conn->OpenTable("Counts", {}, false);
  ASSERT_TRUE(c->First());
  EXPECT_EQ(std::get<int64_t>(c->Get(0)), 0);
  const std::string why = Thrown([&] { c->Lock(); });
  EXPECT_NE(why.find("does not carry byte-range locks"), std::string::npos) << why;
  EXPECT_NE(why.find(dir.Path()), std::string::npos) << why;
  EXPECT_NE(why.find("mode=ro"), std::string::npos) << why;
}

TEST(ParadoxMountOptions, MountsThatKeepLocksToOneMachineAreNamed) {
  const std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /srv/nfs rw,relatime shared:2 - nfs4 server:/export rw,vers=4.2,local_lock=none,addr=10.0.0.1\n"
      "41 22 0:41 / /srv/old rw,relatime shared:3 - nfs server:/old rw,vers=3,nolock,local_lock=all\n"
      "42 22 0:42 / /srv/posix rw shared:4 - nfs4 server:/p rw,vers=4.1,local_lock=posix\n"
      "43 22 0:43 / /srv/smb rw shared:5 - cifs //server/share rw,vers=3.0,nobrl\n"
      "44 22 0:44 / /srv/smb\\040ok rw shared:6 - cifs //server/ok rw,vers=3.0\n"
      "45 41 0:45 / /srv/old/inner rw shared:7 - nfs4 server:/inner rw,vers=4.2,local_lock=none\n";
  const struct {
    const char* folder;
    const char* found;   // "" when the locks are carried
  } cases[] = {
      {"/home/user/data", ""},
      {"/srv/nfs/shop", ""},
      {"/srv/old/shop", "nfs mount /srv/old with nolock"},
      {"/srv/posix", "local_lock=posix"},
      {"/srv/smb/shop", "without nobrl"},
      {"/srv/smb ok/shop", ""},
      {"/srv/old/inner/shop", ""},   // the innermost mount counts
      {"/srv/oldish", ""},
  };
  for (const auto& c : cases) {
    const std::string why = LocksNotCarried(info, c.folder);
    if (!*c.found) {
      EXPECT_EQ(why, "") << c.folder;
    } else {
      EXPECT_NE(why.find(c.found), std::string::npos) << c.folder << ": " << why;
      EXPECT_NE(why.find(c.folder), std::string::npos) << why;
    }
  }
}

TEST_F(ParadoxMachines, AnOlderVersionsLockFileInUseKeepsWritersOut) {
  {
    LockFile older(dir.Path() + "/.velmor-lock");   // as an older version kept it, in use
    const std::string why = Thrown([&] { engine::Connect(url); });
    EXPECT_NE(why.find("older format"), std::string::npos) << why;
    EXPECT_EQ(Thrown([&] { engine::Connect(url + "?mode=ro")->OpenTable("Counts", {}, false); }), "") << "reading goes on";
  }
  auto conn = engine::Connect(url);   // no longer in use: taken over
  // And an older version that starts now refuses the folder.
  EXPECT_NE(Thrown([&] { LockFile older(dir.Path() + "/.velmor-lock"); }).find("another format and in use"), std::string::npos);
}

TEST_F(ParadoxMachines, AWholeFileLockOnTheEnginesControlFileCountsAsHeld) {
  const int fd = ::open((dir.Path() + "/PDOXUSRS.NET").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_NE(Thrown([&] { engine::Connect(url); }).find("PDOXUSRS.NET is locked"), std::string::npos);
  ::close(fd);
  engine::Connect(url);
}

}  // namespace
}  // namespace db::paradox
