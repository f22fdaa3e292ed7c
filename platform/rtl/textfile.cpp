// Reading text files into lines. The file is read whole through the current
// FileReader (the operating system's, unless a test replaced it) and split
// afterwards, so that a failure leaves the caller with nothing half-loaded.
#include "platform/rtl/textfile.h"

#include <fcntl.h>

#include <utility>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/file_system.h"

namespace rtl {

namespace {

FileReader& CurrentReader() {
  static FileReader reader = ReadWholeFile;
  return reader;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  FileSystem& files = FileSystem::Default();
  FileDescriptor fd = files.Open(path, O_RDONLY);
  if (!fd.Valid()) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    // EISDIR for a folder, EIO, ...
    if (files.ReadAll(fd.Get(), buffer, sizeof buffer, bytes.size(), &got) != 0) return std::nullopt;
    bytes.append(buffer, got);
    if (got < sizeof buffer) break;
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
  FileInfo info;
  return FileSystem::Default().Stat(path, info) == 0 && info.regular;
}

ScopedFileReader::ScopedFileReader(FileReader reader)
    : previous_(std::exchange(CurrentReader(), std::move(reader))) {}

ScopedFileReader::~ScopedFileReader() { CurrentReader() = std::move(previous_); }

}  // namespace rtl
