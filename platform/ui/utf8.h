// Characters of UTF-8 text, for the controls that count carets and mask
// positions in characters rather than bytes. A byte that does not start a
// well-formed sequence counts as one character, so no text is ever lost.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ui::utf8 {

// The length in bytes of the character that starts at text[at].
inline size_t CharLength(const std::string& text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (at + len > text.size()) return 1;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return len;
}

// The characters of `text`, one string each.
inline std::vector<std::string> Chars(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const size_t len = CharLength(text, i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

inline int Count(const std::string& text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); i += CharLength(text, i)) ++n;
  return n;
}

// The byte offset of character `index` (the text's size past its end).
inline size_t Offset(const std::string& text, int index) {
  size_t i = 0;
  for (int n = 0; n < index && i < text.size(); ++n) i += CharLength(text, i);
  return i;
}

}  // namespace ui::utf8
