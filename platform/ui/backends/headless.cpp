// The headless backend (see headless.h).
#include "platform/ui/backends/headless.h"

#include <unistd.h>

#include <cerrno>

#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"

namespace ui {

namespace {
constexpr int kBarCells = 40;
}

// isatty gives 1 only for a terminal, so output sent to a file or pipe gets no progress line or
// control sequences.
HeadlessBackend::HeadlessBackend(int errorFd) : HeadlessBackend(errorFd, isatty(errorFd) == 1) {}

HeadlessBackend::HeadlessBackend(int errorFd, bool drawProgress)
    : fd_(errorFd), drawProgress_(drawProgress) {}

// Nothing is drawn, so no control needs telling from another: each gets the
// backend as its handle, which is what makes a progress bar call back.
void HeadlessBackend::Attach(TControl& control) {
  ForEachControl(control, [this](TControl& c) { c.SetWindowHandle(this); });
}

void HeadlessBackend::ShowForm(TForm& form, bool) { Attach(form); }

void HeadlessBackend::HideForm(TForm&) { ClearProgressLine(); }

void HeadlessBackend::DestroyForm(TForm& form) {
  ForEachControl(form, [](TControl& c) { c.SetWindowHandle(nullptr); });
}

void HeadlessBackend::DestroyControl(TControl& control) { control.SetWindowHandle(nullptr); }

void HeadlessBackend::Invalidate(TControl& control) {
  // A control that has a parent but no handle yet is attached here, together with the controls
  // inside it.
  if (!control.WindowHandle() && control.Parent()) Attach(control);
}

void HeadlessBackend::ProgressChanged(TProgressBar& bar) {
  // The observer runs before the checks below, so it gets positions even when nothing is drawn.
  if (observer_) observer_(bar);
  if (!drawProgress_ || !bar.Showing() || passLine_) return;
  const int filled = static_cast<int>(bar.FilledUnits(kBarCells));
  const int percent = static_cast<int>(bar.FilledUnits(100));
  std::string line = "\r";
  if (TForm* form = bar.ParentForm()) line += form->PlainCaption() + " ";
  line += "[" + std::string(filled, '#') + std::string(kBarCells - filled, '.') + "] ";
  // The percentage is padded to three places, so 7, 42 and 100 take equal width and a rewrite
  // covers the old digits.
  line += (percent < 10 ? "  " : percent < 100 ? " " : "") + std::to_string(percent) + "%";
  // Only a change of what the line shows is written.
  if (line == lastLine_) return;
  lastLine_ = line;
  Write(line);
}

void HeadlessBackend::PassProgress(const std::string& line) {
  if (statusObserver_) statusObserver_(line);
  if (!drawProgress_) return;
  passLine_ = true;
  // The escape sequence erases to the end of the line, so a shorter text leaves no tail of a
  // longer one.
  const std::string text = "\r" + line + "\033[K";
  if (text == lastLine_) return;
  lastLine_ = text;
  Write(text);
}

void HeadlessBackend::PassStopping() {
  if (!drawProgress_) return;
  // Kept in lastLine_ so that ClearProgressLine knows there is something to erase.
  lastLine_ = "\rstopping at the next record (Ctrl-C again ends at once)\033[K";
  Write(lastLine_);
}

void HeadlessBackend::PassEnded() {
  passLine_ = false;
  ClearProgressLine();
}

void HeadlessBackend::ClearProgressLine() {
  // An empty lastLine_ means no line is showing, so nothing is written, not even the erase
  // sequence.
  if (lastLine_.empty()) return;
  lastLine_.clear();
  Write("\r\033[K");
}

void HeadlessBackend::MessageBox(const std::string& text, const std::string&, MessageKind) {
  messages_.push_back(text);
}

void HeadlessBackend::WriteError(const std::string& line) {
  // This also empties lastLine_, so the next progress update is drawn again even if its text is
  // unchanged.
  ClearProgressLine();
  Write(line + "\n");
}

void HeadlessBackend::Shutdown() { ClearProgressLine(); }

void HeadlessBackend::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: messages are also kept in Messages()
    // A write may take only part: if 50 of 80 bytes go out, the next round sends the remaining 30.
    done += static_cast<size_t>(n);
  }
}

}  // namespace ui
