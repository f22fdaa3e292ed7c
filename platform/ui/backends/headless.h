// The headless backend: no window at all. Input comes only from the
// application's script (--press, tests); message boxes are written to
// standard error (and kept for tests); a progress bar is drawn on standard
// error when that is a terminal, as one line rewritten in place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"

namespace ui {

class HeadlessBackend : public Backend {
 public:
  // Writes to `errorFd`; draws progress there when it is a terminal.
  explicit HeadlessBackend(int errorFd = 2);
  HeadlessBackend(int errorFd, bool drawProgress);

  std::string Name() const override { return "headless"; }
  bool Interactive() const override { return false; }
  void ShowForm(TForm& form, bool modal) override;
  void HideForm(TForm& form) override;
  void DestroyForm(TForm& form) override;
  void DestroyControl(TControl& control) override;
  void Invalidate(TControl& control) override;
  void ProgressChanged(TProgressBar& bar) override;
  void MessageBox(const std::string& text, const std::string& caption, MessageKind kind) override;
  bool ReadyForInput(TForm&) override { return true; }
  bool WaitAndDispatch(int) override { return false; }
  void ProcessPending() override {}
  void WriteError(const std::string& line) override;
  void Beep() override { ++beeps_; }
  void Shutdown() override;
  void PassProgress(const std::string& line) override;
  void PassStopping() override;
  void PassEnded() override;

  // For tests: the texts of the message boxes shown, in order, and a hook
  // that sees every position handed to a progress bar.
  const std::vector<std::string>& Messages() const { return messages_; }
  // How many times a control beeped.
  int Beeps() const { return beeps_; }
  void SetProgressObserver(std::function<void(TProgressBar&)> observer) {
    observer_ = std::move(observer);
  }
  // And one that sees every line of the status line: a pass's progress
  // lines, then how it ended.
  void SetStatusObserver(std::function<void(const std::string&)> observer) {
    statusObserver_ = std::move(observer);
  }
  void ShowStatus(const std::string& text) override {
    if (statusObserver_) statusObserver_(text);
  }

 private:
  void Attach(TControl& control);
  void ClearProgressLine();
  void Write(const std::string& text);
  int fd_;
  bool drawProgress_;
  std::vector<std::string> messages_;
  std::function<void(TProgressBar&)> observer_;
  std::function<void(const std::string&)> statusObserver_;
  std::string lastLine_;  // the progress line now on the terminal
  bool passLine_ = false;  // a pass shows its own line: the bar keeps quiet
  int beeps_ = 0;
};

}  // namespace ui
