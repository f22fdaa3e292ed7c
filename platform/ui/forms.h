// Forms (TForm) and data modules (TDataModule): the roots of form
// descriptions. A program derives its own class from one of them, publishes
// its components and handlers, and reads its description in its
// constructor:
//
//   TForm1::TForm1(rtl::TComponent* owner) : ui::TForm(owner) {
//     PublishComponent("Button1", Button1);
//     PublishMethod("Button1Click", [this](rtl::TObject* s) { Button1Click(s); });
//     InitFromDescription(kQuendrasForm, "Quendras.form");
//   }
//
// Closing: Close() on a modal form sets ModalResult to mrCancel, which ends
// ShowModal; on the application's main form it ends the application; on any
// other form it hides the form. The title bar's close button does the same.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/ui/controls.h"

namespace ui {

class Backend;
class TButton;

using TModalResult = int;
constexpr TModalResult mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4,
                       mrIgnore = 5, mrYes = 6, mrNo = 7, mrAll = 8;

enum class TPosition {
  poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter,
  poDesktopCenter, poMainFormCenter, poOwnerFormCenter
};
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };
enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };

// Design metrics of a window frame at 120 pixels per inch: Width and Height
// of a form are its outer size, its controls sit in the client area inside.
constexpr int kDesignBorder = 4;
constexpr int kDesignCaptionHeight = 24;

class TForm : public TWinControl {
 public:
  explicit TForm(rtl::TComponent* owner);
  ~TForm() override;
  std::string ClassName() const override { return "TForm"; }
  TForm* AsForm() override { return this; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  // Size of the area inside the frame, in design pixels.
  int ClientWidth() const;
  int ClientHeight() const;
  void SetClientWidth(int v);
  void SetClientHeight(int v);
  // The pixels per inch the design was made at; backends scale by the
  // screen's over this.
  int PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(int v) { pixelsPerInch_ = v; }
  TPosition Position() const { return position_; }
  void SetPosition(TPosition v) { position_ = v; }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  // How the window is shown: normal, minimised or maximised. Backends
  // without windows (headless, tty) keep it and draw the form as normal.
  TWindowState WindowState() const { return windowState_; }
  void SetWindowState(TWindowState v) { windowState_ = v; }

  // Showing and hiding; Show runs OnShow each time the form becomes visible.
  void Show();
  void Hide();
  void Close();
  // Shows the form modally: runs the message loop until ModalResult is not
  // mrNone, then hides the form and returns it. Throws EInvalidOperation
  // for a form that is already visible.
  TModalResult ShowModal();
  bool Modal() const { return modal_; }
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult v) { modalResult_ = v; }

  // The control with the focus (null: none).
  TWinControl* ActiveControl() const { return activeControl_; }
  // Moves the focus: runs the old control's DoExit (which may throw and
  // keep the focus) and the new one's DoEnter.
  void SetActiveControl(TWinControl* control);
  // The next (or previous) control after `current` in tab order, through
  // nested containers, that can take the focus; null when there is none.
  TWinControl* FindNextControl(TWinControl* current, bool forward) const;
  void SelectNext(TWinControl* current, bool forward);
  // The button with Default (or Cancel) set, or null.
  TButton* DefaultButton() const;
  TButton* CancelButton() const;

  // Raw input from the window system.
  void CloseRequest();                               // the title bar's close button
  // A key, to the focused control first; true when something used it.
  bool UserKey(uint16_t key, TShiftState shift);
  void UserChar(const std::string& character);

  rtl::TNotifyEvent OnCreate, OnShow, OnHide, OnActivate;
  std::function<void(rtl::TObject* sender, TCloseAction& action)> OnClose;
  std::function<void(rtl::TObject* sender, bool& canClose)> OnCloseQuery;

  // The backend that shows this form, while its window exists.
  Backend* WindowBackend() const { return backend_; }
  // Called by controls of this form (see TControl::Invalidate).
  void ControlChanged(TControl& control);
  void ControlRemoved(TControl& control);

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Notification(rtl::TComponent* component, bool removed) override;

 protected:
  // Reads the description into this form: its properties, its components,
  // its event bindings and the published members; then runs OnCreate.
  // Throws EComponentError (naming `source` and the line) for anything the
  // description names that does not exist.
  void InitFromDescription(std::string_view description, const std::string& source);
  void VisibleChanged() override;

 private:
  friend class TApplication;
  bool CloseQuery();
  void EnsureFocus();
  int pixelsPerInch_ = 120;
  TPosition position_ = TPosition::poDesigned;
  TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
  TWindowState windowState_ = TWindowState::wsNormal;
  bool modal_ = false;
  TModalResult modalResult_ = mrNone;
  TWinControl* activeControl_ = nullptr;
  Backend* backend_ = nullptr;
  bool showDesigned_ = false;  // Visible = True in the description
};

// A container of non-visual components (tables, data sources) without a
// window. It is a root of descriptions like a form.
class TDataModule : public rtl::TComponent {
 public:
  explicit TDataModule(rtl::TComponent* owner);
  std::string ClassName() const override { return "TDataModule"; }
  rtl::TNotifyEvent OnCreate;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 protected:
  void InitFromDescription(std::string_view description, const std::string& source);
};

}  // namespace ui
