// The terminal backend, driven through pipes and a pseudo-terminal: what it
// draws, where keys and clicks go, Escape and Ctrl-C, the progress bar and a
// pass's status line during a handler, message boxes, colour and the
// terminal's modes.
#include "platform/ui/backends/tty.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

#include "platform/rtl/pass_control.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::CapturedFd;
using ui_test::ScopedApplication;
using ui_test::TTestForm;

constexpr const char* kForm = R"(object Main: TTestForm
  Width = 544
  Height = 375
  Caption = 'Regrava preços'
  object One: TButton
    Left = 16
    Top = 100
    Caption = 'One'
    TabOrder = 0
    OnClick = Clicked
  end
  object Two: TButton
    Left = 300
    Top = 100
    Caption = 'Two'
    TabOrder = 1
    OnClick = Clicked
  end
  object Bar: TProgressBar
    Left = 2
    Top = 160
    Width = 529
    Height = 18
    Smooth = True
  end
end
)";

// A tty application whose input the test writes and whose output and
// standard error go to files. SIGALRM ends a test that would hang.
struct TtyTest : ::testing::Test {
  int in[2] = {-1, -1};
  CapturedFd out, err;
  ui::TtyBackend* tty = nullptr;
  std::unique_ptr<ScopedApplication> scope;
  TTestForm* form = nullptr;
  std::vector<std::string> clicks;
  std::function<void(const std::string&)> onClick;

  void Start(bool color = false, int inFd = -1) {
    alarm(30);
    if (inFd < 0) {
      ASSERT_EQ(pipe(in), 0);
      inFd = in[0];
    }
    ui::TtyBackend::Options o;
    o.inFd = inFd;
    o.outFd = out.fd();
    o.errFd = err.fd();
    o.color = color;
    o.utf8 = true;
    o.columns = 80;
    o.rows = 24;
    auto backend = std::make_unique<ui::TtyBackend>(o);
    tty = backend.get();
    scope = std::make_unique<ScopedApplication>(std::move(backend));
    TTestForm::nextDescription = kForm;
    TTestForm::nextSetup = [this](TTestForm& f) {
      f.PublishMethod("Clicked", [this](rtl::TObject* s) {
        const std::string name = static_cast<ui::TButton*>(s)->Name();
        clicks.push_back(name);
        if (onClick) onClick(name);
      });
    };
    scope->app().CreateForm(form);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void EndInput() {
    close(in[1]);
    in[1] = -1;
  }
  ui::TProgressBar* Bar() { return static_cast<ui::TProgressBar*>(form->FindComponent("Bar")); }
  void TearDown() override {
    scope.reset();
    TTestForm::nextSetup = nullptr;
    for (int& fd : in)
      if (fd >= 0) {
        close(fd);
        fd = -1;
      }
    alarm(0);
  }
};

// Row and column (in characters) of `text` on the screen.
std::pair<int, int> Find(const std::string& screen, const std::string& text) {
  return ui_test::FindOnScreen(screen, text);
}

TEST_F(TtyTest, DrawsTheFormAndKeysGoToTheFocusedButton) {
  Start();
  std::string screen;
  onClick = [&](const std::string&) { screen = tty->ScreenText(); };
  Type("\t\r");
  EndInput();
  scope->app().Run();
  EXPECT_EQ(clicks, (std::vector<std::string>{"Two"}));
  EXPECT_NE(screen.find("Regrava preços"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[ One ]"), std::string::npos);
  EXPECT_NE(screen.find("[ Two ]"), std::string::npos);
  EXPECT_NE(screen.find("░░░░"), std::string::npos) << "the empty bar";
  const auto [captionRow, captionCol] = Find(screen, "Regrava preços");
  const auto [buttonRow, buttonCol] = Find(screen, "[ One ]");
  EXPECT_LT(captionRow, buttonRow) << "the caption heads the frame";
  EXPECT_GT(buttonCol, 0);
  const std::string bytes = out.Text();
  EXPECT_NE(bytes.find("\033[?1049h"), std::string::npos) << "the alternate screen";
  EXPECT_NE(bytes.rfind("\033[?1049l"), std::string::npos) << "and back at the end";
  EXPECT_FALSE(std::regex_search(bytes, std::regex("\033\\[[0-9;]*;[34][0-7]m"))) << "no colour asked";
  EXPECT_EQ(scope->app().ExitCode(), 0);
}

TEST_F(TtyTest, ColourWhenAsked) {
  Start(/*color=*/true);
  EndInput();
  scope->app().Run();
  EXPECT_TRUE(std::regex_search(out.Text(), std::regex("\033\\[[0-9;]*;[34][0-7]m")));
}

TEST_F(TtyTest, EscapeAndCtrlCCloseTheWindow) {
  for (const char* key : {"\033", "\003"}) {
    SCOPED_TRACE(key[0] == '\033' ? "Escape" : "Ctrl-C");
    clicks.clear();
    Start();
    int closes = 0;
    form->OnClose = [&](rtl::TObject*, ui::TCloseAction&) { ++closes; };
    Type(key);  // input stays open: only the key can end the run
    scope->app().Run();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(clicks.empty());
    TearDown();
  }
}

// A control that uses Escape itself (as an edit abandoning its changes would).
// It counts into the test's variable: Run destroys the form, and the control
// with it, before the test looks.
class TEscapeEater : public ui::TWinControl {
 public:
  TEscapeEater(rtl::TComponent* owner, int& escapes) : ui::TWinControl(owner), escapes_(escapes) {}
  bool KeyDown(uint16_t key, ui::TShiftState) override {
    if (key != ui::vk::Escape) return false;
    ++escapes_;
    return true;
  }

 private:
  int& escapes_;
};

TEST_F(TtyTest, EscapeUsedByTheFocusedControlDoesNotClose) {
  Start();
  int escapes = 0;
  auto* eater = new TEscapeEater(form, escapes);
  eater->SetParent(form);
  form->Show();
  form->SetActiveControl(eater);
  Type("\033");
  Type("\003");
  scope->app().Run();
  EXPECT_EQ(escapes, 1);
  EXPECT_TRUE(scope->app().Terminated());
}

TEST_F(TtyTest, InterruptDuringAHandlerIsHeldUntilItEnds) {
  Start();
  bool finished = false;
  int closesDuringHandler = -1;
  int closes = 0;
  form->OnClose = [&](rtl::TObject*, ui::TCloseAction&) { ++closes; };
  onClick = [&](const std::string&) {
    kill(getpid(), SIGINT);
    closesDuringHandler = closes;
    finished = true;
  };
  Type("\r");  // press One; input stays open
  scope->app().Run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(closesDuringHandler, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(clicks.size(), 1u);
}

TEST_F(TtyTest, TheProgressBarIsRedrawnInPlaceOncePerVisibleStep) {
  Start();
  off_t before = 0, after = 0;
  onClick = [&](const std::string&) {
    before = static_cast<off_t>(out.Text().size());
    Bar()->SetMax(100000);
    for (int i = 1; i <= 100000; ++i) Bar()->SetPosition(i);
    after = static_cast<off_t>(out.Text().size());
  };
  Type("\r");
  EndInput();
  scope->app().Run();
  const std::string during = out.Text().substr(before, after - before);
  const std::regex move("\033\\[\\d+;\\d+H");
  const std::ptrdiff_t writes =
      std::distance(std::sregex_iterator(during.begin(), during.end(), move), std::sregex_iterator());
  // 529 design pixels are 66 cells of 8 steps each.
  EXPECT_GE(writes, 66);
  EXPECT_LE(writes, 66 * 8 + 1);
  EXPECT_EQ(during.find("[ One ]"), std::string::npos) << "nothing but the bar is redrawn";
  EXPECT_NE(during.rfind("████"), std::string::npos);
}

TEST_F(TtyTest, APassShowsItsLineInTheBottomRowAndItsSummaryOnStandardOutput) {
  Start();
  onClick = [&](const std::string&) {
    // What the data-access layer's pass calls, in its order.
    rtl::ProgressObserver* o = rtl::CurrentProgressObserver();
    ASSERT_NE(o, nullptr);
    o->Progress(1, 2, "rows", "Estproma");
    o->Progress(2, 2, "rows", "Estproma");
    rtl::ReportPass("tool: pass 1 finished on sqlite:x.db\n  table  rows read\n");
    o->Ended();
  };
  Type("\r");
  EndInput();
  scope->app().Run();
  const std::string bytes = out.Text();
  const size_t line = bytes.find("\033[24;2H\033[0m\033[2K1 of 2 rows");
  EXPECT_NE(line, std::string::npos) << "the bottom row, with the count";
  EXPECT_NE(bytes.find(", Estproma", line), std::string::npos);
  EXPECT_NE(bytes.find("tool: pass 1 finished on sqlite:x.db\n  table  rows read\n"), std::string::npos)
      << "the summary on standard output";
  EXPECT_EQ(scope->app().ClosingNote(), "tool: pass 1 finished on sqlite:x.db\n  table  rows read\n");
  EXPECT_EQ(scope->app().ExitCode(), 0);
}

TEST_F(TtyTest, AMouseClickPressesTheButtonUnderIt) {
  Start();
  form->Show();
  tty->Flush();
  const auto [row, col] = Find(tty->ScreenText(), "[ Two ]");
  ASSERT_GE(row, 0);
  const std::string at = std::to_string(col + 3) + ";" + std::to_string(row + 1);
  Type("\033[<0;" + at + "M\033[<0;" + at + "m");
  EndInput();
  scope->app().Run();
  EXPECT_EQ(clicks, (std::vector<std::string>{"Two"}));
}

TEST_F(TtyTest, AMessageBoxIsDrawnWaitsForAKeyAndGoesToStandardError) {
  Start();
  onClick = [](const std::string&) { throw rtl::EConvertError("'x' is not a valid integer value"); };
  Type("\r");   // the failing press
  Type(" ");    // dismisses the box
  Type("\r");   // presses again: the form stayed open
  Type(" ");
  EndInput();
  scope->app().Run();
  EXPECT_EQ(clicks.size(), 2u);
  EXPECT_NE(out.Text().find("'x' is not a valid integer value."), std::string::npos) << "drawn";
  const std::string e = err.Text();
  EXPECT_NE(e.find("'x' is not a valid integer value.\n"), std::string::npos) << e;
  EXPECT_EQ(scope->app().ExitCode(), 1);
}

TEST_F(TtyTest, ATerminalIsPutInRawModeAndBackAndColourFollowsNoColor) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  tcgetattr(slave, &before);
  ASSERT_TRUE(before.c_lflag & ICANON);
  Start(false, slave);
  form->Show();  // the terminal goes raw when the first form is shown
  tcflag_t during = ICANON;
  onClick = [&](const std::string&) {
    termios t{};
    tcgetattr(slave, &t);
    during = t.c_lflag & (ICANON | ECHO | ISIG);
  };
  ASSERT_EQ(write(master, "\r\003", 2), 2);
  scope->app().Run();
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(during, 0u) << "no line editing, echo or signals from keys while running";
  termios afterwards{};
  tcgetattr(slave, &afterwards);
  EXPECT_EQ(afterwards.c_lflag, before.c_lflag);

  unsetenv("NO_COLOR");
  EXPECT_TRUE(ui::TtyBackend::ColorWanted(slave));
  EXPECT_FALSE(ui::TtyBackend::ColorWanted(out.fd())) << "a file is no terminal";
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ui::TtyBackend::ColorWanted(slave));
  unsetenv("NO_COLOR");
  close(master);
  close(slave);
}

}  // namespace
