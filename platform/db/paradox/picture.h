// A Paradox picture: the template that a field's validity check may give
// its values ("#####[-####]", "{Yes,No}", "*!"). The picture language:
//   #  a digit            ?  a letter          &  a letter (entered upper case)
//   ~  a letter (entered lower case)           @  any character
//   !  any character (entered upper case)      ;x the character x itself
//   *  any number of what follows (*3 exactly three)
//   [P]  P or nothing     {P,Q,R}  one of P, Q, R
// and every other character stands for itself (letters of either case).
//
// A picture describes values as they are entered; a stored value is checked
// against it as it stands: the case conversions of &, ~ and ! are not
// demanded of it (a program that writes "ab" where "&&" is asked is not
// refused for the case alone), every other item is.
//
// The picture comes from a file, so it is outside input: Parse refuses a
// malformed one and bounds its nesting, and Matches runs in time polynomial
// in the lengths of picture and value (a relation between positions per
// item, never a backtracking search).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db::paradox {

class Picture {
 public:
  // The picture `text` (in the table's own bytes); nullopt with `why` set
  // when it is malformed (an unclosed group, a ';' or '*' with nothing
  // after it, groups nested deeper than 16).
  static std::optional<Picture> Parse(const std::string& text, std::string& why);
  Picture(Picture&&) noexcept;
  Picture& operator=(Picture&&) noexcept;
  ~Picture();

  // Whether the whole of `value` (bytes, as stored; at most 256 of them, the
  // most a text field holds) fits the picture.
  bool Matches(const std::string& value) const;
  const std::string& Text() const { return text_; }

  struct Node;   // picture.cpp's

 private:
  std::string text_;
  Picture();
  std::unique_ptr<Node> root_;
};

}  // namespace db::paradox
