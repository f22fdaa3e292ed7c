// The Qt backend under Qt's offscreen platform: the window and its widgets
// at their scaled places, a click on the real button, the progress bar
// repainted during a handler that never returns to the event loop (once per
// visible step at most), the window's close button, and clicks and keys on
// the widgets of radio buttons, edits, drop-down lists and list boxes, which
// the components decide; the main window's status line below the client
// area.
#include "platform/ui/backends/qt.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstdlib>

#include "platform/ui/mask.h"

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
    // The client area, scaled, and the status line below it.
    auto* status = window->findChild<QStatusBar*>("StatusLine");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->geometry(), QRect(0, px(375 - 32), px(544 - 8), status->height()));
    EXPECT_EQ(window->size(), QSize(px(544 - 8), px(375 - 32) + status->height()));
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

constexpr const char* kControls = R"(object Form1: TTestForm
  Width = 500
  Height = 300
  Caption = 'Controles'
  object A1: TRadioButton
    Left = 8
    Top = 8
    Caption = 'Um'
    Checked = True
    TabOrder = 0
  end
  object A2: TRadioButton
    Left = 8
    Top = 32
    Caption = 'Dois'
    TabOrder = 1
  end
  object Lines: TMaskEdit
    Left = 8
    Top = 64
    EditMask = '!90;0; '
    Text = '66'
    TabOrder = 2
  end
  object Kinds: TComboBox
    Left = 8
    Top = 100
    Width = 200
    Style = csDropDownList
    Items.Strings = ( 'um' 'dois' 'tres' )
    TabOrder = 3
    OnChange = Changed
  end
  object List: TListBox
    Left = 250
    Top = 8
    Width = 200
    Height = 120
    Items.Strings = ( 'alfa' 'beta' 'gama' )
    TabOrder = 4
    OnClick = Clicked
  end
  object Ok: TButton
    Left = 8
    Top = 200
    Caption = 'OK'
    TabOrder = 5
    OnClick = Clicked
  end
end
)";

TEST(QtBackend, ClicksAndKeysOnTheWidgetsAreTheComponents) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ScopedApplication scope(ui::MakeQtBackend("test"));
  std::vector<std::string> events;
  int chosenInPopup = -1;
  TTestForm* form = nullptr;
  TTestForm::nextDescription = kControls;
  TTestForm::nextSetup = [&](TTestForm& f) {
    f.PublishMethod("Changed", [&](rtl::TObject* s) {
      events.push_back("change " + static_cast<ui::TComboBox*>(s)->Text());
    });
    f.PublishMethod("Clicked", [&](rtl::TObject* s) { events.push_back("click " + static_cast<ui::TControl*>(s)->Name()); });
  };
  scope.app().CreateForm(form);
  scope.app().ScriptCall([&] {
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == "Controles") window = w;
    ASSERT_NE(window, nullptr);
    auto* a1 = window->findChild<QRadioButton*>("A1");
    auto* a2 = window->findChild<QRadioButton*>("A2");
    auto* lines = window->findChild<QLineEdit*>("Lines");
    auto* kinds = window->findChild<QComboBox*>("Kinds");
    auto* list = window->findChild<QListWidget*>("List");
    auto* ok = window->findChild<QPushButton*>("Ok");
    ASSERT_TRUE(a1 && a2 && lines && kinds && list && ok);

    // A click on a checked radio button leaves it checked; one on another
    // checks that one and unchecks the first.
    QTest::mouseClick(a1, Qt::LeftButton);
    EXPECT_TRUE(a1->isChecked());
    QTest::mouseClick(a2, Qt::LeftButton);
    EXPECT_TRUE(a2->isChecked());
    EXPECT_FALSE(a1->isChecked());
    EXPECT_TRUE(a2->hasFocus()) << "Qt's focus follows the component's";

    // The drop-down list: a click opens it, the keys of the opened list
    // choose.
    QTest::mouseClick(kinds, Qt::LeftButton);
    EXPECT_TRUE(static_cast<ui::TComboBox*>(form->FindComponent("Kinds"))->DroppedDown());
    EXPECT_TRUE(kinds->view()->isVisible());
    QTest::keyClick(kinds->view(), Qt::Key_Down);
    QTest::keyClick(kinds->view(), Qt::Key_Return);
    EXPECT_FALSE(kinds->view()->isVisible());
    auto* kindsControl = static_cast<ui::TComboBox*>(form->FindComponent("Kinds"));
    chosenInPopup = kindsControl->ItemIndex();
    EXPECT_GE(chosenInPopup, 0);
    EXPECT_EQ(kinds->currentIndex(), chosenInPopup);
    QTest::keyClick(kinds, Qt::Key_Down);  // closed: the arrow chooses the next
    EXPECT_EQ(kindsControl->ItemIndex(), chosenInPopup + 1);
    EXPECT_EQ(kinds->currentIndex(), chosenInPopup + 1);

    // The list box: a click on an entry.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
    EXPECT_EQ(static_cast<ui::TListBox*>(form->FindComponent("List"))->ItemIndex(), 2);

    // The masked edit refuses to let the focus go while its second position
    // is blank: the button's click goes nowhere.
    QTest::mouseClick(lines, Qt::LeftButton);
    QTest::keyClick(lines, Qt::Key_End);
    QTest::keyClick(lines, Qt::Key_Backspace);
    EXPECT_EQ(lines->text(), "6 ");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(lines->hasFocus());
    QTest::keyClick(lines, Qt::Key_Escape);
    QTest::mouseClick(ok, Qt::LeftButton);
    form->Close();
  });
  scope.app().Run();
  TTestForm::nextSetup = nullptr;
  const char* names[] = {"um", "dois", "tres"};
  ASSERT_GE(chosenInPopup, 0);
  ASSERT_LT(chosenInPopup, 2);
  EXPECT_EQ(events, (std::vector<std::string>{std::string("change ") + names[chosenInPopup],
                                              std::string("change ") + names[chosenInPopup + 1], "click List",
                                              "click Ok"}))
      << "the OK click refused by the mask check ran nothing";
  EXPECT_EQ(scope.app().ExitCode(), 1) << "the mask check's message";
}

}  // namespace
