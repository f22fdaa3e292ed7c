// Secondary index files (.Xnn, .XGn) of a Paradox table: kept right through
// every change the engine makes and committed with the table, serving the
// orders they lead, rebuilt when another program left them stale, and
// keeping the table from writes when they cannot be kept right.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/paradox/format.h"
#include "platform/db/paradox/table_file.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

using db::testing::MessageOf;
using db::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

double Price(int64_t i) { return static_cast<double>(i % 97) + 0.5; }
std::string Name(int64_t i) { return "n" + std::to_string(i % 13); }

// Estproma keyed on Id, with a single-field index on Lista1 (.X02) and a
// composite one on Nome, Lista1 (.XG0), filled in random key order.
void Make(const std::string& folder, int rows) {
  auto conn = engine::Connect("paradox:" + folder);
  using TF = TFieldType;
  conn->CreateTable({"Estproma",
                     {{"Id", TF::ftInteger, 0, true}, {"Lista1", TF::ftCurrency, 0, false}, {"Nome", TF::ftString, 20, false}},
                     {"Id"},
                     {{"Lista1", {"Lista1"}, false}, {"PorNome", {"Nome", "Lista1"}, false}}});
  std::vector<int64_t> ids(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) ids[static_cast<size_t>(i)] = 2 * i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  auto c = conn->OpenTable("Estproma", {}, false);
  for (int64_t id : ids) {
    std::vector<Value> v{id, Price(id), Name(id)};
    c->Insert({0, 1, 2}, v.data());
  }
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  conn->Close();
}

std::vector<std::string> Problems(const std::string& folder) {
  return engine::Connect("paradox:" + folder + "?mode=ro")->Check(nullptr);
}

// Walks each index file as the keyed table it is, beside the table, without
// the engine's own check: every entry names a record by its key, holds that
// record's indexed fields and the number of the block that holds it, and
// every record has one entry.
void ExpectAgrees(const std::string& folder) {
  TableFile db(folder + "/Estproma.DB", folder + "/Estproma.PX", true, false);
  struct File {
    const char* x;
    const char* y;
    std::vector<int> fields;
  };
  for (const File& f : {File{"Estproma.X02", "Estproma.Y02", {1}}, File{"Estproma.XG0", "Estproma.YG0", {2, 1}}}) {
    SCOPED_TRACE(f.x);
    TableFile x(folder + "/" + f.x, folder + "/" + f.y, true, false, rtl::FileSystem::Default(), true);
    EXPECT_EQ(x.Damage(), "") << "entries in key order";
    EXPECT_EQ(x.CheckIndex(), "") << "its tree describes it";
    ASSERT_EQ(x.Count(), db.Count());
    int indexed = 0;
    for (int fn : f.fields) indexed += db.Head().fields[static_cast<size_t>(fn)].size;
    for (int64_t i = 0; i < x.Count(); ++i) {
      const std::vector<uint8_t> e(x.Record(i), x.Record(i) + x.Head().recordSize);
      const int64_t pos = db.Bound(e.data() + indexed, db.KeySize(), false);
      ASSERT_LT(pos, db.Count()) << "entry " << i;
      const uint8_t* r = db.Record(pos);
      ASSERT_EQ(std::memcmp(r, e.data() + indexed, static_cast<size_t>(db.KeySize())), 0) << "entry " << i << " names no record";
      int at = 0;
      for (int fn : f.fields) {
        const PxField& fd = db.Head().fields[static_cast<size_t>(fn)];
        ASSERT_EQ(std::memcmp(r + fd.offset, e.data() + at, static_cast<size_t>(fd.size)), 0) << "entry " << i << " field " << fn;
        at += fd.size;
      }
      ASSERT_EQ(DecodeInt(e.data() + e.size() - 2, 2) & 0xFFFF, db.BlockAt(pos)) << "entry " << i << "'s hint";
    }
  }
}

// pxlib, reading an index file as the table it is, finds one entry a
// record, each of the indexed fields, the key fields and the hint.
void ExpectPxlibReads(const std::string& folder, int64_t records) {
  for (auto [file, fields] : {std::pair{"Estproma.X02", 3}, std::pair{"Estproma.XG0", 4}}) {
    SCOPED_TRACE(file);
    FILE* p = ::popen((std::string(PXLIB_PEER) + " dump '" + folder + "/" + file + "'").c_str(), "r");
    ASSERT_TRUE(p);
    int64_t lines = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      ++lines;
      EXPECT_EQ(std::count(line, line + std::strlen(line), '|'), fields - 1) << line;
    }
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(lines, records);
  }
}

// Every change of a pass, each committed and then walked: the hints follow
// records that splits and merges move, covered fields changed in place move
// entries, key changes and deletes take theirs away.
TEST(ParadoxSecondaryIndex, EveryChangeKeepsEveryIndexFileRight) {
  TempDir dir;
  Make(dir.Path(), 3000);   // inserts in random key order: many block splits
  ExpectAgrees(dir.Path());
  EXPECT_EQ(Problems(dir.Path()), std::vector<std::string>{});
  struct Phase {
    const char* what;
    std::function<void(engine::Cursor&)> change;
  };
  const std::vector<Phase> phases = {
      {"prices changed in place",
       [](engine::Cursor& c) {
         for (bool ok = c.First(); ok; ok = c.Next()) {
           const int64_t id = std::get<int64_t>(c.Get(0));
           if (id % 3) continue;
           c.Lock();
           std::vector<Value> v(3);
           v[1] = Price(id) * 0.95;
           c.Update({1}, v.data());
         }
       }},
      {"the first record's key lowered",
       [](engine::Cursor& c) {
         c.First();
         c.Lock();
         std::vector<Value> v(3);
         v[0] = int64_t{1};   // a key change: the record moves
         c.Update({0}, v.data());
       }},
      {"keys changed, records moved to other blocks",
       [](engine::Cursor& c) {
         for (int64_t id = 4; id < 6000; id += 40) {
           if (!c.FindKey({Value{id}})) continue;
           c.Lock();
           std::vector<Value> v(3);
           v[0] = id + 5999;
           c.Update({0}, v.data());
         }
       }},
      {"deletes that empty and merge blocks, block 1 among them",
       [](engine::Cursor& c) {
         int n = 0;
         for (bool ok = c.First(); ok;) {
           if (n++ % 4 != 3) {
             c.Delete();
             ok = c.HasRow();
           } else {
             ok = c.Next();
           }
         }
       }},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.what);
    auto conn = engine::Connect("paradox:" + dir.Path());
    auto c = conn->OpenTable("Estproma", {}, false);
    p.change(*c);
    c.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
    conn->Close();
    ExpectAgrees(dir.Path());
    EXPECT_EQ(Problems(dir.Path()), std::vector<std::string>{});
  }
  ExpectPxlibReads(dir.Path(), engine::Connect("paradox:" + dir.Path() + "?mode=ro")->OpenTable("Estproma", {}, false)->Count());
}

// The order of an index's leading fields comes from its file, pending posts
// included; a range and a seek within it find the same rows.
TEST(ParadoxSecondaryIndex, AnIndexFileServesTheOrderOfItsLeadingFields) {
  TempDir dir;
  Make(dir.Path(), 500);
  auto conn = engine::Connect("paradox:" + dir.Path());
  {
    auto w = conn->OpenTable("Estproma", {}, false);
    std::vector<Value> v{int64_t{1}, 0.25, std::string("n3")};
    w->Insert({0, 1, 2}, v.data());   // not committed
  }
  for (const std::vector<std::string>& order : {std::vector<std::string>{"Nome"}, {"Nome", "Lista1"}, {"Lista1"}}) {
    SCOPED_TRACE(order.size());
    auto c = conn->OpenTable("Estproma", order, false);
    ASSERT_EQ(c->Count(), 501);
    const bool byName = order[0] == "Nome";
    std::tuple<std::string, double, int64_t> prev{"", -1, -1};
    int64_t n = 0;
    for (bool ok = c->First(); ok; ok = c->Next(), ++n) {
      const std::tuple<std::string, double, int64_t> now{byName ? std::get<std::string>(c->Get(2)) : "",
                                                        std::get<double>(c->Get(1)), std::get<int64_t>(c->Get(0))};
      EXPECT_LT(prev, now) << "record " << n;
      prev = now;
    }
    EXPECT_EQ(n, 501);
    if (byName) {
      int64_t named = 1;   // the pending insert
      for (int64_t i = 0; i < 500; ++i) named += Name(2 * i) == "n3";
      c->SetRange({Value{std::string("n3")}});
      EXPECT_EQ(c->Count(), named);
      ASSERT_TRUE(c->First());
      EXPECT_EQ(std::get<int64_t>(c->Get(0)), 1) << "the pending insert's lowest price leads its name";
    }
  }
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { conn->OpenTable("Estproma", {"Lista1", "Nome"}, false); }),
              HasSubstr("Table Estproma has no index whose leading fields are Lista1;Nome"));
}

// Another program changed the table and not its index files: a read-only
// check names the stale file; the next open with write access rebuilds it.
TEST(ParadoxSecondaryIndex, AStaleIndexFileIsReportedAndRebuiltAtTheNextOpenWithWriteAccess) {
  TempDir dir;
  Make(dir.Path(), 800);
  {
    // The table alone, as a program that knows nothing of the index files.
    TableFile t(dir.Path() + "/Estproma.DB", dir.Path() + "/Estproma.PX", false, false);
    std::vector<uint8_t> rec(t.Record(5), t.Record(5) + t.Head().recordSize);
    EncodeDouble(rec.data() + t.Head().fields[1].offset, 12345.0);
    t.Overwrite(5, rec.data());
    t.Erase(100);
    t.Commit();
  }
  const std::vector<std::string> found = Problems(dir.Path());
  ASSERT_THAT(found, ::testing::Contains(HasSubstr("Estproma.X02 disagrees with the table: 2 of its 800 entries are wrong")));
  ASSERT_THAT(found, ::testing::Contains(HasSubstr("Estproma.XG0 disagrees with the table")));
  {
    // Read-only, the order is still right: built in memory.
    auto ro = engine::Connect("paradox:" + dir.Path() + "?mode=ro");
    auto c = ro->OpenTable("Estproma", {"Lista1"}, false);
    ASSERT_TRUE(c->Last());
    EXPECT_EQ(std::get<double>(c->Get(1)), 12345.0);
  }
  engine::Connect("paradox:" + dir.Path())->OpenTable("Estproma", {}, false);
  ExpectAgrees(dir.Path());
  EXPECT_EQ(Problems(dir.Path()), std::vector<std::string>{});
}

// An index file this engine cannot keep right: reads go on, every write to
// the table is refused naming the file, and the table's bytes stay as they
// were.
TEST(ParadoxSecondaryIndex, AnIndexFileThatCannotBeKeptRightRefusesWritesNamingIt) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"an unknown version", "Estproma.XG0", [](std::vector<uint8_t>& b) { b[0x39] = 0x02; }, "unknown Paradox file version"},
      {"a field number beyond the table's", "Estproma.X02",
       [](std::vector<uint8_t>& b) {
         // The words after the field names: the first names the indexed field.
         const size_t at = std::search(b.begin() + 0x78, b.begin() + 2048, std::begin("Hint"), std::end("Hint")) - b.begin() + 5;
         b[at] = 99;
       },
       "not the table's fields followed by its key"},
      {"entries out of order", "Estproma.X02",
       [](std::vector<uint8_t>& b) {
         const size_t rs = Le16(b.data()), first = Le16(b.data() + 2) + 6;
         std::swap_ranges(b.begin() + static_cast<long>(first), b.begin() + static_cast<long>(first + rs),
                          b.begin() + static_cast<long>(first + 3 * rs));
       },
       "out of key order"},
      {"a truncated file", "Estproma.XG0", [](std::vector<uint8_t>& b) { b.resize(600); }, "Estproma.XG0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    Make(dir.Path(), 300);
    const std::string path = dir.Path() + "/" + k.file;
    std::vector<uint8_t> bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    k.damage(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                    static_cast<std::streamsize>(bytes.size()));
    auto read = [&] {
      std::ifstream in(dir.Path() + "/Estproma.DB", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read();
    auto conn = engine::Connect("paradox:" + dir.Path());
    auto c = conn->OpenTable("Estproma", {}, false);
    int64_t n = 0;
    for (bool ok = c->First(); ok; ok = c->Next()) ++n;
    EXPECT_EQ(n, 300) << "reads go on";
    ASSERT_TRUE(c->First());
    const std::string why = MessageOf<EDatabaseError>([&] {
      c->Lock();
      std::vector<Value> v(3);
      v[1] = 1.0;
      c->Update({1}, v.data());
    });
    EXPECT_THAT(why, HasSubstr(k.file));
    EXPECT_THAT(why, HasSubstr(k.says));
    EXPECT_THAT(why, HasSubstr("nothing was written"));
    EXPECT_THAT(MessageOf<EDatabaseError>([&] {
                  std::vector<Value> v{int64_t{7}, 1.0, std::string("x")};
                  c->Insert({0, 1, 2}, v.data());
                }),
                HasSubstr(k.file));
    c.reset();
    conn->Close();
    EXPECT_EQ(read(), before) << "the table is as it was";
    EXPECT_THAT(Problems(dir.Path()), ::testing::Contains(HasSubstr(k.file)));
  }
}

// What a copy to another engine reads of the indexes, and what a copy from
// one writes: a single-field index keeps no name of its own (other engines
// name it after table and field), a second index on that field becomes a
// composite file, and a table without a key takes none.
TEST(ParadoxSecondaryIndex, TableDefinitionsCarryTheIndexFiles) {
  TempDir dir;
  Make(dir.Path(), 10);
  auto conn = engine::Connect("paradox:" + dir.Path());
  const auto described = conn->DescribeTable("Estproma").indexes;
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0].name, "");
  EXPECT_EQ(described[0].fields, std::vector<std::string>{"Lista1"});
  EXPECT_EQ(described[1].name, "PorNome");
  EXPECT_EQ(described[1].fields, (std::vector<std::string>{"Nome", "Lista1"}));
  using TF = TFieldType;
  conn->CreateTable({"Twice", {{"Id", TF::ftInteger, 0, true}, {"V", TF::ftInteger, 0, false}}, {"Id"},
                     {{"Twice_V", {"V"}, false}, {"", {"V"}, true}}});
  EXPECT_TRUE(fs::exists(dir.Path() + "/Twice.X02"));
  EXPECT_TRUE(fs::exists(dir.Path() + "/Twice.XG0"));
  conn->CreateTable({"Loose", {{"Id", TF::ftInteger, 0, false}, {"V", TF::ftInteger, 0, false}}, {}, {{"", {"V"}, false}}});
  EXPECT_EQ(conn->DescribeTable("Loose").indexes.size(), 0u);
  conn->DropTable("Twice");
  EXPECT_FALSE(fs::exists(dir.Path() + "/Twice.X02")) << "the index files go with their table";
  EXPECT_FALSE(fs::exists(dir.Path() + "/Twice.YG0"));
}

}  // namespace
}  // namespace db::paradox
