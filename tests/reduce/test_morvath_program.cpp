// The program as a script runs it: build/bin/morvath on a temporary
// database, its exit status and standard error; a record lock held by a
// real second process; and the demo database of dbtool, reduced and then
// re-saved by the other tool, as the main job runs them.
#include <gtest/gtest.h>


#include "tests/reduce/reduce_fixture.h"

namespace {

using reduce_test::Contents;
using reduce_test::ProcessResult;

class MorvathProgramTest : public ::testing::Test {
 public:
  // Product 10 (two branch-1 prices) comes first, then 30 (one).
  static Contents Small() {
    Contents c;
    c.aliqBase = {{1, 10, "1"}, {1, 20, "2"}, {1, 30, "1"}};
    c.estproma = {{{1, 10}, 123450}, {{1, 20}, 10000}, {{1, 30}, 44440}};
    c.precoCli = {{{1, 1, 10, 1}, 50000}, {{1, 2, 10, 1}, 77770}, {{1, 1, 20, 1}, 60000}, {{1, 1, 30, 1}, 33330}};
    return c;
  }

 protected:
  reduce_test::TempDir dir;
  std::string path = dir.path() + "/velmor.db";
  std::string url = "sqlite:" + path;
  reduce_test::Database sql{path};
  std::map<std::string, std::string> env{{"DBALIAS_VELMOR", url}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                         {"QT_QPA_PLATFORM", ""},
                                         {"NO_COLOR", "1"}};

  ProcessResult Program(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), reduce_test::BinDir() + "/" + name);
    return reduce_test::Run(args, env);
  }
  ProcessResult Morvath(std::vector<std::string> args) { return Program("morvath", std::move(args)); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// A customer price column whose declared type cannot hold a price: the
// pass stops at the first price, naming table, field, declared type and
// record, and leaves every table as it was, in rollback-journal mode.
TEST_F(MorvathProgramTest, APriceColumnThatCannotHoldPricesStopsThePassBeforeAnyWrite) {
  for (const char* type : {"BOOLEAN", "TEXT"}) {
    SCOPED_TRACE(type);
    sql.Exec("DROP TABLE IF EXISTS AliqBase; DROP TABLE IF EXISTS Estproma; DROP TABLE IF EXISTS PrecoCli");
    sql.CreateTables();
    sql.Insert(Small());
    sql.Exec(std::string("CREATE TABLE Copy (Filial INTEGER NOT NULL, Cod_Clifor INTEGER NOT NULL, "
                         "Cod_Reduz INTEGER NOT NULL, Formula INTEGER NOT NULL, Preco ") +
             type + ", PRIMARY KEY (Filial, Cod_Clifor, Cod_Reduz, Formula)); INSERT INTO Copy SELECT * FROM "
                    "PrecoCli; DROP TABLE PrecoCli; ALTER TABLE Copy RENAME TO PrecoCli");
    const std::string all = "SELECT 'p', typeof(Preco), Preco FROM PrecoCli UNION ALL "
                            "SELECT 'e', typeof(Lista1), Lista1 FROM Estproma";
    const auto before = sql.Rows(all);
    const auto r = Morvath({"--platform", "headless", "--press", "OK"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const std::string& part : {std::string("ield Preco of table PrecoCli (record Filial=1, Cod_Clifor=1, "
                                               "Cod_Reduz=10, Formula=1)"),
                                   std::string("declared ") + type})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    EXPECT_EQ(sql.Rows(all), before);
    EXPECT_EQ(sql.Rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"delete"}}));
  }
}

TEST_F(MorvathProgramTest, HelpSaysWhatItDoesAndWhereTheDatabaseIsFound) {
  env["XDG_CONFIG_HOME"] = "/home/someone/.cfg";
  const auto help = Morvath({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* text : {"lowers by 5 per cent", "PrecoCli.Preco", "VELMOR", "DBALIAS_VELMOR", "DBALIASES",
                           "/home/someone/.cfg/dbaliases.conf", "/etc/dbaliases.conf", "NO_COLOR", "Exit status"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  EXPECT_EQ(help.out.find("DRIVE_C"), std::string::npos) << "morvath reads no drive path";
}

TEST_F(MorvathProgramTest, UsageErrorsExitTwoAndTouchNothing) {
  sql.CreateTables();
  sql.Insert(Small());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--platform", "headless", "--press", "Cancelar"}, "Cancelar"},
      {{"--platform", "windows"}, "windows"},
      {{"extra"}, "extra"},
  };
  for (const Case& c : cases) {
    const auto r = Morvath(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(sql.Read(), Small());
}

// The main job on the demo database: the reduction does what the model says
// and leaves prices with up to four decimals, and the re-save brings every
// price back to two.
TEST_F(MorvathProgramTest, TheDemoDatabaseReducedThenResaved) {
  const std::string demo = dir.path() + "/demo.db";
  env["DBALIAS_VELMOR"] = "sqlite:" + demo;
  const auto made = Program("dbtool", {"demo", "sqlite:" + demo, "--rows", "600"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  reduce_test::Database demoSql(demo);
  const Contents before = demoSql.Read();
  ASSERT_FALSE(before.aliqBase.empty());
  const auto reduced = Morvath({"--platform", "headless", "--press", "OK"});
  ASSERT_EQ(reduced.exitCode, 0) << reduced.err;
  const Contents after = demoSql.Read();
  EXPECT_EQ(after, reduce_test::AfterPass(before));
  size_t lowered = 0, beyondCents = 0;
  for (const auto& [key, price] : after.precoCli) {
    lowered += price != before.precoCli.at(key);
    beyondCents += price && *price % 100 != 0;
  }
  EXPECT_GT(lowered, 100u) << "the demo gives the reduction work to do";
  EXPECT_GT(beyondCents, 0u);

  const auto resaved = Program("quendra", {"--platform", "headless", "--press", "OK"});
  ASSERT_EQ(resaved.exitCode, 0) << resaved.err;
  size_t unrounded = 0;
  for (const auto& [key, price] : demoSql.Read().precoCli) unrounded += price && *price % 100 != 0;
  EXPECT_EQ(unrounded, 0u);
}

// The pass on every engine, the program reaching the database through the
// alias's URL.
class MorvathEngineTest : public ::testing::TestWithParam<std::shared_ptr<db::testing::EngineFixture>> {
 protected:
  reduce_test::TempDir dir;
  std::string url;
  std::unique_ptr<reduce_test::Tables> tables;
  std::map<std::string, std::string> env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""},
                                         {"NO_COLOR", "1"}};

  void SetUp() override {
    if (const std::string why = GetParam()->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url = GetParam()->NewDatabase(dir.path());
    env["DBALIAS_VELMOR"] = url;
    tables = std::make_unique<reduce_test::Tables>(url);
  }
  static Contents Small() { return MorvathProgramTest::Small(); }
  ProcessResult Morvath(std::vector<std::string> args) {
    args.insert(args.begin(), reduce_test::BinDir() + "/morvath");
    return reduce_test::Run(args, env);
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  bool Journaled() { return db::engine::Connect(url)->Journal() != nullptr; }
  static std::string Lower(std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }
  // PostgreSQL spells the names of tables and fields in lower case; the
  // other engines as the tables were made.
  bool Same(const std::string& got, const std::string& want) {
    return GetParam()->Name() == "Postgres" ? Lower(got) == Lower(want) : got == want;
  }
  static bool Holds(const std::string& text, const std::string& part) {
    return Lower(text).find(Lower(part)) != std::string::npos;
  }
};

TEST_P(MorvathEngineTest, PressOkLowersThePricesAndExitsZero) {
  tables->CreateTables();
  tables->Insert(Small());
  const auto r = Morvath({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Same(r.out.substr(r.out.find('\n') + 1),
            "  table        rows read  rows changed    more than once  largest change\n"
            "  AliqBase             3             0                 0\n"
            "  PrecoCli             5             3                 0  Filial=1, Cod_Clifor=2, Cod_Reduz=10, "
            "Formula=1: Preco 7.7770 -> 7.3882\n"
            "  Estproma             3             2                 0  Filial=1, Cod_Reduz=10: Lista1 12.3450 -> "
            "11.7278\n"))
      << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            Journaled() ? "morvath: pass 1 finished on " + url : "morvath: pass finished on " + url + " (not journaled)");
  EXPECT_EQ(tables->Read(), reduce_test::AfterPass(Small()));
  EXPECT_EQ(tables->Preco(1, 1, 10, 1), 47500);
  EXPECT_EQ(tables->Preco(1, 2, 10, 1), 73882);
}

TEST_P(MorvathEngineTest, WithoutInputTheWindowClosesAndNothingIsTouched) {
  tables->CreateTables();
  tables->Insert(Small());
  // Standard input is no terminal and there is no display: headless is also
  // the default.
  for (const auto& args : {std::vector<std::string>{"--platform", "headless"}, std::vector<std::string>{}}) {
    const auto r = Morvath(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(tables->Read(), Small());
}

TEST_P(MorvathEngineTest, AFailureIsAMessageOnStandardErrorAndExitOne) {
  tables->CreateEstproma();
  tables->CreatePrecoCli();
  Contents c = Small();
  c.aliqBase.clear();
  tables->Insert(c);
  const auto before = tables->Snapshot("PrecoCli");
  const auto r = Morvath({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Holds(r.err, "ALIQBASE")) << r.err;
  EXPECT_EQ(r.err.rfind("morvath: ", 0), 0u) << "named like a usage error: " << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(tables->Snapshot("PrecoCli"), before);
}

// Each press, and each new run, completes the pass that stopped instead of
// repeating it: with the lock still held, product 10 is lowered once however
// often OK is pressed, and the pass stops at 30 each time; once the lock is
// gone a run completes it, and every price ends as one uninterrupted pass
// leaves it. A further run is a new pass.
TEST_P(MorvathEngineTest, ALockedRowStopsEachPressAndTheNextRunCompletesThePass) {
  if (!Journaled()) GTEST_SKIP() << "no pass journal on this engine yet";
  tables->CreateTables();
  tables->Insert(Small());
  Contents expected = Small();
  {
    reduce_test::LockHolder holder(url, "PrecoCli", {1, 1, 30, 1});
    for (int run = 0; run < 2; ++run) {
      const auto r = Morvath({"--platform", "headless", "--press", "OK", "--press", "OK"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(Count(r.err, "Record locked by another user"), 2u) << r.err;
      EXPECT_TRUE(Holds(r.err, "PrecoCli")) << r.err;
    }
    expected.aliqBase.resize(1);
    expected = reduce_test::AfterPass(expected);
    expected.aliqBase = Small().aliqBase;
    EXPECT_EQ(tables->Read(), expected) << "product 10 lowered once";
  }
  auto r = Morvath({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("completes the pass"), std::string::npos) << r.out;
  EXPECT_EQ(tables->Read(), reduce_test::AfterPass(Small()));
  r = Morvath({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("completes the pass"), std::string::npos) << r.out;
  EXPECT_EQ(tables->Read(), reduce_test::AfterPass(reduce_test::AfterPass(Small()))) << "a new pass lowers again";
}

INSTANTIATE_TEST_SUITE_P(Engines, MorvathEngineTest, ::testing::ValuesIn(test_support::ToolEngines()),
                         test_support::EngineName());

}  // namespace
