// Form descriptions: the syntax of values, the tree built from them, and
// the errors for what does not exist or does not parse.
#include "platform/ui/form_reader.h"

#include <gtest/gtest.h>

#include "platform/rtl/exceptions.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using rtl::PropValue;
using ui_test::ScopedApplication;
using ui_test::TTestForm;

const rtl::PropValue& Prop(const ui::DescribedObject& o, const std::string& name) {
  for (const auto& p : o.properties)
    if (p.name == name) return p.value;
  throw std::runtime_error("no property " + name);
}

TEST(FormDescriptionSyntax, ValuesOfEveryKind) {
  const auto root = ui::ParseDescription(R"(object Form1: TForm1
  Left = -13
  Mask = $FF
  Ratio = 2.5E2
  Caption = 'It''s ' +
    'joined'#13#10'x'#231
  Smooth = True
  Enabled = false
  Position = poScreenCenter
  Font.Style = [fsBold, fsItalic]
  Empty = []
  SQL.Strings = (
    'Select *'
    'From PrecoCli')
  // a comment
  object Button1: TButton
    Caption = 'OK'
    object Inner: TLabel
    end
  end
end
)",
                                         "t.form");
  EXPECT_EQ(root.name, "Form1");
  EXPECT_EQ(root.className, "TForm1");
  EXPECT_EQ(Prop(root, "Left").integer, -13);
  EXPECT_EQ(Prop(root, "Mask").integer, 255);
  EXPECT_EQ(Prop(root, "Ratio").kind, PropValue::Kind::Float);
  EXPECT_DOUBLE_EQ(Prop(root, "Ratio").number, 250.0);
  EXPECT_EQ(Prop(root, "Caption").text, "It's joined\r\nx\xC3\xA7");  // #231 is ç, in UTF-8
  EXPECT_EQ(Prop(root, "Smooth").kind, PropValue::Kind::Boolean);
  EXPECT_TRUE(Prop(root, "Smooth").integer);
  EXPECT_FALSE(Prop(root, "Enabled").integer);
  EXPECT_EQ(Prop(root, "Position").kind, PropValue::Kind::Ident);
  EXPECT_EQ(Prop(root, "Position").text, "poScreenCenter");
  EXPECT_EQ(Prop(root, "Font.Style").items, (std::vector<std::string>{"fsBold", "fsItalic"}));
  EXPECT_TRUE(Prop(root, "Empty").items.empty());
  EXPECT_EQ(Prop(root, "SQL.Strings").items, (std::vector<std::string>{"Select *", "From PrecoCli"}));
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].line, 16);
  ASSERT_EQ(root.children[0].children.size(), 1u);
  EXPECT_EQ(root.children[0].children[0].className, "TLabel");
}

TEST(FormDescriptionSyntax, ErrorsNameTheSourceAndLine) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"object F: TForm\n  Left = 1\n", "t.form, line 3: 'end' missing for object F"},
      {"object F: TForm\n  Caption = 'open\nend\n", "t.form, line 2: text not closed"},
      {"object F: TForm\n  Left = ?\nend\n", "t.form, line 2: unexpected character '?'"},
      {"object F: TForm\nend\nextra\n", "t.form, line 3: text after the final end"},
      {"object F: TForm\n  Data = {0A0B}\nend\n", "t.form, line 2: binary property values are not supported"},
      {"inherited F: TForm\nend\n", "t.form, line 1: 'inherited' objects are not supported"},
      {"object F TForm\nend\n", "t.form, line 1: expected ':'"},
      {"object F: TForm\n  Left 5\nend\n", "t.form, line 2: expected '='"},
      {"object F: TForm\n  Left = -x\nend\n", "t.form, line 2: expected a number after the sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ui::ParseDescription(c.text, "t.form");
      ADD_FAILURE() << "no error";
    } catch (const rtl::EComponentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

constexpr const char* kForm = R"(object Form9: TTestForm
  Left = 10
  Top = 20
  Width = 300
  Height = 200
  Caption = 'Teste'
  Font.Height = -13
  Font.Name = 'MS Sans Serif'
  object Label1: TLabel
    Left = 8
    Top = 8
    Caption = '&Nome'
    FocusControl = Button2
  end
  object Button2: TButton
    Left = 100
    Top = 150
    Caption = 'Two'
    TabOrder = 1
    OnClick = Clicked
  end
  object Button1: TButton
    Left = 10
    Top = 150
    Caption = 'One'
    TabOrder = 0
  end
  object ProgressBar1: TProgressBar
    Min = -5
    Max = 70000
    Position = 65536
    Smooth = True
    TabOrder = 2
  end
end
)";

TEST(FormDescriptionReading, BuildsTheTreeWithPropertiesEventsAndMembers) {
  ScopedApplication scope;
  int clicks = 0;
  ui::TButton* button1 = nullptr;
  ui::TProgressBar* bar = nullptr;
  TTestForm form(&scope.app(), kForm, [&](TTestForm& f) {
    f.PublishComponent("Button1", button1);
    f.PublishComponent("ProgressBar1", bar);
    f.PublishMethod("Clicked", [&](rtl::TObject* sender) {
      EXPECT_EQ(sender->ClassName(), "TButton");
      ++clicks;
    });
  });
  EXPECT_EQ(form.Name(), "Form9");
  EXPECT_EQ(form.Caption(), "Teste");
  EXPECT_EQ(form.Width(), 300);
  EXPECT_EQ(form.ClientWidth(), 300 - 2 * ui::kDesignBorder);
  ASSERT_NE(button1, nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(button1->Owner(), &form);
  EXPECT_EQ(button1->Parent(), &form);
  EXPECT_EQ(button1->Caption(), "One");
  EXPECT_EQ(button1->Font().Height, -13) << "a control takes its parent's font";
  EXPECT_EQ(bar->Min(), -5);
  EXPECT_EQ(bar->Max(), 70000);
  EXPECT_EQ(bar->Position(), 65536);
  EXPECT_TRUE(bar->Smooth());
  // Tab order follows TabOrder, not the order of declaration.
  auto* button2 = dynamic_cast<ui::TButton*>(form.FindComponent("button2"));
  ASSERT_NE(button2, nullptr);
  ASSERT_EQ(form.TabList().size(), 3u);
  EXPECT_EQ(form.TabList()[0], button1);
  EXPECT_EQ(form.TabList()[1], button2);
  EXPECT_EQ(button2->TabOrder(), 1);
  // A reference to a component declared further down.
  auto* label = dynamic_cast<ui::TLabel*>(form.FindComponent("Label1"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->FocusControl(), button2);
  EXPECT_EQ(label->PlainCaption(), "Nome");
  button2->Click();
  EXPECT_EQ(clicks, 1);
}

TEST(FormDescriptionReading, ClearErrorsForWhatDoesNotExist) {
  struct Case {
    std::string description;
    std::string expected;
  };
  const std::string head = "object Form9: TTestForm\n";
  const Case cases[] = {
      {head + "  object B: TButon\n  end\nend\n", "test.form, line 2: Class TButon not found"},
      {head + "  object B: TButton\n    Colour = 5\n  end\nend\n",
       "test.form, line 3: TButton B has no property Colour"},
      {head + "  object B: TButton\n    OnClick = Nothing\n  end\nend\n",
       "test.form, line 3: Event OnClick of B: TTestForm has no handler named Nothing"},
      {head + "  object B: TButton\n    Left = 'x'\n  end\nend\n",
       "test.form, line 3: Property Left takes a whole number, not a text"},
      {head + "  object B: TButton\n  end\n  object b: TLabel\n  end\nend\n",
       "test.form, line 4: a component named b already exists"},
      {head + "  object L: TLabel\n    object B: TButton\n    end\n  end\nend\n",
       "test.form, line 3: TButton B cannot be placed inside TLabel L"},
      {head + "  Position = poNowhere\nend\n", "test.form, line 2: Property Position: unknown value poNowhere"},
      {head + "  object B: TButton\n    Font.Style = [fsHuge]\n  end\nend\n", "unknown font style fsHuge"},
      {"object Form9: TOtherForm\nend\n", "test.form, line 1: the description is of class TOtherForm, not TTestForm"},
      {head + "end\n", "TTestForm: the description has no component MISSING"},
  };
  ScopedApplication scope;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ui::TLabel* missing = nullptr;
    try {
      TTestForm form(&scope.app(), c.description,
                     [&](TTestForm& f) { f.PublishComponent("Missing", missing); });
      ADD_FAILURE() << "no error";
    } catch (const rtl::EComponentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(scope.app().ComponentCount(), 0) << "a failed form leaves nothing behind";
  }
}

}  // namespace
