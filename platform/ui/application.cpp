// The application object: start-up, the message loop, scripts, the default
// exception handler and the exit status.
#include "platform/ui/application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/idle.h"
#include "platform/rtl/text.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/mask.h"
#include "platform/ui/platform_options.h"
#include "platform/ui/spin.h"
#include "platform/ui/stdctrls.h"
#include "platform/ui/utf8.h"

#ifndef VELMOR_VERSION
// Used when the build does not define the macro itself; the value goes to the option parser as the
// program's version.
#define VELMOR_VERSION "0"
#endif

namespace ui {

namespace {

// A function-local static is built on the first call, here while Application is initialised, and
// destroyed at process exit, so the destructor runs even when Run was never reached.
TApplication& DefaultApplication() {
  static TApplication app;
  return app;
}

// The pressable control whose caption (or, failing that, name) is `target`.
TControl* FindPressTarget(const TWinControl& parent, const std::string& target, bool byName) {
  // The search goes depth first and tests a control before its children, so the first match in
  // control order wins when captions repeat. Only the control's text is upper-cased here; the
  // caller must pass `target` in upper case already.
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (c->CanBePressed() &&
        rtl::UpperCase(byName ? c->Name() : c->PlainCaption()) == target)
      return c;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TControl* found = FindPressTarget(*w, target, byName)) return found;
  }
  return nullptr;
}

}  // namespace

// Set during dynamic initialisation, so a static constructor in another source file that runs
// earlier still sees a null pointer.
TApplication* Application = &DefaultApplication();

TApplication::TApplication() : rtl::TComponent(nullptr) {}

// Does the clean-up of Run for a program that never got there. Owned components go first, while
// backend_ and the members that Notification touches still exist; left to the base class
// destructor, they would outlive both. shutDown_ keeps Shutdown from being called a second time
// after Run.
TApplication::~TApplication() {
  DestroyOwned();
  if (backend_ && !shutDown_) backend_->Shutdown();
  // The progress hook holds a plain pointer to passObserver_. It is cleared before the observer
  // dies, but only if it is still this object's, so an observer installed by someone else stays in
  // place.
  if (passObserver_ && rtl::CurrentProgressObserver() == passObserver_.get()) rtl::SetProgressObserver(nullptr);
}

void TApplication::Initialize(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    std::string name = argv[0];
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    programName_ = name;
  }
  ParsedOptions parsed = ParsePlatformOptions(programName_, VELMOR_VERSION, argc, argv,
                                              CurrentPlatformEnvironment(), help_);
  // A negative exitCode means that the program goes on. Zero or more means that the options
  // settled the run, and the process ends before any backend is made.
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    std::exit(parsed.exitCode);
  }
  std::fputs(parsed.notes.c_str(), stderr);
  try {
    // A script that cannot be loaded or a platform name that MakeBackend does not know throws from
    // here and becomes one line on standard error and status 2.
    Initialize(parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", programName_.c_str(), e.what());
    std::exit(2);
  }
}

void TApplication::Initialize(const PlatformOptions& options) {
  // The script first: a bad one is a usage error before any window opens.
  std::vector<ScriptAction> script;
  if (!options.script.empty()) script = LoadScript(options.script);
  Initialize(MakeBackend(options.platform.empty() ? "headless" : options.platform, programName_));
  // Presses are queued ahead of the script file's actions, whatever their order on the command
  // line.
  for (const std::string& press : options.presses) ScriptPress(press);
  Script(std::move(script));
  // Only stored here, because the forms do not exist until CreateForm has run; Run reads both.
  showForm_ = options.showForm;
  windowState_ = options.windowState;
  rtl::SetDryRun(options.dryRun);
}

// Hands a pass's progress to the backend and the application's status line,
// with the pass's clock, and its summary to standard output, the status line
// and the closing note.
class ApplicationPassObserver : public rtl::ProgressObserver {
 public:
  explicit ApplicationPassObserver(TApplication& app) : app_(app) {}
  // The callbacks are noexcept, so an exception that got past the catch would end the process
  // through std::terminate.
  void Progress(int64_t done, int64_t total, const std::string& unit, const std::string& label) noexcept override {
    try {
      // The first progress call after an Ended opens a new pass: the tracker forgets the old count
      // and clock, and an earlier summary no longer counts as this pass's.
      if (!running_) {
        running_ = true;
        reported_ = false;
        tracker_.Reset();
      }
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      // Sets status_ directly instead of calling ShowStatus, since PassProgress already hands the
      // same line to the backend.
      app_.status_ =
          tracker_.Line(done, total, unit, label, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      app_.WindowBackend().PassProgress(app_.status_);
    } catch (...) {
      // A display that fails is no reason to stop the pass.
    }
  }
  void Stopping() noexcept override {
    try {
      app_.WindowBackend().PassStopping();
    } catch (...) {
    }
  }
  // Relies on Report coming before it when a pass succeeds: reported_ then leaves the summary in
  // the status line. Otherwise a last count of "1,234 of 5,000 rows" gives "Stopped after about
  // 1,234 of 5,000 rows", and a pass that showed no progress changes nothing. Where() has to be
  // read before the tracker is reset.
  void Ended() noexcept override {
    try {
      // A pass that ended without its summary failed or was stopped: the
      // line says so, not a rate that no longer runs. Where exactly is the
      // message's business; the line knows only the last count it showed.
      if (!reported_ && !tracker_.Where().empty()) app_.ShowStatus("Stopped after about " + tracker_.Where());
      running_ = false;
      reported_ = false;
      tracker_.Reset();
      app_.WindowBackend().PassEnded();
    } catch (...) {
    }
  }
  void Report(const std::string& text) noexcept override {
    try {
      // Set before the calls that may throw, so that a failing display does not make Ended
      // announce a finished pass as stopped.
      reported_ = true;
      app_.WindowBackend().PassReport(text);
      app_.SetClosingNote(text);
      // Without a line break find returns npos, and substr then takes the whole text.
      app_.ShowStatus(text.substr(0, text.find('\n')));
    } catch (...) {
    }
  }

 private:
  TApplication& app_;
  PassProgressTracker tracker_;
  bool running_ = false;
  bool reported_ = false;
};

void TApplication::Initialize(std::unique_ptr<Backend> backend) {
  // Must precede the assignment to passObserver_ below, which destroys the old observer; the hook
  // would otherwise point at freed memory.
  if (passObserver_ && rtl::CurrentProgressObserver() == passObserver_.get()) rtl::SetProgressObserver(nullptr);
  backend_ = std::move(backend);
  passObserver_ = std::make_unique<ApplicationPassObserver>(*this);
  rtl::SetProgressObserver(passObserver_.get());
}

// Falls back to a headless backend, so messages and errors raised before Initialize still have
// somewhere to go.
Backend& TApplication::WindowBackend() {
  if (!backend_) Initialize(MakeBackend("headless", programName_));
  return *backend_;
}

// Called once the constructor has finished, so mainForm_ is still null while the first form is
// being built. Anything that is not a TForm fails the cast and leaves the place open for a later
// form.
void TApplication::FormCreated(rtl::TComponent* instance) {
  if (!mainForm_)
    if (auto* form = dynamic_cast<TForm*>(instance)) mainForm_ = form;
}

// Drops the plain pointers to a component that is going away. This is what lets Run's loop end
// when the main form is destroyed, and keeps ActiveForm from returning a dead form. The component
// is compared by address alone, as it may be partly destroyed by now.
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
  // Skipped when no form was created or when CreateForm failed and terminated the application; the
  // clean-up at the end runs either way.
  if (mainForm_ && !terminated_) {
    // The named form has its own modal loop, in which the program may be terminated or the main
    // form destroyed, hence the second test of both.
    if (!showForm_.empty()) ShowNamedForm();
    if (!terminated_ && mainForm_) {
      // A program started minimised or maximised shows its main form so.
      if (windowState_ == "minimized") mainForm_->SetWindowState(TWindowState::wsMinimized);
      else if (windowState_ == "maximized") mainForm_->SetWindowState(TWindowState::wsMaximized);
      else if (windowState_ == "normal") mainForm_->SetWindowState(TWindowState::wsNormal);
      Dispatch([this] { mainForm_->Show(); });
    }
    while (!terminated_ && mainForm_) HandleMessage();
    // The last word before the window goes: a person who started the
    // program from a menu sees no standard output.
    if (mainForm_ && !closingNote_.empty() && DrivenByAPerson())
      Dispatch([this] { backend_->ShowClosingNote(Title(), closingNote_); });
  }
  // A last round of idle handlers while the forms and data modules still exist; DestroyOwned then
  // removes them before the backend shuts down.
  Idle();
  DestroyOwned();
  if (backend_ && !shutDown_) {
    // Set before the call, so that the destructor does not repeat Shutdown even if this one
    // throws.
    shutDown_ = true;
    backend_->Shutdown();
  }
}

void TApplication::HandleMessage() {
  Idle();
  // An idle handler may have ended the program, or its exception may have been a stop request that
  // did.
  if (terminated_) return;
  TForm* form = ActiveForm();
  if (!form) {
    Terminate();
    return;
  }
  Backend& backend = WindowBackend();
  if (!script_.empty()) {
    // A window may need some time to come up. Until it is ready the step stays queued and the
    // backend gets 20 ms at a time to handle its events.
    if (backend.ReadyForInput(*form)) {
      // The step leaves the queue before it runs. A press may open a modal form whose own loop
      // calls HandleMessage again, and that inner loop must find the next step at the front, not
      // this one once more.
      ScriptAction step = std::move(script_.front());
      script_.pop_front();
      RunScriptStep(step);
    } else {
      backend.WaitAndDispatch(20);
    }
    return;
  }
  // scriptUsed_ stays set after the queue empties, so even an interactive backend closes the form
  // in front here instead of waiting for a person.
  if (scriptUsed_ || !backend.Interactive()) {
    CloseAsByButton(*form);
    return;
  }
  // A negative timeout waits without limit. False means that input has ended for good, and looping
  // on would never reach a close.
  if (!backend.WaitAndDispatch(-1)) CloseAsByButton(*form);
}

void TApplication::CloseAsByButton(TForm& form) {
  // The handler may destroy the form. The test below therefore compares its address with
  // ActiveForm(), which Notification keeps current, before it reads anything from it. A modal form
  // with a result already set is left alone, since its own loop is about to return.
  Dispatch([&form] { form.CloseRequest(); });
  // Nothing can come to close it later: a form that refused to close, or
  // a modal form whose loop is not running, ends the program here.
  if (!terminated_ && ActiveForm() == &form && form.Visible() &&
      (!form.Modal() || form.ModalResult() == mrNone))
    Terminate();
}

void TApplication::ShowNamedForm() {
  const std::string wanted = rtl::UpperCase(showForm_);
  TForm* found = nullptr;
  std::string names;
  // Pass 0 goes through the names of all forms and pass 1 through their class names, so a form
  // with the wanted name wins over an earlier one whose class merely matches.
  for (int pass = 0; pass < 2 && !found; ++pass)
    for (int i = 0; i < ComponentCount(); ++i) {
      auto* form = dynamic_cast<TForm*>(Components(i));
      if (!form) continue;
      // Collected in the first pass only, which keeps a form from being listed twice in the error
      // message.
      if (pass == 0) names += (names.empty() ? "" : ", ") + form->Name();
      if (rtl::UpperCase(pass == 0 ? form->Name() : form->ClassName()) == wanted) {
        found = form;
        break;
      }
    }
  if (!found) {
    UsageError("--show-form " + showForm_ + ": the program has no form of that name" +
               (names.empty() ? std::string() : " (its forms: " + names + ")"));
    return;
  }
  // The main form is shown as it always is.
  if (found == mainForm_) return;
  // ShowModal runs rounds of HandleMessage itself, so queued script steps act on this form before
  // the main form is shown.
  Dispatch([found] { found->ShowModal(); });
}

namespace {

// The control of that name on `form` (compared without regard to case).
TControl* FindNamedControl(const TWinControl& parent, const std::string& upperName) {
  // Same depth-first order as FindPressTarget, but any control qualifies, pressable or not.
  for (int i = 0; i < parent.ControlCount(); ++i) {
    TControl* c = parent.Controls(i);
    if (rtl::UpperCase(c->Name()) == upperName) return c;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TControl* found = FindNamedControl(*w, upperName)) return found;
  }
  return nullptr;
}

// Types one character as the keyboard does: a blank is the Space key first.
void TypeCharacter(TForm& form, const std::string& character) {
  // If the form handles the Space key, for instance to press a button, no blank is typed as well.
  if (character == " " && form.UserKey(vk::Space, 0)) return;
  form.UserChar(character);
}

}  // namespace

void TApplication::RunScriptStep(const ScriptAction& step) {
  // Not null here: HandleMessage has just tested it, and nothing runs in between that could
  // destroy the form.
  TForm* form = ActiveForm();
  const std::string formName = form->Name().empty() ? form->ClassName() : form->Name();
  switch (step.kind) {
    case ScriptAction::Kind::Press: {
      const std::string target = rtl::UpperCase(step.target);
      // Captions are searched through the whole form before names, so a caption deep inside a
      // group beats a matching name at the top.
      TControl* c = FindPressTarget(*form, target, false);
      if (!c) c = FindPressTarget(*form, target, true);
      if (!c) {
        UsageError(step.where + ": " + formName + " has no button with that caption or name");
        return;
      }
      // A match that cannot be used is an error; the search does not go on to another control with
      // the same caption.
      if (!c->Showing() || !c->EnabledInTree()) {
        UsageError(step.where + ": the button is " + (c->Showing() ? "disabled" : "not visible") +
                   " on " + formName);
        return;
      }
      Dispatch([c] { c->UserClick(); });
      return;
    }
    case ScriptAction::Kind::Close:
      Dispatch([form] { form->CloseRequest(); });
      return;
    case ScriptAction::Kind::Call:
      Dispatch(step.call);
      return;
    case ScriptAction::Kind::Key:
      // A key without a target goes to the form, which passes it on as for a keyboard. A plain
      // Space that nobody handled becomes a typed blank, as in TypeCharacter.
      if (step.target.empty()) {
        Dispatch([form, &step] {
          if (!form->UserKey(step.key, step.shift) && step.key == vk::Space && step.shift == 0)
            form->UserChar(" ");
        });
        return;
      }
      break;
    case ScriptAction::Kind::Click:
    case ScriptAction::Kind::Type:
    case ScriptAction::Kind::Choose:
      break;
  }
  // The actions on a named control of the form in front.
  TControl* c = FindNamedControl(*form, rtl::UpperCase(step.target));
  if (!c) {
    UsageError(step.where + ": " + formName + " has no control named " + step.target);
    return;
  }
  if (!c->Showing() || !c->EnabledInTree()) {
    UsageError(step.where + ": " + c->Name() + " is " + (c->Showing() ? "disabled" : "not visible") +
               " on " + formName);
    return;
  }
  // Handled before the focus test, because a click also works on controls that cannot take the
  // focus, such as those that are not a TWinControl.
  if (step.kind == ScriptAction::Kind::Click) {
    Dispatch([c] { c->UserClick(); });
    return;
  }
  auto* w = dynamic_cast<TWinControl*>(c);
  if (!w || !w->CanFocus()) {
    UsageError(step.where + ": " + c->Name() + " cannot take the focus");
    return;
  }
  auto* combo = dynamic_cast<TComboBox*>(c);
  auto* list = dynamic_cast<TListBox*>(c);
  if (step.kind == ScriptAction::Kind::Choose) {
    if (!combo && !list) {
      UsageError(step.where + ": " + c->Name() + " is not a list");
      return;
    }
    const int count = combo ? combo->Items().Count() : list->Items().Count();
    // Entries count from 0: with three entries, index 2 is accepted and index 3 is reported.
    if (step.index >= count) {
      UsageError(step.where + ": " + c->Name() + " has no entry " + std::to_string(step.index) + " (it has " +
                 std::to_string(count) + (count == 1 ? " entry)" : " entries)"));
      return;
    }
  }
  // The whole step is one piece of input, so an exception at the third character of a text is
  // shown once and the remaining characters are not typed.
  Dispatch([form, w, combo, list, &step] {
    // The focus first, as a click gives it; a refusing exit check stops here.
    if (!w->Focused()) form->SetActiveControl(w);
    if (!w->Focused()) return;
    switch (step.kind) {
      case ScriptAction::Kind::Type:
        // Splits the text into characters, not bytes, so that a multi-byte UTF-8 sequence reaches
        // the form in one piece.
        for (const std::string& ch : utf8::Chars(step.text)) TypeCharacter(*form, ch);
        break;
      case ScriptAction::Kind::Key:
        if (!form->UserKey(step.key, step.shift) && step.key == vk::Space && step.shift == 0)
          form->UserChar(" ");
        break;
      case ScriptAction::Kind::Choose:
        if (combo) combo->UserChoose(step.index);
        else list->UserChoose(step.index);
        break;
      default:
        break;
    }
  });
}

// Unlike HandleMessage, this runs neither idle handlers nor script steps.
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

// Rethrows to sort the failure by type, so `error` must not be null. The stop request is caught
// ahead of std::exception to keep it out of the message box path: messageShown_ stays as it was,
// and ExitCode reports the stop's own status.
void TApplication::HandleException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const rtl::EPassStopped& e) {
    // Not a failure to show in a box: the user asked for it, and the
    // program ends with the signal's status.
    WindowBackend().WriteError(e.what());
    stopStatus_ = e.ExitStatus();
    Terminate();
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    MessageBox("An unknown failure ended the operation.", Title(), MessageKind::Error);
  }
}

void TApplication::ShowException(const std::exception& e) {
  // The test compares character codes: letters, digits and UTF-8 bytes lie above '.', while '!'
  // and ')' lie below. "Disk full" becomes "Disk full." and "Disk full!" stays. The cast is needed
  // because a plain char may be signed, which would make UTF-8 bytes negative.
  std::string text = e.what();
  // The class library ends the sentence when the message does not.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  MessageBox(text, Title(), MessageKind::Error);
}

void TApplication::MessageBox(const std::string& text, const std::string& caption,
                              MessageKind kind) {
  // Set for every kind of box, so an information message from ShowMessage also turns exit status 0
  // into 1.
  messageShown_ = true;
  // On standard error too, for scripts and logs, named like every other
  // line the program writes there.
  WindowBackend().WriteError(programName_ + ": " + text);
  WindowBackend().MessageBox(text, caption.empty() ? Title() : caption, kind);
}

void TApplication::ShowStatus(const std::string& text) {
  status_ = text;
  WindowBackend().ShowStatus(text);
}

bool TApplication::DrivenByAPerson() const {
  return backend_ && backend_->Interactive() && !scriptUsed_ && !usageError_ && stopStatus_ < 0;
}

const std::string& TApplication::Title() const {
  return title_.empty() ? programName_ : title_;
}

// Each scripted action enters here, so queuing even one marks the run as scripted for good: no
// closing note, and no waiting for a person afterwards.
void TApplication::Queue(ScriptAction action) {
  script_.push_back(std::move(action));
  scriptUsed_ = true;
}

void TApplication::Script(std::vector<ScriptAction> actions) {
  for (ScriptAction& a : actions) Queue(std::move(a));
}

void TApplication::ScriptPress(const std::string& target) {
  // `where` is the label that heads an error message if the step fails.
  Queue({.kind = ScriptAction::Kind::Press, .target = target, .where = "--press " + target});
}

void TApplication::ScriptClose() { Queue({.kind = ScriptAction::Kind::Close, .where = "close"}); }

// The empty control name is what RunScriptStep takes to mean the control with the focus.
void TApplication::ScriptKey(uint16_t key, TShiftState shift) { ScriptKey("", key, shift); }

void TApplication::ScriptKey(const std::string& control, uint16_t key, TShiftState shift) {
  Queue({.kind = ScriptAction::Kind::Key, .target = control, .key = key, .shift = shift,
         .where = "key " + control + " " + std::to_string(key)});
}

void TApplication::ScriptClick(const std::string& control) {
  Queue({.kind = ScriptAction::Kind::Click, .target = control, .where = "click " + control});
}

void TApplication::ScriptType(const std::string& control, const std::string& text) {
  Queue({.kind = ScriptAction::Kind::Type, .target = control, .text = text, .where = "type " + control + " " + text});
}

void TApplication::ScriptChoose(const std::string& control, int index) {
  Queue({.kind = ScriptAction::Kind::Choose, .target = control, .index = index,
         .where = "choose " + control + " " + std::to_string(index)});
}

void TApplication::ScriptCall(std::function<void()> step) {
  Queue({.kind = ScriptAction::Kind::Call, .call = std::move(step), .where = "call"});
}

void TApplication::UsageError(const std::string& message) {
  WindowBackend().WriteError(programName_ + ": " + message);
  // Recorded apart from terminated_, so that ExitCode can tell this ending from a normal one.
  usageError_ = true;
  Terminate();
}

// The first reason that applies wins: a usage error beats a stop, and a stop beats a message box.
// A box shown before a stop with status 130 still gives 130, not 1.
int TApplication::ExitCode() const {
  if (usageError_) return 2;
  if (stopStatus_ >= 0) return stopStatus_;
  return messageShown_ ? 1 : 0;
}

void Beep() { Application->WindowBackend().Beep(); }

void ShowMessage(const std::string& text) {
  Application->MessageBox(text, Application->Title(), MessageKind::Information);
}

// A class missing from this list cannot be created by name from a description, so a new control
// needs a line here.
void RegisterControlClasses() {
  rtl::RegisterClassOf<TButton>("TButton");
  rtl::RegisterClassOf<TLabel>("TLabel");
  rtl::RegisterClassOf<TProgressBar>("TProgressBar");
  rtl::RegisterClassOf<TGroupBox>("TGroupBox");
  rtl::RegisterClassOf<TRadioButton>("TRadioButton");
  rtl::RegisterClassOf<TEdit>("TEdit");
  rtl::RegisterClassOf<TMaskEdit>("TMaskEdit");
  rtl::RegisterClassOf<TSpinEdit>("TSpinEdit");
  rtl::RegisterClassOf<TComboBox>("TComboBox");
  rtl::RegisterClassOf<TListBox>("TListBox");
  rtl::RegisterClassOf<TForm>("TForm");
  rtl::RegisterClassOf<TDataModule>("TDataModule");
}

}  // namespace ui
