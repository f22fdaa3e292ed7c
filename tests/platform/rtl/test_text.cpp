// Text helpers of messages. The quoting of the commands that messages print:
// whatever the words hold, a POSIX shell must read the printed line back as
// exactly those words, and a word that needs no quotes is printed as it is,
// so that messages stay short. The nearest name, for "did you mean".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/rtl/text.h"

namespace {

// What /bin/sh makes of `line`: its words, one per line of printf's output.
std::vector<std::string> ShellWords(const std::string& line) {
  const std::string script = "printf '%s\\n' " + line;
  std::FILE* p = ::popen(("/bin/sh -c " + rtl::ShellWord(script)).c_str(), "r");
  std::vector<std::string> words;
  if (!p) return words;
  std::string word;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(c);
    }
  }
  ::pclose(p);
  return words;
}

TEST(ShellWord, TheShellReadsTheWordsBack) {
  const std::vector<std::string> cases = {
      "postgresql:///db?host=/run/postgresql&user=clerk",
      "paradox:/srv/lojas/Loja 1",
      "sqlite:/home/ana/it's here.db",
      "a'b'c",
      "'",
      "$HOME `date` \"x\" \\ ; | > < * ? [a] ~ # ! {a,b}",
      "preço",
      "tab\there",
      "",
  };
  for (const auto& w : cases) {
    EXPECT_EQ(ShellWords(rtl::ShellWord(w)), std::vector<std::string>{w}) << rtl::ShellWord(w);
  }
  const auto line = rtl::ShellCommand({"dbtool", "undo", cases[0], "2"});
  EXPECT_EQ(ShellWords(line), (std::vector<std::string>{"dbtool", "undo", cases[0], "2"})) << line;
}

TEST(ShellWord, PlainWordsStayAsTheyAre) {
  for (const char* w : {"dbtool", "sqlite:/tmp/velmor.db", "paradox:./lojas", "--forget", "12", "a_b@c%d+e=f,g"})
    EXPECT_EQ(rtl::ShellWord(w), w);
  EXPECT_EQ(rtl::ShellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(rtl::ShellCommand({"dbtool", "journal", "sqlite:a b.db", "--forget", "all"}),
            "dbtool journal 'sqlite:a b.db' --forget all");
}

TEST(Nearest, NamesTheNameAWordMisspellsOrNone) {
  const std::vector<std::string> options = {"--dry-run", "--platform", "--press", "--script"};
  struct Case {
    const char* word;
    const char* nearest;
  };
  const Case cases[] = {
      {"--dryrun", "--dry-run"}, {"--pres", "--press"},   {"--plattform", "--platform"},
      {"--prss", "--press"},     {"--verbose", ""},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::Nearest(c.word, options), c.nearest) << c.word;
  EXPECT_EQ(rtl::Nearest("dupm", {"demo", "dump"}), "dump");
}

}  // namespace
