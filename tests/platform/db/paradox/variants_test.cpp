// Tables as Paradox itself writes them, made by the fixture writer from the
// format's description: short last blocks in the table and its .PX, a .PX
// of its own block size, BLOb fields of every type and size, BCD, every code
// page the format names, text outside the table's code page, damaged links
// that check must name, and a journal left by a crash read through
// read-only. Where pxlib reads a variant, the engine must read it as pxlib
// does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::vector<std::string> Lines(const std::string& cmd) {
  int status = 0;
  auto lines = fixtures::CommandLines(cmd, status);
  EXPECT_EQ(status, 0) << cmd;
  return lines;
}

std::vector<std::string> PeerDump(const std::string& file) { return Lines(std::string(PXLIB_PEER) + " dump '" + file + "'"); }

// The peer's line format, from the engine's values (BLOb fields as "BLOB").
std::vector<std::string> EngineDump(engine::Connection& conn, const std::string& table) {
  auto c = conn.OpenTable(table, {}, false);
  std::vector<std::string> lines;
  for (bool ok = c->First(); ok; ok = c->Next()) {
    std::string line;
    for (size_t i = 0; i < c->Fields().size(); ++i) {
      if (i) line += '|';
      const TFieldType kind = c->Fields()[i].type;
      const Value& v = c->Get(static_cast<int>(i));
      if ((kind == TFieldType::ftMemo || kind == TFieldType::ftBlob) && !IsNullValue(v)) {
        line += "BLOB";
        continue;
      }
      char buf[64];
      if (IsNullValue(v)) line += "NULL";
      else if (auto* s = std::get_if<std::string>(&v)) line += *s;
      else if (auto* n = std::get_if<int64_t>(&v)) line += std::to_string(*n);
      else if (auto* cur = std::get_if<rtl::Currency>(&v)) line += cur->ToString();
      else if (auto* d = std::get_if<double>(&v)) {
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        line += buf;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

class ParadoxVariants : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.Path() + "/" + name; }
  std::shared_ptr<engine::Connection> Connect(const std::string& options = "") {
    return engine::Connect("paradox:" + dir_.Path() + options);
  }
  // In a child process, gives every price of `table` (a Prices table) a new
  // value and inserts 300 records after its last key (new blocks past the
  // old last one), and is killed in the commit after the journal and the
  // first of the table's writes, before the rest. Returns whether it was.
  bool KillACommitHalfWay(const std::string& table) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      using Faulty = rtl::FaultyFileSystem;
      Faulty files;
      auto conn = paradox::Open(engine::Url::Parse("paradox:" + dir_.Path()), engine::DefaultLimits("paradox:."),
                                sqlite::VirtualQueries(), files);
      auto c = conn->OpenTable(table, {}, false);
      for (bool ok = c->First(); ok; ok = c->Next()) {
        c->Lock();
        std::vector<Value> v(3);
        v[2] = 0.5;
        c->Update({2}, v.data());
      }
      for (int i = 0; i < 300; ++i) {
        std::vector<Value> v{std::string("Q") + std::to_string(i), std::string("mais"), 1.0};
        c->Insert({0, 1, 2}, v.data());
      }
      files.Inject({Faulty::Call::kWrite, 2, 1, Faulty::Effect::kKill, 0, "/" + table + ".DB"});
      conn->SaveChanges();
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && fs::exists(File(table + ".DB-journal"));
  }
  TempDir dir_;
};

using fx::Prices;

TEST_F(ParadoxVariants, ShortLastBlocksAndAnIndexOfItsOwnBlockSizeReadAsPxlibReadsThem) {
  // 130 records, two a block: 65 data blocks, a .PX of 1 KiB blocks with two
  // levels; both files end after the used part of their last block.
  const fx::Table t = Prices("Estproma", 130, 2);
  fx::Write(dir_.Path(), t);
  const uint64_t full = 2048 + 65 * 2048;
  ASSERT_EQ(fs::file_size(File("Estproma.DB")), full - 2048 + 6 + 2 * 38);
  {
    TableFile file(File("Estproma.DB"), File("Estproma.PX"), true, false);
    EXPECT_EQ(file.Count(), 130);
    EXPECT_EQ(file.CheckIndex(), "") << "a valid .PX of a 4.x table";
    EXPECT_EQ(file.Damage(), "");
  }
  // A lowest key inserted into the first block leaves the index's first
  // entry above it: still a valid index.
  fx::Write(dir_.Path(), Prices("Menor", 40, 10));
  auto px = fx::ReadFile(File("Menor.PX"));
  ASSERT_EQ(px[2048 + 6 + 5], '0');
  px[2048 + 6 + 5] = '1';   // "P00001": above the first record's "P00000", below the next block's "P00020"
  fx::WriteFile(File("Menor.PX"), px);
  EXPECT_EQ(TableFile(File("Menor.DB"), File("Menor.PX"), true, false).CheckIndex(), "");
  px[2048 + 6 + 16 + 1] = '9';   // the second entry's key above its block's first: stale
  fx::WriteFile(File("Menor.PX"), px);
  EXPECT_THAT(TableFile(File("Menor.DB"), File("Menor.PX"), true, false).CheckIndex(), HasSubstr("stale"));

  auto conn = Connect();
  const auto peer = PeerDump(File("Estproma.DB"));
  ASSERT_EQ(peer.size(), 130u);
  EXPECT_EQ(EngineDump(*conn, "Estproma"), peer);

  // A write into the short last block puts the whole block back, and an
  // insert that needs a new block goes after it.
  auto c = conn->OpenTable("Estproma", {}, false);
  ASSERT_TRUE(c->Last());
  c->Lock();
  std::vector<Value> v(3);
  v[2] = 99.5;
  c->Update({2}, v.data());
  v = {std::string("P99999"), std::string("novo"), 1.0};
  c->Insert({0, 1, 2}, v.data());
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  EXPECT_GE(fs::file_size(File("Estproma.DB")), full);
  const auto after = PeerDump(File("Estproma.DB"));
  ASSERT_EQ(after.size(), 131u);
  EXPECT_EQ(after[129], "P00258|Produto 129|99.5");
  EXPECT_EQ(after[130], "P99999|novo|1");
  EXPECT_EQ(EngineDump(*conn, "Estproma"), after);
  TableFile file(File("Estproma.DB"), File("Estproma.PX"), true, false);
  EXPECT_EQ(file.CheckIndex(), "");
}

TEST_F(ParadoxVariants, BlobFieldsOfEveryTypeAndSizeReadAndKeepTheirBytes) {
  std::vector<std::vector<std::string>> values;
  const fx::Table t = fx::Blobs(dir_.Path(), &values);
  fx::Write(dir_.Path(), t);
  EXPECT_EQ(EngineDump(*Connect(), "Produtos"), PeerDump(File("Produtos.DB")));

  auto conn = Connect();
  auto c = conn->OpenTable("Produtos", {}, false);
  const auto& defs = c->Fields();
  EXPECT_EQ(defs[1].type, TFieldType::ftBlob);
  EXPECT_EQ(defs[2].type, TFieldType::ftMemo);
  EXPECT_EQ(defs[3].type, TFieldType::ftMemo);
  ASSERT_TRUE(c->First());
  auto expect = [&](size_t record) {
    for (int f = 1; f <= 5; ++f) {
      const std::string& want = values[record][static_cast<size_t>(f - 1)];
      EXPECT_EQ(c->Get(f), want.empty() ? Value{} : Value{want}) << defs[static_cast<size_t>(f)].name << " of record " << record + 1;
    }
  };
  expect(0);
  // The other fields are written back with the BLOb fields' bytes unchanged.
  c->Lock();
  std::vector<Value> v(7);
  v[6] = std::string("alterado");
  c->Update({6}, v.data());
  ASSERT_TRUE(c->Next());
  expect(1);
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  conn->Close();
  TableFile file(File("Produtos.DB"), "", true, false);
  const int obs = fx::FieldOffset(t, 6);
  const uint8_t* r = file.Record(0);
  EXPECT_EQ(std::memcmp(r, t.records[0].data(), static_cast<size_t>(obs)), 0) << "only the changed field's bytes differ";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + obs), 8), "alterado");

  // Sizes: the leader may be empty (10) or up to 240 bytes (250); no other.
  for (const int size : {9, 10, 250, 251}) {
    fx::Table s;
    s.name = "Size" + std::to_string(size);
    s.fields = {{"Id", fx::kShort, 2}, {"Foto", fx::kGraphic, static_cast<uint8_t>(size)}};
    fx::Write(dir_.Path(), s);
    auto open = [&] { TableFile f(File(s.name + ".DB"), "", true, false); };
    if (size >= 10 && size <= 250) EXPECT_NO_THROW(open()) << size;
    else EXPECT_THAT(MessageOf<EDatabaseError>(open), HasSubstr("impossible size " + std::to_string(size)));
  }
}

TEST_F(ParadoxVariants, BcdIsReadAndWrittenAsDecimalDigits) {
  ASSERT_EQ(Lines(std::string(PXLIB_PEER) + " write-bcd '" + File("Valores.db") + "'").size(), 0u);
  auto conn = Connect();
  auto c = conn->OpenTable("Valores", {}, false);
  const int64_t counts[] = {9999, -125000, 1234567891234, 0, -1, 10000};
  int i = 0;
  for (bool ok = c->First(); ok; ok = c->Next(), ++i) {
    const auto* cur = std::get_if<rtl::Currency>(&c->Get(1));
    ASSERT_NE(cur, nullptr) << "a BCD of four decimals reads as an exact currency";
    EXPECT_EQ(cur->Count(), counts[i]) << i;
  }
  EXPECT_EQ(i, 6);
  // Written back from a currency, a double and an integer, the digits are the
  // value's; what the field cannot hold is refused, naming it.
  struct Case {
    Value in;
    const char* pxlib;
  } writes[] = {{rtl::Currency::FromCount(9999), "0.9999"}, {0.1 + 0.2, ""}, {-2.5, "-2.5000"}, {int64_t{42}, "42.0000"},
                {1234567.0001, "1234567.0001"}};
  ASSERT_TRUE(c->First());
  std::vector<std::string> expected;
  for (const auto& w : writes) {
    c->Lock();
    std::vector<Value> v(2);
    v[1] = w.in;
    if (!*w.pxlib) {
      EXPECT_THAT(MessageOf<EDatabaseError>([&] { c->Update({1}, v.data()); }), HasSubstr("more decimals than the field's 4"));
      c->Unlock();
      continue;
    }
    c->Update({1}, v.data());
    expected.push_back(std::to_string(std::get<int64_t>(c->Get(0))) + "|" + w.pxlib);
    ASSERT_TRUE(c->Next());
  }
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  const auto peer = PeerDump(File("Valores.db"));
  ASSERT_EQ(peer.size(), 6u);
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(peer[k], expected[k]);
}

TEST_F(ParadoxVariants, EveryCodePageTheFormatNamesReadsAndWritesItsText) {
  struct Case {
    int codePage;
    uint8_t version;
    std::string stored, text;
  } cases[] = {
      {437, 0x03, "\x82t\xe9", "étΘ"},   // 3.x: no code page recorded, DOS 437
      {437, 0x09, "\x82", "é"},           {737, 0x09, "\x80", "Α"},     {850, 0x09, "\x90", "É"},
      {852, 0x09, "\xa5", "ą"},           {857, 0x09, "\x98", "İ"},     {860, 0x09, "\x86", "Á"},
      {861, 0x09, "\x8b", "Ð"},           {863, 0x09, "\x84", "Â"},     {865, 0x09, "\x9b", "ø"},
      {869, 0x09, "\xa4", "Α"},           {1252, 0x0B, "\x80\xe9", "€é"}, {936, 0x0C, "\xd6\xd0\xce\xc4", "中文"},
  };
  for (const auto& k : cases) {
    fx::Table t;
    t.name = "Cp" + std::to_string(k.codePage) + "v" + std::to_string(k.version);
    t.version = k.version;
    t.codePage = k.codePage;
    t.keyFields = 1;
    t.sortOrder = 0xB7;
    t.sortOrderName = "intl";
    t.fields = {{"Id", fx::kShort, 2}, {"Nome", fx::kAlpha, 12}};
    t.records.push_back(fx::Record(t).Set(0, fx::Int(1, 2)).Text(1, k.stored).Bytes());
    fx::Write(dir_.Path(), t);
    fs::remove(File(t.name + ".PX"));   // to be rebuilt at the write
    auto conn = Connect();
    auto c = conn->OpenTable(t.name, {}, false);
    ASSERT_TRUE(c->First()) << t.name;
    EXPECT_EQ(c->Get(1), Value{k.text}) << t.name;
    // Written back, the same bytes; the header's sort order stays as found,
    // and the rebuilt .PX carries it.
    c->Lock();
    std::vector<Value> v{Value{}, Value{k.text + k.text}};
    c->Update({1}, v.data());
    c.reset();
    ASSERT_EQ(conn->SaveChanges(), 0) << t.name;
    conn->Close();
    TableFile file(File(t.name + ".DB"), File(t.name + ".PX"), true, false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Record(0)) + 2, 2 * k.stored.size()), k.stored + k.stored) << t.name;
    EXPECT_EQ(file.Head().sortOrder, 0xB7);
    EXPECT_EQ(file.Head().sortOrderName, "intl");
    const auto px = fx::ReadFile(File(t.name + ".PX"));
    EXPECT_NE(std::search(px.begin(), px.end(), t.sortOrderName.begin(), t.sortOrderName.end()), px.end()) << t.name;
  }
}

// A byte that the table's code page lacks, in a text field no program asks
// for: moves, other fields, writes of other fields and locks go on; asking
// for that field is an error naming it and showing the bytes.
TEST_F(ParadoxVariants, TextOutsideTheCodePageIsKeptAsStored) {
  const fx::Table t = fx::OutsideTheCodePage();
  fx::Write(dir_.Path(), t);
  auto conn = Connect();
  auto c = conn->OpenTable("Clientes", {}, false);
  for (bool ok = c->First(); ok; ok = c->Next()) {
    c->Lock();
    std::vector<Value> v(4);
    v[3] = std::get<double>(c->Get(3)) * 2;
    c->Update({3}, v.data());
  }
  ASSERT_TRUE(c->First());
  try {
    c->Get(1);
    ADD_FAILURE() << "read text that code page 1252 cannot hold";
  } catch (const EUnreadableValue& e) {
    EXPECT_THAT(e.what(), HasSubstr("field Nome"));
    EXPECT_THAT(e.what(), HasSubstr("code page 1252"));
    EXPECT_EQ(e.Stored(), "Caf\\x81");
  }
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->Get(1), Value{std::string("José")});
  EXPECT_EQ(MessageOf<EUnreadableValue>([&] { c->Get(2); }), "table Clientes, field Obs: the stored text is not valid in code page 1252 ('\\x90PT\\\\' as stored)");
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  TableFile file(File("Clientes.DB"), File("Clientes.PX"), true, false);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(std::memcmp(file.Record(r), t.records[static_cast<size_t>(r)].data(), 22), 0) << "texts kept as stored";
    EXPECT_NE(std::memcmp(file.Record(r) + 22, t.records[static_cast<size_t>(r)].data() + 22, 8), 0) << "the price written";
  }
  // check finds nothing wrong: the text is kept, and no program asks for it.
  EXPECT_EQ(Connect("?mode=ro")->Check({}), std::vector<std::string>{});
}

TEST_F(ParadoxVariants, CheckReportsEveryTableSaysWhetherTheToolsCanWorkAndWritesRefuseDamage) {
  fx::Write(dir_.Path(), Prices("Bom", 40, 10));
  fx::Table stale = Prices("Velho", 40, 10);
  fx::Write(dir_.Path(), stale);
  stale.records.pop_back();   // an index of the table before its last record
  fs::create_directory(File("old"));
  fx::Write(File("old"), stale);
  fs::rename(File("old/Velho.PX"), File("Velho.PX"));
  fs::remove_all(File("old"));
  struct Damaged {
    std::string name, found;
    std::function<void(std::vector<uint8_t>&)> damage;
  } damaged[] = {
      {"Livre", "the free list reaches block 2, which holds records", [](auto& b) { b[0x4D] = 2; }},
      {"Elos", "point back at a block that is not the one before", [](auto& b) { b[2048 + 2 * 2048 + 2] = 3; }},
      {"Ordem", "out of key order (the first: record 2)", [](auto& b) { b[2048 + 6 + 38] = 'A'; }},
  };
  for (const auto& d : damaged) {
    fx::Write(dir_.Path(), Prices(d.name, 40, 10));
    auto bytes = fx::ReadFile(File(d.name + ".DB"));
    d.damage(bytes);
    fx::WriteFile(File(d.name + ".DB"), bytes);
  }
  fx::Table noKey = Prices("SemChave", 5, 10);
  noKey.keyFields = 0;
  noKey.markedKeyed = true;
  fx::Write(dir_.Path(), noKey);
  fx::WriteFile(File("Quebrada.DB"), std::vector<uint8_t>(300, 7));

  const auto problems = Connect("?mode=ro")->Check({});
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_THAT(all, ::testing::Not(HasSubstr("Table Bom:")));
  EXPECT_THAT(all, HasSubstr("Table Velho: the primary index does not describe the table's blocks (stale)"));
  EXPECT_THAT(all, HasSubstr("Table Velho: the tools can still work on this table: its primary index is rebuilt"));
  for (const auto& d : damaged) {
    EXPECT_THAT(all, HasSubstr("Table " + d.name + ": ")) << d.name;
    EXPECT_THAT(all, HasSubstr(d.found)) << d.name;
    EXPECT_THAT(all, HasSubstr("Table " + d.name + ": the tools cannot work on this table: it is not written until it is repaired")) << d.name;
  }
  EXPECT_THAT(all, HasSubstr("Table SemChave: the file is marked keyed but names no key field"));
  EXPECT_THAT(all, HasSubstr("Table Quebrada: the tools cannot work on this table: it cannot be read"));

  // Writes to a damaged table are refused, naming the damage; reads go on.
  auto conn = Connect();
  for (const auto& d : damaged) {
    auto c = conn->OpenTable(d.name, {}, false);
    ASSERT_TRUE(c->First()) << d.name;
    c->Lock();
    std::vector<Value> v(3);
    v[2] = 1.0;
    const std::string m = MessageOf<EDatabaseError>([&] { c->Update({2}, v.data()); });
    EXPECT_THAT(m, HasSubstr("Table " + d.name + " is damaged")) << d.name;
    EXPECT_THAT(m, HasSubstr(d.found)) << d.name;
    EXPECT_TRUE(c->Next()) << d.name;
  }
  // A stale index is no damage: the write goes on and rebuilds it.
  auto c = conn->OpenTable("Velho", {}, false);
  ASSERT_TRUE(c->First());
  c->Lock();
  std::vector<Value> v(3);
  v[2] = 1.0;
  c->Update({2}, v.data());
  c.reset();
  EXPECT_EQ(conn->SaveChanges(), 0);
  TableFile velho(File("Velho.DB"), File("Velho.PX"), true, false);
  EXPECT_EQ(velho.CheckIndex(), "");
}

// A commit killed half-way leaves TABLE.DB-journal; a read-only open reads
// the table as it was before that commit and writes nothing.
TEST_F(ParadoxVariants, AJournalLeftByACrashIsReadThroughReadOnly) {
  fx::Write(dir_.Path(), Prices("Estproma", 300, 0));   // six blocks, the last one short
  const auto original = fx::ReadFile(File("Estproma.DB"));
  const auto before = EngineDump(*Connect("?mode=ro"), "Estproma");
  ASSERT_TRUE(KillACommitHalfWay("Estproma")) << "the commit was to be killed, leaving its journal";
  std::vector<std::vector<uint8_t>> files;
  for (const char* f : {"Estproma.DB", "Estproma.PX", "Estproma.DB-journal"}) files.push_back(fx::ReadFile(File(f)));

  auto ro = Connect("?mode=ro");
  EXPECT_EQ(EngineDump(*ro, "Estproma"), before);
  auto c = ro->OpenTable("Estproma", {}, false);
  ASSERT_TRUE(c->FindKey({Value{std::string("P00100")}}));
  EXPECT_EQ(c->RecNo(), 51);
  c.reset();
  ro->Close();
  int k = 0;
  for (const char* f : {"Estproma.DB", "Estproma.PX", "Estproma.DB-journal"})
    EXPECT_EQ(fx::ReadFile(File(f)), files[static_cast<size_t>(k++)]) << f << " unchanged";
  // The check names the journal as a problem the tools can work with.
  const auto problems = Connect("?mode=ro")->Check({});
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_THAT(problems[0], HasSubstr("Table Estproma: an interrupted write's journal"));
  EXPECT_THAT(problems[1], HasSubstr("Table Estproma: the tools can still work on this table"));
  // Opened for writing, the journal is rolled back to the same bytes, the
  // short last block short again.
  EXPECT_EQ(EngineDump(*Connect(), "Estproma"), before);
  EXPECT_FALSE(fs::exists(File("Estproma.DB-journal")));
  EXPECT_EQ(fx::ReadFile(File("Estproma.DB")), original);
}

// A file may hold bytes past its last block; a commit that adds blocks
// overwrites them, so their journal keeps what the file holds there (not
// the zeros a new block starts as), and a commit killed half-way is rolled
// back to the file's exact bytes.
TEST_F(ParadoxVariants, ACommitKilledHalfWayRestoresBytesPastTheLastBlock) {
  fx::Write(dir_.Path(), Prices("Sobra", 300, 0));
  std::ofstream(File("Sobra.DB"), std::ios::binary | std::ios::app) << std::string(3 * 2048, '\xAB');
  const auto original = fx::ReadFile(File("Sobra.DB"));
  const auto before = EngineDump(*Connect("?mode=ro"), "Sobra");
  ASSERT_TRUE(KillACommitHalfWay("Sobra")) << "the commit was to be killed, leaving its journal";
  EXPECT_EQ(EngineDump(*Connect(), "Sobra"), before);
  EXPECT_FALSE(fs::exists(File("Sobra.DB-journal")));
  EXPECT_EQ(fx::ReadFile(File("Sobra.DB")), original);
}

// A whole journal of a format this build does not know (a later one's) may
// describe a commit half done in the table: opening the table, for writing
// or reading, is refused and leaves both files as they are, rather than
// removing the journal or reading the table as it is.
TEST_F(ParadoxVariants, AJournalOfAnUnknownFormatIsRefusedAndKept) {
  fx::Write(dir_.Path(), Prices("Estproma", 40, 0));
  std::string journal = "PXJOURN9";
  journal += std::string(32, '\0');
  journal += "PXJEND01";
  journal += std::string(8, '\x5A');
  std::ofstream(File("Estproma.DB-journal"), std::ios::binary) << journal;
  const auto table = fx::ReadFile(File("Estproma.DB"));
  for (const char* options : {"", "?mode=ro"}) {
    SCOPED_TRACE(options);
    const std::string message = MessageOf<EDatabaseError>([&] { Connect(options)->OpenTable("Estproma", {}, false); });
    EXPECT_THAT(message, HasSubstr("journal format this program does not know"));
    EXPECT_THAT(message, HasSubstr("Estproma"));
    EXPECT_EQ(fx::ReadFile(File("Estproma.DB")), table);
    ASSERT_TRUE(fs::exists(File("Estproma.DB-journal")));
    EXPECT_EQ(fs::file_size(File("Estproma.DB-journal")), journal.size());
  }
}

}  // namespace
}  // namespace db::paradox
