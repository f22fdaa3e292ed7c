// The terminal backend's drawing (see tty.h): a grid of cells that the
// forms, their controls, opened lists and a message box are drawn into and
// then written out whole; the progress bar and a pass's status line written
// in place while a pass runs and nothing else may be redrawn.
#include "platform/ui/backends/tty.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/mask.h"
#include "platform/ui/spin.h"
#include "platform/ui/stdctrls.h"

namespace ui {

namespace {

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

}  // namespace

// A pass in a handler: its line takes the help line's place.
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

// ---------------------------------------------------------------------------
// Drawing

void TtyBackend::Put(int row, int col, const std::string& text, const Style& style, int clipLeft,
                     int clipRight) {
  if (row < 0 || row >= rows_) return;
  for (const std::string& ch : Chars(text)) {
    if (col >= clipLeft && col < clipRight && col >= 0 && col < cols_) {
      grid_[row][col] = Cell{ch, style, drawing_};
    }
    ++col;
  }
}

void TtyBackend::Fill(int row, int col, int width, const std::string& ch, const Style& style) {
  if (row < 0 || row >= rows_) return;
  for (int i = 0; i < width; ++i)
    if (col + i >= 0 && col + i < cols_) grid_[row][col + i] = Cell{ch, style, drawing_};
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

// Draws one control into the grid, at the cells DrawControls worked out
// for it, by the control's class.
class TtyBackend::Painter : public ControlVisitor {
 public:
  // The control's cells and what clips them: the rows clipTop..clipBottom
  // and columns clipLeft..clipRight (ends excluded) of its container.
  struct Area {
    int row, col, width, height;
    int clipTop, clipLeft, clipBottom, clipRight;
    double sx, sy;
  };
  Painter(TtyBackend& tty, TForm& form, Placed& placed, const Area& area, const Style& style,
          std::vector<TextRun>& texts)
      : t_(tty), form_(form), p_(placed), a_(area), style_(style), texts_(texts),
        right_(std::min(area.clipRight, area.col + std::max(area.width, 1))) {}

  void Visit(TForm& form) override { Container(form); }
  void Visit(TWinControl& control) override { Container(control); }

  void Visit(TButton& button) override {
    const std::string text = "[ " + button.PlainCaption() + " ]";
    const int tw = TextWidth(text);
    const int r = MiddleRow();
    Style style = style_;
    if (button.Focused() && form_.Visible()) {
      style.reverse = true;
      style.bold = true;
    } else if (button.Default()) {
      style.bold = true;
    }
    if (Inside(r)) t_.Put(r, a_.col + std::max(0, (a_.width - tw) / 2), text, style, a_.clipLeft, a_.clipRight);
  }

  void Visit(TLabel& label) override { Text(label, label.PlainCaption()); }
  // The field's value as it is: an '&' in it is no accelerator mark.
  void Visit(const DataLabel& text) override { Text(text.label, text.value); }

  void Visit(TProgressBar& bar) override {
    p_.width = std::max(1, std::min(a_.width, a_.clipRight - a_.col));
    if (Inside(MiddleRow())) t_.DrawBar(p_, bar, false);
  }

  void Visit(TRadioButton& radio) override {
    const int r = MiddleRow();
    const std::string mark = radio.Checked() ? (t_.opt_.utf8 ? "(•)" : "(*)") : "( )";
    Style caption = style_;
    if (radio.Focused() && form_.Visible()) caption.reverse = true;
    if (Inside(r)) {
      t_.Put(r, a_.col, mark + " ", style_, a_.clipLeft, std::min(a_.clipRight, right_));
      // The caption may run past the button's width: cells are wider than
      // the design's letters.
      t_.Put(r, a_.col + 4, radio.PlainCaption(), caption, a_.clipLeft, a_.clipRight);
    }
  }

  void Visit(TEdit& edit) override { Edit(edit, false); }
  void Visit(TMaskEdit& edit) override { Edit(edit, false); }
  void Visit(TSpinEdit& spin) override { Edit(spin, true); }

  void Visit(TComboBox& combo) override {
    const int r = MiddleRow();
    const int inner = std::max(1, a_.width - 1);
    // One blank cell before the text: a cell is wider than the design's
    // letters, so a label left of the field reaches up to it, and its
    // caption would run into the value ("ImpressoraVISUALIZAR").
    std::vector<std::string> text = Chars(combo.Text());
    text.insert(text.begin(), " ");
    text.resize(static_cast<size_t>(inner), " ");
    Style field = style_;
    field.underline = true;
    if (combo.Focused() && form_.Visible()) field.reverse = true;
    if (Inside(r)) {
      for (int i = 0; i < inner; ++i)
        t_.Put(r, a_.col + i, text[static_cast<size_t>(i)], field, a_.clipLeft, std::min(a_.clipRight, right_));
      t_.Put(r, a_.col + inner, t_.opt_.utf8 ? "▼" : "v", style_, a_.clipLeft, std::min(a_.clipRight, right_));
    }
    if (combo.DroppedDown()) t_.drops_.push_back(DropList{&combo, &form_, r, a_.col, a_.width, 0});
  }

  void Visit(TListBox& list) override {
    const bool focused = list.Focused() && form_.Visible();
    for (int i = 0; i < a_.height; ++i) {
      const int index = list.TopIndex() + i;
      if (index >= list.Items().Count() || !Inside(a_.row + i)) continue;
      Style entry = style_;
      if (index == list.ItemIndex()) (focused ? entry.reverse : entry.bold) = true;
      std::vector<std::string> text = Chars(list.Items()[index]);
      text.resize(static_cast<size_t>(a_.width), " ");
      for (int x = 0; x < a_.width; ++x)
        t_.Put(a_.row + i, a_.col + x, text[static_cast<size_t>(x)], entry, a_.clipLeft,
               std::min(a_.clipRight, right_));
    }
  }

  // A group box is a rule with its caption along its top: at 16 design
  // pixels a row its controls stand on what would be its bottom edge.
  void Visit(TGroupBox& box) override {
    Style frame;
    frame.dim = true;
    if (Inside(a_.row)) {
      for (int x = a_.col; x < right_; ++x)
        t_.Put(a_.row, x, t_.opt_.utf8 ? "─" : "-", frame, a_.clipLeft, a_.clipRight);
      if (!box.Caption().empty())
        t_.Put(a_.row, a_.col + 1, " " + box.PlainCaption() + " ", style_, a_.clipLeft,
               std::min(a_.clipRight, right_ - 1));
    }
    Children(box);
  }

 private:
  int MiddleRow() const { return a_.row + (a_.height - 1) / 2; }
  bool Inside(int r) const { return r >= a_.clipTop && r < a_.clipBottom; }

  void Text(TLabel& label, const std::string& text) {
    int start = a_.col;
    if (!label.AutoSize() && label.Alignment() != TAlignment::taLeftJustify) {
      const int slack = std::max(0, a_.width - TextWidth(text));
      start += label.Alignment() == TAlignment::taCenter ? slack / 2 : slack;
    }
    if (Inside(a_.row)) texts_.push_back(TextRun{&label, a_.row, start, text, style_, a_.clipLeft, a_.clipRight});
  }

  void Edit(TCustomEdit& edit, bool spin) {
    if (Inside(MiddleRow()))
      t_.DrawEdit(p_, edit, spin, edit.Focused() && form_.Visible(), style_, a_.clipLeft,
                  std::min(a_.clipRight, right_));
  }

  // A plain container: its frame (when it has two rows for one) with its
  // caption, then its children inside it.
  void Container(TWinControl& c) {
    const int row = a_.row, col = a_.col, width = a_.width, height = a_.height;
    if (height >= 2) {
      Style frame;
      frame.dim = style_.dim;
      const bool u = t_.opt_.utf8;
      for (int r = row; r < row + height; ++r) {
        if (!Inside(r)) continue;
        const bool edge = r == row || r == row + height - 1;
        if (edge) {
          for (int x = col; x < right_; ++x) t_.Put(r, x, u ? "─" : "-", frame, a_.clipLeft, a_.clipRight);
        }
        t_.Put(r, col, r == row ? (u ? "┌" : "+") : r == row + height - 1 ? (u ? "└" : "+") : (u ? "│" : "|"),
               frame, a_.clipLeft, a_.clipRight);
        t_.Put(r, col + width - 1,
               r == row ? (u ? "┐" : "+") : r == row + height - 1 ? (u ? "┘" : "+") : (u ? "│" : "|"), frame,
               a_.clipLeft, a_.clipRight);
      }
      if (!c.Caption().empty() && Inside(row))
        t_.Put(row, col + 1, " " + c.PlainCaption() + " ", style_, a_.clipLeft, std::min(a_.clipRight, right_ - 1));
    }
    Children(c);
  }

  void Children(TWinControl& c) {
    t_.DrawControls(form_, c, a_.row, a_.col, a_.sx, a_.sy, std::max(a_.clipTop, a_.row),
                    std::max(a_.clipLeft, a_.col), std::min(a_.clipBottom, a_.row + a_.height),
                    std::min(a_.clipRight, right_));
  }

  TtyBackend& t_;
  TForm& form_;
  Placed& p_;
  Area a_;
  Style style_;
  std::vector<TextRun>& texts_;  // the container's texts, placed after the rest
  int right_;  // the first column past the control, within the clip
};

void TtyBackend::DrawControls(TForm& form, TWinControl& parent, int originRow, int originCol, double sx,
                              double sy, int clipTop, int clipLeft, int clipBottom, int clipRight) {
  const TControl* outer = drawing_;
  std::vector<TextRun> texts;
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (!c->Visible()) continue;
    const int row = originRow + static_cast<int>(std::lround(c->Top() / sy));
    const int col = originCol + static_cast<int>(std::lround(c->Left() / sx));
    const int width = std::max(1, static_cast<int>(std::lround(c->Width() / sx)));
    const int height = std::max(1, static_cast<int>(std::lround(c->Height() / sy)));
    Placed& p = PlacedFor(*c);
    const int scroll = p.scroll;
    p = Placed{&form, row, col, width, height, true, -1, scroll};
    Style style;
    style.dim = !c->EnabledInTree();
    Painter painter(*this, form, p, {row, col, width, height, clipTop, clipLeft, clipBottom, clipRight, sx, sy},
                    style, texts);
    drawing_ = c;
    c->Accept(painter);
  }
  // Texts last and left to right, so that each knows what lies before and
  // after it on its row, whatever the order of the description.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const TextRun& a, const TextRun& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  for (const TextRun& run : texts) PutText(run);
  drawing_ = outer;
}

namespace {
// Whether `outer` holds `inner`, at any depth.
bool Holds(const TControl* outer, const TControl* inner) {
  for (const TControl* c = inner->Parent(); c; c = c->Parent())
    if (c == outer) return true;
  return false;
}
}  // namespace

// A text may run past its control's width (cells are wider than the
// design's letters), but never into another control's drawing: it starts
// past another control's text that reaches its place or ends just before
// it, and stops where it would touch another control's drawing, so that a
// label and the value beside it always have a blank between them
// ("Produto 10853"). A blank cell of another control (an empty field, the
// blank before a drop-down list's value) may border it but is never drawn
// over.
void TtyBackend::PutText(const TextRun& run) {
  if (run.row < 0 || run.row >= rows_) return;
  std::vector<Cell>& line = grid_[static_cast<size_t>(run.row)];
  auto other = [&](int col, bool blanksToo) {
    if (col < 0 || col >= cols_) return false;
    const Cell& cell = line[static_cast<size_t>(col)];
    return cell.owner && cell.owner != run.owner && !Holds(cell.owner, run.owner) && (blanksToo || cell.ch != " ");
  };
  int col = run.col;
  while (col < cols_ && (other(col, false) || other(col - 1, false))) ++col;
  for (const std::string& ch : Chars(run.text)) {
    if (col >= cols_ || other(col, true) || other(col + 1, false)) break;
    if (col >= run.clipLeft && col < run.clipRight && col >= 0) line[static_cast<size_t>(col)] = Cell{ch, run.style, run.owner};
    ++col;
  }
}

void TtyBackend::DrawEdit(Placed& p, TCustomEdit& edit, bool spin, bool focused, const Style& style,
                          int clipLeft, int clipRight) {
  const int row = p.row + (p.height - 1) / 2;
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
    if (i < full) grid_[row][x] = Cell{opt_.utf8 ? "█" : "#", fill, &bar};
    else if (i == full && part > 0) grid_[row][x] = Cell{eighths[part], fill, &bar};
    else grid_[row][x] = Cell{opt_.utf8 ? "░" : ".", track, &bar};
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

}  // namespace ui
