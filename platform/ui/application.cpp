// The application object: start-up, the message loop, scripts, the default
// exception handler and the exit status.
#include "platform/ui/application.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/idle.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/platform_options.h"
#include "platform/ui/stdctrls.h"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "0"
#endif

namespace ui {

namespace {

std::string Upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

TApplication& DefaultApplication() {
  static TApplication app;
  return app;
}

// The pressable control whose caption (or, failing that, name) is `target`.
TControl* FindPressTarget(const TWinControl& parent, const std::string& target, bool byName) {
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (c->CanBePressed() &&
        Upper(byName ? c->Name() : c->PlainCaption()) == target)
      return c;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TControl* found = FindPressTarget(*w, target, byName)) return found;
  }
  return nullptr;
}

}  // namespace

TApplication* Application = &DefaultApplication();

TApplication::TApplication() : rtl::TComponent(nullptr) {}

TApplication::~TApplication() {
  DestroyOwned();
  if (backend_ && !shutDown_) backend_->Shutdown();
}

void TApplication::Initialize(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    std::string name = argv[0];
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    programName_ = name;
  }
  ParsedOptions parsed = ParsePlatformOptions(programName_, VELMOR_VERSION, argc, argv,
                                              CurrentPlatformEnvironment());
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    std::exit(parsed.exitCode);
  }
  try {
    Initialize(parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", programName_.c_str(), e.what());
    std::exit(2);
  }
}

void TApplication::Initialize(const PlatformOptions& options) {
  Initialize(MakeBackend(options.platform.empty() ? "headless" : options.platform, programName_));
  for (const std::string& press : options.presses) ScriptPress(press);
}

void TApplication::Initialize(std::unique_ptr<Backend> backend) { backend_ = std::move(backend); }

Backend& TApplication::WindowBackend() {
  if (!backend_) backend_ = MakeBackend("headless", programName_);
  return *backend_;
}

void TApplication::FormCreated(rtl::TComponent* instance) {
  if (!mainForm_)
    if (auto* form = dynamic_cast<TForm*>(instance)) mainForm_ = form;
}

void TApplication::Notification(rtl::TComponent* component, bool removed) {
  if (!removed) return;
  if (component == mainForm_) mainForm_ = nullptr;
  modalStack_.erase(std::remove(modalStack_.begin(), modalStack_.end(), component),
                    modalStack_.end());
}

TForm* TApplication::ActiveForm() const {
  return modalStack_.empty() ? mainForm_ : modalStack_.back();
}

void TApplication::Run() {
  if (mainForm_ && !terminated_) {
    Dispatch([this] { mainForm_->Show(); });
    while (!terminated_ && mainForm_) HandleMessage();
  }
  Idle();
  DestroyOwned();
  if (backend_ && !shutDown_) {
    shutDown_ = true;
    backend_->Shutdown();
  }
}

void TApplication::HandleMessage() {
  Idle();
  if (terminated_) return;
  TForm* form = ActiveForm();
  if (!form) {
    Terminate();
    return;
  }
  Backend& backend = WindowBackend();
  if (!script_.empty()) {
    if (backend.ReadyForInput(*form)) {
      ScriptStep step = std::move(script_.front());
      script_.pop_front();
      RunScriptStep(step);
    } else {
      backend.WaitAndDispatch(20);
    }
    return;
  }
  if (scriptUsed_ || !backend.Interactive()) {
    CloseAsByButton(*form);
    return;
  }
  if (!backend.WaitAndDispatch(-1)) CloseAsByButton(*form);
}

void TApplication::CloseAsByButton(TForm& form) {
  Dispatch([&form] { form.CloseRequest(); });
  // Nothing can come to close it later: a form that refused to close, or
  // a modal form whose loop is not running, ends the program here.
  if (!terminated_ && ActiveForm() == &form && form.Visible() &&
      (!form.Modal() || form.ModalResult() == mrNone))
    Terminate();
}

void TApplication::RunScriptStep(const ScriptStep& step) {
  TForm* form = ActiveForm();
  switch (step.kind) {
    case ScriptStep::Kind::Press: {
      const std::string target = Upper(step.target);
      TControl* c = FindPressTarget(*form, target, false);
      if (!c) c = FindPressTarget(*form, target, true);
      const std::string where = form->Name().empty() ? form->ClassName() : form->Name();
      if (!c) {
        UsageError("--press " + step.target + ": " + where +
                   " has no button with that caption or name");
        return;
      }
      if (!c->Showing() || !c->EnabledInTree()) {
        UsageError("--press " + step.target + ": the button is " +
                   (c->Showing() ? "disabled" : "not visible") + " on " + where);
        return;
      }
      Dispatch([c] { c->UserClick(); });
      break;
    }
    case ScriptStep::Kind::Close:
      Dispatch([form] { form->CloseRequest(); });
      break;
    case ScriptStep::Kind::Key:
      Dispatch([form, &step] { form->UserKey(step.key, step.shift); });
      break;
    case ScriptStep::Kind::Call:
      Dispatch(step.call);
      break;
  }
}

void TApplication::ProcessMessages() { WindowBackend().ProcessPending(); }

void TApplication::Idle() {
  try {
    rtl::RunIdleHandlers();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TApplication::DestroyOwned() {
  // The last created first.
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
  mainForm_ = nullptr;
  modalStack_.clear();
}

void TApplication::Dispatch(const std::function<void()>& input) {
  try {
    input();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TApplication::HandleException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    MessageBox("An unknown failure ended the operation.", Title(), MessageKind::Error);
  }
}

void TApplication::ShowException(const std::exception& e) {
  std::string text = e.what();
  // The class library ends the sentence when the message does not.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  MessageBox(text, Title(), MessageKind::Error);
}

void TApplication::MessageBox(const std::string& text, const std::string& caption,
                              MessageKind kind) {
  messageShown_ = true;
  WindowBackend().MessageBox(text, caption.empty() ? Title() : caption, kind);
}

const std::string& TApplication::Title() const {
  return title_.empty() ? programName_ : title_;
}

void TApplication::ScriptPress(const std::string& target) {
  ScriptStep s{ScriptStep::Kind::Press, target, 0, 0, {}};
  script_.push_back(std::move(s));
  scriptUsed_ = true;
}

void TApplication::ScriptClose() {
  script_.push_back(ScriptStep{ScriptStep::Kind::Close, {}, 0, 0, {}});
  scriptUsed_ = true;
}

void TApplication::ScriptKey(uint16_t key, TShiftState shift) {
  script_.push_back(ScriptStep{ScriptStep::Kind::Key, {}, key, shift, {}});
  scriptUsed_ = true;
}

void TApplication::ScriptCall(std::function<void()> step) {
  script_.push_back(ScriptStep{ScriptStep::Kind::Call, {}, 0, 0, std::move(step)});
  scriptUsed_ = true;
}

void TApplication::UsageError(const std::string& message) {
  WindowBackend().WriteError(programName_ + ": " + message);
  usageError_ = true;
  Terminate();
}

int TApplication::ExitCode() const {
  if (usageError_) return 2;
  return messageShown_ ? 1 : 0;
}

void ShowMessage(const std::string& text) {
  Application->MessageBox(text, Application->Title(), MessageKind::Information);
}

void RegisterControlClasses() {
  rtl::RegisterClassOf<TButton>("TButton");
  rtl::RegisterClassOf<TLabel>("TLabel");
  rtl::RegisterClassOf<TProgressBar>("TProgressBar");
  rtl::RegisterClassOf<TForm>("TForm");
  rtl::RegisterClassOf<TDataModule>("TDataModule");
}

}  // namespace ui
