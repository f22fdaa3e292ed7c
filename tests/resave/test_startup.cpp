// The re-save tool's start-up sequence: the four creations in order, what
// each leaves behind (hidden dialogs, closed tables, no database touched),
// destruction in reverse order at exit, a failing creation that ends the
// program before its message loop; and the program itself started and
// closed on a demo database that it must leave as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/db/session.h"
#include "platform/rtl/exceptions.h"
#include "platform/ui/platform_options.h"
#include "resave/Quendras.h"
#include "resave/Startup.h"
#include "shared/uDMFilial.h"
#include "shared/uFoQtdCopias.h"
#include "shared/uFoTipoImpr.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/resave/resave_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owned by one of the four, it is destroyed with it and notes which.
class Watcher : public rtl::TComponent {
 public:
  Watcher(rtl::TComponent* owner, std::vector<std::string>& log) : rtl::TComponent(owner), log_(log) {}
  ~Watcher() override { log_.push_back(Owner()->Name()); }
  std::string ClassName() const override { return "Watcher"; }

 private:
  std::vector<std::string>& log_;
};

class StartupTest : public ::testing::Test {
 protected:
  resave_test::TempDir dir;
  std::unique_ptr<ui_test::ScopedApplication> scope;

  void SetUp() override {
    db::CloseAll();
    // A database in a folder that does not exist: anything that connected
    // would fail, and nothing can appear in the test's folder.
    db::SetAlias("VELMOR", "sqlite:" + dir.path() + "/missing/velmor.db");
    scope = std::make_unique<ui_test::ScopedApplication>();
    db::RegisterDataClasses();
  }
  void TearDown() override {
    scope.reset();
    Form1 = nullptr;
    foQtdCopias = nullptr;
    foTipoImpr = nullptr;
    DMFilial = nullptr;
    db::RegisterDataClasses();
    db::CloseAll();
    db::SetAlias("VELMOR", "");
  }
  std::vector<std::string> Owned() {
    std::vector<std::string> names;
    for (int i = 0; i < scope->app().ComponentCount(); ++i) names.push_back(scope->app().Components(i)->Name());
    return names;
  }
};

TEST_F(StartupTest, CreatesTheFourInOrderAndTouchesNothing) {
  CreateStartupComponents();
  EXPECT_FALSE(scope->app().MessageShown()) << scope->Stderr();
  EXPECT_THAT(Owned(), ElementsAre("Form1", "foQtdCopias", "foTipoImpr", "DMFilial"));
  ASSERT_NE(Form1, nullptr);
  ASSERT_NE(foQtdCopias, nullptr);
  ASSERT_NE(foTipoImpr, nullptr);
  ASSERT_NE(DMFilial, nullptr);
  EXPECT_EQ(scope->app().MainForm(), Form1);
  EXPECT_FALSE(foQtdCopias->Visible());
  EXPECT_FALSE(foTipoImpr->Visible());
  EXPECT_FALSE(Form1->Table1->Active());
  for (int i = 0; i < DMFilial->ComponentCount(); ++i)
    if (auto* t = dynamic_cast<db::TDataSet*>(DMFilial->Components(i))) {
      EXPECT_FALSE(t->Active()) << t->Name();
    }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(StartupTest, AtExitTheyAreDestroyedTheLastCreatedFirst) {
  CreateStartupComponents();
  std::vector<std::string> destroyed;
  for (rtl::TComponent* c : std::initializer_list<rtl::TComponent*>{Form1, foQtdCopias, foTipoImpr, DMFilial})
    new Watcher(c, destroyed);
  bool dialogShown = false;
  foQtdCopias->OnShow = [&](rtl::TObject*) { dialogShown = true; };
  foTipoImpr->OnShow = [&](rtl::TObject*) { dialogShown = true; };
  // Headless with no input: the main form is shown and closed at once.
  scope->app().Run();
  EXPECT_THAT(destroyed, ElementsAre("DMFilial", "foTipoImpr", "foQtdCopias", "Form1"));
  EXPECT_FALSE(dialogShown);
  EXPECT_EQ(scope->app().ComponentCount(), 0);
  EXPECT_EQ(scope->app().ExitCode(), 0) << scope->Stderr();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(StartupTest, AFailingCreationIsShownAndEndsTheProgramBeforeTheLoop) {
  // Only the data module declares date fields: its creation fails, after
  // the three forms have been made.
  rtl::RegisterClass("TDateField", [](rtl::TComponent*) -> rtl::TComponent* {
    throw rtl::EComponentError("cannot make a date field here");
  });
  CreateStartupComponents();
  EXPECT_EQ(DMFilial, nullptr);
  EXPECT_NE(foTipoImpr, nullptr);
  EXPECT_TRUE(scope->app().MessageShown());
  EXPECT_THAT(scope->Stderr(), HasSubstr("cannot make a date field here"));
  EXPECT_THAT(scope->Stderr(), HasSubstr("uDMFilial.form"));
  EXPECT_THAT(Owned(), ElementsAre("Form1", "foQtdCopias", "foTipoImpr")) << "nothing half-made is kept";

  bool mainShown = false;
  Form1->OnShow = [&](rtl::TObject*) { mainShown = true; };
  scope->app().Run();
  EXPECT_FALSE(mainShown) << "the message loop never started";
  EXPECT_EQ(scope->app().ComponentCount(), 0);
  EXPECT_EQ(scope->app().ExitCode(), 1);
}

TEST_F(StartupTest, TheFirstFailureSkipsTheLaterCreations) {
  rtl::RegisterClass("TTable", [](rtl::TComponent*) -> rtl::TComponent* {
    throw rtl::EComponentError("no tables today");
  });
  CreateStartupComponents();
  EXPECT_EQ(Form1, nullptr);
  EXPECT_EQ(foQtdCopias, nullptr);
  EXPECT_EQ(foTipoImpr, nullptr);
  EXPECT_EQ(DMFilial, nullptr);
  EXPECT_TRUE(Owned().empty());
  // One message: the first failure's.
  const std::string err = scope->Stderr();
  EXPECT_THAT(err, HasSubstr("no tables today"));
  EXPECT_EQ(err.find("no tables today"), err.rfind("no tables today"));
  scope->app().Run();
  EXPECT_EQ(scope->app().ExitCode(), 1);
}

// Started minimised or maximised, the program shows its main form so.
TEST(QuendraWindowState, TheOptionSetsHowTheMainFormIsShown) {
  const ui::PlatformEnvironment env{[](const char*) -> const char* { return nullptr; }, false, false};
  struct Case {
    std::vector<const char*> args;
    int exitCode;
    const char* state;
  };
  const Case cases[] = {{{"quendra"}, -1, ""},
                        {{"quendra", "--window-state", "minimized"}, -1, "minimized"},
                        {{"quendra", "--window-state", "maximized"}, -1, "maximized"},
                        {{"quendra", "--window-state", "normal"}, -1, "normal"},
                        {{"quendra", "--window-state", "hidden"}, 2, ""},
                        {{"quendra", "--window-state"}, 2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "(none)");
    const auto parsed =
        ui::ParsePlatformOptions("quendra", "1", static_cast<int>(c.args.size()), c.args.data(), env);
    EXPECT_EQ(parsed.exitCode, c.exitCode) << parsed.err;
    if (c.exitCode == 2) {
      EXPECT_THAT(parsed.err, HasSubstr("--window-state"));
    }
    EXPECT_EQ(parsed.options.windowState, c.state);
  }

  for (const auto& [option, state] : std::vector<std::pair<std::string, ui::TWindowState>>{
           {"", ui::TWindowState::wsNormal},
           {"minimized", ui::TWindowState::wsMinimized},
           {"maximized", ui::TWindowState::wsMaximized}}) {
    SCOPED_TRACE(option);
    resave_test::TempDir dir;
    db::SetAlias("VELMOR", "sqlite:" + dir.path() + "/missing/velmor.db");
    ui::TApplication* saved = ui::Application;
    {
      ui::TApplication app;
      ui::Application = &app;
      ui::RegisterControlClasses();
      db::RegisterDataClasses();
      ui::PlatformOptions options;
      options.platform = "headless";
      options.windowState = option;
      app.Initialize(options);
      CreateStartupComponents();
      ASSERT_NE(Form1, nullptr);
      std::optional<ui::TWindowState> shownAs;
      Form1->OnShow = [&](rtl::TObject*) { shownAs = Form1->WindowState(); };
      app.Run();
      EXPECT_EQ(shownAs, state);
      EXPECT_EQ(app.ExitCode(), 0);
    }
    ui::Application = saved;
    Form1 = nullptr;
    foQtdCopias = nullptr;
    foTipoImpr = nullptr;
    DMFilial = nullptr;
    db::SetAlias("VELMOR", "");
  }
}

// The program itself, on a database with every table it could reach.
std::map<std::string, std::string> FolderContents(const std::string& path) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(path)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[e.path().filename().string()] = s.str();
  }
  return files;
}

TEST(QuendraStartup, StartedAndClosedItLeavesTheDatabaseAsItWas) {
  resave_test::TempDir dir;
  const std::string url = "sqlite:" + dir.path() + "/velmor.db";
  const auto made = resave_test::Run({resave_test::BinDir() + "/dbtool", "demo", url, "--rows", "20"}, {});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto before = FolderContents(dir.path());
  ASSERT_EQ(before.size(), 1u);
  const std::map<std::string, std::string> env{{"DBALIAS_VELMOR", url}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                               {"QT_QPA_PLATFORM", ""}};
  const auto r = resave_test::Run({resave_test::BinDir() + "/quendra", "--platform", "headless"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FolderContents(dir.path()), before) << "no file opened, written or made beside it";

  // Likewise in a real window, started minimised (Qt's offscreen platform:
  // closed at once as there is no input).
  auto offscreen = env;
  offscreen["QT_QPA_PLATFORM"] = "offscreen";
  const auto qt = resave_test::Run({resave_test::BinDir() + "/quendra", "--platform", "qt", "--window-state",
                                    "minimized", "--press", "no-such-button"}, offscreen);
  EXPECT_EQ(qt.exitCode, 2) << "the script still runs on the minimised form: " << qt.err;
  EXPECT_THAT(qt.err, HasSubstr("no-such-button"));
  EXPECT_EQ(FolderContents(dir.path()), before);
}

}  // namespace
