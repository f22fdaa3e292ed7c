// Edit masks and the masked edit (see mask.h).
#include "platform/ui/mask.h"

#include <cctype>

#include "platform/rtl/text.h"
#include "platform/ui/utf8.h"

namespace ui {

const char* const kInvalidMaskInput = "Invalid input value.  Use escape key to abandon changes";

namespace {

bool IsDigit(const std::string& c) { return c.size() == 1 && std::isdigit(static_cast<unsigned char>(c[0])); }

// ASCII letters, and any character beyond ASCII (accented letters).
bool IsLetter(const std::string& c) {
  return c.size() > 1 || (c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0])));
}

bool IsControl(const std::string& c) {
  return c.empty() || (c.size() == 1 && (static_cast<unsigned char>(c[0]) < 0x20 || c[0] == 0x7f));
}

std::string Join(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& c : cells) out += c;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// EditMask

EditMask::EditMask(const std::string& mask) {
  const std::vector<std::string> chars = utf8::Chars(mask);
  size_t end = 0;
  while (end < chars.size() && chars[end] != ";") end += chars[end] == "\\" ? 2 : 1;
  if (end < chars.size()) {
    // ";" then the literal-keeping flag, then ";" and the blank character.
    if (end + 1 < chars.size()) saveLiterals_ = chars[end + 1] != "0";
    if (end + 3 < chars.size() && chars[end + 2] == ";") blank_ = chars[end + 3];
  }
  int caseTurn = 0;
  for (size_t i = 0; i < std::min(end, chars.size()); ++i) {
    const std::string& c = chars[i];
    Position p;
    if (c == "!") {
      fromRight_ = true;
      continue;
    }
    if (c == ">") {
      if (i + 1 < chars.size() && chars[i + 1] == "<") {
        caseTurn = 0;
        ++i;
      } else {
        caseTurn = 1;
      }
      continue;
    }
    if (c == "<") {
      caseTurn = -1;
      continue;
    }
    if (c == "\\") {
      if (i + 1 >= chars.size()) break;
      p.literal = true;
      p.text = chars[++i];
    } else if (c == "_") {
      p.literal = true;
      p.text = " ";
    } else if (c.size() == 1 && std::string("09#LlAaCc").find(c[0]) != std::string::npos) {
      p.kind = c[0];
      p.caseTurn = caseTurn;
    } else {
      p.literal = true;
      p.text = c;
    }
    positions_.push_back(p);
  }
}

bool EditMask::IsLiteral(int pos) const {
  return pos >= 0 && pos < Length() && positions_[static_cast<size_t>(pos)].literal;
}

bool EditMask::IsRequired(int pos) const {
  if (pos < 0 || pos >= Length()) return false;
  const Position& p = positions_[static_cast<size_t>(pos)];
  return !p.literal && (p.kind == '0' || p.kind == 'L' || p.kind == 'A' || p.kind == 'C');
}

bool EditMask::Accepts(int pos, const std::string& c) const {
  if (pos < 0 || pos >= Length() || IsControl(c)) return false;
  const Position& p = positions_[static_cast<size_t>(pos)];
  if (p.literal) return false;
  switch (p.kind) {
    case '0':
    case '9': return IsDigit(c);
    case '#': return IsDigit(c) || c == "+" || c == "-";
    case 'L':
    case 'l': return IsLetter(c);
    case 'A':
    case 'a': return IsLetter(c) || IsDigit(c);
    default: return true;  // C, c
  }
}

std::string EditMask::Converted(int pos, const std::string& c) const {
  const int turn = positions_.at(static_cast<size_t>(pos)).caseTurn;
  if (turn == 0 || c.size() != 1) return c;
  const unsigned char b = static_cast<unsigned char>(c[0]);
  return std::string(1, static_cast<char>(turn > 0 ? std::toupper(b) : std::tolower(b)));
}

std::vector<std::string> EditMask::EmptyCells() const {
  std::vector<std::string> cells;
  for (const Position& p : positions_) cells.push_back(p.literal ? p.text : blank_);
  return cells;
}

std::vector<std::string> EditMask::Format(const std::string& text) const {
  std::vector<std::string> cells = EmptyCells();
  const std::vector<std::string> chars = utf8::Chars(text);
  const int n = Length();
  const int m = static_cast<int>(chars.size());
  // Walk the positions and the text together, from the left or (with "!")
  // from the right; literals in the text are matched only when kept.
  const int step = fromRight_ ? -1 : 1;
  int j = fromRight_ ? m - 1 : 0;
  for (int i = fromRight_ ? n - 1 : 0; i >= 0 && i < n && j >= 0 && j < m; i += step) {
    const Position& p = positions_[static_cast<size_t>(i)];
    if (p.literal) {
      if (saveLiterals_ && chars[static_cast<size_t>(j)] == p.text) j += step;
      continue;
    }
    const std::string& c = chars[static_cast<size_t>(j)];
    cells[static_cast<size_t>(i)] = c == " " ? blank_ : c;
    j += step;
  }
  return cells;
}

std::string EditMask::TextOf(const std::vector<std::string>& cells) const {
  std::string out;
  for (int i = 0; i < Length() && i < static_cast<int>(cells.size()); ++i) {
    const Position& p = positions_[static_cast<size_t>(i)];
    const std::string& c = cells[static_cast<size_t>(i)];
    if (p.literal) {
      if (saveLiterals_) out += c;
    } else {
      out += c == blank_ ? std::string(" ") : c;
    }
  }
  if (fromRight_) {
    const size_t first = out.find_first_not_of(' ');
    out.erase(0, first == std::string::npos ? out.size() : first);
  } else {
    out.erase(out.find_last_not_of(' ') + 1);
  }
  return out;
}

int EditMask::FirstMissing(const std::vector<std::string>& cells) const {
  for (int i = 0; i < Length() && i < static_cast<int>(cells.size()); ++i)
    if (IsRequired(i) && cells[static_cast<size_t>(i)] == blank_) return i;
  return -1;
}

// ---------------------------------------------------------------------------
// TMaskEdit

TMaskEdit::TMaskEdit(rtl::TComponent* owner) : TCustomEdit(owner) {}

void TMaskEdit::SetEditMask(const std::string& mask) {
  const std::string current = Text();
  maskText_ = mask;
  mask_ = EditMask(mask);
  if (IsMasked()) {
    cells_ = mask_.Format(current);
    entered_ = cells_;
    changedSinceEnter_ = false;
    MoveCaret(0, false);
    TextChanged();
  } else {
    cells_.clear();
    TCustomEdit::SetText(current);
  }
}

std::string TMaskEdit::Text() const { return IsMasked() ? mask_.TextOf(cells_) : TCustomEdit::Text(); }

std::string TMaskEdit::EditText() const { return IsMasked() ? Join(cells_) : TCustomEdit::EditText(); }

void TMaskEdit::SetText(const std::string& text) {
  if (!IsMasked()) {
    TCustomEdit::SetText(text);
    return;
  }
  std::vector<std::string> cells = mask_.Format(text);
  if (cells == cells_) return;
  cells_ = std::move(cells);
  // What code put there is what Escape goes back to.
  entered_ = cells_;
  changedSinceEnter_ = false;
  SetModified(false);
  MoveCaret(EditLength(), false);
  TextChanged();
}

bool TMaskEdit::BlankSelection() {
  bool changed = false;
  const int start = SelStart(), end = SelStart() + SelLength();
  for (int i = start; i < end; ++i)
    if (!mask_.IsLiteral(i) && cells_[static_cast<size_t>(i)] != mask_.Blank()) {
      cells_[static_cast<size_t>(i)] = mask_.Blank();
      changed = true;
    }
  return changed;
}

bool TMaskEdit::DeleteSelection() {
  if (SelLength() <= 0) return false;
  const int start = SelStart();
  const bool changed = BlankSelection();
  MoveCaret(start, false);
  if (changed) UserChanged();
  return true;
}

void TMaskEdit::UserChanged() {
  SetModified(true);
  changedSinceEnter_ = true;
  TextChanged();
}

bool TMaskEdit::TypeCharacter(const std::string& character) {
  if (!IsMasked()) return TCustomEdit::TypeCharacter(character);
  const int n = mask_.Length();
  int p = SelStart();
  while (p < n && mask_.IsLiteral(p)) ++p;
  if (p >= n || !mask_.Accepts(p, character)) return false;
  BlankSelection();
  cells_[static_cast<size_t>(p)] = mask_.Converted(p, character);
  int next = p + 1;
  while (next < n && mask_.IsLiteral(next)) ++next;
  MoveCaret(next, false);
  UserChanged();
  return true;
}

void TMaskEdit::DeleteBackward() {
  if (!IsMasked()) return TCustomEdit::DeleteBackward();
  if (DeleteSelection()) return;
  int p = Caret() - 1;
  while (p >= 0 && mask_.IsLiteral(p)) --p;
  if (p < 0) return;
  MoveCaret(p, false);
  if (cells_[static_cast<size_t>(p)] == mask_.Blank()) return;
  cells_[static_cast<size_t>(p)] = mask_.Blank();
  UserChanged();
}

void TMaskEdit::DeleteForward() {
  if (!IsMasked()) return TCustomEdit::DeleteForward();
  if (DeleteSelection()) return;
  int p = Caret();
  while (p < mask_.Length() && mask_.IsLiteral(p)) ++p;
  if (p >= mask_.Length() || cells_[static_cast<size_t>(p)] == mask_.Blank()) return;
  cells_[static_cast<size_t>(p)] = mask_.Blank();
  UserChanged();
}

void TMaskEdit::ValidateEdit() {
  if (!IsMasked()) return;
  const int missing = mask_.FirstMissing(cells_);
  if (missing < 0) return;
  Beep();
  MoveCaret(missing, false);
  throw EDBEditError(kInvalidMaskInput);
}

bool TMaskEdit::KeyDown(uint16_t key, TShiftState shift) {
  if (IsMasked() && key == vk::Escape && (shift & (ssAlt | ssCtrl)) == 0) {
    // Abandons the changes; without any, Escape is the form's.
    if (!changedSinceEnter_) return false;
    cells_ = entered_;
    changedSinceEnter_ = false;
    SetModified(false);
    SelectAll();
    TextChanged();
    return true;
  }
  return TCustomEdit::KeyDown(key, shift);
}

void TMaskEdit::DoEnter() {
  entered_ = cells_;
  changedSinceEnter_ = false;
  TCustomEdit::DoEnter();
}

void TMaskEdit::DoExit() {
  if (changedSinceEnter_) ValidateEdit();
  TCustomEdit::DoExit();
}

void TMaskEdit::SetProperty(const std::string& name, const rtl::PropValue& value) {
  if (rtl::UpperCase(name) == "EDITMASK") SetEditMask(value.AsString(name));
  else TCustomEdit::SetProperty(name, value);
}

}  // namespace ui
