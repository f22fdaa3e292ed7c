// The interface between the class library and a window system. A backend
// draws forms and their controls and reports raw input to them; it holds no
// semantics of its own (what a key or a click means is the control's
// business). Three backends exist: headless (no drawing; input from scripts
// and tests), tty (the form drawn in a terminal) and qt (Qt 6 Widgets).
//
// Threading: everything runs on the one user-interface thread. Input is
// delivered only from WaitAndDispatch, which the application's message loop
// calls; a handler that runs a long pass never returns there, so no input is
// handled and nothing is redrawn during it, except the progress bar, which
// ProgressChanged repaints at once, and a pass's progress (PassProgress).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ui {

class TControl;
class TForm;
class TProgressBar;

enum class MessageKind { Information, Error };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;  // "headless", "tty", "qt"

  // False when no person can give input (headless): the application then
  // closes the active form as soon as its script is used up.
  virtual bool Interactive() const = 0;

  // Makes the form's window visible (creating it on first use); `modal`
  // forms block input to the others while shown.
  virtual void ShowForm(TForm& form, bool modal) = 0;
  virtual void HideForm(TForm& form) = 0;
  // The form is being destroyed: drop its window and everything in it.
  virtual void DestroyForm(TForm& form) = 0;
  // The control is being destroyed while its form lives on.
  virtual void DestroyControl(TControl& control) = 0;
  // Something visible about the control changed (text, place, visibility,
  // focus, a child added): redraw it before waiting for input next.
  virtual void Invalidate(TControl& control) = 0;
  // The bar's position, minimum or maximum changed: repaint it now when
  // its visible step changed, and only then.
  virtual void ProgressChanged(TProgressBar& bar) = 0;

  // A modal message box with an OK button; returns when it is dismissed.
  // The application has written its text to standard error already
  // (WriteError), headed by the program's name.
  virtual void MessageBox(const std::string& text, const std::string& caption,
                          MessageKind kind) = 0;

  // Whether the form's window is up, so that a script step may act on it.
  virtual bool ReadyForInput(TForm& form) = 0;
  // Waits for input (at most `timeoutMs`, or without limit when negative)
  // and hands what arrived to the components. Returns false when no input
  // can ever arrive again (input closed).
  virtual bool WaitAndDispatch(int timeoutMs) = 0;
  // Hands over the input already waiting, without waiting.
  virtual void ProcessPending() = 0;

  // A line for standard error (a message box's text, a usage error). The
  // tty backend holds it until the terminal is put back when standard error
  // is that terminal.
  virtual void WriteError(const std::string& line);

  // The short warning sound of a refused key or entry (a masked edit that
  // will not take a character, a spin edit refusing Enter).
  virtual void Beep() {}

  // The message loop has ended: put the screen or terminal back. Called
  // once; the backend shows nothing afterwards.
  virtual void Shutdown() {}

  // A batch pass in a handler (rtl/pass_control.h): where it is, a line for
  // a progress display (`line`: "1,234 of 5,000 products, 812/s, 0:05 left,
  // Produto 42"), at most every 100 ms. Input stays blocked during a pass;
  // the Qt backend shows the line in the main form's status line and
  // repaints its windows here, headless and tty show the line.
  virtual void PassProgress(const std::string& line) { (void)line; }
  // A stop was asked for: the pass stops at its next record.
  virtual void PassStopping() {}
  // The pass ended: take the progress display down.
  virtual void PassEnded() {}
  // The pass's summary, for standard output (the tty backend writes it once
  // the terminal is put back).
  virtual void PassReport(const std::string& text);

  // The main form's status line, outside a pass's progress (which comes
  // through PassProgress): how the last pass ended ("" clears it). The Qt
  // backend shows it in a strip below the form's client area, which it adds
  // to the main form's window; the form keeps its design size. Headless and
  // tty show none: what it says goes to standard output or error as well.
  virtual void ShowStatus(const std::string& text) { (void)text; }
  // A note for the user at the end of the program, shown over the main form
  // before its window goes (Qt: a dialog with an OK button, titled
  // `caption`; returns when it is dismissed). The application calls it only
  // in a run that a person drives: interactive, no script. Headless and tty
  // show none: the note has gone to standard output already.
  virtual void ShowClosingNote(const std::string& caption, const std::string& text) {
    (void)caption;
    (void)text;
  }
};

// The progress line of a pass: done of total, rate and time left, and the
// label. The rate is that of the units done since the clock started
// `elapsedNs` ago, when `doneAtStart` were done.
std::string PassProgressLine(int64_t done, int64_t total, const std::string& unit, const std::string& label,
                             int64_t elapsedNs, int64_t doneAtStart = 0);

// The progress lines of one pass as it goes. The rate and the time left are
// those of the present count: a pass that counts each of its tables from 1
// starts its clock again with each, so that the second table's time left is
// not reckoned at the rate of the first table and the pause between them.
// The clock starts at the first line of a count, which the pass may show
// only some way into it: the rate counts from there.
class PassProgressTracker {
 public:
  // The line for `done` of `total` at `nowNs` (a steady clock).
  std::string Line(int64_t done, int64_t total, const std::string& unit, const std::string& label, int64_t nowNs);
  // The count of the last line, without rate, time or label ("1,234 of
  // 5,000 rows"); "" before the first. The pass shows only some of its
  // steps, so the count may lag behind the pass's by up to one interval.
  const std::string& Where() const { return where_; }
  // A new pass begins.
  void Reset() { *this = PassProgressTracker(); }

 private:
  bool counting_ = false;
  int64_t startNs_ = 0, startDone_ = 0, lastDone_ = 0, lastTotal_ = 0;
  std::string where_;
};

// The backends this build has. `name` is "headless", "tty" or "qt";
// throws rtl::Exception for a name this build does not have.
std::unique_ptr<Backend> MakeBackend(const std::string& name, const std::string& programName);
// Whether this build has the Qt backend.
bool HaveQtBackend();

}  // namespace ui
