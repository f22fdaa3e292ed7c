// Scripts of user input: parsing (errors name the line), running them on the
// form in front through the headless backend, --show-form, and the
// platform options that carry them.
#include "platform/ui/script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/ui/mask.h"
#include "platform/ui/platform_options.h"
#include "platform/ui/spin.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::ScopedApplication;
using ui_test::TTestDialog;
using ui_test::TTestForm;
using Kind = ui::ScriptAction::Kind;

TEST(ScriptParsing, OneActionALine) {
  const auto actions = ui::ParseScript(
      "# a comment\n"
      "press Gravar e sair\n"
      "\n"
      "  click  rbTexto \r\n"
      "type MaskEdit1  4 2\n"
      "key spnQtdCopias shift+Tab\n"
      "KEY Lista Alt+Down\n"
      "choose ComboBox1 12\n"
      "close\n",
      "steps.txt");
  ASSERT_EQ(actions.size(), 7u);
  EXPECT_EQ(actions[0].kind, Kind::Press);
  EXPECT_EQ(actions[0].target, "Gravar e sair");
  EXPECT_EQ(actions[0].where, "steps.txt, line 2: press Gravar e sair");
  EXPECT_EQ(actions[1].kind, Kind::Click);
  EXPECT_EQ(actions[1].target, "rbTexto");
  EXPECT_EQ(actions[2].kind, Kind::Type);
  EXPECT_EQ(actions[2].text, " 4 2") << "the rest of the line after one blank";
  EXPECT_EQ(actions[3].key, ui::vk::Tab);
  EXPECT_EQ(actions[3].shift, ui::ssShift);
  EXPECT_EQ(actions[4].key, ui::vk::Down);
  EXPECT_EQ(actions[4].shift, ui::ssAlt);
  EXPECT_EQ(actions[5].index, 12);
  EXPECT_EQ(actions[6].kind, Kind::Close);
  EXPECT_EQ(actions[6].where, "steps.txt, line 9: close");
}

TEST(ScriptParsing, ErrorsNameTheLine) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"prss OK", "s.txt, line 2: unknown action 'prss'"},
      {"press", "s.txt, line 2: expected press CAPTION"},
      {"click", "s.txt, line 2: expected click NAME"},
      {"click A B", "s.txt, line 2: too many words; expected click NAME"},
      {"type MaskEdit1", "s.txt, line 2: expected type NAME TEXT"},
      {"key A", "s.txt, line 2: expected key NAME KEY"},
      {"key A Enterr", "s.txt, line 2: unknown key 'Enterr'"},
      {"key A Hyper+Tab", "s.txt, line 2: unknown key 'Hyper+Tab'"},
      {"key A Tab Tab", "s.txt, line 2: too many words"},
      {"choose L x", "s.txt, line 2: the index 'x' is not a position from 0"},
      {"choose L -1", "s.txt, line 2: the index '-1' is not a position from 0"},
      {"choose L 99999999999", "s.txt, line 2: the index '99999999999' is not a position from 0"},
      {"close now", "s.txt, line 2: too many words; expected close"},
  };
  for (const Case& k : cases) {
    try {
      ui::ParseScript(std::string("close\n") + k.line + "\n", "s.txt");
      ADD_FAILURE() << k.line;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(k.message, 0), 0u) << e.what();
    }
  }
}

TEST(ScriptParsing, KeyNames) {
  struct Case {
    const char* name;
    uint16_t key;
    ui::TShiftState shift;
  };
  const Case cases[] = {
      {"Enter", ui::vk::Return, 0},     {"return", ui::vk::Return, 0}, {"ESC", ui::vk::Escape, 0},
      {"Back", ui::vk::Back, 0},        {"F4", ui::vk::F4, 0},         {"ctrl+shift+End", ui::vk::End, ui::ssCtrl | ui::ssShift},
      {"PageDown", ui::vk::PageDown, 0}, {"Space", ui::vk::Space, 0},
  };
  for (const Case& k : cases) {
    uint16_t key = 0;
    ui::TShiftState shift = 99;
    ASSERT_TRUE(ui::ParseKeyName(k.name, key, shift)) << k.name;
    EXPECT_EQ(key, k.key) << k.name;
    EXPECT_EQ(shift, k.shift) << k.name;
  }
  uint16_t key;
  ui::TShiftState shift;
  for (const char* bad : {"", "A", "+", "Shift+", "Tab+Shift"}) EXPECT_FALSE(ui::ParseKeyName(bad, key, shift)) << bad;
}

TEST(ScriptParsing, AFileThatCannotBeReadIsAnOpenError) {
  EXPECT_THROW(ui::LoadScript("/nonexistent/steps.txt"), rtl::EFOpenError);
  EXPECT_THROW(ui::LoadScript("/tmp"), rtl::EFOpenError) << "a folder";
}

// ---------------------------------------------------------------------------
// Running scripts

constexpr const char* kMain = R"(object Main: TTestForm
  Caption = 'Principal'
  object Name: TEdit
    TabOrder = 0
  end
  object Count: TSpinEdit
    MinValue = 1
    MaxValue = 9
    Value = 1
    TabOrder = 1
  end
  object Lines: TMaskEdit
    EditMask = '!90;0; '
    TabOrder = 2
  end
  object Mode: TRadioButton
    Caption = 'Modo &texto'
    TabOrder = 3
  end
  object Kinds: TComboBox
    Style = csDropDownList
    Items.Strings = ( 'um' 'dois' )
    TabOrder = 4
    OnChange = Changed
  end
  object Hidden: TButton
    Caption = 'Hidden'
    Visible = False
  end
  object Off: TEdit
    Enabled = False
  end
  object Note: TLabel
    Caption = 'Nota'
  end
  object Open: TButton
    Caption = 'Abrir'
    OnClick = OpenClick
    TabOrder = 5
  end
end
)";

struct ScriptRun : ::testing::Test {
  ScopedApplication scope;
  TTestForm* main = nullptr;
  TTestDialog* dialog = nullptr;
  std::vector<std::string> changes;
  std::string dialogResult;
  void SetUp() override {
    TTestForm::nextDescription = kMain;
    TTestForm::nextSetup = [this](TTestForm& f) {
      f.PublishMethod("Changed", [this](rtl::TObject*) {
        changes.push_back(static_cast<ui::TComboBox*>(main->FindComponent("Kinds"))->Text());
      });
      f.PublishMethod("OpenClick", [this](rtl::TObject*) { dialogResult = std::to_string(dialog->ShowModal()); });
    };
    TTestDialog::nextDescription = R"(object Dialog: TTestDialog
  Caption = 'Dialogo'
  object Ok: TButton
    Caption = 'OK'
    ModalResult = mrOk
  end
end
)";
    TTestDialog::nextSetup = nullptr;
    scope.app().CreateForm(main);
    scope.app().CreateForm(dialog);
  }
  void TearDown() override { TTestForm::nextSetup = nullptr; }
  template <class T>
  T* Get(const char* name) {
    return static_cast<T*>(main->FindComponent(name));
  }
  // Runs `script`, then `check` while the forms still exist.
  void Run(const std::string& script, std::function<void()> check = {}) {
    scope.app().Script(ui::ParseScript(script, "steps.txt"));
    if (check) scope.app().ScriptCall(std::move(check));
    scope.app().Run();
  }
};

TEST_F(ScriptRun, ActionsActOnTheFormInFrontAsTheUsersWould) {
  std::string name, count, lines;
  bool mode = false;
  bool onOpen = false;
  Run("type Name Olá mundo\n"
      "key Name Home\n"
      "key Name Delete\n"
      "type Count 12\n"  // typed over the selected text
      "key Count Tab\n"  // clamped as the focus leaves
      "type Lines 07\n"
      "key Lines Tab\n"  // on to the radio button, which Tab reaches
      "key Mode Space\n"
      "choose Kinds 1\n"
      "key Kinds Up\n"
      "key Kinds Up\n"  // at the top: no change
      "press Abrir\n"   // a modal dialog: now in front
      "press OK\n",
      [&] {
        name = Get<ui::TEdit>("Name")->Text();
        count = Get<ui::TSpinEdit>("Count")->Text();
        lines = Get<ui::TMaskEdit>("Lines")->Text();
        mode = Get<ui::TRadioButton>("Mode")->Checked();
        onOpen = main->ActiveControl() == main->FindComponent("Open");
      });
  EXPECT_EQ(name, "lá mundo");
  EXPECT_EQ(count, "9");
  EXPECT_EQ(lines, "07");
  EXPECT_TRUE(mode);
  EXPECT_EQ(changes, (std::vector<std::string>{"dois", "um"}));
  EXPECT_EQ(dialogResult, "1") << "the dialog's OK, pressed while it was in front";
  EXPECT_TRUE(onOpen) << "the press moved the focus to the button";
  EXPECT_EQ(scope.app().ExitCode(), 0);
}

TEST_F(ScriptRun, PressTakesTheCaptionWithoutItsAcceleratorAndRadioButtons) {
  bool mode = false;
  Run("press modo texto\n", [&] { mode = Get<ui::TRadioButton>("Mode")->Checked(); });
  EXPECT_TRUE(mode);
}

TEST_F(ScriptRun, AnActionWhoseFocusIsRefusedGoesNoFurther) {
  std::string lines, name;
  Run("type Lines 5\n"     // "5 ": the second position blank
      "type Name abc\n"    // refused as the focus would leave Lines
      "key Lines Escape\n"
      "type Name abc\n",
      [&] {
        lines = Get<ui::TMaskEdit>("Lines")->EditText();
        name = Get<ui::TEdit>("Name")->Text();
      });
  EXPECT_EQ(lines, "  ");
  EXPECT_EQ(name, "abc") << "typed once, after Escape";
  EXPECT_EQ(scope.headless().Messages(),
            std::vector<std::string>{"Invalid input value.  Use escape key to abandon changes."});
  EXPECT_EQ(scope.app().ExitCode(), 1);
}

TEST_F(ScriptRun, ErrorsAtRunTimeNameTheLineAndEndWithStatus2) {
  struct Case {
    const char* script;
    int status;
    const char* message;  // nullptr: nothing on standard error
  };
  const Case cases[] = {
      {"click Nada", 2, "test: steps.txt, line 1: click Nada: Main has no control named Nada"},
      {"press Salvar", 2, "test: steps.txt, line 1: press Salvar: Main has no button with that caption or name"},
      {"press Hidden", 2, "test: steps.txt, line 1: press Hidden: the button is not visible on Main"},
      {"type Off x", 2, "test: steps.txt, line 1: type Off x: Off is disabled on Main"},
      {"type Note x", 2, "test: steps.txt, line 1: type Note x: Note cannot take the focus"},
      {"choose Name 0", 2, "test: steps.txt, line 1: choose Name 0: Name is not a list"},
      {"choose Kinds 2", 2, "test: steps.txt, line 1: choose Kinds 2: Kinds has no entry 2 (it has 2 entries)"},
      {"press Abrir\nclick Name", 2, "test: steps.txt, line 2: click Name: Dialog has no control named Name"},
      // Closing the main form ends the program: what follows never runs.
      {"close\nclick Nada", 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    ScopedApplication local;
    TTestForm* form = nullptr;
    TTestDialog* d = nullptr;
    local.app().CreateForm(form);
    local.app().CreateForm(d);
    dialog = d;
    local.app().Script(ui::ParseScript(k.script, "steps.txt"));
    local.app().Run();
    EXPECT_EQ(local.app().ExitCode(), k.status);
    if (k.message) EXPECT_NE(local.Stderr().find(k.message), std::string::npos) << local.Stderr();
    else EXPECT_EQ(local.Stderr(), "");
  }
}

// ---------------------------------------------------------------------------
// --show-form

TEST_F(ScriptRun, ShowFormShowsThatFormModallyBeforeTheMainForm) {
  std::vector<std::string> shown;
  main->OnShow = [&](rtl::TObject*) { shown.push_back("Main"); };
  dialog->OnShow = [&](rtl::TObject*) { shown.push_back(dialog->Modal() ? "Dialog modal" : "Dialog"); };
  scope.app().SetShowForm("dialog");  // by name, without regard to case
  Run("press OK\n"        // the dialog's
      "type Name depois\n",  // the main form's, once the dialog has returned
      [&] { shown.push_back("name " + Get<ui::TEdit>("Name")->Text()); });
  EXPECT_EQ(shown, (std::vector<std::string>{"Dialog modal", "Main", "name depois"}));
  EXPECT_EQ(scope.app().ExitCode(), 0);
}

TEST_F(ScriptRun, ShowFormTakesAClassNameAndTheMainFormIsShownAsUsual) {
  for (const char* name : {"TTestDialog", "Main"}) {
    SCOPED_TRACE(name);
    ScopedApplication local;
    TTestForm* form = nullptr;
    TTestDialog* d = nullptr;
    local.app().CreateForm(form);
    local.app().CreateForm(d);
    int dialogShows = 0, mainShows = 0;
    d->OnShow = [&](rtl::TObject*) { ++dialogShows; };
    form->OnShow = [&](rtl::TObject*) { ++mainShows; };
    local.app().SetShowForm(name);
    local.app().Run();
    EXPECT_EQ(dialogShows, std::string(name) == "Main" ? 0 : 1);
    EXPECT_EQ(mainShows, 1);
    EXPECT_EQ(local.app().ExitCode(), 0);
  }
}

TEST_F(ScriptRun, ShowFormOfAFormThatIsNotThereIsAUsageError) {
  int shows = 0;
  main->OnShow = [&](rtl::TObject*) { ++shows; };
  scope.app().SetShowForm("foNada");
  scope.app().Run();
  EXPECT_EQ(shows, 0);
  EXPECT_EQ(scope.app().ExitCode(), 2);
  EXPECT_NE(scope.Stderr().find("test: --show-form foNada: the program has no form of that name (its forms: Main, "
                                "Dialog)"),
            std::string::npos)
      << scope.Stderr();
}

// ---------------------------------------------------------------------------
// Options

TEST(ScriptOptions, ScriptAndShowFormReachTheApplication) {
  ui::PlatformEnvironment env;
  env.getenv = [](const char*) -> const char* { return nullptr; };
  const char* argv[] = {"prog", "--script", "steps.txt", "--show-form", "foTipoImpr", "--press", "OK"};
  const auto r = ui::ParsePlatformOptions("prog", "1", 7, argv, env);
  ASSERT_EQ(r.exitCode, -1) << r.err;
  EXPECT_EQ(r.options.script, "steps.txt");
  EXPECT_EQ(r.options.showForm, "foTipoImpr");
  EXPECT_EQ(r.options.presses, std::vector<std::string>{"OK"});
  const char* bad[] = {"prog", "--show-form"};
  EXPECT_EQ(ui::ParsePlatformOptions("prog", "1", 2, bad, env).exitCode, 2);
  const char* help[] = {"prog", "--help"};
  const auto h = ui::ParsePlatformOptions("prog", "1", 2, help, env);
  for (const char* word : {"--script", "--show-form", "choose NAME INDEX"})
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
}

TEST(ScriptOptions, AScriptThatCannotBeReadOrParsedFailsInitialisation) {
  char path[] = "/tmp/velmor-script-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "press OK\nprss OK\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  struct Case {
    std::string script, message;
  };
  const Case cases[] = {
      {path, std::string(path) + ", line 2: unknown action 'prss'"},
      {"/nonexistent/steps.txt", "Cannot open file /nonexistent/steps.txt"},
  };
  for (const Case& k : cases) {
    ui::TApplication app;
    ui::PlatformOptions options;
    options.platform = "headless";
    options.script = k.script;
    try {
      app.Initialize(options);
      ADD_FAILURE() << k.script;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(k.message, 0), 0u) << e.what();
    }
    EXPECT_FALSE(app.Initialized()) << "no window system started";
  }
  std::remove(path);
}

}  // namespace
