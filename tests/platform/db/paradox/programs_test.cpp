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
#include <cstring>
#include <filesystem>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/paradox/secondary_index.h"
#include "platform/db/paradox/table_file.h"
#include "tests/platform/db/paradox/fixture_tables.h"
#include "tests/platform/db/paradox/fixture_val.h"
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

// A folder whose Estproma has an index file on Lista1 (.X04, its fourth field) beside the
// demo's composite ones: after quendra, morvath and a copy into another
// folder, every index file agrees with its table, as dbtool check walks
// them, and the copy has the same index files.
TEST(ParadoxPrograms, IndexFilesAgreeWithTheirTablesAfterBothProgramsAndACopy) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  TempDir dir;
  const std::string src = dir.Path() + "/src", dst = dir.Path() + "/dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  ASSERT_EQ(Shell(Bin() + "/dbtool demo 'paradox:" + src + "' --rows 3000 >/dev/null"), 0);
  db::paradox::SecondaryIndexes::Create(src + "/Estproma.DB", {"Lista1", {"Lista1"}, false},
                                        rtl::FileSystem::Default());
  ASSERT_TRUE(std::filesystem::exists(src + "/Estproma.X04"));
  const std::string env = "DBALIAS_VELMOR='paradox:" + src + "' DRIVE_C='" + dir.Path() + "' HOME='" + dir.Path() + "' ";
  std::string report;
  for (const char* program : {"quendra", "morvath", "quendra"}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(Shell(env + Bin() + "/" + program + " --platform headless --press OK 2>&1 >/dev/null"), 0);
    EXPECT_EQ(Shell(Bin() + "/dbtool check 'paradox:" + src + "'", &report), 0) << report;
    EXPECT_EQ(report.find("index file"), std::string::npos) << report;
  }
  ASSERT_EQ(Shell(Bin() + "/dbtool copy 'paradox:" + src + "' 'paradox:" + dst + "' >/dev/null", &report), 0) << report;
  for (const char* f : {"Estproma.X04", "Estproma.Y04", "PrecoCli.XG0", "PrecoCli.YG0", "Escricfg.XG0"})
    EXPECT_TRUE(std::filesystem::exists(dst + "/" + f)) << f;
  EXPECT_EQ(Shell(Bin() + "/dbtool check 'paradox:" + dst + "'", &report), 0) << report;
  EXPECT_EQ(report.find("index file"), std::string::npos) << report;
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
  // A missing .MB: every row still dumps, the values it held as stored,
  // and each field says what is wrong with it.
  std::filesystem::remove(dir.Path() + "/blobs/Produtos.MB");
  ASSERT_EQ(Shell(Bin() + "/dbtool dump 'paradox:" + dir.Path() + "/blobs' Produtos 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("\n1\t\\xFF\\x10\\x00\\x00\\x09\\x00"), std::string::npos) << out;
  EXPECT_NE(out.find("\tcurta\t"), std::string::npos) << "a value in its leader still reads\n" << out;
  EXPECT_NE(out.find("\n2\t\t"), std::string::npos) << out;
  for (const char* field : {"Foto", "Nota", "Texto"})
    EXPECT_NE(out.find(std::string("1 value of field ") + field + " of table Produtos could not be read and is printed as "
                       "stored (the first: record " + (field == std::string("Nota") ? "2" : "1") + ": table Produtos, field " +
                       field + ": the value lies in Produtos.MB, which is missing"),
              std::string::npos) << field << "\n" << out;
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
  // A killed program run again may start its pass afresh: a third run. A
  // re-save run again to complete its pass (killed, or stopped by a record
  // the other held) re-saves what the other changed since: "qmq" too.
  std::vector<std::string> orders = {"qm", "mq", "qmq"};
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

// A .VAL minimum on PrecoCli.Preco that every reduced price crosses: morvath
// stops at the first customer price with the refusal in its message box and
// PrecoCli as it was; once the minimum is lowered, a new run completes the
// pass, and dbtool check names a .VAL left out of date.
TEST(ParadoxPrograms, MorvathStopsAtAValMinimumAndCompletesOnceItIsLowered) {
  if (Bin().empty()) GTEST_SKIP() << "VELMOR_BIN is not set";
  TempDir dir;
  const std::string url = "paradox:" + dir.Path();
  ASSERT_EQ(Shell(Bin() + "/dbtool demo '" + url + "' --rows 200 >/dev/null"), 0);
  const std::string env = "DBALIAS_VELMOR='" + url + "' DRIVE_C='" + dir.Path() + "' HOME='" + dir.Path() + "' ";
  const std::string table = dir.Path() + "/PrecoCli.DB";
  const auto before = Prices(table, 4);
  double highest = 0;
  for (const auto& [key, price] : before)
    if (!std::isnan(price)) highest = std::max(highest, price);
  auto declare = [&](double minimum) {
    namespace fx = db::paradox::fixtures;
    fx::ValFile v = fx::ValFor(table);
    fx::FieldChecks check;
    check.field = 4;
    ASSERT_EQ(v.fields[4].name, "Preco");
    check.minimum = fx::Double(minimum);
    v.checks = {check};
    fx::WriteVal(dir.Path(), "PrecoCli", v);
  };
  declare(highest);
  const auto bytes = db::paradox::fixtures::ReadFile(table);
  std::string out;
  EXPECT_EQ(Shell(env + Bin() + "/morvath --platform headless --press OK 2>&1", &out), 1) << out;
  EXPECT_NE(out.find("Table PrecoCli, field Preco, record Filial=1"), std::string::npos) << out;
  EXPECT_NE(out.find("is below the minimum"), std::string::npos) << out;
  EXPECT_EQ(db::paradox::fixtures::ReadFile(table), bytes) << "no customer price written";

  declare(0);
  ASSERT_EQ(Shell(env + Bin() + "/morvath --platform headless --press OK 2>&1", &out), 0) << out;
  const auto after = Prices(table, 4);
  int reduced = 0;
  for (const auto& [key, price] : before)
    if (!std::isnan(price) && price > 1 && std::fabs(after.at(key) - price * 0.95) < 0.0051) ++reduced;
  EXPECT_GT(reduced, 0);
  EXPECT_EQ(Shell(Bin() + "/dbtool check '" + url + "'", &out), 0) << out;

  auto val = db::paradox::fixtures::ReadFile(dir.Path() + "/PrecoCli.VAL");
  val[0] ^= 1;   // written for another state of the table
  db::paradox::fixtures::WriteFile(dir.Path() + "/PrecoCli.VAL", val);
  EXPECT_NE(Shell(Bin() + "/dbtool check '" + url + "'", &out), 0) << out;
  EXPECT_NE(out.find("PrecoCli.VAL is out of date"), std::string::npos) << out;
}

}  // namespace
