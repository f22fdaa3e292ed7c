// TStrings: the list of texts behind a list box or a combo box (its Items),
// in the order added; never sorted unless the owner asks. The control that
// holds the list hears of every change, so that its chosen position and its
// drawing follow the list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace ui {

// An index outside the list: "List index out of bounds (5)".
class EStringListError : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings& other) : lines_(other.lines_) {}
  // Assigning copies the texts only; the listener stays this list's.
  TStrings& operator=(const TStrings& other);
  TStrings& operator=(const std::vector<std::string>& lines);

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  // The text at `index`; throws EStringListError outside 0..Count()-1.
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, const std::string& text);

  // Appends `text` and returns its position.
  int Add(const std::string& text);
  void AddStrings(const std::vector<std::string>& lines);
  // Inserts before `index` (Count() appends); throws EStringListError.
  void Insert(int index, const std::string& text);
  void Delete(int index);
  void Clear();
  // The first position holding `text`, compared without regard to ASCII
  // case as the class library compares; -1 when there is none.
  int IndexOf(const std::string& text) const;

  const std::vector<std::string>& Lines() const { return lines_; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

  // The owner's listener: runs after every change.
  void SetOnChange(std::function<void()> listener) { onChange_ = std::move(listener); }

 private:
  void CheckIndex(int index, int limit) const;
  void Changed();
  std::vector<std::string> lines_;
  std::function<void()> onChange_;
};

}  // namespace ui
