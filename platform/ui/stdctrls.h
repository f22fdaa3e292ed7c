// The standard controls: push buttons (TButton), labels (TLabel), group
// boxes (TGroupBox), radio buttons (TRadioButton), edits (TCustomEdit,
// TEdit), drop-down list combo boxes (TComboBox) and list boxes (TListBox).
//
// Code and users differ: setting a property from code (Checked, ItemIndex,
// Text) changes the state and runs only the handlers the class library runs
// for such a change; the User... calls and the keys stand for what a person
// did, and run the handlers that a person's action runs.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/strings.h"

namespace ui {

// A push button. A click (mouse, Enter or Space while it has the focus, a
// script's press) runs OnClick; a button with a ModalResult also sets its
// form's ModalResult, which ends a modal form.
class TButton : public TWinControl {
 public:
  explicit TButton(rtl::TComponent* owner);
  std::string ClassName() const override { return "TButton"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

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
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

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

// A frame with an optional caption around other controls. It never takes
// the focus; Tab reaches the controls inside it. The radio buttons placed in
// one group box form one group.
class TGroupBox : public TWinControl {
 public:
  explicit TGroupBox(rtl::TComponent* owner);
  std::string ClassName() const override { return "TGroupBox"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }
};

// A radio button. Its group is the radio buttons with the same parent.
//
// SetChecked(true) on a button that is not checked checks it, unchecks the
// other buttons of its group and then runs OnClick; on a button already
// checked it does nothing at all. SetChecked(false) unchecks it and runs
// nothing. A "Checked = True" line of a description sets the state without
// running OnClick.
//
// The user checks a button by clicking it, by Space while it has the focus,
// or by moving to it with the arrow keys, which go round its group. Tab
// stops at the checked button of a group, or at the group's first button
// while none is checked, so that every group can be reached.
class TRadioButton : public TWinControl {
 public:
  explicit TRadioButton(rtl::TComponent* owner);
  std::string ClassName() const override { return "TRadioButton"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  bool Checked() const { return checked_; }
  void SetChecked(bool checked);
  TAlignment Alignment() const { return alignment_; }

  // The buttons of this one's group in tab order, this one included.
  std::vector<TRadioButton*> Group() const;

  bool TabStop() const override;
  bool CanBePressed() const override { return true; }
  void UserClick() override;
  bool KeyDown(uint16_t key, TShiftState shift) override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 private:
  bool checked_ = false;
  TAlignment alignment_ = TAlignment::taRightJustify;
};

// A one-line text field: the text, a caret and a selection (counted in
// characters), typing that inserts at the caret and replaces the selection,
// Backspace, Delete, the arrows, Home and End (with Shift to select).
// Entering the field selects all its text (AutoSelect). OnChange runs after
// every change of the text, by code or by the user. Modified tells whether
// the user changed the text since it was last set from code.
class TCustomEdit : public TWinControl {
 public:
  explicit TCustomEdit(rtl::TComponent* owner);
  std::string ClassName() const override { return "TCustomEdit"; }
  // Only its concrete kinds (TEdit, TMaskEdit, TSpinEdit) are drawn.
  void Accept(ControlVisitor& visitor) override = 0;

  // The control's value as code reads it.
  virtual std::string Text() const { return text_; }
  // Sets the text from code: the caret goes to its end, Modified is cleared.
  virtual void SetText(const std::string& text);
  // The text as drawn, one character for each caret step.
  virtual std::string EditText() const { return text_; }

  // The selection runs from SelStart for SelLength characters; the caret
  // stands at one of its ends (at SelStart when nothing is selected).
  int SelStart() const { return std::min(caret_, anchor_); }
  int SelLength() const { return std::abs(caret_ - anchor_); }
  int Caret() const { return caret_; }
  void SetSelStart(int start);
  void SetSelLength(int length);
  void SelectAll();
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }
  // Most characters the user may type (0: no limit).
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int v) { maxLength_ = std::max(0, v); }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool AutoSelect() const { return autoSelect_; }
  void SetAutoSelect(bool v) { autoSelect_ = v; }

  rtl::TNotifyEvent OnChange;

  bool KeyDown(uint16_t key, TShiftState shift) override;
  bool KeyPress(const std::string& character) override;
  void DoEnter() override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 protected:
  // The number of caret steps in EditText().
  virtual int EditLength() const;
  // Typing one character at the caret; false when it was refused.
  virtual bool TypeCharacter(const std::string& character);
  virtual void DeleteBackward();
  virtual void DeleteForward();
  // Puts the caret at `pos` (0..EditLength()); `extend` keeps the anchor.
  void MoveCaret(int pos, bool extend);
  // Replaces the text without the bookkeeping of SetText.
  void ReplaceText(const std::string& text);
  // After any change of the text: OnChange and a redraw.
  void TextChanged();

 private:
  std::string text_;
  int caret_ = 0, anchor_ = 0;
  bool modified_ = false;
  int maxLength_ = 0;
  bool readOnly_ = false;
  bool autoSelect_ = true;
};

// The edit that descriptions name TEdit.
class TEdit : public TCustomEdit {
 public:
  using TCustomEdit::TCustomEdit;
  std::string ClassName() const override { return "TEdit"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }
};

// Styles a description may give a combo box. Every style behaves as a
// drop-down list here: the user chooses among the entries and cannot type a
// text of their own.
enum class TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

// A drop-down list: a field that shows the chosen entry, and the list of
// entries (Items, kept in the order added) that opens below it.
//
// ItemIndex is the chosen position, from 0, or -1 for none; setting it from
// code to a position that the list does not have (negative, or not below
// Count) leaves nothing chosen, and never runs OnChange. OnChange runs when
// the user chooses an entry: a click on it in the opened list, Enter on the
// highlighted one, the arrows, Home, End, PageUp and PageDown while the list
// is closed, or a letter (the next entry that starts with it). Alt+Down or
// F4 opens and closes the list; Escape closes it.
class TComboBox : public TWinControl {
 public:
  explicit TComboBox(rtl::TComponent* owner);
  std::string ClassName() const override { return "TComboBox"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  TStrings& Items() { return items_; }
  const TStrings& Items() const { return items_; }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int index);
  // The chosen entry's text; empty when nothing is chosen.
  std::string Text() const;
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle v) { style_ = v; }
  int DropDownCount() const { return dropDownCount_; }
  void SetDropDownCount(int v) { dropDownCount_ = std::max(1, v); }

  // The opened list and its highlighted entry.
  bool DroppedDown() const { return droppedDown_; }
  void SetDroppedDown(bool v);
  int Highlighted() const { return highlighted_; }
  // The first entry the opened list shows (it scrolls with the highlight).
  int TopIndex() const { return topIndex_; }

  rtl::TNotifyEvent OnChange;

  // The user chose entry `index` (0..Count-1): it becomes ItemIndex, the
  // list closes, and OnChange runs. Throws EStringListError for a position
  // the list does not have.
  void UserChoose(int index);
  // The user moved the highlight of the opened list (a mouse over it).
  void UserHighlight(int index);
  // A click on the field: the focus comes here and the list opens or closes.
  void UserClick() override;
  bool KeyDown(uint16_t key, TShiftState shift) override;
  bool KeyPress(const std::string& character) override;
  void DoExit() override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 private:
  void ItemsChanged();
  void MoveChoice(int index);
  void ScrollToHighlight();
  TStrings items_;
  int itemIndex_ = -1;
  TComboBoxStyle style_ = TComboBoxStyle::csDropDown;
  int dropDownCount_ = 8;
  bool droppedDown_ = false;
  int highlighted_ = -1;
  int topIndex_ = 0;
};

// A list of entries of which one may be chosen. ItemIndex as in TComboBox
// (set from code it runs nothing); the user's choice (a click on an entry,
// the arrows, Home, End, PageUp, PageDown) runs OnClick, as the class
// library's list box does.
class TListBox : public TWinControl {
 public:
  explicit TListBox(rtl::TComponent* owner);
  std::string ClassName() const override { return "TListBox"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  TStrings& Items() { return items_; }
  const TStrings& Items() const { return items_; }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int index);
  // Height of one entry in design pixels, and the first entry shown.
  int ItemHeight() const { return itemHeight_; }
  int TopIndex() const { return topIndex_; }
  int VisibleRows() const;

  // The user chose entry `index`; throws EStringListError outside the list.
  void UserChoose(int index);
  // A click that hits no entry: the focus comes here.
  void UserClick() override;
  bool KeyDown(uint16_t key, TShiftState shift) override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 private:
  void ItemsChanged();
  void ScrollToChoice();
  TStrings items_;
  int itemIndex_ = -1;
  int itemHeight_ = 16;
  int topIndex_ = 0;
};

}  // namespace ui
