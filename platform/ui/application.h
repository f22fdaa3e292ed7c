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
// usage error (an unknown option, or a script that names a button that is
// not there).
//
// Scripts: `--press CAPTION` (and tests, through ScriptPress and friends)
// queue steps that run, in order, once the active form is shown, ahead of
// any other input. When the steps are used up and the program still runs,
// the active form is closed as by its close button. With the headless
// backend, which has no other input, an empty script closes it at once.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/component.h"
#include "platform/ui/backend.h"
#include "platform/ui/forms.h"

namespace ui {

// The platform options every program takes.
struct PlatformOptions {
  std::string platform;              // "headless", "tty" or "qt"
  std::vector<std::string> presses;  // --press CAPTION, in order
};

class TApplication : public rtl::TComponent {
 public:
  TApplication();
  ~TApplication() override;
  std::string ClassName() const override { return "TApplication"; }

  // Parses the platform options (see platform_options.h) and starts the
  // backend. --help and --version print to standard output and exit 0; a
  // bad option prints to standard error and exits 2.
  void Initialize(int argc, char** argv);
  // The same for a program or test that chose its options itself.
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

  // Shows the main form and handles input until the application ends, then
  // destroys what it owns, the last created first.
  void Run();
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

  // Scripted input (see the file comment).
  void ScriptPress(const std::string& target);   // the button with that caption or name
  void ScriptClose();                            // the active form's close button
  void ScriptKey(uint16_t key, TShiftState shift = 0);
  void ScriptCall(std::function<void()> step);   // runs code at that point (tests)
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
  struct ScriptStep {
    enum class Kind { Press, Close, Key, Call } kind;
    std::string target;
    uint16_t key = 0;
    TShiftState shift = 0;
    std::function<void()> call;
  };
  void FormCreated(rtl::TComponent* instance);
  void RunScriptStep(const ScriptStep& step);
  void CloseAsByButton(TForm& form);
  void Idle();
  void DestroyOwned();
  friend class TForm;
  void PushModal(TForm* form) { modalStack_.push_back(form); }
  void PopModal() { modalStack_.pop_back(); }

  std::unique_ptr<Backend> backend_;
  TForm* mainForm_ = nullptr;
  std::vector<TForm*> modalStack_;
  std::deque<ScriptStep> script_;
  bool scriptUsed_ = false;
  bool terminated_ = false;
  bool messageShown_ = false;
  bool usageError_ = false;
  bool shutDown_ = false;
  std::string programName_ = "program";
  std::string title_;
};

// The one application object of the program.
extern TApplication* Application;

// A message box with the text and an OK button, titled with the program.
void ShowMessage(const std::string& text);

// Registers TButton, TLabel, TProgressBar, TForm and TDataModule with the
// class registry, so that descriptions can name them.
void RegisterControlClasses();

}  // namespace ui
