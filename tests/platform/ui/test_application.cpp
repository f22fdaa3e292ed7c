// The application object on the headless backend: the main form, the
// message loop and its script, the default exception handler, modal forms,
// creation failures, exit status and the progress line on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>

#include <algorithm>

#include "platform/rtl/idle.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::ScopedApplication;
using ui_test::TTestDialog;
using ui_test::TTestForm;

constexpr const char* kMainForm = R"(object Main: TTestForm
  Caption = 'Principal'
  OnShow = Shown
  object Go: TButton
    Caption = '&Go'
    OnClick = GoClick
  end
  object Other: TButton
    Caption = 'Off'
    Enabled = False
  end
end
)";

constexpr const char* kDialog = R"(object Dialog: TTestDialog
  Caption = 'Dialog'
  Position = poScreenCenter
  object Ok: TButton
    Caption = 'OK'
    ModalResult = mrOk
  end
  object CloseIt: TButton
    Caption = 'Fechar'
    OnClick = CloseClick
  end
end
)";

// A data module as the programs declare them.
class TTestModule : public ui::TDataModule {
 public:
  explicit TTestModule(rtl::TComponent* owner) : ui::TDataModule(owner) {
    InitFromDescription("object Module: TTestModule\n  OldCreateOrder = False\nend\n", "module.form");
  }
  std::string ClassName() const override { return "TTestModule"; }
};

struct MainFormTest : ::testing::Test {
  ScopedApplication scope;
  std::function<void()> onGo;
  int shows = 0;
  TTestForm* main = nullptr;
  void SetUp() override {
    TTestForm::nextDescription = kMainForm;
    TTestForm::nextSetup = [this](TTestForm& f) {
      f.PublishMethod("Shown", [this](rtl::TObject*) { ++shows; });
      f.PublishMethod("GoClick", [this](rtl::TObject*) {
        if (onGo) onGo();
      });
    };
  }
  void TearDown() override { TTestForm::nextSetup = nullptr; }
  ui::TApplication& app() { return scope.app(); }
};

TEST_F(MainFormTest, WithoutInputTheMainFormClosesAtOnceAndAllIsDestroyedLastFirst) {
  int idles = 0;
  const int idle = rtl::AddIdleHandler([&] { ++idles; });
  app().CreateForm(main);
  TTestModule* module = nullptr;
  app().CreateForm(module);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(app().MainForm(), main) << "the first form created is the main form";
  EXPECT_EQ(app().ComponentCount(), 2);
  EXPECT_FALSE(main->Visible()) << "forms are created hidden";
  app().Run();
  rtl::RemoveIdleHandler(idle);
  EXPECT_EQ(shows, 1);
  EXPECT_GE(idles, 1) << "idle handlers run at exit at least";
  EXPECT_EQ(app().ComponentCount(), 0);
  EXPECT_EQ(app().MainForm(), nullptr);
  EXPECT_EQ(app().ExitCode(), 0);
  EXPECT_TRUE(scope.headless().Messages().empty());
}

TEST_F(MainFormTest, APressRunsTheHandlerAndAFailureIsShownAndTheFormStaysOpen) {
  int runs = 0;
  onGo = [&] {
    if (++runs == 1) throw rtl::EConvertError("'abc' is not a valid integer value");
    main->Close();
  };
  bool openAfterFailure = false;
  app().CreateForm(main);
  app().ScriptPress("go");  // caption without its accelerator, any case
  app().ScriptCall([&] { openAfterFailure = main->Visible() && !app().Terminated(); });
  app().ScriptPress("Go");
  app().ScriptCall([] { ADD_FAILURE() << "the second press closed the form"; });
  app().Run();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(openAfterFailure);
  ASSERT_EQ(scope.headless().Messages().size(), 1u);
  EXPECT_EQ(scope.headless().Messages()[0], "'abc' is not a valid integer value.")
      << "the default handler ends the sentence";
  EXPECT_NE(scope.Stderr().find("'abc' is not a valid integer value.\n"), std::string::npos);
  EXPECT_EQ(app().ExitCode(), 1);
}

TEST_F(MainFormTest, WhenThePressesAreUsedUpTheFormIsClosedAsByItsButton) {
  int closes = 0;
  app().CreateForm(main);
  main->OnClose = [&](rtl::TObject*, ui::TCloseAction& action) {
    ++closes;
    EXPECT_EQ(action, ui::TCloseAction::caHide);
  };
  app().ScriptPress("Go");
  app().Run();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(app().ExitCode(), 0);
}

TEST_F(MainFormTest, AFormThatRefusesToCloseStillEndsAHeadlessRun) {
  app().CreateForm(main);
  main->OnCloseQuery = [](rtl::TObject*, bool& canClose) { canClose = false; };
  app().Run();  // must not loop for ever
  EXPECT_EQ(app().ExitCode(), 0);
}

TEST_F(MainFormTest, PressingWhatIsNotThereIsAUsageError) {
  struct Case {
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {"Cancel", "test: --press Cancel: Main has no button with that caption or name"},
      {"Off", "test: --press Off: the button is disabled on Main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ScopedApplication local;
    ui_test::TTestForm* form = nullptr;
    int runs = 0;
    onGo = [&] { ++runs; };
    TTestForm::nextSetup = [this](TTestForm& f) {
      f.PublishMethod("Shown", [](rtl::TObject*) {});
      f.PublishMethod("GoClick", [this](rtl::TObject*) { onGo(); });
    };
    local.app().CreateForm(form);
    local.app().ScriptPress(c.target);
    local.app().ScriptPress("Go");
    local.app().Run();
    EXPECT_EQ(local.app().ExitCode(), 2);
    EXPECT_EQ(runs, 0) << "nothing after the bad step runs";
    EXPECT_NE(local.Stderr().find(c.message), std::string::npos) << local.Stderr();
  }
}

TEST_F(MainFormTest, AFailedCreationLeavesTheReferenceEmptyAndEndsBeforeTheLoop) {
  app().CreateForm(main);
  TTestDialog* broken = nullptr;
  TTestDialog::nextDescription = "object Dialog: TTestDialog\n  object X: TMissing\n  end\nend\n";
  TTestDialog::nextSetup = nullptr;
  app().CreateForm(broken);
  EXPECT_EQ(broken, nullptr);
  TTestModule* later = nullptr;
  app().CreateForm(later);
  EXPECT_EQ(later, nullptr) << "creations after a failure are skipped";
  app().Run();
  EXPECT_EQ(shows, 0) << "the main form is never shown";
  ASSERT_EQ(scope.headless().Messages().size(), 1u);
  EXPECT_EQ(scope.headless().Messages()[0], "dialog.form, line 2: Class TMissing not found.");
  EXPECT_EQ(app().ExitCode(), 1);
}

TEST_F(MainFormTest, AFailingShowHandlerIsReportedAndTheFormOpensAllTheSame) {
  TTestForm::nextSetup = [this](TTestForm& f) {
    f.PublishMethod("Shown", [](rtl::TObject*) { throw rtl::EFOpenError("Cannot open file C:\\Printers.txt"); });
    f.PublishMethod("GoClick", [this](rtl::TObject*) { ++shows; });
  };
  app().CreateForm(main);
  bool visible = false;
  app().ScriptCall([&] { visible = main->Visible(); });
  app().Run();
  EXPECT_TRUE(visible);
  ASSERT_EQ(scope.headless().Messages().size(), 1u);
  EXPECT_EQ(scope.headless().Messages()[0], "Cannot open file C:\\Printers.txt.");
}

TEST_F(MainFormTest, ModalFormsRunUntilTheirModalResultIsSet) {
  TTestDialog::nextDescription = kDialog;
  TTestDialog::nextSetup = [](TTestDialog& d) {
    d.PublishMethod("CloseClick", [&d](rtl::TObject*) { d.Close(); });
  };
  TTestDialog* dialog = nullptr;
  app().CreateForm(main);
  app().CreateForm(dialog);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(app().MainForm(), main);
  std::vector<ui::TModalResult> results;
  onGo = [&] {
    EXPECT_FALSE(dialog->Visible());
    results.push_back(dialog->ShowModal());
    EXPECT_FALSE(dialog->Visible());
    EXPECT_FALSE(dialog->Modal());
  };
  // OK (its ModalResult), the form's own Close, the title bar's close
  // button, and the script running out inside the modal loop.
  app().ScriptPress("Go");
  app().ScriptCall([&] { EXPECT_EQ(app().ActiveForm(), dialog); });
  app().ScriptPress("OK");
  app().ScriptPress("Go");
  app().ScriptPress("Fechar");
  app().ScriptPress("Go");
  app().ScriptClose();
  app().ScriptPress("Go");
  app().Run();
  EXPECT_EQ(results, (std::vector<ui::TModalResult>{ui::mrOk, ui::mrCancel, ui::mrCancel, ui::mrCancel}));
  EXPECT_THROW(
      {
        ScopedApplication local;
        ui::TForm f(&local.app());
        f.Show();
        f.ShowModal();
      },
      ui::EInvalidOperation);
}

TEST_F(MainFormTest, ClosingAnotherFormHidesItAndClosingTheMainFormEndsTheProgram) {
  TTestDialog::nextDescription = kDialog;
  TTestDialog::nextSetup = [](TTestDialog& d) {
    d.PublishMethod("CloseClick", [&d](rtl::TObject*) { d.Close(); });
  };
  TTestDialog* dialog = nullptr;
  app().CreateForm(main);
  app().CreateForm(dialog);
  onGo = [&] {
    dialog->Show();
    dialog->Close();
    EXPECT_FALSE(dialog->Visible());
    EXPECT_FALSE(app().Terminated());
    main->Close();
    EXPECT_TRUE(app().Terminated());
  };
  app().ScriptPress("Go");
  app().ScriptCall([] { ADD_FAILURE() << "the loop went on after the main form closed"; });
  app().Run();
  EXPECT_EQ(app().ExitCode(), 0);
}

TEST_F(MainFormTest, TheProgressLineOnStandardErrorChangesOnlyWithWhatItShows) {
  ScopedApplication drawing(/*drawProgress=*/true);
  TTestForm* form = nullptr;
  TTestForm::nextDescription = R"(object Main: TTestForm
  Caption = 'Passo'
  object Go: TButton
    Caption = 'Go'
    OnClick = GoClick
  end
  object Bar: TProgressBar
    Width = 529
  end
end
)";
  std::vector<int32_t> seen;
  TTestForm::nextSetup = [&](TTestForm& f) {
    f.PublishMethod("GoClick", [&](rtl::TObject*) {
      auto* bar = static_cast<ui::TProgressBar*>(f.FindComponent("Bar"));
      bar->SetMax(200000);
      for (int32_t i = 1; i <= 200000; ++i) bar->SetPosition(i);
      f.Close();
    });
  };
  drawing.headless().SetProgressObserver([&](ui::TProgressBar& bar) { seen.push_back(bar.Position()); });
  drawing.app().CreateForm(form);
  drawing.app().ScriptPress("Go");
  drawing.app().Run();
  ASSERT_EQ(seen.size(), 200001u) << "the Max change and every position reach the backend";
  EXPECT_EQ(seen.back(), 200000);
  const std::string err = drawing.Stderr();
  const auto lines = std::count(err.begin(), err.end(), '\r');
  EXPECT_GE(lines, 40);
  EXPECT_LE(lines, 40 + 100 + 2) << "one line per visible change, not per position";
  EXPECT_NE(err.find("Passo [########################################] 100%"), std::string::npos);
}

TEST(HeadlessBackend, DrawsProgressOnlyWhenStandardErrorIsATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  ui_test::CapturedFd file;
  for (int fd : {slave, file.fd()}) {
    ScopedApplication scope(std::make_unique<ui::HeadlessBackend>(fd));  // decides for itself
    auto* form = new ui::TForm(&scope.app());
    auto* bar = new ui::TProgressBar(form);
    bar->SetParent(form);
    form->Show();
    bar->SetMax(10);
    for (int i = 1; i <= 10; ++i) bar->SetPosition(i);
    scope.app().Run();
  }
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  EXPECT_NE(seen.find("[########################################] 100%"), std::string::npos) << seen;
  EXPECT_EQ(file.Text(), "");
  close(master);
  close(slave);
}

}  // namespace
