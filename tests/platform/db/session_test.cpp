// Aliases and connections: where an alias's URL comes from, what a missing
// one says, that datasets connect lazily, and the form-description side of
// the data classes.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "platform/db/datasource.h"
#include "platform/db/errors.h"
#include "platform/db/query.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/exceptions.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using ::testing::HasSubstr;

class Aliases : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DBALIAS_SALES", "DBALIASES", "XDG_CONFIG_HOME"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    setenv("XDG_CONFIG_HOME", (dir_.Path() + "/xdg").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    SetAlias("SALES", "");
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Aliases, MissingAliasListsWhatWasSearchedAndSaysHowToDefineIt) {
  const std::string xdgFile = dir_.Path() + "/xdg/dbaliases.conf";
  const std::string message = MessageOf<EDatabaseError>([] { ResolveAlias("Sales"); });
  EXPECT_THAT(message, HasSubstr("Unknown database alias SALES: searched DBALIAS_SALES (not set), " + xdgFile +
                                 " (no such file), /etc/dbaliases.conf"));
  EXPECT_THAT(message, HasSubstr("Set DBALIAS_SALES=sqlite:/path/to/sales.db or add a line SALES=URL to " + xdgFile));
  Write(xdgFile, "OTHER=sqlite:/o.db\n");
  EXPECT_THAT(MessageOf<EDatabaseError>([] { ResolveAlias("Sales"); }), HasSubstr(xdgFile + " (no SALES line)"));
  // The help of a program shows the same places.
  const std::string help = AliasLookupHelp("sales");
  EXPECT_THAT(help, HasSubstr("DBALIAS_SALES"));
  EXPECT_THAT(help, HasSubstr("DBALIASES names (not set)"));
  EXPECT_THAT(help, HasSubstr(xdgFile));
}

TEST_F(Aliases, ASecondLineForTheAliasIsRefusedNamingBoth) {
  const std::string file = dir_.Path() + "/xdg/dbaliases.conf";
  Write(file, "# shop\nSALES=sqlite:/data/a.db\nOTHER=sqlite:/o.db\nsales = sqlite:/data/b.db\n");
  EXPECT_EQ(MessageOf<EDatabaseError>([] { ResolveAlias("Sales"); }),
            "The aliases file " + file + " names SALES twice, on lines 2 and 4; keep one of them");
  EXPECT_EQ(ResolveAlias("other"), "sqlite:/o.db") << "another alias of the file is still found";
  Write(file, "SALES=\nSALES=sqlite:/data/a.db\n");
  EXPECT_EQ(ResolveAlias("Sales"), "sqlite:/data/a.db") << "an empty line counts as none";
}

TEST_F(Aliases, FileLinesTakeCommentsByteOrderMarksAndWindowsLineEnds) {
  const std::string file = dir_.Path() + "/xdg/dbaliases.conf";
  struct Case {
    const char* text;
    const char* url;
  };
  const Case cases[] = {
      {"SALES=sqlite:/data/s.db  # the shop's database\n", "sqlite:/data/s.db"},
      {"SALES=sqlite:/data/s.db\t# tab before the comment", "sqlite:/data/s.db"},
      {"SALES=sqlite:/data/s#2.db\n", "sqlite:/data/s#2.db"},  // '#' inside a name is not a comment
      {"\xEF\xBB\xBFSALES=sqlite:/data/s.db\n", "sqlite:/data/s.db"},
      {"# aliases\r\n\r\nSALES=sqlite:/data/s.db\r\n", "sqlite:/data/s.db"},
      {"  # indented comment\nSALES = sqlite:/data/s.db", "sqlite:/data/s.db"},
  };
  for (const Case& c : cases) {
    Write(file, c.text);
    EXPECT_EQ(ResolveAlias("sales"), c.url) << c.text;
  }
}

TEST_F(Aliases, AnAliasesFileThatCannotBeUsedIsAnErrorNamingIt) {
  const std::string fifo = dir_.Path() + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_.Path() + "/large.conf";
  Write(large, std::string((1 << 20) + 1, '#'));
  const std::string bad = dir_.Path() + "/bad.conf";
  Write(bad, "# ok\nOTHER=sqlite:/o.db\nSALES postgresql://u:secret@h/db\n");
  const std::string nul = dir_.Path() + "/nul.conf";
  Write(nul, std::string("SALES=sqlite:/s.db\0.x\n", 21));
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {dir_.Path() + "/missing.conf", "The aliases file " + dir_.Path() + "/missing.conf named by DBALIASES does not exist"},
      {"/dev/zero", "The aliases file /dev/zero is not a regular file"},
      {fifo, "The aliases file " + fifo + " is not a regular file"},  // and opening it did not block
      {dir_.Path(), "The aliases file " + dir_.Path() + " is a folder"},
      {large, "The aliases file " + large + " is larger than 1 MiB"},
      {bad, bad + ":3: expected NAME=URL; the line has no '='"},
      {nul, "The aliases file " + nul + " holds a NUL byte on line 1"},
  };
  for (const Case& c : cases) {
    setenv("DBALIASES", c.file.c_str(), 1);
    const std::string message = MessageOf<EDatabaseError>([] { ResolveAlias("SALES"); });
    EXPECT_THAT(message, HasSubstr(c.message)) << c.file;
    EXPECT_THAT(message, ::testing::Not(HasSubstr("secret"))) << "a password in the file is never shown";
  }
  // The same holds for the user's file; a missing one there is passed over.
  unsetenv("DBALIASES");
  setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
  std::filesystem::create_directory(dir_.Path() + "/dbaliases.conf");
  EXPECT_THAT(MessageOf<EDatabaseError>([] { ResolveAlias("SALES"); }), HasSubstr("is a folder"));
}

TEST_F(Aliases, LookedUpInOrderWithoutRegardToCase) {
  Write(dir_.Path() + "/xdg/dbaliases.conf", "# user aliases\n  sales = sqlite:user.db \n");
  EXPECT_EQ(ResolveAlias("SALES"), "sqlite:" + dir_.Path() + "/xdg/user.db") << "relative to the file's folder";
  Write(dir_.Path() + "/named.conf", "OTHER=sqlite:/x.db\nSales=sqlite:/data/named.db\n");
  setenv("DBALIASES", (dir_.Path() + "/named.conf").c_str(), 1);
  EXPECT_EQ(ResolveAlias("sales"), "sqlite:/data/named.db");
  setenv("DBALIAS_SALES", "", 1);
  EXPECT_EQ(ResolveAlias("sales"), "sqlite:/data/named.db") << "empty counts as unset";
  setenv("DBALIAS_SALES", "sqlite:/env/sales.db?mode=ro", 1);
  EXPECT_EQ(ResolveAlias("Sales"), "sqlite:/env/sales.db?mode=ro");
  setenv("DBALIAS_SALES", "sqlite:rel/sales.db", 1);
  EXPECT_EQ(ResolveAlias("Sales"), "sqlite:" + std::filesystem::current_path().string() + "/rel/sales.db");
  SetAlias("sales", "postgresql://host/db");
  EXPECT_EQ(ResolveAlias("SALES"), "postgresql://host/db");
}

TEST_F(Aliases, DatasetsConnectOnlyWhenTheyOpen) {
  SetAlias("SALES", "sqlite:" + dir_.Path() + "/none.db");
  TTable t(nullptr);
  t.SetDatabaseName("Sales");
  t.SetTableName("Anything");
  TQuery q(nullptr);
  q.SetDatabaseName("SALES");
  q.SQL().push_back("Select 1");
  EXPECT_FALSE(t.Active());
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t.Open(); }), HasSubstr("does not exist"));
  EXPECT_FALSE(t.Active());
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { q.Open(); }), HasSubstr("none.db"));
}

TEST_F(Aliases, UnknownUrlSchemeAndOptionAreErrors) {
  SetAlias("SALES", "mongo://x");
  EXPECT_THAT(MessageOf<EDatabaseError>([] { Connect("SALES"); }), HasSubstr("mongo"));
  std::ofstream(dir_.Path() + "/x.db").close();
  SetAlias("SALES", "sqlite:" + dir_.Path() + "/x.db?mode=fast");
  EXPECT_THAT(MessageOf<EDatabaseError>([] { Connect("SALES"); }), HasSubstr("mode=fast"));
  for (const char* twice : {"?mode=ro&mode=rw", "?mode=ro&MODE=ro", "?sync=full&mode=ro&sync=normal"}) {
    SetAlias("SALES", "sqlite:" + dir_.Path() + "/x.db" + twice);
    EXPECT_THAT(MessageOf<EDatabaseError>([] { Connect("SALES"); }),
                HasSubstr("The database URL (sqlite:...) gives the option ")) << twice;
  }
}

// A form or data module as the form reader builds it: components created
// through the registry, properties set by name, Loaded() at the end.
class Module : public rtl::TComponent {
 public:
  Module() : rtl::TComponent(nullptr) {
    SetIsRoot();
    PublishMethod("TFilialAfterPost", [this](rtl::TObject*) { ++posts; });
  }
  std::string ClassName() const override { return "TDMTest"; }
  int posts = 0;
};

TEST(DataClasses, BuiltFromPropertiesLikeAFormDescription) {
  RegisterDataClasses();
  TempDir dir;
  SetAlias("FORMDB", "sqlite:" + dir.Path() + "/f.db");
  { std::ofstream(dir.Path() + "/f.db").close(); }
  Connect("FORMDB")->CreateTable({"Filial", {{"Filial", TFieldType::ftInteger, 0, true}}, {"Filial"}, {}});
  Connect("FORMDB")->CreateTable({"Escricfg",
                                  {{"Id", TFieldType::ftInteger, 0, true}, {"Filial", TFieldType::ftInteger, 0, false}},
                                  {"Id"},
                                  {{"", {"Filial"}, false}}});
  Fill("FORMDB", "Filial", {"Filial"}, {{Value{int64_t{1}}}, {Value{int64_t{2}}}});
  Fill("FORMDB", "Escricfg", {"Id", "Filial"}, {{Value{int64_t{10}}, Value{int64_t{2}}}});

  Module m;
  auto* filial = dynamic_cast<TTable*>(rtl::CreateComponent("TTable", &m));
  ASSERT_NE(filial, nullptr);
  filial->SetProperty("Name", rtl::PropValue::Id("TFilial"));
  filial->SetProperty("DatabaseName", rtl::PropValue::Str("FormDB"));
  filial->SetProperty("TableName", rtl::PropValue::Str("Filial.DB"));
  filial->SetProperty("AfterPost", rtl::PropValue::Id("TFilialAfterPost"));
  auto* field = dynamic_cast<TIntegerField*>(rtl::CreateComponent("TIntegerField", filial));
  ASSERT_NE(field, nullptr);
  field->SetProperty("FieldName", rtl::PropValue::Str("Filial"));
  auto* ds = dynamic_cast<TDataSource*>(rtl::CreateComponent("TDataSource", &m));
  ds->SetProperty("Name", rtl::PropValue::Id("DSFilial"));
  ds->SetProperty("DataSet", rtl::PropValue::Id("TFilial"));
  auto* detail = dynamic_cast<TTable*>(rtl::CreateComponent("TTable", &m));
  detail->SetProperty("DatabaseName", rtl::PropValue::Str("FORMDB"));
  detail->SetProperty("TableName", rtl::PropValue::Str("ESCRICFG.db"));
  detail->SetProperty("IndexFieldNames", rtl::PropValue::Str("Filial"));
  detail->SetProperty("MasterSource", rtl::PropValue::Id("DSFilial"));
  detail->SetProperty("MasterFields", rtl::PropValue::Str("Filial"));
  detail->SetProperty("Active", rtl::PropValue::Bool(true));
  EXPECT_THAT(MessageOf<rtl::EComponentError>([&] { detail->SetProperty("Colour", rtl::PropValue::Int(1)); }),
              HasSubstr("Colour"));
  for (int i = 0; i < m.ComponentCount(); ++i) m.Components(i)->Loaded();
  for (int i = 0; i < filial->ComponentCount(); ++i) filial->Components(i)->Loaded();

  EXPECT_TRUE(detail->Active());
  EXPECT_EQ(detail->RecordCount(), 1) << "master closed: every row";
  filial->Open();
  EXPECT_EQ(detail->RecordCount(), 0) << "branch 1 has none";
  filial->Next();
  EXPECT_EQ(detail->FieldByName("Id").AsInteger(), 10);
  filial->Edit();
  field->SetAsInteger(3);
  filial->Post();
  EXPECT_EQ(m.posts, 1);
  CloseAll();
  SetAlias("FORMDB", "");
}

}  // namespace
}  // namespace db::testing
