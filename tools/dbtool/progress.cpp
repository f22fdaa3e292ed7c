// The progress line of dbtool (see progress.h).
#include "tools/dbtool/progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace dbtool {

ProgressLine::ProgressLine(std::FILE* out) : out_(out), enabled_(::isatty(::fileno(out)) == 1) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(const std::string& what, int64_t done, int64_t total) {
  if (!enabled_ || total < kMinRows || (done % 1024 != 0 && done != total)) return;
  const auto now = std::chrono::steady_clock::now();
  if (shown_ && done != total && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  fmt::print(out_, "\r{}: {} of {} rows ({}%)\033[K", what, done, total, total > 0 ? done * 100 / total : 100);
  std::fflush(out_);
}

void ProgressLine::Clear() {
  if (!shown_) return;
  shown_ = false;
  fmt::print(out_, "\r\033[K");
  std::fflush(out_);
}

}  // namespace dbtool
