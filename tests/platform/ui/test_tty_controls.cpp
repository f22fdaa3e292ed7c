// The terminal backend's drawing of, and input to, the controls of dialogs:
// radio buttons, edits, masked and spin edits, drop-down lists and list
// boxes, driven through a pipe with the bytes a terminal sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ui/backends/tty.h"
#include "platform/ui/mask.h"
#include "platform/ui/spin.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::CapturedFd;
using ui_test::ScopedApplication;
using ui_test::TTestForm;

constexpr const char* kForm = R"(object Main: TTestForm
  Width = 544
  Height = 375
  Caption = 'Controles'
  object Box: TGroupBox
    Left = 8
    Top = 8
    Width = 300
    Height = 70
    Caption = 'Modo'
    TabOrder = 0
    object Um: TRadioButton
      Left = 16
      Top = 24
      Caption = 'Um'
      Checked = True
      TabOrder = 0
    end
    object Dois: TRadioButton
      Left = 16
      Top = 48
      Caption = 'Dois'
      TabOrder = 1
    end
  end
  object Lines: TMaskEdit
    Left = 8
    Top = 96
    Width = 80
    EditMask = '!90;0; '
    TabOrder = 1
  end
  object Count: TSpinEdit
    Left = 160
    Top = 96
    Width = 80
    MinValue = 1
    MaxValue = 99
    Value = 7
    TabOrder = 2
  end
  object Printers: TComboBox
    Left = 8
    Top = 144
    Width = 160
    Style = csDropDownList
    Items.Strings = ( 'Matricial' 'Laser' 'VISUALIZAR' )
    TabOrder = 3
    OnChange = Changed
  end
  object List: TListBox
    Left = 300
    Top = 144
    Width = 160
    Height = 64
    Items.Strings = ( 'alfa' 'beta' 'gama' )
    TabOrder = 4
  end
  object Ok: TButton
    Left = 8
    Top = 300
    Caption = 'OK'
    TabOrder = 5
  end
end
)";

struct TtyControls : ::testing::Test {
  int in[2] = {-1, -1};
  CapturedFd out, err;
  ui::TtyBackend* tty = nullptr;
  std::unique_ptr<ScopedApplication> scope;
  TTestForm* form = nullptr;
  std::vector<std::string> changes;

  void SetUp() override {
    alarm(30);
    ASSERT_EQ(pipe(in), 0);
    ui::TtyBackend::Options o;
    o.inFd = in[0];
    o.outFd = out.fd();
    o.errFd = err.fd();
    o.utf8 = true;
    o.columns = 80;
    o.rows = 30;
    auto backend = std::make_unique<ui::TtyBackend>(o);
    tty = backend.get();
    scope = std::make_unique<ScopedApplication>(std::move(backend));
    TTestForm::nextDescription = kForm;
    TTestForm::nextSetup = [this](TTestForm& f) {
      f.PublishMethod("Changed", [this](rtl::TObject* s) { changes.push_back(static_cast<ui::TComboBox*>(s)->Text()); });
    };
    scope->app().CreateForm(form);
    form->Show();
    Get<ui::TMaskEdit>("Lines")->SetText("5");
    tty->Flush();
  }
  void TearDown() override {
    scope.reset();
    TTestForm::nextSetup = nullptr;
    for (int& fd : in)
      if (fd >= 0) close(fd);
    alarm(0);
  }
  template <class T>
  T* Get(const char* name) {
    return static_cast<T*>(form->FindComponent(name));
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Hands over everything typed so far and redraws.
  void Settle() {
    scope->app().ProcessMessages();
    tty->Flush();
  }
  std::string Screen() { return tty->ScreenText(); }
  // Row and column (0-based, in characters) of `text` on the screen.
  std::pair<int, int> Find(const std::string& text) { return ui_test::FindOnScreen(Screen(), text); }
  // A left click at a 0-based cell, as a terminal reports it.
  void Click(int row, int col) {
    const std::string at = std::to_string(col + 1) + ";" + std::to_string(row + 1);
    Type("\033[<0;" + at + "M\033[<0;" + at + "m");
  }
};

TEST_F(TtyControls, DrawsEachControlAtItsPlace) {
  const std::string s = Screen();
  for (const char* text : {"Modo", "(•) Um", "( ) Dois", " 5", "7", "▲▼", "▼", "alfa", "beta", "[ OK ]"})
    EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;
  EXPECT_EQ(s.find("Matricial"), std::string::npos) << "nothing chosen, the list closed";
  const auto [umRow, umCol] = Find("(•) Um");
  const auto [doisRow, doisCol] = Find("( ) Dois");
  EXPECT_EQ(doisCol, umCol);
  EXPECT_GT(doisRow, umRow);
  const auto [boxRow, boxCol] = Find("Modo");
  EXPECT_LT(boxRow, umRow) << "the group's caption above its buttons";
  (void)boxCol;
}

TEST_F(TtyControls, KeysEditAndChoose) {
  Type("\t");           // Um -> Lines, its text selected
  Type("42");
  Type("\t");           // -> Count
  Type("\033[A");       // Up
  Type("\t");           // -> Printers
  Type("\033OS");       // F4 opens the list
  Settle();
  EXPECT_TRUE(Get<ui::TComboBox>("Printers")->DroppedDown());
  EXPECT_NE(Screen().find("Matricial"), std::string::npos) << "the opened list is drawn";
  Type("\033[B\r");     // Down, Enter: the second entry
  Type("\033[1;3B");    // Alt+Down opens it again
  Type("\033");         // Escape closes it
  Settle();
  EXPECT_EQ(Get<ui::TMaskEdit>("Lines")->Text(), "42");
  EXPECT_EQ(Get<ui::TSpinEdit>("Count")->Text(), "8");
  auto* printers = Get<ui::TComboBox>("Printers");
  EXPECT_FALSE(printers->DroppedDown());
  EXPECT_EQ(printers->Text(), "Laser");
  EXPECT_EQ(changes, std::vector<std::string>{"Laser"});
  EXPECT_TRUE(form->Visible()) << "Escape closed the list only";
  EXPECT_NE(Screen().find("Laser"), std::string::npos);
}

TEST_F(TtyControls, ClicksCheckStepOpenAndChoose) {
  auto [row, col] = Find("( ) Dois");
  Click(row, col + 5);
  Settle();
  EXPECT_TRUE(Get<ui::TRadioButton>("Dois")->Checked());
  EXPECT_NE(Screen().find("(•) Dois"), std::string::npos);

  std::tie(row, col) = Find("▲▼");
  Click(row, col);      // up
  Click(row, col);
  Click(row, col + 1);  // down
  Settle();
  EXPECT_EQ(Get<ui::TSpinEdit>("Count")->Text(), "8");

  // The combo box: its field opens the list, a click on an entry chooses.
  Get<ui::TComboBox>("Printers")->SetItemIndex(0);
  tty->Flush();
  std::tie(row, col) = Find("Matricial");
  Click(row, col + 3);
  Settle();
  ASSERT_TRUE(Get<ui::TComboBox>("Printers")->DroppedDown());
  std::tie(row, col) = Find("VISUALIZAR");
  ASSERT_GE(row, 0);
  Click(row, col + 2);
  Settle();
  EXPECT_EQ(changes, std::vector<std::string>{"VISUALIZAR"});
  EXPECT_FALSE(Get<ui::TComboBox>("Printers")->DroppedDown());

  std::tie(row, col) = Find("gama");
  Click(row, col);
  Settle();
  EXPECT_EQ(Get<ui::TListBox>("List")->ItemIndex(), 2);
  EXPECT_EQ(form->ActiveControl(), Get<ui::TListBox>("List"));
}

TEST_F(TtyControls, AClickInAFieldPutsTheCaretThere) {
  auto* lines = Get<ui::TMaskEdit>("Lines");
  const auto [row, col] = Find(" 5");
  Click(row, col + 1);  // on the 5
  Type("3");
  Settle();
  EXPECT_EQ(lines->EditText(), " 3");
  EXPECT_EQ(form->ActiveControl(), lines);
}

}  // namespace

// A label just left of a drop-down list, placed as the print-type dialog
// places its "Impressora": cells are wider than the design's letters, so
// the caption reaches the field, and the value must not run into it.
TEST_F(TtyControls, ALabelBesideADropDownListStaysApartFromItsValue) {
  auto* side = new TTestForm(&scope->app(), R"(object Side: TTestForm
  Width = 362
  Height = 260
  Caption = 'Impressão'
  object Label2: TLabel
    Left = 12
    Top = 194
    Width = 68
    Height = 16
    Caption = 'Impressora'
  end
  object ComboBox1: TComboBox
    Left = 96
    Top = 190
    Width = 246
    Height = 24
    Style = csDropDownList
    Items.Strings = ( 'VISUALIZAR' )
    TabOrder = 0
  end
end
)");
  static_cast<ui::TComboBox*>(side->FindComponent("ComboBox1"))->SetItemIndex(0);
  side->Show();
  tty->Flush();
  const std::string s = Screen();
  EXPECT_EQ(s.find("ImpressoraVISUALIZAR"), std::string::npos) << s;
  EXPECT_NE(s.find("Impressora VISUALIZAR"), std::string::npos) << s;
}

// Texts side by side, placed as the reduction's form places its "Produto"
// and the product's code: whichever the description names first, and
// however far the first runs past its width, a blank stays between a text
// and what stands beside it, and neither is drawn over the other.
TEST_F(TtyControls, TextsBesideEachOtherNeverRunTogether) {
  const std::string label = "  object Label1: TLabel\n    Left = 8\n    Top = 145\n    Width = 47\n"
                            "    Height = 16\n    Caption = '%s'\n  end\n";
  const std::string value = "  object Value: TLabel\n    Left = 64\n    Top = 144\n    Width = 65\n"
                            "    Height = 17\n    AutoSize = False\n    Caption = '10853'\n  end\n";
  const std::string edit = "  object Field: TEdit\n    Left = 64\n    Top = 144\n    Width = 65\n"
                           "    Text = '42'\n  end\n";
  auto with = [](std::string text, const std::string& caption) {
    return text.replace(text.find("%s"), 2, caption);
  };
  struct Case {
    const char* name;
    std::string controls;
    const char* shown;
  };
  const Case cases[] = {
      {"the label first", with(label, "Produto") + value, "Produto 10853"},
      {"the value first", value + with(label, "Produto"), "Produto 10853"},
      {"a label that runs past the value's place", with(label, "Produto reduzido") + value,
       "Produto reduzido 10853"},
      {"a label that reaches an edit's text stops short of it", with(label, "Quantidade") + edit, "Quanti 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* side = new TTestForm(&scope->app(), "object Side: TTestForm\n  Width = 544\n  Height = 375\n"
                                              "  Caption = 'Lado a lado'\n" + c.controls + "end\n");
    side->Show();
    tty->Flush();
    EXPECT_NE(Screen().find(c.shown), std::string::npos) << Screen();
    delete side;
  }
}
