// Text files read whole into lines, as the class library's string lists load
// them, and the one call through which they are read, which tests can
// replace to make a read fail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

// The lines of the file at `path`, in file order (SplitLines). Throws
// EFOpenError "Cannot open file <path>" when the file cannot be opened or
// read: missing, not permitted, a folder, an I/O error.
std::vector<std::string> LoadLines(const std::string& path);

// Splits text into lines. A line ends at CR, LF or CR LF; text after the last
// line end is one more line; an empty line is an empty entry; the text ends
// at its first NUL byte. "" gives no lines, "a\n" one, "a\n\n" two.
std::vector<std::string> SplitLines(std::string_view text);

// True when `path` names an existing regular file (directly or through a
// symbolic link); a folder of that name is not a file.
bool FileExists(const std::string& path);

// Reads a whole file: its bytes, or nothing when it cannot be opened or read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The reader of the operating system, which LoadLines uses unless a test has
// put another in its place.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Puts `reader` in place of the file reader for its lifetime, to simulate
// faults that a test cannot cause through the file system (a file that exists
// but cannot be read, even by root). Not thread-safe; guards nest.
class ScopedFileReader {
 public:
  explicit ScopedFileReader(FileReader reader);
  ~ScopedFileReader();
  ScopedFileReader(const ScopedFileReader&) = delete;
  ScopedFileReader& operator=(const ScopedFileReader&) = delete;

 private:
  FileReader previous_;
};

}  // namespace rtl
