// Both programs on a folder of Paradox tables, end to end: dbtool makes the
// demo database as Paradox files, quendra and morvath run on it headless,
// and the tables are read afterwards by pxlib, an independent reader, and
// walked by dbtool check.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/paradox/table_file.h"
#include "tests/platform/db/paradox/fixture_tables.h"
#include "tests/platform/db/test_support.h"

namespace {

using db::testing::TempDir;

std::string Bin() {
  const char* b = std::getenv("VELMOR_BIN");
  return b ? b : "";
}

int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  if (out) *out = text;
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prices by the rest of the line (the key and other fields), read by pxlib.
std::map<std::string, double> Prices(const std::string& file, size_t priceField) {
  std::string text;
  EXPECT_EQ(Shell(std::string(PXLIB_PEER) + " dump '" + file + "'", &text), 0);
  std::map<std::string, double> prices;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string x; std::getline(ls, x, '|');) f.push_back(x);
    std::string key;
    for (size_t i = 0; i < f.size(); ++i)
      if (i != priceField) key += f[i] + "|";
    prices[key] = f[priceField] == "NULL" ? NAN : std::stod(f[priceField]);
  }
  return prices;
}

TEST(ParadoxPrograms, QuendraAndMorvathRunOnAFolderOfParadoxTables) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  TempDir dir;
  const std::string url = "paradox:" + dir.Path();
  ASSERT_EQ(Shell(Bin() + "/dbtool demo '" + url + "' --rows 400 >/dev/null"), 0);
  const std::string env = "DBALIAS_VELMOR='" + url + "' DRIVE_C='" + dir.Path() + "' HOME='" + dir.Path() + "' ";
  const auto estBefore = Prices(dir.Path() + "/Estproma.DB", 3);
  ASSERT_EQ(estBefore.size(), 400u);

  // The re-save: every price in whole cents, nothing else changed.
  ASSERT_EQ(Shell(env + Bin() + "/quendra --platform headless --press OK 2>&1"), 0);
  const auto estAfter = Prices(dir.Path() + "/Estproma.DB", 3);
  ASSERT_EQ(estAfter.size(), estBefore.size()) << "same keys and other fields";
  int changed = 0;
  for (const auto& [key, before] : estBefore) {
    ASSERT_TRUE(estAfter.count(key)) << key;
    const double after = estAfter.at(key);
    if (std::isnan(before)) {
      EXPECT_TRUE(std::isnan(after)) << key;
      continue;
    }
    EXPECT_NEAR(after, before, 0.005 + 1e-9) << key;
    EXPECT_NEAR(after * 100, std::round(after * 100), 1e-6) << key;
    changed += after != before;
  }
  EXPECT_GT(changed, 100);
  std::string report;
  EXPECT_EQ(Shell(Bin() + "/dbtool check '" + url + "'", &report), 0) << report;

  // The reduction: prices of the tables it works on drop by 5%.
  const auto pcBefore = Prices(dir.Path() + "/PrecoCli.DB", 4);
  ASSERT_EQ(Shell(env + Bin() + "/morvath --platform headless --press OK 2>&1"), 0);
  const auto pcAfter = Prices(dir.Path() + "/PrecoCli.DB", 4);
  EXPECT_EQ(pcAfter.size(), pcBefore.size());
  const auto estReduced = Prices(dir.Path() + "/Estproma.DB", 3);
  int reduced = 0;
  for (const auto& [key, before] : estAfter)
    if (!std::isnan(before) && before > 1 && std::fabs(estReduced.at(key) - before * 0.95) < 0.0051) ++reduced;
  for (const auto& [key, before] : pcBefore)
    if (!std::isnan(before) && before > 1 && std::fabs(pcAfter.at(key) - before * 0.95) < 0.0051) ++reduced;
  EXPECT_GT(reduced, 0);
  EXPECT_EQ(Shell(Bin() + "/dbtool check '" + url + "'", &report), 0) << report;
}

// Every sample folder of the fixture writer (one for each variant Paradox
// writes) passes dbtool check, naming each table as fine, and copies into
// SQLite equal to the source.
TEST(ParadoxPrograms, EverySampleFolderPassesCheckAndCopiesIntoSqlite) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  TempDir dir;
  auto folders = db::paradox::fixtures::WriteSampleFolders(dir.Path());
  folders.push_back(dir.Path() + "/bcd");
  ASSERT_EQ(Shell("mkdir '" + folders.back() + "' && " + std::string(PXLIB_PEER) + " write-bcd '" + folders.back() + "/Valores.db'"), 0);
  for (const auto& f : folders) {
    std::string out;
    EXPECT_EQ(Shell(Bin() + "/dbtool check 'paradox:" + f + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find(": no problems found\n"), std::string::npos) << f << ": the fine tables are named\n" << out;
    EXPECT_EQ(Shell(Bin() + "/dbtool copy 'paradox:" + f + "' 'sqlite:" + f + "/copy.db' 2>&1", &out), 0) << f << "\n" << out;
    if (f.find("outside-code-page") != std::string::npos) {
      EXPECT_NE(out.find("2 values of table Clientes could not be read in its code page and were copied as stored"),
                std::string::npos) << out;
    }
  }
  // dump: bytes and text the code page cannot decode come out escaped, BCD
  // as its digits.
  std::string out;
  ASSERT_EQ(Shell(Bin() + "/dbtool dump 'paradox:" + dir.Path() + "/outside-code-page' Clientes 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("1\tCaf\\x81\tok\t"), std::string::npos) << out;
  EXPECT_NE(out.find("2\tJos\xc3\xa9\t\\x90PT\\\\\t"), std::string::npos) << out;
  ASSERT_EQ(Shell(Bin() + "/dbtool dump 'paradox:" + dir.Path() + "/code-page-936' Chines 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("3\t\xe4\xb8\xad\xe6\x96\x87" "3\t3.05\t\\x00\\x03\\x09\\xFF\n"), std::string::npos) << out;
  ASSERT_EQ(Shell(Bin() + "/dbtool dump 'paradox:" + dir.Path() + "/bcd' Valores 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("1\t0.9999\n"), std::string::npos) << out;
}

// check on a folder with a table it cannot read and one it will not write
// goes on to the rest, names the fine ones, and exits 1.
TEST(ParadoxPrograms, CheckOfAFolderReportsEveryTableAndNamesTheFineOnes) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  namespace fx = db::paradox::fixtures;
  TempDir dir;
  fx::WriteFile(dir.Path() + "/Aaa.DB", std::vector<uint8_t>(300, 7));   // first in order, unreadable
  fx::Write(dir.Path(), fx::Prices("Bom", 40, 10));
  fx::Write(dir.Path(), fx::Prices("Livre", 40, 10));
  auto bytes = fx::ReadFile(dir.Path() + "/Livre.DB");
  bytes[0x4D] = 2;   // the free list's head at a block in use
  fx::WriteFile(dir.Path() + "/Livre.DB", bytes);
  fx::Write(dir.Path(), fx::Prices("Zeta", 10, 0));
  std::string out;
  EXPECT_EQ(Shell(Bin() + "/dbtool check 'paradox:" + dir.Path() + "' 2>&1", &out), 1) << out;
  for (const char* line : {"Table Aaa: the tools cannot work on this table: it cannot be read\n",
                           "Table Livre: the free list reaches block 2, which holds records\n",
                           "Table Livre: the tools cannot work on this table: it is not written until it is repaired",
                           "Table Bom: no problems found\n", "Table Zeta: no problems found\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// A shop's product table with a picture field (a BLOb of size 10, kept in
// the .MB), and a name holding a byte its code page lacks: both programs
// run, and the pictures and that name stay as they were.
TEST(ParadoxPrograms, BothProgramsRunOnAProductTableWithAPictureField) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  namespace fx = db::paradox::fixtures;
  TempDir dir;
  const std::string url = "paradox:" + dir.Path();
  ASSERT_EQ(Shell(Bin() + "/dbtool demo '" + url + "' --rows 300 >/dev/null"), 0);
  fx::Table t;
  int textAt = -1;
  {
    db::paradox::TableFile demo(dir.Path() + "/Estproma.DB", dir.Path() + "/Estproma.PX", true, false);
    const auto& h = demo.Head();
    t.name = "Estproma";
    t.version = h.version;
    t.blockKiB = h.blockSize / 1024;
    t.pxBlockKiB = t.blockKiB;
    t.codePage = h.codePage;
    t.keyFields = h.keyFields;
    for (const auto& f : h.fields)
      t.fields.push_back({f.name, static_cast<uint8_t>(f.type), static_cast<uint8_t>(f.type == db::paradox::PxType::Bcd ? f.decimals : f.size)});
    t.fields.push_back({"Foto", fx::kGraphic, 10});
    const auto at = fx::WriteMb(dir.Path() + "/Estproma.MB", {std::string("\x89PNG\r\n\x1a\n", 8)});
    for (const auto& f : h.fields)
      if (f.type == db::paradox::PxType::Alpha && textAt < 0 && t.fields.size() > static_cast<size_t>(h.keyFields) &&
          &f - h.fields.data() >= h.keyFields)
        textAt = f.offset;
    ASSERT_GE(textAt, 0) << "Estproma has a text field besides its key";
    for (int64_t r = 0; r < demo.Count(); ++r) {
      std::vector<uint8_t> rec(demo.Record(r), demo.Record(r) + h.recordSize);
      if (r % 50 == 7) {
        rec[static_cast<size_t>(textAt)] = 0x81;
        if (!rec[static_cast<size_t>(textAt) + 1]) rec[static_cast<size_t>(textAt) + 1] = 'x';
      }
      const auto foto = fx::BlobField(10, "", at[0], 8, static_cast<uint16_t>(r + 1));
      rec.insert(rec.end(), foto.begin(), foto.end());
      t.records.push_back(std::move(rec));
    }
  }
  std::remove((dir.Path() + "/Estproma.DB").c_str());
  std::remove((dir.Path() + "/Estproma.PX").c_str());
  fx::Write(dir.Path(), t);
  const std::string env = "DBALIAS_VELMOR='" + url + "' DRIVE_C='" + dir.Path() + "' HOME='" + dir.Path() + "' ";
  std::string out;
  ASSERT_EQ(Shell(env + Bin() + "/morvath --platform headless --press OK 2>&1", &out), 0) << out;
  ASSERT_EQ(Shell(env + Bin() + "/quendra --platform headless --press OK 2>&1", &out), 0) << out;
  EXPECT_EQ(Shell(Bin() + "/dbtool check '" + url + "' 2>&1", &out), 0) << out;
  db::paradox::TableFile after(dir.Path() + "/Estproma.DB", dir.Path() + "/Estproma.PX", true, false);
  ASSERT_EQ(after.Count(), static_cast<int64_t>(t.records.size()));
  const int foto = fx::FieldOffset(t, static_cast<int>(t.fields.size()) - 1);
  int changed = 0;
  for (int64_t r = 0; r < after.Count(); ++r) {
    const uint8_t* rec = after.Record(r);
    const auto& was = t.records[static_cast<size_t>(r)];
    EXPECT_EQ(std::memcmp(rec + foto, was.data() + foto, 10), 0) << "the picture reference of record " << r + 1;
    if (r % 50 == 7) {
      EXPECT_EQ(rec[textAt], 0x81) << "the name of record " << r + 1 << " kept as stored";
    }
    changed += std::memcmp(rec, was.data(), static_cast<size_t>(foto)) != 0;
  }
  EXPECT_GT(changed, 100) << "the prices were written";
}

}  // namespace
