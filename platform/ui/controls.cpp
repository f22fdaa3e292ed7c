// TControl and TWinControl: places, captions, fonts, parents, focus order.
#include "platform/ui/controls.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/ui/forms.h"

namespace ui {

bool DescriptionBool(const rtl::PropValue& value, const std::string& property) {
  return value.AsBoolean(property);
}

int DescriptionInt(const rtl::PropValue& value, const std::string& property) {
  long long v = value.AsInteger(property);
  if (v < INT32_MIN || v > INT32_MAX)
    throw rtl::EComponentError("Property " + property + ": " + std::to_string(v) +
                               " is outside the range of a 32-bit integer");
  return static_cast<int>(v);
}

TColor ColorFromName(const std::string& name, const std::string& property) {
  static const std::map<std::string, TColor> names = {
      {"CLBLACK", 0x000000},      {"CLMAROON", 0x000080},    {"CLGREEN", 0x008000},
      {"CLOLIVE", 0x008080},      {"CLNAVY", 0x800000},      {"CLPURPLE", 0x800080},
      {"CLTEAL", 0x808000},       {"CLGRAY", 0x808080},      {"CLSILVER", 0xC0C0C0},
      {"CLRED", 0x0000FF},        {"CLLIME", 0x00FF00},      {"CLYELLOW", 0x00FFFF},
      {"CLBLUE", 0xFF0000},       {"CLFUCHSIA", 0xFF00FF},   {"CLAQUA", 0xFFFF00},
      {"CLWHITE", 0xFFFFFF},      {"CLBTNFACE", clBtnFace},  {"CLWINDOW", clWindow},
      {"CLWINDOWTEXT", clWindowText}, {"CLDEFAULT", clDefault},
      {"CLBTNTEXT", -16777198},   {"CLHIGHLIGHT", -16777203}, {"CLHIGHLIGHTTEXT", -16777202},
      {"CLINFOBK", -16777192},    {"CLINFOTEXT", -16777193}, {"CLGRAYTEXT", -16777199},
      {"CLCAPTIONTEXT", -16777207}, {"CLACTIVECAPTION", -16777214}, {"CLNONE", 0x1FFFFFFF},
  };
  auto it = names.find(rtl::UpperCase(name));
  if (it != names.end()) return it->second;
  throw rtl::EComponentError("Property " + property + ": unknown colour " + name);
}

int TFont::Size(int pixelsPerInch) const {
  if (Height < 0) return static_cast<int>(std::lround(-Height * 72.0 / pixelsPerInch));
  return static_cast<int>(std::lround(Height * 72.0 / pixelsPerInch));
}

void TFont::SetSize(int points, int pixelsPerInch) {
  Height = -static_cast<int>(std::lround(points * pixelsPerInch / 72.0));
}

// ---------------------------------------------------------------------------
// TControl

TControl::TControl(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TControl::~TControl() {
  if (parent_) {
    if (TForm* form = ParentForm()) form->ControlRemoved(*this);
    parent_->RemoveControl(this);
  }
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  for (TWinControl* p = parent; p; p = p->Parent())
    if (p == this) throw EInvalidOperation("A control cannot be placed inside itself");
  if (parent_) {
    if (TForm* form = ParentForm()) form->ControlRemoved(*this);
    parent_->RemoveControl(this);
  }
  parent_ = parent;
  if (parent_) {
    parent_->InsertControl(this);
    if (parentFont_) font_ = parent_->Font();
    Invalidate();
  }
}

void TControl::SetParentComponent(rtl::TComponent* parent) {
  auto* container = dynamic_cast<TWinControl*>(parent);
  if (!container)
    throw rtl::EComponentError(ClassName() + " " + Name() + " cannot be placed inside " +
                               (parent ? parent->ClassName() + " " + parent->Name() : "nothing"));
  SetParent(container);
}

TForm* TControl::ParentForm() const {
  const TControl* c = this;
  while (c->parent_) c = c->parent_;
  return const_cast<TControl*>(c)->AsForm();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  Invalidate();
}

void TControl::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  VisibleChanged();
}

void TControl::VisibleChanged() {
  Invalidate();
  // A control that disappears gives up the focus.
  if (!visible_)
    if (TForm* form = ParentForm())
      if (form != this && form->ActiveControl())
        for (TControl* c = form->ActiveControl(); c; c = c->Parent())
          if (c == this) {
            form->SetActiveControl(form->FindNextControl(nullptr, true));
            break;
          }
}

bool TControl::Showing() const {
  const TControl* c = this;
  for (; c; c = c->parent_) {
    if (!c->visible_) return false;
    if (!c->parent_) break;
  }
  auto* form = dynamic_cast<const TForm*>(c);
  return form && form->WindowBackend() != nullptr;
}

void TControl::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Invalidate();
}

bool TControl::EnabledInTree() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (!c->enabled_) return false;
  return true;
}

void TControl::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  Invalidate();
}

std::string TControl::PlainCaption() const {
  std::string out;
  for (size_t i = 0; i < caption_.size(); ++i) {
    if (caption_[i] == '&') {
      if (i + 1 < caption_.size() && caption_[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += caption_[i];
  }
  return out;
}

void TControl::SetFont(const TFont& font) {
  parentFont_ = false;
  if (font == font_) return;
  font_ = font;
  // Children that follow their parent's font follow this one.
  if (auto* self = dynamic_cast<TWinControl*>(this))
    for (int i = 0; i < self->ControlCount(); ++i) {
      TControl* child = self->Controls(i);
      if (child->parentFont_) {
        child->SetFont(font);
        child->parentFont_ = true;
      }
    }
  Invalidate();
}

void TControl::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Invalidate();
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

bool TControl::KeyDown(uint16_t, TShiftState) { return false; }
bool TControl::KeyPress(const std::string&) { return false; }

void TControl::UserClick() {
  if (!EnabledInTree()) return;
  Click();
}

void TControl::Invalidate() {
  if (TForm* form = ParentForm()) form->ControlChanged(*this);
}

bool TControl::SetFontProperty(const std::string& key, const rtl::PropValue& value) {
  if (key.rfind("FONT.", 0) != 0) return false;
  const std::string sub = key.substr(5);
  TFont f = font_;
  const std::string property = "Font." + sub;
  if (sub == "NAME") {
    f.Name = value.AsString(property);
  } else if (sub == "HEIGHT") {
    f.Height = DescriptionInt(value, property);
  } else if (sub == "SIZE") {
    const TForm* form = ParentForm();
    f.SetSize(DescriptionInt(value, property), form ? form->PixelsPerInch() : 120);
  } else if (sub == "COLOR") {
    f.Color = value.kind == rtl::PropValue::Kind::Integer
                  ? DescriptionInt(value, property)
                  : ColorFromName(value.AsIdent(property), property);
  } else if (sub == "CHARSET") {
    f.Charset = value.kind == rtl::PropValue::Kind::Integer ? DescriptionInt(value, property) : 1;
    if (value.kind != rtl::PropValue::Kind::Integer) value.AsIdent(property);
  } else if (sub == "STYLE") {
    if (value.kind != rtl::PropValue::Kind::Set)
      throw rtl::EComponentError("Property " + property + " takes a set, such as [fsBold]");
    f.Bold = f.Italic = f.Underline = f.StrikeOut = false;
    for (const std::string& item : value.items) {
      const std::string u = rtl::UpperCase(item);
      if (u == "FSBOLD") f.Bold = true;
      else if (u == "FSITALIC") f.Italic = true;
      else if (u == "FSUNDERLINE") f.Underline = true;
      else if (u == "FSSTRIKEOUT") f.StrikeOut = true;
      else throw rtl::EComponentError("Property " + property + ": unknown font style " + item);
    }
  } else if (sub == "PITCH") {
    value.AsIdent(property);
  } else {
    throw rtl::EComponentError(ClassName() + " " + Name() + " has no property " + property);
  }
  SetFont(f);
  return true;
}

void TControl::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "LEFT") SetLeft(DescriptionInt(value, name));
  else if (key == "TOP") SetTop(DescriptionInt(value, name));
  else if (key == "WIDTH") SetWidth(DescriptionInt(value, name));
  else if (key == "HEIGHT") SetHeight(DescriptionInt(value, name));
  else if (key == "VISIBLE") SetVisible(DescriptionBool(value, name));
  else if (key == "ENABLED") SetEnabled(DescriptionBool(value, name));
  else if (key == "CAPTION") SetCaption(value.AsString(name));
  else if (key == "HINT") SetHint(value.AsString(name));
  else if (key == "SHOWHINT" || key == "PARENTSHOWHINT") DescriptionBool(value, name);
  else if (key == "COLOR")
    SetColor(value.kind == rtl::PropValue::Kind::Integer ? DescriptionInt(value, name)
                                                         : ColorFromName(value.AsIdent(name), name));
  else if (key == "PARENTCOLOR") DescriptionBool(value, name);
  else if (key == "PARENTFONT") {
    parentFont_ = DescriptionBool(value, name);
    if (parentFont_ && parent_) font_ = parent_->Font();
  } else if (key == "ONCLICK") OnClick = ResolveMethod(value.AsIdent(name), name);
  else if (SetFontProperty(key, value)) {}
  else rtl::TComponent::SetProperty(name, value);
}

// ---------------------------------------------------------------------------
// TWinControl

TWinControl::TWinControl(rtl::TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  // Children are owned by the form, which destroys them; here they only
  // lose their place.
  for (TControl* c : controls_) c->parent_ = nullptr;
  controls_.clear();
  tabList_.clear();
}

void TWinControl::InsertControl(TControl* control) {
  controls_.push_back(control);
  if (auto* w = dynamic_cast<TWinControl*>(control)) tabList_.push_back(w);
}

void TWinControl::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
  tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), control), tabList_.end());
}

int TWinControl::TabOrder() const {
  if (!Parent()) return -1;
  const auto& list = Parent()->tabList_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TWinControl::SetTabOrder(int order) {
  if (!Parent()) return;
  auto& list = Parent()->tabList_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  order = std::clamp(order, 0, static_cast<int>(list.size()));
  list.insert(list.begin() + order, this);
}

void TWinControl::Loaded() {
  // Descriptions give each child's TabOrder; put the list in that order
  // once all are known (children without one keep their place after).
  std::stable_sort(tabList_.begin(), tabList_.end(), [](TWinControl* a, TWinControl* b) {
    const int ka = a->designTabOrder_ < 0 ? INT32_MAX : a->designTabOrder_;
    const int kb = b->designTabOrder_ < 0 ? INT32_MAX : b->designTabOrder_;
    return ka < kb;
  });
}

bool TWinControl::CanFocus() const {
  for (const TControl* c = this; c; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return ParentForm() != nullptr;
}

bool TWinControl::Focused() const {
  TForm* form = ParentForm();
  return form && form->ActiveControl() == this;
}

void TWinControl::SetFocus() {
  TForm* form = ParentForm();
  if (!form || form == this) return;
  if (!CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
  form->SetActiveControl(this);
}

void TWinControl::UserClick() {
  if (!EnabledInTree()) return;
  TForm* form = ParentForm();
  if (form && form != this && TabStop() && CanFocus()) {
    form->SetActiveControl(this);
    // The old control's exit check refused: the click goes nowhere.
    if (form->ActiveControl() != this) return;
  }
  Click();
}

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

void TWinControl::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "TABORDER") {
    designTabOrder_ = DescriptionInt(value, name);
    SetTabOrder(designTabOrder_);
  } else if (key == "TABSTOP") {
    SetTabStop(DescriptionBool(value, name));
  } else if (key == "ONENTER") {
    OnEnter = ResolveMethod(value.AsIdent(name), name);
  } else if (key == "ONEXIT") {
    OnExit = ResolveMethod(value.AsIdent(name), name);
  } else {
    TControl::SetProperty(name, value);
  }
}

}  // namespace ui
