// The terminal backend (see tty.h): the forms it shows and where their
// controls were drawn, and the input events handed to them: keys to the
// focused control, a click to the control under it, Ctrl-C to the main
// form, a message box's own loop. Its hold on the terminal is in
// tty_terminal.cpp, input decoding in tty_input.cpp, drawing in
// tty_draw.cpp.
#include "platform/ui/backends/tty.h"

#include <unistd.h>

#include <algorithm>

#include "platform/rtl/pass_control.h"
#include "platform/ui/application.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/mask.h"
#include "platform/ui/spin.h"
#include "platform/ui/stdctrls.h"

namespace ui {

TtyBackend::TtyBackend(const Options& options) : opt_(options) {}

TtyBackend::~TtyBackend() { Shutdown(); }

// ---------------------------------------------------------------------------
// A pass in a handler

void TtyBackend::PassProgress(const std::string& line) {
  if (!started_ || shutDown_) return;
  Flush();   // the labels that follow the pass (a product code) show too
  PassPollInterrupt();
  if (rtl::StopRequested()) return;   // the stop message stays
  PassStatus(line);
}

void TtyBackend::PassStopping() { PassStatus("Stopping at the next record... (Ctrl-C again ends at once)"); }

void TtyBackend::PassEnded() { dirty_ = true; }

void TtyBackend::PassReport(const std::string& text) {
  if (started_ && !shutDown_ && isatty(opt_.outFd) == 1) {
    heldReport_ += text;
    return;
  }
  [[maybe_unused]] ssize_t n = write(opt_.outFd, text.data(), text.size());
}

// ---------------------------------------------------------------------------
// Forms and controls

TtyBackend::Placed& TtyBackend::PlacedFor(TControl& control) {
  Placed& p = placed_[&control];
  control.SetWindowHandle(&p);
  return p;
}

void TtyBackend::ShowForm(TForm& form, bool) {
  Start();
  forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
  forms_.push_back(&form);
  ForEachControl(form, [&](TControl& c) { PlacedFor(c).form = &form; });
  dirty_ = true;
}

void TtyBackend::HideForm(TForm& form) {
  forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
  for (auto& [c, p] : placed_)
    if (p.form == &form) p.visible = false;
  dirty_ = true;
}

void TtyBackend::DestroyForm(TForm& form) {
  forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
  drops_.erase(std::remove_if(drops_.begin(), drops_.end(), [&](const DropList& d) { return d.form == &form; }),
               drops_.end());
  for (auto it = placed_.begin(); it != placed_.end();) {
    if (it->second.form == &form) {
      it->first->SetWindowHandle(nullptr);
      if (pressed_ == it->first) pressed_ = nullptr;
      it = placed_.erase(it);
    } else {
      ++it;
    }
  }
  dirty_ = true;
}

void TtyBackend::DestroyControl(TControl& control) {
  drops_.erase(std::remove_if(drops_.begin(), drops_.end(),
                              [&](const DropList& d) { return d.combo == &control; }),
               drops_.end());
  placed_.erase(&control);
  control.SetWindowHandle(nullptr);
  if (pressed_ == &control) pressed_ = nullptr;
  dirty_ = true;
}

void TtyBackend::Invalidate(TControl& control) {
  dirty_ = true;
  if (!control.WindowHandle())
    if (TForm* form = control.ParentForm())
      if (std::find(forms_.begin(), forms_.end(), form) != forms_.end()) PlacedFor(control).form = form;
}

void TtyBackend::ProgressChanged(TProgressBar& bar) {
  auto* p = static_cast<Placed*>(bar.WindowHandle());
  if (!p || !p->visible || !started_ || shutDown_) return;
  if (forms_.empty() || p->form != forms_.back() || boxShown_) return;  // covered
  DrawBar(*p, bar, true);
}

// ---------------------------------------------------------------------------
// Input handed to the components

TtyBackend::DropList* TtyBackend::DropListAt(int row, int col) {
  for (DropList& d : drops_)
    if (!forms_.empty() && d.form == forms_.back() && row >= d.row && row < d.row + d.rows && col >= d.col &&
        col < d.col + d.width)
      return &d;
  return nullptr;
}

// A click on a control, reported as what the user did to it there: the
// cell says which entry of a list, where in an edit the caret goes, which
// arrow of a spin edit; anywhere on any other control it is a plain click.
class TtyBackend::Clicker : public ControlVisitor {
 public:
  Clicker(const Placed& placed, int row, int col) : p_(placed), row_(row), col_(col) {}

  void Visit(TForm& form) override { form.UserClick(); }
  void Visit(TWinControl& control) override { control.UserClick(); }
  void Visit(TButton& button) override { button.UserClick(); }
  void Visit(TLabel& label) override { label.UserClick(); }
  void Visit(const DataLabel& text) override { text.label.UserClick(); }
  void Visit(TGroupBox& box) override { box.UserClick(); }
  void Visit(TRadioButton& radio) override { radio.UserClick(); }
  void Visit(TComboBox& combo) override { combo.UserClick(); }
  void Visit(TProgressBar& bar) override { bar.UserClick(); }
  void Visit(TEdit& edit) override { Edit(edit); }
  void Visit(TMaskEdit& edit) override { Edit(edit); }

  void Visit(TSpinEdit& spin) override {
    // The arrows are the field's last two cells.
    const int arrows = p_.col + p_.width - 2;
    if (col_ < arrows) Edit(spin);
    else if (col_ == arrows) spin.UserClickUp();
    else spin.UserClickDown();
  }

  void Visit(TListBox& list) override {
    const int index = list.TopIndex() + row_ - p_.row;
    if (index >= 0 && index < list.Items().Count()) list.UserChoose(index);
    else list.UserClick();
  }

 private:
  void Edit(TCustomEdit& edit) {
    edit.UserClick();
    if (edit.Focused()) edit.SetSelStart(p_.scroll + col_ - p_.col);
  }
  const Placed& p_;
  int row_, col_;
};

void TtyBackend::ClickAt(TControl& target, int row, int col) {
  Clicker clicker(PlacedFor(target), row, col);
  target.Accept(clicker);
}

TComboBox* TtyBackend::OpenedList(TControl* control) {
  for (const DropList& d : drops_)
    if (d.combo == control && d.combo->DroppedDown()) return d.combo;
  return nullptr;
}

TControl* TtyBackend::HitTest(int row, int col) {
  if (forms_.empty()) return nullptr;
  TForm* top = forms_.back();
  TControl* best = nullptr;
  int bestArea = 0;
  for (auto& [c, p] : placed_) {
    if (p.form != top || !p.visible || c == top) continue;
    if (row >= p.row && row < p.row + p.height && col >= p.col && col < p.col + p.width) {
      const int area = p.width * p.height;
      if (!best || area < bestArea) {
        best = c;
        bestArea = area;
      }
    }
  }
  return best;
}

void TtyBackend::DispatchEvent(const Event& e) {
  TForm* form = Application->ActiveForm();
  switch (e.kind) {
    case Event::Kind::Key:
      if (!form) return;
      Application->Dispatch([&] {
        if (!form->UserKey(e.key, e.shift) && e.key == vk::Space) form->UserChar(" ");
      });
      break;
    case Event::Kind::Char:
      if (form) Application->Dispatch([&] { form->UserChar(e.text); });
      break;
    case Event::Kind::MousePress:
      pressed_ = nullptr;
      if (DropList* d = DropListAt(e.row, e.col)) {
        TComboBox* combo = d->combo;
        const int index = combo->TopIndex() + e.row - d->row;
        Application->Dispatch([combo, index] { combo->UserHighlight(index); });
        pressed_ = combo;
        break;
      }
      pressed_ = HitTest(e.row, e.col);
      break;
    case Event::Kind::MouseRelease: {
      TControl* target = pressed_;
      pressed_ = nullptr;
      if (!target) break;
      if (DropList* d = DropListAt(e.row, e.col); d && d->combo == target) {
        TComboBox* combo = d->combo;
        const int index = combo->TopIndex() + e.row - d->row;
        Application->Dispatch([combo, index] { combo->UserChoose(index); });
      } else if (HitTest(e.row, e.col) == target) {
        const int row = e.row, col = e.col;
        Application->Dispatch([this, target, row, col] { ClickAt(*target, row, col); });
      } else if (TComboBox* combo = OpenedList(target)) {
        // Pressed in the opened list, released outside it: it closes.
        Application->Dispatch([combo] { combo->SetDroppedDown(false); });
      }
      break;
    }
    case Event::Kind::Interrupt:
      if (TForm* main = Application->MainForm()) Application->Dispatch([main] { main->CloseRequest(); });
      break;
    case Event::Kind::Resize:
    case Event::Kind::Redraw:
      dirty_ = true;
      break;
  }
}

bool TtyBackend::WaitAndDispatch(int timeoutMs) {
  Start();
  if (dirty_) Redraw();
  // One event a call: the loop looks at its state between events.
  Event e;
  bool got = false;
  if (!NextEvent(timeoutMs, e, got)) return false;
  if (got) DispatchEvent(e);
  return true;
}

void TtyBackend::ProcessPending() {
  if (!started_) return;
  ReadEvents(0);
  while (!pending_.empty()) {
    Event e = pending_.front();
    pending_.pop_front();
    DispatchEvent(e);
  }
}

void TtyBackend::MessageBox(const std::string& text, const std::string& caption, MessageKind kind) {
  if (shutDown_) return;
  Start();
  boxText_ = text;
  boxCaption_ = caption;
  boxKind_ = kind;
  boxShown_ = true;
  dirty_ = true;
  bool interrupted = false;
  for (;;) {
    if (dirty_) Redraw();
    Event e;
    bool got = false;
    if (!NextEvent(-1, e, got)) break;
    if (!got) continue;
    if (e.kind == Event::Kind::Key && (e.key == vk::Return || e.key == vk::Escape || e.key == vk::Space))
      break;
    if (e.kind == Event::Kind::MouseRelease) break;
    if (e.kind == Event::Kind::Interrupt) {
      interrupted = true;
      break;
    }
    if (e.kind == Event::Kind::Resize || e.kind == Event::Kind::Redraw) dirty_ = true;
  }
  boxShown_ = false;
  dirty_ = true;
  // Ctrl-C in a message box still closes the program once the box is gone.
  if (interrupted) RaiseInterrupt();
}

}  // namespace ui