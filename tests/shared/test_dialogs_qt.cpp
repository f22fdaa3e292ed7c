// The two dialogs in real Qt windows under Qt's offscreen platform: each is
// shown modally, typed into with key events sent to its widgets, clicked,
// and closed with a click on its OK button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <cstdlib>

#include "platform/ui/backends/qt.h"
#include "shared/uFoQtdCopias.h"
#include "shared/uFoTipoImpr.h"
#include "tests/shared/dialog_fixture.h"

namespace {

QWidget* FindWindow(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

template <class W>
W* Child(QWidget* window, const char* name) {
  W* w = window ? window->findChild<W*>(name) : nullptr;
  EXPECT_NE(w, nullptr) << name;
  return w;
}

struct DialogsQt : ::testing::Test {
  dialog_test::DriveC drive;
  std::unique_ptr<ui_test::ScopedApplication> scope;
  std::unique_ptr<ui::ScopedPrinterSource> printers;
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    dialog_test::ResetSettings();
    printers = std::make_unique<ui::ScopedPrinterSource>(std::vector<std::string>{"Epson LX-300 on LPT1:", "laser"});
    scope = std::make_unique<ui_test::ScopedApplication>(ui::MakeQtBackend("test"));
  }
  void TearDown() override {
    scope.reset();
    dialog_test::ResetSettings();
  }
  ui::TApplication& app() { return scope->app(); }
};

TEST_F(DialogsQt, TheCopiesDialogTakesTypedKeysAndOkStoresTheClampedCount) {
  auto* dialog = new TfoQtdCopias(&app());
  QString typed;
  bool centred = false;
  app().ScriptCall([&] {
    QWidget* window = FindWindow("Quantidade de Copias");
    ASSERT_NE(window, nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Within a frame's width of the middle, far from its designed place.
    centred = std::abs(window->geometry().center().x() - screen.center().x()) <= 4 &&
              std::abs(window->geometry().center().y() - screen.center().y()) <= 16;
    auto* field = Child<QLineEdit>(window, "spnQtdCopias");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "1");
    EXPECT_TRUE(field->font().bold());
    QTest::keyClicks(field, "1a50");  // the letter is refused
    typed = field->text();
    QTest::keyClick(field, Qt::Key_Return);  // refused too: OK is not pressed
    EXPECT_TRUE(window->isVisible());
    QTest::mouseClick(Child<QPushButton>(window, "Button1"), Qt::LeftButton);
  });
  EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
  EXPECT_TRUE(centred);
  EXPECT_EQ(typed, "150");
  EXPECT_EQ(dialog->spnQtdCopias->Text(), "99") << "clamped as the focus left for OK";
  EXPECT_EQ(settings::NumCopias, 99);
  EXPECT_EQ(FindWindow("Quantidade de Copias"), nullptr) << "hidden again";
}

TEST_F(DialogsQt, TheCopiesDialogsArrowButtonsStep) {
  auto* dialog = new TfoQtdCopias(&app());
  app().ScriptCall([&] {
    QWidget* window = FindWindow("Quantidade de Copias");
    ASSERT_NE(window, nullptr);
    QToolButton* up = nullptr;
    for (QToolButton* b : window->findChildren<QToolButton*>())
      if (b->arrowType() == Qt::UpArrow) up = b;
    ASSERT_NE(up, nullptr);
    QTest::mouseClick(up, Qt::LeftButton);
    QTest::mouseClick(up, Qt::LeftButton);
    EXPECT_EQ(Child<QLineEdit>(window, "spnQtdCopias")->text(), "3");
    QTest::mouseClick(Child<QPushButton>(window, "Button1"), Qt::LeftButton);
  });
  EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
  EXPECT_EQ(settings::NumCopias, 3);
}

TEST_F(DialogsQt, ThePrintTypeDialogShowsItsSettingsAndOkStoresTheChoices) {
  auto* dialog = new TfoTipoImpr(&app());
  app().ScriptCall([&] {
    QWidget* window = FindWindow(QString::fromUtf8("Tipo de Impressão"));
    ASSERT_NE(window, nullptr);
    auto* orientation = Child<QGroupBox>(window, "GroupBox3");
    auto* lines = Child<QLineEdit>(window, "MaskEdit1");
    auto* printers = Child<QComboBox>(window, "ComboBox1");
    ASSERT_TRUE(orientation && lines && printers);
    EXPECT_FALSE(orientation->isVisible());
    EXPECT_EQ(lines->text(), "66");
    ASSERT_EQ(printers->count(), 3);
    EXPECT_EQ(printers->itemText(2), "VISUALIZAR");
    EXPECT_EQ(printers->currentIndex(), -1);

    QTest::mouseClick(Child<QRadioButton>(window, "rbGrafico"), Qt::LeftButton);
    EXPECT_TRUE(orientation->isVisible()) << "graphic mode shows the orientation";
    EXPECT_TRUE(Child<QRadioButton>(window, "rbRetrato")->isChecked());
    QTest::mouseClick(Child<QRadioButton>(window, "rbPaisagem"), Qt::LeftButton);
    EXPECT_FALSE(Child<QRadioButton>(window, "rbRetrato")->isChecked());
    QTest::mouseClick(Child<QRadioButton>(window, "rbNormal"), Qt::LeftButton);
    QTest::mouseClick(Child<QRadioButton>(window, "rbNormal"), Qt::LeftButton);  // stays checked
    EXPECT_TRUE(Child<QRadioButton>(window, "rbNormal")->isChecked());

    QTest::mouseClick(lines, Qt::LeftButton);
    QTest::keyClick(lines, Qt::Key_Home);
    QTest::keyClicks(lines, "4x0");  // over the two positions; the letter is refused
    EXPECT_EQ(lines->text(), "40");

    // The printer list: the arrow key chooses the first entry.
    // Tab goes through the components: the pitch's and the orientation's
    // checked buttons, then the combo box.
    for (int i = 0; i < 3; ++i) QTest::keyClick(lines, Qt::Key_Tab);
    EXPECT_TRUE(dialog->ComboBox1->Focused());
    EXPECT_TRUE(printers->hasFocus());
    QTest::keyClick(printers, Qt::Key_Down);
    EXPECT_EQ(printers->currentIndex(), 0);
    QTest::mouseClick(Child<QPushButton>(window, "Button1"), Qt::LeftButton);
  });
  EXPECT_EQ(dialog->ShowModal(), ui::mrCancel) << "OK closes as the close button does";
  EXPECT_EQ(print_settings::TipoImpressao, 'G');
  EXPECT_EQ(print_settings::Orientacao, 'P');
  EXPECT_EQ(print_settings::CodigoCompressao, std::string(1, '\x12'));
  EXPECT_EQ(print_settings::LinhasPorPagina, 40);
  EXPECT_EQ(settings::NomeImpressora, "Epson LX-300 on LPT1:");
  EXPECT_EQ(settings::PortaImpressora, "LPT1");
  EXPECT_EQ(print_settings::DestinoImpressao, 'I');
}

TEST_F(DialogsQt, TheMaskCheckKeepsTheFocusInTheLinesField) {
  auto* dialog = new TfoTipoImpr(&app());
  bool refused = false;
  app().ScriptCall([&] {
    QWidget* window = FindWindow(QString::fromUtf8("Tipo de Impressão"));
    ASSERT_NE(window, nullptr);
    auto* lines = Child<QLineEdit>(window, "MaskEdit1");
    QTest::mouseClick(lines, Qt::LeftButton);
    QTest::keyClick(lines, Qt::Key_Home);
    QTest::keyClick(lines, Qt::Key_Delete);
    QTest::keyClick(lines, Qt::Key_Right);
    QTest::keyClick(lines, Qt::Key_Delete);  // both positions blank
    QTest::mouseClick(Child<QPushButton>(window, "Button1"), Qt::LeftButton);
    refused = window->isVisible() && dialog->MaskEdit1->Focused();
    QTest::keyClick(lines, Qt::Key_Escape);  // abandons the change
    EXPECT_EQ(lines->text(), "66");
    QTest::mouseClick(Child<QPushButton>(window, "Button1"), Qt::LeftButton);
  });
  EXPECT_EQ(dialog->ShowModal(), ui::mrCancel);
  EXPECT_TRUE(refused);
  EXPECT_EQ(print_settings::LinhasPorPagina, 66);
  EXPECT_EQ(app().ExitCode(), 1) << "the mask check's message was shown";
}

}  // namespace

namespace {

// Escape, pressed in a Qt window, closes either dialog as Cancel: nothing
// is stored. (Looked at inside the script: once it is used up, the dialog
// would be closed anyway.)
TEST_F(DialogsQt, EscapeClosesEitherDialogWithoutStoring) {
  auto* copies = new TfoQtdCopias(&app());
  ui::TModalResult afterEscape = ui::mrNone;
  app().ScriptCall([&] {
    auto* field = Child<QLineEdit>(FindWindow("Quantidade de Copias"), "spnQtdCopias");
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "7");
    QTest::keyClick(field, Qt::Key_Escape);
    afterEscape = copies->ModalResult();
  });
  EXPECT_EQ(copies->ShowModal(), ui::mrCancel);
  EXPECT_EQ(afterEscape, ui::mrCancel);
  EXPECT_EQ(settings::NumCopias, 0);

  auto* printType = new TfoTipoImpr(&app());
  for (const char* focused : {"rbGrafico", "ComboBox1", "Button1"}) {
    afterEscape = ui::mrNone;
    app().ScriptCall([&] {
      QWidget* window = FindWindow(QString::fromUtf8("Tipo de Impressão"));
      QWidget* widget = Child<QWidget>(window, focused);
      ASSERT_NE(widget, nullptr);
      QTest::mouseClick(Child<QRadioButton>(window, "rbGrafico"), Qt::LeftButton);
      widget->setFocus();
      QTest::keyClick(widget, Qt::Key_Escape);
      afterEscape = printType->ModalResult();
    });
    EXPECT_EQ(printType->ShowModal(), ui::mrCancel) << focused;
    EXPECT_EQ(afterEscape, ui::mrCancel) << focused;
    EXPECT_TRUE(printType->rbGrafico->Checked()) << "the click reached the dialog";
    EXPECT_EQ(print_settings::TipoImpressao, '\0');
    EXPECT_EQ(print_settings::DestinoImpressao, '\0');
  }
}

}  // namespace
