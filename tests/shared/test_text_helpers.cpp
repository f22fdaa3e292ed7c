// The two text routines: taking a character out, and finding a substring.
#include <gtest/gtest.h>

#include <string>

#include "shared/helpers.h"

namespace {

struct RemoveCase {
  std::string text;
  char c;
  std::string expected;
};

TEST(RetiraCaracter, TakesOutEveryOccurrenceAndNothingElse) {
  const RemoveCase cases[] = {
      {"", ':', ""},
      {"LPT1", ':', "LPT1"},
      {":::", ':', ""},
      {"LPT1:", ':', "LPT1"},
      {"a:b:c", ':', "abc"},
      {"Banana", 'a', "Bnn"},
      {"AaAa", 'a', "AA"},                      // case matters
      {std::string("a\0b", 3), '\0', "ab"},     // any byte, NUL included
      {"\xe7\xe3o", '\xe3', "\xe7o"},          // single bytes, no code-page rules
  };
  for (const auto& k : cases)
    EXPECT_EQ(RetiraCaracter(k.text, k.c), k.expected) << "text '" << k.text << "'";
}

struct FindCase {
  std::string text;
  std::string sub;
  int32_t expected;
};

TEST(PosicaoTexto, FirstOccurrenceFromOneOrZero) {
  const FindCase cases[] = {
      {"Epson on LPT1:", " on ", 6},
      {"abcd", "cd", 3},              // ends exactly at the end of the text
      {"HP on ", " on ", 3},
      {"abc", "abc", 1},
      {"ab", "abc", 0},               // longer than the text
      {"", "a", 0},
      {"", "", 1},                    // the empty substring is found at 1
      {"xyz", "", 1},
      {"aaa", "aa", 1},               // overlapping: the lowest wins
      {"x on y on z", " on ", 2},
      {"HP on LPT1:", " On ", 0},     // exact comparison
      {"abc", "d", 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(PosicaoTexto(k.text, k.sub), k.expected) << "'" << k.sub << "' in '" << k.text << "'";
}

}  // namespace
