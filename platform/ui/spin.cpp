// The spin edit (see spin.h).
#include "platform/ui/spin.h"

#include <cctype>
#include <limits>

#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "platform/ui/forms.h"

namespace ui {

bool ReadSpinValue(const std::string& text, int32_t& value) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n) return false;
  int64_t magnitude = 0;
  for (; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > int64_t{1} << 31) return false;
  }
  const int64_t v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

TSpinEdit::TSpinEdit(rtl::TComponent* owner) : TCustomEdit(owner) {
  SetBounds(0, 0, 121, 26);
  TCustomEdit::SetText("0");
}

int32_t TSpinEdit::Value() const {
  int32_t v = 0;
  return ReadSpinValue(Text(), v) ? v : minValue_;
}

int64_t TSpinEdit::CheckValue(int64_t value) const {
  if (maxValue_ != minValue_) {
    if (value < minValue_) return minValue_;
    if (value > maxValue_) return maxValue_;
  }
  return std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

void TSpinEdit::SetValue(int64_t value) { SetText(std::to_string(CheckValue(value))); }

void TSpinEdit::StepBy(int64_t delta) {
  if (ReadOnly()) {
    Beep();
    return;
  }
  // In 64 bits, so that a step at the end of the range stops there.
  SetValue(static_cast<int64_t>(Value()) + delta);
}

void TSpinEdit::UserStep(int64_t delta) {
  if (!EnabledInTree()) return;
  TForm* form = ParentForm();
  if (form && CanFocus()) {
    form->SetActiveControl(this);
    if (form->ActiveControl() != this) return;
  }
  StepBy(delta);
}

void TSpinEdit::UserClickUp() { UserStep(increment_); }
void TSpinEdit::UserClickDown() { UserStep(-static_cast<int64_t>(increment_)); }

bool TSpinEdit::KeyDown(uint16_t key, TShiftState shift) {
  if ((shift & (ssAlt | ssCtrl)) == 0) {
    if (key == vk::Up) {
      StepBy(increment_);
      return true;
    }
    if (key == vk::Down) {
      StepBy(-static_cast<int64_t>(increment_));
      return true;
    }
    if (key == vk::Return) {
      Beep();
      return true;
    }
  }
  return TCustomEdit::KeyDown(key, shift);
}

bool TSpinEdit::KeyPress(const std::string& character) {
  const bool control = character.size() == 1 &&
                       (static_cast<unsigned char>(character[0]) < 0x20 || character[0] == 0x7f);
  if (control) return TCustomEdit::KeyPress(character);
  const bool valid = character.size() == 1 &&
                     (std::isdigit(static_cast<unsigned char>(character[0])) || character[0] == '+' ||
                      character[0] == '-' || character[0] == rtl::FormatSettings().DecimalSeparator);
  if (!valid || !editorEnabled_) {
    Beep();
    return true;
  }
  return TCustomEdit::KeyPress(character);
}

void TSpinEdit::DoExit() {
  TCustomEdit::DoExit();
  const int32_t v = Value();
  if (CheckValue(v) != v) SetValue(v);
}

void TSpinEdit::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "VALUE") SetValue(DescriptionInt(value, name));
  else if (key == "MINVALUE") SetMinValue(DescriptionInt(value, name));
  else if (key == "MAXVALUE") SetMaxValue(DescriptionInt(value, name));
  else if (key == "INCREMENT") SetIncrement(DescriptionInt(value, name));
  else if (key == "EDITORENABLED") SetEditorEnabled(DescriptionBool(value, name));
  else TCustomEdit::SetProperty(name, value);
}

}  // namespace ui
