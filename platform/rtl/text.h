// Small text helpers shared by the class library: the ASCII case changes,
// case-blind comparison and trimming that names, keys and property values
// go through. Bytes beyond ASCII are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

std::string UpperCase(std::string s);
std::string LowerCase(std::string s);

// True when a and b differ at most in the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b) noexcept;

// s without the white space (spaces, tabs, line ends) at either end.
std::string Trim(const std::string& s);

}  // namespace rtl
