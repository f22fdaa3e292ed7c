// The standard controls through the headless backend: radio button groups,
// drop-down lists, list boxes, edits, the masked edit and its masks, the
// spin edit, and the focus moving between them.
#include <gtest/gtest.h>

#include <climits>

#include "platform/rtl/format.h"
#include "platform/ui/mask.h"
#include "platform/ui/spin.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::ScopedApplication;
using ui_test::TTestForm;

constexpr const char* kForm = R"(object Form1: TTestForm
  Width = 400
  Height = 300
  object Box1: TGroupBox
    TabOrder = 0
    object A1: TRadioButton
      Caption = 'Um'
      TabOrder = 0
      OnClick = Clicked
    end
    object A2: TRadioButton
      Caption = 'Dois'
      TabOrder = 1
      OnClick = Clicked
    end
    object A3: TRadioButton
      Caption = 'Tres'
      TabOrder = 2
      OnClick = Clicked
    end
  end
  object Box2: TGroupBox
    TabOrder = 1
    object B1: TRadioButton
      Caption = 'Quatro'
      Checked = True
      TabOrder = 0
      OnClick = Clicked
    end
    object B2: TRadioButton
      Caption = 'Cinco'
      TabOrder = 1
      OnClick = Clicked
    end
  end
  object Lines: TMaskEdit
    EditMask = '!90;0; '
    MaxLength = 2
    TabOrder = 2
  end
  object Copies: TSpinEdit
    MaxValue = 99
    MinValue = 1
    TabOrder = 3
    Value = 1
  end
  object Printers: TComboBox
    Style = csDropDownList
    Items.Strings = ( 'Zeta' 'alfa' 'Beta' 'beta 2' )
    TabOrder = 4
    OnChange = Changed
  end
  object List: TListBox
    Items.Strings = ( 'um' 'dois' 'tres' )
    TabOrder = 5
    OnClick = Clicked
  end
  object Ok: TButton
    Caption = 'OK'
    TabOrder = 6
    OnClick = Clicked
  end
end
)";

struct ControlsTest : ::testing::Test {
  ScopedApplication scope;
  std::vector<std::string> events;
  TTestForm* form = nullptr;
  template <class T>
  T* Get(const char* name) {
    auto* c = dynamic_cast<T*>(form->FindComponent(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  ui::TRadioButton* Radio(const char* name) { return Get<ui::TRadioButton>(name); }
  ui::TMaskEdit* Lines() { return Get<ui::TMaskEdit>("Lines"); }
  ui::TSpinEdit* Copies() { return Get<ui::TSpinEdit>("Copies"); }
  ui::TComboBox* Printers() { return Get<ui::TComboBox>("Printers"); }
  char separator = '.';
  void TearDown() override { rtl::FormatSettings().DecimalSeparator = separator; }
  void SetUp() override {
    separator = std::exchange(rtl::FormatSettings().DecimalSeparator, '.');
    form = new TTestForm(&scope.app(), kForm, [this](TTestForm& f) {
      f.PublishMethod("Clicked", [this](rtl::TObject* s) {
        events.push_back("click " + static_cast<rtl::TComponent*>(s)->Name());
      });
      f.PublishMethod("Changed", [this](rtl::TObject* s) {
        events.push_back("change " + static_cast<rtl::TComponent*>(s)->Name());
      });
    });
    form->Show();
  }
  // Characters and keys as a backend delivers them: a failure is shown by
  // the application, as for any input.
  void Type(const std::string& text) {
    for (char c : text) scope.app().Dispatch([&] { form->UserChar(std::string(1, c)); });
  }
  void Key(uint16_t key, ui::TShiftState shift = 0) {
    scope.app().Dispatch([&] { form->UserKey(key, shift); });
  }
  // Moves the focus as a click or Tab does; a refusal is reported by the
  // application like any failure of input.
  void Focus(ui::TWinControl* c) {
    scope.app().Dispatch([&] { form->SetActiveControl(c); });
  }
  std::vector<std::string> Checked() {
    std::vector<std::string> out;
    for (const char* n : {"A1", "A2", "A3", "B1", "B2"})
      if (Radio(n)->Checked()) out.push_back(n);
    return out;
  }
};

using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Radio buttons

TEST_F(ControlsTest, CheckingFromCodeUnchecksTheGroupAndClicksOnlyOnChange) {
  EXPECT_EQ(Checked(), Names{"B1"}) << "a description's Checked runs no handler";
  EXPECT_TRUE(events.empty());
  Radio("A2")->SetChecked(true);
  EXPECT_EQ(Checked(), (Names{"A2", "B1"})) << "the other group is left alone";
  Radio("A2")->SetChecked(true);  // already checked: nothing at all
  Radio("A3")->SetChecked(true);
  EXPECT_EQ(Checked(), (Names{"A3", "B1"}));
  Radio("A3")->SetChecked(false);  // unchecking runs nothing
  EXPECT_EQ(Checked(), Names{"B1"});
  EXPECT_EQ(events, (Names{"click A2", "click A3"}));
}

TEST_F(ControlsTest, AClickHandlerThatChecksAnotherButtonSeesTheGroupSettled) {
  Radio("A1")->OnClick = [this](rtl::TObject*) {
    EXPECT_FALSE(Radio("A2")->Checked()) << "the others are unchecked before OnClick";
    Radio("B2")->SetChecked(true);
  };
  Radio("A2")->SetChecked(true);
  Radio("A1")->SetChecked(true);
  EXPECT_EQ(Checked(), (Names{"A1", "B2"}));
}

TEST_F(ControlsTest, TheUserChecksByClickSpaceAndArrowsWithinTheGroup) {
  Radio("A2")->UserClick();
  EXPECT_EQ(form->ActiveControl(), Radio("A2"));
  Radio("A2")->UserClick();  // already checked: no click event
  Key(ui::vk::Down);
  EXPECT_EQ(form->ActiveControl(), Radio("A3"));
  Key(ui::vk::Right);  // round the group, not out of it
  EXPECT_EQ(form->ActiveControl(), Radio("A1"));
  Key(ui::vk::Up);
  EXPECT_EQ(Checked(), (Names{"A3", "B1"}));
  Radio("A3")->SetChecked(false);
  Key(ui::vk::Space);
  EXPECT_EQ(Checked(), (Names{"A3", "B1"}));
  EXPECT_EQ(events, (Names{"click A2", "click A3", "click A1", "click A3", "click A3"}));
}

TEST_F(ControlsTest, TabStopsAtTheCheckedButtonOrTheFirstOfAGroupWithNone) {
  ui::TWinControl* order[] = {Radio("A1"), Radio("B1"), Lines(), Copies(), Printers(),
                              Get<ui::TListBox>("List"), Get<ui::TButton>("Ok")};
  EXPECT_EQ(form->ActiveControl(), order[0]);
  for (size_t i = 1; i < std::size(order); ++i) {
    Key(ui::vk::Tab);
    EXPECT_EQ(form->ActiveControl(), order[i]) << i;
  }
  Radio("B2")->SetChecked(true);
  Radio("A3")->SetChecked(true);
  EXPECT_EQ(form->FindNextControl(nullptr, true), Radio("A3"));
  EXPECT_EQ(form->FindNextControl(Radio("A3"), true), Radio("B2"));
  EXPECT_TRUE(events.size() == 2) << "Tab itself checks nothing";
}

// ---------------------------------------------------------------------------
// Combo boxes and list boxes

TEST_F(ControlsTest, ComboItemsKeepTheirOrderAndCodeChoosesWithoutOnChange) {
  ui::TComboBox* c = Printers();
  EXPECT_EQ(c->Items().Lines(), (Names{"Zeta", "alfa", "Beta", "beta 2"}));
  EXPECT_EQ(c->ItemIndex(), -1);
  EXPECT_EQ(c->Text(), "");
  const struct {
    int set, expected;
  } cases[] = {{2, 2}, {0, 0}, {3, 3}, {4, -1}, {1, 1}, {-5, -1}, {128, -1}};
  for (const auto& k : cases) {
    c->SetItemIndex(k.set);
    EXPECT_EQ(c->ItemIndex(), k.expected) << k.set;
  }
  c->SetItemIndex(2);
  EXPECT_EQ(c->Text(), "Beta");
  c->Items().Add("VISUALIZAR");
  EXPECT_EQ(c->ItemIndex(), 2) << "adding keeps the choice";
  c->Items().Clear();
  EXPECT_EQ(c->ItemIndex(), -1);
  EXPECT_TRUE(events.empty());
}

TEST_F(ControlsTest, TheUsersChoiceRunsOnChange) {
  ui::TComboBox* c = Printers();
  Focus(c);
  Key(ui::vk::Down);  // from no choice to the first
  Key(ui::vk::Down);
  Key(ui::vk::Up);
  Key(ui::vk::Up);  // at the top: no change, no event
  Key(ui::vk::End);
  Key(ui::vk::Down);  // at the bottom
  EXPECT_EQ(c->ItemIndex(), 3);
  form->UserChar("z");  // the next entry starting with that letter
  EXPECT_EQ(c->ItemIndex(), 0);
  form->UserChar("b");
  form->UserChar("B");
  EXPECT_EQ(c->Text(), "beta 2");
  c->UserChoose(3);  // the same entry chosen again is still a choice
  EXPECT_EQ(events, Names(8, "change Printers"));
  EXPECT_THROW(c->UserChoose(4), ui::EStringListError);
}

TEST_F(ControlsTest, TheOpenedListHighlightsAndChoosesOnEnterOrCloses) {
  ui::TComboBox* c = Printers();
  c->SetItemIndex(1);
  c->UserClick();
  EXPECT_EQ(form->ActiveControl(), c);
  EXPECT_TRUE(c->DroppedDown());
  EXPECT_EQ(c->Highlighted(), 1);
  Key(ui::vk::Down);
  Key(ui::vk::Down);
  EXPECT_EQ(c->ItemIndex(), 1) << "moving the highlight chooses nothing";
  Key(ui::vk::Escape);
  EXPECT_FALSE(c->DroppedDown());
  EXPECT_TRUE(form->Visible()) << "Escape closed the list, not the form";
  Key(ui::vk::F4);
  Key(ui::vk::Down);
  Key(ui::vk::Return);
  EXPECT_FALSE(c->DroppedDown());
  EXPECT_EQ(c->ItemIndex(), 2);
  Key(ui::vk::Down, ui::ssAlt);
  EXPECT_TRUE(c->DroppedDown());
  Key(ui::vk::Tab);  // leaving closes it
  EXPECT_FALSE(c->DroppedDown());
  EXPECT_EQ(form->ActiveControl(), Get<ui::TListBox>("List"));
  EXPECT_EQ(events, Names{"change Printers"});
}

TEST_F(ControlsTest, AListBoxClicksOnTheUsersChoiceOnly) {
  auto* l = Get<ui::TListBox>("List");
  l->SetItemIndex(1);
  l->Items() = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(l->ItemIndex(), 1);
  l->Items() = std::vector<std::string>{"a"};
  EXPECT_EQ(l->ItemIndex(), -1) << "a choice the list no longer has";
  EXPECT_TRUE(events.empty());
  l->Items().AddStrings({"b", "c"});
  l->UserChoose(2);
  EXPECT_EQ(form->ActiveControl(), l);
  Key(ui::vk::Up);
  Key(ui::vk::Home);
  Key(ui::vk::Home);
  EXPECT_EQ(l->ItemIndex(), 0);
  EXPECT_EQ(events, (Names{"click List", "click List", "click List"}));
}

TEST(Descriptions, SortedListsAreRefused) {
  ScopedApplication scope;
  for (const char* cls : {"TComboBox", "TListBox"}) {
    const std::string d = std::string("object F: TTestForm\n  object L: ") + cls +
                          "\n    Sorted = True\n  end\nend\n";
    try {
      TTestForm form(&scope.app(), d);
      ADD_FAILURE() << cls;
    } catch (const rtl::EComponentError& e) {
      EXPECT_NE(std::string(e.what()).find("test.form, line 3: Property Sorted"), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Edits

TEST(Edit, TypingInsertsAtTheCaretAndReplacesTheSelection) {
  ScopedApplication scope;
  TTestForm form(&scope.app(), "object F: TTestForm\n  object E: TEdit\n    MaxLength = 6\n  end\nend\n");
  auto* e = static_cast<ui::TEdit*>(form.FindComponent("E"));
  int changes = 0;
  e->OnChange = [&](rtl::TObject*) { ++changes; };
  form.Show();
  EXPECT_EQ(form.ActiveControl(), e);
  for (const char* c : {"a", "b", "ç", "d"}) form.UserChar(c);
  EXPECT_EQ(e->Text(), "abçd");
  EXPECT_TRUE(e->Modified());
  form.UserKey(ui::vk::Left, 0);
  form.UserKey(ui::vk::Left, 0);
  form.UserKey(ui::vk::Back, 0);  // the b
  form.UserKey(ui::vk::Delete, 0);  // the ç
  EXPECT_EQ(e->Text(), "ad");
  form.UserKey(ui::vk::End, ui::ssShift);
  form.UserChar("X");
  EXPECT_EQ(e->Text(), "aX");
  for (const char* c : {"1", "2", "3", "4", "5"}) form.UserChar(c);
  EXPECT_EQ(e->Text(), "aX1234") << "MaxLength";
  EXPECT_EQ(scope.headless().Beeps(), 1);
  e->SetText("novo");
  EXPECT_FALSE(e->Modified());
  EXPECT_EQ(e->SelStart(), 4);
  EXPECT_EQ(changes, 12) << "each typed key, each deletion and the text from code";
}

// ---------------------------------------------------------------------------
// Edit masks

TEST(EditMask, LaysOutAndReadsText) {
  struct Case {
    const char* mask;
    const char* set;
    const char* edit;  // as drawn
    const char* text;  // as read
  };
  const Case cases[] = {
      {"!90;0; ", "66", "66", "66"},
      {"!90;0; ", "5", " 5", "5"},
      {"!90;0; ", "", "  ", ""},
      {"!90;0; ", "0", " 0", "0"},
      {"!90;0; ", "123", "23", "23"},  // filled from the right
      {"!90;0; ", " 7", " 7", "7"},
      {"90;0; ", "5", "5 ", "5"},      // without "!": from the left
      {"000;0;_", "12", "12_", "12"},
      {"(99)0;1;_", "(12)3", "(12)3", "(12)3"},
      {"(99)0;0;_", "123", "(12)3", "123"},
      {"\\A00;1;_", "A12", "A12", "A12"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.mask) + " <- '" + k.set + "'");
    const ui::EditMask m(k.mask);
    std::string edit;
    for (const std::string& c : m.Format(k.set)) edit += c;
    EXPECT_EQ(edit, k.edit);
    EXPECT_EQ(m.TextOf(m.Format(k.set)), k.text);
  }
  const ui::EditMask lines("!90;0; ");
  EXPECT_EQ(lines.Length(), 2);
  EXPECT_FALSE(lines.IsRequired(0));
  EXPECT_TRUE(lines.IsRequired(1));
  EXPECT_EQ(lines.FirstMissing(lines.Format("5")), -1);
  EXPECT_EQ(lines.FirstMissing({"5", " "}), 1);
  const ui::EditMask letters(">LL<l;0;_");
  EXPECT_TRUE(letters.Accepts(0, "a"));
  EXPECT_FALSE(letters.Accepts(0, "1"));
  EXPECT_EQ(letters.Converted(0, "a"), "A");
  EXPECT_EQ(letters.Converted(2, "Q"), "q");
}

// Keys on the lines field ("!90;0; "), from the text that code put there.
// The field is entered as by Tab, so its text starts selected.
struct MaskKeysCase {
  const char* start;
  std::vector<std::string> keys;  // characters, or "<" Backspace, "~" Delete, "{" Home, "}" End, ">" Right
  const char* edit;
  const char* text;
  int beeps;
};

TEST_F(ControlsTest, TheLinesFieldTakesDigitsOnly) {
  const MaskKeysCase cases[] = {
      {"66", {"1", "2"}, "12", "12", 0},
      {"66", {"5"}, "5 ", "5 ", 0},             // the second position left blank
      {"66", {"0", "5"}, "05", "05", 0},
      {"66", {"a", "-", " ", "."}, "66", "66", 4},
      {"66", {"1", "2", "3"}, "12", "12", 1},  // no third position
      {"66", {"~"}, "  ", "", 0},
      {"66", {"}", "<"}, "6 ", "6 ", 0},
      {"66", {"{", "~"}, " 6", "6", 0},
      {"5", {"{", ">", "9"}, " 9", "9", 0},
      {"66", {"{", ">", ">", "<", "<", "7"}, "7 ", "7 ", 0},
  };
  for (const MaskKeysCase& k : cases) {
    SCOPED_TRACE(std::string("from '") + k.start + "'");
    ui::TMaskEdit* m = Lines();
    Focus(Copies());
    m->SetText(k.start);
    const int beepsBefore = scope.headless().Beeps();
    Focus(m);
    EXPECT_EQ(m->SelLength(), 2);
    for (const std::string& key : k.keys) {
      if (key == "<") Key(ui::vk::Back);
      else if (key == "~") Key(ui::vk::Delete);
      else if (key == "{") Key(ui::vk::Home);
      else if (key == "}") Key(ui::vk::End);
      else if (key == ">") Key(ui::vk::Right);
      else if (key == " ") Key(ui::vk::Space), Type(" ");
      else Type(key);
    }
    EXPECT_EQ(m->EditText(), k.edit);
    EXPECT_EQ(m->Text(), k.text);
    EXPECT_EQ(scope.headless().Beeps() - beepsBefore, k.beeps);
    m->SetText("66");  // leaves it valid for the next case
  }
}

TEST_F(ControlsTest, LeavingTheLinesFieldWithTheSecondPositionBlankIsRefused) {
  ui::TMaskEdit* m = Lines();
  m->SetText("66");
  Focus(m);
  Type("5");
  ASSERT_EQ(m->EditText(), "5 ");
  const int beeps = scope.headless().Beeps();
  Key(ui::vk::Tab);
  EXPECT_EQ(form->ActiveControl(), m) << "the focus goes back to the field";
  EXPECT_EQ(m->SelStart(), 1) << "at the blank position";
  ASSERT_EQ(scope.headless().Messages().size(), 1u);
  EXPECT_EQ(scope.headless().Messages()[0], "Invalid input value.  Use escape key to abandon changes.");
  EXPECT_EQ(scope.headless().Beeps(), beeps + 1);
  // A click elsewhere is refused as well, and the button does not run.
  scope.app().Dispatch([&] { Get<ui::TButton>("Ok")->UserClick(); });
  EXPECT_EQ(form->ActiveControl(), m);
  EXPECT_TRUE(events.empty());
  // Escape abandons the change; then the focus may leave.
  Key(ui::vk::Escape);
  EXPECT_EQ(m->EditText(), "66");
  EXPECT_TRUE(form->Visible()) << "Escape was the field's";
  Key(ui::vk::Tab);
  EXPECT_EQ(form->ActiveControl(), Copies());
  EXPECT_EQ(scope.headless().Messages().size(), 2u);
}

TEST_F(ControlsTest, OnlyAChangeMadeSinceTheFocusArrivedIsChecked) {
  ui::TMaskEdit* m = Lines();
  m->SetText("");  // blank from code: not the user's change
  Focus(m);
  Key(ui::vk::Tab);
  EXPECT_EQ(form->ActiveControl(), Copies());
  Focus(m);
  Type("07");  // a valid change
  Key(ui::vk::Tab);
  EXPECT_EQ(form->ActiveControl(), Copies());
  EXPECT_TRUE(scope.headless().Messages().empty());
  EXPECT_EQ(m->Text(), "07");
  EXPECT_EQ(rtl::StrToInt(m->Text()), 7);
  EXPECT_THROW(
      {
        m->SetText("");
        m->ValidateEdit();
      },
      ui::EDBEditError);
}

// ---------------------------------------------------------------------------
// Spin edits

TEST(SpinEdit, ValueIsTheDecimalReadingOfTheTextOrTheMinimum) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"1", 1},          {"  7", 7},       {"+7", 7},           {"-5", -5},
      {"150", 150},      {"", 1},          {"+", 1},            {"-", 1},
      {"1.5", 1},        {"1,5", 1},       {"7 ", 1},           {"$10", 1},
      {"0x10", 1},       {"2147483647", INT32_MAX},             {"-2147483648", INT32_MIN},
      {"2147483648", 1}, {"-2147483649", 1},                    {"99999999999999999999", 1},
  };
  ScopedApplication scope;
  ui::TSpinEdit spin(nullptr);
  spin.SetMinValue(1);
  spin.SetMaxValue(99);
  for (const Case& k : cases) {
    spin.SetText(k.text);
    EXPECT_EQ(spin.Value(), k.value) << "'" << k.text << "'";
  }
}

TEST_F(ControlsTest, TheSpinEditClampsWhenTheFocusLeaves) {
  struct Case {
    const char* typed;
    const char* after;
  };
  const Case cases[] = {
      {"150", "99"}, {"0", "1"},     {"-5", "1"}, {"99", "99"}, {"+7", "+7"},
      {"1.5", "1.5"}, {"2147483648", "2147483648"}, {"-", "-"},
  };
  ui::TSpinEdit* s = Copies();
  for (const Case& k : cases) {
    Focus(s);
    Type(k.typed);
    EXPECT_EQ(s->Text(), k.typed);
    Focus(Get<ui::TButton>("Ok"));
    EXPECT_EQ(s->Text(), k.after) << k.typed;
  }
  Focus(s);
  Key(ui::vk::Delete);  // the selected text
  Focus(Get<ui::TButton>("Ok"));
  EXPECT_EQ(s->Text(), "") << "an empty field stays empty";
  EXPECT_EQ(s->Value(), 1);
}

TEST_F(ControlsTest, TheSpinEditsArrowsStepWithinTheLimits) {
  struct Case {
    const char* text;
    bool up;
    const char* after;
  };
  const Case cases[] = {
      {"5", true, "6"},   {"5", false, "4"},  {"99", true, "99"}, {"1", false, "1"},
      {"150", true, "99"}, {"abc", true, "2"}, {"", false, "1"},  {"2147483647", true, "99"},
  };
  ui::TSpinEdit* s = Copies();
  Focus(s);
  for (const Case& k : cases) {
    s->SetText(k.text);
    Key(k.up ? ui::vk::Up : ui::vk::Down);
    EXPECT_EQ(s->Text(), k.after) << k.text;
  }
  s->SetText("5");
  Focus(Get<ui::TButton>("Ok"));
  s->UserClickUp();  // the arrow button takes the focus too
  EXPECT_EQ(form->ActiveControl(), s);
  s->UserClickDown();
  s->UserClickDown();
  EXPECT_EQ(s->Value(), 4);
  ui::TSpinEdit unlimited(nullptr);
  unlimited.SetValue(INT32_MAX);
  EXPECT_EQ(unlimited.Text(), "2147483647");
  unlimited.SetValue(static_cast<int64_t>(INT32_MAX) + 1);
  EXPECT_EQ(unlimited.Text(), "2147483647") << "the end of the range, not a wrap";
}

TEST_F(ControlsTest, TheSpinEditRefusesLettersAndEnterWithABeep) {
  ui::TSpinEdit* s = Copies();
  Get<ui::TButton>("Ok")->SetDefault(true);
  Focus(s);
  rtl::FormatSettings().DecimalSeparator = ',';
  Type("1a,x.5");
  EXPECT_EQ(s->Text(), "1,5");
  EXPECT_EQ(scope.headless().Beeps(), 3);
  Key(ui::vk::Return);
  EXPECT_EQ(scope.headless().Beeps(), 4);
  EXPECT_TRUE(events.empty()) << "Enter pressed no button";
}

// ---------------------------------------------------------------------------
// Forms

TEST_F(ControlsTest, AFormShownAgainGivesItsFocusedControlTheFocusAnew) {
  Focus(Copies());
  Type("5");
  form->Hide();
  form->Show();
  EXPECT_EQ(form->ActiveControl(), Copies());
  EXPECT_EQ(Copies()->SelLength(), 1) << "entered again: its text selected";
  Type("8");
  EXPECT_EQ(Copies()->Text(), "8");
}

TEST_F(ControlsTest, HidingTheFocusedGroupMovesTheFocusOn) {
  Radio("A2")->UserClick();
  Get<ui::TGroupBox>("Box1")->SetVisible(false);
  EXPECT_EQ(form->ActiveControl(), Radio("B1"));
  EXPECT_TRUE(Radio("A2")->Checked()) << "the buttons keep their state";
}

}  // namespace
