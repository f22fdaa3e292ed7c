// The standard controls: push buttons (TButton) and labels (TLabel).
#pragma once

#include "platform/ui/controls.h"

namespace ui {

// A push button. A click (mouse, Enter or Space while it has the focus, a
// script's press) runs OnClick; a button with a ModalResult also sets its
// form's ModalResult, which ends a modal form.
class TButton : public TWinControl {
 public:
  explicit TButton(rtl::TComponent* owner);
  std::string ClassName() const override { return "TButton"; }

  // The button that Enter presses when the focused control does not use it.
  bool Default() const { return default_; }
  void SetDefault(bool v);
  // The button that Escape presses.
  bool Cancel() const { return cancel_; }
  void SetCancel(bool v) { cancel_ = v; }
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int v) { modalResult_ = v; }

  void Click() override;
  bool KeyDown(uint16_t key, TShiftState shift) override;
  bool CanBePressed() const override { return true; }
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 private:
  bool default_ = false;
  bool cancel_ = false;
  int modalResult_ = 0;
};

// A text on the form. It never takes the focus.
class TLabel : public TControl {
 public:
  explicit TLabel(rtl::TComponent* owner);
  std::string ClassName() const override { return "TLabel"; }

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment v);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v) { autoSize_ = v; }
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v);
  bool Transparent() const { return transparent_; }
  // The control that the label's accelerator focuses.
  TWinControl* FocusControl() const { return focusControl_; }
  void SetFocusControl(TWinControl* c) { focusControl_ = c; }

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Notification(rtl::TComponent* component, bool removed) override;

 private:
  TAlignment alignment_ = TAlignment::taLeftJustify;
  bool autoSize_ = true;
  bool wordWrap_ = false;
  bool transparent_ = false;
  TWinControl* focusControl_ = nullptr;
};

}  // namespace ui
