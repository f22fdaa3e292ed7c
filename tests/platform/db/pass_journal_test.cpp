// The pass journal inside the data-access layer: the packed form of its
// chunks (values that must come back exactly, bytes that are not a chunk),
// and the journal's agreement with the tables when a commit fails, when a
// pass is stopped part-way and resumed in the same process, in a preview,
// and when old passes are pruned; these run on every engine that keeps a
// journal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"
#include "platform/db/pass.h"
#include "platform/db/post_group.h"
#include "platform/db/preview_overlay.h"
#include "platform/db/repeat_counter.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/pass_control.h"
#include "platform/rtl/text.h"
#include "tests/platform/db/engine_fixture.h"
#include "tests/platform/db/test_support.h"

namespace db {
namespace {

using journal::Entry;
using journal::ChunkReader;
using journal::ChunkWriter;

TEST(JournalCodec, ValuesComeBackExactly) {
  const Value cases[] = {std::monostate{},
                         int64_t{0},
                         int64_t{-1},
                         std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(),
                         2.345,                 // a price: kept as its count
                         -18.9905,
                         0.1 + 0.2,             // not a whole count of ten-thousandths
                         -0.0,
                         1e300,
                         std::numeric_limits<double>::infinity(),
                         std::string(""),
                         std::string("ATACADO \xc3\xa7"),
                         rtl::Currency::FromCount(-123456789)};
  ChunkWriter w;
  w.Reset(10);
  int64_t step = 10;
  for (const Value& v : cases) w.Add(++step, "PrecoCli", "Preco", &v, 1, v, Value(int64_t{7}));
  const std::string bytes = w.Bytes();
  ChunkReader r(bytes, 10, std::size(cases), "test");
  Entry c;
  step = 10;
  for (const Value& v : cases) {
    ASSERT_TRUE(r.Next(c));
    EXPECT_EQ(c.step, ++step);
    EXPECT_EQ(c.table, "PrecoCli");
    EXPECT_EQ(c.field, "Preco");
    ASSERT_EQ(c.key.size(), 1u);
    EXPECT_EQ(c.key[0].index(), v.index()) << ValueForMessage(v);
    if (const auto* d = std::get_if<double>(&v)) {
      EXPECT_EQ(std::signbit(std::get<double>(c.before)), std::signbit(*d));
      EXPECT_EQ(std::get<double>(c.before), *d);
    } else {
      EXPECT_EQ(c.before, v);
    }
  }
  EXPECT_FALSE(r.Next(c));
}

// Keys that follow one another and new prices near the old ones are packed
// as differences: a change of a price under a four-field key takes under 20
// bytes (23 to 28 without), and every kind of pair still comes back exactly.
TEST(JournalCodec, NeighbouringKeysAndNearbyPricesPackSmallAndExactly) {
  struct Pair {
    Value before, after;
  };
  const Pair pairs[] = {{10071.75, 9568.1625}, {-18.99, -18.0405}, {0.0010, 0.0010}, {2.345, 0.1 + 0.2},
                        {0.1 + 0.2, 2.345},    {1e15, -1e15},      {int64_t{7}, 6.65}, {std::monostate{}, 1.5},
                        {1.5, std::monostate{}}};
  ChunkWriter w;
  w.Reset(0);
  int n = 0;
  for (int i = 0; i < 50; ++i)
    for (const Pair& p : pairs) {
      const Value key[] = {int64_t{1}, int64_t{100 + i}, int64_t{1577 + 3 * n}, int64_t{n % 3}};
      w.Add(++n, "PrecoCli", "Preco", key, 4, p.before, p.after);
    }
  const std::string bytes = w.Bytes();
  ChunkReader r(bytes, 0, n, "test");
  Entry c;
  n = 0;
  for (int i = 0; i < 50; ++i)
    for (const Pair& p : pairs) {
      ++n;
      ASSERT_TRUE(r.Next(c));
      EXPECT_EQ(c.key, (std::vector<Value>{int64_t{1}, int64_t{100 + i}, int64_t{1577 + 3 * (n - 1)}, int64_t{(n - 1) % 3}}));
      EXPECT_EQ(c.before, p.before);
      EXPECT_EQ(c.after, p.after);
    }
  EXPECT_FALSE(r.Next(c));
  ChunkWriter prices;
  prices.Reset(0);
  for (int i = 1; i <= 100; ++i) {
    const Value key[] = {int64_t{1}, int64_t{107}, int64_t{1577 + i}, int64_t{i % 3}};
    prices.Add(i, "PrecoCli", "Preco", key, 4, 100.0 + i * 0.0071, (1000000 + i * 71) * 19 / 20 / 10000.0);
  }
  EXPECT_LT(prices.Bytes().size(), 100u * 20);
}

TEST(JournalCodec, BytesThatAreNoChunkAreAnError) {
  ChunkWriter w;
  w.Reset(0);
  const Value key = int64_t{42};
  w.Add(1, "Estproma", "Lista1", &key, 1, 1.5, 1.425);
  const std::string good = w.Bytes();
  for (size_t cut = 1; cut < good.size(); ++cut) {
    const std::string bad = good.substr(0, cut);
    EXPECT_THROW(
        {
          ChunkReader r(bad, 0, 1, "the journal");
          Entry c;
          while (r.Next(c)) {
          }
        },
        EDatabaseError)
        << "cut at " << cut;
  }
}

// The summary's "more than once": exact across spilled runs, whatever the
// order the repeats come in, with a buffer far smaller than the items.
TEST(RepeatCounter, CountsItemsSeenTwiceOrMoreAcrossSpilledRuns) {
  struct Case {
    const char* what;
    std::vector<uint64_t> items;
    int64_t repeated;
  };
  std::vector<uint64_t> spread;   // 0..999, then every third again, then 0 a third time
  for (uint64_t i = 0; i < 1000; ++i) spread.push_back(i * 7919 % 1000);
  for (uint64_t i = 0; i < 1000; i += 3) spread.push_back(i);
  spread.push_back(0);
  std::vector<uint64_t> adjacent;
  for (uint64_t i = 0; i < 500; ++i) adjacent.insert(adjacent.end(), {i, i});
  std::vector<uint64_t> hashes;   // every byte varies, as a row's hash does; every fourth again, out of order
  for (uint64_t i = 0; i < 600; ++i) hashes.push_back((i + 1) * 0x9E3779B97F4A7C15ULL);
  for (uint64_t i = 600; i-- > 0;)
    if (i % 4 == 0) hashes.push_back((i + 1) * 0x9E3779B97F4A7C15ULL);
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"all distinct", {5, 3, 9, 1, 7, 2, 8}, 0},
      {"one item many times", std::vector<uint64_t>(50, 42), 1},
      {"repeats far apart, in several runs", spread, 334},
      {"each twice in a row", adjacent, 500},
      {"hashes over the whole range", hashes, 150},
      {"the extremes", {0, UINT64_MAX, UINT64_MAX, 0, 1}, 2},
  };
  // Small buffers sort their runs one way, large ones (of hundreds) another.
  for (size_t buffer : {size_t{8}, size_t{1024}})
    for (const auto& c : cases) {
      RepeatCounter small(buffer);
      for (uint64_t v : c.items) small.Add(v);
      EXPECT_EQ(small.Repeated(), c.repeated) << c.what << ", buffer " << buffer;
      EXPECT_EQ(small.Runs(), c.items.empty() ? 0 : (c.items.size() - 1) / buffer) << c.what;   // spilled, not held
      EXPECT_EQ(small.Repeated(), c.repeated) << c.what << ", asked twice";
      RepeatCounter held;   // the default buffer: nothing spilled, sorted when asked
      for (uint64_t v : c.items) held.Add(v);
      EXPECT_EQ(held.Repeated(), c.repeated) << c.what << ", held in memory";
    }
}

// What passes report (their summaries, and what they say at their start),
// gathered while it lives.
struct Reports final : rtl::ProgressObserver {
  std::string text;
  Reports() { rtl::SetProgressObserver(this); }
  ~Reports() override { rtl::SetProgressObserver(nullptr); }
  void Progress(int64_t, int64_t, const std::string&, const std::string&) noexcept override {}
  void Stopping() noexcept override {}
  void Ended() noexcept override {}
  void Report(const std::string& t) noexcept override { text += t; }
};

class PassJournalTest : public ::testing::TestWithParam<std::shared_ptr<testing::EngineFixture>> {
 protected:
  testing::TempDir dir;
  std::string url;
  static constexpr int kRows = 300;

  void SetUp() override {
    if (const std::string why = GetParam()->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url = GetParam()->NewDatabase(dir.Path());
    if (!engine::Connect(url)->Journal()) GTEST_SKIP() << "the engine keeps no pass journal";
    SetAlias("PASSTEST", url);
    engine::TableDef def{"Precos", {{"Id", TFieldType::ftInteger, 0, true}, {"Preco", TFieldType::ftCurrency}}, {"Id"}, {}};
    testing::CreateTable("PASSTEST", def);
    std::vector<std::vector<Value>> rows;
    for (int i = 1; i <= kRows; ++i) rows.push_back({int64_t{i}, double(i)});
    testing::Fill("PASSTEST", "Precos", {"Id", "Preco"}, rows);
  }
  void TearDown() override {
    GetParam()->FailNextCommits(0);
    CloseAll();
    SetAlias("PASSTEST", "");
    rtl::SetDryRun(false);
  }
  // Halves every price, one post each; a failure after `failAfter` posts
  // when asked (a commit that fails, or a stop request).
  void Pass(const std::function<void(int, TTable&)>& beforePost = nullptr,
            TPass::Repeats repeats = TPass::Repeats::kHarmful) {
    TPass pass("PASSTEST", "halve", "rows", repeats);
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    int n = 0;
    while (!t.Eof()) {
      if (beforePost) beforePost(++n, t);
      t.Edit();
      t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("Preco").AsCurrency().Count() / 2));
      t.Post();
      t.Next();
    }
    t.Close();
    pass.Finish();
  }
  // A pass stopped at its 120th row, then row 50 (a step it committed)
  // deleted: the tables no longer match its journal from step 50 on.
  void StopAt120ThenDeleteRow50() {
    EXPECT_THROW(Pass([](int n, TTable&) {
                   if (n == 120) rtl::RequestStop(SIGINT);
                 }),
                 rtl::EPassStopped);
    rtl::ClearStopRequest();
    CloseAll();
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    ASSERT_TRUE(t.Locate("Id", Value(int64_t{50})));
    t.Delete();
    t.Close();
  }
  std::vector<int64_t> Prices() {
    std::vector<int64_t> out;
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    for (; !t.Eof(); t.Next()) out.push_back(t.FieldByName("Preco").AsCurrency().Count());
    t.Close();
    return out;
  }
  std::vector<int64_t> Halved(int times) {
    std::vector<int64_t> out;
    for (int i = 1; i <= kRows; ++i) {
      int64_t c = int64_t{i} * 10000;
      for (int k = 0; k < times; ++k) c /= 2;
      out.push_back(c);
    }
    return out;
  }
};

// A commit that fails loses its posts and its chunk together: the journal
// holds exactly what the table holds, and the next pass completes the rest.
TEST_P(PassJournalTest, AFailedCommitLosesItsChunkWithItsPosts) {
  EXPECT_THROW(Pass([&](int n, TTable& t) {
                 if (n == 100) {
                   EXPECT_EQ(SaveChanges(t.Handle()), 0);
                 }
                 if (n == 200) {
                   GetParam()->FailNextCommits(1);
                   SaveChanges(t.Handle());   // fails; the next call raises it
                 }
               }),
               EDatabaseError);
  GetParam()->FailNextCommits(0);
  CloseAll();
  const auto passes = ListPasses("PASSTEST");
  ASSERT_EQ(passes.size(), 1u);
  int64_t changedInTable = 0;
  const auto now = Prices(), once = Halved(1);
  for (size_t i = 0; i < now.size(); ++i) changedInTable += now[i] == once[i];
  EXPECT_EQ(changedInTable, 99);
  EXPECT_EQ(passes[0].changes, changedInTable) << "the journal and the table agree";
  Pass();
  EXPECT_EQ(Prices(), Halved(1)) << "completed, none halved twice";
}

// A program may ignore what the save-changes call returns: a pass whose
// commit failed is not marked finished (which would make the next run a new
// pass and repeat what was committed), and the next run completes it.
TEST_P(PassJournalTest, APassWhoseCommitFailedIsNeverMarkedFinished) {
  {
    TPass pass("PASSTEST", "halve");
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    for (int n = 1; n <= 10; ++n, t.Next()) {
      if (n == 6) {
        EXPECT_EQ(SaveChanges(t.Handle()), 0);
      }
      t.Edit();
      t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("Preco").AsCurrency().Count() / 2));
      t.Post();
    }
    GetParam()->FailNextCommits(1);
    EXPECT_NE(SaveChanges(t.Handle()), 0);
    GetParam()->FailNextCommits(0);
    EXPECT_THROW(pass.Finish(), EDatabaseError);
    try {
      t.Close();
    } catch (const EDatabaseError&) {
      // The connection's report of the lost posts, if Finish did not raise it.
    }
  }
  CloseAll();
  const auto passes = ListPasses("PASSTEST");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_NE(passes[0].state, "finished");
  EXPECT_EQ(passes[0].changes, 5);
  Pass();
  EXPECT_EQ(Prices(), Halved(1)) << "completed, none halved twice";
}

// The changes a pass holds for its commit are bounded. Past the bound, an
// engine that writes chunks into the open transaction at once writes them
// there, and the transaction goes on (so that a pass alone keeps one
// transaction); another engine commits. Either way a failed commit loses its
// chunks with its posts, a resumed pass reads every chunk, and undo puts
// every value back.
TEST_P(PassJournalTest, ChunksPastTheMemoryBoundGoWithTheirPosts) {
  engine::Limits small = engine::DefaultLimits(url);
  small.maxHookBytes = 64;   // a few changes a chunk
  CloseAll();
  SetAlias("PASSTEST", url, small);
  const bool atOnce = engine::Connect(url)->Journal()->WritesAtOnce();
  EXPECT_THROW(Pass([&](int n, TTable& t) {
                 if (n == 100) {
                   EXPECT_EQ(SaveChanges(t.Handle()), 0);
                 }
                 if (n == 200) {
                   GetParam()->FailNextCommits(1);
                   SaveChanges(t.Handle());
                 }
               }),
               EDatabaseError);
  GetParam()->FailNextCommits(0);
  CloseAll();
  int64_t changedInTable = 0;
  const auto now = Prices(), once = Halved(1);
  for (size_t i = 0; i < now.size(); ++i) changedInTable += now[i] == once[i];
  if (atOnce) EXPECT_EQ(changedInTable, 99) << "steps 100-199 were one transaction, lost whole";
  else EXPECT_GE(changedInTable, 99);
  auto passes = ListPasses("PASSTEST");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].changes, changedInTable) << "the journal and the table agree";
  Pass();
  EXPECT_EQ(Prices(), Halved(1)) << "completed, none halved twice";
  passes = ListPasses("PASSTEST");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].changes, kRows);
  std::FILE* out = std::tmpfile();
  const UndoResult r = UndoPass("PASSTEST", passes[0].pass.id, false, out);
  std::fclose(out);
  EXPECT_EQ(r.restored, kRows);
  EXPECT_EQ(Prices(), Halved(0));
}

// A stop request between records: the pass commits what it posted, says so,
// and a new TPass of the same tool completes it.
TEST_P(PassJournalTest, AStopCommitsAndTheNextPassCompletes) {
  try {
    Pass([](int n, TTable&) {
      if (n == 120) rtl::RequestStop(SIGINT);
    });
    FAIL() << "no stop";
  } catch (const rtl::EPassStopped& e) {
    EXPECT_EQ(e.ExitStatus(), 130);
    EXPECT_NE(std::string(e.what()).find("run halve again to complete the pass"), std::string::npos) << e.what();
  }
  rtl::ClearStopRequest();
  CloseAll();
  EXPECT_EQ(ListPasses("PASSTEST")[0].changes, 119);
  Pass();
  EXPECT_EQ(Prices(), Halved(1));
  Pass();
  EXPECT_EQ(Prices(), Halved(2)) << "a finished pass is not resumed: a new one runs";
}

// A second stop request ends the process at once, with a line that says
// what the pass had committed and how to go on; the next pass completes it.
TEST_P(PassJournalTest, ASecondStopEndsAtOnceSayingWhatWasCommitted) {
  CloseAll();   // the child makes its own connection
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    Pass([](int n, TTable& t) {
      if (n != 150) return;
      SaveChanges(t.Handle());
      rtl::RequestStop(SIGINT);
      rtl::RequestStop(SIGINT);
    });
    ::_exit(0);
  }
  ::close(err[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_NE(said.find("halve: stopped at once by a second Ctrl-C; what it committed before is committed and "
                      "journaled (pass 1); run halve again to complete the pass, or undo it with `dbtool undo "),
            std::string::npos)
      << said;
  EXPECT_EQ(ListPasses("PASSTEST")[0].changes, 149);
  Pass();
  EXPECT_EQ(Prices(), Halved(1));
}

// The tables changed under a stopped pass (a row it did was deleted): a pass
// whose repeats are harmless does the rest again from there. The step where
// the journal stops matching began as an edit of a committed step, without
// its record's lock; it is locked when it turns out to be written.
TEST_P(PassJournalTest, AHarmlessRepeatAfterTheTablesChangedLocksAndWrites) {
  StopAt120ThenDeleteRow50();
  Pass(nullptr, TPass::Repeats::kHarmless);
  std::vector<int64_t> want;
  const auto once = Halved(1), twice = Halved(2);
  for (int id = 1; id <= kRows; ++id)
    if (id != 50) want.push_back(id > 50 && id < 120 ? twice[id - 1] : once[id - 1]);
  EXPECT_EQ(Prices(), want) << "steps 1-49 dropped as done, the rest done (again)";
}

// Undo leaves alone the rows changed since the pass and does not mark the
// pass undone while it did: a later undo puts back what is still to be put
// back (a row mended meanwhile; then, forced, the rest) and nothing twice.
TEST_P(PassJournalTest, AnUndoThatLeftRowsAloneIsCompletedByALaterOne) {
  Pass();
  auto setPrice = [](int id, int64_t count) {
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    ASSERT_TRUE(t.Locate("Id", Value(int64_t{id})));
    t.Edit();
    t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(count));
    t.Post();
    t.Close();
  };
  setPrice(10, 1);
  setPrice(20, 2);
  CloseAll();
  const int64_t id = ListPasses("PASSTEST")[0].pass.id;
  struct Undo {
    bool force;
    std::function<void()> before;
    int64_t restored, conflicts, already;
    bool undone;
  };
  const Undo undos[] = {
      {false, nullptr, kRows - 2, 2, 0, false},
      {false, [&] { setPrice(10, Halved(1)[9]); }, 1, 1, kRows - 2, false},   // row 10 mended
      {true, nullptr, 1, 0, kRows - 1, true},
  };
  for (const Undo& u : undos) {
    SCOPED_TRACE(::testing::Message() << "undo with " << u.restored << " to put back");
    if (u.before) u.before();
    CloseAll();
    std::FILE* out = std::tmpfile();
    const UndoResult r = UndoPass("PASSTEST", id, u.force, out);
    std::fclose(out);
    EXPECT_EQ(r.restored, u.restored);
    EXPECT_EQ(r.conflicts, u.conflicts);
    EXPECT_EQ(r.already, u.already);
    EXPECT_EQ(r.undone, u.undone);
    CloseAll();
  }
  EXPECT_EQ(Prices(), Halved(0));
  std::string state;
  for (const auto& p : ListPasses("PASSTEST"))
    if (p.pass.id == id) state = p.state;
  EXPECT_EQ(state, "undone");
  std::FILE* out = std::tmpfile();
  EXPECT_THROW(UndoPass("PASSTEST", id, true, out), EDatabaseError) << "a pass is undone once";
  std::fclose(out);
}

// The same, when another program changes the record between the unlocked
// edit and its post: the post is refused, naming the record, and the other
// program's value stays.
TEST_P(PassJournalTest, ARepeatIsRefusedWhenTheRecordChangedSinceItsEdit) {
  StopAt120ThenDeleteRow50();
  try {
    TPass pass("PASSTEST", "halve", "rows", TPass::Repeats::kHarmless);
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    for (; !t.Eof(); t.Next()) {
      t.Edit();
      if (t.FieldByName("Id").AsInteger() == 51) {
        ASSERT_TRUE(GetParam()->Poke(url, "Precos", "Id", 51, "Preco", "7"));
      }
      t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("Preco").AsCurrency().Count() / 2));
      t.Post();
    }
    FAIL() << "the post of row 51 was written";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Record changed by another user since the pass read it"), std::string::npos)
        << e.what();
  }
  CloseAll();
  const auto now = Prices();
  ASSERT_GE(now.size(), 50u);
  EXPECT_EQ(now[49], 70000) << "row 51 keeps the other program's value";
}

// A pass whose repeats are harmful, completed after another program changed
// rows that the stopped run had changed: doing those steps again would
// repeat them, so the rows keep the other program's values, and the
// completing run says so, once, before it changes anything, naming how many
// rows and the first of them, rather than pass them over in silence.
TEST_P(PassJournalTest, ACompletingRunSaysWhichRowsWereChangedSinceTheStop) {
  EXPECT_THROW(Pass([](int n, TTable&) {
                 if (n == 120) rtl::RequestStop(SIGINT);
               }),
               rtl::EPassStopped);
  rtl::ClearStopRequest();
  CloseAll();
  ASSERT_TRUE(GetParam()->Poke(url, "Precos", "Id", 10, "Preco", "7"));
  ASSERT_TRUE(GetParam()->Poke(url, "Precos", "Id", 30, "Preco", "8"));
  ASSERT_TRUE(GetParam()->Poke(url, "Precos", "Id", 200, "Preco", "9"));   // not done yet: done now
  Reports reports;
  Pass();
  CloseAll();
  auto want = Halved(1);
  want[9] = 70000;
  want[29] = 80000;
  want[199] = 45000;
  EXPECT_EQ(Prices(), want) << "the rows changed since keep the other program's values";
  const std::string said = rtl::LowerCase(reports.text);
  ASSERT_EQ(said.find("changed by another program since"), said.rfind("changed by another program since")) << said;   // a server may spell names in lower case
  for (const char* part : {"halve: 2 rows that pass 1 changed before it stopped were changed by another program since",
                           "the first: precos id=10: preco is 7.0000, which its step 10 made 5.0000 from 10.0000",
                           "does not repeat those changes: the rows keep what that program wrote"})
    EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
}

// A row that the stopped run changed twice holds the value of its later
// step, not of its first: no change made since by another program. A pass
// that halves every row and then the first 50 again, stopped in its second
// sweep, is completed as one uninterrupted pass leaves it, and no row is
// said to be changed since.
TEST_P(PassJournalTest, ARowTheStoppedRunChangedTwiceIsNoChangeSince) {
  auto twoSweeps = [](int stopAt) {
    TPass pass("PASSTEST", "halve");
    TTable t(nullptr);
    t.SetDatabaseName("PASSTEST");
    t.SetTableName("Precos");
    t.Open();
    int n = 0;
    for (int sweep = 1; sweep <= 2; ++sweep)
      for (t.First(); !t.Eof() && (sweep == 1 || t.FieldByName("Id").AsInteger() <= 50); t.Next()) {
        if (++n == stopAt) rtl::RequestStop(SIGINT);
        t.Edit();
        t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("Preco").AsCurrency().Count() / 2));
        t.Post();
      }
    t.Close();
    pass.Finish();
  };
  EXPECT_THROW(twoSweeps(kRows + 30), rtl::EPassStopped);
  rtl::ClearStopRequest();
  CloseAll();
  Reports reports;
  twoSweeps(0);
  CloseAll();
  auto want = Halved(1);
  for (int id = 1; id <= 50; ++id) want[id - 1] = Halved(2)[id - 1];
  EXPECT_EQ(Prices(), want);
  EXPECT_EQ(reports.text.find("changed by another program"), std::string::npos) << reports.text;
}

// A table without a primary key beside one with: the pass journal cannot
// name the first's rows, so the pass changes them unjournaled and says so
// once, before the first of them changes, and journals the other table as
// always. Its summary counts each row once, by the fields the pass leaves
// alone, and names its largest change by them; undo puts back what was
// journaled.
TEST_P(PassJournalTest, ATableWithoutAKeyIsChangedUnjournaledAndTheOthersJournaled) {
  constexpr int kLoose = 40;
  engine::TableDef loose{"Soltos", {{"Nome", TFieldType::ftString, 10}, {"Preco", TFieldType::ftCurrency}}, {}, {}};
  testing::CreateTable("PASSTEST", loose);
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= kLoose; ++i) rows.push_back({std::string("n") + std::to_string(i), double(i)});
  testing::Fill("PASSTEST", "Soltos", {"Nome", "Preco"}, rows);
  CloseAll();
  Reports reports;
  std::string summary;
  {
    TPass pass("PASSTEST", "halve");
    for (const char* name : {"Precos", "Soltos"}) {
      TTable t(nullptr);
      t.SetDatabaseName("PASSTEST");
      t.SetTableName(name);
      t.Open();
      for (; !t.Eof(); t.Next()) {
        t.Edit();
        t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("Preco").AsCurrency().Count() / 2));
        t.Post();
      }
      t.Close();
    }
    pass.Finish();
    summary = pass.SummaryText();
  }
  CloseAll();
  const std::string said = rtl::LowerCase(reports.text);
  const std::string noKey = "table soltos of " + rtl::LowerCase(url) + " has no primary key";
  EXPECT_NE(said.find(noKey), std::string::npos) << said;
  EXPECT_EQ(said.find(noKey), said.rfind(noKey)) << "said once: " << said;
  EXPECT_NE(said.find("cannot be undone"), std::string::npos) << said;
  const std::string lower = rtl::LowerCase(summary);
  std::string line = lower.substr(lower.find("\n  soltos"));
  line = line.substr(0, line.find('\n', 1));
  EXPECT_NE(line.find("  40            40                 0  nome='n40': preco 40.0000 -> 20.0000"), std::string::npos)
      << summary;
  auto passes = ListPasses("PASSTEST");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].state, "finished");
  EXPECT_EQ(passes[0].changes, kRows) << "the keyed table's changes, all journaled";
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(UndoPass("PASSTEST", passes[0].pass.id, false, out).restored, kRows);
  std::fclose(out);
  EXPECT_EQ(Prices(), Halved(0));
}

TEST_P(PassJournalTest, APreviewChangesNothing) {
  rtl::SetDryRun(true);
  Pass();
  rtl::SetDryRun(false);
  EXPECT_EQ(Prices(), Halved(0));
  EXPECT_TRUE(ListPasses("PASSTEST").empty());
}

// A preview that changes rows twice shows the second edit of a row what the
// first gave it, whether it holds those values in memory or, past its bound,
// in its temporary database; and it changes nothing.
TEST_P(PassJournalTest, APreviewShowsTheNextEditOfARowWhatItGaveIt) {
  for (size_t memoryRows : {size_t{0}, size_t{7}, PreviewOverlay::kMemoryRows}) {
    SetPreviewMemoryRows(memoryRows);
    rtl::SetDryRun(true);
    std::vector<int64_t> seen;
    {
      TPass pass("PASSTEST", "halve");
      TTable t(nullptr);
      t.SetDatabaseName("PASSTEST");
      t.SetTableName("Precos");
      t.Open();
      for (int round = 0; round < 2; ++round)
        for (t.First(); !t.Eof(); t.Next()) {
          t.Edit();
          const int64_t c = t.FieldByName("Preco").AsCurrency().Count();
          if (round == 1) seen.push_back(c);
          t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(c / 2));
          t.Post();
        }
      t.Close();
      pass.Finish();
    }
    rtl::SetDryRun(false);
    EXPECT_EQ(seen, Halved(1)) << memoryRows << " rows in memory";
    EXPECT_EQ(Prices(), Halved(0));
    EXPECT_TRUE(ListPasses("PASSTEST").empty());
  }
  SetPreviewMemoryRows(PreviewOverlay::kMemoryRows);
}

// The journal keeps the last DBJOURNAL_KEEP passes (20 unless set): its size
// follows the rows changed, not the number of passes.
TEST_P(PassJournalTest, OldPassesArePruned) {
  setenv("DBJOURNAL_KEEP", "2", 1);
  for (int i = 0; i < 4; ++i) Pass();
  unsetenv("DBJOURNAL_KEEP");
  const auto passes = ListPasses("PASSTEST");
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].pass.id, 3);
  EXPECT_EQ(passes[1].pass.id, 4);
  setenv("DBJOURNAL_KEEP", "none", 1);
  const auto before = Prices();
  EXPECT_THROW(Pass(), EDatabaseError) << "a setting that is no number is an error, not ignored";
  unsetenv("DBJOURNAL_KEEP");
  EXPECT_EQ(Prices(), before) << "before anything changed";
}

// The engines themselves: SQL served over another engine's cursors adds
// nothing to a journal.
std::vector<std::shared_ptr<testing::EngineFixture>> JournalEngines() {
  std::vector<std::shared_ptr<testing::EngineFixture>> out;
  for (auto& e : testing::AllEngines())
    if (e->Name() != "SqliteVirtualSql") out.push_back(e);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, PassJournalTest, ::testing::ValuesIn(JournalEngines()),
                         [](const auto& info) { return info.param->Name(); });

// A Paradox folder's journal written by the version before this one (format
// 2: fixed-width group records and marks) is still read: its pass is listed
// and undone, and the passes written after it, packed, sit in the same file.
TEST(ParadoxJournalFormats, AFormerVersionsJournalIsReadAndUndone) {
  testing::TempDir dir;
  SetAlias("PXOLD", "paradox:" + dir.Path());
  engine::TableDef def{"Precos", {{"Id", TFieldType::ftInteger, 0, true}, {"Preco", TFieldType::ftCurrency}}, {"Id"}, {}};
  testing::CreateTable("PXOLD", def);
  testing::Fill("PXOLD", "Precos", {"Id", "Preco"}, {{int64_t{6}, 6.0}, {int64_t{7}, 3.5}});
  CloseAll();
  // The records as that version framed them: length and CRC-32, then a type.
  auto crc32 = [](const std::string& b) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : b) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto u64 = [](std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto text = [&](std::string& s, const std::string& t) {
    u64(s, t.size());
    s += t;
  };
  auto frame = [&](char type, const std::string& body) {
    const std::string payload = std::string(1, type) + body;
    std::string r;
    u64(r, payload.size() | (uint64_t{crc32(payload)} << 32));
    return r + payload;
  };
  std::string file, b;
  u64(b, 2);
  file += frame('V', b);
  b.clear();
  u64(b, 1);
  text(b, "halve");
  u64(b, 0);
  text(b, "2026-01-02 03:04:05");
  text(b, "2026-01-02 03:04:06");
  text(b, "finished");
  text(b, "host");
  u64(b, 42);
  file += frame('P', b);
  ChunkWriter w;
  w.Reset(0);
  const Value key = int64_t{7};
  w.Add(1, "Precos", "Preco", &key, 1, 7.0, 3.5);
  b.clear();
  u64(b, 0);   // no passes, no deletes in the group
  u64(b, 0);
  u64(b, 1);   // a chunk: pass, seq, last step, count, bytes
  u64(b, 1);
  u64(b, 1);
  u64(b, 1);
  u64(b, 1);
  text(b, w.Bytes());
  const uint64_t groupAt = file.size();
  file += frame('G', b);
  b.clear();
  u64(b, groupAt);
  file += frame('K', b);
  {
    std::FILE* f = std::fopen((dir.Path() + "/.velmor-passes").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  auto passes = ListPasses("PXOLD");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].pass.tool, "halve");
  EXPECT_EQ(passes[0].changes, 1);
  std::FILE* out = std::tmpfile();
  const UndoResult r = UndoPass("PXOLD", 1, false, out);
  std::fclose(out);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(r.conflicts, 0);
  {
    TTable t(nullptr);
    t.SetDatabaseName("PXOLD");
    t.SetTableName("Precos");
    t.Open();
    ASSERT_TRUE(t.Locate("Id", Value(int64_t{7})));
    EXPECT_EQ(t.FieldByName("Preco").AsCurrency().Count(), 70000) << "the old value is back";
    t.Close();
  }
  CloseAll();
  passes = ListPasses("PXOLD");
  ASSERT_EQ(passes.size(), 2u) << "the undo, packed, follows the old records";
  EXPECT_EQ(passes[0].state, "undone");
  EXPECT_EQ(passes[1].pass.tool, "undo");
  EXPECT_EQ(passes[1].changes, 1);
  CloseAll();
  SetAlias("PXOLD", "");
}

// The journal file removed while a pass runs (by hand, or by `--forget all`
// from another program): the pass's next commit fails, naming the file,
// rather than beginning a new file with a chunk of a pass it does not hold,
// which no reader takes and only `--forget all` would clear. The folder is
// left without a journal, and the next pass runs and is journaled afresh.
TEST(ParadoxJournalFile, RemovedDuringAPassFailsTheNextCommitNamingIt) {
  testing::TempDir dir;
  SetAlias("PXGONE", "paradox:" + dir.Path());
  engine::TableDef def{"Precos", {{"Id", TFieldType::ftInteger, 0, true}, {"Preco", TFieldType::ftCurrency}}, {"Id"}, {}};
  testing::CreateTable("PXGONE", def);
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= 20; ++i) rows.push_back({int64_t{i}, double(i)});
  testing::Fill("PXGONE", "Precos", {"Id", "Preco"}, rows);
  CloseAll();
  const std::string file = dir.Path() + "/.velmor-passes";
  auto halve = [](const std::function<void(int, TTable&)>& beforeEdit) {
    TPass pass("PXGONE", "halve");
    TTable t(nullptr);
    t.SetDatabaseName("PXGONE");
    t.SetTableName("Precos");
    t.Open();
    for (int n = 1; !t.Eof(); ++n, t.Next()) {
      if (beforeEdit) beforeEdit(n, t);
      t.Edit();
      t.FieldByName("Preco").SetAsCurrency(rtl::Currency::FromCount(t.FieldByName("Preco").AsCurrency().Count() / 2));
      t.Post();
    }
    t.Close();
    pass.Finish();
  };
  try {
    halve([&](int n, TTable& t) {
      if (n != 6) return;
      ASSERT_EQ(SaveChanges(t.Handle()), 0);
      ASSERT_EQ(::unlink(file.c_str()), 0);
    });
    FAIL() << "the pass finished without its journal";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("removed"), std::string::npos) << e.what();
  }
  CloseAll();
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << "no journal begun anew with a pass it does not hold";
  EXPECT_TRUE(ListPasses("PXGONE").empty());
  halve(nullptr);
  CloseAll();
  const auto passes = ListPasses("PXGONE");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].state, "finished");
  EXPECT_EQ(passes[0].changes, 20);
  TTable t(nullptr);
  t.SetDatabaseName("PXGONE");
  t.SetTableName("Precos");
  t.Open();
  for (int id = 1; !t.Eof(); ++id, t.Next())
    EXPECT_EQ(t.FieldByName("Preco").AsCurrency().Count(), int64_t{id} * 10000 / (id <= 5 ? 4 : 2))
        << "row " << id << ": the rows committed before the removal are halved again by the new pass";
  t.Close();
  CloseAll();
  SetAlias("PXGONE", "");
}

}  // namespace
}  // namespace db
