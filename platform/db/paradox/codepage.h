// Conversion between a Paradox table's code page and UTF-8, through glibc's
// iconv. One CodePage per open table; both directions are strict: a byte
// sequence or a character that the other side cannot hold is an error, never
// a silent substitution.
#pragma once

#include <iconv.h>

#include <string>

namespace db::paradox {

class CodePage {
 public:
  // `codePage` is the DOS/Windows number stored in the header (850, 1252...);
  // 0 (a 3.x table, which records none) means CP437, the code page of those
  // versions. Throws EDatabaseError naming `file` when iconv does not know it.
  CodePage(int codePage, const std::string& file);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  int Number() const { return number_; }
  // Converts; false when some character cannot be converted.
  bool ToUtf8(const char* bytes, size_t n, std::string& out) const;
  bool FromUtf8(const std::string& text, std::string& out) const;

 private:
  static bool Run(iconv_t cd, const char* in, size_t n, std::string& out);
  int number_;
  iconv_t toUtf8_ = reinterpret_cast<iconv_t>(-1);
  iconv_t fromUtf8_ = reinterpret_cast<iconv_t>(-1);
};

}  // namespace db::paradox
