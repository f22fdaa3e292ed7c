// The SQLite engine's write-behind: posts that cannot fail for what they
// hold wait in a batch of their table and are applied together. What the
// layer promises still holds: every later read of the connection sees them
// (a second dataset, a count, a query, FindKey), a post the database refuses
// still fails at Post with the record in edit mode, and a batch that cannot
// be written is reported, naming the lost posts. And the read transaction
// that a pass of one commit per record holds between its commits: an edit
// reads what others committed meanwhile, and the idle hook lets it go.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "platform/db/query.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/sqlite/sqlite_engine.h"
#include "platform/db/sqlite/testing.h"
#include "platform/db/table.h"
#include "tests/platform/db/engine_fixture.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using ::testing::HasSubstr;

Value I(int64_t v) { return Value{v}; }

// The batch's index of rowids against a map, through growth, posts of a row
// again, and clears of large and small batches one after the other.
TEST(RowPlacesTest, FindsWhatWasPlacedAndNothingElse) {
  sqlite::RowPlaces places;
  std::mt19937_64 random(7);
  for (size_t rows : {5000u, 3u, 0u, 40000u, 1u, 700u}) {
    std::map<int64_t, uint32_t> model;
    std::vector<int64_t> order;
    for (size_t k = 0; k < rows; ++k) {
      // Rowids clustered (as in key order), spread, negative, and repeated.
      const int64_t rowid = k % 3 == 0 ? static_cast<int64_t>(k) : static_cast<int64_t>(random() % 100000) - 50000;
      auto [at, fresh] = places.TryEmplace(rowid, static_cast<uint32_t>(order.size()));
      const bool modelFresh = model.try_emplace(rowid, static_cast<uint32_t>(order.size())).second;
      ASSERT_EQ(fresh, modelFresh) << rowid;
      EXPECT_EQ(*at, model[rowid]);
      if (fresh) order.push_back(rowid);
    }
    ASSERT_EQ(places.Size(), model.size());
    for (const auto& [rowid, place] : model) ASSERT_EQ(places.Find(rowid), place) << rowid;
    for (int64_t probe = -60000; probe < 60000; probe += 7)
      if (!model.count(probe)) {
        ASSERT_EQ(places.Find(probe), -1) << probe;
      }
    places.Clear(order);
    EXPECT_EQ(places.Size(), 0u);
    for (const auto& [rowid, place] : model) ASSERT_EQ(places.Find(rowid), -1) << rowid;
  }
  // A clear given fewer rowids than it holds still forgets them all.
  places.TryEmplace(1, 0);
  places.TryEmplace(2, 1);
  places.Clear({1});
  EXPECT_EQ(places.Find(1), -1);
  EXPECT_EQ(places.Find(2), -1);
  EXPECT_EQ(places.Size(), 0u);
}

// A slot of the read-ahead array holds a number or NULL exactly, with its
// kind, and refuses what 8 bytes cannot hold that way.
TEST(ReadAheadSlotTest, HoldsNumbersAndNullWithTheirKindAndRefusesTheRest) {
  const int64_t big = int64_t{1} << 48;   // the first integer out of reach
  const Value held[] = {Value{},
                        I(0),
                        I(-1),
                        I(big - 1),
                        I(-big),
                        Value{0.0},
                        Value{-0.0},
                        Value{1.5},
                        Value{-1e300},
                        Value{std::numeric_limits<double>::infinity()},
                        Value{-std::numeric_limits<double>::infinity()},
                        Value{std::numeric_limits<double>::denorm_min()},
                        Value{rtl::Currency::FromCount(123'456)},
                        Value{rtl::Currency::FromCount(-1)},
                        Value{rtl::Currency::FromCount(-big)}};
  for (const Value& v : held) {
    uint64_t slot = 0;
    ASSERT_TRUE(sqlite::ReadAhead::Encode(v, slot)) << ValueForMessage(v);
    Value back = std::string("unset");
    ASSERT_EQ(sqlite::ReadAhead::Decode(slot, back), sqlite::ReadAhead::Held::kValue) << ValueForMessage(v);
    ASSERT_EQ(back.index(), v.index()) << ValueForMessage(v);
    if (KindOf(v) == ValueKind::kFloat)   // bit for bit: -0.0 stays -0.0
      EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(back)), std::bit_cast<uint64_t>(std::get<double>(v)));
    else
      EXPECT_EQ(back, v) << ValueForMessage(v);
  }
  const Value refused[] = {I(big), I(-big - 1), I(INT64_MIN), Value{rtl::Currency::FromCount(big)},
                           Value{std::numeric_limits<double>::quiet_NaN()}, Value{std::string("1.5")}};
  for (const Value& v : refused) {
    uint64_t slot = 7;
    EXPECT_FALSE(sqlite::ReadAhead::Encode(v, slot)) << ValueForMessage(v);
    EXPECT_EQ(slot, 7u);
  }
  Value out = I(5);
  EXPECT_EQ(sqlite::ReadAhead::Decode(sqlite::ReadAhead::kNotHeldSlot, out), sqlite::ReadAhead::Held::kNotHeld);
  EXPECT_EQ(sqlite::ReadAhead::Decode(sqlite::ReadAhead::kAbsentSlot, out), sqlite::ReadAhead::Held::kAbsent);
  EXPECT_EQ(out, I(5));

  // Pending posts come back in rowid order, each once, and clear.
  sqlite::ReadAhead a(3, -5, 300);
  for (int64_t r : {200, -5, 64, 63, 200, 300}) ASSERT_TRUE(a.Post(r, I(r)));
  EXPECT_FALSE(a.Post(301, I(1)));
  EXPECT_FALSE(a.Post(7, Value{std::string("text")}));
  EXPECT_FALSE(a.Pending(7));
  EXPECT_EQ(sqlite::ReadAhead::Decode(a.Slot(7), out), sqlite::ReadAhead::Held::kNotHeld);
  std::vector<int64_t> seen;
  a.ForEachPending([&](int64_t r) {
    seen.push_back(r);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{-5, 63, 64, 200, 300}));
  EXPECT_EQ(a.PendingCount(), 5u);
  EXPECT_EQ(a.PendingLo(), -5);
  EXPECT_EQ(a.PendingHi(), 300);
  a.ClearPending();
  EXPECT_EQ(a.PendingCount(), 0u);
  for (int64_t r = -5; r <= 300; ++r) ASSERT_FALSE(a.Pending(r)) << r;
  EXPECT_EQ(sqlite::ReadAhead::Decode(a.Slot(200), out), sqlite::ReadAhead::Held::kValue);
  EXPECT_EQ(out, I(200));   // the value stays: it is what the table holds once written
}

class WriteBehind : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/wb.db";
    Sql("PRAGMA journal_mode=WAL");
    // Commits only when asked.
    SetAlias("WB", "sqlite:" + path_, HeldCommits("sqlite:" + path_));
    SetAlias("WBOTHER", "sqlite:" + path_, HeldCommits("sqlite:" + path_));   // a second connection
  }
  void TearDown() override {
    sqlite::testing::FailNextBatches(0, SQLITE_IOERR);
    sqlite::testing::SetPageRows(0);
    CloseAll();
    SetAlias("WB", "");
    SetAlias("WBOTHER", "");
  }

  // Runs SQL on a connection of its own (outside the layer).
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string m = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << m << " in " << sql;
  }

  // Table t: key k, price p (no index), and `extra` column definitions;
  // rows k = 1..rows with p = k.
  // `scrambled`: rows stored in a random order, so that key order is not
  // rowid order. `keyType` INTEGER makes k the rowid; INT gives the key an
  // index of its own, as a composite key has.
  void MakeTable(int rows, const std::string& extra = "", bool scrambled = false,
                 const std::string& keyType = "INTEGER") {
    std::string sql = "CREATE TABLE t (k " + keyType + " NOT NULL, p CURRENCY" + extra + ", PRIMARY KEY (k));";
    std::vector<int> keys;
    for (int k = 1; k <= rows; ++k) keys.push_back(k);
    if (scrambled) std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (int k : keys) sql += "INSERT INTO t (k, p) VALUES (" + std::to_string(k) + ", " + std::to_string(k) + ");";
    Sql("BEGIN;" + sql + "COMMIT");
  }

  std::unique_ptr<TTable> Open(const std::string& alias = "WB") {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName(alias);
    t->SetTableName("t");
    t->Open();
    return t;
  }

  // Edits the first `n` records of `t` from where it stands: p becomes k*100.
  static void Resave(TTable& t, int n) {
    for (int i = 0; i < n && !t.Eof(); ++i) {
      t.Edit();
      t.FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("k").AsInteger() * 1'000'000LL));
      t.Post();
      t.Next();
    }
  }

  // p of row k as the database holds it after a commit (outside the layer).
  double Stored(int k) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT p FROM t WHERE k = ?", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, k);
    const double v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_double(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  }

  TempDir dir_;
  std::string path_;
};

// Every read of the connection after deferred posts sees them.
TEST_F(WriteBehind, LaterReadsOfTheConnectionSeeTheDeferredPosts) {
  MakeTable(50);
  auto t = Open();
  const long long before = sqlite::testing::DeferredPosts();
  Resave(*t, 10);
  ASSERT_GE(sqlite::testing::DeferredPosts() - before, 8) << "the posts were not deferred";
  EXPECT_EQ(t->FieldByName("k").AsInteger(), 11);   // the pass goes on from where it was

  // A second dataset on the same table and connection.
  auto second = Open();
  int k = 0;
  while (!second->Eof() && k < 12) {
    k = second->FieldByName("k").AsInteger();
    const double expect = k <= 10 ? k * 100.0 : k;
    EXPECT_EQ(second->FieldByName("p").AsFloat(), expect) << "k=" << k;
    second->Next();
  }
  second->Close();

  Resave(*t, 5);   // 11..15, deferred again
  EXPECT_EQ(t->RecordCount(), 50);

  Resave(*t, 5);   // 16..20
  TQuery q(nullptr);
  q.SetDatabaseName("WB");
  q.SQL() = {"SELECT count(*) AS n, sum(p) AS s FROM t WHERE k <= 20"};
  q.Open();
  EXPECT_EQ(q.FieldByName("n").AsInteger(), 20);
  EXPECT_EQ(q.FieldByName("s").AsFloat(), 210 * 100.0);
  q.Close();

  Resave(*t, 5);   // 21..25
  ASSERT_TRUE(t->FindKey({I(23)}));
  EXPECT_EQ(t->FieldByName("p").AsFloat(), 2300.0);
  ASSERT_TRUE(t->Locate("k", I(25)));
  EXPECT_EQ(t->FieldByName("p").AsFloat(), 2500.0);

  // Editing a deferred record again starts from its posted value.
  t->Edit();
  t->FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(t->FieldByName("p").AsCurrency().Count() + 10'000));
  t->Post();
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(Stored(23), 2300.0);
  EXPECT_EQ(Stored(25), 2501.0);
  EXPECT_EQ(Stored(26), 26.0);
  for (int r = 1; r <= 24; ++r) EXPECT_EQ(Stored(r), r * 100.0) << "k=" << r;
}

// A post that gives the price the value it holds has nothing to write and
// joins no batch; one that gives back the stored value after a post not yet
// applied is a change all the same, and the last post wins.
TEST_F(WriteBehind, APostThatLeavesTheRowAsStoredJoinsNoBatch) {
  Sql("CREATE TABLE t (k INTEGER NOT NULL, p CURRENCY, PRIMARY KEY (k));"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
      "INSERT INTO t SELECT i, i + 0.25 FROM n");
  auto t = Open();
  auto post = [&](int k, int64_t count) {
    ASSERT_TRUE(t->FindKey({I(k)}));
    t->Edit();
    t->FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(count));
    t->Post();
  };
  const long long before = sqlite::testing::DeferredPosts();
  post(1, 12'500);   // 1.25, as stored: nothing to write
  EXPECT_EQ(sqlite::testing::DeferredPosts() - before, 0);
  post(2, 95'000);   // 9.5
  post(2, 22'500);   // back to the stored 2.25: must still be written over 9.5
  EXPECT_EQ(sqlite::testing::DeferredPosts() - before, 2);
  post(3, 75'000);
  post(3, 75'000);   // as the batch already holds it
  EXPECT_EQ(sqlite::testing::DeferredPosts() - before, 3);
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(Stored(1), 1.25);
  EXPECT_EQ(Stored(2), 2.25);
  EXPECT_EQ(Stored(3), 7.5);
  EXPECT_EQ(Stored(4), 4.25);
}

// A table stored in another order than its key's: a pass in key order is
// deferred all the same, every read of the connection sees it, and it ends
// written in full.
TEST_F(WriteBehind, APassOverATableStoredInAnotherOrderIsDeferredAndSeen) {
  MakeTable(2000, "", true);
  sqlite::testing::SetPageRows(32);
  auto t = Open();
  const long long before = sqlite::testing::DeferredPosts();
  Resave(*t, 1500);
  EXPECT_GE(sqlite::testing::DeferredPosts() - before, 1490);   // all but the first, edited before any transaction
  auto second = Open();
  for (int k = 1; !second->Eof(); second->Next(), ++k) {
    ASSERT_EQ(second->FieldByName("k").AsInteger(), k);
    ASSERT_EQ(second->FieldByName("p").AsFloat(), k <= 1500 ? k * 100.0 : k) << "k=" << k;
  }
  ASSERT_TRUE(second->FindKey({I(1234)}));
  EXPECT_EQ(second->FieldByName("p").AsFloat(), 123400.0);
  second->Edit();   // a reread by rowid sees the deferred value too
  EXPECT_EQ(second->FieldByName("p").AsFloat(), 123400.0);
  second->Cancel();
  second->Close();
  // Small batches far apart are written row by row, and end the same.
  for (int i = 0; i < 10; ++i) {
    Resave(*t, 20);
    ASSERT_EQ(SaveChanges(t->Handle()), 0);
  }
  for (int k = 1501; k <= 1700; ++k) ASSERT_EQ(Stored(k), k * 100.0) << "k=" << k;
  Resave(*t, 1000);
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  for (int k = 1; k <= 2000; k += 37) EXPECT_EQ(Stored(k), k * 100.0) << "k=" << k;
  EXPECT_EQ(Stored(2000), 200000.0);
}

// Posts in any order, to several field sets, from two datasets and across
// page boundaries, end as a model of them says.
TEST_F(WriteBehind, MixedPostsEndAsTheModelSays) {
  MakeTable(300, ", q INTEGER, s VARCHAR(10)");
  sqlite::testing::SetPageRows(16);
  auto a = Open();
  auto b = Open();
  std::map<int, std::pair<int64_t, int64_t>> model;   // k -> (p count, q)
  for (int k = 1; k <= 300; ++k) model[k] = {k * 10'000LL, 0};
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    TTable& t = rng() % 4 ? *a : *b;
    switch (rng() % 8) {
      case 0: t.Prior(); break;
      case 1: t.First(); break;
      case 2: {
        const int k = 1 + static_cast<int>(rng() % 300);
        ASSERT_TRUE(t.FindKey({I(k)}));
        break;
      }
      default: t.Next(); break;
    }
    if (t.Eof() && t.Bof()) continue;
    t.Edit();   // brings the record up to date
    const int k = t.FieldByName("k").AsInteger();
    ASSERT_EQ(t.FieldByName("p").AsCurrency().Count(), model[k].first) << "step " << step << " k=" << k;
    ASSERT_EQ(t.FieldByName("q").AsInteger(), model[k].second) << "step " << step << " k=" << k;
    const int what = static_cast<int>(rng() % 3);
    if (what != 1) {
      model[k].first += 10'000;
      t.FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(model[k].first));
    }
    if (what != 0) {
      model[k].second += 1;
      t.FieldByName("q").SetAsInteger(static_cast<int32_t>(model[k].second));
    }
    t.Post();
  }
  EXPECT_EQ(SaveChanges(a->Handle()), 0);
  a->Close();
  b->Close();
  auto check = Open("WBOTHER");
  int rows = 0;
  for (; !check->Eof(); check->Next(), ++rows) {
    const int k = check->FieldByName("k").AsInteger();
    EXPECT_EQ(check->FieldByName("p").AsCurrency().Count(), model[k].first) << "k=" << k;
    EXPECT_EQ(check->FieldByName("q").AsInteger(), model[k].second) << "k=" << k;
  }
  EXPECT_EQ(rows, 300);
}

// Where the database can refuse a post, the post runs at once: the refusal
// reaches Post, which leaves the record in edit mode holding the value.
TEST_F(WriteBehind, APostTheDatabaseRefusesStillFailsAtPost) {
  struct Case {
    const char* what;
    const char* extra;     // column definitions and constraints of t
    const char* after;     // SQL run after the table is made
    const char* field;
    bool clear;            // write NULL, else -5
    const char* message;
  };
  const Case cases[] = {
      {"CHECK constraint", ", CHECK (p >= 0)", "", "p", false, "CHECK"},
      {"NOT NULL column", ", n CURRENCY NOT NULL DEFAULT 1", "", "n", true, "NOT NULL"},
      {"unique index", ", u INTEGER", "UPDATE t SET u = k; CREATE UNIQUE INDEX tu ON t (u)", "u", false, "UNIQUE"},
      {"trigger", "", "CREATE TRIGGER tr BEFORE UPDATE ON t WHEN new.p < 0 BEGIN SELECT RAISE(ABORT, 'no negative prices'); END",
       "p", false, "no negative prices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DROP TABLE IF EXISTS t");
    MakeTable(20, c.extra);
    if (*c.after) Sql(c.after);
    auto t = Open();
    Resave(*t, 3);   // posts that the database accepts, on rows 1..3
    // Row 4: one to refuse, after the first row of the page made it a write.
    t->Edit();
    if (c.clear) t->FieldByName(c.field).Clear();
    else if (std::string(c.field) == "u") t->FieldByName(c.field).SetAsInteger(1);   // row 1's value
    else t->FieldByName(c.field).SetAsCurrency(rtl::Currency::FromCount(-50'000));
    const std::string m = MessageOf<EDatabaseError>([&] { t->Post(); });
    EXPECT_THAT(m, HasSubstr(c.message));
    EXPECT_EQ(t->State(), TDataSetState::dsEdit);
    if (c.clear) EXPECT_TRUE(t->FieldByName(c.field).IsNull());
    else if (std::string(c.field) == "u") EXPECT_EQ(t->FieldByName(c.field).AsInteger(), 1);
    else EXPECT_EQ(t->FieldByName(c.field).AsFloat(), -5.0);
    t->Cancel();
    t->Close();
    CloseAll();
    // What was posted before the refusal is kept.
    EXPECT_EQ(Stored(3), 300.0);
    EXPECT_EQ(Stored(4), 4.0);
  }
}

// A batch that cannot be written is a failed commit: the transaction is
// rolled back and the next call says which posts were lost.
TEST_F(WriteBehind, ABatchThatFailsIsReportedNamingTheLostPosts) {
  MakeTable(50);
  auto t = Open();
  const long long before = sqlite::testing::DeferredPosts();
  Resave(*t, 6);
  ASSERT_GE(sqlite::testing::DeferredPosts() - before, 4);
  sqlite::testing::FailNextBatches(1, SQLITE_IOERR_WRITE);
  // A search on a written field must see the posts: the batch goes first.
  const std::string m = MessageOf<EDatabaseError>([&] { t->Locate("p", Value{7.0}); });
  EXPECT_THAT(m, HasSubstr("table t"));
  EXPECT_THAT(m, HasSubstr("6 posted changes were lost"));
  EXPECT_THAT(m, HasSubstr("k=1"));
  EXPECT_EQ(t->RecordCount(), 50);   // reported once; the dataset goes on
  t->Close();
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(Stored(k), k) << "k=" << k;

  // At SaveChanges the failed group is replayed post by post, each post a
  // commit of its own: the failure does not come back, and every post is in.
  t = Open();
  Resave(*t, 6);
  sqlite::testing::FailNextBatches(1, SQLITE_IOERR_WRITE);
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_NO_THROW(t->Next());
  t->Close();
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(Stored(k), k * 100) << "k=" << k;
}

// A pass over a table stored in another order than its key's reads the
// price ahead (pages of 16 rows, so that it starts early): every record is
// read as the table holds it, of every kind of value and in every column,
// the connection's other reads see the posts, a post of another column
// comes between, and the table ends as a model says.
TEST_F(WriteBehind, APassThatReadsAheadSeesWhatTheTableHoldsAndWritesEveryPost) {
  MakeTable(2000, ", q INTEGER, s VARCHAR(10)", true, "INT");
  const int64_t huge = int64_t{1} << 49;   // more than a slot holds: read from its row
  Sql("UPDATE t SET q = k * 2, s = 'r' || k; UPDATE t SET p = k + 0.5 WHERE k % 3 = 1;"
      "UPDATE t SET p = NULL WHERE k % 97 = 0; UPDATE t SET p = " + std::to_string(huge) + " WHERE k = 1234");
  auto stored = [&](int k) -> int64_t {   // p's count as made above
    if (k == 1234) return huge * 10'000;
    return k % 97 == 0 ? -1 : k % 3 == 1 ? k * 10'000LL + 5'000 : k * 10'000LL;
  };
  std::map<int, int64_t> model;   // k -> p's count (-1: NULL), and q after the walk
  std::map<int, int64_t> q;
  for (int k = 1; k <= 2000; ++k) model[k] = stored(k), q[k] = 2 * k;
  sqlite::testing::SetPageRows(16);
  auto t = Open();
  int k = 0;
  for (; !t->Eof(); t->Next()) {
    k = t->FieldByName("k").AsInteger();
    t->Edit();
    TField& p = t->FieldByName("p");
    ASSERT_EQ(p.IsNull() ? -1 : p.AsCurrency().Count(), stored(k)) << "k=" << k;
    if (k % 7 == 0) {   // columns the walk does not post, read when asked
      ASSERT_EQ(t->FieldByName("q").AsInteger(), 2 * k) << "k=" << k;
      ASSERT_EQ(t->FieldByName("s").AsString(), "r" + std::to_string(k)) << "k=" << k;
    }
    if (k == 1500) {   // another column: the posts so far go first
      t->FieldByName("q").SetAsInteger(-k);
      q[k] = -k;
    } else {
      model[k] = k % 5 == 0 ? model[k] : (k % 11 == 0 ? -1 : k * 100'000LL);   // every fifth as it was
      if (model[k] < 0) p.Clear();
      else p.SetAsCurrency(rtl::Currency::FromCount(model[k]));
    }
    t->Post();
    if (k == 1000) {   // a second dataset of the connection sees the posts
      auto second = Open();
      for (int j = 1; j <= 1010; ++j) {
        ASSERT_TRUE(second->FindKey({I(j)}));
        TField& sp = second->FieldByName("p");
        ASSERT_EQ(sp.IsNull() ? -1 : sp.AsCurrency().Count(), model[j]) << "j=" << j;
      }
    }
  }
  EXPECT_EQ(k, 2000);
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  t->Close();
  CloseAll();
  auto check = Open("WBOTHER");
  int rows = 0;
  for (; !check->Eof(); check->Next(), ++rows) {
    const int j = check->FieldByName("k").AsInteger();
    TField& cp = check->FieldByName("p");
    ASSERT_EQ(cp.IsNull() ? -1 : cp.AsCurrency().Count(), model[j]) << "j=" << j;
    ASSERT_EQ(check->FieldByName("q").AsInteger(), q[j]) << "j=" << j;
  }
  EXPECT_EQ(rows, 2000);
}

// What was read ahead is read again when another connection committed
// between two transactions of the pass: a record is read as the other
// connection left it, never as the pass read it before.
TEST_F(WriteBehind, AfterAnotherConnectionCommitsWhatWasReadAheadIsReadAgain) {
  MakeTable(2000, "", true, "INT");
  sqlite::testing::SetPageRows(16);
  auto t = Open();
  Resave(*t, 400);   // far enough to read ahead
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  Sql("UPDATE t SET p = -7 WHERE k IN (1500, 1999); DELETE FROM t WHERE k = 1700");
  int visited = 0;
  for (; !t->Eof(); t->Next(), ++visited) {
    const int k = t->FieldByName("k").AsInteger();
    ASSERT_NE(k, 1700);
    t->Edit();
    ASSERT_EQ(t->FieldByName("p").AsFloat(), k == 1500 || k == 1999 ? -7.0 : k) << "k=" << k;
    t->FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(t->FieldByName("p").AsCurrency().Count() * 2));
    t->Post();
  }
  EXPECT_EQ(visited, 1599);
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(Stored(1500), -14.0);
  EXPECT_EQ(Stored(1999), -14.0);
  EXPECT_EQ(Stored(1698), 2 * 1698.0);
  EXPECT_EQ(Stored(400), 40000.0);
}

// A pass that reads ahead stops at a record that another program holds, with
// every record before it written, and at a sweep that fails with nothing of
// its transaction written; a later pass reads the table as it is.
TEST_F(WriteBehind, APassThatReadsAheadStopsAtALockAndAtAFailedSweepAsAnyPass) {
  MakeTable(2000, "", true, "INT");
  sqlite::testing::SetPageRows(16);
  {
    Holder other("sqlite:" + path_, "t", "k");
    ASSERT_EQ(other.Send("goto 1200"), "ok");
    ASSERT_EQ(other.Send("edit"), "ok");
    auto t = Open();
    const std::string m = MessageOf<EDatabaseError>([&] { Resave(*t, 2000); });
    EXPECT_THAT(m, HasSubstr("Record locked by another user"));
    EXPECT_THAT(m, HasSubstr("k=1200"));
    EXPECT_EQ(t->FieldByName("k").AsInteger(), 1200);
    for (int k = 1; k <= 2000; k += 13) EXPECT_EQ(Stored(k), k < 1200 ? k * 100.0 : k) << "k=" << k;
    EXPECT_EQ(Stored(1199), 119900.0);
    EXPECT_EQ(Stored(1200), 1200.0);
    t->Close();
  }
  Sql("UPDATE t SET p = k");
  auto t = Open();
  Resave(*t, 1500);
  sqlite::testing::FailNextBatches(1, SQLITE_IOERR_WRITE);
  sqlite::testing::FailNextCommits(1, SQLITE_IOERR);   // the replay's first post: nothing is kept
  EXPECT_NE(SaveChanges(t->Handle()), 0);
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Next(); }), HasSubstr("posted changes were lost"));
  for (int k = 1; k <= 2000; k += 13) ASSERT_EQ(Stored(k), k) << "k=" << k;
  t->First();
  for (int k = 1; !t->Eof(); t->Next(), ++k) {
    ASSERT_EQ(t->FieldByName("p").AsFloat(), k) << "k=" << k;   // nothing of the lost posts
    t->Edit();
    ASSERT_EQ(t->FieldByName("p").AsFloat(), k) << "k=" << k;
    t->FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(k * 30'000LL));
    t->Post();
  }
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  for (int k = 1; k <= 2000; k += 13) EXPECT_EQ(Stored(k), k * 3.0) << "k=" << k;
}

}  // namespace
}  // namespace db::testing

namespace db::testing {
namespace {

// A pass that commits each record, as the reduction tool does: the reads
// between a commit and the next edit share one read transaction, which the
// next write takes over. Whatever another program or another session of the
// layer commits in between, the edit reads the record as committed, and
// every post lands.
TEST_F(WriteBehind, ACommitPerRecordEditsWhatOthersCommittedBetweenItsCommits) {
  MakeTable(30, "", true, "INT");
  sqlite::testing::SetPageRows(1);   // every move reads, after the last commit
  auto other = Open("WBOTHER");
  // Before the edit of record `k`, once its page was read: what others do.
  std::thread writer;
  const std::map<int, std::function<void()>> meanwhile{
      {5, [&] { Sql("UPDATE t SET p = -7 WHERE k = 5"); }},     // the record itself
      {10, [&] { Sql("UPDATE t SET p = -8 WHERE k = 20"); }},   // another record: the snapshot is outdated
      {15,
       [&] {   // a session of the layer, which takes the record's lock
         ASSERT_TRUE(other->FindKey({I(15)}));
         other->Edit();
         other->FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(-60'000));
         other->Post();
         ASSERT_EQ(SaveChanges(other->Handle()), 0);
       }},
      {25,
       [&] {   // another program holds the write lock through the edit and commits a moment later
         std::promise<void> holding;
         writer = std::thread([this, &holding] {
           sqlite3* db = nullptr;
           sqlite3_open(path_.c_str(), &db);
           sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE t SET p = -9 WHERE k = 26", nullptr, nullptr, nullptr);
           holding.set_value();
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
           sqlite3_close(db);
         });
         holding.get_future().wait();
       }},
  };
  std::map<int, double> expect;   // p of each record after the pass
  auto t = Open();
  for (; !t->Eof(); t->Next()) {
    const int k = t->FieldByName("k").AsInteger();
    if (auto m = meanwhile.find(k); m != meanwhile.end()) m->second();
    t->Edit();
    const double read = t->FieldByName("p").AsFloat();
    const double committed = k == 5 ? -7 : k == 15 ? -6 : k == 20 ? -8 : k == 26 ? -9 : k;
    EXPECT_EQ(read, committed) << "k=" << k;
    t->FieldByName("p").SetAsCurrency(rtl::Currency::FromCount(t->FieldByName("p").AsCurrency().Count() * 2));
    t->Post();
    ASSERT_EQ(SaveChanges(t->Handle()), 0) << "k=" << k;
    expect[k] = 2 * read;
  }
  if (writer.joinable()) writer.join();
  EXPECT_EQ(expect.size(), 30u);
  for (const auto& [k, p] : expect) EXPECT_EQ(Stored(k), p) << "k=" << k;
}

// A read transaction held after a commit ends at the idle hook: it would
// otherwise keep another program's checkpoint from emptying the log while
// the program waits for its user.
TEST_F(WriteBehind, TheIdleHookLetsGoOfTheReadHeldAfterACommit) {
  MakeTable(10, "", false, "INT");
  sqlite::testing::SetPageRows(1);
  auto t = Open();
  Resave(*t, 3);
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  t->Next();   // a read soon after the commit
  EXPECT_EQ(t->FieldByName("k").AsInteger(), 5);
  Connect("WB")->Idle();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE t SET p = -1 WHERE k = 9", nullptr, nullptr, nullptr), SQLITE_OK);
  int logged = -1, copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied), SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(logged, 0);
  sqlite3_close(db);
  ASSERT_TRUE(t->FindKey({I(9)}));   // and a read sees what it committed
  EXPECT_EQ(t->FieldByName("p").AsFloat(), -1.0);
}

}  // namespace
}  // namespace db::testing
