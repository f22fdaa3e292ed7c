// Small text helpers shared by the class library: the ASCII case changes,
// case-blind comparison and trimming that names, keys and property values
// go through, and the quoting of the commands that messages tell the user to
// run. Bytes beyond ASCII are left as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

std::string UpperCase(std::string s);
std::string LowerCase(std::string s);

// True when a and b differ at most in the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b) noexcept;

// s without the white space (spaces, tabs, line ends) at either end.
std::string Trim(const std::string& s);

// `word` as a POSIX shell reads it back as one word: as it is when it holds
// only letters, digits and _@%+=:,./- (and is not empty), else in single
// quotes, a quote inside written '\''. A URL with & or ?, or a folder with
// a space, survives being pasted into a shell.
std::string ShellWord(std::string_view word);
// The words, each as ShellWord gives it, separated by spaces: a command line
// to print in a message.
std::string ShellCommand(std::initializer_list<std::string_view> words);

// The items one after another, `sep` between each two.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Of `names`, the one that `word` most likely misspells: the nearest by
// single-letter edits (insert, delete, replace), at most `maxEdits` away;
// "" when none is. For "did you mean ...?" in usage errors.
std::string Nearest(std::string_view word, const std::vector<std::string>& names, size_t maxEdits = 2);

}  // namespace rtl
