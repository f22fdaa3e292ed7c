// Strict iconv conversions for alpha fields (see codepage.h). ASCII text,
// which is what most keys and prices' neighbours hold, skips iconv.
#include "platform/db/paradox/codepage.h"

#include <cerrno>

#include "platform/db/errors.h"

namespace db::paradox {

CodePage::CodePage(int codePage, const std::string& file) : number_(codePage ? codePage : 437) {
  const std::string name = "CP" + std::to_string(number_);
  toUtf8_ = iconv_open("UTF-8", name.c_str());
  fromUtf8_ = iconv_open(name.c_str(), "UTF-8");
  if (toUtf8_ == reinterpret_cast<iconv_t>(-1) || fromUtf8_ == reinterpret_cast<iconv_t>(-1)) {
    this->~CodePage();
    throw EDatabaseError(file + ": the table's code page " + std::to_string(number_) +
                         " is not known to this system's iconv");
  }
}

CodePage::~CodePage() {
  if (toUtf8_ != reinterpret_cast<iconv_t>(-1)) iconv_close(toUtf8_);
  if (fromUtf8_ != reinterpret_cast<iconv_t>(-1)) iconv_close(fromUtf8_);
  toUtf8_ = fromUtf8_ = reinterpret_cast<iconv_t>(-1);
}

namespace {
bool Ascii(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}
}  // namespace

bool CodePage::Run(iconv_t cd, const char* in, size_t n, std::string& out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.resize(n * 4 + 8);
  char* src = const_cast<char*>(in);
  char* dst = out.data();
  size_t left = n, room = out.size();
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1)) return false;
  if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
  out.resize(out.size() - room);
  return true;
}

bool CodePage::ToUtf8(const char* bytes, size_t n, std::string& out) const {
  if (Ascii(bytes, n)) {
    out.assign(bytes, n);
    return true;
  }
  return Run(toUtf8_, bytes, n, out);
}

bool CodePage::FromUtf8(const std::string& text, std::string& out) const {
  if (Ascii(text.data(), text.size())) {
    out = text;
    return true;
  }
  return Run(fromUtf8_, text.data(), text.size(), out);
}

}  // namespace db::paradox
