// Choosing a backend by name, and what every backend shares.
#include "platform/ui/backend.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/rtl/exceptions.h"
#include "platform/ui/backends/headless.h"
#include "platform/ui/backends/tty.h"
#ifdef VELMOR_WITH_QT
#include "platform/ui/backends/qt.h"
#endif

namespace ui {

// Writes straight to the descriptor, with no buffer to flush. A short write continues from `done`,
// a signal's interruption is retried, and any other failure drops the rest, as there is nowhere
// left to report it.
void Backend::WriteError(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Backend::PassReport(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

namespace {

std::string Grouped(int64_t n) {
  std::string s = std::to_string(n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one before the 2
    // and one before the 5. The test of `i` prevents a leading comma in 123.
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

}  // namespace

std::string PassProgressLine(int64_t done, int64_t total, const std::string& unit, const std::string& label,
                             int64_t elapsedNs, int64_t doneAtStart) {
  std::string line = Grouped(done) + " of " + Grouped(total) + " " + unit;
  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  // Too short a time gives a wild rate, and no progress would give a rate of zero to divide by.
  // With 234 done at the start, 1,234 of 5,000 done after 2 s makes 500/s; the other 3,766 take
  // 7.5 s, rounded to "0:08 left".
  if (seconds >= 0.2 && done > doneAtStart) {
    const double rate = static_cast<double>(done - doneAtStart) / seconds;
    line += ", " + Grouped(static_cast<int64_t>(rate)) + "/s";
    if (total > done) {
      const auto left = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
      line += ", " + std::to_string(left / 60) + ":" + (left % 60 < 10 ? "0" : "") + std::to_string(left % 60) +
              " left";
    }
  }
  if (!label.empty()) line += ", " + label;
  return line;
}

std::string PassProgressTracker::Line(int64_t done, int64_t total, const std::string& unit,
                                      const std::string& label, int64_t nowNs) {
  // A changed total or a falling count means that the pass has begun another count.
  if (!counting_ || total != lastTotal_ || done < lastDone_) {
    counting_ = true;
    startNs_ = nowNs;
    startDone_ = done;
  }
  lastDone_ = done;
  lastTotal_ = total;
  // Zero elapsed time suppresses the rate and the time left.
  where_ = PassProgressLine(done, total, unit, "", 0);
  return PassProgressLine(done, total, unit, label, nowNs - startNs_, startDone_);
}

bool HaveQtBackend() {
#ifdef VELMOR_WITH_QT
  return true;
#else
  return false;
#endif
}

std::unique_ptr<Backend> MakeBackend(const std::string& name, const std::string& programName) {
  if (name == "headless") return std::make_unique<HeadlessBackend>();
  if (name == "tty") return std::make_unique<TtyBackend>(TtyBackend::ForStandardStreams());
#ifdef VELMOR_WITH_QT
  if (name == "qt") return MakeQtBackend(programName);
#endif
  (void)programName;
  // Also reached for "qt" in a build without Qt.
  throw rtl::Exception("this build has no window system named " + name);
}

}  // namespace ui
