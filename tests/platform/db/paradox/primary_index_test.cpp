// The .PX the engine writes, of one, two and three levels, laid out as the
// format describes it: the root in block 1, every index block on one list
// from the header's first block, the header counting the entries on it,
// each entry's count the records below it; pxlib (which walks the list,
// not the tree) reads the one- and two-level ones and attaches them to
// their table.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/paradox/format.h"
#include "platform/db/paradox/table_file.h"
#include "tests/platform/db/paradox/fixture_tables.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

namespace fx = fixtures;
using db::testing::TempDir;

TEST(ParadoxPrimaryIndex, EveryLevelCountIsLaidOutAsTheFormatDescribesAndPxlibReadsIt) {
  // A 255-byte key: 15 records a 4 KiB block and 15 entries an index block,
  // so that a few thousand rows need three levels.
  struct Case {
    int rows, levels;
  } cases[] = {{10, 1}, {300, 2}, {4000, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.rows) + " rows");
    TempDir dir;
    {
      auto conn = engine::Connect("paradox:" + dir.Path());
      conn->CreateTable({"Largo", {{"Chave", TFieldType::ftString, 255}, {"N", TFieldType::ftInteger}}, {"Chave"}, {}});
      auto c = conn->OpenTable("Largo", {}, false);
      for (int i = 0; i < k.rows; ++i) {
        // Inserted out of key order, so that blocks split.
        const int n = (i * 7919) % k.rows;
        std::vector<Value> v{std::string(200, 'k') + std::to_string(100000 + n), int64_t{n}};
        c->Insert({0, 1}, v.data());
      }
      c.reset();
      ASSERT_EQ(conn->SaveChanges(), 0);
    }
    const std::string db = dir.Path() + "/Largo.DB", px = dir.Path() + "/Largo.PX";
    TableFile table(db, px, true, false);
    ASSERT_EQ(table.CheckIndex(), "");
    const auto bytes = fx::ReadFile(px);
    const Header h = ParseHeader(px, bytes.data(), bytes.size(), bytes.size(), true);
    EXPECT_EQ(h.indexLevels, k.levels);
    EXPECT_EQ(h.indexRoot, 1);
    EXPECT_EQ(h.firstBlock, 1);
    // The list from the first block reaches every block once, root first,
    // and holds every entry the header counts; the level-1 entries' counts
    // add up to the table's records.
    const int ers = h.recordSize, keySize = ers - 6;
    std::vector<int> seen(static_cast<size_t>(h.fileBlocks) + 1, 0);
    uint32_t entries = 0;
    int blocks = 0;
    for (int b = h.firstBlock, prev = 0; b != 0; ++blocks) {
      ASSERT_LE(b, h.fileBlocks);
      ASSERT_EQ(seen[static_cast<size_t>(b)]++, 0) << "block " << b << " twice on the list";
      const uint8_t* p = bytes.data() + h.headerSize + static_cast<size_t>(b - 1) * h.blockSize;
      EXPECT_EQ(Le16(p + 2), prev);
      const int n = static_cast<int16_t>(Le16(p + 4)) / ers + 1;
      entries += static_cast<uint32_t>(n);
      prev = b;
      b = Le16(p);
    }
    EXPECT_EQ(blocks, h.fileBlocks);
    EXPECT_EQ(entries, h.numRecords);
    // Summed through the tree from the root: level-1 counts make the table.
    std::function<int64_t(int, int)> sum = [&](int block, int level) -> int64_t {
      const uint8_t* p = bytes.data() + h.headerSize + static_cast<size_t>(block - 1) * h.blockSize;
      const int n = static_cast<int16_t>(Le16(p + 4)) / ers + 1;
      int64_t total = 0;
      for (int e = 0; e < n; ++e) {
        const uint8_t* r = p + 6 + e * ers;
        const int child = static_cast<int>(DecodeInt(r + keySize, 2));
        const int64_t count = DecodeInt(r + keySize + 2, 2) & 0xFFFF;
        const int64_t below = level > 1 ? sum(child, level - 1) : count;
        EXPECT_EQ(count, below & 0xFFFF) << "block " << block << " entry " << e;
        total += below;
      }
      return total;
    };
    EXPECT_EQ(sum(h.indexRoot, h.indexLevels), k.rows);
    if (k.levels <= 2) {
      int status = 0;
      const auto out = fx::CommandLines(std::string(PXLIB_PEER) + " index '" + db + "' '" + px + "' 2>&1", status);
      EXPECT_EQ(status, 0) << (out.empty() ? "" : out[0]);
    }
  }
}

}  // namespace
}  // namespace db::paradox
