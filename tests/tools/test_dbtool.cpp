// Tests of dbtool, run as users run it: as a separate program, its output and
// exit status checked, its databases read back through the data-access layer.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/field.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string DbTool() {
  const char* bin = std::getenv("VELMOR_BIN");
  return bin ? std::string(bin) + "/dbtool" : "dbtool";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Characters(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct Result {
  int status = -1;
  std::string out, err;
};

class DbToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dbtool-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    db::CloseAll();
    db::SetAlias(kAlias, "");
    fs::remove_all(dir_);
  }

  std::string Url(const std::string& name = "velmor.db") const { return "sqlite:" + (dir_ / name).string(); }

  // Runs dbtool with `args`, standard input empty; waits for it.
  Result Run(const std::vector<std::string>& args) const {
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string tool = DbTool();
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << tool << ": " << std::strerror(rc);
      return r;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  Result Demo(const std::string& url, std::vector<std::string> options) const {
    options.insert(options.begin(), {"demo", url});
    return Run(options);
  }

  // The rows of a table read through the layer, as text (NULL as "<NULL>",
  // currency values as their count of ten-thousandths).
  std::vector<std::vector<std::string>> Rows(const std::string& url, const std::string& table) {
    db::CloseAll();
    db::SetAlias(kAlias, url);
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName(table);
    t.Open();
    std::vector<std::vector<std::string>> rows;
    for (; !t.Eof(); t.Next()) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < t.FieldCount(); ++i) {
        const db::TField& f = t.Fields(i);
        if (f.IsNull())
          row.push_back("<NULL>");
        else if (f.DataType() == db::TFieldType::ftCurrency)
          row.push_back(std::to_string(f.AsCurrency().Count()));
        else
          row.push_back(f.AsString());
      }
    }
    t.Close();
    return rows;
  }

  static constexpr const char* kAlias = "DBTOOLTEST";
  fs::path dir_;
};

// ---------------------------------------------------------------- demo

TEST_F(DbToolTest, DemoMakesTablesOfTheSizesAsked) {
  struct Case {
    std::vector<std::string> options;
    size_t estproma, precoCli, aliqBase;
  };
  const Case cases[] = {
      {{}, 1000, 3000, 1000},
      {{"--rows", "40"}, 40, 120, 40},
      {{"--rows", "30", "--precocli", "7", "--aliqbase", "45"}, 30, 7, 45},
      {{"--estproma", "12", "--rows", "5"}, 12, 15, 5},
      {{"--rows", "1"}, 1, 3, 1},
      {{"--rows", "0", "--aliqbase", "3"}, 0, 0, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("options: {}", fmt::join(c.options, " ")));
    const std::string url = Url(fmt::format("sizes{}.db", n++));
    const Result r = Demo(url, c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Rows(url, "Estproma").size(), c.estproma);
    EXPECT_EQ(Rows(url, "PrecoCli").size(), c.precoCli);
    EXPECT_EQ(Rows(url, "AliqBase").size(), c.aliqBase);
  }
}

TEST_F(DbToolTest, DemoTablesHaveTheirFieldsKindsAndKeys) {
  ASSERT_EQ(Demo(Url(), {"--rows", "60"}).status, 0);
  struct Field {
    const char* name;
    db::TFieldType type;
    int size;
  };
  struct Table {
    const char* name;
    std::vector<Field> fields;
    std::vector<std::string> key;
  };
  using T = db::TFieldType;
  const Table tables[] = {
      {"Estproma",
       {{"Filial", T::ftInteger, 0}, {"Cod_Reduz", T::ftInteger, 0}, {"Descricao", T::ftString, 40},
        {"Lista1", T::ftCurrency, 0}},
       {"Filial", "Cod_Reduz"}},
      {"PrecoCli",
       {{"Filial", T::ftInteger, 0}, {"Cod_Clifor", T::ftInteger, 0}, {"Cod_Reduz", T::ftInteger, 0},
        {"Formula", T::ftInteger, 0}, {"Preco", T::ftCurrency, 0}},
       {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"}},
      {"AliqBase",
       {{"Filial", T::ftInteger, 0}, {"Cod_Reduz", T::ftInteger, 0}, {"Regiaofisc", T::ftString, 4},
        {"Aliquota", T::ftFloat, 0}},
       {"Filial", "Cod_Reduz"}},
  };
  db::SetAlias(kAlias, Url());
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName(table.name);
    t.Open();
    ASSERT_EQ(t.FieldCount(), static_cast<int>(table.fields.size()));
    for (size_t i = 0; i < table.fields.size(); ++i) {
      const db::TField& f = t.Fields(static_cast<int>(i));
      EXPECT_EQ(f.FieldName(), table.fields[i].name);
      EXPECT_EQ(f.DataType(), table.fields[i].type) << f.FieldName();
      EXPECT_EQ(f.Size(), table.fields[i].size) << f.FieldName();
    }
    const auto* cursor = db::engine::CursorFromHandle(t.Handle());
    std::vector<std::string> key;
    for (int k : cursor->KeyFields()) key.push_back(cursor->Fields()[static_cast<size_t>(k)].name);
    EXPECT_EQ(key, table.key);

    // Visited in key order, every key once.
    std::vector<int64_t> previous;
    int rows = 0;
    for (; !t.Eof(); t.Next(), ++rows) {
      std::vector<int64_t> k;
      for (const auto& name : table.key) k.push_back(t.FieldByName(name).AsInteger());
      if (rows > 0) {
        EXPECT_LT(previous, k) << "row " << rows + 1;
      }
      previous = k;
    }
    EXPECT_GT(rows, 0);
  }
}

// What the programs need to meet in the data: several branches, shared
// product codes, prices of four and of two decimals and half-cent ties, all
// kinds of tax region, products with and without branch-1 customer prices.
TEST_F(DbToolTest, DemoDataHoldsTheCasesTheProgramsMeet) {
  ASSERT_EQ(Demo(Url(), {"--rows", "400", "--seed", "3"}).status, 0);
  const auto estproma = Rows(Url(), "Estproma");   // Filial, Cod_Reduz, Descricao, Lista1
  const auto precoCli = Rows(Url(), "PrecoCli");   // Filial, Cod_Clifor, Cod_Reduz, Formula, Preco
  const auto aliqBase = Rows(Url(), "AliqBase");   // Filial, Cod_Reduz, Regiaofisc, Aliquota

  std::set<std::string> branches;
  std::map<std::string, int> branchesOfCode;
  std::set<std::pair<std::string, std::string>> products;
  int fourDecimals = 0, twoDecimals = 0, ties = 0;
  auto countShapes = [&](const std::string& count) {
    const long long c = std::stoll(count);
    if (c % 100 != 0) ++fourDecimals;
    if (c % 100 == 0 && c % 10000 != 0) ++twoDecimals;
    if (c % 100 == 50) ++ties;
  };
  for (const auto& r : estproma) {
    branches.insert(r[0]);
    ++branchesOfCode[r[1]];
    products.insert({r[0], r[1]});
    EXPECT_FALSE(r[2].empty());
    EXPECT_LE(Characters(r[2]), 40u) << r[2];
    countShapes(r[3]);
  }
  EXPECT_GE(branches.size(), 3u);
  EXPECT_TRUE(branches.count("1"));
  EXPECT_TRUE(std::any_of(branchesOfCode.begin(), branchesOfCode.end(), [](auto& p) { return p.second > 1; }));

  std::set<std::string> branch1Priced;
  for (const auto& r : precoCli) {
    EXPECT_TRUE(products.count({r[0], r[2]})) << "price of a product with no Estproma row: " << r[0] << " " << r[2];
    EXPECT_THAT(r[3], ::testing::AnyOf("1", "2", "3"));
    if (r[0] == "1") branch1Priced.insert(r[2]);
    countShapes(r[4]);
  }
  EXPECT_GT(fourDecimals, 0);
  EXPECT_GT(twoDecimals, 0);
  EXPECT_GT(ties, 0);

  std::set<std::string> regions;
  int region1Priced = 0, region1Unpriced = 0;
  std::set<std::pair<std::string, std::string>> aliqKeys;
  for (const auto& r : aliqBase) {
    regions.insert(r[2]);
    aliqKeys.insert({r[0], r[1]});
    if (r[0] == "1" && r[2] == "1") ++(branch1Priced.count(r[1]) ? region1Priced : region1Unpriced);
  }
  for (const char* region : {"1", "2", "01", " 1", "", "<NULL>"}) EXPECT_TRUE(regions.count(region)) << region;
  EXPECT_GT(region1Priced, 0);
  EXPECT_GT(region1Unpriced, 0);
  EXPECT_EQ(aliqKeys, products);   // one AliqBase row per Estproma row
}

// The branch configuration tables: every one of the eight, the same rows
// whatever the seed and sizes, each detail table reachable by branch, a row
// for every branch where the branch module expects one, texts within their
// sizes.
TEST_F(DbToolTest, DemoMakesTheBranchConfigurationTables) {
  ASSERT_EQ(Demo(Url("a.db"), {"--rows", "30"}).status, 0);
  ASSERT_EQ(Demo(Url("b.db"), {"--rows", "0", "--seed", "9"}).status, 0);
  const std::map<std::string, size_t> counts = {{"Filial", 4}, {"Escricfg", 12}, {"Estoqcfg", 4}, {"CRECFG", 6},
                                                {"Acesso", 9}, {"LIMITCOD", 4},  {"FATURCFG", 4}, {"PEDIDCFG", 4}};
  for (const auto& [table, count] : counts) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Rows(Url("a.db"), table).size(), count);
    EXPECT_EQ(Run({"dump", Url("a.db"), table}).out, Run({"dump", Url("b.db"), table}).out);
  }

  db::CloseAll();
  db::SetAlias(kAlias, Url("a.db"));
  std::set<int> branches;
  {
    db::TTable filial(nullptr);
    filial.SetDatabaseName(kAlias);
    filial.SetTableName("FILIAL.db");
    filial.Open();
    EXPECT_EQ(filial.FieldCount(), 91);
    for (; !filial.Eof(); filial.Next()) branches.insert(filial.FieldByName("Filial").AsInteger());
    EXPECT_EQ(filial.Fields(90).FieldName(), "Perc_MP135");
    EXPECT_EQ(filial.FieldByName("DATAPROCES").DataType(), db::TFieldType::ftDate);
  }
  EXPECT_EQ(branches, (std::set<int>{1, 2, 3, 5}));
  for (const char* table : {"Escricfg", "Estoqcfg", "CRECFG", "LIMITCOD", "FATURCFG", "PEDIDCFG"}) {
    SCOPED_TRACE(table);
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName(table);
    t.SetIndexFieldNames("Filial");   // the detail tables need this order
    t.Open();
    std::set<int> seen;
    int previous = INT32_MIN;
    for (; !t.Eof(); t.Next()) {
      const int b = t.FieldByName("Filial").AsInteger();
      EXPECT_LE(previous, b);
      previous = b;
      seen.insert(b);
      for (int i = 0; i < t.FieldCount(); ++i) {
        const db::TField& f = t.Fields(i);
        if (f.DataType() == db::TFieldType::ftString && f.Size() > 0) {
          EXPECT_LE(Characters(f.AsString()), static_cast<size_t>(f.Size())) << f.FieldName();
        }
      }
    }
    EXPECT_EQ(seen, branches);
  }
  for (const char* table : {"Estoqcfg", "LIMITCOD"}) {
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName(table);
    t.Open();
    EXPECT_EQ(t.FieldByName("Filial").DataType(), db::TFieldType::ftSmallint) << table;
  }
  // LIMITCOD's ranges hold their last codes given out.
  db::TTable limits(nullptr);
  limits.SetDatabaseName(kAlias);
  limits.SetTableName("LIMITCOD");
  limits.Open();
  EXPECT_EQ(limits.FieldCount(), 22);
  for (; !limits.Eof(); limits.Next())
    for (const char* kind : {"Cli", "Ven", "For", "Ban", "Tra", "Out", "Div"}) {
      const int first = limits.FieldByName(std::string("Cod_Ini") + kind).AsInteger();
      const int last = limits.FieldByName(std::string("Cod_Fim") + kind).AsInteger();
      const int given = limits.FieldByName(std::string("UltCod_") + kind).AsInteger();
      EXPECT_LT(first, last);
      EXPECT_GE(given, first - 1);
      EXPECT_LE(given, last);
    }
}

TEST_F(DbToolTest, DemoWithTheSameSeedMakesTheSameDatabase) {
  auto dumpAll = [&](const std::string& url) {
    std::string all;
    for (const char* table : {"Estproma", "PrecoCli", "AliqBase"}) {
      const Result r = Run({"dump", url, table});
      EXPECT_EQ(r.status, 0) << r.err;
      all += r.out;
    }
    return all;
  };
  ASSERT_EQ(Demo(Url("a.db"), {"--rows", "150", "--seed", "7"}).status, 0);
  ASSERT_EQ(Demo(Url("b.db"), {"--rows", "150", "--seed", "7"}).status, 0);
  ASSERT_EQ(Demo(Url("c.db"), {"--rows", "150", "--seed", "8"}).status, 0);
  const std::string a = dumpAll(Url("a.db"));
  EXPECT_GT(std::count(a.begin(), a.end(), '\n'), 600);
  EXPECT_EQ(a, dumpAll(Url("b.db")));
  EXPECT_NE(a, dumpAll(Url("c.db")));

  // Another size of one table leaves the others' rows as they were.
  ASSERT_EQ(Demo(Url("d.db"), {"--rows", "150", "--seed", "7", "--precocli", "20"}).status, 0);
  EXPECT_EQ(Run({"dump", Url("a.db"), "Estproma"}).out, Run({"dump", Url("d.db"), "Estproma"}).out);
  EXPECT_EQ(Run({"dump", Url("a.db"), "AliqBase"}).out, Run({"dump", Url("d.db"), "AliqBase"}).out);
}

// The primary keys of `table`'s first `fields` fields in the order SQLite
// stores the rows (rowid order), each as "a|b|...".
std::vector<std::string> StoredOrder(const fs::path& file, const std::string& table, int fields) {
  sqlite3* db = nullptr;
  std::vector<std::string> keys;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file;
    sqlite3_close(db);
    return keys;
  }
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";   // our own table names
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string key;
      for (int i = 0; i < fields; ++i)
        key += (i ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      keys.push_back(key);
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return keys;
}

TEST_F(DbToolTest, DemoLayoutsStoreTheSameRowsInAnotherOrderOrWider) {
  const std::vector<std::string> common = {"--rows", "150", "--seed", "7"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return more;
  };
  ASSERT_EQ(Demo(Url("key.db"), common).status, 0);
  ASSERT_EQ(Demo(Url("shuffled.db"), with({"--layout", "shuffled"})).status, 0);
  ASSERT_EQ(Demo(Url("wide.db"), with({"--layout", "shuffled", "--schema", "wide"})).status, 0);
  ASSERT_EQ(Demo(Url("wide-key.db"), with({"--schema", "wide"})).status, 0);

  struct Table {
    const char* name;
    int keyFields;
    size_t narrowFields, wideFields;
  };
  for (const Table& t : {Table{"Estproma", 2, 4, 13}, Table{"PrecoCli", 4, 5, 8}, Table{"AliqBase", 2, 4, 6}}) {
    SCOPED_TRACE(t.name);
    const auto key = Rows(Url("key.db"), t.name);
    ASSERT_GT(key.size(), 100u);
    // Read in key order, the shuffled database holds the same rows ...
    EXPECT_EQ(key, Rows(Url("shuffled.db"), t.name));
    // ... stored in another order, where the key layout stores them sorted.
    const auto storedKey = StoredOrder(dir_ / "key.db", t.name, t.keyFields);
    const auto storedShuffled = StoredOrder(dir_ / "shuffled.db", t.name, t.keyFields);
    EXPECT_NE(storedKey, storedShuffled);
    EXPECT_EQ(std::set(storedKey.begin(), storedKey.end()), std::set(storedShuffled.begin(), storedShuffled.end()));

    // The wide tables: the same rows in the same key order, with more fields
    // after the demo's (PrecoCli's Formula a text).
    const auto wide = Rows(Url("wide.db"), t.name);
    EXPECT_EQ(wide, Rows(Url("wide-key.db"), t.name));
    ASSERT_EQ(wide.size(), key.size());
    for (size_t i = 0; i < key.size(); ++i) {
      ASSERT_EQ(key[i].size(), t.narrowFields);
      ASSERT_EQ(wide[i].size(), t.wideFields);
      std::vector<std::string> narrowed(wide[i].begin(), wide[i].begin() + static_cast<long>(t.narrowFields));
      if (std::string(t.name) == "PrecoCli") {
        const std::map<std::string, std::string> numbers = {{"ATACADO", "1"}, {"ESPECIAL", "2"}, {"VAREJO", "3"}};
        ASSERT_TRUE(numbers.count(narrowed[3])) << narrowed[3];
        narrowed[3] = numbers.at(narrowed[3]);
      }
      EXPECT_EQ(narrowed, key[i]) << "row " << i;
    }
  }
}

TEST_F(DbToolTest, DemoReplacesADatabaseOnlyWithForce) {
  ASSERT_EQ(Demo(Url(), {"--rows", "20"}).status, 0);
  const std::string before = ReadFile(dir_ / "velmor.db");

  const Result refused = Demo(Url(), {"--rows", "30"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("already exists"));
  EXPECT_THAT(refused.err, HasSubstr("--force"));
  EXPECT_EQ(ReadFile(dir_ / "velmor.db"), before);

  const Result forced = Demo(Url(), {"--rows", "30", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Rows(Url(), "Estproma").size(), 30u);

  // Nothing is left behind beside the database but its own files.
  db::CloseAll();
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("velmor.db", 0) == 0 || name.rfind("std", 0) == 0) << name;
  }
}

// Ctrl-C or SIGTERM while the tables fill: the staged file and its folder
// go, the database it was to replace stays as it was, and the exit status
// says which signal stopped it. A second signal ends the program at once and
// leaves nothing either.
TEST_F(DbToolTest, DemoStoppedBySignalRemovesWhatItStagedAndKeepsTheOldDatabase) {
  ASSERT_EQ(Demo(Url(), {"--rows", "20"}).status, 0);
  db::CloseAll();
  const std::string before = ReadFile(dir_ / "velmor.db");
  struct Case {
    int signal, times, status;
    const char* says;
  };
  const Case cases[] = {{SIGTERM, 1, 143, "Stopped by SIGTERM"}, {SIGINT, 1, 130, "Stopped by Ctrl-C"}, {SIGTERM, 2, 143, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("signal {} sent {} time(s)", c.signal, c.times));
    // Estproma is small and PrecoCli far larger: once Estproma's line is out,
    // the program is filling PrecoCli for a good while.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string tool = DbTool(), url = Url(), err = (dir_ / "stderr.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::execl(tool.c_str(), tool.c_str(), "demo", url.c_str(), "--estproma", "500", "--precocli", "2000000",
              "--aliqbase", "10", "--force", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buf[256];
    while (seen.find("Estproma ") == std::string::npos || seen.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      else if (!(n < 0 && errno == EINTR)) break;
    }
    ASSERT_THAT(seen, HasSubstr("Estproma  500 rows\n"));
    for (int i = 0; i < c.times; ++i) ::kill(pid, c.signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    const std::string message = ReadFile(err);
    EXPECT_THAT(message, HasSubstr(c.says));
    if (c.times == 1) {
      EXPECT_THAT(message, HasSubstr((dir_ / "velmor.db").string()));
    }
    EXPECT_EQ(ReadFile(dir_ / "velmor.db"), before);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind("velmor.db", 0) == 0 || name.rfind("std", 0) == 0) << name << " left behind";
    }
  }
  EXPECT_EQ(Rows(Url(), "Estproma").size(), 20u);
}

TEST_F(DbToolTest, DemoRejectsBadRequestsAndCreatesNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"demo"}, 2, "URL"},
      {{"demo", Url(), "--rows", "-1"}, 2, "--rows"},
      {{"demo", Url(), "--rows", "many"}, 2, "--rows"},
      {{"demo", Url(), "--rows", "0", "--precocli", "5"}, 2, "product"},
      {{"demo", Url(), "--rows", "200000000"}, 2, "--rows"},
      {{"demo", Url(), "--rows", "40000000"}, 2, "PrecoCli"},   // three times as many prices
      {{"demo", Url(), "--colour"}, 2, "--colour"},
      {{"demo", Url(), "--layout", "random"}, 2, "--layout"},
      {{"demo", Url(), "--schema", "narrow"}, 2, "--schema"},
      {{"demo", "sqlite:" + (dir_ / "no-such-folder" / "v.db").string()}, 1, "no-such-folder"},
      {{"demo", Url() + "?mode=ro"}, 2, "read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("dbtool {}", fmt::join(c.args, " ")));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir_ / "velmor.db"));
  }
}

// ---------------------------------------------------------------- dump

TEST_F(DbToolTest, DumpPrintsHeaderAndRowsInKeyOrder) {
  // A table made through the layer, its rows inserted out of key order.
  const fs::path path = dir_ / "dump.db";
  { std::ofstream(path).flush(); }   // an empty file is an empty database
  db::SetAlias(kAlias, "sqlite:" + path.string());
  using T = db::TFieldType;
  db::Connect(kAlias)->CreateTable({"Prices",
                                    {{"Code", T::ftInteger, 0, true},
                                     {"Name", T::ftString, 20, false},
                                     {"Price", T::ftCurrency, 0, false},
                                     {"Rate", T::ftFloat, 0, false}},
                                    {"Code"},
                                    {}});
  {
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName("Prices");
    t.Open();
    auto add = [&](int code, const char* name, int64_t price, double rate, bool nulls) {
      t.Append();
      t.FieldByName("Code").SetAsInteger(code);
      if (nulls) {
        t.FieldByName("Name").Clear();
        t.FieldByName("Price").Clear();
        t.FieldByName("Rate").Clear();
      } else {
        t.FieldByName("Name").SetAsString(name);
        t.FieldByName("Price").SetAsCurrency(rtl::Currency::FromCount(price));
        t.FieldByName("Rate").SetAsFloat(rate);
      }
      t.Post();
    };
    add(30, "tab\there", 12345, 0.1, false);
    add(-5, "", 0, 18, false);
    add(10, nullptr, 0, 0, true);
    add(20, "back\\slash\nline", -20000, -2.5e-7, false);
    add(7, "CAFÉ", 123456789012, 1e21, false);
    ASSERT_EQ(db::SaveChanges(t.Handle()), 0);
    t.Close();
  }
  db::CloseAll();

  const Result r = Run({"dump", "sqlite:" + path.string(), "PRICES.DB"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Code\tName\tPrice\tRate\n"
            "-5\t\t0.0000\t18\n"
            "7\tCAFÉ\t12345678.9012\t1e+21\n"
            "10\t\t\t\n"
            "20\tback\\\\slash\\nline\t-2.0000\t-2.5e-07\n"
            "30\ttab\\there\t1.2345\t0.1\n");
}

TEST_F(DbToolTest, DumpOfAnEmptyTablePrintsTheHeader) {
  ASSERT_EQ(Demo(Url(), {"--rows", "0"}).status, 0);
  const Result r = Run({"dump", Url(), "estproma"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Filial\tCod_Reduz\tDescricao\tLista1\n");
}

// Another program rewrites every price while the dump is half-way: the dump
// shows the table as it was when it began, never a mix of old and new rows.
// The dump writes into a pipe that is read only a little before the other
// program's commit, so that most rows are read after it.
TEST_F(DbToolTest, DumpShowsOneStateOfTheTableWhileAnotherProgramWrites) {
  const int kRows = 20000;
  ASSERT_EQ(Demo(Url(), {"--estproma", std::to_string(kRows), "--precocli", "0", "--aliqbase", "0"}).status, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const fs::path err = dir_ / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string tool = DbTool(), url = Url();
  std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("dump"), const_cast<char*>(url.c_str()),
                          const_cast<char*>("Estproma"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);

  std::string out(4096, '\0');
  ssize_t n = ::read(pipeFds[0], out.data(), out.size());
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ / "velmor.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    EXPECT_EQ(sqlite3_exec(other, "UPDATE Estproma SET Lista1 = -1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  char buf[65536];
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err);

  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  int rows = 0, rewritten = 0;
  while (std::getline(lines, line)) {
    ++rows;
    if (line.substr(line.rfind('\t') + 1) == "-1.0000") ++rewritten;
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(rewritten, 0) << "rows of the other program's commit among the rows from before it";
}

// A value that cannot be read as its field's kind is printed as it is
// stored, and the user hears where the first such value is.
TEST_F(DbToolTest, DumpPrintsAValueThatIsNotOfItsFieldsKindAsStored) {
  ASSERT_EQ(Demo(Url(), {"--estproma", "5", "--precocli", "0", "--aliqbase", "0"}).status, 0);
  const auto before = Rows(Url(), "Estproma");
  db::CloseAll();
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ / "velmor.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string sql = "UPDATE Estproma SET Lista1 = 'a\tb' WHERE Filial = " + before[2][0] +
                            " AND Cod_Reduz = " + before[2][1];
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  const Result r = Run({"dump", Url(), "Estproma"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 6u) << r.out;
  EXPECT_EQ(all[3].substr(all[3].size() - 5), "\ta\\tb") << all[3];
  EXPECT_THAT(r.err, HasSubstr("1 value of field Lista1 of table Estproma could not be read"));
  EXPECT_THAT(r.err, HasSubstr("(the first: record Filial=" + before[2][0] + ", Cod_Reduz=" + before[2][1] +
                               ": 'a\tb' is not a valid currency value"));
}

TEST_F(DbToolTest, DumpAndLockNameWhatIsMissing) {
  ASSERT_EQ(Demo(Url(), {"--rows", "20"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::string missing = "sqlite:" + (dir_ / "missing.db").string();
  const Case cases[] = {
      {{"dump", Url(), "Clientes"}, 1, "Clientes"},
      {{"dump", missing, "Estproma"}, 1, "missing.db"},
      {{"dump", Url()}, 2, "TABLE"},
      {{"lock", Url(), "Clientes", "1"}, 1, "Clientes"},
      {{"lock", missing, "Estproma", "1", "1001"}, 1, "missing.db"},
      {{"lock", Url(), "Estproma", "1", "999999"}, 1, "999999"},
      {{"lock", Url(), "Estproma", "1"}, 2, "Filial, Cod_Reduz"},
      {{"lock", Url(), "Estproma", "1", "1001", "7"}, 2, "Filial, Cod_Reduz"},
      {{"lock", Url(), "Estproma", "1", "x1001"}, 2, "x1001"},
      {{"lock", Url(), "Estproma"}, 2, "KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("dbtool {}", fmt::join(c.args, " ")));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
}

// ---------------------------------------------------------------- lock

// A `dbtool lock` running in the background, its standard input held open.
class LockHolder {
 public:
  LockHolder(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string tool = DbTool();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("lock")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(tool.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~LockHolder() {
    Release();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The first line the holder writes (empty if it ends first); waits at most
  // `seconds` so that a broken tool fails the test instead of hanging it.
  std::string FirstLine(int seconds = 60) {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) break;
      if (::read(stdout_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  // Closes the holder's standard input and returns its exit status.
  int Release() {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, status_ = -1;
};

TEST_F(DbToolTest, LockHoldsTheRecordUntilStandardInputCloses) {
  ASSERT_EQ(Demo(Url(), {"--rows", "40"}).status, 0);
  const auto rows = Rows(Url(), "Estproma");
  const std::string filial = rows[0][0], code = rows[0][1], code2 = rows[1][1];

  LockHolder holder({Url(), "Estproma", filial, code});
  ASSERT_EQ(holder.FirstLine(), fmt::format("locked Estproma {} {}\n", filial, code));

  db::SetAlias(kAlias, Url());
  db::TTable t(nullptr);
  t.SetDatabaseName(kAlias);
  t.SetTableName("Estproma");
  t.Open();
  // This process cannot edit the held row, and is told which one it is.
  ASSERT_TRUE(t.FindKey({int64_t{std::stoi(filial)}, int64_t{std::stoi(code)}}));
  try {
    t.Edit();
    ADD_FAILURE() << "Edit of a row locked by another process succeeded";
  } catch (const db::EDatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Estproma"));
    EXPECT_THAT(e.what(), HasSubstr(code));
  }
  EXPECT_EQ(t.State(), db::TDataSetState::dsBrowse);
  // Nor can a second dbtool.
  {
    const Result second = Run({"lock", Url(), "estproma.db", filial, code});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("Estproma"));
  }
  // The next row is free.
  ASSERT_TRUE(t.FindKey({int64_t{std::stoi(filial)}, int64_t{std::stoi(code2)}}));
  t.Edit();
  t.Cancel();

  // Once the holder's input closes it lets go and ends cleanly.
  EXPECT_EQ(holder.Release(), 0);
  ASSERT_TRUE(t.FindKey({int64_t{std::stoi(filial)}, int64_t{std::stoi(code)}}));
  t.Edit();
  EXPECT_EQ(t.State(), db::TDataSetState::dsEdit);
  t.Cancel();
  t.Close();

  // And it changed nothing.
  EXPECT_EQ(Rows(Url(), "Estproma"), rows);
}

TEST_F(DbToolTest, LockTakesTextKeys) {
  // The demo's keys are whole numbers; a key of text is taken as written,
  // blanks included.
  const fs::path path = dir_ / "text.db";
  { std::ofstream(path).flush(); }
  db::SetAlias(kAlias, "sqlite:" + path.string());
  db::Connect(kAlias)->CreateTable(
      {"Regions", {{"Code", db::TFieldType::ftString, 4, true}, {"Rate", db::TFieldType::ftFloat, 0, false}}, {"Code"}, {}});
  {
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName("Regions");
    t.Open();
    for (const char* code : {"01", " 1", "1"}) {
      t.Append();
      t.FieldByName("Code").SetAsString(code);
      t.Post();
    }
    t.Close();
  }
  db::CloseAll();
  LockHolder holder({"sqlite:" + path.string(), "Regions", " 1"});
  EXPECT_EQ(holder.FirstLine(), "locked Regions  1\n");
  EXPECT_EQ(Run({"lock", "sqlite:" + path.string(), "Regions", " 1"}).status, 1);
  EXPECT_EQ(Run({"lock", "sqlite:" + path.string(), "Regions", "2"}).status, 1);
  EXPECT_EQ(holder.Release(), 0);
}

// ---------------------------------------------------------------- the command line

TEST_F(DbToolTest, HelpDescribesEveryCommand) {
  const Result top = Run({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* word : {"demo", "dump", "lock", "Exit status"}) EXPECT_THAT(top.out, HasSubstr(word));
  struct Case {
    const char* command;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {"demo", {"URL", "--rows", "--estproma", "--precocli", "--aliqbase", "--seed", "--layout", "--schema", "--force"}},
      {"dump", {"URL", "TABLE"}},
      {"lock", {"URL", "TABLE", "KEY", "standard input"}},
  };
  for (const auto& c : cases) {
    const Result r = Run({c.command, "--help"});
    EXPECT_EQ(r.status, 0) << c.command;
    for (const char* word : c.words) EXPECT_THAT(r.out, HasSubstr(word)) << c.command;
  }
  EXPECT_EQ(Run({}).status, 2);
  const Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dbtool ", 0), 0u) << version.out;
}

// --help-all (what the man page is made from) gives every command's usage
// line with its arguments and options, and each option's help.
TEST_F(DbToolTest, HelpAllListsEveryCommandWithItsOptions) {
  const Result all = Run({"--help-all"});
  EXPECT_EQ(all.status, 0) << all.err;
  for (const char* usage :
       {"dbtool demo URL [--rows N] [--estproma N] [--precocli N] [--aliqbase N] [--seed N] [--layout ORDER] "
        "[--schema SCHEMA] [--force]\n",
        "dbtool dump URL TABLE\n", "dbtool lock URL TABLE KEY...\n", "dbtool copy SRC DST [--force]\n",
        "dbtool check URL\n", "dbtool journal URL [--forget PASS]\n", "dbtool undo URL PASS [--force]\n"})
    EXPECT_THAT(all.out, HasSubstr(usage));
  EXPECT_THAT(all.out, HasSubstr("--forget PASS    forget pass PASS"));
  EXPECT_THAT(all.out, HasSubstr("paradox:FOLDER"));
  EXPECT_THAT(all.out, HasSubstr("130/143"));
}

// A Paradox demo makes its folder; a folder that holds the tables already is
// refused with the way out, which replaces them.
TEST_F(DbToolTest, DemoMakesAMissingFolderAndReplacesItsTablesWithForce) {
  const std::string url = "paradox:" + (dir_ / "lojas" / "loja 1").string();
  ASSERT_EQ(Demo(url, {"--rows", "20"}).status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "lojas" / "loja 1" / "Estproma.DB"));
  const Result refused = Demo(url, {"--rows", "30"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("already holds table "));
  EXPECT_THAT(refused.err, HasSubstr("use --force to replace the demo's tables"));
  const Result forced = Demo(url, {"--rows", "30", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Rows(url, "Estproma").size(), 30u);
}

// A missing primary index of a Paradox table is reported with what mends
// it, and that does: after a change to the table, check finds it whole.
TEST_F(DbToolTest, CheckSaysThatTheNextChangeRewritesAMissingPrimaryIndex) {
  const std::string folder = (dir_ / "shop").string(), url = "paradox:" + folder;
  ASSERT_EQ(Demo(url, {"--rows", "20"}).status, 0);
  fs::remove(folder + "/Estproma.PX");
  const Result broken = Run({"check", url});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.out, HasSubstr("Table Estproma: the primary index " + folder + "/Estproma.PX is missing\n"));
  EXPECT_THAT(broken.out, HasSubstr("Table Estproma: the tools can still work on this table: its primary index is "
                                    "rebuilt at its next write"));
  {
    db::SetAlias(kAlias, url);
    db::TTable t(nullptr);
    t.SetDatabaseName(kAlias);
    t.SetTableName("Estproma");
    t.Open();
    t.Edit();
    t.FieldByName("Lista1").SetAsCurrency(rtl::Currency::FromCount(12345));
    t.Post();
    t.Close();
    db::CloseAll();
  }
  const Result mended = Run({"check", url});
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_TRUE(fs::exists(folder + "/Estproma.PX"));
}

TEST_F(DbToolTest, AnUnknownSchemeIsNamedWithTheSchemesThereAre) {
  const Result r = Run({"dump", "pardox:" + dir_.string(), "Estproma"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("(scheme pardox); the schemes are paradox:, postgres:, postgresql:, sqlite:"));
}

TEST_F(DbToolTest, ACommandLineItCannotUseIsNamedInTheError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"vacuum"}, "dbtool: unknown command 'vacuum' (commands: demo, dump, "},
      {{"dupm", Url(), "Estproma"}, "dbtool: unknown command 'dupm'; did you mean 'dump'? (commands: demo, dump, "},
      {{"dump"}, "dbtool: dump: URL is required"},
      {{"demo", Url(), "--rows", "x"}, "dbtool: demo: "},
      {{"copy", Url()}, "dbtool: copy: "},
      {{"demo", Url(), "--froce"}, "dbtool: demo: The following argument was not expected: --froce; did you mean "
                                   "'--force'?"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("dbtool --help"));
  }
}

// A large demo shows how far it is on standard error when that is a
// terminal (a pseudo-terminal here); elsewhere it stays quiet, as the other
// tests check.
TEST_F(DbToolTest, DemoShowsItsProgressOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tool = DbTool(), url = Url(), out = (dir_ / "stdout.txt").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 2);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl(tool.c_str(), tool.c_str(), "demo", url.c_str(), "--rows", "40000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::string terminal;
  char buf[4096];
  for (;;) {  // until the child's end closes the terminal (EIO)
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) terminal.append(buf, static_cast<size_t>(n));
    else if (!(n < 0 && errno == EINTR)) break;
  }
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << terminal;
  EXPECT_THAT(terminal, HasSubstr("\rFilling Estproma: 1024 of 40000 rows (2%)"));
  EXPECT_THAT(terminal, HasSubstr("\rFilling PrecoCli: 120000 of 120000 rows (100%)"));
  EXPECT_THAT(terminal, HasSubstr("\r\033[K")) << "cleared before the table's line";
  EXPECT_THAT(ReadFile(out), HasSubstr("Estproma  40000 rows\n"));
}

}  // namespace
