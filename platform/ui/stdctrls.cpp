// TButton and TLabel.
#include "platform/ui/stdctrls.h"

#include <cctype>

#include "platform/rtl/exceptions.h"
#include "platform/ui/forms.h"

namespace ui {

namespace {
std::string Upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

int ModalResultFromName(const rtl::PropValue& value, const std::string& property) {
  if (value.kind == rtl::PropValue::Kind::Integer) return DescriptionInt(value, property);
  const std::string u = Upper(value.AsIdent(property));
  static const char* names[] = {"MRNONE", "MROK",  "MRCANCEL", "MRABORT", "MRRETRY",
                                "MRIGNORE", "MRYES", "MRNO",     "MRALL"};
  for (int i = 0; i < 9; ++i)
    if (u == names[i]) return i;
  throw rtl::EComponentError("Property " + property + ": unknown modal result " + value.text);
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
  const std::string key = Upper(name);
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
  const std::string key = Upper(name);
  if (key == "ALIGNMENT") {
    const std::string u = Upper(value.AsIdent(name));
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
