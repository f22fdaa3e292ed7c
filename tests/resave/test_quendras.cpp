// The re-save form through the headless backend, on real databases of every
// engine (SQLite, Paradox, PostgreSQL):
// the pass (values, visiting order, progress, one save-changes call per
// table, the form closing), every failure with what it leaves behind and a
// second press that re-runs the pass, closing before OK, and a table of
// more than 65535 records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/db/session.h"
#include "resave/Quendras.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/resave/resave_fixture.h"

namespace {

// Every save-changes call the form makes, with what it was made on. The
// link step points the form's call here (-Wl,--wrap).
struct SaveCall {
  std::string table;
  bool active = false, eof = false;
  int32_t position = 0, max = 0;
};
std::vector<SaveCall> gSaves;

}  // namespace

extern "C" int __real__ZN2db11SaveChangesEPv(void* handle);
extern "C" int __wrap__ZN2db11SaveChangesEPv(void* handle) {
  SaveCall call;
  if (Form1) {
    call.table = Form1->Table1->TableName();
    call.active = Form1->Table1->Active();
    call.eof = call.active && Form1->Table1->Eof();
    call.position = Form1->ProgressBar1->Position();
    call.max = Form1->ProgressBar1->Max();
  }
  gSaves.push_back(call);
  return __real__ZN2db11SaveChangesEPv(handle);
}

namespace {

using db::testing::EngineFixture;
using resave_test::Stored;
using resave_test::TempDir;
using ui_test::ScopedApplication;

// A price expected in the table: a number, or NULL.
struct Price {
  std::optional<double> value;
  Price(double v) : value(v) {}  // NOLINT: reads as the table below
  Price(std::nullopt_t) {}       // NOLINT
};
constexpr std::nullopt_t NULL_PRICE = std::nullopt;

void ExpectPrices(const std::vector<Stored>& got, const std::vector<Price>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::string(what) + " row " + std::to_string(i + 1));
    EXPECT_TRUE(got[i].text.empty()) << got[i].text;
    if (!want[i].value) {
      EXPECT_TRUE(got[i].null());
    } else {
      ASSERT_TRUE(got[i].number);
      EXPECT_DOUBLE_EQ(*got[i].number, *want[i].value);
    }
  }
}

// The progress bar as the backend saw it: (max, position) at each change,
// and the key of the record the table stood on at each position.
struct Progress {
  int32_t max, position;
  friend bool operator==(const Progress&, const Progress&) = default;
};
std::ostream& operator<<(std::ostream& o, const Progress& p) {
  return o << "(" << p.max << "," << p.position << ")";
}

class QuendrasTest : public ::testing::TestWithParam<std::shared_ptr<EngineFixture>> {
 public:
  TempDir dir;
  std::string url;
  std::unique_ptr<resave_test::Tables> sql;
  // The same database through SQLite's own API, for the cases that need
  // what only SQL gives (a trigger, a renamed column); null on other engines.
  std::unique_ptr<resave_test::Database> raw;
  std::unique_ptr<ScopedApplication> scope;
  std::vector<Progress> progress;
  std::vector<std::vector<int64_t>> visited;  // keys, at each position > 0
  bool recordKeys = true;

  void SetUp() override {
    if (const std::string why = GetParam()->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url = GetParam()->NewDatabase(dir.path());
    sql = std::make_unique<resave_test::Tables>(url);
    if (url.rfind("sqlite:", 0) == 0) raw = std::make_unique<resave_test::Database>(url.substr(7));
    db::CloseAll();
    db::SetAlias("VELMOR", url);
    gSaves.clear();
  }

  bool Sql(const std::string& sqlite, const std::string& postgres) { return sql->Sql(sqlite, postgres); }

  void TearDown() override {
    scope.reset();
    Form1 = nullptr;
    db::CloseAll();
  }

  // The standard tables: 8 list prices and 3 customer prices, inserted out
  // of key order.
  void StandardTables(std::optional<double> lista12 = 2.3449) {
    sql->CreateEstproma();
    sql->CreatePrecoCli();
    StandardEstpromaRows(lista12);
    StandardPrecoCliRows();
  }
  void StandardEstpromaRows(std::optional<double> lista12 = 2.3449) {
    sql->InsertEstproma(2, 1, 1.23);
    sql->InsertEstproma(1, 2, lista12);
    sql->InsertEstproma(1, 1, 2.345);
    sql->InsertEstproma(1, 3, std::nullopt);
    sql->InsertEstproma(1, 4, 9.995);
    sql->InsertEstproma(1, 5, -2.346);
    sql->InsertEstproma(1, 6, 2.34496);
    sql->InsertEstproma(1, 7, 0.005);
  }
  void StandardPrecoCliRows() {
    sql->InsertPrecoCli(1, 2, 1, 1, 5.555);
    sql->InsertPrecoCli(1, 1, 2, 1, 1.23);
    sql->InsertPrecoCli(1, 1, 1, 2, std::nullopt);
  }
  // What a pass makes of them, in key order.
  std::vector<Price> StandardLista1(double lista12 = 2.34) {
    return {2.35, lista12, NULL_PRICE, 10.00, -2.35, 2.35, 0.01, 1.23};
  }
  std::vector<Price> StandardPreco() { return {NULL_PRICE, 1.23, 5.56}; }

  void Start() {
    scope = std::make_unique<ScopedApplication>();
    db::RegisterDataClasses();
    scope->headless().SetProgressObserver([this](ui::TProgressBar& bar) {
      progress.push_back({bar.Max(), bar.Position()});
      if (!recordKeys || bar.Position() == 0 || !Form1->Table1->Active()) return;
      std::vector<int64_t> key;
      const bool precoCli = Form1->Table1->TableName() == "PrecoCli";
      for (const char* f : precoCli ? std::vector<const char*>{"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"}
                                    : std::vector<const char*>{"Filial", "Cod_Reduz"})
        key.push_back(Form1->Table1->FieldByName(f).AsInteger());
      visited.push_back(key);
    });
    scope->app().CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
  }
  ui::TApplication& app() { return scope->app(); }
  // The prices in key order, read on SQLite through SQLite's own API as
  // before, elsewhere through a connection of the test's own.
  std::vector<Stored> Lista1() { return raw ? raw->Lista1() : sql->Lista1(); }
  std::vector<Stored> Preco() { return raw ? raw->Preco() : sql->Preco(); }
  Stored Lista1Of(int codReduz) {
    if (raw)   // reads text where a number should be, which the engine would refuse
      return raw->Column("SELECT Lista1 FROM Estproma WHERE Filial = 1 AND Cod_Reduz = " + std::to_string(codReduz))
          .at(0);
    return sql->Lista1Of(1, codReduz);
  }
  const std::vector<std::string>& Messages() { return scope->headless().Messages(); }
};

TEST_P(QuendrasTest, TheFormIsBuiltAsDesigned) {
  StandardTables();
  Start();
  EXPECT_EQ(Form1->Caption(), "Regrava preços com 2 casas decimais");
  EXPECT_EQ(Form1->Left(), 157);
  EXPECT_EQ(Form1->Top(), 129);
  EXPECT_EQ(Form1->Width(), 544);
  EXPECT_EQ(Form1->Height(), 375);
  EXPECT_EQ(Form1->Position(), ui::TPosition::poDesigned);
  EXPECT_EQ(Form1->Font().Height, -13);
  EXPECT_EQ(Form1->Button1->Caption(), "OK");
  EXPECT_EQ(Form1->Button1->TabOrder(), 0);
  EXPECT_EQ((std::array{Form1->Button1->Left(), Form1->Button1->Top(), Form1->Button1->Width(),
                        Form1->Button1->Height()}),
            (std::array{448, 312, 75, 25}));
  auto* bar = Form1->ProgressBar1;
  EXPECT_EQ((std::array{bar->Left(), bar->Top(), bar->Width(), bar->Height()}), (std::array{2, 160, 529, 18}));
  EXPECT_EQ(bar->Min(), 0);
  EXPECT_EQ(bar->Max(), 100);
  EXPECT_TRUE(bar->Smooth());
  EXPECT_EQ(bar->TabOrder(), 1);
  EXPECT_EQ(Form1->Table1->DatabaseName(), "VELMOR");
  EXPECT_EQ(Form1->Table1->TableName(), "");
  EXPECT_FALSE(Form1->Table1->Active());
  EXPECT_EQ(Form1->DataSource1->DataSet(), Form1->Table1);
  EXPECT_EQ(app().MainForm(), Form1);
  EXPECT_EQ(Form1->Owner(), &app());
}

TEST_P(QuendrasTest, ThePassRewritesEveryPriceInKeyOrderAndClosesTheForm) {
  StandardTables();
  Start();
  bool closedTable = false;
  int32_t finalPosition = -1;
  Form1->OnClose = [&](rtl::TObject*, ui::TCloseAction&) {
    closedTable = !Form1->Table1->Active();
    finalPosition = Form1->ProgressBar1->Position();
  };
  app().ScriptPress("OK");
  app().ScriptCall([] { ADD_FAILURE() << "the form did not close at the end of the pass"; });
  app().Run();

  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(Messages().empty());
  ExpectPrices(Lista1(), StandardLista1(), "Estproma");
  ExpectPrices(Preco(), StandardPreco(), "PrecoCli");
  const std::vector<Progress> expected = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7},
                                          {8, 8}, {8, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
  EXPECT_EQ(progress, expected) << "positions 1..count, and back to 0 between the tables";
  const std::vector<std::vector<int64_t>> order = {
      {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {2, 1},
      {1, 1, 1, 2}, {1, 1, 2, 1}, {1, 2, 1, 1}};
  EXPECT_EQ(visited, order) << "primary-key order";
  ASSERT_EQ(gSaves.size(), 2u) << "one save-changes call per table";
  EXPECT_EQ(gSaves[0].table, "Estproma");
  EXPECT_EQ(gSaves[1].table, "PrecoCli");
  for (const SaveCall& s : gSaves) {
    EXPECT_TRUE(s.active && s.eof) << s.table << ": after the last post, before closing";
    EXPECT_EQ(s.position, s.max);
  }
  EXPECT_TRUE(closedTable);
  EXPECT_EQ(finalPosition, 3) << "the bar is not set back to 0 at the end";
}

TEST_P(QuendrasTest, TheStatusLineCountsTheRowsOfEachTableAndEndsWithTheSummary) {
  StandardTables();
  Start();
  std::vector<std::string> statuses;
  scope->headless().SetStatusObserver([&](const std::string& line) { statuses.push_back(line); });
  app().ScriptPress("OK");
  testing::internal::CaptureStdout();
  app().Run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(app().ExitCode(), 0);
  auto shown = [&](const std::string& count, const std::string& table) {
    return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) {
      return s.rfind(count, 0) == 0 && s.size() >= table.size() && s.ends_with(", " + table);
    });
  };
  EXPECT_TRUE(shown("1 of 8 rows", "Estproma"));
  EXPECT_TRUE(shown("8 of 8 rows", "Estproma"));
  EXPECT_TRUE(shown("3 of 3 rows", "PrecoCli"));
  // The end: the summary's first line, and the whole summary as the note,
  // which is what standard output got.
  const std::string note = app().ClosingNote();
  EXPECT_EQ(out, note);
  EXPECT_NE(note.find("rows read"), std::string::npos) << note;
  EXPECT_EQ(app().Status(), note.substr(0, note.find('\n')));
  EXPECT_EQ(statuses.back(), app().Status());
  EXPECT_EQ(app().Status().rfind("quendra: pass ", 0), 0u) << app().Status();
}

TEST_P(QuendrasTest, EmptyTablesAreStillCommittedAndTheFormCloses) {
  sql->CreateEstproma();
  sql->CreatePrecoCli();
  Start();
  app().ScriptPress("OK");
  app().Run();
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_EQ(progress, (std::vector<Progress>{{0, 0}}));
  ASSERT_EQ(gSaves.size(), 2u);
  EXPECT_EQ(gSaves[0].table, "Estproma");
  EXPECT_EQ(gSaves[1].table, "PrecoCli");
}

TEST_P(QuendrasTest, ClosingBeforeOkTouchesNoTable) {
  StandardTables();
  const auto estproma = sql->AllRows("Estproma");
  const auto precoCli = sql->AllRows("PrecoCli");
  Start();
  bool opened = true;
  Form1->OnClose = [&](rtl::TObject*, ui::TCloseAction&) { opened = Form1->Table1->Active(); };
  app().Run();  // no input: the window is closed at once
  EXPECT_FALSE(opened);
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(gSaves.empty());
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(sql->AllRows("Estproma"), estproma);
  EXPECT_EQ(sql->AllRows("PrecoCli"), precoCli);
}

TEST_P(QuendrasTest, MoreThan65535RecordsFollowTheFullRange) {
  sql->CreateEstproma();
  sql->CreatePrecoCli();
  constexpr int kRows = 70000;
  std::vector<std::vector<db::Value>> rows;
  for (int64_t i = 1; i <= kRows; ++i) rows.push_back({int64_t{1}, i, static_cast<double>(i * 7) / 10000.0});
  sql->Insert("Estproma", {"Filial", "Cod_Reduz", "Lista1"}, rows);
  StandardPrecoCliRows();
  recordKeys = false;
  Start();
  app().ScriptPress("OK");
  app().Run();
  EXPECT_EQ(app().ExitCode(), 0);
  ASSERT_GE(progress.size(), static_cast<size_t>(kRows + 1));
  EXPECT_EQ(progress[0], (Progress{kRows, 0}));
  for (int i = 1; i <= kRows; ++i)
    if (progress[i] != (Progress{kRows, i})) {
      ADD_FAILURE() << "position " << i << " was " << progress[i];
      break;
    }
  // Each price i * 0.0007 becomes its count of hundredths rounded up from
  // a third decimal of 5 or more.
  const std::vector<Stored> prices = Lista1();
  ASSERT_EQ(prices.size(), static_cast<size_t>(kRows));
  int wrong = 0;
  for (int i = 1; i <= kRows; ++i) {
    const int64_t count = 7LL * i;
    const int64_t rounded = count / 100 * 100 + (count % 100 >= 50 ? 100 : 0);
    if (!prices[i - 1].number || *prices[i - 1].number != rounded / 10000.0) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// A failure of the pass: what breaks it, what the form and tables show
// right after, and what puts it right before OK is pressed again.
struct Failure {
  std::function<void(QuendrasTest&)> prepare;
  std::function<void(QuendrasTest&)> afterFailure;
  std::function<void(QuendrasTest&)> fix;
  std::vector<std::string> messageParts;
};

// Whether a message names `part`; PostgreSQL spells the tables' and fields'
// names in lower case.
bool Names(const std::string& message, const std::string& part) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  return lower(message).find(lower(part)) != std::string::npos;
}

class QuendrasFailureTest : public QuendrasTest {
 protected:
  // Runs press, checks, fix, press; the second press must finish the pass.
  void RunFailure(const Failure& f, const std::vector<Price>& finalLista1) {
    f.prepare(*this);
    Start();
    app().ScriptPress("OK");
    app().ScriptCall([&] {
      ASSERT_EQ(Messages().size(), 1u) << "one message box for the failure";
      for (const std::string& part : f.messageParts)
        EXPECT_TRUE(Names(Messages()[0], part)) << Messages()[0];
      EXPECT_TRUE(Form1->Visible()) << "the form stays open";
      f.afterFailure(*this);
      f.fix(*this);
      gSaves.clear();
    });
    app().ScriptPress("OK");
    app().ScriptCall([] { ADD_FAILURE() << "the second press did not finish the pass"; });
    app().Run();
    EXPECT_EQ(app().ExitCode(), 1) << "a message box was shown";
    EXPECT_EQ(Messages().size(), 1u);
    ExpectPrices(Lista1(), finalLista1, "Estproma");
    ExpectPrices(Preco(), StandardPreco(), "PrecoCli");
    ASSERT_EQ(gSaves.size(), 2u) << "the second press ran the whole pass";
    EXPECT_EQ(gSaves[0].table, "Estproma");
    EXPECT_EQ(gSaves[1].table, "PrecoCli");
  }
};

TEST_P(QuendrasFailureTest, EstpromaMissingChangesNothing) {
  RunFailure({[](QuendrasTest& t) {
                t.sql->CreatePrecoCli();
                t.StandardPrecoCliRows();
              },
              [](QuendrasTest& t) {
                EXPECT_FALSE(Form1->Table1->Active());
                EXPECT_EQ(Form1->ProgressBar1->Position(), 0);
                EXPECT_TRUE(gSaves.empty());
                ExpectPrices(t.Preco(), {NULL_PRICE, 1.23, 5.555}, "PrecoCli untouched");
              },
              [](QuendrasTest& t) {
                t.sql->CreateEstproma();
                t.StandardEstpromaRows();
              },
              {"Estproma"}},
             StandardLista1());
}

TEST_P(QuendrasFailureTest, PrecoCliMissingLeavesEstpromaResavedAndCommitted) {
  RunFailure({[](QuendrasTest& t) {
                t.sql->CreateEstproma();
                t.StandardEstpromaRows();
              },
              [](QuendrasTest& t) {
                EXPECT_FALSE(Form1->Table1->Active());
                EXPECT_EQ(Form1->ProgressBar1->Position(), 0);
                ASSERT_EQ(gSaves.size(), 1u);
                EXPECT_EQ(gSaves[0].table, "Estproma");
                ExpectPrices(t.Lista1(), t.StandardLista1(), "Estproma, seen by another connection");
              },
              [](QuendrasTest& t) {
                t.sql->CreatePrecoCli();
                t.StandardPrecoCliRows();
              },
              {"PrecoCli"}},
             StandardLista1());
}

TEST_P(QuendrasFailureTest, ARecordLockedByAnotherProcessStopsThePassThere) {
  std::unique_ptr<resave_test::LockHolder> holder;
  RunFailure({[&](QuendrasTest& t) {
                t.StandardTables();
                holder = std::make_unique<resave_test::LockHolder>(t.url, "Estproma", std::vector<int>{1, 2});
              },
              [](QuendrasTest& t) {
                EXPECT_TRUE(Form1->Table1->Active());
                EXPECT_EQ(Form1->Table1->State(), db::TDataSetState::dsBrowse);
                EXPECT_EQ(Form1->Table1->RecNo(), 2);
                EXPECT_EQ(Form1->ProgressBar1->Position(), 2);
                EXPECT_TRUE(gSaves.empty()) << "no save-changes call for this table";
                const auto prices = t.Lista1();
                ASSERT_TRUE(prices[0].number && prices[1].number);
                EXPECT_DOUBLE_EQ(*prices[0].number, 2.35) << "the record before it keeps its new value";
                EXPECT_DOUBLE_EQ(*prices[1].number, 2.3449);
              },
              [&](QuendrasTest&) { holder->Release(); },
              {"locked", "Estproma"}},
             StandardLista1());
}

// PrecoCli is made without Preco from the start, on every engine; the user
// then makes it anew with the field, and the next press runs the whole pass.
TEST_P(QuendrasFailureTest, AMissingFieldLeavesTheRecordInEditMode) {
  RunFailure({[](QuendrasTest& t) {
                t.sql->CreateEstproma();
                t.StandardEstpromaRows();
                t.sql->CreatePrecoCli("Valor");
                t.sql->Insert("PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Valor"},
                              {{int64_t{1}, int64_t{2}, int64_t{1}, int64_t{1}, 5.555},
                               {int64_t{1}, int64_t{1}, int64_t{2}, int64_t{1}, 1.23},
                               {int64_t{1}, int64_t{1}, int64_t{1}, int64_t{2}, db::Value{}}});
              },
              [](QuendrasTest&) {
                EXPECT_EQ(Form1->Table1->TableName(), "PrecoCli");
                EXPECT_EQ(Form1->Table1->State(), db::TDataSetState::dsEdit);
                EXPECT_EQ(Form1->Table1->RecNo(), 1);
                ASSERT_EQ(gSaves.size(), 1u);
                EXPECT_EQ(gSaves[0].table, "Estproma");
              },
              [](QuendrasTest& t) {
                Form1->Table1->Cancel();   // the user's own program lets go of the table first
                Form1->Table1->Close();
                db::CloseAll();
                db::engine::Connect(t.url)->DropTable("PrecoCli");
                t.sql->CreatePrecoCli();
                t.StandardPrecoCliRows();
              },
              {"Preco"}},
             StandardLista1());
}

TEST_P(QuendrasFailureTest, AnUnreadablePriceLeavesTheRecordInEditModeUnchanged) {
  if (!raw) GTEST_SKIP() << "a Paradox number field and a PostgreSQL numeric column cannot hold text";
  RunFailure({[](QuendrasTest& t) {
                t.StandardTables();
                t.raw->Exec("UPDATE Estproma SET Lista1 = 'abc' WHERE Filial = 1 AND Cod_Reduz = 2");
              },
              [](QuendrasTest& t) {
                EXPECT_EQ(Form1->Table1->State(), db::TDataSetState::dsEdit);
                EXPECT_EQ(Form1->Table1->RecNo(), 2);
                EXPECT_EQ(Form1->ProgressBar1->Position(), 2);
                EXPECT_TRUE(gSaves.empty());
                EXPECT_EQ(t.Lista1Of(2).text, "abc");
                EXPECT_DOUBLE_EQ(*t.Lista1Of(1).number, 2.35);
              },
              [](QuendrasTest& t) {
                t.raw->Exec("UPDATE Estproma SET Lista1 = 2.3449 WHERE Filial = 1 AND Cod_Reduz = 2");
              },
              {"abc"}},
             StandardLista1());
}

// A number field may hold what is no number: an infinity in an SQLite REAL
// (which stores NaN as NULL), NaN in a PostgreSQL numeric or a Paradox
// number field (written into its file as another program would). The price
// cannot be read as a currency value, and the record stays in edit mode
// unchanged.
TEST_P(QuendrasFailureTest, APriceThatIsNoNumberLeavesTheRecordInEditModeUnchanged) {
  RunFailure({[](QuendrasTest& t) {
                t.StandardTables();
                if (!t.Sql("UPDATE Estproma SET Lista1 = 9e999 WHERE Filial = 1 AND Cod_Reduz = 2",
                           "UPDATE estproma SET lista1 = 'NaN' WHERE filial = 1 AND cod_reduz = 2")) {
                  ASSERT_TRUE(t.GetParam()->Poke(t.url, "Estproma", "Cod_Reduz", 2, "Lista1", "'NaN'"));
                }
              },
              [](QuendrasTest& t) {
                EXPECT_EQ(Form1->Table1->State(), db::TDataSetState::dsEdit);
                EXPECT_EQ(Form1->Table1->RecNo(), 2);
                EXPECT_EQ(Form1->ProgressBar1->Position(), 2);
                EXPECT_TRUE(gSaves.empty());
                EXPECT_DOUBLE_EQ(*t.Lista1Of(1).number, 2.35);
              },
              [](QuendrasTest& t) {
                Form1->Table1->Cancel();   // lets go of the row, which the server holds locked
                if (!t.Sql("UPDATE Estproma SET Lista1 = 2.3449 WHERE Filial = 1 AND Cod_Reduz = 2",
                           "UPDATE estproma SET lista1 = 2.3449 WHERE filial = 1 AND cod_reduz = 2")) {
                  ASSERT_TRUE(t.GetParam()->Poke(t.url, "Estproma", "Cod_Reduz", 2, "Lista1", "2.3449"));
                }
              },
              {"Lista1"}},
             StandardLista1());
}

// On PostgreSQL the refusal is a deferred constraint trigger: it must refuse
// the post that breaks it, at that post, and cost none of the posts before.
// On Paradox the refusal is the table's .VAL maximum of 999.999.
TEST_P(QuendrasFailureTest, ARefusedPostKeepsTheValueThatWasNotPosted) {
  const bool sql = raw || url.rfind("postgresql:", 0) == 0;
  RunFailure({[sql](QuendrasTest& t) {
                t.StandardTables(999.999);
                if (!sql) {
                  ASSERT_TRUE(GetParam()->DeclareBounds(t.url, "Estproma", "Lista1", std::nullopt, 999.999));
                  return;
                }
                t.Sql("CREATE TRIGGER refuse BEFORE UPDATE ON Estproma WHEN NEW.Lista1 >= 1000 "
                      "BEGIN SELECT RAISE(ABORT, 'price too high'); END",
                      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                      "IF NEW.lista1 >= 1000 THEN RAISE EXCEPTION 'price too high'; END IF; RETURN NEW; END$$; "
                      "CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON estproma DEFERRABLE INITIALLY DEFERRED "
                      "FOR EACH ROW EXECUTE FUNCTION refuse()");
              },
              [](QuendrasTest& t) {
                EXPECT_EQ(Form1->Table1->State(), db::TDataSetState::dsEdit);
                EXPECT_EQ(Form1->Table1->RecNo(), 2);
                EXPECT_EQ(Form1->ProgressBar1->Position(), 2);
                EXPECT_EQ(Form1->Table1->FieldByName("Lista1").AsCurrency().Count(), 10000000)
                    << "1000.00 is held in the record";
                EXPECT_TRUE(gSaves.empty());
                EXPECT_DOUBLE_EQ(*t.Lista1Of(2).number, 999.999);
                EXPECT_DOUBLE_EQ(*t.Lista1Of(1).number, 2.35) << "the post before it is kept";
              },
              // The server's trigger is disarmed without a lock on the table,
              // which the pass holds a row of in edit mode.
              [sql](QuendrasTest& t) {
                if (!sql) {
                  ASSERT_TRUE(GetParam()->DeclareBounds(t.url, "Estproma", "Lista1", std::nullopt, std::nullopt));
                  return;
                }
                t.Sql("DROP TRIGGER refuse",
                      "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$");
              },
              {sql ? "price too high" : "the value 1000 is above the maximum 999.999"}},
             StandardLista1(1000.00));
}

INSTANTIATE_TEST_SUITE_P(Engines, QuendrasTest, ::testing::ValuesIn(test_support::ToolEngines()),
                         test_support::EngineName());
INSTANTIATE_TEST_SUITE_P(Engines, QuendrasFailureTest, ::testing::ValuesIn(test_support::ToolEngines()),
                         test_support::EngineName());

}  // namespace
