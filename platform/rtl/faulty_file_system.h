// A FileSystem for tests: it passes every call to another FileSystem (the
// operating system's by default) and makes the calls a test names fail in
// the way it names, so that the faults a test cannot cause on a real disk
// (an I/O error at the Nth write, a full disk, a write cut short, a failing
// sync or rename, no room to allocate, a crash in the middle of a commit)
// can be caused at will, in one object that the code under test is handed,
// so that two tests with their own fault plans never meet.
#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rtl/file_system.h"

namespace rtl {

class FaultyFileSystem final : public FileSystem {
 public:
  // The calls a fault can be put on.
  enum class Call { kOpen, kWrite, kSync, kSyncFolder, kRename, kRemove, kTruncate, kAllocate };
  // What a faulty call does: fails with `error` and changes nothing; writes
  // half of what it was given (nothing of one byte) and reports that; or stops
  // the process at once with SIGKILL, before the call, as a power cut or a
  // crash would.
  enum class Effect { kFail, kShortWrite, kKill };
  struct Fault {
    Call call = Call::kWrite;
    int nth = 1;     // the nth matching call from now is the first faulty one
    int times = 1;   // faulty calls in a row from there (-1: all that follow)
    Effect effect = Effect::kFail;
    int error = EIO;
    // Only calls on a file whose path ends with this ("": any file). For
    // Rename, the path renamed from; for SyncFolder, the folder.
    std::string pathEnd;
  };

  explicit FaultyFileSystem(FileSystem& base = FileSystem::Default()) : base_(base) {}

  // Adds a fault; faults count their calls independently.
  void Inject(const Fault& fault);
  // Drops every fault not yet spent.
  void Clear();
  // How many calls of the kind have been faulty so far.
  int Faulted(Call call) const;

  FileDescriptor Open(const std::string& path, int flags, mode_t mode = 0666) override;
  FileDescriptor OpenTemporary(const std::string& folder) override { return base_.OpenTemporary(folder); }
  ssize_t Read(int fd, void* buf, size_t n, uint64_t offset) override { return base_.Read(fd, buf, n, offset); }
  ssize_t Write(int fd, const void* buf, size_t n, uint64_t offset) override;
  int Sync(int fd, SyncKind kind = SyncKind::kAll) override;
  int SyncFolder(const std::string& folder) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int Truncate(int fd, uint64_t size) override;
  int Allocate(int fd, uint64_t offset, uint64_t len) override;
  int Lock(int fd, short type, off_t start, off_t len, bool wait) override {
    return base_.Lock(fd, type, start, len, wait);
  }
  int LockHeld(int fd, short type, off_t start, off_t len, bool& held) override {
    const int rc = base_.LockHeld(fd, type, start, len, held);
    if (rc == 0 && locksUnseen_) held = false;
    return rc;
  }
  // From now on, no byte-range lock of another description is seen, as on a
  // mount that does not carry byte-range locks between its clients.
  void HideLocks() { locksUnseen_ = true; }
  int WholeFileLockHeld(int fd, bool& held) override { return base_.WholeFileLockHeld(fd, held); }
  void* Map(int fd, size_t size) override { return base_.Map(fd, size); }
  void Unmap(void* address, size_t size) noexcept override { base_.Unmap(address, size); }
  int Stat(const std::string& path, FileInfo& info) override { return base_.Stat(path, info); }
  int Stat(int fd, FileInfo& info) override { return base_.Stat(fd, info); }

 private:
  // The fault that this call meets, if any (its effect; kNone otherwise),
  // with its error.
  struct Hit {
    bool faulty = false;
    Effect effect = Effect::kFail;
    int error = 0;
  };
  Hit Meet(Call call, const std::string& path);
  bool locksUnseen_ = false;
  Hit Meet(Call call, int fd);
  // Fails the call with the hit's error, or kills the process.
  int Apply(const Hit& hit);

  FileSystem& base_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::unordered_map<int, std::string> paths_;   // descriptors opened here, by number
  std::unordered_map<int, int> faulted_;         // by Call
};

}  // namespace rtl
