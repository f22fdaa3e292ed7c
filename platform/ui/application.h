// The application object: it parses the platform options, owns the forms
// and data modules that the program creates through it, runs the message
// loop and shows the exceptions that leave event handlers.
//
// A program's entry:
//
//   int main(int argc, char** argv) {
//     ui::RegisterControlClasses();
//     db::RegisterDataClasses();
//     Application->Initialize(argc, argv);
//     Application->CreateForm(Form1);    // the first form is the main form
//     Application->Run();                // ends when the main form closes
//     return Application->ExitCode();
//   }
//
// Exit status: 0 when no message box was shown, 1 when one was, 2 for a
// usage error (an unknown option or form, or a script that names a control
// that is not there), 130 or 143 when Ctrl-C or SIGTERM stopped a pass
// (rtl/pass_control.h): its message goes to standard error and the program
// ends.
//
// Scripts: `--press CAPTION`, `--script FILE` (see script.h) and tests,
// through ScriptPress and friends, queue actions that run, in order, on the
// form in front once it is shown, ahead of any other input. When the
// actions are used up and the program still runs, the form in front is
// closed as by its close button. With the headless backend, which has no
// other input, an empty script closes it at once.
//
// `--show-form NAME` shows the form of that name (or class) modally when
// Run starts, once the program has created its forms, before the main form;
// when it returns, the program goes on to its main form as usual.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/component.h"
#include "platform/rtl/pass_control.h"
#include "platform/ui/backend.h"
#include "platform/ui/forms.h"
#include "platform/ui/script.h"

namespace ui {

// The platform options every program takes.
struct PlatformOptions {
  std::string platform;              // "headless", "tty" or "qt"
  std::vector<std::string> presses;  // --press CAPTION, in order
  std::string script;                // --script FILE
  std::string showForm;              // --show-form NAME
  std::string windowState;           // --window-state normal|minimized|maximized ("": as designed)
  bool dryRun = false;               // --dry-run: passes change nothing (rtl/pass_control.h)
};

// What a program's --help says beyond the platform options: what the program
// does (the first paragraph), further paragraphs (the database it reads, for
// instance), and the environment variables it reads itself, each with what
// it does. The platform adds the variables of the window systems and the
// exit status.
struct ProgramHelp {
  std::string description;
  std::string details;
  std::vector<std::pair<std::string, std::string>> environment;
};

class TApplication : public rtl::TComponent {
 public:
  TApplication();
  ~TApplication() override;
  std::string ClassName() const override { return "TApplication"; }

  // What --help says about the program; set it before Initialize.
  void SetHelp(ProgramHelp help) { help_ = std::move(help); }
  // Parses the platform options (see platform_options.h) and starts the
  // backend. --help and --version print to standard output and exit 0; a
  // bad option or script prints to standard error and exits 2.
  void Initialize(int argc, char** argv);
  // The same for a program or test that chose its options itself; throws
  // rtl::Exception for a script that cannot be read or parsed.
  void Initialize(const PlatformOptions& options);
  // Uses `backend` (tests hand in a headless backend they keep a hand on).
  void Initialize(std::unique_ptr<Backend> backend);
  bool Initialized() const { return backend_ != nullptr; }
  Backend& WindowBackend();

  // Creates a form or data module of class T owned by the application and
  // stores it in `reference`. The first form created becomes the main form.
  // When creation fails, `reference` stays null, the message is shown and
  // the application ends before its message loop starts; later creations
  // are then skipped.
  template <class T>
  void CreateForm(T*& reference) {
    reference = nullptr;
    if (terminated_) return;
    try {
      T* instance = new T(this);
      reference = instance;
      FormCreated(instance);
    } catch (...) {
      HandleException(std::current_exception());
      Terminate();
    }
  }

  // Shows the form that --show-form names, modally, then the main form, and
  // handles input until the application ends; then destroys what it owns,
  // the last created first.
  void Run();
  // The form --show-form names ("": none).
  void SetShowForm(const std::string& name) { showForm_ = name; }
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // Hands over the input already waiting (a handler that wants its window
  // to stay responsive calls it; nothing in the tools does).
  void ProcessMessages();

  TForm* MainForm() const { return mainForm_; }
  // The form that input goes to: the topmost modal form, else the main form.
  TForm* ActiveForm() const;

  // The default handler: shows the exception's message in a message box.
  void HandleException(std::exception_ptr error);
  void ShowException(const std::exception& e);
  // A message box with an OK button.
  void MessageBox(const std::string& text, const std::string& caption,
                  MessageKind kind = MessageKind::Information);

  // The status line of the main form: a line on the work in hand, shown by
  // the backend without changing the form (Backend::ShowStatus). A pass's
  // progress comes here by itself ("1,234 of 5,000 rows, 812/s, 0:05 left,
  // Estproma"), then the first line of its summary, or that it stopped.
  void ShowStatus(const std::string& text);
  const std::string& Status() const { return status_; }
  // A note shown when the program ends, over the main form before its
  // window goes, in a run that a person drives (an interactive backend, no
  // script: no --press, --script or test steps); it is no message box, so
  // the exit status stays. The summary of a pass that finished comes here
  // by itself (it still goes to standard output too).
  void SetClosingNote(const std::string& text) { closingNote_ = text; }
  const std::string& ClosingNote() const { return closingNote_; }
  // Runs one piece of input handling; an exception that leaves it goes to
  // HandleException and the program goes on. Backends deliver input
  // through it.
  void Dispatch(const std::function<void()>& input);

  // Program name for messages and the default title ("quendra").
  const std::string& ProgramName() const { return programName_; }
  void SetProgramName(const std::string& name) { programName_ = name; }
  // The title of message boxes: the one set, else the program name.
  const std::string& Title() const;
  void SetTitle(const std::string& title) { title_ = title; }

  // Scripted input (see the file comment and script.h).
  void ScriptPress(const std::string& target);   // the button with that caption or name
  void ScriptClose();                            // the active form's close button
  void ScriptKey(uint16_t key, TShiftState shift = 0);  // to the focused control
  void ScriptClick(const std::string& control);
  void ScriptType(const std::string& control, const std::string& text);
  void ScriptKey(const std::string& control, uint16_t key, TShiftState shift = 0);
  void ScriptChoose(const std::string& control, int index);
  void ScriptCall(std::function<void()> step);   // runs code at that point (tests)
  void Script(std::vector<ScriptAction> actions);
  bool ScriptPending() const { return !script_.empty(); }

  // A usage error found while running (a press target that is not there):
  // printed to standard error; the application ends with status 2.
  void UsageError(const std::string& message);
  bool MessageShown() const { return messageShown_; }
  int ExitCode() const;

  // One round of the message loop: idle handlers, then one script step or
  // one wait for input. Used by Run and by ShowModal.
  void HandleMessage();

  void Notification(rtl::TComponent* component, bool removed) override;

 private:
  void FormCreated(rtl::TComponent* instance);
  void Queue(ScriptAction action);
  void RunScriptStep(const ScriptAction& step);
  void ShowNamedForm();
  void CloseAsByButton(TForm& form);
  void Idle();
  void DestroyOwned();
  friend class TForm;
  friend class ApplicationPassObserver;
  // Whether a person drives this run, who can read and dismiss a note.
  bool DrivenByAPerson() const;
  void PushModal(TForm* form) { modalStack_.push_back(form); }
  void PopModal() { modalStack_.pop_back(); }

  std::unique_ptr<Backend> backend_;
  TForm* mainForm_ = nullptr;
  std::vector<TForm*> modalStack_;
  std::deque<ScriptAction> script_;
  std::string showForm_;
  std::string windowState_;
  bool scriptUsed_ = false;
  bool terminated_ = false;
  bool messageShown_ = false;
  bool usageError_ = false;
  int stopStatus_ = -1;   // a pass stopped by a signal: 130 or 143
  bool shutDown_ = false;
  std::unique_ptr<rtl::ProgressObserver> passObserver_;
  std::string status_;
  std::string closingNote_;
  std::string programName_ = "program";
  ProgramHelp help_;
  std::string title_;
};

// The one application object of the program.
extern TApplication* Application;

// A message box with the text and an OK button, titled with the program.
void ShowMessage(const std::string& text);

// Registers the controls (TButton, TLabel, TProgressBar, TGroupBox,
// TRadioButton, TEdit, TMaskEdit, TSpinEdit, TComboBox, TListBox), TForm and
// TDataModule with the class registry, so that descriptions can name them.
void RegisterControlClasses();

}  // namespace ui
