// Both programs on a folder of Paradox tables, end to end: dbtool makes the
// demo database as Paradox files, quendra and morvath run on it headless,
// and the tables are read afterwards by pxlib, an independent reader, and
// walked by dbtool check.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
