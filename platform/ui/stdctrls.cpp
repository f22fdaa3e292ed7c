// The standard controls: buttons, labels, group boxes, radio buttons,
// edits, combo boxes and list boxes.
#include "platform/ui/stdctrls.h"

#include <cctype>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/ui/forms.h"
#include "platform/ui/utf8.h"

namespace ui {

namespace {
int ModalResultFromName(const rtl::PropValue& value, const std::string& property) {
  if (value.kind == rtl::PropValue::Kind::Integer) return DescriptionInt(value, property);
  const std::string u = rtl::UpperCase(value.AsIdent(property));
  static const char* names[] = {"MRNONE", "MROK",  "MRCANCEL", "MRABORT", "MRRETRY",
                                "MRIGNORE", "MRYES", "MRNO",     "MRALL"};
  for (int i = 0; i < 9; ++i)
    if (u == names[i]) return i;
  throw rtl::EComponentError("Property " + property + ": unknown modal result " + value.text);
}

// A click gives the focus to a control that can take it, running the exit
// check of the control that had it; false when that check refused.
bool TakeFocusForClick(TWinControl& control) {
  TForm* form = control.ParentForm();
  if (!form || form == &control || !control.CanFocus()) return true;
  form->SetActiveControl(&control);
  return form->ActiveControl() == &control;
}

bool IsControlCharacter(const std::string& character) {
  if (character.empty()) return true;
  const unsigned char c = static_cast<unsigned char>(character[0]);
  return character.size() == 1 && (c < 0x20 || c == 0x7f);
}

char LowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

void SetLinesProperty(TStrings& items, const rtl::PropValue& value, const std::string& property) {
  items = value.AsStrings(property);
}

void RefuseSorted(const rtl::PropValue& value, const std::string& property, const std::string& what) {
  if (DescriptionBool(value, property))
    throw rtl::EComponentError("Property " + property + ": sorted " + what +
                               " are not supported; entries keep the order in which they are added");
}
}  // namespace

TButton::TButton(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 75, 25);
}

void TButton::SetDefault(bool v) {
  default_ = v;
  Invalidate();
}

void TButton::Click() {
  // The form's modal result first, as the class library does, so that a
  // handler may still change it.
  if (modalResult_ != mrNone)
    if (TForm* form = ParentForm()) form->SetModalResult(modalResult_);
  TWinControl::Click();
}

bool TButton::KeyDown(uint16_t key, TShiftState shift) {
  if ((key == vk::Return || key == vk::Space) && (shift & (ssAlt | ssCtrl)) == 0) {
    Click();
    return true;
  }
  return false;
}

void TButton::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "DEFAULT") SetDefault(DescriptionBool(value, name));
  else if (key == "CANCEL") SetCancel(DescriptionBool(value, name));
  else if (key == "MODALRESULT") SetModalResult(ModalResultFromName(value, name));
  else TWinControl::SetProperty(name, value);
}

TLabel::TLabel(rtl::TComponent* owner) : TControl(owner) {
  SetBounds(0, 0, 65, 17);
}

void TLabel::SetAlignment(TAlignment v) {
  alignment_ = v;
  Invalidate();
}

void TLabel::SetWordWrap(bool v) {
  wordWrap_ = v;
  Invalidate();
}

void TLabel::Notification(rtl::TComponent* component, bool removed) {
  if (removed && component == focusControl_) focusControl_ = nullptr;
}

void TLabel::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "ALIGNMENT") {
    const std::string u = rtl::UpperCase(value.AsIdent(name));
    if (u == "TALEFTJUSTIFY") SetAlignment(TAlignment::taLeftJustify);
    else if (u == "TARIGHTJUSTIFY") SetAlignment(TAlignment::taRightJustify);
    else if (u == "TACENTER") SetAlignment(TAlignment::taCenter);
    else throw rtl::EComponentError("Property " + name + ": unknown alignment " + value.text);
  } else if (key == "AUTOSIZE") {
    SetAutoSize(DescriptionBool(value, name));
  } else if (key == "WORDWRAP") {
    SetWordWrap(DescriptionBool(value, name));
  } else if (key == "TRANSPARENT") {
    transparent_ = DescriptionBool(value, name);
  } else if (key == "LAYOUT") {
    value.AsIdent(name);
  } else if (key == "FOCUSCONTROL") {
    SetFocusControl(ResolveComponent<TWinControl>(value.AsIdent(name), name));
  } else {
    TControl::SetProperty(name, value);
  }
}

}  // namespace ui

namespace ui {

// ---------------------------------------------------------------------------
// TGroupBox

TGroupBox::TGroupBox(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 185, 105);
  SetTabStop(false);
}

// ---------------------------------------------------------------------------
// TRadioButton

TRadioButton::TRadioButton(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 113, 17);
}

std::vector<TRadioButton*> TRadioButton::Group() const {
  std::vector<TRadioButton*> group;
  if (!Parent()) {
    group.push_back(const_cast<TRadioButton*>(this));
    return group;
  }
  for (TWinControl* c : Parent()->TabList())
    if (auto* r = dynamic_cast<TRadioButton*>(c)) group.push_back(r);
  return group;
}

void TRadioButton::SetChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  Invalidate();
  if (!checked) return;
  for (TRadioButton* other : Group())
    if (other != this && other->checked_) {
      other->checked_ = false;
      other->Invalidate();
    }
  Click();
}

bool TRadioButton::TabStop() const {
  // The group's stop: its checked button, else its first one that can be
  // focused.
  const TRadioButton* stop = nullptr;
  const std::vector<TRadioButton*> group = Group();
  for (const TRadioButton* r : group)
    if (r->checked_ && r->Visible() && r->Enabled()) stop = r;
  if (!stop)
    for (const TRadioButton* r : group)
      if (r->Visible() && r->Enabled()) {
        stop = r;
        break;
      }
  return stop == this;
}

void TRadioButton::UserClick() {
  if (!EnabledInTree()) return;
  if (!TakeFocusForClick(*this)) return;
  SetChecked(true);
}

bool TRadioButton::KeyDown(uint16_t key, TShiftState shift) {
  if (shift & (ssAlt | ssCtrl)) return false;
  if (key == vk::Space) {
    SetChecked(true);
    return true;
  }
  const bool back = key == vk::Up || key == vk::Left;
  const bool forward = key == vk::Down || key == vk::Right;
  if (!back && !forward) return false;
  std::vector<TRadioButton*> reachable;
  for (TRadioButton* r : Group())
    if (r == this || r->CanFocus()) reachable.push_back(r);
  if (reachable.size() < 2) return false;
  const size_t n = reachable.size();
  const size_t at = static_cast<size_t>(std::find(reachable.begin(), reachable.end(), this) - reachable.begin());
  TRadioButton* next = reachable[forward ? (at + 1) % n : (at + n - 1) % n];
  next->SetFocus();
  next->SetChecked(true);
  return true;
}

void TRadioButton::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "CHECKED") {
    // The state alone: a description runs no handler.
    checked_ = DescriptionBool(value, name);
    if (checked_)
      for (TRadioButton* other : Group())
        if (other != this) other->checked_ = false;
    Invalidate();
  } else if (key == "ALIGNMENT") {
    const std::string u = rtl::UpperCase(value.AsIdent(name));
    if (u == "TALEFTJUSTIFY") alignment_ = TAlignment::taLeftJustify;
    else if (u == "TARIGHTJUSTIFY") alignment_ = TAlignment::taRightJustify;
    else throw rtl::EComponentError("Property " + name + ": unknown alignment " + value.text);
  } else {
    TWinControl::SetProperty(name, value);
  }
}

// ---------------------------------------------------------------------------
// TCustomEdit

TCustomEdit::TCustomEdit(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 121, 24);
  SetColor(clWindow);
}

void TCustomEdit::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  modified_ = false;
  caret_ = anchor_ = EditLength();
  TextChanged();
}

int TCustomEdit::EditLength() const { return utf8::Count(EditText()); }

void TCustomEdit::SetSelStart(int start) { MoveCaret(start, false); }

void TCustomEdit::SetSelLength(int length) {
  const int start = SelStart();
  anchor_ = start;
  caret_ = std::clamp(start + std::max(0, length), 0, EditLength());
  Invalidate();
}

void TCustomEdit::SelectAll() {
  anchor_ = 0;
  caret_ = EditLength();
  Invalidate();
}

void TCustomEdit::MoveCaret(int pos, bool extend) {
  caret_ = std::clamp(pos, 0, EditLength());
  if (!extend) anchor_ = caret_;
  Invalidate();
}

void TCustomEdit::ReplaceText(const std::string& text) {
  text_ = text;
  const int n = EditLength();
  caret_ = std::min(caret_, n);
  anchor_ = std::min(anchor_, n);
  TextChanged();
}

void TCustomEdit::TextChanged() {
  Invalidate();
  if (OnChange) OnChange(this);
}

bool TCustomEdit::KeyDown(uint16_t key, TShiftState shift) {
  if (shift & (ssAlt | ssCtrl)) return false;
  const bool extend = (shift & ssShift) != 0;
  switch (key) {
    case vk::Left:
    case vk::Up:
      MoveCaret(SelLength() > 0 && !extend ? SelStart() : caret_ - 1, extend);
      return true;
    case vk::Right:
    case vk::Down:
      MoveCaret(SelLength() > 0 && !extend ? SelStart() + SelLength() : caret_ + 1, extend);
      return true;
    case vk::Home:
      MoveCaret(0, extend);
      return true;
    case vk::End:
      MoveCaret(EditLength(), extend);
      return true;
    case vk::Back:
      if (!readOnly_) DeleteBackward();
      return true;
    case vk::Delete:
      if (!readOnly_) DeleteForward();
      return true;
    default:
      return false;
  }
}

bool TCustomEdit::KeyPress(const std::string& character) {
  if (IsControlCharacter(character)) return false;
  if (readOnly_ || !TypeCharacter(character)) Beep();
  return true;
}

bool TCustomEdit::TypeCharacter(const std::string& character) {
  std::vector<std::string> chars = utf8::Chars(text_);
  const int start = SelStart(), length = SelLength();
  if (maxLength_ > 0 && static_cast<int>(chars.size()) - length + 1 > maxLength_) return false;
  chars.erase(chars.begin() + start, chars.begin() + start + length);
  chars.insert(chars.begin() + start, character);
  std::string text;
  for (const std::string& c : chars) text += c;
  text_ = std::move(text);
  caret_ = anchor_ = start + 1;
  modified_ = true;
  TextChanged();
  return true;
}

void TCustomEdit::DeleteBackward() {
  if (SelLength() == 0 && caret_ == 0) return;
  if (SelLength() == 0) anchor_ = caret_ - 1;
  DeleteForward();
}

void TCustomEdit::DeleteForward() {
  std::vector<std::string> chars = utf8::Chars(text_);
  int start = SelStart(), length = SelLength();
  if (length == 0) {
    if (start >= static_cast<int>(chars.size())) return;
    length = 1;
  }
  chars.erase(chars.begin() + start, chars.begin() + start + length);
  std::string text;
  for (const std::string& c : chars) text += c;
  text_ = std::move(text);
  caret_ = anchor_ = start;
  modified_ = true;
  TextChanged();
}

void TCustomEdit::DoEnter() {
  if (autoSelect_) SelectAll();
  TWinControl::DoEnter();
}

void TCustomEdit::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "TEXT") SetText(value.AsString(name));
  else if (key == "MAXLENGTH") SetMaxLength(DescriptionInt(value, name));
  else if (key == "READONLY") SetReadOnly(DescriptionBool(value, name));
  else if (key == "AUTOSELECT") SetAutoSelect(DescriptionBool(value, name));
  else if (key == "AUTOSIZE") DescriptionBool(value, name);
  else if (key == "ONCHANGE") OnChange = ResolveMethod(value.AsIdent(name), name);
  else TWinControl::SetProperty(name, value);
}

// ---------------------------------------------------------------------------
// TComboBox

TComboBox::TComboBox(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 145, 24);
  SetColor(clWindow);
  items_.SetOnChange([this] { ItemsChanged(); });
}

void TComboBox::ItemsChanged() {
  const int n = items_.Count();
  if (itemIndex_ >= n) itemIndex_ = -1;
  if (highlighted_ >= n) highlighted_ = n - 1;
  topIndex_ = std::clamp(topIndex_, 0, std::max(0, n - dropDownCount_));
  Invalidate();
}

void TComboBox::SetItemIndex(int index) {
  if (index < 0 || index >= items_.Count()) index = -1;
  if (index == itemIndex_) return;
  itemIndex_ = index;
  Invalidate();
}

std::string TComboBox::Text() const { return itemIndex_ >= 0 ? items_[itemIndex_] : std::string(); }

void TComboBox::SetDroppedDown(bool v) {
  if (v == droppedDown_) return;
  droppedDown_ = v;
  if (v) {
    highlighted_ = itemIndex_ >= 0 ? itemIndex_ : (items_.Empty() ? -1 : 0);
    ScrollToHighlight();
  }
  Invalidate();
}

void TComboBox::ScrollToHighlight() {
  if (highlighted_ >= 0) {
    if (highlighted_ < topIndex_) topIndex_ = highlighted_;
    if (highlighted_ >= topIndex_ + dropDownCount_) topIndex_ = highlighted_ - dropDownCount_ + 1;
  }
  topIndex_ = std::clamp(topIndex_, 0, std::max(0, items_.Count() - dropDownCount_));
}

void TComboBox::UserChoose(int index) {
  items_.Strings(index);  // throws for a position the list does not have
  SetDroppedDown(false);
  itemIndex_ = index;
  Invalidate();
  if (OnChange) OnChange(this);
}

void TComboBox::UserHighlight(int index) {
  if (index < 0 || index >= items_.Count()) return;
  highlighted_ = index;
  ScrollToHighlight();
  Invalidate();
}

void TComboBox::MoveChoice(int index) {
  const int n = items_.Count();
  if (n == 0) return;
  index = std::clamp(index, 0, n - 1);
  if (index != itemIndex_) UserChoose(index);
}

void TComboBox::UserClick() {
  if (!EnabledInTree()) return;
  if (!TakeFocusForClick(*this)) return;
  SetDroppedDown(!droppedDown_);
}

bool TComboBox::KeyDown(uint16_t key, TShiftState shift) {
  if (key == vk::F4 || ((shift & ssAlt) && (key == vk::Down || key == vk::Up))) {
    SetDroppedDown(!droppedDown_);
    return true;
  }
  if (shift & (ssAlt | ssCtrl)) return false;
  const int n = items_.Count();
  if (droppedDown_) {
    const int h = highlighted_;
    switch (key) {
      case vk::Up: UserHighlight(std::max(0, h - 1)); return true;
      case vk::Down: UserHighlight(std::min(n - 1, h + 1)); return true;
      case vk::Home: UserHighlight(0); return true;
      case vk::End: UserHighlight(n - 1); return true;
      case vk::PageUp: UserHighlight(std::max(0, h - dropDownCount_)); return true;
      case vk::PageDown: UserHighlight(std::min(n - 1, h + dropDownCount_)); return true;
      case vk::Return:
        if (h >= 0 && h < n) UserChoose(h);
        else SetDroppedDown(false);
        return true;
      case vk::Escape: SetDroppedDown(false); return true;
      case vk::Tab: SetDroppedDown(false); return false;
      default: return false;
    }
  }
  const int i = itemIndex_;
  switch (key) {
    case vk::Up:
    case vk::Left: MoveChoice(i < 0 ? 0 : i - 1); return true;
    case vk::Down:
    case vk::Right: MoveChoice(i + 1); return true;
    case vk::Home: MoveChoice(0); return true;
    case vk::End: MoveChoice(n - 1); return true;
    case vk::PageUp: MoveChoice(i < 0 ? 0 : i - dropDownCount_); return true;
    case vk::PageDown: MoveChoice(i < 0 ? 0 : i + dropDownCount_); return true;
    default: return false;
  }
}

bool TComboBox::KeyPress(const std::string& character) {
  if (IsControlCharacter(character)) return false;
  const int n = items_.Count();
  const int from = droppedDown_ ? highlighted_ : itemIndex_;
  for (int step = 1; step <= n; ++step) {
    const int i = ((from < 0 ? -1 : from) + step) % n;
    const std::string& entry = items_[i];
    const bool match = character.size() == 1
                           ? !entry.empty() && LowerAscii(entry[0]) == LowerAscii(character[0])
                           : entry.rfind(character, 0) == 0;
    if (!match) continue;
    if (droppedDown_) UserHighlight(i);
    else if (i != itemIndex_) UserChoose(i);
    break;
  }
  return true;
}

void TComboBox::DoExit() {
  SetDroppedDown(false);
  TWinControl::DoExit();
}

void TComboBox::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "STYLE") {
    static const char* names[] = {"CSDROPDOWN", "CSSIMPLE", "CSDROPDOWNLIST", "CSOWNERDRAWFIXED",
                                  "CSOWNERDRAWVARIABLE"};
    const std::string u = rtl::UpperCase(value.AsIdent(name));
    for (int i = 0; i < 5; ++i)
      if (u == names[i]) {
        SetStyle(static_cast<TComboBoxStyle>(i));
        return;
      }
    throw rtl::EComponentError("Property " + name + ": unknown combo box style " + value.text);
  }
  if (key == "ITEMS.STRINGS") SetLinesProperty(items_, value, name);
  else if (key == "ITEMINDEX") SetItemIndex(DescriptionInt(value, name));
  else if (key == "DROPDOWNCOUNT") SetDropDownCount(DescriptionInt(value, name));
  else if (key == "ITEMHEIGHT") DescriptionInt(value, name);
  else if (key == "SORTED") RefuseSorted(value, name, "combo boxes");
  else if (key == "TEXT") SetItemIndex(items_.IndexOf(value.AsString(name)));
  else if (key == "ONCHANGE") OnChange = ResolveMethod(value.AsIdent(name), name);
  else TWinControl::SetProperty(name, value);
}

// ---------------------------------------------------------------------------
// TListBox

TListBox::TListBox(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 121, 97);
  SetColor(clWindow);
  items_.SetOnChange([this] { ItemsChanged(); });
}

int TListBox::VisibleRows() const { return std::max(1, (Height() - 4) / std::max(1, itemHeight_)); }

void TListBox::ItemsChanged() {
  if (itemIndex_ >= items_.Count()) itemIndex_ = -1;
  topIndex_ = std::clamp(topIndex_, 0, std::max(0, items_.Count() - VisibleRows()));
  Invalidate();
}

void TListBox::ScrollToChoice() {
  const int rows = VisibleRows();
  if (itemIndex_ >= 0) {
    if (itemIndex_ < topIndex_) topIndex_ = itemIndex_;
    if (itemIndex_ >= topIndex_ + rows) topIndex_ = itemIndex_ - rows + 1;
  }
  topIndex_ = std::clamp(topIndex_, 0, std::max(0, items_.Count() - rows));
}

void TListBox::SetItemIndex(int index) {
  if (index < 0 || index >= items_.Count()) index = -1;
  if (index == itemIndex_) return;
  itemIndex_ = index;
  ScrollToChoice();
  Invalidate();
}

void TListBox::UserChoose(int index) {
  items_.Strings(index);  // throws for a position the list does not have
  if (!EnabledInTree()) return;
  if (!TakeFocusForClick(*this)) return;
  itemIndex_ = index;
  ScrollToChoice();
  Invalidate();
  Click();
}

void TListBox::UserClick() {
  if (EnabledInTree()) TakeFocusForClick(*this);
}

bool TListBox::KeyDown(uint16_t key, TShiftState shift) {
  if (shift & (ssAlt | ssCtrl)) return false;
  const int n = items_.Count(), i = itemIndex_, rows = VisibleRows();
  int target;
  switch (key) {
    case vk::Up:
    case vk::Left: target = i - 1; break;
    case vk::Down:
    case vk::Right: target = i + 1; break;
    case vk::Home: target = 0; break;
    case vk::End: target = n - 1; break;
    case vk::PageUp: target = i - rows + 1; break;
    case vk::PageDown: target = i + rows - 1; break;
    default: return false;
  }
  if (n == 0) return true;
  target = std::clamp(target, 0, n - 1);
  if (target != i) UserChoose(target);
  return true;
}

void TListBox::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "ITEMS.STRINGS") SetLinesProperty(items_, value, name);
  else if (key == "ITEMINDEX") SetItemIndex(DescriptionInt(value, name));
  else if (key == "ITEMHEIGHT") itemHeight_ = std::max(1, DescriptionInt(value, name));
  else if (key == "SORTED") RefuseSorted(value, name, "list boxes");
  else TWinControl::SetProperty(name, value);
}

}  // namespace ui
