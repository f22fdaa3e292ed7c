// The file-system seam: the one policy for writes cut short (they go on; no
// progress is a full disk) and reads at the end of a file, and the faulty
// file system's plan (which call, which file, how many times).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rtl/faulty_file_system.h"
#include "platform/rtl/file_system.h"

namespace {

using Faulty = rtl::FaultyFileSystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const char* name) const { return dir_ + "/" + name; }
  // The whole file, read through the operating system's seam.
  std::string Contents(const std::string& path) {
    rtl::FileSystem& os = rtl::FileSystem::Default();
    rtl::FileDescriptor fd = os.Open(path, O_RDONLY);
    rtl::FileInfo info;
    EXPECT_EQ(os.Stat(fd.Get(), info), 0);
    std::string bytes(info.size, '\0');
    size_t got = 0;
    EXPECT_EQ(os.ReadAll(fd.Get(), bytes.data(), bytes.size(), 0, &got), 0);
    bytes.resize(got);
    return bytes;
  }
  std::string dir_;
};

TEST_F(FileSystemTest, WritesCutShortGoOnAndAWriteThatMakesNoProgressIsAFullDisk) {
  const std::string data(1000, 'x');
  struct Case {
    const char* name;
    std::vector<Faulty::Fault> faults;
    int error;            // what WriteAll returns
    size_t written;       // bytes in the file afterwards
  } cases[] = {
      {"no fault", {}, 0, 1000},
      {"one write cut short", {{Faulty::Call::kWrite, 1, 1, Faulty::Effect::kShortWrite, 0, ""}}, 0, 1000},
      {"every write cut short, down to nothing", {{Faulty::Call::kWrite, 1, -1, Faulty::Effect::kShortWrite, 0, ""}},
       ENOSPC, 999},
      {"cut short, then an I/O error",
       {{Faulty::Call::kWrite, 1, 1, Faulty::Effect::kShortWrite, 0, ""},
        {Faulty::Call::kWrite, 2, 1, Faulty::Effect::kFail, EIO, ""}},
       EIO, 500},
      {"a fault on another file", {{Faulty::Call::kWrite, 1, -1, Faulty::Effect::kFail, EIO, "/other"}}, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faulty files;
    for (const auto& f : c.faults) files.Inject(f);
    const std::string path = File("data");
    rtl::FileDescriptor fd = files.Open(path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(files.WriteAll(fd.Get(), data.data(), data.size(), 0), c.error);
    if (c.error) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(Contents(path), data.substr(0, c.written)) << "what was written before the failure stays";
  }
}

TEST_F(FileSystemTest, AReadAtTheEndOfTheFileStopsShortWithoutAnError) {
  rtl::FileSystem& os = rtl::FileSystem::Default();
  rtl::FileDescriptor fd = os.Open(File("short"), O_RDWR | O_CREAT);
  ASSERT_EQ(os.WriteAll(fd.Get(), "abcdef", 6, 0), 0);
  char buf[16] = {};
  size_t got = 0;
  EXPECT_EQ(os.ReadAll(fd.Get(), buf, sizeof buf, 2, &got), 0);
  EXPECT_EQ(std::string(buf, got), "cdef");
  EXPECT_NE(os.ReadAll(-1, buf, sizeof buf, 0, &got), 0) << "a bad descriptor is an error, not the end";
}

// A fault counts only the calls it matches, from the nth on, as many times as
// it says; each call kind and file is counted apart.
TEST_F(FileSystemTest, AFaultMeetsTheNthMatchingCallAndNoOther) {
  Faulty files;
  files.Inject({Faulty::Call::kRename, 2, 1, Faulty::Effect::kFail, EXDEV, ".new"});
  files.Inject({Faulty::Call::kSync, 1, 2, Faulty::Effect::kFail, EIO, "/synced"});
  files.Inject({Faulty::Call::kAllocate, 1, 1, Faulty::Effect::kFail, ENOSPC, ""});
  rtl::FileDescriptor a = files.Open(File("synced"), O_RDWR | O_CREAT);
  rtl::FileDescriptor b = files.Open(File("plain"), O_RDWR | O_CREAT);
  EXPECT_EQ(files.Sync(b.Get()), 0) << "another file";
  EXPECT_EQ(files.Sync(a.Get()), EIO);
  EXPECT_EQ(files.Sync(a.Get()), EIO);
  EXPECT_EQ(files.Sync(a.Get()), 0) << "twice, then no more";
  EXPECT_EQ(files.Allocate(b.Get(), 0, 4096), ENOSPC);
  EXPECT_EQ(files.Allocate(b.Get(), 0, 4096), 0);
  for (const char* name : {"one.new", "two.new", "three.new"}) {
    rtl::FileDescriptor f = files.Open(File(name), O_RDWR | O_CREAT);
  }
  EXPECT_EQ(files.Rename(File("plain"), File("renamed")), 0) << "not a .new file: not counted";
  EXPECT_EQ(files.Rename(File("one.new"), File("one")), 0);
  EXPECT_EQ(files.Rename(File("two.new"), File("two")), EXDEV);
  EXPECT_EQ(files.Rename(File("three.new"), File("three")), 0);
  EXPECT_EQ(files.Faulted(Faulty::Call::kSync), 2);
  EXPECT_EQ(files.Faulted(Faulty::Call::kRename), 1);
  rtl::FileInfo info;
  EXPECT_EQ(files.Stat(File("two.new"), info), 0) << "a failed rename changes nothing";
  EXPECT_EQ(files.Stat(File("two"), info), ENOENT);
}

TEST_F(FileSystemTest, TheFolderOfAPath) {
  EXPECT_EQ(rtl::FileSystem::FolderOf("/a/b/c.db"), "/a/b");
  EXPECT_EQ(rtl::FileSystem::FolderOf("/c.db"), "/");
  EXPECT_EQ(rtl::FileSystem::FolderOf("c.db"), ".");
}

}  // namespace
