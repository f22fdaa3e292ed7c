// The progress line of a pass (done of total, rate, time left, label), the
// headless front-end showing it on a terminal and taking it down, and the
// application's status line and closing note, which a pass fills through the
// progress observer: progress, then the summary's first line or where the
// pass stopped, and the summary as the note of a run that a person drives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/rtl/pass_control.h"
#include "platform/ui/backend.h"
#include "platform/ui/backends/headless.h"
#include "tests/platform/ui/ui_test_support.h"

namespace ui {
namespace {

TEST(PassProgressLine, SaysDoneOfTotalRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    const char* label;
    int64_t elapsedMs;
    const char* line;
  };
  const Case cases[] = {
      {0, 100000, "", 0, "0 of 100,000 rows"},
      {500, 100000, "", 100, "500 of 100,000 rows"},   // too early for a rate
      {1234, 5000, "Produto 42", 2000, "1,234 of 5,000 rows, 617/s, 0:06 left, Produto 42"},
      {25000, 1000000, "", 10000, "25,000 of 1,000,000 rows, 2,500/s, 6:30 left"},
      {5000, 5000, "", 2500, "5,000 of 5,000 rows, 2,000/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PassProgressLine(c.done, c.total, "rows", c.label, c.elapsedMs * 1'000'000), c.line);
}

TEST(PassProgressLine, TheClockStartsAgainWhenTheCountDoes) {
  constexpr int64_t kSecond = 1'000'000'000;
  PassProgressTracker t;
  EXPECT_EQ(t.Where(), "");
  EXPECT_EQ(t.Line(1, 4001, "rows", "Estproma", 100 * kSecond), "1 of 4,001 rows, Estproma");
  EXPECT_EQ(t.Line(2001, 4001, "rows", "Estproma", 101 * kSecond), "2,001 of 4,001 rows, 2,000/s, 0:01 left, Estproma");
  EXPECT_EQ(t.Where(), "2,001 of 4,001 rows");
  // The second table, counted from 1 after a pause, and first shown some
  // way into it: its rate is its own, from there.
  EXPECT_EQ(t.Line(101, 600, "rows", "PrecoCli", 160 * kSecond), "101 of 600 rows, PrecoCli");
  EXPECT_EQ(t.Line(351, 600, "rows", "PrecoCli", 161 * kSecond), "351 of 600 rows, 250/s, 0:01 left, PrecoCli");
  // The same total counted again from the start (a second pass).
  EXPECT_EQ(t.Line(10, 600, "rows", "PrecoCli", 170 * kSecond), "10 of 600 rows, PrecoCli");
  t.Reset();
  EXPECT_EQ(t.Where(), "");
}

// A backend that a person drives: the application waits for input, which is
// a press of the form's button, then the window's close button; it records
// what it shows. Built on the headless one, which draws nothing.
class DrivenBackend : public HeadlessBackend {
 public:
  DrivenBackend(int fd, bool interactive) : HeadlessBackend(fd, false), interactive_(interactive) {}
  bool Interactive() const override { return interactive_; }
  bool WaitAndDispatch(int) override {
    TForm* form = Application->MainForm();
    if (!form) return false;
    if (waits_++ == 0) {
      Application->Dispatch([form] {
        auto* go = dynamic_cast<TControl*>(form->FindComponent("Go"));
        go->UserClick();
      });
    } else {
      Application->Dispatch([form] { form->CloseRequest(); });
    }
    return true;
  }
  // A pass's line without its rate, which depends on the clock.
  void PassProgress(const std::string& line) override {
    shown.push_back("progress: " + line.substr(0, line.find(" rows") + 5));
  }
  void ShowStatus(const std::string& text) override { shown.push_back("status: " + text); }
  void PassReport(const std::string& text) override { shown.push_back("report: " + text); }
  void ShowClosingNote(const std::string& caption, const std::string& text) override {
    shown.push_back("note " + caption + ": " + text);
  }
  std::vector<std::string> shown;

 private:
  bool interactive_;
  int waits_ = 0;
};

constexpr const char* kPassForm = R"(object Main: TTestForm
  Caption = 'Passo'
  object Go: TButton
    Caption = 'Go'
    OnClick = GoClick
  end
end
)";

constexpr const char* kSummary =
    "tool: pass 7 finished on sqlite:/tmp/x.db\n"
    "  table     rows read  rows changed  more than once  largest change\n"
    "  Estproma          2             2               0  Lista1 2.3450 -> 2.35 (Filial 1, Cod_Reduz 1)\n";

TEST(ApplicationStatus, APassShowsItsProgressThenItsSummaryAndEndsWithItsNote) {
  struct Case {
    const char* what;
    bool interactive, scripted, finishes;
    std::vector<std::string> shown;
    const char* status;
  };
  const std::vector<std::string> progress = {"progress: 1 of 2 rows", "progress: 2 of 2 rows"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = progress;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::string headline = "tool: pass 7 finished on sqlite:/tmp/x.db";
  const Case cases[] = {
      {"a person drives it", true, false, true,
       with({"report: " + std::string(kSummary), "status: " + headline, "note test: " + std::string(kSummary)}),
       "tool: pass 7 finished on sqlite:/tmp/x.db"},
      {"presses from a script", true, true, true, with({"report: " + std::string(kSummary), "status: " + headline}),
       "tool: pass 7 finished on sqlite:/tmp/x.db"},
      {"headless, with presses", false, true, true,
       with({"report: " + std::string(kSummary), "status: " + headline}), "tool: pass 7 finished on sqlite:/tmp/x.db"},
      {"the pass fails", true, false, false, with({"status: Stopped after about 2 of 2 rows"}),
       "Stopped after about 2 of 2 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_test::CapturedFd err;
    auto backend = std::make_unique<DrivenBackend>(err.fd(), c.interactive);
    DrivenBackend& driven = *backend;
    ui_test::ScopedApplication scope(std::move(backend));
    ui_test::TTestForm* form = nullptr;
    ui_test::TTestForm::nextDescription = kPassForm;
    ui_test::TTestForm::nextSetup = [&](ui_test::TTestForm& f) {
      f.PublishMethod("GoClick", [&](rtl::TObject*) {
        // What the data-access layer's pass calls, in its order.
        rtl::ProgressObserver* o = rtl::CurrentProgressObserver();
        ASSERT_NE(o, nullptr);
        o->Progress(1, 2, "rows", "Estproma");
        o->Progress(2, 2, "rows", "Estproma");
        if (!c.finishes) {
          o->Ended();
          throw rtl::Exception("Table PrecoCli does not exist");
        }
        rtl::ReportPass(kSummary);
        f.Close();
        o->Ended();
      });
    };
    scope.app().CreateForm(form);
    if (c.scripted) scope.app().ScriptPress("Go");
    scope.app().Run();
    ui_test::TTestForm::nextSetup = nullptr;
    EXPECT_EQ(driven.shown, c.shown);
    EXPECT_EQ(scope.app().Status(), c.status);
    EXPECT_EQ(scope.app().ClosingNote(), c.finishes ? kSummary : "");
    EXPECT_EQ(scope.app().ExitCode(), c.finishes ? 0 : 1) << "the note is no message box";
  }
}

TEST(PassProgressLine, HeadlessShowsItOnATerminalOnlyAndTakesItDown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto read = [&] {
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
    return got;
  };
  {
    HeadlessBackend terminal(fds[1], true);
    terminal.PassProgress("1 of 2 rows");
    terminal.PassProgress("1 of 2 rows");   // unchanged: not written again
    terminal.PassEnded();
    EXPECT_EQ(read(), "\r1 of 2 rows\033[K\r\033[K");
    HeadlessBackend pipeOnly(fds[1], false);
    pipeOnly.PassProgress("1 of 2 rows");
    pipeOnly.PassEnded();
    pipeOnly.WriteError("done");
    EXPECT_EQ(read(), "done\n") << "no progress line where there is no terminal";
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace ui
