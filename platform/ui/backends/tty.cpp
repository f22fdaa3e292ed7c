// The terminal backend (see tty.h): raw-mode input, key decoding, a cell
// grid that the forms are drawn into and written out from, and the progress
// bar redrawn in place during a pass.
#include "platform/ui/backends/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/rtl/pass_control.h"
#include "platform/rtl/text.h"
#include "platform/ui/application.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/spin.h"
#include "platform/ui/stdctrls.h"

namespace ui {

namespace {

// Signals: the handlers only raise flags and wake the poll; the loop acts on
// them between handlers, which is what holds Ctrl-C until a pass has ended.
volatile sig_atomic_t gInterrupt = 0;
volatile sig_atomic_t gResize = 0;
int gWake[2] = {-1, -1};
// What a fatal signal needs to put the terminal back.
int gRestoreFd = -1;
int gRestoreInFd = -1;
bool gRestoreTermios = false;
termios gSavedTermios{};
const char kLeaveScreen[] = "\033[?1000l\033[?1006l\033[0m\033[?25h\033[?1049l";

struct sigaction gOldInt, gOldWinch, gOldTerm, gOldHup, gOldQuit;

void OnInterrupt(int) {
  gInterrupt = 1;
  if (gWake[1] >= 0) {
    const char b = 'i';
    [[maybe_unused]] ssize_t n = write(gWake[1], &b, 1);
  }
}

void OnResize(int) {
  gResize = 1;
  if (gWake[1] >= 0) {
    const char b = 'w';
    [[maybe_unused]] ssize_t n = write(gWake[1], &b, 1);
  }
}

void OnFatal(int sig) {
  if (gRestoreFd >= 0) {
    [[maybe_unused]] ssize_t n = write(gRestoreFd, kLeaveScreen, sizeof kLeaveScreen - 1);
  }
  if (gRestoreTermios) tcsetattr(gRestoreInFd, TCSANOW, &gSavedTermios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The second Ctrl-C of a pass ends the process at once: the terminal is put
// back first (write and tcsetattr are async-signal-safe).
void EmergencyRestore() {
  if (gRestoreFd >= 0) {
    [[maybe_unused]] ssize_t n = write(gRestoreFd, kLeaveScreen, sizeof kLeaveScreen - 1);
  }
  if (gRestoreTermios) tcsetattr(gRestoreInFd, TCSANOW, &gSavedTermios);
}

bool LocaleIsUtf8() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      const std::string s = rtl::LowerCase(v);
      return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
  }
  return false;
}

// The characters (code points) of a UTF-8 text, one string each.
std::vector<std::string> Chars(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = text.size() - i;
    std::string ch = text.substr(i, len);
    // Control characters would move the cursor: show them as blanks.
    if (len == 1 && (c < 0x20 || c == 0x7f)) ch = " ";
    out.push_back(std::move(ch));
    i += len;
  }
  return out;
}

int TextWidth(const std::string& text) { return static_cast<int>(Chars(text).size()); }

// Words of `text` wrapped at `width` characters.
std::vector<std::string> Wrap(const std::string& text, int width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line;
    size_t p = 0;
    while (p <= para.size()) {
      size_t sp = para.find(' ', p);
      std::string word = para.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
      if (!line.empty() && TextWidth(line) + 1 + TextWidth(word) > width) {
        lines.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      while (TextWidth(line) > width) {
        std::vector<std::string> cs = Chars(line);
        std::string head, tail;
        for (size_t i = 0; i < cs.size(); ++i) (static_cast<int>(i) < width ? head : tail) += cs[i];
        lines.push_back(head);
        line = tail;
      }
      if (sp == std::string::npos) break;
      p = sp + 1;
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

void InstallHandler(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll returns EINTR and the loop looks at the flags
  sigaction(sig, &sa, old);
}

}  // namespace

bool TtyBackend::ColorWanted(int outFd) {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return false;
  return isatty(outFd) == 1;
}

TtyBackend::Options TtyBackend::ForStandardStreams() {
  Options o;
  o.color = ColorWanted(STDOUT_FILENO);
  o.utf8 = LocaleIsUtf8();
  return o;
}

TtyBackend::TtyBackend(const Options& options) : opt_(options) {}

TtyBackend::~TtyBackend() { Shutdown(); }

// ---------------------------------------------------------------------------
// Terminal modes

void TtyBackend::Start() {
  if (started_ || shutDown_) return;
  started_ = true;
  if (isatty(opt_.inFd) == 1 && tcgetattr(opt_.inFd, &savedTermios_) == 0) {
    termios raw = savedTermios_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | BRKINT | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(opt_.inFd, TCSANOW, &raw) == 0) rawMode_ = true;
  }
  mouse_ = rawMode_ && isatty(opt_.outFd) == 1;
  if (opt_.handleSignals) {
    if (gWake[0] < 0 && pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
    gInterrupt = 0;
    gResize = 0;
    gRestoreFd = opt_.outFd;
    gRestoreInFd = opt_.inFd;
    gSavedTermios = savedTermios_;
    gRestoreTermios = rawMode_;
    InstallHandler(SIGINT, OnInterrupt, &gOldInt);
    InstallHandler(SIGWINCH, OnResize, &gOldWinch);
    InstallHandler(SIGTERM, OnFatal, &gOldTerm);
    InstallHandler(SIGHUP, OnFatal, &gOldHup);
    InstallHandler(SIGQUIT, OnFatal, &gOldQuit);
    rtl::SetEmergencyCleanup(&EmergencyRestore);
  }
  Write(std::string("\033[?1049h\033[?25l") + (mouse_ ? "\033[?1000h\033[?1006h" : ""));
  dirty_ = true;
}

void TtyBackend::Restore() {
  Write(kLeaveScreen);
  if (rawMode_) tcsetattr(opt_.inFd, TCSANOW, &savedTermios_);
  rawMode_ = false;
  if (opt_.handleSignals) {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGWINCH, &gOldWinch, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    sigaction(SIGHUP, &gOldHup, nullptr);
    sigaction(SIGQUIT, &gOldQuit, nullptr);
    gRestoreFd = -1;
    gRestoreTermios = false;
    rtl::SetEmergencyCleanup(nullptr);
  }
}

void TtyBackend::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (started_) Restore();
  for (const std::string& line : heldErrors_) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(opt_.errFd, text.data(), text.size());
  }
  heldErrors_.clear();
  if (!heldReport_.empty()) {
    [[maybe_unused]] ssize_t n = write(opt_.outFd, heldReport_.data(), heldReport_.size());
    heldReport_.clear();
  }
}

// ---------------------------------------------------------------------------
// A pass in a handler: its line takes the help line's place, and Ctrl-C
// (a byte in raw mode, not a signal) is looked for while it runs.

void TtyBackend::PassStatus(const std::string& text) {
  if (!started_ || shutDown_ || rows_ <= 0) return;
  std::string shown;
  int width = 0;
  for (const std::string& ch : Chars(text)) {
    if (++width > cols_ - 2) break;
    shown += ch;
  }
  Write("\033[" + std::to_string(rows_) + ";2H\033[0m\033[2K" + shown);
}

void TtyBackend::PassPollInterrupt() {
  // A Ctrl-C read before the pass began (with the key that started it) and
  // not yet handled stops it too.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->kind == Event::Kind::Interrupt) {
      it = pending_.erase(it);
      rtl::RequestStop(SIGINT);
    } else {
      ++it;
    }
  }
  for (size_t at; (at = input_.find('\x03')) != std::string::npos;) {
    input_.erase(at, 1);
    rtl::RequestStop(SIGINT);
  }
  // Also from a pipe: a script's Ctrl-C byte stops the pass as a person's would.
  if (inputEnded_) return;
  pollfd fd{opt_.inFd, POLLIN, 0};
  while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
    char buf[256];
    const ssize_t got = read(opt_.inFd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == 0x03) rtl::RequestStop(SIGINT);   // the second one ends the process
      else input_ += buf[i];                          // kept for after the pass
    }
  }
}

void TtyBackend::PassProgress(const std::string& line) {
  if (!started_ || shutDown_) return;
  Flush();   // the labels that follow the pass (a product code) show too
  PassPollInterrupt();
  if (rtl::StopRequested()) return;   // the stop message stays
  PassStatus(line);
}

void TtyBackend::PassStopping() { PassStatus("Stopping at the next record... (Ctrl-C again ends at once)"); }

void TtyBackend::PassEnded() { dirty_ = true; }

void TtyBackend::PassReport(const std::string& text) {
  if (started_ && !shutDown_ && isatty(opt_.outFd) == 1) {
    heldReport_ += text;
    return;
  }
  [[maybe_unused]] ssize_t n = write(opt_.outFd, text.data(), text.size());
}

void TtyBackend::WriteError(const std::string& line) {
  if (started_ && !shutDown_ && isatty(opt_.errFd) == 1) {
    heldErrors_.push_back(line);
    return;
  }
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(opt_.errFd, text.data(), text.size());
}

void TtyBackend::Beep() {
  if (started_ && !shutDown_) Write("\a");
}

void TtyBackend::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(opt_.outFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void TtyBackend::QuerySize() {
  int cols = opt_.columns, rows = opt_.rows;
  if (cols <= 0 || rows <= 0) {
    winsize ws{};
    if (ioctl(opt_.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
    } else {
      const char* c = std::getenv("COLUMNS");
      const char* l = std::getenv("LINES");
      cols = c ? std::atoi(c) : 0;
      rows = l ? std::atoi(l) : 0;
      if (cols <= 0) cols = 80;
      if (rows <= 0) rows = 24;
    }
  }
  cols_ = std::max(cols, 20);
  rows_ = std::max(rows, 6);
}

// ---------------------------------------------------------------------------
// Forms and controls

TtyBackend::Placed& TtyBackend::PlacedFor(TControl& control) {
  Placed& p = placed_[&control];
  control.SetWindowHandle(&p);
  return p;
}

void TtyBackend::ShowForm(TForm& form, bool) {
  Start();
  forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
  forms_.push_back(&form);
  std::function<void(TControl&)> attach = [&](TControl& c) {
    PlacedFor(c).form = &form;
    if (auto* w = dynamic_cast<TWinControl*>(&c))
      for (int i = 0; i < w->ControlCount(); ++i) attach(*w->Controls(i));
  };
  attach(form);
  dirty_ = true;
}

void TtyBackend::HideForm(TForm& form) {
  forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
  for (auto& [c, p] : placed_)
    if (p.form == &form) p.visible = false;
  dirty_ = true;
}

void TtyBackend::DestroyForm(TForm& form) {
  forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
  drops_.erase(std::remove_if(drops_.begin(), drops_.end(), [&](const DropList& d) { return d.form == &form; }),
               drops_.end());
  for (auto it = placed_.begin(); it != placed_.end();) {
    if (it->second.form == &form) {
      it->first->SetWindowHandle(nullptr);
      if (pressed_ == it->first) pressed_ = nullptr;
      it = placed_.erase(it);
    } else {
      ++it;
    }
  }
  dirty_ = true;
}

void TtyBackend::DestroyControl(TControl& control) {
  drops_.erase(std::remove_if(drops_.begin(), drops_.end(),
                              [&](const DropList& d) { return d.combo == &control; }),
               drops_.end());
  placed_.erase(&control);
  control.SetWindowHandle(nullptr);
  if (pressed_ == &control) pressed_ = nullptr;
  dirty_ = true;
}

void TtyBackend::Invalidate(TControl& control) {
  dirty_ = true;
  if (!control.WindowHandle())
    if (TForm* form = control.ParentForm())
      if (std::find(forms_.begin(), forms_.end(), form) != forms_.end()) PlacedFor(control).form = form;
}

void TtyBackend::ProgressChanged(TProgressBar& bar) {
  auto* p = static_cast<Placed*>(bar.WindowHandle());
  if (!p || !p->visible || !started_ || shutDown_) return;
  if (forms_.empty() || p->form != forms_.back() || boxShown_) return;  // covered
  DrawBar(*p, bar, true);
}

// ---------------------------------------------------------------------------
// Drawing

void TtyBackend::Put(int row, int col, const std::string& text, const Style& style, int clipLeft,
                     int clipRight) {
  if (row < 0 || row >= rows_) return;
  for (const std::string& ch : Chars(text)) {
    if (col >= clipLeft && col < clipRight && col >= 0 && col < cols_) {
      grid_[row][col].ch = ch;
      grid_[row][col].style = style;
    }
    ++col;
  }
}

void TtyBackend::Fill(int row, int col, int width, const std::string& ch, const Style& style) {
  if (row < 0 || row >= rows_) return;
  for (int i = 0; i < width; ++i)
    if (col + i >= 0 && col + i < cols_) grid_[row][col + i] = Cell{ch, style};
}

void TtyBackend::Redraw() {
  QuerySize();
  grid_.assign(rows_, std::vector<Cell>(cols_));
  for (auto& [c, p] : placed_) p.visible = false;
  drops_.clear();
  for (TForm* form : forms_) DrawForm(*form);
  // An opened list lies over everything of its form, which is the one in
  // front (only the form in front has the focus).
  for (DropList& d : drops_)
    if (!forms_.empty() && d.form == forms_.back()) DrawDropList(d);
  Style help;
  help.dim = true;
  Put(rows_ - 1, 1, "Tab: next control   Enter: press   Esc: close   Ctrl-C: quit", help);
  if (boxShown_) {
    const int width = std::min(cols_ - 4, std::max(30, std::min(70, TextWidth(boxText_) + 4)));
    std::vector<std::string> lines = Wrap(boxText_, width - 4);
    const int height = static_cast<int>(lines.size()) + 4;
    const int top = std::max(0, (rows_ - 1 - height) / 2);
    const int left = std::max(0, (cols_ - width) / 2);
    Style frame;
    frame.fg = boxKind_ == MessageKind::Error ? 1 : 6;
    frame.bold = true;
    const bool u = opt_.utf8;
    for (int r = 0; r < height; ++r) {
      const bool edge = r == 0 || r == height - 1;
      const std::string side = u ? "│" : "|";
      const std::string horiz = u ? "─" : "-";
      Fill(top + r, left, width, edge ? horiz : " ", edge ? frame : Style{});
      Put(top + r, left, r == 0 ? (u ? "┌" : "+") : r == height - 1 ? (u ? "└" : "+") : side, frame);
      Put(top + r, left + width - 1, r == 0 ? (u ? "┐" : "+") : r == height - 1 ? (u ? "┘" : "+") : side,
          frame);
    }
    const std::string title = " " + boxCaption_ + " ";
    Put(top, left + std::max(1, (width - TextWidth(title)) / 2), title, frame, left + 1, left + width - 1);
    for (size_t i = 0; i < lines.size(); ++i) Put(top + 1 + static_cast<int>(i), left + 2, lines[i], Style{});
    Style ok;
    ok.reverse = true;
    ok.bold = true;
    Put(top + height - 2, left + (width - 6) / 2, "[ OK ]", ok);
  }
  Write("\033[H" + Serialize());
  dirty_ = false;
}

void TtyBackend::DrawForm(TForm& form) {
  const int availRows = rows_ - 1, availCols = cols_;
  const double cw = std::max(1, form.ClientWidth()), chh = std::max(1, form.ClientHeight());
  const double sx = std::max(8.0, cw / std::max(1, availCols - 2));
  const double sy = std::max(16.0, chh / std::max(1, availRows - 2));
  const int innerW = std::max(1, static_cast<int>(std::ceil(cw / sx)));
  const int innerH = std::max(1, static_cast<int>(std::ceil(chh / sy)));
  const int w = innerW + 2, h = innerH + 2;
  const int top = std::max(0, (availRows - h) / 2), left = std::max(0, (availCols - w) / 2);
  const bool u = opt_.utf8;
  Style frame;
  frame.fg = 6;
  for (int r = 0; r < h; ++r) {
    const bool edge = r == 0 || r == h - 1;
    Fill(top + r, left, w, edge ? (u ? "─" : "-") : " ", edge ? frame : Style{});
    const char* l = r == 0 ? (u ? "┌" : "+") : r == h - 1 ? (u ? "└" : "+") : (u ? "│" : "|");
    const char* rr = r == 0 ? (u ? "┐" : "+") : r == h - 1 ? (u ? "┘" : "+") : (u ? "│" : "|");
    Put(top + r, left, l, frame);
    Put(top + r, left + w - 1, rr, frame);
  }
  Style title;
  title.bold = true;
  if (opt_.color) {
    title.fg = 7;
    title.bg = 4;
  } else {
    title.reverse = true;
  }
  const std::string caption = " " + form.PlainCaption() + " ";
  Put(top, left + std::max(1, (w - TextWidth(caption)) / 2), caption, title, left + 1, left + w - 1);
  Placed& fp = PlacedFor(form);
  fp = Placed{&form, top, left, w, h, true, -1};
  DrawControls(form, form, top + 1, left + 1, sx, sy, top + 1, left + 1, top + h - 1, left + w - 1);
}

void TtyBackend::DrawControls(TForm& form, TControl& parent, int originRow, int originCol, double sx,
                              double sy, int clipTop, int clipLeft, int clipBottom, int clipRight) {
  auto* container = dynamic_cast<TWinControl*>(&parent);
  if (!container) return;
  for (int i = 0; i < container->ControlCount(); ++i) {
    TControl* c = container->Controls(i);
    if (!c->Visible()) continue;
    const int row = originRow + static_cast<int>(std::lround(c->Top() / sy));
    const int col = originCol + static_cast<int>(std::lround(c->Left() / sx));
    const int width = std::max(1, static_cast<int>(std::lround(c->Width() / sx)));
    const int height = std::max(1, static_cast<int>(std::lround(c->Height() / sy)));
    Placed& p = PlacedFor(*c);
    const int scroll = p.scroll;
    p = Placed{&form, row, col, width, height, true, -1, scroll};
    const int right = std::min(clipRight, col + std::max(width, 1));
    auto inside = [&](int r) { return r >= clipTop && r < clipBottom; };
    Style style;
    style.dim = !c->EnabledInTree();
    if (auto* button = dynamic_cast<TButton*>(c)) {
      const std::string text = "[ " + button->PlainCaption() + " ]";
      const int tw = TextWidth(text);
      const int r = row + (height - 1) / 2;
      if (button->Focused() && form.Visible()) {
        style.reverse = true;
        style.bold = true;
      } else if (button->Default()) {
        style.bold = true;
      }
      if (inside(r)) Put(r, col + std::max(0, (width - tw) / 2), text, style, clipLeft, clipRight);
    } else if (auto* label = dynamic_cast<TLabel*>(c)) {
      const std::string text = label->PlainCaption();
      int start = col;
      if (!label->AutoSize() && label->Alignment() != TAlignment::taLeftJustify) {
        const int slack = std::max(0, width - TextWidth(text));
        start += label->Alignment() == TAlignment::taCenter ? slack / 2 : slack;
      }
      if (inside(row)) Put(row, start, text, style, clipLeft, clipRight);
    } else if (auto* bar = dynamic_cast<TProgressBar*>(c)) {
      p.width = std::max(1, std::min(width, clipRight - col));
      if (inside(row + (height - 1) / 2)) DrawBar(p, *bar, false);
    } else if (auto* radio = dynamic_cast<TRadioButton*>(c)) {
      const int r = row + (height - 1) / 2;
      const std::string mark = radio->Checked() ? (opt_.utf8 ? "(•)" : "(*)") : "( )";
      Style caption = style;
      if (radio->Focused() && form.Visible()) caption.reverse = true;
      if (inside(r)) {
        Put(r, col, mark + " ", style, clipLeft, std::min(clipRight, right));
        // The caption may run past the button's width: cells are wider than
        // the design's letters.
        Put(r, col + 4, radio->PlainCaption(), caption, clipLeft, clipRight);
      }
    } else if (auto* edit = dynamic_cast<TCustomEdit*>(c)) {
      if (inside(row + (height - 1) / 2))
        DrawEdit(p, *edit, edit->Focused() && form.Visible(), style, clipLeft, std::min(clipRight, right));
    } else if (auto* combo = dynamic_cast<TComboBox*>(c)) {
      const int r = row + (height - 1) / 2;
      const int inner = std::max(1, width - 1);
      // One blank cell before the text: a cell is wider than the design's
      // letters, so a label left of the field reaches up to it, and its
      // caption would run into the value ("ImpressoraVISUALIZAR").
      std::vector<std::string> text = Chars(combo->Text());
      text.insert(text.begin(), " ");
      text.resize(static_cast<size_t>(inner), " ");
      Style field = style;
      field.underline = true;
      if (combo->Focused() && form.Visible()) field.reverse = true;
      if (inside(r)) {
        for (int i = 0; i < inner; ++i)
          Put(r, col + i, text[static_cast<size_t>(i)], field, clipLeft, std::min(clipRight, right));
        Put(r, col + inner, opt_.utf8 ? "▼" : "v", style, clipLeft, std::min(clipRight, right));
      }
      if (combo->DroppedDown()) drops_.push_back(DropList{combo, &form, r, col, width, 0});
    } else if (auto* list = dynamic_cast<TListBox*>(c)) {
      const bool focused = list->Focused() && form.Visible();
      for (int i = 0; i < height; ++i) {
        const int index = list->TopIndex() + i;
        if (index >= list->Items().Count() || !inside(row + i)) continue;
        Style entry = style;
        if (index == list->ItemIndex()) (focused ? entry.reverse : entry.bold) = true;
        std::vector<std::string> text = Chars(list->Items()[index]);
        text.resize(static_cast<size_t>(width), " ");
        for (int x = 0; x < width; ++x)
          Put(row + i, col + x, text[static_cast<size_t>(x)], entry, clipLeft, std::min(clipRight, right));
      }
    } else if (dynamic_cast<TWinControl*>(c)) {
      // A container: its frame and caption, then its children inside it. A
      // group box is a rule with its caption along its top: at 16 design
      // pixels a row its controls stand on what would be its bottom edge.
      if (dynamic_cast<TGroupBox*>(c)) {
        Style frame;
        frame.dim = true;
        if (inside(row)) {
          for (int x = col; x < right; ++x) Put(row, x, opt_.utf8 ? "─" : "-", frame, clipLeft, clipRight);
          if (!c->Caption().empty())
            Put(row, col + 1, " " + c->PlainCaption() + " ", style, clipLeft, std::min(clipRight, right - 1));
        }
      } else if (height >= 2) {
        Style frame;
        frame.dim = style.dim;
        const bool u = opt_.utf8;
        for (int r = row; r < row + height; ++r) {
          if (!inside(r)) continue;
          const bool edge = r == row || r == row + height - 1;
          if (edge) {
            for (int x = col; x < right; ++x) Put(r, x, u ? "─" : "-", frame, clipLeft, clipRight);
          }
          Put(r, col, r == row ? (u ? "┌" : "+") : r == row + height - 1 ? (u ? "└" : "+") : (u ? "│" : "|"),
              frame, clipLeft, clipRight);
          Put(r, col + width - 1,
              r == row ? (u ? "┐" : "+") : r == row + height - 1 ? (u ? "┘" : "+") : (u ? "│" : "|"), frame,
              clipLeft, clipRight);
        }
        if (!c->Caption().empty() && inside(row))
          Put(row, col + 1, " " + c->PlainCaption() + " ", style, clipLeft, std::min(clipRight, right - 1));
      }
      DrawControls(form, *c, row, col, sx, sy, std::max(clipTop, row), std::max(clipLeft, col),
                   std::min(clipBottom, row + height), std::min(clipRight, right));
    } else if (!c->Caption().empty() && inside(row)) {
      Put(row, col, c->PlainCaption(), style, clipLeft, clipRight);
    }
  }
}

void TtyBackend::DrawEdit(Placed& p, TCustomEdit& edit, bool focused, const Style& style, int clipLeft,
                          int clipRight) {
  const int row = p.row + (p.height - 1) / 2;
  const bool spin = dynamic_cast<TSpinEdit*>(&edit) != nullptr;
  const int inner = std::max(1, p.width - (spin ? 2 : 0));
  const std::vector<std::string> chars = Chars(edit.EditText());
  const int caret = edit.Caret();
  // Scrolled so that the caret, which may stand after the last character,
  // is in view.
  int scroll = std::clamp(p.scroll, 0, std::max(0, static_cast<int>(chars.size()) + 1 - inner));
  if (caret < scroll) scroll = caret;
  if (caret >= scroll + inner) scroll = caret - inner + 1;
  p.scroll = scroll;
  const int selStart = edit.SelStart(), selEnd = edit.SelStart() + edit.SelLength();
  for (int i = 0; i < inner; ++i) {
    const int index = scroll + i;
    Style cell = style;
    cell.underline = true;
    if (focused && (edit.SelLength() > 0 ? index >= selStart && index < selEnd : index == caret))
      cell.reverse = true;
    const std::string& ch = index < static_cast<int>(chars.size()) ? chars[static_cast<size_t>(index)] : " ";
    Put(row, p.col + i, ch, cell, clipLeft, clipRight);
  }
  if (spin) Put(row, p.col + inner, opt_.utf8 ? "▲▼" : "^v", style, clipLeft, clipRight);
}

void TtyBackend::DrawDropList(DropList& d) {
  TComboBox& combo = *d.combo;
  const int count = combo.Items().Count();
  d.rows = std::max(0, std::min(combo.DropDownCount(), count - combo.TopIndex()));
  if (d.rows == 0) return;
  // Below the field, or above it when the screen ends first.
  const int below = d.row + 1;
  d.row = below + d.rows <= rows_ - 1 ? below : std::max(0, d.row - d.rows);
  for (int i = 0; i < d.rows; ++i) {
    const int index = combo.TopIndex() + i;
    Style entry;
    entry.reverse = index == combo.Highlighted();
    if (!entry.reverse && opt_.color) entry.bg = 7, entry.fg = 0;
    std::vector<std::string> text = Chars(combo.Items()[index]);
    text.insert(text.begin(), " ");  // in line with the field's text
    text.resize(static_cast<size_t>(d.width), " ");
    for (int x = 0; x < d.width; ++x) Put(d.row + i, d.col + x, text[static_cast<size_t>(x)], entry);
  }
}

TtyBackend::DropList* TtyBackend::DropListAt(int row, int col) {
  for (DropList& d : drops_)
    if (!forms_.empty() && d.form == forms_.back() && row >= d.row && row < d.row + d.rows && col >= d.col &&
        col < d.col + d.width)
      return &d;
  return nullptr;
}

void TtyBackend::ClickAt(TControl& target, int row, int col) {
  Placed& p = PlacedFor(target);
  if (auto* spin = dynamic_cast<TSpinEdit*>(&target); spin && col >= p.col + p.width - 2) {
    if (col == p.col + p.width - 2) spin->UserClickUp();
    else spin->UserClickDown();
  } else if (auto* list = dynamic_cast<TListBox*>(&target)) {
    const int index = list->TopIndex() + row - p.row;
    if (index >= 0 && index < list->Items().Count()) list->UserChoose(index);
    else list->UserClick();
  } else if (auto* edit = dynamic_cast<TCustomEdit*>(&target)) {
    edit->UserClick();
    if (edit->Focused()) edit->SetSelStart(p.scroll + col - p.col);
  } else {
    target.UserClick();
  }
}

void TtyBackend::DrawBar(Placed& p, TProgressBar& bar, bool toTerminal) {
  const int width = p.width;
  const int row = p.row + (p.height - 1) / 2;
  const bool smooth = bar.Smooth() && opt_.utf8;
  long long step;
  int full, part = 0;
  if (smooth) {
    step = bar.FilledUnits(static_cast<int64_t>(width) * 8);
    full = static_cast<int>(step / 8);
    part = static_cast<int>(step % 8);
  } else {
    step = bar.FilledUnits(width);
    full = static_cast<int>(step);
  }
  if (toTerminal && step == p.step) return;
  p.step = step;
  if (row < 0 || row >= rows_ || grid_.empty()) return;
  Style fill;
  fill.fg = 2;
  Style track;
  track.dim = true;
  static const char* eighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  for (int i = 0; i < width; ++i) {
    const int x = p.col + i;
    if (x < 0 || x >= cols_) continue;
    if (i < full) grid_[row][x] = Cell{opt_.utf8 ? "█" : "#", fill};
    else if (i == full && part > 0) grid_[row][x] = Cell{eighths[part], fill};
    else grid_[row][x] = Cell{opt_.utf8 ? "░" : ".", track};
  }
  if (!toTerminal) return;
  // Just this row's span, straight to the terminal: the pass is still
  // running and nothing else may be redrawn.
  std::string out = "\033[" + std::to_string(row + 1) + ";" + std::to_string(p.col + 1) + "H";
  Style current;
  bool first = true;
  for (int i = 0; i < width && p.col + i < cols_; ++i) {
    const Cell& cell = grid_[row][p.col + i];
    if (first || !(cell.style == current)) {
      out += Sgr(cell.style);
      current = cell.style;
      first = false;
    }
    out += cell.ch;
  }
  out += "\033[0m";
  Write(out);
}

// The escape sequence that sets a cell's style from the default; colour
// only when it is on.
std::string TtyBackend::Sgr(const Style& s) const {
  std::string code = "\033[0";
  if (s.bold) code += ";1";
  if (s.dim) code += ";2";
  if (s.underline) code += ";4";
  if (s.reverse) code += ";7";
  if (opt_.color && s.fg >= 0) code += ";3" + std::to_string(s.fg);
  if (opt_.color && s.bg >= 0) code += ";4" + std::to_string(s.bg);
  return code + "m";
}

std::string TtyBackend::Serialize() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    out += "\033[" + std::to_string(r + 1) + ";1H";
    Style current;
    out += "\033[0m";
    for (int c = 0; c < cols_; ++c) {
      const Cell& cell = grid_[r][c];
      if (!(cell.style == current)) {
        out += Sgr(cell.style);
        current = cell.style;
      }
      out += cell.ch;
    }
  }
  out += "\033[0m";
  return out;
}

std::string TtyBackend::ScreenText() const {
  std::string out;
  for (const auto& row : grid_) {
    for (const Cell& c : row) out += c.ch;
    out += '\n';
  }
  return out;
}

void TtyBackend::Flush() {
  if (!started_) Start();
  if (dirty_) Redraw();
}

// ---------------------------------------------------------------------------
// Input

bool TtyBackend::NextEvent(int timeoutMs, Event& e, bool& got) {
  got = false;
  if (pending_.empty() && !ReadEvents(timeoutMs)) return false;
  if (pending_.empty()) return true;
  e = pending_.front();
  pending_.pop_front();
  got = true;
  return true;
}

bool TtyBackend::ReadEvents(int timeoutMs) {
  std::deque<Event>& events = pending_;
  if (gInterrupt) {
    gInterrupt = 0;
    events.push_back(Event{Event::Kind::Interrupt});
    return true;
  }
  if (inputEnded_ && input_.empty()) return false;
  pollfd fds[2] = {{opt_.inFd, POLLIN, 0}, {gWake[0], POLLIN, 0}};
  const nfds_t n = (opt_.handleSignals && gWake[0] >= 0) ? 2 : 1;
  if (!inputEnded_) {
    const int r = poll(fds, n, input_.empty() ? timeoutMs : 0);
    if (r > 0 && n == 2 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (read(gWake[0], buf, sizeof buf) > 0) {
      }
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t got = read(opt_.inFd, buf, sizeof buf);
      if (got > 0) input_.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) inputEnded_ = true;
    }
  }
  if (gInterrupt) {
    gInterrupt = 0;
    events.push_back(Event{Event::Kind::Interrupt});
  }
  if (gResize) {
    gResize = 0;
    events.push_back(Event{Event::Kind::Resize});
  }
  ParseInput(events, inputEnded_);
  if (!input_.empty() && input_[0] == '\033' && !inputEnded_) {
    // A lone Escape, or the start of a sequence still on its way.
    pollfd more{opt_.inFd, POLLIN, 0};
    if (poll(&more, 1, 30) > 0) {
      char buf[256];
      const ssize_t got = read(opt_.inFd, buf, sizeof buf);
      if (got > 0) input_.append(buf, static_cast<size_t>(got));
      else inputEnded_ = true;
    }
    ParseInput(events, true);
  }
  return !(inputEnded_ && events.empty() && input_.empty());
}

void TtyBackend::ParseInput(std::deque<Event>& events, bool final) {
  auto key = [&](uint16_t k, unsigned shift = 0) {
    Event e{Event::Kind::Key};
    e.key = k;
    e.shift = shift;
    events.push_back(e);
  };
  while (!input_.empty()) {
    const unsigned char c = static_cast<unsigned char>(input_[0]);
    if (c == 0x1b) {
      if (input_.size() == 1) {
        if (!final) return;
        key(vk::Escape);
        input_.erase(0, 1);
        continue;
      }
      if (input_[1] == '[') {
        size_t j = 2;
        while (j < input_.size() && !(input_[j] >= 0x40 && input_[j] <= 0x7e)) ++j;
        if (j >= input_.size()) {
          if (!final) return;
          key(vk::Escape);
          input_.erase(0, 1);
          continue;
        }
        const std::string params = input_.substr(2, j - 2);
        const char fin = input_[j];
        input_.erase(0, j + 1);
        if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
          int b = 0, x = 0, y = 0;
          if (std::sscanf(params.c_str() + 1, "%d;%d;%d", &b, &x, &y) == 3 && (b & ~3) == 0 && (b & 3) == 0) {
            Event e{fin == 'M' ? Event::Kind::MousePress : Event::Kind::MouseRelease};
            e.row = y - 1;
            e.col = x - 1;
            events.push_back(e);
          }
          continue;
        }
        const int num = params.empty() ? 0 : std::atoi(params.c_str());
        // "1;3B": the number after ";" is 1 + the modifiers (1 Shift, 2 Alt, 4 Ctrl).
        unsigned shift = 0;
        if (const size_t semi = params.find(';'); semi != std::string::npos) {
          const int m = std::atoi(params.c_str() + semi + 1) - 1;
          if (m > 0) shift = ((m & 1) ? ssShift : 0) | ((m & 2) ? ssAlt : 0) | ((m & 4) ? ssCtrl : 0);
        }
        switch (fin) {
          case 'A': key(vk::Up, shift); break;
          case 'B': key(vk::Down, shift); break;
          case 'C': key(vk::Right, shift); break;
          case 'D': key(vk::Left, shift); break;
          case 'H': key(vk::Home, shift); break;
          case 'F': key(vk::End, shift); break;
          case 'Z': key(vk::Tab, ssShift); break;
          case '~':
            if (num == 1 || num == 7) key(vk::Home);
            else if (num == 2) key(vk::Insert);
            else if (num == 3) key(vk::Delete);
            else if (num == 4 || num == 8) key(vk::End);
            else if (num == 5) key(vk::PageUp);
            else if (num == 6) key(vk::PageDown);
            else if (num == 14) key(vk::F4, shift);
            break;
          case 'S': key(vk::F4, shift); break;
          default: break;
        }
        continue;
      }
      if (input_[1] == 'O') {
        if (input_.size() < 3) {
          if (!final) return;
          key(vk::Escape);
          input_.erase(0, 1);
          continue;
        }
        const char fin = input_[2];
        input_.erase(0, 3);
        switch (fin) {
          case 'A': key(vk::Up); break;
          case 'B': key(vk::Down); break;
          case 'C': key(vk::Right); break;
          case 'D': key(vk::Left); break;
          case 'H': key(vk::Home); break;
          case 'F': key(vk::End); break;
          case 'S': key(vk::F4); break;
          default: break;
        }
        continue;
      }
      key(vk::Escape);
      input_.erase(0, 1);
      continue;
    }
    if (c == '\r' || c == '\n') {
      key(vk::Return);
      input_.erase(0, (c == '\r' && input_.size() > 1 && input_[1] == '\n') ? 2 : 1);
      continue;
    }
    if (c == '\t') { key(vk::Tab); input_.erase(0, 1); continue; }
    if (c == 0x7f || c == 0x08) { key(vk::Back); input_.erase(0, 1); continue; }
    if (c == 0x03) { events.push_back(Event{Event::Kind::Interrupt}); input_.erase(0, 1); continue; }
    if (c == 0x0c) { events.push_back(Event{Event::Kind::Redraw}); input_.erase(0, 1); continue; }
    if (c == ' ') { key(vk::Space); input_.erase(0, 1); continue; }
    if (c < 0x20) { input_.erase(0, 1); continue; }
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (input_.size() < len) {
      if (!final) return;
      input_.clear();
      return;
    }
    Event e{Event::Kind::Char};
    e.text = input_.substr(0, len);
    events.push_back(e);
    input_.erase(0, len);
  }
}

TControl* TtyBackend::HitTest(int row, int col) {
  if (forms_.empty()) return nullptr;
  TForm* top = forms_.back();
  TControl* best = nullptr;
  int bestArea = 0;
  for (auto& [c, p] : placed_) {
    if (p.form != top || !p.visible || c == top) continue;
    if (row >= p.row && row < p.row + p.height && col >= p.col && col < p.col + p.width) {
      const int area = p.width * p.height;
      if (!best || area < bestArea) {
        best = c;
        bestArea = area;
      }
    }
  }
  return best;
}

void TtyBackend::DispatchEvent(const Event& e) {
  TForm* form = Application->ActiveForm();
  switch (e.kind) {
    case Event::Kind::Key:
      if (!form) return;
      Application->Dispatch([&] {
        if (!form->UserKey(e.key, e.shift) && e.key == vk::Space) form->UserChar(" ");
      });
      break;
    case Event::Kind::Char:
      if (form) Application->Dispatch([&] { form->UserChar(e.text); });
      break;
    case Event::Kind::MousePress:
      pressed_ = nullptr;
      if (DropList* d = DropListAt(e.row, e.col)) {
        TComboBox* combo = d->combo;
        const int index = combo->TopIndex() + e.row - d->row;
        Application->Dispatch([combo, index] { combo->UserHighlight(index); });
        pressed_ = combo;
        break;
      }
      pressed_ = HitTest(e.row, e.col);
      break;
    case Event::Kind::MouseRelease: {
      TControl* target = pressed_;
      pressed_ = nullptr;
      if (!target) break;
      if (DropList* d = DropListAt(e.row, e.col); d && d->combo == target) {
        TComboBox* combo = d->combo;
        const int index = combo->TopIndex() + e.row - d->row;
        Application->Dispatch([combo, index] { combo->UserChoose(index); });
      } else if (HitTest(e.row, e.col) == target) {
        const int row = e.row, col = e.col;
        Application->Dispatch([this, target, row, col] { ClickAt(*target, row, col); });
      } else if (auto* combo = dynamic_cast<TComboBox*>(target); combo && combo->DroppedDown()) {
        // Pressed in the opened list, released outside it: it closes.
        Application->Dispatch([combo] { combo->SetDroppedDown(false); });
      }
      break;
    }
    case Event::Kind::Interrupt:
      if (TForm* main = Application->MainForm()) Application->Dispatch([main] { main->CloseRequest(); });
      break;
    case Event::Kind::Resize:
    case Event::Kind::Redraw:
      dirty_ = true;
      break;
  }
}

bool TtyBackend::WaitAndDispatch(int timeoutMs) {
  Start();
  if (dirty_) Redraw();
  // One event a call: the loop looks at its state between events.
  Event e(Event::Kind::Redraw);
  bool got = false;
  if (!NextEvent(timeoutMs, e, got)) return false;
  if (got) DispatchEvent(e);
  return true;
}

void TtyBackend::ProcessPending() {
  if (!started_) return;
  ReadEvents(0);
  while (!pending_.empty()) {
    Event e = pending_.front();
    pending_.pop_front();
    DispatchEvent(e);
  }
}

void TtyBackend::MessageBox(const std::string& text, const std::string& caption, MessageKind kind) {
  if (shutDown_) return;
  Start();
  boxText_ = text;
  boxCaption_ = caption;
  boxKind_ = kind;
  boxShown_ = true;
  dirty_ = true;
  bool interrupted = false;
  for (;;) {
    if (dirty_) Redraw();
    Event e(Event::Kind::Redraw);
    bool got = false;
    if (!NextEvent(-1, e, got)) break;
    if (!got) continue;
    if (e.kind == Event::Kind::Key && (e.key == vk::Return || e.key == vk::Escape || e.key == vk::Space))
      break;
    if (e.kind == Event::Kind::MouseRelease) break;
    if (e.kind == Event::Kind::Interrupt) {
      interrupted = true;
      break;
    }
    if (e.kind == Event::Kind::Resize || e.kind == Event::Kind::Redraw) dirty_ = true;
  }
  boxShown_ = false;
  dirty_ = true;
  // Ctrl-C in a message box still closes the program once the box is gone.
  if (interrupted) gInterrupt = 1;
}

}  // namespace ui
