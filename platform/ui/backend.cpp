// Choosing a backend by name, and what every backend shares.
#include "platform/ui/backend.h"

#include <unistd.h>

#include <cerrno>

#include "platform/rtl/exceptions.h"
#include "platform/ui/backends/headless.h"
#include "platform/ui/backends/tty.h"
#ifdef VELMOR_WITH_QT
#include "platform/ui/backends/qt.h"
#endif

namespace ui {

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
  throw rtl::Exception("this build has no window system named " + name);
}

}  // namespace ui
