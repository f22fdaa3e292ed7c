// Test support for the window-system layer: a fresh application object on
// the headless backend for each test, and forms built from a description
// given by the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ui/application.h"
#include "platform/ui/backends/headless.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/stdctrls.h"

namespace ui_test {

// Everything a file descriptor received, read back from a temporary file.
class CapturedFd {
 public:
  CapturedFd() : file_(std::tmpfile()) {}
  ~CapturedFd() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd(), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// Makes ui::Application a fresh application on a headless backend whose
// standard error is captured, and puts the old one back afterwards.
class ScopedApplication {
 public:
  explicit ScopedApplication(bool drawProgress = false)
      : saved_(ui::Application), app_(std::make_unique<ui::TApplication>()) {
    ui::RegisterControlClasses();
    ui::Application = app_.get();
    auto backend = std::make_unique<ui::HeadlessBackend>(err_.fd(), drawProgress);
    headless_ = backend.get();
    app_->SetProgramName("test");
    app_->Initialize(std::move(backend));
  }
  // On another backend (tty, qt).
  explicit ScopedApplication(std::unique_ptr<ui::Backend> backend)
      : saved_(ui::Application), app_(std::make_unique<ui::TApplication>()), headless_(nullptr) {
    ui::RegisterControlClasses();
    ui::Application = app_.get();
    app_->SetProgramName("test");
    app_->Initialize(std::move(backend));
  }
  ~ScopedApplication() {
    app_.reset();
    ui::Application = saved_;
  }
  ui::TApplication& app() { return *app_; }
  ui::HeadlessBackend& headless() { return *headless_; }
  std::string Stderr() const { return err_.Text(); }

 private:
  CapturedFd err_;
  ui::TApplication* saved_;
  std::unique_ptr<ui::TApplication> app_;
  ui::HeadlessBackend* headless_;
};

// A form whose description (and whatever it publishes) the test sets
// before creating it through the application.
class TTestForm : public ui::TForm {
 public:
  static inline std::string nextDescription;
  static inline std::function<void(TTestForm&)> nextSetup;

  explicit TTestForm(rtl::TComponent* owner) : ui::TForm(owner) {
    if (nextSetup) nextSetup(*this);
    InitFromDescription(nextDescription, "test.form");
  }
  TTestForm(rtl::TComponent* owner, std::string_view description,
            const std::function<void(TTestForm&)>& setup = {})
      : ui::TForm(owner) {
    if (setup) setup(*this);
    InitFromDescription(description, "test.form");
  }
  std::string ClassName() const override { return "TTestForm"; }
};

// A second form class, for modal dialogs.
class TTestDialog : public ui::TForm {
 public:
  static inline std::string nextDescription;
  static inline std::function<void(TTestDialog&)> nextSetup;
  explicit TTestDialog(rtl::TComponent* owner) : ui::TForm(owner) {
    if (nextSetup) nextSetup(*this);
    InitFromDescription(nextDescription, "dialog.form");
  }
  std::string ClassName() const override { return "TTestDialog"; }
};

// Row and column (0-based, in characters) of the first `text` on a screen
// of lines; {-1, -1} when it is not there.
inline std::pair<int, int> FindOnScreen(const std::string& screen, const std::string& text) {
  int row = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = screen.find('\n', start);
    const std::string line = screen.substr(start, end - start);
    if (const size_t at = line.find(text); at != std::string::npos) {
      int col = 0;
      for (size_t i = 0; i < at; ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
      return {row, col};
    }
    if (end == std::string::npos) return {-1, -1};
    start = end + 1;
    ++row;
  }
}

}  // namespace ui_test
