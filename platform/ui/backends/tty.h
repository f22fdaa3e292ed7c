// The terminal backend: forms drawn in a terminal, on its alternate screen,
// as a frame with the caption in its top line and the controls at their
// places scaled to character cells (8 x 16 design pixels a cell, less when
// the terminal is too small). Keys go to the focused control first; Tab and
// the arrows move the focus, Enter presses the focused button, Escape closes
// the window when the focused control does not use it, and a mouse click
// presses a button, checks a radio button, puts an edit's caret, steps a
// spin edit by its arrows, opens a drop-down list or chooses in it.
// Radio buttons show as "(•) Caption", edits as an underlined field with the
// caret and selection in reverse video, spin edits with "▲▼" after the
// field, drop-down lists as a field ending in "▼", opened below (or above)
// it over the rest of the form. Ctrl-C (the key, or SIGINT) closes the main window; it
// is read only between handlers, so during a pass it is held until the pass
// has ended. Colour is used only when the output is a terminal and NO_COLOR
// is not set.
//
// Message boxes are drawn over the form and wait for Enter, Escape, Space or
// a click; their text also goes to standard error, held until the terminal
// is put back when standard error is that terminal.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <termios.h>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/backends/tty_input.h"

namespace ui {

class TComboBox;
class TCustomEdit;
class TWinControl;

class TtyBackend : public Backend {
 public:
  struct Options {
    int inFd = 0;
    int outFd = 1;
    int errFd = 2;
    bool color = false;       // see ColorWanted
    bool utf8 = true;         // box-drawing and block characters
    bool handleSignals = true;
    int columns = 0, rows = 0;  // 0: ask the terminal (else $COLUMNS/$LINES, else 80 x 24)
  };
  // Colour only on a terminal, and never when NO_COLOR is set.
  static bool ColorWanted(int outFd);
  // The options for this process's standard streams and locale.
  static Options ForStandardStreams();

  explicit TtyBackend(const Options& options);
  ~TtyBackend() override;

  std::string Name() const override { return "tty"; }
  bool Interactive() const override { return true; }
  void ShowForm(TForm& form, bool modal) override;
  void HideForm(TForm& form) override;
  void DestroyForm(TForm& form) override;
  void DestroyControl(TControl& control) override;
  void Invalidate(TControl& control) override;
  void ProgressChanged(TProgressBar& bar) override;
  void MessageBox(const std::string& text, const std::string& caption, MessageKind kind) override;
  bool ReadyForInput(TForm&) override { return true; }
  bool WaitAndDispatch(int timeoutMs) override;
  void ProcessPending() override;
  void WriteError(const std::string& line) override;
  void Beep() override;
  void Shutdown() override;

  // Draws now what is pending.
  void PassProgress(const std::string& line) override;
  void PassStopping() override;
  void PassEnded() override;
  void PassReport(const std::string& text) override;
  void Flush();
  // The screen as last drawn, as plain text: one line per row.
  std::string ScreenText() const;

 private:
  struct Style {
    int fg = -1, bg = -1;  // ANSI colours 0..7, -1 the terminal's own
    bool bold = false, dim = false, reverse = false, underline = false;
    friend bool operator==(const Style&, const Style&) = default;
  };
  struct Cell {
    std::string ch = " ";
    Style style;
    const TControl* owner = nullptr;  // the control drawn here (null: a frame, a list, a box)
  };
  // The text of a label or a data-aware label, placed once everything else
  // of its container is drawn (see PutText).
  struct TextRun {
    const TControl* owner;
    int row, col;
    std::string text;
    Style style;
    int clipLeft, clipRight;
  };
  // Where a control was last drawn, in cells (0-based), and for a progress
  // bar the step drawn.
  struct Placed {
    TForm* form = nullptr;
    int row = 0, col = 0, width = 0, height = 0;
    bool visible = false;
    long long step = -1;
    int scroll = 0;  // an edit's first character shown
  };
  // The opened list of a combo box, drawn over everything of its form.
  struct DropList {
    TComboBox* combo = nullptr;
    TForm* form = nullptr;
    int row = 0, col = 0, width = 0, rows = 0;
  };
  using Event = TtyInputEvent;
  // The visitors that draw a control and hand it a click (tty_draw.cpp,
  // tty.cpp).
  class Painter;
  class Clicker;

  void Start();
  void Restore();
  void QuerySize();
  void Redraw();
  void DrawForm(TForm& form);
  void DrawControls(TForm& form, TWinControl& parent, int originRow, int originCol, double sx,
                    double sy, int clipTop, int clipLeft, int clipBottom, int clipRight);
  void DrawBar(Placed& placed, TProgressBar& bar, bool toTerminal);
  // `spin`: the field of a spin edit, with its arrows after it.
  void DrawEdit(Placed& placed, TCustomEdit& edit, bool spin, bool focused, const Style& style, int clipLeft,
                int clipRight);
  void DrawDropList(DropList& list);
  // A click released at row, col on what it was pressed on.
  void ClickAt(TControl& target, int row, int col);
  DropList* DropListAt(int row, int col);
  void Put(int row, int col, const std::string& text, const Style& style, int clipLeft = 0,
           int clipRight = 1 << 30);
  void Fill(int row, int col, int width, const std::string& ch, const Style& style);
  void PutText(const TextRun& run);
  std::string Sgr(const Style& s) const;
  std::string Serialize() const;
  void Write(const std::string& bytes);
  // Reads what input is there (waiting up to timeoutMs) and turns it into
  // events queued in pending_; false at the end of input.
  bool ReadEvents(int timeoutMs);
  // The next event, reading when none is queued; false at the end of input
  // or when nothing came within timeoutMs (then `got` is false).
  bool NextEvent(int timeoutMs, Event& e, bool& got);
  // Decodes what input_ holds into pending_ (see DecodeTtyInput).
  void DecodeInput(bool final);
  // A Ctrl-C for the loop to see, as the signal would give it.
  void RaiseInterrupt();
  void DispatchEvent(const Event& e);
  TControl* HitTest(int row, int col);
  // The combo box whose list is open on the screen, when `control` is one.
  TComboBox* OpenedList(TControl* control);
  Placed& PlacedFor(TControl& control);

  Options opt_;
  bool started_ = false;
  bool rawMode_ = false;
  bool mouse_ = false;
  bool inputEnded_ = false;
  bool shutDown_ = false;
  termios savedTermios_{};
  int rows_ = 24, cols_ = 80;
  std::vector<std::vector<Cell>> grid_;
  const TControl* drawing_ = nullptr;  // the control whose cells Put and Fill draw
  bool dirty_ = true;
  std::vector<TForm*> forms_;  // shown, bottom first
  std::map<TControl*, Placed> placed_;
  std::string input_;          // bytes read, not yet parsed
  std::deque<Event> pending_;  // events read, not yet handed over (nested
                               // loops, such as a message box's, take them)
  TControl* pressed_ = nullptr;
  std::vector<DropList> drops_;  // as last drawn
  std::vector<std::string> heldErrors_;
  std::string heldReport_;   // pass summaries, for standard output after the screen
  void PassStatus(const std::string& text);
  void PassPollInterrupt();
  // A message box drawn over the forms while it waits.
  std::string boxText_, boxCaption_;
  MessageKind boxKind_ = MessageKind::Information;
  bool boxShown_ = false;
};

}  // namespace ui
