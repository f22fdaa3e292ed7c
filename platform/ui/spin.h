// The spin edit (TSpinEdit): a text field for a whole number with a pair of
// up and down arrow buttons beside it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/stdctrls.h"

namespace ui {

// Value is the text read as a decimal integer: leading blanks, then an
// optional "+" or "-", then digits, and nothing else. A text that does not
// read so as a signed 32-bit integer (empty, a sign alone, a decimal
// separator, a number beyond the range) counts as MinValue. Reading never
// clamps.
//
// Limits: when MinValue and MaxValue differ, SetValue, the arrows and the
// focus leaving keep the value within them; equal limits (the default, 0
// and 0) mean no limits.
// - When the focus leaves, a value outside the limits is clamped and the
//   text rewritten; a text that does not read as an integer stays as it is,
//   since it already counts as MinValue.
// - The up and down arrow keys and arrow buttons add or subtract Increment
//   to the value read, clamped; past the 32-bit range they stop at its end.
// - Typing takes only digits, "+", "-" and the decimal separator of the
//   format settings; other characters, and Enter, are refused with a beep
//   (so Enter in the field presses no button).
class TSpinEdit : public TCustomEdit {
 public:
  explicit TSpinEdit(rtl::TComponent* owner);
  std::string ClassName() const override { return "TSpinEdit"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  int32_t Value() const;
  void SetValue(int64_t value);
  int32_t MinValue() const { return minValue_; }
  int32_t MaxValue() const { return maxValue_; }
  void SetMinValue(int32_t v) { minValue_ = v; }
  void SetMaxValue(int32_t v) { maxValue_ = v; }
  int32_t Increment() const { return increment_; }
  void SetIncrement(int32_t v) { increment_ = v; }
  // Whether the text can be typed into (false: only the arrows change it).
  bool EditorEnabled() const { return editorEnabled_; }
  void SetEditorEnabled(bool v) { editorEnabled_ = v; }

  // `value` within the limits (see the class comment).
  int64_t CheckValue(int64_t value) const;

  // A click on the up or the down arrow button: the focus comes here (which
  // may run the exit check of the control that had it), then the value
  // steps.
  void UserClickUp();
  void UserClickDown();

  bool KeyDown(uint16_t key, TShiftState shift) override;
  bool KeyPress(const std::string& character) override;
  void DoExit() override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 private:
  void StepBy(int64_t delta);
  void UserStep(int64_t delta);
  int32_t minValue_ = 0, maxValue_ = 0, increment_ = 1;
  bool editorEnabled_ = true;
};

// The decimal reading of Value: true with the number when `text` spells a
// signed 32-bit integer as the class comment says.
bool ReadSpinValue(const std::string& text, int32_t& value);

}  // namespace ui
