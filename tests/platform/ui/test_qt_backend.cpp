// The Qt backend under Qt's offscreen platform: the window and its widgets
// at their scaled places, a click on the real button, the progress bar
// repainted during a handler that never returns to the event loop (once per
// visible step at most), and the window's close button.
#include "platform/ui/backends/qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstdlib>

#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::ScopedApplication;
using ui_test::TTestForm;

constexpr const char* kForm = R"(object Form1: TTestForm
  Left = 157
  Top = 129
  Width = 544
  Height = 375
  Caption = 'Regrava preços com 2 casas decimais'
  PixelsPerInch = 120
  object Button1: TButton
    Left = 448
    Top = 312
    Width = 75
    Height = 25
    Caption = 'OK'
    OnClick = Button1Click
  end
  object ProgressBar1: TProgressBar
    Left = 2
    Top = 160
    Width = 529
    Height = 18
    Smooth = True
  end
end
)";

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

QWidget* FindWindow(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == title) return w;
  return nullptr;
}

TEST(QtBackend, TheRealWindowShowsProgressDuringAPassAndCloses) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ScopedApplication scope(ui::MakeQtBackend("test"));
  PaintCounter counter;
  int paintsDuringPass = -1;
  int innerWidth = 0;
  TTestForm* form = nullptr;
  TTestForm::nextDescription = kForm;
  TTestForm::nextSetup = [&](TTestForm& f) {
    f.PublishMethod("Button1Click", [&](rtl::TObject*) {
      auto* bar = static_cast<ui::TProgressBar*>(f.FindComponent("ProgressBar1"));
      const int before = counter.paints;
      bar->SetMax(70000);
      for (int i = 1; i <= 70000; ++i) bar->SetPosition(i);
      paintsDuringPass = counter.paints - before;
      f.Close();
    });
  };
  scope.app().CreateForm(form);
  scope.app().ScriptCall([&] {
    QWidget* window = FindWindow(QString::fromUtf8("Regrava preços com 2 casas decimais"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    const double s = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 120.0;
    auto px = [s](int v) { return static_cast<int>(std::lround(v * s)); };
    EXPECT_EQ(window->size(), QSize(px(544 - 8), px(375 - 32))) << "the client area, scaled";
    auto* ok = window->findChild<QPushButton*>("Button1");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_EQ(ok->geometry(), QRect(px(448), px(312), px(75), px(25)));
    QWidget* bar = window->findChild<QWidget*>("ProgressBar1");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry(), QRect(px(2), px(160), px(529), px(18)));
    innerWidth = bar->width() - 2;
    bar->installEventFilter(&counter);
    ok->click();  // a click on the real button
  });
  scope.app().Run();
  EXPECT_GE(paintsDuringPass, 10) << "the bar follows the pass without the event loop";
  EXPECT_LE(paintsDuringPass, innerWidth + 1) << "at most once per visible step";
  EXPECT_EQ(scope.app().ExitCode(), 0);
  EXPECT_EQ(FindWindow(QString::fromUtf8("Regrava preços com 2 casas decimais")), nullptr);
}

TEST(QtBackend, TheCloseButtonClosesTheMainForm) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ScopedApplication scope(ui::MakeQtBackend("test"));
  TTestForm* form = nullptr;
  TTestForm::nextDescription = kForm;
  TTestForm::nextSetup = [](TTestForm& f) { f.PublishMethod("Button1Click", [](rtl::TObject*) {}); };
  int closes = 0;
  scope.app().CreateForm(form);
  form->OnClose = [&](rtl::TObject*, ui::TCloseAction&) { ++closes; };
  // No script: only the window's own close button can end the run.
  QTimer::singleShot(0, [] {
    if (QWidget* w = FindWindow(QString::fromUtf8("Regrava preços com 2 casas decimais"))) w->close();
  });
  scope.app().Run();
  EXPECT_EQ(closes, 1);
}

}  // namespace
