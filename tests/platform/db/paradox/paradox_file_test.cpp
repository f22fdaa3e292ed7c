// The Paradox file layer against an independent reader-writer (pxlib, run as
// the pxlib_peer program): tables pxlib writes read back equal here, tables
// this engine writes (after inserts that split blocks, updates, deletes and
// key changes) read back equal through pxlib, and the .PX written is walked
// and checked. Then the codec's fixed points and what bad files get.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/journal_store.h"
#include "platform/db/paradox/codepage.h"
#include "platform/db/paradox/format.h"
#include "platform/db/paradox/table_file.h"
#include "platform/rtl/faulty_file_system.h"
#include "tests/platform/db/paradox/fixture_tables.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures;
using ::testing::HasSubstr;
using db::testing::MessageOf;
using db::testing::TempDir;

std::vector<std::string> Shell(const std::string& cmd) {
  int status = 0;
  auto lines = fixtures::CommandLines(cmd, status);
  EXPECT_EQ(status, 0) << cmd;
  return lines;
}

std::vector<std::string> PeerDump(const std::string& file) { return Shell(std::string(PXLIB_PEER) + " dump '" + file + "'"); }

// The peer's line format, from the engine's values.
std::string Line(engine::Cursor& c) {
  std::string line;
  for (size_t i = 0; i < c.Fields().size(); ++i) {
    if (i) line += '|';
    const Value& v = c.Get(static_cast<int>(i));
    char buf[64];
    if (IsNullValue(v)) line += "NULL";
    else if (c.Fields()[i].type == TFieldType::ftBoolean) line += std::get<int64_t>(v) ? "T" : "F";
    else if (auto* s = std::get_if<std::string>(&v)) line += *s;
    else if (auto* n = std::get_if<int64_t>(&v)) line += std::to_string(*n);
    else if (auto* d = std::get_if<double>(&v)) {
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      line += buf;
    }
  }
  return line;
}

std::vector<std::string> EngineDump(engine::Connection& conn, const std::string& table) {
  auto c = conn.OpenTable(table, {}, false);
  std::vector<std::string> lines;
  for (bool ok = c->First(); ok; ok = c->Next()) lines.push_back(Line(*c));
  return lines;
}

engine::TableDef SampleDef(const std::string& name) {
  using TF = TFieldType;
  return {name,
          {{"Id", TF::ftInteger, 0, true}, {"Nome", TF::ftString, 20, false}, {"Preco", TF::ftCurrency, 0, false},
           {"Data", TF::ftDate, 0, false}, {"Ativo", TF::ftBoolean, 0, false}, {"Qtd", TF::ftSmallint, 0, false},
           {"Peso", TF::ftFloat, 0, false}},
          {"Id"},
          {}};
}

TEST(ParadoxCodec, NumbersAndDatesHaveTheFormatsFixedPoints) {
  struct IntCase {
    int size;
    int64_t v;
    std::vector<uint8_t> bytes;
  } ints[] = {{2, 1, {0x80, 0x01}}, {2, 256, {0x81, 0x00}}, {2, -1, {0x7F, 0xFF}}, {2, -2, {0x7F, 0xFE}},
              {4, 728783, {0x80, 0x0B, 0x1E, 0xCF}}};
  for (const auto& c : ints) {
    std::vector<uint8_t> b(static_cast<size_t>(c.size));
    EncodeInt(b.data(), c.size, c.v);
    EXPECT_EQ(b, c.bytes) << c.v;
    EXPECT_EQ(DecodeInt(b.data(), c.size), c.v);
  }
  EXPECT_EQ(DaysFromCivil(100, 1, 1), 36160);
  EXPECT_EQ(DaysFromCivil(1996, 5, 4), 728783);
  // Doubles: byte order is numeric order, 0 is not NULL, -0 is stored as +0.
  const double ds[] = {-1e300, -2.346, -0.0, 0.0, 0.005, 2.345, 99999999.995};
  std::vector<std::vector<uint8_t>> enc;
  for (double d : ds) {
    std::vector<uint8_t> b(8);
    EncodeDouble(b.data(), d);
    EXPECT_FALSE(AllZero(b.data(), 8));
    EXPECT_EQ(DecodeDouble(b.data()), d);
    EXPECT_FALSE(std::signbit(DecodeDouble(b.data())) && d == 0);
    enc.push_back(b);
  }
  EXPECT_TRUE(std::is_sorted(enc.begin(), enc.end()));
}

TEST(ParadoxCodec, RefusesWhatAFieldCannotHoldNamingTableFieldAndValue) {
  CodePage cp(1252, "t.db");
  PxField alpha{"Nome", PxType::Alpha, 5, 0, 0};
  PxField shortF{"Qtd", PxType::Short, 2, 0, 0};
  PxField money{"Preco", PxType::Currency, 8, 0, 0};
  PxField date{"Data", PxType::Date, 4, 0, 0};
  struct Case {
    const PxField* f;
    Value v;
    const char* why;
  } cases[] = {
      {&alpha, std::string("abcdef"), "longer than the field's 5"},
      {&alpha, std::string("Ω"), "code page 1252 cannot hold"},
      {&alpha, int64_t{5}, "not text"},
      {&shortF, int64_t{-32768}, "out of the field's range"},   // would read back as NULL
      {&shortF, 2.5, "not a whole number"},
      {&money, std::nan(""), "not a finite number"},
      {&money, std::string("1"), "not a number"},
      {&date, std::string("2024-02-30"), "not a date"},
  };
  for (const auto& c : cases) {
    uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    try {
      EncodeField(*c.f, c.v, rec, cp, "Estproma");
      ADD_FAILURE() << "accepted " << ValueForMessage(c.v);
    } catch (const EDatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Estproma"));
      EXPECT_THAT(e.what(), HasSubstr(c.f->name));
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
    const uint8_t same[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(rec, same, 8), 0) << "nothing written for " << ValueForMessage(c.v);
  }
  // What does fit round-trips, text through the code page.
  uint8_t rec[8] = {};
  EncodeField(alpha, std::string("Ação"), rec, cp, "T");
  EXPECT_EQ(std::get<std::string>(DecodeField(alpha, rec, cp, "T")), "Ação");
  EncodeField(date, std::string("1996-05-04"), rec, cp, "T");
  EXPECT_EQ(std::get<std::string>(DecodeField(date, rec, cp, "T")), "1996-05-04");
}

class ParadoxPeer : public ::testing::Test {
 protected:
  std::shared_ptr<engine::Connection> Connect() { return engine::Connect("paradox:" + dir_.Path()); }
  std::string File(const std::string& name) { return dir_.Path() + "/" + name; }
  TempDir dir_;
};

TEST_F(ParadoxPeer, TablesPxlibWritesReadBackEqualAndTheMissingIndexIsRebuilt) {
  ASSERT_EQ(Shell(std::string(PXLIB_PEER) + " write '" + File("sample.db") + "' 5000").size(), 0u);
  const auto expected = PeerDump(File("sample.db"));
  ASSERT_EQ(expected.size(), 5000u);
  auto conn = Connect();
  EXPECT_EQ(EngineDump(*conn, "SAMPLE"), expected) << "found without regard to case";
  auto c = conn->OpenTable("Sample.DB", {}, false);
  EXPECT_EQ(c->Count(), 5000);
  ASSERT_TRUE(c->FindKey({Value{int64_t{3004}}}));
  EXPECT_EQ(c->RecNo(), 1002);
  EXPECT_EQ(ValueForMessage(c->Get(1)), "'Ação 1001'");
  EXPECT_FALSE(c->FindKey({Value{int64_t{3005}}}));
  // pxlib wrote no .PX: the engine does not trust one, and writes a right one
  // with its first commit.
  TableFile t(File("sample.db"), File("sample.px"), true, false);
  EXPECT_FALSE(t.IndexWasValid());
  c->Lock();
  std::vector<Value> v(7);
  v[2] = 1.5;   // Preco
  c->Update({2}, v.data());
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  TableFile after(File("sample.db"), File("sample.px"), true, false);
  EXPECT_TRUE(after.IndexWasValid()) << after.CheckIndex();
  EXPECT_THAT(PeerDump(File("sample.db"))[1001], ::testing::StartsWith("3004|Ação 1001|1.5|1999-01-30|"));
}

TEST_F(ParadoxPeer, TablesThisEngineWritesReadBackEqualThroughPxlib) {
  auto conn = Connect();
  conn->CreateTable(SampleDef("Prices"));
  std::vector<int> ids(6000);
  for (int i = 0; i < 6000; ++i) ids[static_cast<size_t>(i)] = i * 2 + 1;
  std::mt19937 rng(7);
  std::shuffle(ids.begin(), ids.end(), rng);   // every insert lands inside a block: splits
  {
    auto c = conn->OpenTable("Prices", {}, false);
    std::vector<int> all{0, 1, 2, 3, 4, 5, 6};
    for (int id : ids) {
      std::vector<Value> v{int64_t{id}, id % 5 ? Value{"Pão " + std::to_string(id)} : Value{}, id * 0.01 - 3.3,
                           std::string("2001-01-0") + std::to_string(1 + id % 9), int64_t{id % 2}, int64_t{id % 30000 - 15000},
                           id % 4 ? Value{id / 3.0} : Value{}};
      c->Insert(all, v.data());
    }
    ASSERT_EQ(conn->SaveChanges(), 0);
    // Updates in place, deletes (which free and merge blocks), key changes.
    int n = 0;
    for (bool ok = c->First(); ok;) {
      const int64_t id = std::get<int64_t>(c->Get(0));
      if (id % 7 == 0) {
        c->Delete();
        ok = c->HasRow() && std::get<int64_t>(c->Get(0)) > id;
        continue;
      }
      c->Lock();
      std::vector<Value> v(7);
      v[2] = id * 0.95;
      if (id % 13 == 0) v[0] = int64_t{id + 100000};
      c->Update(id % 13 == 0 ? std::vector<int>{0, 2} : std::vector<int>{2}, v.data());
      ++n;
      if (id % 13 == 0) ok = c->FindKey({Value{id}}) || (c->SetRange({}), c->First() && c->FindKey({Value{id + 2}}));
      else ok = c->Next();
    }
    EXPECT_GT(n, 4000);
    for (int id = 1; id < 3000; id += 2) {   // and delete a run, emptying whole blocks
      if (!c->FindKey({Value{int64_t{id}}})) continue;
      c->Delete();
    }
  }
  ASSERT_EQ(conn->SaveChanges(), 0);
  const auto ours = EngineDump(*conn, "Prices");
  const auto peer = PeerDump(File("Prices.DB"));
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours, peer);
  EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a) < std::stoll(b);
  }));
  TableFile t(File("Prices.DB"), File("Prices.PX"), true, false);
  EXPECT_EQ(t.CheckIndex(), "");
  EXPECT_EQ(t.Head().firstBlock, 1) << "block 1 stays the first block when its records go";
  EXPECT_EQ(t.Count(), static_cast<int64_t>(ours.size()));
  EXPECT_FALSE(fs::exists(File("Prices.DB-journal")));
}

TEST_F(ParadoxPeer, MemoValuesAreReadFromTheLeaderAndFromBothKindsOfMbBlock) {
  ASSERT_EQ(Shell(std::string(PXLIB_PEER) + " write-memo '" + File("Notas.db") + "' '" + File("Notas.mb") + "'").size(), 0u);
  auto conn = Connect();
  auto c = conn->OpenTable("notas", {}, false);
  EXPECT_EQ(c->Fields()[1].type, TFieldType::ftMemo);
  const std::string expected[] = {"short", std::string(100, 'y'), std::string(2999, 'x')};
  int i = 0;
  for (bool ok = c->First(); ok; ok = c->Next(), ++i) EXPECT_EQ(std::get<std::string>(c->Get(1)), expected[i]) << i;
  EXPECT_EQ(i, 3);
  c.reset();
  conn->Close();
  // Without its .MB, a value kept there is an error naming the table and
  // field, raised when that field is asked for: the record's other fields
  // read on.
  fs::remove(File("Notas.mb"));
  auto again = Connect();
  auto d = again->OpenTable("notas", {}, false);
  ASSERT_TRUE(d->First());
  EXPECT_EQ(std::get<std::string>(d->Get(1)), "short");
  ASSERT_TRUE(d->Next());
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { d->Get(1); }), HasSubstr("field Nota"));
  EXPECT_EQ(std::get<int64_t>(d->Get(0)), 2);
}

// A wide key makes a .PX of three levels (beyond what pxlib writes right);
// the tree is walked and every data block found in it.
TEST_F(ParadoxPeer, AnIndexOfThreeLevelsIsWrittenAndWalked) {
  using TF = TFieldType;
  auto conn = Connect();
  conn->CreateTable({"Wide", {{"Nome", TF::ftString, 60, true}, {"Id", TF::ftInteger, 0, true}, {"Pad", TF::ftString, 250, false}}, {"Nome", "Id"}, {}});
  auto c = conn->OpenTable("Wide", {}, false);
  for (int64_t i = 0; i < 40000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "cliente %08lld", static_cast<long long>((i * 7919) % 40000));
    std::vector<Value> v{std::string(name), i, std::string("x")};
    c->Insert({0, 1, 2}, v.data());
  }
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  std::ifstream px(File("Wide.PX"), std::ios::binary);
  std::vector<char> head(0x58);
  px.read(head.data(), 0x58);
  EXPECT_EQ(head[0x20], 3) << "levels";
  TableFile t(File("Wide.DB"), File("Wide.PX"), true, false);
  EXPECT_TRUE(t.IndexWasValid()) << t.CheckIndex();
  EXPECT_EQ(PeerDump(File("Wide.DB")).size(), 40000u);
}

// Damaged copies of a good table: each open fails naming the file and what is
// wrong, and leaves the file as it was.
TEST_F(ParadoxPeer, BadFilesAreClearErrorsThatChangeNothing) {
  ASSERT_EQ(Shell(std::string(PXLIB_PEER) + " write '" + File("good.db") + "' 400").size(), 0u);
  std::ifstream in(File("good.db"), std::ios::binary);
  const std::vector<char> good((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(good.size(), 2048u * 11) << "a header and ten blocks, the last holding 13 records (617 bytes)";
  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    const char* what;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "truncated"},
      {"short", [](auto& b) { b.resize(100); }, "header"},
      // The last block cut inside its records (a short block must hold its used part).
      {"midblock", [](auto& b) { b.resize(2048 + 9 * 2048 + 300); }, "truncated"},
      {"noblock", [](auto& b) { b.resize(2048 + 8 * 2048 + 3); }, "truncated"},
      {"loop", [](auto& b) { b[2048 + 2048] = 1; b[2048 + 2048 + 1] = 0; }, "loops"},
      {"count", [](auto& b) { b[6] = static_cast<char>(b[6] + 1); }, "header counts"},
      {"type", [](auto& b) { b[0x78 + 2] = 0x42; }, "unknown type"},
      {"encrypted", [](auto& b) { b[0x5C] = 0x11; }, "encrypted"},
      {"version", [](auto& b) { b[0x39] = 2; }, "version"},
      {"blockdata", [](auto& b) { b[2048 + 4] = 0x7F; b[2048 + 5] = 0x7F; }, "impossible amount of data"},
      {"recordsize", [](auto& b) { b[0] = 3; b[1] = 0; }, "record size"},
      {"stray", [](auto& b) { b[2048] = static_cast<char>(0xFF); b[2049] = 0x7F; }, "beyond"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    const std::string path = File(std::string(c.name) + ".db");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
      TableFile t(path, "", false, false);
      ADD_FAILURE() << c.name << " opened";
    } catch (const EDatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path)) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.what)) << c.name;
    }
    std::ifstream back(path, std::ios::binary);
    EXPECT_EQ(std::vector<char>((std::istreambuf_iterator<char>(back)), {}), bytes) << c.name << ": changed";
  }
}

TEST_F(ParadoxPeer, TextTheCodePageCannotHoldIsRefusedAndNothingIsWritten) {
  auto conn = Connect();
  conn->CreateTable(SampleDef("T"));
  auto c = conn->OpenTable("T", {}, false);
  std::vector<Value> v{int64_t{1}, std::string("ok"), Value{}, Value{}, Value{}, Value{}, Value{}};
  c->Insert({0, 1}, v.data());
  ASSERT_EQ(conn->SaveChanges(), 0);
  c->Lock();
  v[1] = std::string("Ω omega");
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { c->Update({1}, v.data()); }), HasSubstr("code page 1252"));
  v[1] = std::string(21, 'x');
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { c->Update({1}, v.data()); }), HasSubstr("20 characters"));
  c->Unlock();
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  EXPECT_EQ(PeerDump(File("T.DB")), std::vector<std::string>{"1|ok|NULL|NULL|NULL|NULL|NULL"});
}

// A disk that fills up while a commit grows the table (here: a file size
// limit): the commit fails naming the file and the lost posts, and the table
// is as it was before it.
TEST_F(ParadoxPeer, AFullDiskFailsTheCommitAndLeavesTheTableAsItWas) {
  {
    auto conn = Connect();
    conn->CreateTable(SampleDef("Full"));
    auto c = conn->OpenTable("Full", {}, false);
    std::vector<Value> v{int64_t{1}, std::string("first"), 1.0, Value{}, Value{}, Value{}, Value{}};
    c->Insert({0, 1, 2}, v.data());
    c.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
  }
  const auto before = PeerDump(File("Full.DB"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      // The connection's lock file is made first: only the table meets the limit.
      auto conn = engine::Connect("paradox:" + dir_.Path());
      auto c = conn->OpenTable("Full", {}, false);
      ::signal(SIGXFSZ, SIG_IGN);
      const auto size = static_cast<rlim_t>(fs::file_size(File("Full.DB")) + 4096);
      const rlimit limit{size, size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      for (int64_t id = 2; id < 2000; ++id) {
        std::vector<Value> v{id, std::string("more"), 2.0, Value{}, Value{}, Value{}, Value{}};
        c->Insert({0, 1, 2}, v.data());
      }
      c.reset();
      const int rc = conn->SaveChanges();
      std::string message;
      try {
        conn->CheckFailure();
      } catch (const EDatabaseError& e) {
        message = e.what();
      }
      const bool named = message.find("Full.DB") != std::string::npos && message.find("lost") != std::string::npos;
      if (rc == 0 || !named) std::fprintf(stderr, "child: rc=%d message=%s\n", rc, message.c_str());
      ::_exit(rc != 0 && named ? 0 : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the commit must fail, naming the file and the lost posts";
  EXPECT_EQ(PeerDump(File("Full.DB")), before);
  TableFile t(File("Full.DB"), File("Full.PX"), false, false);
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(t.CheckIndex(), "");
}

// The table's file is replaced (a copy moved over it) or removed while a
// transaction has changes for it: the commit fails, naming the file and the
// lost post, and the file now at the name is left as it was.
TEST_F(ParadoxPeer, ATableFileReplacedOrRemovedAfterTheOpenFailsTheCommit) {
  const struct Case {
    const char* name;
    const char* said;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"Replaced", "replaced by another file",
       [](const std::string& f) {
         fs::copy_file(f, f + ".copy");
         fs::rename(f + ".copy", f);
       }},
      {"Removed", "removed", [](const std::string& f) { fs::remove(f); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto conn = Connect();
    conn->CreateTable(SampleDef(k.name));
    auto c = conn->OpenTable(k.name, {}, false);
    std::vector<Value> v{int64_t{1}, std::string("first"), 1.0, Value{}, Value{}, Value{}, Value{}};
    c->Insert({0, 1, 2}, v.data());
    ASSERT_EQ(conn->SaveChanges(), 0);
    const std::string file = File(std::string(k.name) + ".DB");
    const auto before = PeerDump(file);
    ASSERT_TRUE(c->First());
    c->Lock();
    v[2] = 2.5;
    c->Update({2}, v.data());
    k.change(file);
    c.reset();
    EXPECT_NE(conn->SaveChanges(), 0);
    const std::string m = MessageOf<EDatabaseError>([&] { conn->CheckFailure(); });
    EXPECT_THAT(m, HasSubstr(file));
    EXPECT_THAT(m, HasSubstr(k.said));
    EXPECT_THAT(m, HasSubstr("1 posted change was lost"));
    if (fs::exists(file)) EXPECT_EQ(PeerDump(file), before);
    else EXPECT_STREQ(k.name, "Removed");
  }
}

// A commit keeps the pass journal's lock from its pending chunk to its
// mark. Whether all of its tables commit, the first only, or none, the
// mark (or its absence) is what readers of the file find, and the lock is
// free when the commit returns: another connection writes at once.
TEST_F(ParadoxPeer, TheJournalIsFreeForOthersAfterEveryCommitAndItsChunkReadAsMarked) {
  const struct Case {
    const char* name;
    const char* removed;   // the table whose file goes before the commit, or null
    bool committed;
  } cases[] = {
      {"AllCommit", nullptr, true},
      {"FirstOnly", "Second", false},
      {"None", "First", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string first = std::string("First") + k.name, second = std::string("Second") + k.name;
    auto conn = Connect();
    std::vector<std::unique_ptr<engine::Cursor>> cursors;
    for (const std::string& name : {first, second}) {
      conn->CreateTable(SampleDef(name));
      cursors.push_back(conn->OpenTable(name, {}, false));
      std::vector<Value> v{int64_t{1}, std::string("row"), 1.0, Value{}, Value{}, Value{}, Value{}};
      cursors.back()->Insert({0, 1, 2}, v.data());
    }
    ASSERT_EQ(conn->SaveChanges(), 0);
    engine::JournalStore* journal = conn->Journal();
    engine::JournalPass pass;
    pass.tool = "test";
    pass.state = "running";
    pass.id = journal->PutPass(pass, 1);
    for (auto& c : cursors) {
      ASSERT_TRUE(c->First());
      c->Lock();
      std::vector<Value> v(7);
      v[2] = 2.0;
      c->Update({2}, v.data());
    }
    engine::JournalChunk chunk;
    chunk.seq = 1;
    chunk.lastStep = 2;
    journal->PutChunk(pass.id, chunk);
    if (k.removed) fs::remove(File((k.removed == std::string("First") ? first : second) + ".DB"));
    cursors.clear();
    EXPECT_EQ(conn->SaveChanges() == 0, k.committed);
    auto other = Connect();
    engine::JournalChunk read;
    EXPECT_EQ(other->Journal()->NextChunk(pass.id, 0, false, read), k.committed);
    if (k.committed) {
      EXPECT_EQ(read.seq, 1);
    }
    EXPECT_NO_THROW(other->Journal()->DeletePasses({pass.id})) << "the journal's lock was let go";
  }
}

// Each step of a commit meets a fault (a write cut short on a full disk, an
// I/O error, a failing sync, an index that cannot take its name, a journal
// that cannot be written): the commit fails with the reason the system gave,
// naming the file, and the table is what it was before, for this table
// object and for a fresh open; the next commit without a fault goes through.
TEST_F(ParadoxPeer, AFaultAtAnyStepOfACommitFailsItWithItsReasonAndChangesNothing) {
  using Faulty = rtl::FaultyFileSystem;
  struct Case {
    const char* name;
    std::vector<Faulty::Fault> faults;
    std::string message;
  } cases[] = {
      {"a short write, then a full disk",
       {{Faulty::Call::kWrite, 1, 1, Faulty::Effect::kShortWrite, 0, "/Faults.DB"},
        {Faulty::Call::kWrite, 2, 1, Faulty::Effect::kFail, ENOSPC, "/Faults.DB"}},
       "Faults.DB: cannot write the table: No space left on device"},
      {"an I/O error writing the header",
       {{Faulty::Call::kWrite, 2, 1, Faulty::Effect::kFail, EIO, "/Faults.DB"}},
       "Faults.DB: cannot write the table: Input/output error"},
      {"a failing sync", {{Faulty::Call::kSync, 1, 1, Faulty::Effect::kFail, EIO, "/Faults.DB"}},
       "Faults.DB: cannot sync the table: Input/output error"},
      {"an index that cannot be renamed", {{Faulty::Call::kRename, 1, 1, Faulty::Effect::kFail, EIO, ".PX.new"}},
       "Faults.PX: cannot write the primary index: Input/output error"},
      {"a journal on a full disk", {{Faulty::Call::kWrite, 1, 1, Faulty::Effect::kFail, ENOSPC, "-journal-new"}},
       "Faults.DB-journal: cannot write the journal: No space left on device"},
  };
  {
    auto conn = Connect();
    conn->CreateTable(SampleDef("Faults"));
    auto c = conn->OpenTable("Faults", {}, false);
    for (int64_t id = 0; id < 200; id += 2) {
      std::vector<Value> v{id, std::string("kept"), 1.0, Value{}, Value{}, Value{}, Value{}};
      c->Insert({0, 1, 2}, v.data());
    }
    c.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
  }
  const auto before = PeerDump(File("Faults.DB"));
  ASSERT_EQ(before.size(), 100u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faulty files;
    TableFile t(File("Faults.DB"), File("Faults.PX"), false, true, files);
    std::vector<uint8_t> rec(t.Record(0), t.Record(0) + t.Head().recordSize);
    const PxField id = t.Head().fields[0];   // a copy: a failed commit reloads the header
    for (int64_t k = 1; k < 200; k += 2) {   // splits every block
      EncodeInt(rec.data() + id.offset, id.size, k);
      t.Insert(rec.data());
    }
    for (const auto& f : c.faults) files.Inject(f);
    EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Commit(); }), HasSubstr(c.message));
    EXPECT_EQ(t.Count(), 100) << "the table object holds what the file holds";
    EXPECT_FALSE(fs::exists(File("Faults.DB-journal")));
    EXPECT_EQ(PeerDump(File("Faults.DB")), before);
    {
      TableFile fresh(File("Faults.DB"), File("Faults.PX"), false, false);
      EXPECT_EQ(fresh.Count(), 100);
      EXPECT_EQ(fresh.CheckIndex(), "");
    }
    EncodeInt(rec.data() + id.offset, id.size, 1);
    t.Insert(rec.data());
    EXPECT_NO_THROW(t.Commit());
    EXPECT_EQ(PeerDump(File("Faults.DB")).size(), 101u);
    t.Erase(t.Bound(rec.data(), t.KeySize(), false));
    t.Commit();
  }
}

// Inserts and deletes at random, many at first and then mostly deletes, so
// that blocks split, merge and empty: after every commit the records are
// the model's in key order, the .PX checks and pxlib reads the same count.
// A post writes back only the bytes of the fields it changes: posting every
// record with the values it holds leaves the file as it was, header and
// all, and a new price changes the header's counters and that price's eight
// bytes, nothing else; pxlib reads the result.
TEST_F(ParadoxPeer, APostWritesOnlyTheBytesOfTheFieldsItChanges) {
  auto conn = Connect();
  conn->CreateTable(SampleDef("Bytes"));
  {
    auto c = conn->OpenTable("Bytes", {}, false);
    for (int64_t id = 1; id <= 200; ++id) {
      std::vector<Value> v{id, std::string("item ") + std::to_string(id), id * 1.25, std::string("2024-01-02"), int64_t{1},
                           int64_t{3}, 0.5};
      c->Insert({0, 1, 2, 3, 4, 5, 6}, v.data());
    }
  }
  ASSERT_EQ(conn->SaveChanges(), 0);
  const auto written = fx::ReadFile(File("Bytes.DB"));
  auto post = [&](const std::function<Value(const Value&)>& price) {
    auto c = conn->OpenTable("Bytes", {}, false);
    for (bool ok = c->First(); ok; ok = c->Next()) {
      c->Lock();
      std::vector<Value> v(7);
      v[2] = price(c->Get(0));
      c->Update({2}, v.data());
    }
    c.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
  };
  post([&](const Value& id) { return Value{std::get<int64_t>(id) * 1.25}; });
  EXPECT_EQ(fx::ReadFile(File("Bytes.DB")), written) << "records posted unchanged are not written";

  post([&](const Value& id) { return Value{std::get<int64_t>(id) * 1.25 + (std::get<int64_t>(id) == 77 ? 0.01 : 0)}; });
  const auto after = fx::ReadFile(File("Bytes.DB"));
  ASSERT_EQ(after.size(), written.size());
  const size_t headerSize = Le16(written.data() + 2);
  std::vector<size_t> changed;
  for (size_t i = headerSize; i < after.size(); ++i)
    if (after[i] != written[i]) changed.push_back(i);
  ASSERT_FALSE(changed.empty());
  uint8_t price[8];
  EncodeDouble(price, 77 * 1.25 + 0.01);
  const auto where = std::search(after.begin() + static_cast<long>(headerSize), after.end(), price, price + 8);
  ASSERT_NE(where, after.end()) << "the new price is in the file";
  const size_t at = static_cast<size_t>(where - after.begin());
  EXPECT_LE(at, changed.front()) << "only that price's bytes changed";
  EXPECT_GE(at + 8, changed.back() + 1) << "only that price's bytes changed";
  EXPECT_NE(std::vector<uint8_t>(after.begin(), after.begin() + static_cast<long>(headerSize)),
            std::vector<uint8_t>(written.begin(), written.begin() + static_cast<long>(headerSize)))
      << "the header's change counters move with a commit that wrote";
  const auto peer = PeerDump(File("Bytes.DB"));
  ASSERT_EQ(peer.size(), 200u);
  EXPECT_EQ(peer, EngineDump(*conn, "Bytes"));
}

TEST_F(ParadoxPeer, SplitsAndMergesKeepEveryRecordInKeyOrder) {
  Connect()->CreateTable(SampleDef("Churn"));
  TableFile t(File("Churn.DB"), File("Churn.PX"), false, false);
  const PxField id = t.Head().fields[0];
  std::vector<uint8_t> rec(static_cast<size_t>(t.Head().recordSize), 0);
  std::set<int64_t> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 8000; ++step) {
    const bool growing = step < 4000;
    const int64_t k = static_cast<int64_t>(rng() % 3000);
    if (!model.count(k) && (model.empty() || rng() % 10 < (growing ? 8u : 2u))) {
      EncodeInt(rec.data() + id.offset, id.size, k);
      t.Insert(rec.data());
      model.insert(k);
    } else if (!model.empty()) {
      const int64_t pos = static_cast<int64_t>(rng() % static_cast<uint64_t>(t.Count()));
      model.erase(DecodeInt(t.Record(pos) + id.offset, id.size));
      t.Erase(pos);
    }
    if (step % 1000 != 999) continue;
    t.Commit();
    SCOPED_TRACE(step);
    ASSERT_EQ(t.Count(), static_cast<int64_t>(model.size()));
    int64_t pos = 0;
    for (int64_t k : model) ASSERT_EQ(DecodeInt(t.Record(pos++) + id.offset, id.size), k);
    EXPECT_EQ(t.CheckIndex(), "");
    EXPECT_EQ(PeerDump(File("Churn.DB")).size(), model.size());
  }
}

TEST_F(ParadoxPeer, AnotherEnginesLockedControlFileKeepsWritersOut) {
  ASSERT_EQ(Shell(std::string(PXLIB_PEER) + " write '" + File("s.db") + "' 3").size(), 0u);
  const std::string net = File("PDOXUSRS.LCK");
  std::ofstream(net) << "x";
  // A file left behind by a crash is not in use: the folder opens.
  EXPECT_NO_THROW(Connect());
  int fd = ::open(net.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  if (child == 0) {   // another program holding its lock file
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &fl);
    ::sleep(30);
    ::_exit(0);
  }
  for (int i = 0; i < 200; ++i) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_GETLK, &fl);
    if (fl.l_type != F_UNLCK) break;
    ::usleep(10000);
  }
  const std::string m = MessageOf<EDatabaseError>([&] { engine::Connect("paradox:" + dir_.Path()); });
  EXPECT_THAT(m, HasSubstr("PDOXUSRS.LCK"));
  EXPECT_THAT(m, HasSubstr("in use by another program"));
  EXPECT_NO_THROW(engine::Connect("paradox:" + dir_.Path() + "?mode=ro")) << "reading stays possible";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fd);
}

}  // namespace
}  // namespace db::paradox
