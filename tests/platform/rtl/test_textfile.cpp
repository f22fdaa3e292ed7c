// Text files into lines: line ends, the NUL that ends the text, the error
// for a file that cannot be opened, and the seam that makes a read fail.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/textfile.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(SplitLines, LineEnds) {
  struct Case {
    std::string text;
    Lines lines;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\n\r", {"a", ""}},      // LF then a CR of its own: an empty line
      {"a\r\r\nb", {"a", "", "b"}},
      {"VISUALIZAR\r\nEpson on LPT1:\r\n", {"VISUALIZAR", "Epson on LPT1:"}},
      {"  spaced  \n", {"  spaced  "}},  // nothing trimmed
      {"a\0b\nc"s, {"a"}},               // the text ends at its first NUL
      {"\0a"s, {}},
      {"x\ny\0"s, {"x", "y"}},
      {"caf\xc3\xa9\n", {"caf\xc3\xa9"}},  // bytes kept as they are
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::SplitLines(c.text), c.lines) << c.text;
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rtl-textfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string OpenErrorOf(const std::string& path) {
    try {
      rtl::LoadLines(path);
    } catch (const rtl::EFOpenError& e) {
      return e.Message();
    }
    return "(no error)";
  }

  fs::path folder_;
};

TEST_F(TextFiles, LoadsLfAndCrLfFiles) {
  EXPECT_EQ(rtl::LoadLines(Write("lf.txt", "HP LaserJet\nEpson FX\n")),
            (Lines{"HP LaserJet", "Epson FX"}));
  EXPECT_EQ(rtl::LoadLines(Write("crlf.txt", "HP LaserJet\r\nEpson FX\r\n")),
            (Lines{"HP LaserJet", "Epson FX"}));
  EXPECT_EQ(rtl::LoadLines(Write("empty.txt", "")), Lines{});
  // Bigger than one read of the loader.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\r\n";
  const Lines lines = rtl::LoadLines(Write("big.txt", big));
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 19999");
}

TEST_F(TextFiles, MissingFileOrFolderCannotBeOpened) {
  const std::string missing = (folder_ / "Printers.txt").string();
  EXPECT_EQ(OpenErrorOf(missing), "Cannot open file " + missing);
  EXPECT_EQ(OpenErrorOf(folder_.string()), "Cannot open file " + folder_.string());
  EXPECT_THROW(rtl::LoadLines(""), rtl::EFOpenError);
}

TEST_F(TextFiles, FaultSeamMakesAnExistingFileUnreadable) {
  const std::string path = Write("Printers.txt", "one\ntwo\n");
  {
    std::vector<std::string> asked;
    rtl::ScopedFileReader fault([&asked](const std::string& p) -> std::optional<std::string> {
      asked.push_back(p);
      return std::nullopt;
    });
    EXPECT_TRUE(rtl::FileExists(path));
    EXPECT_EQ(OpenErrorOf(path), "Cannot open file " + path);
    EXPECT_EQ(asked, Lines{path});
    {
      // Guards nest: an inner one serves, and gives way to the outer again.
      rtl::ScopedFileReader inner(
          [](const std::string&) { return std::optional<std::string>("x\r\ny"); });
      EXPECT_EQ(rtl::LoadLines("/no/such/file"), (Lines{"x", "y"}));
    }
    EXPECT_EQ(OpenErrorOf(path), "Cannot open file " + path);
  }
  // The real reader is back.
  EXPECT_EQ(rtl::LoadLines(path), (Lines{"one", "two"}));
}

TEST_F(TextFiles, FileExistsMeansARegularFile) {
  const std::string file = Write("a.txt", "x");
  EXPECT_TRUE(rtl::FileExists(file));
  EXPECT_FALSE(rtl::FileExists(folder_.string()));
  EXPECT_FALSE(rtl::FileExists((folder_ / "missing").string()));
  fs::create_symlink(file, folder_ / "link");
  EXPECT_TRUE(rtl::FileExists((folder_ / "link").string()));
  fs::create_symlink(folder_ / "missing", folder_ / "dangling");
  EXPECT_FALSE(rtl::FileExists((folder_ / "dangling").string()));
  fs::create_directory(folder_ / "Printers.txt");
  EXPECT_FALSE(rtl::FileExists((folder_ / "Printers.txt").string()));
}

}  // namespace
