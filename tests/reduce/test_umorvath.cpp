// The reduction form through the headless backend, on real databases of
// every engine (SQLite, Paradox, PostgreSQL):
// the form as designed, the pass on the cases it must tell apart (regions,
// several branches, products without branch-1 prices, the end of the query,
// small and blank prices, a missing Estproma row) and on made-up data against
// a model of the rules, one save-changes call after each customer price with
// the price committed by then, every failure with what it leaves behind and
// what a second press then does, and closing before OK.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "platform/db/paradox/secondary_index.h"
#include "platform/db/session.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "reduce/uMorvath.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/reduce/reduce_fixture.h"

namespace {

using reduce_test::AliqBaseRow;
using reduce_test::Contents;
using reduce_test::Lowered;
using reduce_test::Price;
using reduce_test::PrecoCliKey;

// Every save-changes call the form makes, with what it was made on. The
// link step points the form's call here (-Wl,--wrap).
struct SaveCall {
  bool onPrecoCli = false;      // the handle of TPrecoCli
  db::TDataSetState state = db::TDataSetState::dsInactive;
  PrecoCliKey key{};            // TPrecoCli's row
  Price posted;                 // its Preco as the form holds it
  Price committed;              // as another connection reads it once the call returned
  std::string shown;            // DBText1's text
  int aliqBaseProduct = 0;      // TAliqBase's Cod_Reduz
  int result = -1;
};
std::vector<SaveCall> gSaves;
// The other connection: reads a committed customer price.
std::function<Price(const PrecoCliKey&)> gReader;

}  // namespace

extern "C" int __real__ZN2db11SaveChangesEPv(void* handle);
extern "C" int __wrap__ZN2db11SaveChangesEPv(void* handle) {
  SaveCall call;
  const bool watch = Form1 && Form1->TPrecoCli->Active() && Form1->TAliqBase->Active();
  if (watch) {
    db::TTable* t = Form1->TPrecoCli;
    call.onPrecoCli = handle == t->Handle();
    call.state = t->State();
    call.key = {t->FieldByName("Filial").AsInteger(), t->FieldByName("Cod_Clifor").AsInteger(),
                t->FieldByName("Cod_Reduz").AsInteger(), t->FieldByName("Formula").AsInteger()};
    if (!t->FieldByName("Preco").IsNull()) call.posted = t->FieldByName("Preco").AsCurrency().Count();
    call.shown = Form1->DBText1->PlainCaption();
    call.aliqBaseProduct = Form1->TAliqBase->FieldByName("Cod_Reduz").AsInteger();
  }
  call.result = __real__ZN2db11SaveChangesEPv(handle);
  if (watch && gReader) call.committed = gReader(call.key);
  gSaves.push_back(call);
  return call.result;
}

namespace {

// The contents before with the effect of the pass over the first `rows`
// AliqBase rows only.
Contents AfterRows(const Contents& before, size_t rows) {
  Contents part = before;
  part.aliqBase.resize(rows);
  Contents after = reduce_test::AfterPass(part);
  after.aliqBase = before.aliqBase;
  return after;
}

// The branch-1 customer prices of `product`, lowered once.
void LowerCustomerPrices(Contents& c, int product) {
  for (auto& [key, price] : c.precoCli)
    if (key[0] == 1 && key[2] == product && price) price = Lowered(*price);
}

void ExpectContents(const Contents& got, const Contents& want, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(got.aliqBase.size(), want.aliqBase.size());
  ASSERT_EQ(got.estproma.size(), want.estproma.size()) << "Estproma rows";
  ASSERT_EQ(got.precoCli.size(), want.precoCli.size()) << "PrecoCli rows";
  for (const auto& [key, price] : want.estproma) {
    auto it = got.estproma.find(key);
    ASSERT_NE(it, got.estproma.end()) << "Estproma " << key[0] << "/" << key[1];
    EXPECT_EQ(it->second, price) << "Lista1 of Estproma " << key[0] << "/" << key[1];
  }
  for (const auto& [key, price] : want.precoCli) {
    auto it = got.precoCli.find(key);
    ASSERT_NE(it, got.precoCli.end());
    EXPECT_EQ(it->second, price) << "Preco of PrecoCli " << key[0] << "/" << key[1] << "/" << key[2] << "/"
                                 << key[3];
  }
}

// Customer price posts a whole pass makes: each branch-1 price of the
// product, for every AliqBase row of region "1" whose product has one.
size_t PostsOfPass(const Contents& c) {
  size_t posts = 0;
  for (const AliqBaseRow& row : c.aliqBase) {
    if (row.regiaofisc != std::optional<std::string>("1")) continue;
    for (const auto& [key, price] : c.precoCli) posts += key[0] == 1 && key[2] == row.codReduz;
  }
  return posts;
}

// A small database for the failures: AliqBase rows, in key order,
//   0 (1,10) "1"  two branch-1 prices, Estproma 1/10
//   1 (1,20) "2"  passed over
//   2 (1,30) "1"  one branch-1 price (1,1,30,1), Estproma 1/30
//   3 (2,10) "1"  product 10 again, Estproma 2/10
//   4 (2,40) "1"  no branch-1 price: untouched
Contents SmallContents() {
  Contents c;
  c.aliqBase = {{1, 10, "1"}, {1, 20, "2"}, {1, 30, "1"}, {2, 10, "1"}, {2, 40, "1"}};
  c.estproma = {{{1, 10}, 123450}, {{1, 20}, 10000}, {{1, 30}, 44440}, {{2, 10}, 130000}, {{2, 40}, 80000}};
  c.precoCli = {{{1, 1, 10, 1}, 50000}, {{1, 2, 10, 1}, 77770}, {{1, 2, 20, 1}, 60000},
                {{1, 1, 30, 1}, 33330}, {{2, 5, 40, 1}, 99990}, {{2, 5, 10, 1}, 40000}};
  return c;
}

class MorvathTest : public ::testing::TestWithParam<std::shared_ptr<db::testing::EngineFixture>> {
 public:
  reduce_test::TempDir dir;
  std::string url, path;
  std::unique_ptr<reduce_test::Tables> sql;
  // The same database through SQLite's own API, which reads it back on
  // SQLite and serves the cases that need what only SQL gives (a trigger, an
  // index added later, text in a price column); null on other engines.
  std::unique_ptr<reduce_test::Database> raw;
  std::unique_ptr<ui_test::ScopedApplication> scope;
  std::string refusedTable, refusedField;   // the check RefuseProduct30 declared (Paradox)

  void SetUp() override {
    if (const std::string why = GetParam()->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url = GetParam()->NewDatabase(dir.path());
    sql = std::make_unique<reduce_test::Tables>(url);
    if (url.rfind("sqlite:", 0) == 0) {
      path = url.substr(7);
      raw = std::make_unique<reduce_test::Database>(path);
    }
    db::CloseAll();
    db::SetAlias("VELMOR", url);
    gSaves.clear();
    gReader = [this](const PrecoCliKey& k) {
      return raw ? raw->Preco(k[0], k[1], k[2], k[3]) : sql->Preco(k[0], k[1], k[2], k[3]);
    };
  }
  Contents Read() { return raw ? raw->Read() : sql->Read(); }
  bool Sql(const std::string& sqlite, const std::string& postgres) { return sql->Sql(sqlite, postgres); }
  bool TakesSql() const { return raw || url.rfind("postgresql:", 0) == 0; }
  // A trigger that refuses the update of `table`'s row of product 30 with
  // `message`; on PostgreSQL a deferred constraint trigger, which must refuse
  // that post all the same. Disarm() lets every update through again (on the
  // server without a lock on the table, a row of which the pass holds).
  // On Paradox the table's own validity check does it: a .VAL minimum of
  // `field` that the lowered price of product 30 crosses and no other
  // lowered price does; Disarm lowers the minimum.
  void RefuseProduct30(const std::string& table, const std::string& message, const std::string& field, double minimum) {
    if (!TakesSql()) {
      EXPECT_TRUE(GetParam()->DeclareBounds(url, table, field, minimum, std::nullopt));
      refusedTable = table;
      refusedField = field;
      return;
    }
    Sql("CREATE TRIGGER refuse BEFORE UPDATE ON " + table + " WHEN OLD.Cod_Reduz = 30 "
        "BEGIN SELECT RAISE(ABORT, '" + message + "'); END",
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF OLD.cod_reduz = 30 THEN "
        "RAISE EXCEPTION '" + message + "'; END IF; RETURN NEW; END$$; "
        "CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON " + table + " DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  void Disarm() {
    if (!TakesSql()) {
      EXPECT_TRUE(GetParam()->DeclareBounds(url, refusedTable, refusedField, 0.0, std::nullopt));
      return;
    }
    Sql("DROP TRIGGER refuse",
        "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$");
  }
  std::vector<std::vector<std::string>> Snapshot(const std::string& table) {
    return raw ? raw->Rows("SELECT * FROM " + table + " ORDER BY rowid") : sql->Snapshot(table);
  }
  // Whether the engine keeps a pass journal, by which a pass started again
  // after a failure goes on where the stopped one left off instead of
  // starting over.
  bool Journaled() { return db::engine::Connect(url)->Journal() != nullptr; }
  // What the second press makes of the tables a pass stopped in: with a
  // journal the rest of the pass, without one the whole pass again.
  Contents Completed(const Contents& before, const Contents& stopped) {
    return Journaled() ? reduce_test::AfterPass(before) : reduce_test::AfterPass(stopped);
  }

  void TearDown() override {
    scope.reset();
    Form1 = nullptr;
    db::CloseAll();
    gReader = {};
  }

  void Tables(const Contents& c) {
    sql->CreateTables();
    sql->Insert(c);
  }

  void Start() {
    scope = std::make_unique<ui_test::ScopedApplication>();
    db::RegisterDataClasses();
    ui::RegisterDataControlClasses();
    scope->app().CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
  }
  ui::TApplication& app() { return scope->app(); }
  const std::vector<std::string>& Messages() { return scope->headless().Messages(); }

  // Presses OK once and expects the pass to end by closing the form.
  void PressOk() {
    app().ScriptPress("OK");
    app().ScriptCall([] { ADD_FAILURE() << "the form did not close at the end of the pass"; });
    app().Run();
  }

  std::vector<db::TDataSet*> DataSets() const {
    return {Form1->TAliqBase, Form1->TPrecoCli, Form1->TEstproma, Form1->Query1};
  }
};

TEST_P(MorvathTest, TheFormIsBuiltAsDesigned) {
  Tables(SmallContents());
  Start();
  EXPECT_EQ(Form1->Caption(), "Reduz preço por cliente em 5,00%");
  EXPECT_EQ((std::array{Form1->Left(), Form1->Top(), Form1->Width(), Form1->Height()}),
            (std::array{164, 119, 544, 375}));
  EXPECT_EQ(Form1->Position(), ui::TPosition::poDesigned);
  EXPECT_EQ(Form1->Color(), ui::clBtnFace);
  EXPECT_EQ(Form1->Font().Name, "MS Sans Serif");
  EXPECT_EQ(Form1->Font().Height, -13);
  auto bounds = [](const ui::TControl* c) { return std::array{c->Left(), c->Top(), c->Width(), c->Height()}; };
  EXPECT_EQ(Form1->Label1->Caption(), "Produto");
  EXPECT_EQ(bounds(Form1->Label1), (std::array{8, 145, 47, 16}));
  EXPECT_EQ(bounds(Form1->DBText1), (std::array{64, 144, 65, 17}));
  EXPECT_EQ(Form1->DBText1->DataSource(), Form1->DataSource2);
  EXPECT_EQ(Form1->DBText1->DataField(), "Cod_Reduz");
  EXPECT_EQ(Form1->DBText1->Caption(), "") << "empty while AliqBase is closed";
  EXPECT_EQ(Form1->Button1->Caption(), "OK");
  EXPECT_EQ(bounds(Form1->Button1), (std::array{448, 312, 75, 25}));
  EXPECT_EQ(Form1->Button1->TabOrder(), 0);

  EXPECT_EQ(Form1->TAliqBase->TableName(), "ALIQBASE.DB");
  EXPECT_EQ(Form1->TAliqBase->IndexFieldNames(), "");
  EXPECT_EQ(Form1->TAliqBase->MasterSource(), nullptr);
  EXPECT_EQ(Form1->TPrecoCli->TableName(), "PRECOCLI.DB");
  EXPECT_EQ(Form1->TPrecoCli->IndexFieldNames(), "Filial;Cod_Clifor;Cod_Reduz;Formula");
  EXPECT_EQ(Form1->TPrecoCli->MasterSource(), Form1->DataSource1);
  EXPECT_EQ(Form1->TPrecoCli->MasterFields(), "Filial;Cod_Clifor;Cod_Reduz;Formula");
  EXPECT_TRUE(static_cast<bool>(Form1->TPrecoCli->AfterPost));
  EXPECT_EQ(Form1->Query1->SQL(),
            (std::vector<std::string>{"Select *", "From PrecoCli", "Where Filial = 1", "Order By Cod_Reduz"}));
  EXPECT_EQ(Form1->DataSource1->DataSet(), Form1->Query1);
  EXPECT_EQ(Form1->DataSource2->DataSet(), Form1->TAliqBase);
  EXPECT_EQ(Form1->TEstproma->TableName(), "Estproma.DB");
  EXPECT_EQ(Form1->TEstproma->IndexFieldNames(), "Filial;Cod_Reduz");
  EXPECT_EQ(Form1->TEstproma->MasterSource(), Form1->DataSource2);
  EXPECT_EQ(Form1->TEstproma->MasterFields(), "Filial;Cod_Reduz");
  EXPECT_FALSE(static_cast<bool>(Form1->TEstproma->AfterPost));
  for (db::TDataSet* ds : DataSets()) {
    EXPECT_FALSE(ds->Active()) << ds->Name();
    EXPECT_EQ(dynamic_cast<db::TDBDataSet*>(ds)->DatabaseName(), "Velmor");
  }
  for (db::TTable* t : {Form1->TAliqBase, Form1->TPrecoCli, Form1->TEstproma})
    EXPECT_FALSE(t->Exclusive() || t->ReadOnly()) << t->Name();
  EXPECT_EQ(app().MainForm(), Form1);
}

// The cases the pass must tell apart, in one database. AliqBase in key order:
//   (1,1)  "1"   product 1: prices 10.0000, 19.9900, 2.3450 and NULL in
//                branch 1, one in branch 2 (untouched); list 100.0000
//   (1,2)  "01"  product 2 has branch-1 prices: passed over all the same
//   (1,3)  " 1", (1,4) "", (1,5) NULL, (1,6) "1 ": passed over
//   (1,7)  "1"   no branch-1 price (one in branch 2): list price untouched
//   (1,8)  "1"   small prices 0.0001, 0.0002, 0.0010, 0.0011, 0.0030; NULL list price
//   (1,9)  "1"   the query's last product: its prices end the query
//   (2,1)  "1"   product 1 again, after the query's end: lowered a second
//                time; list 50.0000 of branch 2
//   (2,6)  "1"   product 6 (passed over in branch 1): lowered once here
//   (3,1)  "1"   product 1 a third time, no Estproma row in branch 3: the
//                customer prices are lowered, no Estproma row is made
TEST_P(MorvathTest, ThePassLowersExactlyWhatTheRulesSay) {
  Contents c;
  c.aliqBase = {{1, 1, "1"}, {1, 2, "01"}, {1, 3, " 1"}, {1, 4, ""},  {1, 5, std::nullopt}, {1, 6, "1 "},
                {1, 7, "1"}, {1, 8, "1"},  {1, 9, "1"},  {2, 1, "1"}, {2, 6, "1"},           {3, 1, "1"}};
  for (int p = 1; p <= 9; ++p) c.estproma[{1, p}] = 10000 * p + 1234;
  c.estproma[{1, 1}] = 1000000;
  c.estproma[{1, 8}] = std::nullopt;
  c.estproma[{2, 1}] = 500000;
  c.estproma[{2, 6}] = 66660;
  c.estproma[{2, 7}] = 77770;
  c.precoCli = {
      {{1, 1, 1, 1}, 100000}, {{1, 2, 1, 1}, 199900}, {{1, 3, 1, 2}, 23450}, {{1, 4, 1, 1}, std::nullopt},
      {{2, 1, 1, 1}, 100000},                                                           // branch 2: untouched
      {{1, 1, 2, 1}, 20000},  {{1, 1, 3, 1}, 30000},  {{1, 1, 4, 1}, 40000}, {{1, 1, 5, 1}, 50000},
      {{1, 1, 6, 1}, 60000},  {{2, 1, 7, 1}, 70000},                                    // 7: branch 2 only
      {{1, 1, 8, 1}, 1},      {{1, 2, 8, 1}, 2},      {{1, 3, 8, 1}, 10},    {{1, 4, 8, 1}, 11},
      {{1, 5, 8, 1}, 30},     {{1, 1, 9, 1}, 90000},  {{1, 2, 9, 3}, 91000},
  };
  Tables(c);
  Start();
  bool closedAll = false;
  std::string shownAtClose = "?";
  Form1->OnClose = [&](rtl::TObject*, ui::TCloseAction&) {
    closedAll = true;
    for (db::TDataSet* ds : DataSets()) closedAll = closedAll && !ds->Active();
    shownAtClose = Form1->DBText1->Caption();
  };
  PressOk();
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(Messages().empty()) << Messages()[0];
  EXPECT_TRUE(closedAll) << "the four datasets are closed before the form";
  EXPECT_EQ(shownAtClose, "");

  const Contents got = Read();
  ExpectContents(got, reduce_test::AfterPass(c), "against the model");
  // And the same by hand, where it matters most.
  const int64_t thrice100 = Lowered(Lowered(Lowered(100000)));
  EXPECT_EQ(thrice100, 85738) << "10.0000 × 0.95³, each step rounded (85737.5 to the even count)";
  EXPECT_EQ(got.precoCli.at({1, 1, 1, 1}), thrice100);
  EXPECT_EQ(got.precoCli.at({1, 2, 1, 1}), Lowered(Lowered(189905)));
  EXPECT_EQ(got.precoCli.at({1, 3, 1, 2}), Lowered(Lowered(22278)));
  EXPECT_EQ(got.precoCli.at({1, 4, 1, 1}), std::nullopt) << "a blank price stays blank";
  EXPECT_EQ(got.precoCli.at({2, 1, 1, 1}), 100000) << "branch 2's prices are not the pass's";
  EXPECT_EQ(got.estproma.at({1, 1}), 950000) << "each list price once per AliqBase row";
  EXPECT_EQ(got.estproma.at({2, 1}), 475000);
  for (int p : {2, 3, 4, 5}) {
    EXPECT_EQ(got.precoCli.at({1, 1, p, 1}), c.precoCli.at({1, 1, p, 1})) << "region of product " << p;
    EXPECT_EQ(got.estproma.at({1, p}), c.estproma.at({1, p}));
  }
  EXPECT_EQ(got.precoCli.at({1, 1, 6, 1}), 57000) << "product 6 through its branch-2 row";
  EXPECT_EQ(got.estproma.at({1, 6}), c.estproma.at({1, 6}));
  EXPECT_EQ(got.estproma.at({2, 6}), Lowered(66660));
  EXPECT_EQ(got.estproma.at({1, 7}), c.estproma.at({1, 7})) << "no branch-1 price: list price untouched";
  EXPECT_EQ(got.precoCli.at({2, 1, 7, 1}), 70000);
  EXPECT_EQ((std::array{got.precoCli.at({1, 1, 8, 1}), got.precoCli.at({1, 2, 8, 1}), got.precoCli.at({1, 3, 8, 1}),
                        got.precoCli.at({1, 4, 8, 1}), got.precoCli.at({1, 5, 8, 1})}),
            (std::array<Price, 5>{1, 2, 10, 10, 28}));
  EXPECT_EQ(got.estproma.at({1, 8}), std::nullopt);
  EXPECT_EQ(got.precoCli.at({1, 1, 9, 1}), 85500) << "the query's last rows";
  EXPECT_EQ(got.estproma.at({1, 9}), Lowered(91234)) << "lowered also when the query ended";
  EXPECT_EQ(got.estproma.count({3, 1}), 0u) << "no Estproma row is made up";
  EXPECT_EQ(got.estproma.size(), c.estproma.size());

  // One save-changes call right after each customer price's post, with the
  // price committed by the time it returns, and none for list prices.
  ASSERT_EQ(gSaves.size(), PostsOfPass(c));
  for (const SaveCall& s : gSaves) {
    SCOPED_TRACE(std::to_string(s.key[1]) + "/" + std::to_string(s.key[2]));
    EXPECT_TRUE(s.onPrecoCli);
    EXPECT_EQ(s.state, db::TDataSetState::dsBrowse) << "after the post";
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.committed, s.posted);
    EXPECT_EQ(s.key[2], s.aliqBaseProduct);
    EXPECT_EQ(s.shown, std::to_string(s.aliqBaseProduct)) << "DBText1 follows AliqBase";
  }
}

TEST_P(MorvathTest, MadeUpDataEndsAsTheModelSays) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::optional<std::string>> regions = {"1", "1", "1", "1", "2", "01", " 1", "", "1 ",
                                                           std::nullopt};
  auto price = [&]() -> Price {
    switch (pick(8)) {
      case 0: return std::nullopt;
      case 1: return pick(40);                       // tiny, ties among them
      case 2: return -10000 * pick(50) - 10;         // a few negative prices
      case 3: return 20 * pick(100000) + 10;         // ties: c ≡ 10 (mod 20)
      default: return pick(100000000);
    }
  };
  Contents c;
  for (int filial : {1, 2, 3}) {
    for (int p = 1; p <= 120; ++p) {
      if (pick(5) == 0) continue;
      c.aliqBase.push_back({filial, p, regions[pick(static_cast<int>(regions.size()))]});
      if (pick(10) != 0) c.estproma[{filial, p}] = price();
    }
  }
  for (int i = 0; i < 900; ++i) c.precoCli[{pick(3) ? 1 : 2, pick(40), 1 + pick(130), pick(3)}] = price();
  Tables(c);
  Start();
  PressOk();
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(Messages().empty());
  ExpectContents(Read(), reduce_test::AfterPass(c), "made-up data");
  EXPECT_EQ(gSaves.size(), PostsOfPass(c));
}

// An empty AliqBase, or customer prices in other branches only: the pass
// finds nothing to do, changes nothing and closes the form.
TEST_P(MorvathTest, AnEmptyAliqBaseChangesNothing) {
  Contents c = SmallContents();
  c.aliqBase.clear();
  Tables(c);
  Start();
  PressOk();
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(gSaves.empty());
  EXPECT_EQ(Read(), c);
}

TEST_P(MorvathTest, NoBranch1CustomerPriceChangesNothing) {
  Contents c = SmallContents();
  std::map<PrecoCliKey, Price> otherBranches;
  for (const auto& [key, price] : c.precoCli) otherBranches[{key[0] + 1, key[1], key[2], key[3]}] = price;
  c.precoCli = otherBranches;
  Tables(c);
  Start();
  PressOk();
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(gSaves.empty());
  EXPECT_EQ(Read(), c);
}

TEST_P(MorvathTest, ClosingBeforeOkTouchesNoTable) {
  Tables(SmallContents());
  const auto before = Snapshot("Estproma");
  const auto prices = Snapshot("PrecoCli");
  // Made by the connections that filled the tables, all closed now.
  if (raw) std::filesystem::remove(path + "-lock");
  Start();
  bool opened = true;
  Form1->OnClose = [&](rtl::TObject*, ui::TCloseAction&) {
    opened = false;
    for (db::TDataSet* ds : DataSets()) opened = opened || ds->Active();
  };
  app().Run();  // no input: the window is closed at once
  EXPECT_FALSE(opened);
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(gSaves.empty());
  EXPECT_EQ(Snapshot("Estproma"), before);
  EXPECT_EQ(Snapshot("PrecoCli"), prices);
  if (raw) {
    EXPECT_FALSE(std::filesystem::exists(path + "-lock")) << "no table was even opened";
  }
}

// Another user changes a customer price after the pass read it and before
// the pass holds its lock: the price stored then is the one lowered.
TEST_P(MorvathTest, APriceChangedBeforeTheLockIsLoweredFromItsNewValue) {
  const Contents c = SmallContents();
  Tables(c);
  Start();
  bool changed = false;
  PrecoCliKey edited{};
  Form1->TPrecoCli->BeforeEdit = [&](db::TDataSet* ds) {
    if (changed) return;
    changed = true;
    edited = {ds->FieldByName("Filial").AsInteger(), ds->FieldByName("Cod_Clifor").AsInteger(),
              ds->FieldByName("Cod_Reduz").AsInteger(), ds->FieldByName("Formula").AsInteger()};
    EXPECT_NE(ds->FieldByName("Preco").AsCurrency().Count(), 88880);
    sql->Update("PrecoCli", {int64_t{edited[0]}, int64_t{edited[1]}, int64_t{edited[2]}, int64_t{edited[3]}},
                "Preco", rtl::Currency::FromCount(88880));
  };
  PressOk();
  EXPECT_EQ(app().ExitCode(), 0);
  ASSERT_TRUE(changed);
  Contents changedBefore = c;
  changedBefore.precoCli[edited] = 88880;
  ExpectContents(Read(), reduce_test::AfterPass(changedBefore), "the other user's price, lowered twice");
}

// A failure of the pass: what breaks it, what the form and the tables show
// right after, what puts it right before OK is pressed again, and what the
// tables hold once the second press ended the pass.
struct Failure {
  std::function<void(MorvathTest&)> prepare;
  std::function<void(MorvathTest&)> afterFailure;
  std::function<void(MorvathTest&)> fix;
  std::vector<std::string> messageParts;
  std::function<Contents()> final;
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

class MorvathFailureTest : public MorvathTest {
 protected:
  void RunFailure(const Failure& f) {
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
    ExpectContents(Read(), f.final(), "after the second press");
  }

  // Which of the four datasets are open, in the order the pass opens them.
  static std::vector<bool> OpenNow() {
    return {Form1->TAliqBase->Active(), Form1->TPrecoCli->Active(), Form1->TEstproma->Active(),
            Form1->Query1->Active()};
  }
  static void ExpectStoppedAt(int product) {
    EXPECT_EQ(OpenNow(), (std::vector<bool>{true, true, true, true})) << "all four stay open";
    EXPECT_EQ(Form1->TAliqBase->FieldByName("Cod_Reduz").AsInteger(), product);
    EXPECT_EQ(Form1->DBText1->PlainCaption(), std::to_string(product));
  }
};

// One of the four cannot be opened: those opened before it stay open and
// nothing is changed; the second press opens the rest and does it all.
TEST_P(MorvathFailureTest, AliqBaseMissing) {
  const Contents c = SmallContents();
  RunFailure({[&](MorvathTest& t) {
                t.sql->CreateEstproma();
                t.sql->CreatePrecoCli();
                Contents rest = c;
                rest.aliqBase.clear();
                t.sql->Insert(rest);
              },
              [&](MorvathTest& t) {
                EXPECT_EQ(OpenNow(), (std::vector<bool>{false, false, false, false}));
                EXPECT_EQ(Form1->DBText1->Caption(), "");
                EXPECT_EQ(t.sql->Lista1(1, 10), 123450) << "untouched";
                EXPECT_TRUE(gSaves.empty());
              },
              [&](MorvathTest& t) {
                t.sql->CreateAliqBase();
                Contents aliqBase;
                aliqBase.aliqBase = c.aliqBase;
                t.sql->Insert(aliqBase);
              },
              {"ALIQBASE"},
              [&] { return reduce_test::AfterPass(c); }});
}

TEST_P(MorvathFailureTest, EstpromaWithoutAnIndexForItsLink) {
  const Contents c = SmallContents();
  RunFailure({[&](MorvathTest& t) {
                t.sql->CreateAliqBase();
                t.sql->CreatePrecoCli();
                t.sql->CreateEstproma({"Cod_Reduz", "Filial"});
                t.sql->Insert(c);
              },
              [&](MorvathTest& t) {
                EXPECT_EQ(OpenNow(), (std::vector<bool>{true, true, false, false}));
                EXPECT_EQ(Form1->DBText1->PlainCaption(), "10") << "AliqBase is open on its first row";
                EXPECT_EQ(t.Read(), c);
                EXPECT_TRUE(gSaves.empty());
              },
              [](MorvathTest& t) {
                if (!t.TakesSql()) {
                  // A Paradox table gets the index as a secondary index file.
                  const std::string folder = t.url.substr(t.url.find(':') + 1, t.url.find('?') - t.url.find(':') - 1);
                  db::paradox::SecondaryIndexes::Create(folder + "/Estproma.DB",
                                                        {"Estproma_Filial", {"Filial", "Cod_Reduz"}, false},
                                                        rtl::FileSystem::Default());
                  return;
                }
                t.Sql("CREATE INDEX Estproma_Filial ON Estproma (Filial, Cod_Reduz)",
                      "CREATE INDEX estproma_filial ON estproma (filial, cod_reduz)");
              },
              {"Estproma", "Filial"},
              [&] { return reduce_test::AfterPass(c); }});
}

TEST_P(MorvathFailureTest, PrecoCliMissing) {
  const Contents c = SmallContents();
  RunFailure({[&](MorvathTest& t) {
                t.sql->CreateAliqBase();
                t.sql->CreateEstproma();
                Contents rest = c;
                rest.precoCli.clear();
                t.sql->Insert(rest);
              },
              [&](MorvathTest&) { EXPECT_EQ(OpenNow(), (std::vector<bool>{true, false, false, false})); },
              [&](MorvathTest& t) {
                t.sql->CreatePrecoCli();
                Contents prices;
                prices.precoCli = c.precoCli;
                t.sql->Insert(prices);
              },
              {"PRECOCLI"},
              [&] { return reduce_test::AfterPass(c); }});
}

// A row locked by another process: what was posted before stays lowered (the
// customer prices committed), the pass stops there with all four open, and
// the second press completes the pass: every price ends lowered as by one
// uninterrupted pass, none of the products before it a second time (where
// the engine keeps a pass journal; without one the second press is a whole
// new pass over what the first left).
TEST_P(MorvathFailureTest, ACustomerPriceLockedByAnotherProcess) {
  const Contents c = SmallContents();
  std::unique_ptr<reduce_test::LockHolder> holder;
  RunFailure({[&](MorvathTest& t) {
                t.Tables(c);
                holder = std::make_unique<reduce_test::LockHolder>(t.url, "PrecoCli", std::vector<int>{1, 1, 30, 1});
              },
              [&](MorvathTest& t) {
                ExpectStoppedAt(30);
                EXPECT_EQ(Form1->TPrecoCli->State(), db::TDataSetState::dsBrowse);
                EXPECT_EQ(Form1->TPrecoCli->FieldByName("Cod_Reduz").AsInteger(), 30);
                EXPECT_EQ(t.Read(), AfterRows(c, 2)) << "product 10 done, committed; 30 untouched";
                EXPECT_EQ(gSaves.size(), 2u);
              },
              [&](MorvathTest&) { holder->Release(); },
              {"locked", "PrecoCli"},
              [&] { return Completed(c, AfterRows(c, 2)); }});
}

TEST_P(MorvathFailureTest, AListPriceLockedByAnotherProcess) {
  const Contents c = SmallContents();
  std::unique_ptr<reduce_test::LockHolder> holder;
  Contents stopped = AfterRows(c, 2);
  LowerCustomerPrices(stopped, 30);
  RunFailure({[&](MorvathTest& t) {
                t.Tables(c);
                holder = std::make_unique<reduce_test::LockHolder>(t.url, "Estproma", std::vector<int>{1, 30});
              },
              [&](MorvathTest& t) {
                ExpectStoppedAt(30);
                EXPECT_EQ(Form1->TEstproma->State(), db::TDataSetState::dsBrowse);
                EXPECT_EQ(t.Read(), stopped) << "the customer prices of 30 are lowered, its list price not";
              },
              [&](MorvathTest&) { holder->Release(); },
              {"locked", "Estproma"},
              [&] { return Completed(c, stopped); }});
}

// A post refused: the dataset stays in edit mode with the value not posted;
// the second press drops that edit (the completed pass makes the change
// itself) and completes the pass.
// On Paradox the check is the table's .VAL minimum of 3.2000, which product
// 30's lowered 3.1664 crosses; the second press follows it being lowered.
TEST_P(MorvathFailureTest, ACustomerPriceRefused) {
  const Contents c = SmallContents();
  const std::vector<std::string> refusal = TakesSql() ? std::vector<std::string>{"preço bloqueado"}
                                                      : std::vector<std::string>{"Table PrecoCli, field Preco", "Cod_Reduz=30", "3.1664 is below the minimum 3.2"};
  RunFailure({[&](MorvathTest& t) {
                t.Tables(c);
                t.RefuseProduct30("PrecoCli", "preço bloqueado", "Preco", 3.2);
              },
              [&](MorvathTest& t) {
                ExpectStoppedAt(30);
                EXPECT_EQ(Form1->TPrecoCli->State(), db::TDataSetState::dsEdit);
                EXPECT_EQ(Form1->TPrecoCli->FieldByName("Preco").AsCurrency().Count(), Lowered(33330));
                EXPECT_EQ(t.Read(), AfterRows(c, 2));
              },
              [](MorvathTest& t) { t.Disarm(); },
              refusal,
              [&] { return reduce_test::AfterPass(c); }});
}

TEST_P(MorvathFailureTest, AListPriceRefused) {
  const Contents c = SmallContents();
  Contents stopped = AfterRows(c, 2);
  LowerCustomerPrices(stopped, 30);
  const std::vector<std::string> refusal = TakesSql() ? std::vector<std::string>{"lista bloqueada"}
                                                      : std::vector<std::string>{"Table Estproma, field Lista1", "Cod_Reduz=30", "4.2218 is below the minimum 4.3"};
  RunFailure({[&](MorvathTest& t) {
                t.Tables(c);
                t.RefuseProduct30("Estproma", "lista bloqueada", "Lista1", 4.3);
              },
              [&](MorvathTest& t) {
                ExpectStoppedAt(30);
                EXPECT_EQ(Form1->TEstproma->State(), db::TDataSetState::dsEdit);
                EXPECT_EQ(Form1->TEstproma->FieldByName("Lista1").AsCurrency().Count(), Lowered(44440));
                EXPECT_EQ(t.Read(), stopped);
              },
              [](MorvathTest& t) { t.Disarm(); },
              refusal,
              [&] { return reduce_test::AfterPass(c); }});
}

// A value of the wrong kind: the pass stops at that read, before any edit.
// Text on SQLite; NaN in a PostgreSQL numeric or in a Paradox number field
// (written into its file as another program would), which is no currency
// value.
TEST_P(MorvathFailureTest, APriceThatIsNoNumber) {
  const Contents c = SmallContents();
  RunFailure({[&](MorvathTest& t) {
                t.Tables(c);
                if (!t.Sql("UPDATE PrecoCli SET Preco = 'abc' WHERE Cod_Reduz = 30",
                           "UPDATE precocli SET preco = 'NaN' WHERE cod_reduz = 30")) {
                  ASSERT_TRUE(t.GetParam()->Poke(t.url, "PrecoCli", "Cod_Reduz", 30, "Preco", "'NaN'"));
                }
              },
              [&](MorvathTest& t) {
                ExpectStoppedAt(30);
                EXPECT_EQ(Form1->TPrecoCli->State(), db::TDataSetState::dsBrowse);
                if (t.raw) {
                  EXPECT_EQ(t.raw->Rows("SELECT Preco FROM PrecoCli WHERE Cod_Reduz = 30"),
                            (std::vector<std::vector<std::string>>{{"abc"}}));
                }
              },
              [](MorvathTest& t) {
                if (!t.Sql("UPDATE PrecoCli SET Preco = 3.333 WHERE Cod_Reduz = 30",
                           "UPDATE precocli SET preco = 3.333 WHERE cod_reduz = 30")) {
                  ASSERT_TRUE(t.GetParam()->Poke(t.url, "PrecoCli", "Cod_Reduz", 30, "Preco", "3.333"));
                }
              },
              {"Preco"},
              [&] { return reduce_test::AfterPass(c); }});
}

// A field the pass names is missing: the pass stops at its read with all four
// open, and since the open datasets are used again as they are, every press
// fails the same way until the program starts anew.
TEST_P(MorvathFailureTest, AMissingFieldFailsEveryPress) {
  const Contents c = SmallContents();
  sql->CreateAliqBase("Regiao");
  sql->CreateEstproma();
  sql->CreatePrecoCli();
  Contents rest = c;
  for (auto& a : rest.aliqBase) a.regiaofisc = "1";
  sql->Insert(rest, "Regiao");
  const auto prices = Snapshot("PrecoCli");
  const auto lists = Snapshot("Estproma");
  Start();
  app().ScriptPress("OK");
  app().ScriptCall([&] {
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_TRUE(Names(Messages()[0], "Regiaofisc")) << Messages()[0];
    ExpectStoppedAt(10);
  });
  app().ScriptPress("OK");
  app().ScriptCall([&] {
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[1], Messages()[0]);
  });
  app().Run();
  EXPECT_EQ(app().ExitCode(), 1);
  EXPECT_EQ(Snapshot("PrecoCli"), prices);
  EXPECT_EQ(Snapshot("Estproma"), lists);
}

INSTANTIATE_TEST_SUITE_P(Engines, MorvathTest, ::testing::ValuesIn(test_support::ToolEngines()),
                         test_support::EngineName());
INSTANTIATE_TEST_SUITE_P(Engines, MorvathFailureTest, ::testing::ValuesIn(test_support::ToolEngines()),
                         test_support::EngineName());

}  // namespace
