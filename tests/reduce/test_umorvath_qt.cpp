// The reduction form in a real Qt window under Qt's offscreen platform: the
// window with its label and data-aware label, a click on OK that runs the
// whole pass and closes the window while the status line below the form
// counts the products and ends with the summary, and, after a failure, the
// data-aware label showing the product at which the pass stopped and the
// status line saying that it stopped.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <cstdlib>

#include "platform/db/session.h"
#include "platform/ui/backends/qt.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "reduce/uMorvath.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/reduce/reduce_fixture.h"

namespace {

using reduce_test::Contents;

QWidget* MorvathWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QString::fromUtf8("Reduz preço por cliente em 5,00%")) return w;
  return nullptr;
}

// The messages of the window's status line, from now on.
void FollowStatus(QWidget* window, std::vector<std::string>& seen) {
  auto* status = window->findChild<QStatusBar*>("StatusLine");
  ASSERT_NE(status, nullptr);
  QObject::connect(status, &QStatusBar::messageChanged,
                   [&seen](const QString& m) { seen.push_back(m.toStdString()); });
}

class MorvathQtTest : public ::testing::Test {
 protected:
  std::vector<std::string> statuses;
  reduce_test::TempDir dir;
  std::string path = dir.path() + "/velmor.db";
  reduce_test::Database sql{path};
  Contents contents;

  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    contents.aliqBase = {{1, 10, "1"}, {1, 20, "2"}, {1, 30, "1"}, {2, 10, "1"}};
    contents.estproma = {{{1, 10}, 123450}, {{1, 20}, 10000}, {{1, 30}, 44440}, {{2, 10}, 130000}};
    contents.precoCli = {{{1, 1, 10, 1}, 50000}, {{1, 2, 10, 1}, 77770}, {{1, 1, 30, 1}, 33330}};
    sql.CreateTables();
    sql.Insert(contents);
    db::CloseAll();
    db::SetAlias("VELMOR", "sqlite:" + path);
  }
  void TearDown() override {
    Form1 = nullptr;
    db::CloseAll();
  }
};

TEST_F(MorvathQtTest, PressingOkOnTheRealWindowLowersThePrices) {
  ui_test::ScopedApplication scope(ui::MakeQtBackend("morvath"));
  db::RegisterDataClasses();
  ui::RegisterDataControlClasses();
  scope.app().CreateForm(Form1);
  ASSERT_NE(Form1, nullptr);
  scope.app().ScriptCall([&] {
    QWidget* window = MorvathWindow();
    ASSERT_NE(window, nullptr);
    auto* label = window->findChild<QLabel*>("Label1");
    auto* product = window->findChild<QLabel*>("DBText1");
    auto* ok = window->findChild<QPushButton*>("Button1");
    ASSERT_TRUE(label && product && ok);
    EXPECT_EQ(label->text().toStdString(), "Produto");
    EXPECT_EQ(product->text().toStdString(), "") << "nothing is shown before the pass";
    EXPECT_EQ(ok->text().toStdString(), "OK");
    EXPECT_TRUE(product->isVisible());
    FollowStatus(window, statuses);
    ok->click();  // the pass runs inside the click and closes the form
    EXPECT_TRUE(scope.app().Terminated());
  });
  scope.app().ScriptCall([] { ADD_FAILURE() << "still running after the pass"; });
  scope.app().Run();
  EXPECT_EQ(scope.app().ExitCode(), 0);
  const std::string note = scope.app().ClosingNote();
  Form1 = nullptr;
  db::CloseAll();
  EXPECT_EQ(sql.Read(), reduce_test::AfterPass(contents));
  // The first product and the last (every AliqBase row counts, whatever its
  // tax region), then the summary's first line.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "1 of 4 products, Produto 10");
  EXPECT_TRUE(statuses[statuses.size() - 2].rfind("4 of 4 products", 0) == 0) << statuses[statuses.size() - 2];
  EXPECT_TRUE(statuses[statuses.size() - 2].ends_with(", Produto 10")) << statuses[statuses.size() - 2];
  EXPECT_EQ(statuses.back(), note.substr(0, note.find('\n')));
  EXPECT_TRUE(statuses.back().rfind("morvath: pass ", 0) == 0) << statuses.back();
}

TEST_F(MorvathQtTest, AfterAFailureTheWindowShowsWhereThePassStopped) {
  reduce_test::LockHolder holder("sqlite:" + path, "PrecoCli", {1, 1, 30, 1});
  ui_test::ScopedApplication scope(ui::MakeQtBackend("morvath"));
  db::RegisterDataClasses();
  ui::RegisterDataControlClasses();
  scope.app().CreateForm(Form1);
  ASSERT_NE(Form1, nullptr);
  scope.app().ScriptCall([&] {
    QWidget* window = MorvathWindow();
    ASSERT_NE(window, nullptr);
    FollowStatus(window, statuses);
    window->findChild<QPushButton*>("Button1")->click();
    EXPECT_FALSE(scope.app().Terminated()) << "the window stays open after a failure";
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Stopped after about 1 of 4 products") << "no rate that no longer runs";
    EXPECT_TRUE(scope.app().MessageShown());
  });
  scope.app().ScriptCall([&] {
    scope.app().ProcessMessages();
    QWidget* window = MorvathWindow();
    ASSERT_NE(window, nullptr) << "still on screen";
    EXPECT_EQ(window->findChild<QLabel*>("DBText1")->text().toStdString(), "30");
  });
  scope.app().Run();  // the script is used up: the window is closed
  EXPECT_EQ(scope.app().ExitCode(), 1);
  holder.Release();
  Form1 = nullptr;
  db::CloseAll();
  Contents expected = contents;
  expected.aliqBase.resize(2);
  expected = reduce_test::AfterPass(expected);
  expected.aliqBase = contents.aliqBase;
  EXPECT_EQ(sql.Read(), expected);
}

}  // namespace
