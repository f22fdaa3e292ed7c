// The base of every control: TControl (a visible thing with a place, a size,
// a caption and a font, inside a parent) and TWinControl (a control that can
// take the keyboard focus and hold other controls).
//
// The semantics of a control live here, never in a window-system backend: a
// backend draws controls and reports raw input to them (a click, a key, a
// typed character, the close button of a window), and the control decides
// what that input means. Places and sizes are design pixels at the form's
// PixelsPerInch (120 unless the description says otherwise), relative to the
// parent's client area; backends scale them to the screen.
//
// Ownership is the component model's (platform/rtl/component.h): a control is
// owned by its form, which destroys it. The parent only holds it for drawing,
// focus order and hit-testing; destroying a parent orphans its children, it
// does not destroy them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/component.h"
#include "platform/rtl/exceptions.h"
#include "platform/ui/control_visitor.h"

namespace ui {

class TWinControl;
class TForm;

// Keys as the window system reports them (the class library's virtual keys).
namespace vk {
constexpr uint16_t Back = 8, Tab = 9, Return = 13, Escape = 27, Space = 32, PageUp = 33,
                   PageDown = 34, End = 35, Home = 36, Left = 37, Up = 38, Right = 39,
                   Down = 40, Insert = 45, Delete = 46, F4 = 115;
}  // namespace vk

// Modifier keys held with a key.
using TShiftState = unsigned;
constexpr TShiftState ssShift = 1, ssAlt = 2, ssCtrl = 4;

// Colours as the class library writes them: an RGB value 0x00BBGGRR, or a
// system colour (negative), such as clBtnFace.
using TColor = int32_t;
constexpr TColor clBlack = 0x000000, clWhite = 0xFFFFFF, clBtnFace = -16777201,
                 clWindow = -16777211, clWindowText = -16777208, clDefault = 0x20000000;
// The colour named in a description ("clBtnFace", "clRed", "$00FF0000"...);
// throws EComponentError for a name it does not know.
TColor ColorFromName(const std::string& name, const std::string& property);

enum class TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };

struct TFont {
  std::string Name = "MS Sans Serif";
  // Negative: character height in design pixels; positive: cell height.
  int Height = -11;
  TColor Color = clWindowText;
  int Charset = 1;  // DEFAULT_CHARSET; kept for descriptions, text is UTF-8
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
  // Size in points at `pixelsPerInch`.
  int Size(int pixelsPerInch) const;
  void SetSize(int points, int pixelsPerInch);
  friend bool operator==(const TFont&, const TFont&) = default;
};

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

class TControl : public rtl::TComponent {
 public:
  explicit TControl(rtl::TComponent* owner);
  ~TControl() override;
  std::string ClassName() const override { return "TControl"; }

  // The control that holds this one (null: not placed). Setting it places
  // the control last among the parent's children.
  TWinControl* Parent() const { return parent_; }
  void SetParent(TWinControl* parent);
  void SetParentComponent(rtl::TComponent* parent) override;
  // The form at the top of the parent chain (this one when it is a form).
  TForm* ParentForm() const;
  // This control as a form, or null: what ParentForm asks of the top of the
  // chain, on a pass's per-record path (a progress bar's every position),
  // without a dynamic_cast.
  virtual TForm* AsForm() { return nullptr; }
  // This control as a windowed control (one that may hold others), or null.
  virtual TWinControl* AsWinControl() { return nullptr; }

  // Calls the visitor's Visit for this control's class (see
  // control_visitor.h): how a backend tells one control from another.
  virtual void Accept(ControlVisitor& visitor) = 0;

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  // Visible and enabled here and in every parent, up to a form on screen.
  bool Showing() const;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  // Enabled here and in every parent.
  bool EnabledInTree() const;

  // The text the control shows ("&" marks an accelerator: "&OK").
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  // The caption without its accelerator marks: "&&" is a literal "&".
  std::string PlainCaption() const;

  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font);
  bool ParentFont() const { return parentFont_; }
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& hint) { hint_ = hint; }

  // Runs OnClick. Buttons and the like extend it.
  virtual void Click();
  rtl::TNotifyEvent OnClick;

  // Raw input from the window system, to the control that has the focus
  // first. Each returns true when the control used the input; the form then
  // handles what it did not use (Tab, Enter, Escape).
  virtual bool KeyDown(uint16_t key, TShiftState shift);
  virtual bool KeyPress(const std::string& character);  // one UTF-8 character
  // The user clicked the control: it takes the focus when it can (which may
  // run the previous control's exit check), then acts as its class says.
  virtual void UserClick();
  // Whether a script's "press" may name this control (buttons, and the
  // radio buttons and check boxes of later forms).
  virtual bool CanBePressed() const { return false; }

  // The backend's own data for this control (its widget, its place on the
  // screen); null while the control is not drawn. Only the backend that
  // set it reads it.
  void* WindowHandle() const { return handle_; }
  void SetWindowHandle(void* handle) { handle_ = handle; }

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 protected:
  // Something visible changed: the backend redraws the control when it next
  // waits for input (never during a handler, except the progress bar).
  void Invalidate();
  // Runs after Visible changed.
  virtual void VisibleChanged();
  // Handles the "Font.Name", "Font.Height"... lines of a description.
  bool SetFontProperty(const std::string& key, const rtl::PropValue& value);

 private:
  friend class TWinControl;
  TWinControl* parent_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  std::string caption_;
  TFont font_;
  bool parentFont_ = true;
  TColor color_ = clBtnFace;
  std::string hint_;
  void* handle_ = nullptr;
};

class TWinControl : public TControl {
 public:
  explicit TWinControl(rtl::TComponent* owner);
  ~TWinControl() override;
  std::string ClassName() const override { return "TWinControl"; }
  TWinControl* AsWinControl() override { return this; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  // Child controls in the order they were placed (drawing order).
  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const { return controls_.at(index); }

  // Position among the parent's focusable children; setting it moves the
  // control there and renumbers the others.
  int TabOrder() const;
  void SetTabOrder(int order);
  // Whether Tab stops here (radio buttons decide by their group).
  virtual bool TabStop() const { return tabStop_; }
  void SetTabStop(bool v) { tabStop_ = v; }
  // The focusable children in tab order.
  const std::vector<TWinControl*>& TabList() const { return tabList_; }

  // Showing and enabled, so that it can take the focus.
  bool CanFocus() const;
  bool Focused() const;
  // Makes this the active control of its form. Throws EInvalidOperation
  // when it cannot take the focus.
  void SetFocus();

  void UserClick() override;
  void Loaded() override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

  rtl::TNotifyEvent OnEnter, OnExit;
  // The focus arrives or leaves. DoExit may throw to keep the focus (a
  // masked edit refusing its text, for instance).
  virtual void DoEnter();
  virtual void DoExit();

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabList_;
  bool tabStop_ = true;
  int designTabOrder_ = -1;  // TabOrder as a description gave it
};

// Calls `visit` for `control` and then for every control inside it, each
// parent before its children, in drawing order.
template <class F>
void ForEachControl(TControl& control, F&& visit) {
  visit(control);
  if (TWinControl* container = control.AsWinControl())
    for (int i = 0; i < container->ControlCount(); ++i) ForEachControl(*container->Controls(i), visit);
}

// An operation that the control's state does not allow.
class EInvalidOperation : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

// Sounds the window system's warning beep (a refused key or entry).
void Beep();

// Reads "True"/"False" and the like for a property, with the usual errors.
bool DescriptionBool(const rtl::PropValue& value, const std::string& property);
int DescriptionInt(const rtl::PropValue& value, const std::string& property);

}  // namespace ui
