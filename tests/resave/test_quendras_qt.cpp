// The re-save form in a real Qt window under Qt's offscreen platform: a
// click on its OK button re-saves both tables, the progress bar is painted
// during the pass, and the window closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <cstdlib>

#include "platform/db/session.h"
#include "platform/ui/backends/qt.h"
#include "resave/Quendras.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/resave/resave_fixture.h"

namespace {

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST(QuendrasQt, PressingOkOnTheRealWindowResavesTheTables) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  resave_test::TempDir dir;
  const std::string path = dir.path() + "/velmor.db";
  resave_test::Database sql(path);
  sql.CreateEstproma();
  sql.CreatePrecoCli();
  sql.Exec("BEGIN");
  for (int i = 1; i <= 2000; ++i) sql.InsertEstproma(1, i, 2.345);
  sql.Exec("COMMIT");
  sql.InsertPrecoCli(1, 1, 1, 1, 0.005);
  db::SetAlias("VELMOR", "sqlite:" + path);

  PaintCounter counter;
  {
    ui_test::ScopedApplication scope(ui::MakeQtBackend("quendra"));
    db::RegisterDataClasses();
    scope.app().CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
    scope.app().ScriptCall([&] {
      QWidget* window = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == QString::fromUtf8("Regrava preços com 2 casas decimais")) window = w;
      ASSERT_NE(window, nullptr);
      auto* ok = window->findChild<QPushButton*>("Button1");
      ASSERT_NE(ok, nullptr);
      QWidget* bar = window->findChild<QWidget*>("ProgressBar1");
      ASSERT_NE(bar, nullptr);
      bar->installEventFilter(&counter);
      ok->click();  // the pass runs inside the click and closes the form
      EXPECT_TRUE(scope.app().Terminated());
    });
    scope.app().ScriptCall([] { ADD_FAILURE() << "still running after the pass"; });
    scope.app().Run();
    EXPECT_EQ(scope.app().ExitCode(), 0);
    Form1 = nullptr;
  }
  db::CloseAll();
  EXPECT_GE(counter.paints, 10) << "the bar was repainted as the pass went";
  const auto prices = sql.Lista1();
  ASSERT_EQ(prices.size(), 2000u);
  for (const auto& p : prices) ASSERT_DOUBLE_EQ(*p.number, 2.35);
  EXPECT_DOUBLE_EQ(*sql.Preco().at(0).number, 0.01);
}

}  // namespace
