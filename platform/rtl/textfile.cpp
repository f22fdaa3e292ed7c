// Reading text files into lines. The file is read whole through the current
// FileReader (the operating system's, unless a test replaced it) and split
// afterwards, so that a failure leaves the caller with nothing half-loaded.
#include "platform/rtl/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/rtl/exceptions.h"

namespace rtl {

namespace {

FileReader& CurrentReader() {
  static FileReader reader = ReadWholeFile;
  return reader;
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // EISDIR for a folder, EIO, ...
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::vector<std::string> SplitLines(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LoadLines(const std::string& path) {
  const std::optional<std::string> bytes = CurrentReader()(path);
  if (!bytes) throw EFOpenError("Cannot open file " + path);
  return SplitLines(*bytes);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ScopedFileReader::ScopedFileReader(FileReader reader)
    : previous_(std::exchange(CurrentReader(), std::move(reader))) {}

ScopedFileReader::~ScopedFileReader() { CurrentReader() = std::move(previous_); }

}  // namespace rtl
