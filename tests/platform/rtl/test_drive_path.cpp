// Drive paths of the original mapped to folders: the drive's folder from
// DRIVE_<letter> (drive C: the home folder by default), and each name
// matched without regard to case.
#include "platform/rtl/drive_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/rtl/exceptions.h"

namespace {

struct DrivePath : ::testing::Test {
  std::string root;
  std::map<std::string, std::string> vars;
  rtl::EnvironmentLookup env = [this](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-drive-XXXXXX";
    root = mkdtemp(tmpl);
    vars["DRIVE_C"] = root;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void Touch(const std::string& relative) {
    const std::filesystem::path p = root + "/" + relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string Map(const std::string& path) { return rtl::MapDrivePath(path, env); }
};

TEST_F(DrivePath, NamesMatchWithoutRegardToCase) {
  Touch("PRINTERS.txt");
  Touch("Dados/Sub/arq.TXT");
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"C:\\Printers.txt", root + "/PRINTERS.txt"},
      {"c:\\printers.TXT", root + "/PRINTERS.txt"},
      {"C:/Printers.txt", root + "/PRINTERS.txt"},
      {"C:Printers.txt", root + "/PRINTERS.txt"},
      {"C:\\DADOS\\sub\\Arq.txt", root + "/Dados/Sub/arq.TXT"},
      {"C:\\dados\\\\sub\\", root + "/Dados/Sub"},
      {"C:\\Nada.txt", root + "/Nada.txt"},          // nothing of that name: as written
      {"C:\\Nada\\Printers.txt", root + "/Nada/Printers.txt"},
      {"C:\\", root},
  };
  for (const auto& k : cases) EXPECT_EQ(Map(k.path), k.expected) << k.path;
}

TEST_F(DrivePath, AnExactNameWinsElseTheFirstInByteOrder) {
  Touch("printers.txt");
  Touch("Printers.TXT");
  EXPECT_EQ(Map("C:\\Printers.TXT"), root + "/Printers.TXT");
  EXPECT_EQ(Map("C:\\printers.txt"), root + "/printers.txt");
  EXPECT_EQ(Map("C:\\PRINTERS.TXT"), root + "/Printers.TXT") << "'P' sorts before 'p'";
}

TEST_F(DrivePath, DriveCIsTheHomeFolderUnlessDriveCNamesAnother) {
  vars.erase("DRIVE_C");
  vars["HOME"] = root;
  Touch("printers.txt");
  EXPECT_EQ(Map("C:\\Printers.txt"), root + "/printers.txt");
  vars["DRIVE_C"] = "";  // empty counts as unset
  EXPECT_EQ(Map("C:\\Printers.txt"), root + "/printers.txt");
  vars["DRIVE_C"] = root + "/";
  EXPECT_EQ(Map("C:\\Printers.txt"), root + "/printers.txt");
}

TEST_F(DrivePath, OtherDrivesNeedTheirOwnVariable) {
  try {
    Map("D:\\Printers.txt");
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("set DRIVE_D"), std::string::npos) << e.what();
  }
  vars["DRIVE_D"] = root;
  Touch("x.txt");
  EXPECT_EQ(Map("d:\\X.TXT"), root + "/x.txt");
}

TEST_F(DrivePath, PathsWithoutADriveAreLeftAlone) {
  for (const char* path : {"/etc/printers.txt", "Printers.txt", "", "C", "1:\\x", "::x"})
    EXPECT_EQ(Map(path), path);
}

}  // namespace
