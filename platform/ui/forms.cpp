// TForm and TDataModule: showing, closing, the modal loop, focus and the
// keys a form handles itself (Tab, arrows, Enter, Escape).
#include "platform/ui/forms.h"

#include <functional>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/ui/application.h"
#include "platform/ui/backend.h"
#include "platform/ui/form_reader.h"
#include "platform/ui/stdctrls.h"

namespace ui {

namespace {

template <class E>
E EnumFromName(const rtl::PropValue& value, const std::string& property,
               std::initializer_list<const char*> names) {
  const std::string u = rtl::UpperCase(value.AsIdent(property));
  int i = 0;
  for (const char* n : names) {
    if (u == rtl::UpperCase(n)) return static_cast<E>(i);
    ++i;
  }
  throw rtl::EComponentError("Property " + property + ": unknown value " + value.text);
}

// Depth-first, in tab order: every control that could take the focus.
void CollectTabOrder(const TWinControl& parent, std::vector<TWinControl*>& out) {
  for (TWinControl* c : parent.TabList()) {
    if (!c->Visible() || !c->Enabled()) continue;
    if (c->TabStop()) out.push_back(c);
    CollectTabOrder(*c, out);
  }
}

TButton* FindButton(const TWinControl& parent, bool wantDefault) {
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (!c->Visible()) continue;
    if (auto* b = dynamic_cast<TButton*>(c))
      if (wantDefault ? b->Default() : b->Cancel()) return b;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TButton* b = FindButton(*w, wantDefault)) return b;
  }
  return nullptr;
}

}  // namespace

TForm::TForm(rtl::TComponent* owner) : TWinControl(owner) {
  SetIsRoot();
  SetVisible(false);
  SetBounds(0, 0, 320, 240);
  SetTabStop(false);
}

TForm::~TForm() {
  if (backend_) backend_->DestroyForm(*this);
  backend_ = nullptr;
}

int TForm::ClientWidth() const {
  return borderStyle_ == TFormBorderStyle::bsNone ? Width() : std::max(0, Width() - 2 * kDesignBorder);
}

int TForm::ClientHeight() const {
  return borderStyle_ == TFormBorderStyle::bsNone
             ? Height()
             : std::max(0, Height() - kDesignCaptionHeight - 2 * kDesignBorder);
}

void TForm::SetClientWidth(int v) { SetWidth(v + (Width() - ClientWidth())); }
void TForm::SetClientHeight(int v) { SetHeight(v + (Height() - ClientHeight())); }

void TForm::Show() { SetVisible(true); }
void TForm::Hide() { SetVisible(false); }

void TForm::VisibleChanged() {
  if (Visible()) {
    // A failing show handler is reported, and the form opens all the same.
    Application->Dispatch([this] {
      if (OnShow) OnShow(this);
    });
    if (!Visible()) return;  // the handler hid it again
    backend_ = &Application->WindowBackend();
    EnsureFocus();
    backend_->ShowForm(*this, modal_);
  } else {
    if (backend_) backend_->HideForm(*this);
    Application->Dispatch([this] {
      if (OnHide) OnHide(this);
    });
  }
}

void TForm::EnsureFocus() {
  if (!activeControl_ || !activeControl_->CanFocus()) activeControl_ = FindNextControl(nullptr, true);
  // The focus arrives anew each time the form is shown: an edit selects its
  // text, a masked edit notes what it holds for Escape.
  if (TWinControl* control = activeControl_) Application->Dispatch([control] { control->DoEnter(); });
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void TForm::Close() {
  if (modal_) {
    modalResult_ = mrCancel;
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) OnClose(this, action);
  if (action == TCloseAction::caNone) return;
  if (Application->MainForm() == this) Application->Terminate();
  else Hide();
}

TModalResult TForm::ShowModal() {
  if (Visible() || modal_) throw EInvalidOperation("Cannot make a visible window modal");
  modal_ = true;
  modalResult_ = mrNone;
  Application->PushModal(this);
  struct Restore {
    TForm* form;
    ~Restore() {
      Application->PopModal();
      form->modal_ = false;
    }
  } restore{this};
  Show();
  for (;;) {
    if (Application->Terminated()) {
      modalResult_ = mrCancel;
      break;
    }
    if (modalResult_ != mrNone) {
      // Ending the modal loop asks the form as a close does.
      TCloseAction action = TCloseAction::caHide;
      if (!CloseQuery()) action = TCloseAction::caNone;
      else if (OnClose) OnClose(this, action);
      if (action != TCloseAction::caNone) break;
      modalResult_ = mrNone;
      continue;
    }
    Application->HandleMessage();
  }
  Hide();
  return modalResult_;
}

void TForm::SetActiveControl(TWinControl* control) {
  if (control == activeControl_) return;
  if (control && (control->ParentForm() != this || control == this))
    throw EInvalidOperation("The control is not on this form");
  TWinControl* old = activeControl_;
  if (old) old->DoExit();  // may throw: the focus stays where it is
  activeControl_ = control;
  if (old) ControlChanged(*old);
  if (control) {
    control->DoEnter();
    ControlChanged(*control);
  }
}

TWinControl* TForm::FindNextControl(TWinControl* current, bool forward) const {
  std::vector<TWinControl*> order;
  CollectTabOrder(*this, order);
  if (order.empty()) return nullptr;
  auto it = std::find(order.begin(), order.end(), current);
  if (it == order.end()) return forward ? order.front() : order.back();
  const size_t i = static_cast<size_t>(it - order.begin());
  const size_t n = order.size();
  return order[forward ? (i + 1) % n : (i + n - 1) % n];
}

void TForm::SelectNext(TWinControl* current, bool forward) {
  if (TWinControl* next = FindNextControl(current, forward)) SetActiveControl(next);
}

TButton* TForm::DefaultButton() const { return FindButton(*this, true); }
TButton* TForm::CancelButton() const { return FindButton(*this, false); }

void TForm::CloseRequest() { Close(); }

bool TForm::UserKey(uint16_t key, TShiftState shift) {
  TWinControl* active = activeControl_;
  if (active && active->EnabledInTree() && active->KeyDown(key, shift)) return true;
  if (shift & (ssAlt | ssCtrl)) return false;
  switch (key) {
    case vk::Tab:
      SelectNext(active, (shift & ssShift) == 0);
      return true;
    case vk::Left:
    case vk::Up:
      SelectNext(active, false);
      return true;
    case vk::Right:
    case vk::Down:
      SelectNext(active, true);
      return true;
    case vk::Return:
      if (TButton* b = DefaultButton(); b && b->EnabledInTree()) {
        b->UserClick();
        return true;
      }
      return false;
    case vk::Escape:
      if (TButton* b = CancelButton(); b && b->EnabledInTree()) b->UserClick();
      else CloseRequest();
      return true;
    default:
      return false;
  }
}

void TForm::UserChar(const std::string& character) {
  if (activeControl_ && activeControl_->EnabledInTree()) activeControl_->KeyPress(character);
}

void TForm::ControlChanged(TControl& control) {
  if (backend_) backend_->Invalidate(control);
}

void TForm::ControlRemoved(TControl& control) {
  for (TControl* c = activeControl_; c; c = c->Parent())
    if (c == &control) {
      activeControl_ = nullptr;
      break;
    }
  if (backend_) backend_->DestroyControl(control);
}

void TForm::Notification(rtl::TComponent* component, bool removed) {
  if (removed && component == activeControl_) activeControl_ = nullptr;
}

void TForm::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "CLIENTWIDTH") SetClientWidth(DescriptionInt(value, name));
  else if (key == "CLIENTHEIGHT") SetClientHeight(DescriptionInt(value, name));
  else if (key == "PIXELSPERINCH") {
    const int ppi = DescriptionInt(value, name);
    if (ppi <= 0) throw rtl::EComponentError("Property " + name + " must be positive");
    SetPixelsPerInch(ppi);
  } else if (key == "TEXTHEIGHT") DescriptionInt(value, name);
  else if (key == "POSITION")
    SetPosition(EnumFromName<TPosition>(value, name, {"poDesigned", "poDefault", "poDefaultPosOnly",
                                                      "poDefaultSizeOnly", "poScreenCenter",
                                                      "poDesktopCenter", "poMainFormCenter",
                                                      "poOwnerFormCenter"}));
  else if (key == "BORDERSTYLE")
    borderStyle_ = EnumFromName<TFormBorderStyle>(
        value, name, {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow", "bsSizeToolWin"});
  else if (key == "BORDERICONS") {
    if (value.kind != rtl::PropValue::Kind::Set)
      throw rtl::EComponentError("Property " + name + " takes a set, such as [biSystemMenu]");
  } else if (key == "OLDCREATEORDER" || key == "SCALED" || key == "KEYPREVIEW" || key == "AUTOSCROLL")
    DescriptionBool(value, name);
  else if (key == "WINDOWSTATE")
    SetWindowState(EnumFromName<TWindowState>(value, name, {"wsNormal", "wsMinimized", "wsMaximized"}));
  else if (key == "FORMSTYLE")
    EnumFromName<int>(value, name, {"fsNormal", "fsMDIChild", "fsMDIForm", "fsStayOnTop"});
  else if (key == "VISIBLE") showDesigned_ = DescriptionBool(value, name);
  else if (key == "ACTIVECONTROL") activeControl_ = ResolveComponent<TWinControl>(value.AsIdent(name), name);
  else if (key == "ONCREATE") OnCreate = ResolveMethod(value.AsIdent(name), name);
  else if (key == "ONSHOW") OnShow = ResolveMethod(value.AsIdent(name), name);
  else if (key == "ONHIDE") OnHide = ResolveMethod(value.AsIdent(name), name);
  else if (key == "ONACTIVATE") OnActivate = ResolveMethod(value.AsIdent(name), name);
  else TWinControl::SetProperty(name, value);
}

void TForm::InitFromDescription(std::string_view description, const std::string& source) {
  ReadDescription(*this, description, source);
  Application->Dispatch([this] {
    if (OnCreate) OnCreate(this);
  });
  if (showDesigned_) Show();
}

// ---------------------------------------------------------------------------

TDataModule::TDataModule(rtl::TComponent* owner) : rtl::TComponent(owner) { SetIsRoot(); }

void TDataModule::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "LEFT" || key == "TOP" || key == "WIDTH" || key == "HEIGHT" ||
      key == "HORIZONTALOFFSET" || key == "VERTICALOFFSET" || key == "PIXELSPERINCH")
    DescriptionInt(value, name);
  else if (key == "OLDCREATEORDER") DescriptionBool(value, name);
  else if (key == "ONCREATE") OnCreate = ResolveMethod(value.AsIdent(name), name);
  else rtl::TComponent::SetProperty(name, value);
}

void TDataModule::InitFromDescription(std::string_view description, const std::string& source) {
  ReadDescription(*this, description, source);
  Application->Dispatch([this] {
    if (OnCreate) OnCreate(this);
  });
}

}  // namespace ui
