// The re-save form in a real Qt window under Qt's offscreen platform: a
// click on its OK button re-saves both tables, the progress bar and the
// status line below the form follow the pass, the status line ends with the
// summary, and the window closes; the form keeps the places and captions of
// its design. A run that a person drives ends with the summary in a dialog
// over the window, and still on standard output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <cmath>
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

QWidget* QuendraWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QString::fromUtf8("Regrava preços com 2 casas decimais")) return w;
  return nullptr;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class QuendrasQtTest : public ::testing::Test {
 protected:
  resave_test::TempDir dir;
  std::string path = dir.path() + "/velmor.db";
  resave_test::Database sql{path};
  std::vector<std::string> statuses;   // the status line's messages, in order

  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    sql.CreateEstproma();
    sql.CreatePrecoCli();
    sql.Exec("BEGIN");
    for (int i = 1; i <= 2000; ++i) sql.InsertEstproma(1, i, 2.345);
    sql.Exec("COMMIT");
    sql.InsertPrecoCli(1, 1, 1, 1, 0.005);
    db::SetAlias("VELMOR", "sqlite:" + path);
  }
  void TearDown() override {
    Form1 = nullptr;
    db::CloseAll();
  }
  void Follow(QWidget* window) {
    auto* status = window->findChild<QStatusBar*>("StatusLine");
    ASSERT_NE(status, nullptr);
    QObject::connect(status, &QStatusBar::messageChanged,
                     [this](const QString& m) { statuses.push_back(m.toStdString()); });
  }
  void ExpectRewritten() {
    const auto prices = sql.Lista1();
    ASSERT_EQ(prices.size(), 2000u);
    for (const auto& p : prices) ASSERT_DOUBLE_EQ(*p.number, 2.35);
    EXPECT_DOUBLE_EQ(*sql.Preco().at(0).number, 0.01);
  }
  // The status line went through both tables, row by row, and ended with
  // the summary's first line.
  void ExpectStatusesOfThePass(const std::string& headline) {
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses.front(), "1 of 2,000 rows, Estproma");
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) {
      return StartsWith(s, "2,000 of 2,000 rows") && s.ends_with(", Estproma");
    }));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                            [](const std::string& s) { return s == "1 of 1 rows, PrecoCli"; }));
    EXPECT_EQ(statuses.back(), headline);
    EXPECT_TRUE(StartsWith(headline, "quendra: pass ")) << headline;
    EXPECT_NE(headline.find(" finished on sqlite:"), std::string::npos) << headline;
  }
};

TEST_F(QuendrasQtTest, PressingOkOnTheRealWindowResavesTheTablesAndTheStatusLineFollows) {
  PaintCounter counter;
  std::string note;
  testing::internal::CaptureStdout();
  {
    ui_test::ScopedApplication scope(ui::MakeQtBackend("quendra"));
    db::RegisterDataClasses();
    scope.app().CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
    scope.app().ScriptCall([&] {
      QWidget* window = QuendraWindow();
      ASSERT_NE(window, nullptr);
      // The form as designed: the status line is the backend's, below it.
      const double s = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 120.0;
      auto px = [s](int v) { return static_cast<int>(std::lround(v * s)); };
      auto* ok = window->findChild<QPushButton*>("Button1");
      ASSERT_NE(ok, nullptr);
      EXPECT_EQ(ok->text(), "OK");
      EXPECT_EQ(ok->geometry(), QRect(px(448), px(312), px(75), px(25)));
      QWidget* bar = window->findChild<QWidget*>("ProgressBar1");
      ASSERT_NE(bar, nullptr);
      EXPECT_EQ(bar->geometry(), QRect(px(2), px(160), px(529), px(18)));
      auto* status = window->findChild<QStatusBar*>("StatusLine");
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->currentMessage(), "") << "nothing to say before the pass";
      EXPECT_EQ(status->y(), px(Form1->ClientHeight()));
      EXPECT_EQ(window->height(), px(Form1->ClientHeight()) + status->height());
      Follow(window);
      bar->installEventFilter(&counter);
      ok->click();  // the pass runs inside the click and closes the form
      EXPECT_TRUE(scope.app().Terminated());
    });
    scope.app().ScriptCall([] { ADD_FAILURE() << "still running after the pass"; });
    scope.app().Run();
    EXPECT_EQ(scope.app().ExitCode(), 0);
    note = scope.app().ClosingNote();
    Form1 = nullptr;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  db::CloseAll();
  EXPECT_GE(counter.paints, 10) << "the bar was repainted as the pass went";
  ExpectStatusesOfThePass(note.substr(0, note.find('\n')));
  EXPECT_EQ(out, note) << "the summary on standard output, as always";
  ExpectRewritten();
}

TEST_F(QuendrasQtTest, ARunThatAPersonDrivesEndsWithTheSummaryInADialogOverTheWindow) {
  std::string headline, details, note;
  bool windowUnderneath = false;
  testing::internal::CaptureStdout();
  {
    ui_test::ScopedApplication scope(ui::MakeQtBackend("quendra"));
    db::RegisterDataClasses();
    scope.app().CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
    // No script: the click and the dismissal are a person's, through Qt.
    QTimer::singleShot(0, [&] {
      QWidget* window = QuendraWindow();
      ASSERT_NE(window, nullptr);
      Follow(window);
      window->findChild<QPushButton*>("Button1")->click();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box || box->objectName() != "ClosingNote") return;
      headline = box->findChild<QLabel*>("headline")->text().toStdString();
      details = box->findChild<QPlainTextEdit*>("details")->toPlainText().toStdString();
      windowUnderneath = QuendraWindow() != nullptr;
      box->findChild<QPushButton*>()->click();
    });
    poll.start(10);
    // Should the dialog never come, the run ends instead of hanging.
    QTimer::singleShot(60'000, [&] {
      ADD_FAILURE() << "no summary dialog";
      if (QWidget* box = QApplication::activeModalWidget()) box->close();
      scope.app().Terminate();
    });
    scope.app().Run();
    EXPECT_EQ(scope.app().ExitCode(), 0) << "the summary is no message box";
    EXPECT_FALSE(scope.app().MessageShown());
    note = scope.app().ClosingNote();
    Form1 = nullptr;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  db::CloseAll();
  EXPECT_TRUE(windowUnderneath) << "the dialog comes before the window closes";
  ExpectStatusesOfThePass(headline);
  EXPECT_EQ(headline + "\n" + details + "\n", note);
  EXPECT_NE(details.find("rows read"), std::string::npos) << details;
  EXPECT_NE(details.find("Estproma"), std::string::npos) << details;
  EXPECT_NE(details.find("PrecoCli"), std::string::npos) << details;
  EXPECT_EQ(out, note) << "and on standard output, as always";
  ExpectRewritten();
}

}  // namespace
