// TStrings (see strings.h).
#include "platform/ui/strings.h"

#include "platform/rtl/text.h"

namespace ui {

TStrings& TStrings::operator=(const TStrings& other) {
  if (this != &other) {
    lines_ = other.lines_;
    Changed();
  }
  return *this;
}

TStrings& TStrings::operator=(const std::vector<std::string>& lines) {
  lines_ = lines;
  Changed();
  return *this;
}

void TStrings::CheckIndex(int index, int limit) const {
  if (index < 0 || index >= limit)
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStrings::Strings(int index) const {
  CheckIndex(index, Count());
  return lines_[static_cast<size_t>(index)];
}

void TStrings::SetStrings(int index, const std::string& text) {
  CheckIndex(index, Count());
  lines_[static_cast<size_t>(index)] = text;
  Changed();
}

int TStrings::Add(const std::string& text) {
  lines_.push_back(text);
  Changed();
  return Count() - 1;
}

void TStrings::AddStrings(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  lines_.insert(lines_.end(), lines.begin(), lines.end());
  Changed();
}

void TStrings::Insert(int index, const std::string& text) {
  CheckIndex(index, Count() + 1);
  lines_.insert(lines_.begin() + index, text);
  Changed();
}

void TStrings::Delete(int index) {
  CheckIndex(index, Count());
  lines_.erase(lines_.begin() + index);
  Changed();
}

void TStrings::Clear() {
  if (lines_.empty()) return;
  lines_.clear();
  Changed();
}

int TStrings::IndexOf(const std::string& text) const {
  for (int i = 0; i < Count(); ++i)
    if (rtl::SameText(lines_[static_cast<size_t>(i)], text)) return i;
  return -1;
}

void TStrings::Changed() {
  if (onChange_) onChange_();
}

}  // namespace ui
