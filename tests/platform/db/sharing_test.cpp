// Several programs on one SQLite database: what a long pass of this layer
// promises the others. Another session of the layer that waits to write gets
// in while the pass runs; a writer of another program with a busy timeout of
// 2 s never fails; three passes at once all finish; a program killed in the
// middle loses only what it had not committed, and its locks go with it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "platform/db/limits.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using engine::TableDef;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

Value I(int64_t v) { return Value{v}; }

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/share.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    url_ = "sqlite:" + path_;
    SetAlias("SHARE", url_);
    for (const char* name : {"A", "B"}) {
      CreateTable("SHARE", TableDef{name, {{"Id", TFieldType::ftInteger, 0, true}, {"V", TFieldType::ftString, 20, false}},
                                    {"Id"}, {}});
      std::vector<std::vector<Value>> rows;
      for (int i = 1; i <= kRows; ++i) rows.push_back({I(i), Value{std::string("old")}});
      Fill("SHARE", name, {"Id", "V"}, rows);
    }
  }
  void TearDown() override {
    CloseAll();
    SetAlias("SHARE", "");
  }

  // Closes every connection; SHARE's is made anew with `limits`.
  void Reconnect(const engine::Limits& limits) {
    CloseAll();
    SetAlias("SHARE", url_, limits);
  }

  std::unique_ptr<TTable> Open(const std::string& name) {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName("SHARE");
    t->SetTableName(name);
    t->Open();
    return t;
  }

  // One step of a pass that goes round table t for as long as the test needs.
  static void Step(TTable& t, int& n) {
    if (t.Eof()) t.First();
    t.Edit();
    t.FieldByName("V").SetAsString("pass" + std::to_string(++n % 10));
    t.Post();
    t.Next();
  }

  // Every value of V in table `name`, read outside the layer.
  std::vector<std::string> Values(const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, ("SELECT V FROM " + name + " ORDER BY Id").c_str(), -1, &s, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  static constexpr int kRows = 3000;
  // However slow the machine, a test gives up after this: never a hang.
  static constexpr auto kPatience = std::chrono::seconds(60);
  TempDir dir_;
  std::string path_, url_;
};

TEST_F(Sharing, ASessionOfTheLayerThatWaitsToWriteGetsInWhileAPassRuns) {
  // Nothing but the waiter makes this pass commit.
  engine::Limits held;
  held.maxPosts = INT64_MAX;
  held.maxBusyNs = INT64_MAX / 2;
  Reconnect(held);
  auto t = Open("A");
  int n = 0;
  for (int i = 0; i < 100; ++i) Step(*t, n);   // the pass holds the write transaction now

  Holder other(url_, "B", "Id");
  ASSERT_EQ(other.Send("goto 5"), "ok");
  ASSERT_EQ(other.Send("edit"), "ok");
  ASSERT_EQ(other.Send("set V theirs"), "ok");
  other.Start("post");   // waits for the write lock: without a turn it would fail after 5 s
  const auto start = Clock::now();
  while (!other.Ready() && Clock::now() - start < kPatience) Step(*t, n);
  const int stepsBefore = n;
  EXPECT_EQ(other.Answer(), "ok");
  EXPECT_EQ(other.Send("save"), "ok");
  // The pass goes on afterwards, and both end committed.
  for (int i = 0; i < 100; ++i) Step(*t, n);
  EXPECT_GT(n, stepsBefore);
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(Values("B")[4], "theirs");
}

TEST_F(Sharing, APassAloneOnTheDatabaseKeepsOneTransactionUntilItsEnd) {
  // A long run of transactions (1 ms here) commits only for someone who may
  // be waiting: no other process has the database open.
  engine::Limits quick;
  quick.maxBusyNs = 1'000'000;
  Reconnect(quick);
  auto t = Open("A");
  int n = 0;
  for (int i = 0; i < 2 * kRows; ++i) Step(*t, n);
  EXPECT_EQ(Values("A")[0], "old") << "nothing committed yet";
  // Another program opens the database: the pass commits, and pauses for it.
  Holder other(url_, "B", "Id");
  ASSERT_EQ(other.Send("goto 1"), "ok");
  const auto start = Clock::now();
  while (Values("A")[0] == "old" && Clock::now() - start < kPatience) Step(*t, n);
  EXPECT_NE(Values("A")[0], "old");
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
}

TEST_F(Sharing, AWriterOfAnotherProgramWithATwoSecondBusyTimeoutNeverFails) {
  auto t = Open("A");
  int n = 0;
  for (int i = 0; i < 100; ++i) Step(*t, n);
  // The other program (another process: plain SQLite, its own busy handler,
  // a 2 s timeout) writes four times while the pass keeps the database busy.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(DB_OTHER_WRITER, DB_OTHER_WRITER, path_.c_str(), "4", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  int status = 0;
  const auto start = Clock::now();
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > kPatience) ::kill(pid, SIGKILL);
    Step(*t, n);
  }
  char answer[512] = {};
  (void)!::read(out[0], answer, sizeof answer - 1);
  ::close(out[0]);
  EXPECT_STREQ(answer, "ok\n");
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  const auto b = Values("B");
  EXPECT_EQ(b[0], "prog1");
  EXPECT_EQ(b[3], "prog4");
}

TEST_F(Sharing, ThreePassesAtOnceAllFinish) {
  std::vector<std::unique_ptr<Holder>> passes;
  for (int p = 0; p < 3; ++p) passes.push_back(std::make_unique<Holder>(url_, "A", "Id"));
  for (int p = 0; p < 3; ++p)
    passes[p]->Start("pass V p" + std::to_string(p) + " " + std::to_string(p * 1000 + 1) + " " +
                     std::to_string((p + 1) * 1000));
  for (auto& p : passes) EXPECT_EQ(p->Answer(), "ok 1000");
  const auto a = Values("A");
  ASSERT_EQ(a.size(), 3000u);
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(a[i], "p" + std::to_string(i / 1000)) << "Id " << i + 1;
  // Passes that meet on the same records: each either finishes or stops at a
  // record the other holds, with the message of a locked record.
  Holder x(url_, "B", "Id"), y(url_, "B", "Id");
  x.Start("pass V x 1 3000");
  y.Start("pass V y 1 3000");
  for (Holder* h : {&x, &y}) {
    const std::string answer = h->Answer();
    if (answer != "ok 3000") {
      EXPECT_THAT(answer, HasSubstr("Record locked by another user. Table: B, key: Id="));
    }
  }
}

TEST_F(Sharing, AKilledProgramLosesOnlyWhatItHadNotCommittedAndFreesItsLocks) {
  Holder other(url_, "A", "Id");
  for (const char* c : {"goto 1", "edit", "set V saved", "post", "save", "goto 2", "edit", "set V unsaved", "post",
                        "goto 3", "edit"})
    ASSERT_EQ(other.Send(c), "ok") << c;
  auto t = Open("A");
  ASSERT_TRUE(t->Locate("Id", I(3)));
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Edit(); }), HasSubstr("Record locked by another user"));
  other.Kill();
  for (int id : {1, 2, 3}) {
    ASSERT_TRUE(t->Locate("Id", I(id)));
    EXPECT_NO_THROW(t->Edit()) << id;
    t->Cancel();
  }
  EXPECT_EQ(Values("A")[0], "saved");
  sqlite3* db = nullptr;
  sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace
}  // namespace db::testing
