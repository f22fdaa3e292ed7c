// The branch configuration data module on real databases of every engine
// (SQLite, Paradox files, PostgreSQL when a test server is there): what
// creating it builds (and that it opens nothing), the one save-changes call
// per post to Filial, Escricfg and Estoqcfg, a failing call, the links of
// the three detail tables, the 16-bit branch fields, and the checks that
// opening a table makes. The module is opened on the tables that dbtool's
// demo makes; where a case needs other tables, they are changed through the
// engine interface (a table dropped and made again) and TTable, so that the
// same setup serves every engine.
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/session.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "shared/uDMFilial.h"
#include "tests/platform/db/engine_fixture.h"
#include "tests/platform/db/postgres_support.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tools/dbtool/demo.h"
#include "tools/dbtool/demo_config.h"

namespace {

// Every save-changes call made, by handle; the link step points the
// module's calls here (-Wl,--wrap). gSaveResult != 0 makes the call fail
// with that code without reaching the engine.
std::vector<void*> gSaves;
int gSaveResult = 0;

}  // namespace

extern "C" int __real__ZN2db11SaveChangesEPv(void* handle);
extern "C" int __wrap__ZN2db11SaveChangesEPv(void* handle) {
  gSaves.push_back(handle);
  if (gSaveResult != 0) return gSaveResult;
  return __real__ZN2db11SaveChangesEPv(handle);
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using db::TFieldType;
using db::Value;
using dbtool::ConfigTable;
using db::testing::EngineFixture;

template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "no exception";
}

ConfigTable* Find(std::vector<ConfigTable>& tables, const std::string& name) {
  for (auto& t : tables)
    if (t.def.name == name) return &t;
  return nullptr;
}

int Column(const ConfigTable& t, const std::string& name) {
  for (size_t i = 0; i < t.def.fields.size(); ++i)
    if (t.def.fields[i].name == name) return static_cast<int>(i);
  return -1;
}

// Engines name tables and fields as their databases store them (a server
// folds unquoted names to lower case): messages are matched without regard
// to case.
MATCHER_P(HasText, part, "has substring \"" + std::string(part) + "\" (any case)") {
  return rtl::LowerCase(std::string(arg)).find(rtl::LowerCase(std::string(part))) != std::string::npos;
}

// The module's own cases, which touch no database, run once; the rest run on
// every engine.
class DMFilialTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<ui_test::ScopedApplication> scope;
  // The tables the next Build makes; cases change them first.
  std::vector<ConfigTable> tables = dbtool::ConfigTables();

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dmfilial-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    db::CloseAll();
    gSaves.clear();
    gSaveResult = 0;
    rtl::FormatSettings().DecimalSeparator = '.';
  }
  void TearDown() override {
    scope.reset();   // destroys the module
    DMFilial = nullptr;
    db::CloseAll();
    db::SetAlias("VELMOR", "");
    db::SetAlias("VELMOR_PEEK", "");
    fs::remove_all(dir);
  }

  void Create() {
    scope = std::make_unique<ui_test::ScopedApplication>();
    db::RegisterDataClasses();
    scope->app().CreateForm(DMFilial);
    ASSERT_NE(DMFilial, nullptr) << scope->Stderr();
  }
};

class DMFilialEngineTest : public DMFilialTest, public ::testing::WithParamInterface<std::shared_ptr<EngineFixture>> {
 protected:
  std::shared_ptr<EngineFixture> engine;
  std::string url;
  int databases = 0;
  // Tables whose definition a case changed: Build makes them again.
  std::set<std::string> reshaped;
  // Rows a case adds to Filial after the demo's.
  std::vector<std::vector<Value>> moreBranches;

  void SetUp() override {
    engine = GetParam();
    if (const std::string why = engine->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    DMFilialTest::SetUp();
  }
  void TearDown() override {
    if (!engine || !engine->Unavailable().empty()) return;   // skipped
    engine->FailNextCommits(0);
    DMFilialTest::TearDown();
  }

  // Estoqcfg keyed on (Filial, UltimaNota), so that a branch can have
  // several rows: 1 (one row), 3 (two), 5 (one).
  void SeveralStockRowsPerBranch() {
    ConfigTable& t = *Find(tables, "Estoqcfg");
    t.def.primaryKey = {"Filial", "UltimaNota"};
    t.def.fields[static_cast<size_t>(Column(t, "UltimaNota"))].required = true;
    auto row = [](int64_t filial, int64_t nota, const char* crecob) {
      return std::vector<Value>{Value{filial}, Value{std::string(crecob)}, Value{std::string("N")},
                                Value{std::string("2024-03-28")}, Value{nota}};
    };
    t.rows = {row(1, 101, "S"), row(3, 301, "S"), row(3, 302, "N"), row(5, 501, "S")};
    reshaped.insert("Estoqcfg");
  }

  // A fresh database of the engine with the demo's tables in it, changed as
  // the case asked, every connection let go of so that the module starts
  // from nothing but the connection it will use. Each call makes a new
  // database. Only the save-changes call, a close or an error commits on
  // that connection: what a case finds committed, the call committed.
  void Build() {
    const fs::path folder = dir / ("db" + std::to_string(++databases));
    fs::create_directories(folder);
    url = engine->NewDatabase(folder.string());
    // An SQLite database is replaced by the demo's; other engines' are filled in place.
    dbtool::MakeDemo(url, dbtool::DemoSizes{4, 4, 4, 1}, /*force=*/true, {});
    db::SetAlias("VELMOR", url);
    db::SetAlias("VELMOR_PEEK", url);
    {
      auto connection = db::Connect("VELMOR");
      for (const auto& t : tables)
        if (reshaped.count(t.def.name)) {
          connection->DropTable(t.def.name);
          connection->CreateTable(t.def);
        }
    }
    for (const auto& t : tables) {
      const bool again = reshaped.count(t.def.name) > 0;
      const auto& rows = again ? t.rows : (t.def.name == "Filial" ? moreBranches : decltype(moreBranches){});
      if (rows.empty()) continue;
      db::TTable table(nullptr);
      table.SetDatabaseName("VELMOR");
      table.SetTableName(t.def.name);
      table.Open();
      for (const auto& row : rows) {
        table.Append();
        for (size_t i = 0; i < row.size(); ++i) table.FieldByName(t.def.fields[i].name).SetValue(row[i]);
        table.Post();
      }
      table.Close();
    }
    db::CloseAll();
    db::SetAlias("VELMOR", url, db::testing::HeldCommits(url));
    gSaves.clear();   // the demo's own commits
  }

  std::vector<db::TTable*> Tables() const {
    return {DMFilial->TFilial,   DMFilial->TEscriCfg, DMFilial->TEstoqCfg, DMFilial->TCreCfg,
            DMFilial->TAcesso,   DMFilial->TLimitCod, DMFilial->TFaturCfg, DMFilial->TPedidCfp};
  }

  // The rows of `table` as another connection to the database sees them
  // (what has been committed), those whose fields equal `where`: the value
  // of `field` in each, as text.
  std::vector<std::string> Stored(const std::string& table, const std::string& field,
                                  const std::map<std::string, int64_t>& where) {
    db::TTable peek(nullptr);
    peek.SetDatabaseName("VELMOR_PEEK");
    peek.SetTableName(table);
    peek.SetReadOnly(true);
    peek.Open();
    std::vector<std::string> out;
    for (; !peek.Eof(); peek.Next()) {
      bool match = true;
      for (const auto& [name, value] : where) match = match && peek.FieldByName(name).AsInteger() == value;
      if (match) out.push_back(peek.FieldByName(field).AsString());
    }
    peek.Close();
    return out;
  }

  // A database of the engine that does not exist, in the test's folder where
  // the engine keeps databases in files.
  std::string MissingDatabase() const {
    if (engine->Name() == "Postgres") return pg_test::WithDatabase(pg_test::AdminUrl(), "velmor_no_such_database");
    if (engine->Name() == "Paradox") return "paradox:" + (dir / "missing").string();
    const std::string scheme = engine->Name() == "SqliteVirtualSql" ? "sqlite+vsql:" : "sqlite:";
    return scheme + (dir / "missing" / "velmor.db").string();
  }
};

// ------------------------------------------------------------ creation

TEST_P(DMFilialEngineTest, CreationBuildsEveryComponentAndOpensNothing) {
  // The alias names a database that does not exist: a module that
  // connected while being created would fail here.
  db::SetAlias("VELMOR", MissingDatabase());
  Create();
  EXPECT_FALSE(scope->app().MessageShown()) << scope->Stderr();
  EXPECT_EQ(DMFilial->Name(), "DMFilial");
  EXPECT_EQ(DMFilial->Owner(), &scope->app());
  EXPECT_TRUE(fs::is_empty(dir)) << "no database file is touched";

  struct TableCase {
    db::TTable* table;
    const char* name;
    const char* tableName;
    const char* databaseName;
    bool linked;
    bool afterPost;
  };
  const TableCase cases[] = {
      {DMFilial->TFilial, "TFilial", "Filial.DB", "VELMOR", false, true},
      {DMFilial->TEscriCfg, "TEscriCfg", "Escricfg.DB", "Velmor", true, true},
      {DMFilial->TEstoqCfg, "TEstoqCfg", "Estoqcfg.DB", "Velmor", true, true},
      {DMFilial->TCreCfg, "TCreCfg", "CRECFG.DB", "Velmor", true, false},
      {DMFilial->TAcesso, "TAcesso", "Acesso.db", "Velmor", false, false},
      {DMFilial->TLimitCod, "TLimitCod", "LIMITCOD.DB", "VELMOR", false, false},
      {DMFilial->TFaturCfg, "TFaturCfg", "FATURCFG.DB", "Velmor", false, false},
      {DMFilial->TPedidCfp, "TPedidCfp", "PEDIDCFG.DB", "Velmor", false, false},
  };
  std::vector<std::string> order;
  int sources = 0, fields = 0;
  for (int i = 0; i < DMFilial->ComponentCount(); ++i) {
    rtl::TComponent* c = DMFilial->Components(i);
    if (dynamic_cast<db::TTable*>(c)) order.push_back(c->Name());
    if (dynamic_cast<db::TDataSource*>(c)) ++sources;
    if (dynamic_cast<db::TField*>(c)) ++fields;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"TFilial", "TEscriCfg", "TEstoqCfg", "TCreCfg", "TAcesso", "TLimitCod",
                                             "TFaturCfg", "TPedidCfp"}));
  EXPECT_EQ(sources, 5);
  EXPECT_EQ(fields, 118);
  // Every component of the description has its member, and no two members
  // share one: the list and the description name the same components.
  std::set<rtl::TComponent*> members;
#define DMFILIAL_COMPONENT(Class, Name) members.insert(DMFilial->Name);
#include "shared/uDMFilial_components.inc"
  members.erase(nullptr);
  EXPECT_EQ(members.size(), static_cast<size_t>(DMFilial->ComponentCount()));
  for (int i = 0; i < DMFilial->ComponentCount(); ++i)
    EXPECT_EQ(members.count(DMFilial->Components(i)), 1u) << DMFilial->Components(i)->Name() << " has no member";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.table, nullptr);
    EXPECT_EQ(c.table->Name(), c.name);
    EXPECT_FALSE(c.table->Active());
    EXPECT_EQ(c.table->Handle(), nullptr);
    EXPECT_EQ(c.table->TableName(), c.tableName);
    EXPECT_EQ(c.table->DatabaseName(), c.databaseName);
    EXPECT_FALSE(c.table->Exclusive());
    EXPECT_FALSE(c.table->ReadOnly());
    EXPECT_EQ(c.table->IndexFieldNames(), c.linked ? "Filial" : "");
    EXPECT_EQ(c.table->MasterFields(), c.linked ? "Filial" : "");
    EXPECT_EQ(c.table->MasterSource(), c.linked ? DMFilial->DSFilial : nullptr);
    EXPECT_EQ(static_cast<bool>(c.table->AfterPost), c.afterPost);
  }
  EXPECT_EQ(DMFilial->DSFilial->DataSet(), DMFilial->TFilial);
  EXPECT_EQ(DMFilial->DSEscriCfg->DataSet(), DMFilial->TEscriCfg);
  EXPECT_EQ(DMFilial->DSEstoqCfg->DataSet(), DMFilial->TEstoqCfg);
  EXPECT_EQ(DMFilial->DsCreCfg->DataSet(), DMFilial->TCreCfg);
  EXPECT_EQ(DMFilial->DSAcesso->DataSet(), DMFilial->TAcesso);
  EXPECT_TRUE(gSaves.empty());
  // Opening a table is what connects, and fails on the missing database.
  EXPECT_THROW(DMFilial->TFilial->Open(), db::EDatabaseError);
  EXPECT_FALSE(DMFilial->TFilial->Active());
}

// The persistent fields: named by table component and field, of the class
// of their kind, texts with their size, the two percentages formatted.
TEST_F(DMFilialTest, PersistentFieldsAreDeclaredWithTheirKindsSizesAndFormats) {
  Create();
  const std::map<TFieldType, std::string> classOf = {{TFieldType::ftInteger, "TIntegerField"},
                                                     {TFieldType::ftSmallint, "TSmallintField"},
                                                     {TFieldType::ftString, "TStringField"},
                                                     {TFieldType::ftFloat, "TFloatField"},
                                                     {TFieldType::ftDate, "TDateField"}};
  const std::set<std::string> formatted = {"TFilialPERC_ISSQN", "TFilialPerc_MP135"};
  struct Declared {
    const char* table;
    db::TTable* component;
    size_t count;
  };
  for (const Declared& d : {Declared{"Filial", DMFilial->TFilial, 91}, Declared{"Estoqcfg", DMFilial->TEstoqCfg, 5},
                            Declared{"LIMITCOD", DMFilial->TLimitCod, 22}}) {
    const ConfigTable& t = *Find(tables, d.table);
    ASSERT_EQ(t.def.fields.size(), d.count);
    for (const auto& f : t.def.fields) {
      const std::string name = d.component->Name() + f.name;
      SCOPED_TRACE(name);
      auto* field = dynamic_cast<db::TField*>(DMFilial->FindComponent(name));
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->Owner(), DMFilial);
      EXPECT_EQ(field->DataSet(), d.component);
      EXPECT_EQ(field->FieldName(), f.name);
      EXPECT_EQ(field->ClassName(), classOf.at(f.type));
      EXPECT_EQ(field->Size(), f.type == TFieldType::ftString ? f.size : 0);
      EXPECT_FALSE(field->Required());
      EXPECT_FALSE(field->ReadOnly());
      const std::string format = formatted.count(name) ? "#0.00" : "";
      EXPECT_EQ(field->DisplayFormat(), format);
      EXPECT_EQ(field->EditFormat(), format);
    }
  }
  // The members point at the same components.
  EXPECT_EQ(DMFilial->TFilialEmail, DMFilial->FindComponent("TFilialEmail"));
  EXPECT_EQ(DMFilial->TEstoqCfgData, DMFilial->FindComponent("TEstoqCfgData"));
  EXPECT_EQ(DMFilial->TLimitCodUltCod_Cli, DMFilial->FindComponent("TLimitCodUltCod_Cli"));
}

TEST_P(DMFilialEngineTest, EveryTableOpensOnTheDemoTablesAndShowsItsFields) {
  Build();
  Create();
  for (db::TTable* t : Tables()) {
    SCOPED_TRACE(t->Name());
    ASSERT_NO_THROW(t->Open());
    EXPECT_GT(t->RecordCount(), 0);
  }
  EXPECT_EQ(DMFilial->TFilial->FieldCount(), 91);
  EXPECT_EQ(DMFilial->TEstoqCfg->FieldCount(), 5);
  EXPECT_EQ(DMFilial->TLimitCod->FieldCount(), 22);
  EXPECT_EQ(DMFilial->TAcesso->FieldCount(), 6) << "a table without declared fields shows the file's";
  // Linked to branch 1: the detail tables show its rows only; LIMITCOD is
  // not linked and shows every branch.
  EXPECT_EQ(DMFilial->TFilialFilial->AsInteger(), 1);
  EXPECT_EQ(DMFilial->TEscriCfg->RecordCount(), 3);
  EXPECT_EQ(DMFilial->TEstoqCfg->RecordCount(), 1);
  EXPECT_EQ(DMFilial->TCreCfg->RecordCount(), 2);
  EXPECT_EQ(DMFilial->TLimitCod->RecordCount(), 4);
  // The two percentages show two decimals; other floats up to 15 digits.
  EXPECT_EQ(DMFilial->TFilialPERC_ISSQN->DisplayText(), "5.00");
  EXPECT_EQ(DMFilial->TFilialPerc_MP135->DisplayText(), "0.65");
  EXPECT_EQ(DMFilial->TFilialPERCENT_L4->DisplayText(), "12.5");
  rtl::FormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(DMFilial->TFilialPerc_MP135->DisplayText(), "0,65");
  EXPECT_TRUE(gSaves.empty()) << "opening and moving commit nothing through the call";
}

// ------------------------------------------------------------ commits

TEST_P(DMFilialEngineTest, EachPostToFilialEscricfgAndEstoqcfgMakesOneCallWithItsOwnHandle) {
  Build();
  Create();
  for (db::TTable* t : Tables()) t->Open();
  struct Case {
    db::TTable* table;
    const char* field;
    bool commits;
  };
  const Case cases[] = {
      {DMFilial->TFilial, "NOME", true},       {DMFilial->TEscriCfg, "Descricao", true},
      {DMFilial->TEstoqCfg, "CRECOB", true},   {DMFilial->TCreCfg, "Agencia", false},
      {DMFilial->TAcesso, "Nome", false},      {DMFilial->TLimitCod, "UltCod_Cli", false},
      {DMFilial->TFaturCfg, "SerieNF", false}, {DMFilial->TPedidCfp, "ObsPadrao", false},
  };
  std::set<void*> handles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table->Name());
    handles.insert(c.table->Handle());
    gSaves.clear();
    c.table->Edit();
    c.table->FieldByName(c.field).SetAsString("7");
    c.table->Post();
    EXPECT_EQ(c.table->State(), db::TDataSetState::dsBrowse);
    if (c.commits)
      EXPECT_EQ(gSaves, std::vector<void*>{c.table->Handle()});
    else
      EXPECT_TRUE(gSaves.empty());
  }
  EXPECT_EQ(handles.size(), 8u) << "every table has its own cursor";

  // An inserted row is committed the same way, once per post.
  gSaves.clear();
  DMFilial->TFilial->Insert();
  DMFilial->TFilialFilial->SetAsInteger(9);
  DMFilial->TFilialNOME->SetAsString("QUINTELA NOVA FILIAL");
  DMFilial->TFilial->Post();
  EXPECT_EQ(gSaves, std::vector<void*>{DMFilial->TFilial->Handle()});
  // And what the call committed is in the file.
  EXPECT_EQ(Stored("Filial", "NOME", {{"Filial", 9}}), std::vector<std::string>{"QUINTELA NOVA FILIAL"});
  EXPECT_EQ(Stored("Estoqcfg", "CRECOB", {{"Filial", 1}}), std::vector<std::string>{"7"});
  EXPECT_THAT(Stored("Escricfg", "Descricao", {{"Filial", 1}}), ::testing::Contains("7"));
  // The tables without a handler of their own are committed by the close.
  db::CloseAll();
  EXPECT_THAT(Stored("CRECFG", "Agencia", {{"Filial", 1}}), ::testing::Contains("7"));
}

TEST_P(DMFilialEngineTest, AFailingSaveChangesCallLeavesThePostSuccessfulWithNoMessage) {
  Build();
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEstoqCfg->Open();

  // The call answers with an error code.
  gSaveResult = 5;
  for (db::TTable* t : {DMFilial->TFilial, DMFilial->TEstoqCfg}) {
    SCOPED_TRACE(t->Name());
    gSaves.clear();
    t->Edit();
    t->Fields(1).SetAsString("1");
    EXPECT_NO_THROW(t->Post());
    EXPECT_EQ(gSaves.size(), 1u);
    EXPECT_EQ(t->State(), db::TDataSetState::dsBrowse);
    EXPECT_TRUE(t->Active());
  }
  gSaveResult = 0;

  // The engine's commit itself fails: the handler still returns quietly.
  // (The layer keeps the failure and raises it at the next call on a
  // dataset of the connection, naming what was lost: not the handler's
  // doing, and never silent.)
  gSaves.clear();
  DMFilial->TEstoqCfg->Edit();
  DMFilial->TEstoqCfgCRECOB->SetAsString("X");
  engine->FailNextCommits(2);   // the group's commit, and its replay's first post
  EXPECT_NO_THROW(DMFilial->TEstoqCfg->Post());
  EXPECT_EQ(gSaves.size(), 1u);
  EXPECT_EQ(DMFilial->TEstoqCfg->State(), db::TDataSetState::dsBrowse);
  EXPECT_FALSE(scope->app().MessageShown());
  EXPECT_EQ(scope->Stderr(), "");
  EXPECT_THROW(DMFilial->TEstoqCfg->Next(), db::EDatabaseError);
  // The lost post is not in the database, and later posts commit again.
  EXPECT_THAT(Stored("Estoqcfg", "CRECOB", {{"Filial", 1}}), ::testing::Not(::testing::Contains("X")));
  DMFilial->TEstoqCfg->First();
  DMFilial->TEstoqCfg->Edit();
  DMFilial->TEstoqCfgCRECOB->SetAsString("Y");
  DMFilial->TEstoqCfg->Post();
  EXPECT_EQ(Stored("Estoqcfg", "CRECOB", {{"Filial", 1}}), std::vector<std::string>{"Y"});
}

// A post the database refuses fails at that post, on the table it concerns
// (on PostgreSQL a deferred constraint trigger as well): the table stays in
// edit mode holding the value, no save-changes call is made for it, and the
// next operation on another table neither raises it nor loses anything.
TEST_P(DMFilialEngineTest, APostTheDatabaseRefusesFailsAtThatPostAndAtNoOther) {
  Build();
  if (url.rfind("sqlite", 0) == 0) {
    const size_t path = url.find(':') + 1;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(url.substr(path, url.find('?') - path).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    const int rc = sqlite3_exec(raw,
                                "CREATE TRIGGER refuse BEFORE UPDATE ON Filial WHEN NEW.NOME = 'RECUSADA' "
                                "BEGIN SELECT RAISE(ABORT, 'name refused'); END",
                                nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);
  } else if (url.rfind("postgresql:", 0) == 0) {
    ASSERT_EQ(pg_test::Exec(url,
                            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                            "IF NEW.nome = 'RECUSADA' THEN RAISE EXCEPTION 'name refused'; END IF; RETURN NEW; END$$; "
                            "CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON filial DEFERRABLE INITIALLY DEFERRED "
                            "FOR EACH ROW EXECUTE FUNCTION refuse()"),
              "");
  } else {
    GTEST_SKIP() << "a Paradox table refuses a name only by a picture in its .VAL, which this fixture does not "
                    "write (the .VAL checks have tests of their own)";
  }
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEstoqCfg->Open();
  DMFilial->TFilial->Edit();
  DMFilial->TFilialNOME->SetAsString("RECUSADA");
  EXPECT_THAT(MessageOf<db::EDatabaseError>([] { DMFilial->TFilial->Post(); }), HasSubstr("name refused"));
  EXPECT_EQ(DMFilial->TFilial->State(), db::TDataSetState::dsEdit);
  EXPECT_EQ(DMFilial->TFilialNOME->AsString(), "RECUSADA");
  EXPECT_TRUE(gSaves.empty());
  DMFilial->TEstoqCfg->Edit();
  DMFilial->TEstoqCfgCRECOB->SetAsString("Z");
  EXPECT_NO_THROW(DMFilial->TEstoqCfg->Post());
  EXPECT_EQ(gSaves, std::vector<void*>{DMFilial->TEstoqCfg->Handle()});
  EXPECT_EQ(Stored("Estoqcfg", "CRECOB", {{"Filial", 1}}), std::vector<std::string>{"Z"});
  EXPECT_THAT(Stored("Filial", "NOME", {{"Filial", 1}}), ::testing::Not(::testing::Contains("RECUSADA")));
  DMFilial->TFilial->Cancel();
}

// ------------------------------------------------------------ links

TEST_P(DMFilialEngineTest, DetailTablesFollowTheCurrentBranch) {
  SeveralStockRowsPerBranch();
  Build();
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEstoqCfg->Open();
  DMFilial->TEscriCfg->Open();
  ASSERT_TRUE(DMFilial->TFilial->Locate("Filial", Value{int64_t{3}}));
  std::vector<std::pair<int, int>> rows;
  for (DMFilial->TEstoqCfg->First(); !DMFilial->TEstoqCfg->Eof(); DMFilial->TEstoqCfg->Next())
    rows.emplace_back(DMFilial->TEstoqCfgFilial->AsInteger(), DMFilial->TEstoqCfgUltimaNota->AsInteger());
  EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{3, 301}, {3, 302}}));
  EXPECT_EQ(DMFilial->TEscriCfg->RecordCount(), 3);
  EXPECT_EQ(DMFilial->TEscriCfg->FieldByName("Filial").AsInteger(), 3);

  // A modified row is posted (and committed) before the master moves on.
  DMFilial->TEstoqCfg->First();
  DMFilial->TEstoqCfg->Edit();
  DMFilial->TEstoqCfgCONTABIL->SetAsString("S");
  gSaves.clear();
  ASSERT_TRUE(DMFilial->TFilial->Locate("Filial", Value{int64_t{5}}));
  EXPECT_EQ(gSaves, std::vector<void*>{DMFilial->TEstoqCfg->Handle()});
  EXPECT_EQ(DMFilial->TEstoqCfg->State(), db::TDataSetState::dsBrowse);
  EXPECT_EQ(DMFilial->TEstoqCfg->RecordCount(), 1);
  EXPECT_EQ(DMFilial->TEstoqCfgFilial->AsInteger(), 5);

  // One opened for editing and left unchanged is cancelled: nothing posts.
  DMFilial->TEstoqCfg->Edit();
  gSaves.clear();
  DMFilial->TFilial->First();
  EXPECT_TRUE(gSaves.empty());
  EXPECT_EQ(DMFilial->TEstoqCfgFilial->AsInteger(), 1);
  EXPECT_EQ(Stored("Estoqcfg", "CONTABIL", {{"Filial", 3}, {"UltimaNota", 301}}), std::vector<std::string>{"S"});
}

TEST_P(DMFilialEngineTest, ChangingTheMastersBranchNumberMovesTheDetailsToIt) {
  SeveralStockRowsPerBranch();
  Build();
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEstoqCfg->Open();
  ASSERT_TRUE(DMFilial->TFilial->Locate("Filial", Value{int64_t{2}}));
  EXPECT_TRUE(DMFilial->TEstoqCfg->IsEmpty());
  DMFilial->TFilial->Edit();
  DMFilial->TFilialFilial->SetAsInteger(3);
  EXPECT_EQ(DMFilial->TEstoqCfg->RecordCount(), 2);
  DMFilial->TFilial->Cancel();
}

TEST_P(DMFilialEngineTest, AnInsertedDetailRowTakesTheBranchOfTheMaster) {
  SeveralStockRowsPerBranch();
  Build();
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEstoqCfg->Open();
  ASSERT_TRUE(DMFilial->TFilial->Locate("Filial", Value{int64_t{5}}));
  int32_t seenOnNewRecord = -1;
  DMFilial->TEstoqCfg->OnNewRecord = [&](db::TDataSet*) { seenOnNewRecord = DMFilial->TEstoqCfgFilial->AsInteger(); };
  gSaves.clear();
  DMFilial->TEstoqCfg->Insert();
  EXPECT_EQ(seenOnNewRecord, 5) << "filled before the new-record event";
  DMFilial->TEstoqCfgUltimaNota->SetAsInteger(502);
  DMFilial->TEstoqCfgCRECOB->SetAsString("N");
  DMFilial->TEstoqCfg->Post();
  EXPECT_EQ(gSaves, std::vector<void*>{DMFilial->TEstoqCfg->Handle()});
  EXPECT_EQ(DMFilial->TEstoqCfg->RecordCount(), 2);
  EXPECT_EQ(Stored("Estoqcfg", "UltimaNota", {{"Filial", 5}}), (std::vector<std::string>{"501", "502"}));
}

// Branch numbers are 32-bit in Filial and 16-bit in Estoqcfg and LIMITCOD.
TEST_P(DMFilialEngineTest, ABranchNumberBeyondSixteenBitsCannotBeCarriedIntoEstoqcfg) {
  ConfigTable& filial = *Find(tables, "Filial");
  for (int64_t number : {int64_t{32767}, int64_t{70000}}) {
    auto row = filial.rows.back();
    row[static_cast<size_t>(Column(filial, "Filial"))] = Value{number};
    moreBranches.push_back(row);
  }
  SeveralStockRowsPerBranch();
  Build();
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEstoqCfg->Open();

  ASSERT_TRUE(DMFilial->TFilial->Locate("Filial", Value{int64_t{32767}}));
  DMFilial->TEstoqCfg->Insert();
  EXPECT_EQ(DMFilial->TEstoqCfgFilial->AsInteger(), 32767) << "the largest that fits";
  DMFilial->TEstoqCfg->Cancel();

  ASSERT_TRUE(DMFilial->TFilial->Locate("Filial", Value{int64_t{70000}}));
  EXPECT_EQ(DMFilial->TFilialFilial->AsInteger(), 70000);
  gSaves.clear();
  const std::string message = MessageOf<rtl::ERangeError>([] { DMFilial->TEstoqCfg->Insert(); });
  EXPECT_THAT(message, HasSubstr("70000"));
  EXPECT_THAT(message, HasSubstr("Filial"));
  EXPECT_EQ(DMFilial->TEstoqCfg->State(), db::TDataSetState::dsBrowse);
  EXPECT_TRUE(DMFilial->TEstoqCfg->IsEmpty());
  EXPECT_TRUE(gSaves.empty());
  EXPECT_EQ(Stored("Estoqcfg", "Filial", {}).size(), 4u) << "no row added";

  // LIMITCOD's branch field checks its range the same way.
  DMFilial->TLimitCod->Open();
  DMFilial->TLimitCod->Edit();
  EXPECT_THROW(DMFilial->TLimitCodFilial->SetAsInteger(70000), rtl::ERangeError);
  EXPECT_THROW(DMFilial->TLimitCodFilial->SetAsInteger(-32769), rtl::ERangeError);
  EXPECT_NO_THROW(DMFilial->TLimitCodFilial->SetAsInteger(-32768));
  DMFilial->TLimitCod->Cancel();
}

TEST_P(DMFilialEngineTest, ClosingTheMasterShowsEveryBranchesRows) {
  Build();
  Create();
  DMFilial->TFilial->Open();
  DMFilial->TEscriCfg->Open();
  DMFilial->TCreCfg->Open();
  EXPECT_EQ(DMFilial->TEscriCfg->RecordCount(), 3);
  DMFilial->TFilial->Close();
  EXPECT_EQ(DMFilial->TEscriCfg->RecordCount(), 12);
  EXPECT_EQ(DMFilial->TCreCfg->RecordCount(), 6);
  // Reopened, the master restricts them again.
  DMFilial->TFilial->Open();
  EXPECT_EQ(DMFilial->TEscriCfg->RecordCount(), 3);
}

// ------------------------------------------------------------ checks on open

TEST_P(DMFilialEngineTest, OpeningFailsOnAFileThatDoesNotMatchTheDeclaredFields) {
  struct Case {
    const char* what;
    std::function<void(std::vector<ConfigTable>&)> change;
    std::function<db::TTable*()> table;
    const char* named;
    const char* reshaped;
  };
  const Case cases[] = {
      {"Filial without Email",
       [](auto& ts) {
         ConfigTable& t = *Find(ts, "Filial");
         const int c = Column(t, "Email");
         t.def.fields.erase(t.def.fields.begin() + c);
         for (auto& r : t.rows) r.erase(r.begin() + c);
       },
       [] { return DMFilial->TFilial; }, "Email", "Filial"},
      {"Filial with NOME as a number",
       [](auto& ts) {
         ConfigTable& t = *Find(ts, "Filial");
         const int c = Column(t, "NOME");
         t.def.fields[static_cast<size_t>(c)].type = TFieldType::ftInteger;
         for (auto& r : t.rows) r[static_cast<size_t>(c)] = Value{int64_t{1}};
       },
       [] { return DMFilial->TFilial; }, "NOME", "Filial"},
      {"LIMITCOD without UltCod_Div",
       [](auto& ts) {
         ConfigTable& t = *Find(ts, "LIMITCOD");
         t.def.fields.pop_back();
         for (auto& r : t.rows) r.pop_back();
       },
       [] { return DMFilial->TLimitCod; }, "UltCod_Div", "LIMITCOD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scope.reset();
    DMFilial = nullptr;
    db::CloseAll();
    tables = dbtool::ConfigTables();
    c.change(tables);
    reshaped = {c.reshaped};
    Build();
    Create();
    db::TTable* t = c.table();
    EXPECT_THAT(MessageOf<db::EDatabaseError>([t] { t->Open(); }), HasText(c.named));
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(t->Handle(), nullptr);
    // The master open or not, the table stays shut.
    if (t != DMFilial->TFilial) {
      DMFilial->TFilial->Open();
      EXPECT_THROW(t->Open(), db::EDatabaseError);
      EXPECT_FALSE(t->Active());
    }
  }
}

TEST_P(DMFilialEngineTest, ADetailTableWithoutAnIndexLedByFilialDoesNotOpen) {
  Find(tables, "CRECFG")->def.primaryKey = {"Carteira", "Filial"};
  reshaped = {"CRECFG"};
  Build();
  Create();
  EXPECT_THAT(MessageOf<db::EDatabaseError>([] { DMFilial->TCreCfg->Open(); }), HasText("CRECFG"));
  EXPECT_FALSE(DMFilial->TCreCfg->Active());
  EXPECT_EQ(DMFilial->TCreCfg->Handle(), nullptr);
  // The master open or not.
  DMFilial->TFilial->Open();
  EXPECT_THROW(DMFilial->TCreCfg->Open(), db::EDatabaseError);
  EXPECT_FALSE(DMFilial->TCreCfg->Active());
}

INSTANTIATE_TEST_SUITE_P(Engines, DMFilialEngineTest, ::testing::ValuesIn(db::testing::AllEngines()),
                         [](const auto& info) { return info.param->Name(); });

}  // namespace
