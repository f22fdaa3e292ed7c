// The program as a script runs it: build/bin/quendra on a temporary
// database, its exit status, standard output and standard error. The pass
// itself runs on every engine; the options, the window systems and the
// checks of declared types on SQLite.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/resave/resave_fixture.h"

namespace {

using resave_test::Database;
using resave_test::ProcessResult;
using resave_test::TempDir;

// The command between the backticks after `intro` in `text`, "" when none.
std::string CommandAfter(const std::string& text, const std::string& intro) {
  const size_t at = text.find(intro + "`");
  if (at == std::string::npos) return "";
  const size_t begin = at + intro.size() + 1, end = text.find('`', begin);
  return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

class QuendraProgramTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/velmor.db";
  Database sql{path};
  std::map<std::string, std::string> env{{"DBALIAS_VELMOR", "sqlite:" + path}, {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"NO_COLOR", "1"}};

  void Tables() {
    sql.CreateEstproma();
    sql.CreatePrecoCli();
    sql.InsertEstproma(1, 1, 2.345);
    sql.InsertEstproma(1, 2, 2.3449);
    sql.InsertEstproma(1, 3, std::nullopt);
    sql.InsertPrecoCli(1, 1, 1, 1, 0.005);
  }
  ProcessResult Quendra(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), resave_test::BinDir() + "/quendra");
    return resave_test::Run(args, env, input);
  }
  std::vector<std::vector<std::string>> Prices() {
    auto rows = sql.Rows("SELECT Lista1 FROM Estproma ORDER BY Filial, Cod_Reduz");
    auto more = sql.Rows("SELECT Preco FROM PrecoCli");
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  }
  static std::vector<std::vector<std::string>> Resaved() { return {{"2.35"}, {"2.34"}, {"NULL"}, {"0.01"}}; }
};

// The preview rounds nothing in the database and shows what a pass would
// change; the pass after it changes just that. Undo puts the prices back.
TEST_F(QuendraProgramTest, DryRunChangesNothingAndUndoPutsThePricesBack) {
  Tables();
  const auto before = Prices();
  const auto preview = Quendra({"--platform", "headless", "--press", "OK", "--dry-run"});
  EXPECT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_NE(preview.out.find("nothing was changed"), std::string::npos) << preview.out;
  EXPECT_EQ(Prices(), before);
  const auto real = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(real.exitCode, 0) << real.err;
  EXPECT_EQ(preview.out.substr(preview.out.find('\n')), real.out.substr(real.out.find('\n')));
  EXPECT_EQ(Prices(), Resaved());
  const auto undo = resave_test::Run({resave_test::BinDir() + "/dbtool", "undo", "sqlite:" + path, "1"}, env);
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_EQ(Prices(), before);
}

// The commands a message prints survive a shell: a database whose path
// holds a space, a quote and an & (which would send an unquoted command to
// the background) is undone by the command the stop message prints.
TEST_F(QuendraProgramTest, TheCommandsAMessagePrintsArePastedIntoAShellAsTheyAre) {
  const std::string odd = dir.path() + "/loja 1/it's&co.db";
  ASSERT_EQ(resave_test::Run({"/bin/mkdir", "-p", dir.path() + "/loja 1"}, env).exitCode, 0);
  Database db(odd);
  db.CreateEstproma();
  db.InsertEstproma(1, 1, 2.345);
  env["DBALIAS_VELMOR"] = "sqlite:" + odd;
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string undo = CommandAfter(r.err, "undo it with ");
  EXPECT_NE(undo.find("'\\''"), std::string::npos) << "the quote is quoted: " << undo;
  auto shellEnv = env;
  shellEnv["PATH"] = resave_test::BinDir() + ":/usr/bin:/bin";
  const auto u = resave_test::Run({"/bin/sh", "-c", undo}, shellEnv);
  EXPECT_EQ(u.exitCode, 0) << undo << "\n" << u.out << u.err;
  EXPECT_EQ(db.Rows("SELECT Lista1 FROM Estproma"), (std::vector<std::vector<std::string>>{{"2.345"}}));
}

// A price column whose declared type cannot hold a price: the pass stops at
// the first record with a message naming table, field, declared type and
// record, every stored value is as it was, and a database in rollback-journal
// mode is left in it (the switch to WAL waits for a first write).
TEST_F(QuendraProgramTest, APriceColumnThatCannotHoldPricesStopsThePassBeforeAnyWrite) {
  const char* types[] = {"BOOLEAN", "DATE", "INTEGER", "SMALLINT", "BLOB", "TEXT"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    sql.Exec("DROP TABLE IF EXISTS Estproma; DROP TABLE IF EXISTS PrecoCli");
    sql.Exec(std::string("CREATE TABLE Estproma (Filial INTEGER, Cod_Reduz INTEGER, Lista1 ") + type +
             ", PRIMARY KEY (Filial, Cod_Reduz))");
    sql.CreatePrecoCli();
    sql.InsertEstproma(1, 42, 7.6197);
    sql.InsertEstproma(1, 43, 2.345);
    sql.InsertPrecoCli(1, 1, 1, 1, 0.005);
    const auto before = sql.Rows("SELECT typeof(Lista1), Lista1 FROM Estproma UNION ALL "
                                 "SELECT typeof(Preco), Preco FROM PrecoCli");
    const auto r = Quendra({"--platform", "headless", "--press", "OK"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const char* part : {"ield Lista1 of table Estproma (record Filial=1, Cod_Reduz=42)", "declared ", type})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    EXPECT_EQ(sql.Rows("SELECT typeof(Lista1), Lista1 FROM Estproma UNION ALL "
                       "SELECT typeof(Preco), Preco FROM PrecoCli"),
              before);
    EXPECT_EQ(sql.Rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"delete"}}));
  }
  // A whole number is a price an INTEGER column holds: that pass runs.
  sql.Exec("UPDATE Estproma SET Lista1 = 7");
  sql.Exec("UPDATE PrecoCli SET Preco = 0.005");
  sql.Exec("DROP TABLE Estproma");
  sql.Exec("CREATE TABLE Estproma (Filial INTEGER, Cod_Reduz INTEGER, Lista1 INTEGER, PRIMARY KEY (Filial, Cod_Reduz))");
  sql.InsertEstproma(1, 42, 7);
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sql.Rows("SELECT typeof(Lista1), Lista1 FROM Estproma UNION ALL SELECT typeof(Preco), Preco FROM PrecoCli"),
            (std::vector<std::vector<std::string>>{{"integer", "7"}, {"real", "0.01"}}));
  EXPECT_EQ(sql.Rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}))
      << "the first write switches the database to WAL";
}

TEST_F(QuendraProgramTest, UsageErrorsExitTwoAndTouchNothing) {
  Tables();
  const auto before = Prices();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--platform", "headless", "--press", "Cancelar"}, "quendra: --press Cancelar: Form1 has no button"},
      {{"--colour"}, "--colour"},
      {{"--platform", "windows"}, "windows"},
      {{"--platform", "qt"}, "needs a display"},
      {{"extra"}, "extra"},
  };
  for (const Case& c : cases) {
    const auto r = Quendra(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Prices(), before);
}

TEST_F(QuendraProgramTest, ADisplayThatCannotBeOpenedIsAClearErrorNotACrash) {
  Tables();
  env["DISPLAY"] = ":987654";
  env["QT_QPA_PLATFORM"] = "xcb";
  const auto r = Quendra({"--press", "OK"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("quendra: the Qt window system cannot start on this display"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--platform tty"), std::string::npos);
  EXPECT_EQ(Prices()[0][0], "2.345");
}

TEST_F(QuendraProgramTest, HelpAndVersionOnStandardOutput) {
  const auto help = Quendra({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--platform"), std::string::npos);
  EXPECT_NE(help.out.find("--press CAPTION"), std::string::npos);
  EXPECT_EQ(help.err, "");
  // What it does, what it reads, and the aliases files as they are here.
  env["XDG_CONFIG_HOME"] = dir.path() + "/cfg";
  env["DBALIASES"] = dir.path() + "/mine.conf";
  const auto more = Quendra({"--help"});
  for (const std::string& text : {std::string("rewrites every list price"), std::string("two decimals"),
                                  std::string("VELMOR"), std::string("DBALIAS_VELMOR"), dir.path() + "/mine.conf",
                                  dir.path() + "/cfg/dbaliases.conf", std::string("/etc/dbaliases.conf"),
                                  std::string("DRIVE_C"), std::string("NO_COLOR")})
    EXPECT_NE(more.out.find(text), std::string::npos) << text << "\n" << more.out;
  const auto version = Quendra({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("quendra ", 0), 0u) << version.out;
}

TEST_F(QuendraProgramTest, TheTerminalFrontEndTakesEnterOnTheFocusedButton) {
  Tables();
  const auto r = Quendra({"--platform", "tty"}, "\r");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Regrava preços com 2 casas decimais"), std::string::npos);
  EXPECT_NE(r.out.find("[ OK ]"), std::string::npos);
  EXPECT_EQ(Prices(), Resaved());
  // Escape closes the window before OK.
  Database other(dir.path() + "/other.db");
  other.CreateEstproma();
  other.InsertEstproma(1, 1, 2.345);
  env["DBALIAS_VELMOR"] = "sqlite:" + dir.path() + "/other.db";
  const auto escaped = Quendra({"--platform", "tty"}, "\033");
  EXPECT_EQ(escaped.exitCode, 0) << escaped.err;
  EXPECT_EQ(other.Rows("SELECT Lista1 FROM Estproma"), (std::vector<std::vector<std::string>>{{"2.345"}}));
}

// A terminal has no window to minimise: the option is not taken silently.
TEST_F(QuendraProgramTest, WindowStateOnTheTerminalSaysItHasNoEffect) {
  Tables();
  const auto r = Quendra({"--platform", "tty", "--window-state", "minimized"}, "\033");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("quendra: --window-state minimized has no effect on the tty window system"),
            std::string::npos) << r.err;
  EXPECT_EQ(Quendra({"--platform", "headless", "--window-state", "minimized"}).err, "") << "headless has no window";
}

// The pass on every engine, the program reaching the database through the
// alias's URL.
class QuendraEngineTest : public ::testing::TestWithParam<std::shared_ptr<db::testing::EngineFixture>> {
 protected:
  TempDir dir;
  std::string url;
  std::unique_ptr<resave_test::Tables> tables;
  std::map<std::string, std::string> env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""},
                                         {"NO_COLOR", "1"}};

  void SetUp() override {
    if (const std::string why = GetParam()->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url = GetParam()->NewDatabase(dir.path());
    env["DBALIAS_VELMOR"] = url;
    tables = std::make_unique<resave_test::Tables>(url);
  }
  void Tables() {
    tables->CreateEstproma();
    tables->CreatePrecoCli();
    tables->InsertEstproma(1, 1, 2.345);
    tables->InsertEstproma(1, 2, 2.3449);
    tables->InsertEstproma(1, 3, std::nullopt);
    tables->InsertPrecoCli(1, 1, 1, 1, 0.005);
  }
  ProcessResult Quendra(std::vector<std::string> args) {
    args.insert(args.begin(), resave_test::BinDir() + "/quendra");
    return resave_test::Run(args, env);
  }
  // Every price, list prices first, in key order; text fails the test.
  std::vector<std::optional<double>> Prices() {
    std::vector<std::optional<double>> out;
    for (const auto& p : tables->Lista1()) out.push_back(p.number);
    for (const auto& p : tables->Preco()) out.push_back(p.number);
    return out;
  }
  static std::vector<std::optional<double>> Resaved() { return {2.35, 2.34, std::nullopt, 0.01}; }
  bool Journaled() { return db::engine::Connect(url)->Journal() != nullptr; }
};

// Whether `text` holds `part`, without regard to case: PostgreSQL spells the
// names of tables and fields in lower case.
bool Holds(const std::string& text, const std::string& part) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

TEST_P(QuendraEngineTest, PressOkResavesAndExitsZero) {
  Tables();
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The summary: per table, rows read and changed, the largest change.
  EXPECT_NE(r.out.find("finished on " + url), std::string::npos) << r.out;
  EXPECT_TRUE(Holds(r.out, "Estproma             3             2                 0  Filial=1, Cod_Reduz=1: Lista1 "
                           "2.3450 -> 2.3500"))
      << r.out;
  EXPECT_EQ(Prices(), Resaved());
}

TEST_P(QuendraEngineTest, WithoutInputTheWindowClosesAndNothingIsTouched) {
  Tables();
  const auto before = Prices();
  // Standard input is a pipe here, so headless is also the default.
  for (const auto& args : {std::vector<std::string>{"--platform", "headless"}, std::vector<std::string>{}}) {
    const auto r = Quendra(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Prices(), before);
}

TEST_P(QuendraEngineTest, AFailureIsAMessageOnStandardErrorAndExitOne) {
  tables->CreatePrecoCli();
  tables->InsertPrecoCli(1, 1, 1, 1, 0.005);
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Holds(r.err, "Estproma")) << r.err;
  EXPECT_EQ(r.err.rfind("quendra: ", 0), 0u) << "named like a usage error: " << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  const auto prices = tables->Preco();
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_EQ(prices[0].number, 0.005);
}

// A preview writes nothing, so it runs on a database open read-only; a real
// pass there fails at its first edit with a message that names the table
// (not the component) and why the database is read-only.
TEST_P(QuendraEngineTest, APreviewRunsOnADatabaseOpenReadOnly) {
  Tables();
  const auto before = Prices();
  env["DBALIAS_VELMOR"] = url + (url.find('?') == std::string::npos ? "?" : "&") + "mode=ro";
  const auto preview = Quendra({"--platform", "headless", "--press", "OK", "--dry-run"});
  EXPECT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_NE(preview.out.find("nothing was changed"), std::string::npos) << preview.out;
  EXPECT_TRUE(Holds(preview.out, "Filial=1, Cod_Reduz=1: Lista1 2.3450 -> 2.3500")) << preview.out;
  const auto real = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(real.exitCode, 1);
  EXPECT_TRUE(Holds(real.err, "Cannot modify table Estproma: the database ")) << real.err;
  EXPECT_NE(real.err.find("is open read-only (its URL says ?mode=ro)"), std::string::npos) << real.err;
  EXPECT_EQ(real.err.find("Table1"), std::string::npos) << real.err;
  EXPECT_EQ(Prices(), before);
}

// A run that only failed to open a table leaves the database's folder as it
// found it: the lock file and the like go with the program.
TEST_P(QuendraEngineTest, ARunThatFailedToOpenATableLeavesNoFileBehind) {
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      names.insert(e.path().string());
    return names;
  };
  const auto before = files();
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Holds(r.err, "Estproma")) << r.err;
  EXPECT_EQ(files(), before);
}

// A pass that fails part-way (the second table is missing) keeps its own
// message as the first sentence and says in a second one where it stopped,
// what it left and how to complete or undo it; the undo command, pasted into
// a shell as it is printed, puts the prices back.
TEST_P(QuendraEngineTest, AFailurePartWaySaysWhatThePassLeft) {
  tables->CreateEstproma();
  tables->InsertEstproma(1, 1, 2.345);
  tables->InsertEstproma(1, 2, 2.3449);
  auto listPrices = [&] {
    std::vector<std::optional<double>> out;
    for (const auto& p : tables->Lista1()) out.push_back(p.number);
    return out;
  };
  const auto before = listPrices();
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 1);
  const size_t second = r.err.find(". The pass stopped at ");
  ASSERT_NE(second, std::string::npos) << r.err;
  EXPECT_TRUE(Holds(r.err.substr(0, second), "PrecoCli")) << "the failure's own message first: " << r.err;
  EXPECT_NE(listPrices(), before) << "Estproma was re-saved";
  if (!Journaled()) {
    EXPECT_NE(r.err.find("the pass is not journaled"), std::string::npos) << r.err;
    return;
  }
  EXPECT_NE(r.err.find("committed and journaled (pass 1); run quendra again to complete the pass"), std::string::npos)
      << r.err;
  const std::string undo = CommandAfter(r.err, "undo it with ");
  ASSERT_NE(undo, "") << r.err;
  auto shellEnv = env;
  shellEnv["PATH"] = resave_test::BinDir() + ":/usr/bin:/bin";
  const auto u = resave_test::Run({"/bin/sh", "-c", undo}, shellEnv);
  EXPECT_EQ(u.exitCode, 0) << undo << "\n" << u.out << u.err;
  EXPECT_EQ(listPrices(), before);
}

TEST_P(QuendraEngineTest, ALockedRecordFailsEachPressUntilItIsReleased) {
  Tables();
  {
    resave_test::LockHolder holder(url, "Estproma", {1, 2});
    const auto r = Quendra({"--platform", "headless", "--press", "OK", "--press", "OK"});
    EXPECT_EQ(r.exitCode, 1);
    size_t count = 0;
    for (size_t at = r.err.find("Record locked by another user"); at != std::string::npos;
         at = r.err.find("Record locked by another user", at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << r.err;
    EXPECT_TRUE(Holds(r.err, "Estproma")) << r.err;
    EXPECT_EQ(tables->Lista1Of(1, 2).number, 2.3449);
  }
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (Journaled())
    EXPECT_NE(r.out.find("completes the pass an earlier run stopped"), std::string::npos) << r.out;
  else
    EXPECT_NE(r.out.find("(not journaled)"), std::string::npos) << r.out;
  EXPECT_EQ(Prices(), Resaved());
}

// A row that another program wrote after the stopped run re-saved it is
// re-saved again by the run that completes the pass: every price ends as a
// full pass leaves it.
TEST_P(QuendraEngineTest, TheRunThatCompletesAPassResavesARowChangedSinceTheStop) {
  Tables();
  {
    resave_test::LockHolder holder(url, "Estproma", {1, 2});
    EXPECT_EQ(Quendra({"--platform", "headless", "--press", "OK"}).exitCode, 1);
  }
  ASSERT_EQ(tables->Lista1Of(1, 1).number, 2.35) << "the stopped run re-saved the first row";
  tables->Update("Estproma", {int64_t{1}, int64_t{1}}, "Lista1", 7.1234);
  const auto r = Quendra({"--platform", "headless", "--press", "OK"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Prices(), (std::vector<std::optional<double>>{7.12, 2.34, std::nullopt, 0.01})) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, QuendraEngineTest, ::testing::ValuesIn(test_support::ToolEngines()),
                         test_support::EngineName());

}  // namespace
