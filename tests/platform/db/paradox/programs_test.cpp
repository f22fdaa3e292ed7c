// Both programs on a folder of Paradox tables, end to end: dbtool makes the
// demo database as Paradox files, quendra and morvath run on it headless
// (one after the other, or at once as if on two machines: the test seam
// VELMOR_TEST_MACHINE gives each a lock file of its own), and the tables are
// read afterwards by pxlib, an independent reader, and walked by dbtool
// check.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/engine.h"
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

// The environment of a program run on `folder` as the machine `machine`.
std::string Env(const std::string& folder, const std::string& machine = "") {
  return "DBALIAS_VELMOR='paradox:" + folder + "' DRIVE_C='" + folder + "' HOME='" + folder + "' " +
         (machine.empty() ? "" : "VELMOR_TEST_MACHINE='" + machine + "' ");
}

// A program started in the background; Wait() gives its exit status and
// what it wrote.
struct Run {
  pid_t pid = -1;
  std::string out;
  Run(const std::string& cmd, const std::string& outFile) : out(outFile) {
    pid = ::fork();
    if (pid == 0) {
      // exec: the pid is the program's, for the kill.
      ::execl("/bin/sh", "sh", "-c", ("exec env " + cmd + " >'" + outFile + "' 2>&1").c_str(), nullptr);
      ::_exit(127);
    }
  }
  int Wait(bool* killed = nullptr) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (killed) *killed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const {
    std::string text;
    Shell("cat '" + out + "'", &text);
    return text;
  }
};

// Both programs' prices on `folder`, by table and key.
std::map<std::string, double> AllPrices(const std::string& folder) {
  std::map<std::string, double> all;
  for (const auto& [k, v] : Prices(folder + "/Estproma.DB", 3)) all["Estproma|" + k] = v;
  for (const auto& [k, v] : Prices(folder + "/PrecoCli.DB", 4)) all["PrecoCli|" + k] = v;
  return all;
}

// quendra and morvath at once, as if on two machines; `kill` (1: quendra,
// 2: morvath) is killed with SIGKILL at a random moment and run again
// afterwards. A pass stopped by a record the other held at that moment is
// run again too, as its user would. Then every price of Estproma (which
// each program reads and writes under the record's lock) is what running the
// programs one after the other gives, in some order (a killed one counting
// twice when its second run starts afresh); a PrecoCli price,
// which morvath derives from the Estproma price it read (rounded or not yet),
// is at least never what quendra alone gives: morvath's update of it was not
// lost.
void BothAtOnce(int kill, unsigned seed) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  TempDir dir;
  ASSERT_EQ(Shell(Bin() + "/dbtool demo 'paradox:" + dir.Path() + "' --rows 1500 >/dev/null"), 0);
  const std::string quendra = Bin() + "/quendra --platform headless --press OK";
  const std::string morvath = Bin() + "/morvath --platform headless --press OK";
  // The prices after running the programs one after the other ('q', 'm'),
  // on a copy of the folder.
  auto serially = [&](const std::string& order) {
    TempDir copy;
    std::filesystem::copy(dir.Path(), copy.Path(), std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    for (char p : order) EXPECT_EQ(Shell(Env(copy.Path()) + (p == 'q' ? quendra : morvath) + " >/dev/null 2>&1"), 0) << order;
    return AllPrices(copy.Path());
  };
  // A killed program run again may start its pass afresh: a third run.
  std::vector<std::string> orders = {"qm", "mq"};
  if (kill == 1) orders.push_back("qmq");
  if (kill == 2) orders.insert(orders.end(), {"qmm", "mqm"});
  std::vector<std::map<std::string, double>> serial;
  for (const auto& o : orders) serial.push_back(serially(o));
  const auto quendraAlone = serially("q");

  const std::string cmds[2] = {Env(dir.Path(), "machine-q") + quendra, Env(dir.Path(), "machine-m") + morvath};
  Run q(cmds[0], dir.Path() + "/q.out"), m(cmds[1], dir.Path() + "/m.out");
  if (kill) {
    std::mt19937 rng(seed);
    ::usleep(std::uniform_int_distribution<int>(5000, 300000)(rng));
    ::kill((kill == 1 ? q : m).pid, SIGKILL);
  }
  Run* runs[2] = {&q, &m};
  for (int i = 0; i < 2; ++i) {
    bool killed = false;
    int rc = runs[i]->Wait(&killed);
    if (kill == i + 1 && killed) {
      // The next opener, a third machine here, rolls an interrupted commit
      // back; then the check finds nothing wrong.
      ::setenv("VELMOR_TEST_MACHINE", "machine-c", 1);
      {
        auto conn = db::engine::Connect("paradox:" + dir.Path());
        for (const char* table : {"Estproma", "PrecoCli"}) conn->OpenTable(table, {}, false);
        conn->Close();
      }
      ::unsetenv("VELMOR_TEST_MACHINE");
      std::string report;
      EXPECT_EQ(Shell(Bin() + "/dbtool check 'paradox:" + dir.Path() + "'", &report), 0) << "after the kill: " << report;
    }
    for (int again = 0; again < 5 && rc != 0 && (killed || runs[i]->Output().find("Record locked by another user") != std::string::npos); ++again) {
      Run retry(cmds[i], dir.Path() + "/retry.out");
      rc = retry.Wait(&killed);
      killed = false;
      if (rc != 0) runs[i]->out = retry.out;
    }
    EXPECT_EQ(rc, 0) << runs[i]->Output();
  }
  const auto now = AllPrices(dir.Path());
  ASSERT_EQ(now.size(), quendraAlone.size());
  int wrong = 0;
  for (const auto& [key, price] : now) {
    auto same = [&](double x) { return (std::isnan(x) && std::isnan(price)) || std::fabs(x - price) < 1e-9; };
    const bool inOrder = std::any_of(serial.begin(), serial.end(), [&](const auto& prices) { return same(prices.at(key)); });
    const bool right = key.rfind("Estproma|", 0) == 0 ? inOrder : inOrder || !same(quendraAlone.at(key));
    if (!right && ++wrong <= 5)
      ADD_FAILURE() << key << ": " << price << ", not " << serial[0].at(key) << " nor " << serial[1].at(key);
  }
  EXPECT_EQ(wrong, 0) << "prices that lost an update";
  std::string report;
  EXPECT_EQ(Shell(Bin() + "/dbtool check 'paradox:" + dir.Path() + "'", &report), 0) << report;
}

TEST(ParadoxPrograms, QuendraAndMorvathOnTwoMachinesAtOnceEndWithEveryPriceRight) { BothAtOnce(0, 0); }

TEST(ParadoxPrograms, EitherKilledOnItsMachineLeavesTheTablesCleanAndTheOtherGoingOn) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    BothAtOnce(1, seed);
    BothAtOnce(2, seed);
  }
}

TEST(ParadoxPrograms, ARecordLockedOnAnotherMachineStopsThePass) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  TempDir dir;
  ASSERT_EQ(Shell(Bin() + "/dbtool demo 'paradox:" + dir.Path() + "' --rows 50 >/dev/null"), 0);
  ::setenv("VELMOR_TEST_MACHINE", "the-other-one", 1);
  db::testing::Holder holder("paradox:" + dir.Path(), "Estproma", "Cod_Reduz");
  ::unsetenv("VELMOR_TEST_MACHINE");
  ASSERT_EQ(holder.Send("goto 1001"), "ok");
  ASSERT_EQ(holder.Send("edit"), "ok");
  std::string out;
  EXPECT_EQ(Shell(Env(dir.Path(), "this-one") + Bin() + "/quendra --platform headless --press OK 2>&1", &out), 1);
  EXPECT_NE(out.find("Record locked by another user. Table: Estproma"), std::string::npos) << out;
  ASSERT_EQ(holder.Send("cancel"), "ok");
  EXPECT_EQ(Shell(Env(dir.Path(), "this-one") + Bin() + "/quendra --platform headless --press OK 2>&1", &out), 0) << out;
}

}  // namespace
