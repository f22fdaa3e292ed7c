// Memo and BLOb values written by the engine: every BLOb type and leader
// size of the fixture table, values that fit the leader and values that go
// to the .MB, read back by the engine and by pxlib; values a field cannot
// hold refused before anything is written; the .MB's blocks as the format
// lays them out; a crash at any write of a
// commit leaving no record that names a value the .MB lacks; and a missing
// .MB reported per value while the rest of the table reads on.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/paradox/paradox_engine.h"
#include "platform/db/paradox/table_file.h"
#include "platform/db/sqlite/virtual_query.h"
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

// The fixture's fields: 0 Id, 1 Foto G10, 2 Nota M30, 3 Texto F15, 4 Dados
// B11, 5 Objeto O250, 6 Obs A10; leaders of 0, 20, 5, 1 and 240 bytes.
constexpr int kBlobFields[] = {1, 2, 3, 4, 5};
constexpr size_t kLeader[] = {0, 20, 5, 1, 240};

// Every record's values, BLOb fields escaped as stored ("NULL" for none).
std::vector<std::string> EngineLines(engine::Connection& conn) {
  auto c = conn.OpenTable("Produtos", {}, false);
  std::vector<std::string> lines;
  for (bool ok = c->First(); ok; ok = c->Next()) {
    std::string line;
    for (size_t i = 0; i < c->Fields().size(); ++i) {
      const Value& v = c->Get(static_cast<int>(i));
      line += i ? "|" : "";
      if (IsNullValue(v)) line += "NULL";
      else if (const auto* s = std::get_if<std::string>(&v)) line += EscapedBytes(*s);
      else line += std::to_string(std::get<int64_t>(v));
    }
    lines.push_back(line);
  }
  return lines;
}

class ParadoxBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = fx::Blobs(dir_.Path(), &values_);
    fx::Write(dir_.Path(), table_);
  }
  std::string File(const std::string& name) const { return dir_.Path() + "/" + name; }
  std::shared_ptr<engine::Connection> Connect() { return engine::Connect("paradox:" + dir_.Path()); }
  // The new values of record `id`: for each BLOb field, a value of `length`
  // bytes (binary ones holding NULs and high bytes; memos plain text).
  static std::vector<Value> Row(int id, size_t length) {
    std::vector<Value> v(7);
    v[0] = int64_t{id};
    for (int f : kBlobFields) {
      std::string s;
      for (size_t k = 0; k < length; ++k)
        s += f == 2 || f == 3 ? static_cast<char>('a' + (k + static_cast<size_t>(id)) % 26) : static_cast<char>((k * 7 + static_cast<size_t>(f)) % 256);
      v[static_cast<size_t>(f)] = length ? Value{s} : Value{};
    }
    v[6] = std::string("r") + std::to_string(id);
    return v;
  }

  TempDir dir_;
  fx::Table table_;
  std::vector<std::vector<std::string>> values_;
};

TEST_F(ParadoxBlobs, EveryTypeAndLeaderSizeIsWrittenAndReadBackAsPxlibReadsIt) {
  // Lengths around each leader's size, a suballocation's threshold, and
  // more than one 4 KiB unit.
  std::vector<size_t> lengths = {0, 1, 2048, 2049, 9000};
  for (size_t l : kLeader) {
    lengths.push_back(l + 1);
    if (l) lengths.push_back(l);
  }
  std::vector<std::string> before;
  {
    auto conn = Connect();
    before = EngineLines(*conn);
    auto c = conn->OpenTable("Produtos", {}, false);
    std::vector<int> all{0, 1, 2, 3, 4, 5, 6};
    int id = 10;
    for (size_t l : lengths) {
      auto v = Row(id++, l);
      c->Insert(all, v.data());
    }
    // A record's values replaced: the new ones are new copies, and the old
    // record 2's untouched fields keep naming theirs.
    EXPECT_FALSE(c->FindKey({Value{int64_t{1}}})) << "an unkeyed table has no key to find";
    ASSERT_TRUE(c->First());
    c->Lock();
    auto v = Row(1, 3000);
    c->Update({1, 2}, v.data());
    c.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
  }
  auto conn = Connect();
  const auto lines = EngineLines(*conn);
  ASSERT_EQ(lines.size(), 2 + lengths.size());
  EXPECT_EQ(lines[1], before[1]) << "an unchanged record reads as before";
  for (size_t i = 0; i < lengths.size(); ++i) {
    const auto v = Row(static_cast<int>(10 + i), lengths[i]);
    std::string want = std::to_string(10 + i);
    for (int f = 1; f <= 6; ++f) want += "|" + (IsNullValue(v[static_cast<size_t>(f)]) ? "NULL" : EscapedBytes(std::get<std::string>(v[static_cast<size_t>(f)])));
    EXPECT_TRUE(lines[2 + i] == want) << "values of " << lengths[i] << " bytes: " << lines[2 + i].substr(0, 200);
  }
  EXPECT_EQ(conn->Check({}), std::vector<std::string>{});
  // As the format lays it out: the 9000-byte picture (lengths[4]) (no leader) in a
  // block of its own of three 4 KiB units: type 2, units, length,
  // modification number, the bytes.
  const auto mb = fx::ReadFile(File("Produtos.MB"));
  TableFile file(File("Produtos.DB"), "", true, false);
  ASSERT_EQ(lengths[4], 9000u);
  const uint8_t* ref = file.Record(2 + 4) + fx::FieldOffset(table_, 1);
  const uint32_t at = Le32(ref);
  ASSERT_EQ(at & 0xFF, 0xFFu);
  ASSERT_EQ(at % 4096, 0xFFu);
  ASSERT_LE(at - 0xFF + 9 + 9000, mb.size());
  const uint8_t* b = mb.data() + (at - 0xFF);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(Le16(b + 1), 3);
  EXPECT_EQ(Le32(b + 3), 9000u);
  EXPECT_EQ(Le32(ref + 4), 9000u);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b + 9), 9000) == std::get<std::string>(Row(14, 9000)[1]));
  EXPECT_EQ(mb[0], 0) << "the header block";
  // The 2048-byte picture (lengths[2]), the longest that shares a block:
  // entry `index` of a suballocated block, its chunks from 0x150 on.
  ASSERT_EQ(lengths[2], 2048u);
  const uint8_t* small = file.Record(2 + 2) + fx::FieldOffset(table_, 1);
  const uint32_t sat = Le32(small);
  ASSERT_NE(sat & 0xFF, 0xFFu);
  ASSERT_LE((sat & ~0xFFu) + 4096, mb.size());
  const uint8_t* sb = mb.data() + (sat & ~0xFFu);
  const uint8_t* entry = sb + 12 + 5 * (sat & 0xFF);
  EXPECT_EQ(sb[0], 3);
  EXPECT_EQ(entry[1], 128) << "chunks of 16 bytes";
  EXPECT_EQ(entry[4], 16) << "bytes in the last chunk";
  EXPECT_GE(entry[0] * 16, 0x150);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(sb + entry[0] * 16), 2048) == std::get<std::string>(Row(12, 2048)[1]));
  // Every block, walked by its type and size: the values over 2 KiB in
  // blocks of their own (ten inserted, two updated, three of the fixture),
  // the shorter ones beyond their leaders sharing six: 235 chunks a block
  // take one 2 KiB value each (five of them) and the small ones after it.
  int single = 0, shared = 0;
  for (size_t at = 4096; at < mb.size();) {
    ASSERT_TRUE(mb[at] == 2 || mb[at] == 3) << at;
    (mb[at] == 2 ? single : shared) += 1;
    ASSERT_GE(Le16(&mb[at + 1]), 1);
    at += 4096 * static_cast<size_t>(Le16(&mb[at + 1]));
  }
  EXPECT_EQ(single, 15);
  EXPECT_EQ(shared, 6);
}

TEST_F(ParadoxBlobs, AValueItsFieldCannotHoldIsRefusedAndNothingIsWritten) {
  const auto db = fx::ReadFile(File("Produtos.DB")), mb = fx::ReadFile(File("Produtos.MB"));
  struct Case {
    int field;
    Value value;
    const char* message;
  } cases[] = {
      {2, Value{std::string("\xce\xa9 ") + std::string(40, 'x')}, "code page 1252 cannot hold"},   // Ω
      {1, Value{int64_t{5}}, "is not a byte string"},
      {3, Value{2.5}, "is not text"},
      {4, Value{std::string(BlobFile::kMaxValue + 1, 'x')}, "is longer than"},
  };
  auto conn = Connect();
  auto c = conn->OpenTable("Produtos", {}, false);
  for (const auto& k : cases) {
    ASSERT_TRUE(c->First());
    c->Lock();
    std::vector<Value> v(7);
    v[static_cast<size_t>(k.field)] = k.value;
    v[6] = std::string("mudou");
    const std::string msg = MessageOf<EDatabaseError>([&] { c->Update({6, k.field}, v.data()); });
    EXPECT_THAT(msg, HasSubstr("table Produtos, field"));
    EXPECT_THAT(msg, HasSubstr(k.message));
    EXPECT_THAT(msg, HasSubstr("nothing was written"));
    c->Unlock();
  }
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  conn->Close();
  EXPECT_EQ(fx::ReadFile(File("Produtos.DB")), db);
  EXPECT_EQ(fx::ReadFile(File("Produtos.MB")), mb);
  // A memo's text, a formatted memo's too, goes through the table's code
  // page both ways.
  conn = Connect();
  c = conn->OpenTable("Produtos", {}, false);
  ASSERT_TRUE(c->First());
  c->Lock();
  std::vector<Value> v(7);
  v[2] = v[3] = std::string("ação ") + std::string(30, 'z');
  c->Update({2, 3}, v.data());
  EXPECT_EQ(c->Get(2), v[2]);
  EXPECT_EQ(c->Get(3), v[3]);
  c.reset();
  conn->Close();
  TableFile file(File("Produtos.DB"), "", true, false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Record(0) + fx::FieldOffset(table_, 2)), 8), "a\xE7\xE3o zzz")
      << "stored in code page 1252";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Record(0) + fx::FieldOffset(table_, 3)), 5), "a\xE7\xE3o ");
}

// A commit killed at each of its writes: after the next open every record
// reads, each with the values it had before the commit or, once the commit
// is through, after it; none names a value the .MB does not hold.
TEST_F(ParadoxBlobs, ACrashAtAnyWriteOfACommitLeavesNoRecordNamingAMissingValue) {
  const auto before = EngineLines(*Connect());
  using Faulty = rtl::FaultyFileSystem;
  struct Case {
    const char* file;
    int nth;
  } cases[] = {{"/Produtos.MB", 1}, {"/Produtos.MB", 3}, {"-journal-new", 1}, {"/Produtos.DB", 1}, {"/Produtos.DB", 2},
               {"/Produtos.PX.new", 1}};
  std::vector<std::string> after;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " write " + std::to_string(k.nth));
    const auto db = fx::ReadFile(File("Produtos.DB")), mb = fx::ReadFile(File("Produtos.MB"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Faulty files;
      auto conn = paradox::Open(engine::Url::Parse("paradox:" + dir_.Path()), engine::DefaultLimits("paradox:."),
                                sqlite::VirtualQueries(), files);
      files.Inject({Faulty::Call::kWrite, k.nth, 1, Faulty::Effect::kKill, 0, k.file});
      auto c = conn->OpenTable("Produtos", {}, false);
      for (bool ok = c->First(); ok; ok = c->Next()) {
        c->Lock();
        auto v = Row(static_cast<int>(std::get<int64_t>(c->Get(0))), 5000);
        c->Update({1, 2, 3, 4, 5}, v.data());
      }
      auto v = Row(3, 100);
      c->Insert({0, 1, 2, 3, 4, 5, 6}, v.data());
      c.reset();
      conn->SaveChanges();
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool killed = WIFSIGNALED(status);
    const auto lines = EngineLines(*Connect());
    if (killed) {
      EXPECT_TRUE(lines == before) << "rolled back to the values before the commit";
    } else {
      // This write is not one the commit makes (the table is unkeyed: no .PX).
      ASSERT_EQ(WEXITSTATUS(status), 3);
      ASSERT_EQ(lines.size(), 3u);
      if (after.empty()) after = lines;
      EXPECT_TRUE(lines == after);
      fx::WriteFile(File("Produtos.DB"), db);   // the next case starts from the same table
      fx::WriteFile(File("Produtos.MB"), mb);
    }
  }
}

// A damaged .MB, or a damaged reference in the record, makes that value
// unreadable, named, and nothing else: never a read beyond the file.
TEST_F(ParadoxBlobs, ADamagedMbOrReferenceIsReportedForTheValueItDamages) {
  const auto db = fx::ReadFile(File("Produtos.DB")), mb = fx::ReadFile(File("Produtos.MB"));
  const size_t foto = 2048 + 6 + static_cast<size_t>(fx::FieldOffset(table_, 1));   // record 1's reference
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& db, std::vector<uint8_t>& mb)> damage;
    const char* message;
  } cases[] = {
      {"a block of an unknown type", [](auto&, auto& m) { m[4096] = 5; }, "Produtos.MB is damaged"},
      {"a length other than the reference's", [](auto&, auto& m) { m[4096 + 3] ^= 1; }, "Produtos.MB is damaged"},
      {"a block too short for its value", [](auto&, auto& m) { m[4096 + 1] = 0; }, "Produtos.MB is damaged"},
      {"a file cut short", [](auto&, auto& m) { m.resize(4096 + 5); }, "Produtos.MB is truncated or damaged"},
      {"an entry beyond a suballocated block's", [&](auto& d, auto&) { d[foto] = 0x50; }, "the value's reference is damaged"},
      {"a single block read as suballocated", [&](auto& d, auto&) { d[foto] = 0x3F; }, "Produtos.MB is damaged"},
      {"a reference beyond the file", [&](auto& d, auto&) { d[foto + 3] = 0x70; }, "Produtos.MB is truncated or damaged"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto d = db, m = mb;
    k.damage(d, m);
    fx::WriteFile(File("Produtos.DB"), d);
    fx::WriteFile(File("Produtos.MB"), m);
    auto conn = engine::Connect("paradox:" + dir_.Path() + "?mode=ro");
    auto c = conn->OpenTable("Produtos", {}, false);
    ASSERT_TRUE(c->First());
    EXPECT_THAT(MessageOf<EUnreadableValue>([&] { c->Get(1); }), HasSubstr("table Produtos, field Foto: " + std::string(k.message)));
    EXPECT_EQ(c->Get(6), Value{std::string("um")});
    EXPECT_EQ(c->Get(2), Value{std::string("curta")});
  }
}

TEST_F(ParadoxBlobs, AMissingMbIsReportedPerValueWhileTheRestReads) {
  fs::remove(File("Produtos.MB"));
  auto conn = Connect();
  auto c = conn->OpenTable("Produtos", {}, false);
  ASSERT_TRUE(c->First());
  EXPECT_EQ(c->Get(2), Value{std::string("curta")}) << "a value in its leader needs no .MB";
  const std::string msg = MessageOf<EUnreadableValue>([&] { c->Get(1); });
  EXPECT_THAT(msg, HasSubstr("table Produtos, field Foto: the value lies in Produtos.MB, which is missing"));
  EXPECT_EQ(c->Get(6), Value{std::string("um")});
  ASSERT_TRUE(c->Next());
  EXPECT_THAT(MessageOf<EUnreadableValue>([&] { c->Get(2); }), HasSubstr("field Nota: the value lies in Produtos.MB"));
  EXPECT_EQ(c->Get(4), Value{std::string("b")});
}

}  // namespace
}  // namespace db::paradox
