// The one seam between this layer and the operating system's files: opening
// (always close-on-exec, into a descriptor that closes itself), reading and
// writing at an offset, syncing a file or a folder, renaming, removing,
// truncating and allocating, byte-range and whole-file locks, mapping, and
// stat.
//
// Code that reaches files takes a FileSystem& and calls it; the programs pass
// FileSystem::Default(), the operating system's, and tests pass a
// FaultyFileSystem (faulty_file_system.h) that makes chosen calls fail. A
// call through the seam is one virtual call per system call, never one per
// record: data that is touched per record (a mapped lock table, a cached
// block) is reached directly once it is mapped or read.
//
// Failure: every call that can fail returns 0 or the errno value of the
// failure, and leaves errno set to that value, so that a caller may build its
// message from either. Open returns a descriptor that is not Valid() on
// failure, with errno set.
//
// One policy for short transfers, in WriteAll and ReadAll: a transfer cut
// short goes on from where it stopped, EINTR is retried, and a write that
// makes no progress without a reason from the kernel is a full disk (ENOSPC).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtl {

// An open file descriptor, closed when it ends. Moves, never copies.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes it now (also drops the byte-range locks it holds); harmless twice.
  void Close() noexcept;

 private:
  int fd_ = -1;
};

// What stat says of a file, as much as this layer uses.
struct FileInfo {
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t links = 0;
  uint32_t mode = 0;   // st_mode: the kind of file (S_ISFIFO, ...) and its permissions
  bool regular = false;
  bool folder = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The operating system's files; lives as long as the process.
  static FileSystem& Default();

  // Opens `path` with open(2)'s `flags` (O_CLOEXEC is always added) and, when
  // it creates the file, `mode` (less the umask). Not Valid() on failure,
  // with errno set (ENOENT, EACCES, ...).
  virtual FileDescriptor Open(const std::string& path, int flags, mode_t mode = 0666) = 0;
  // A new, nameless file in `folder`, readable and writable, that goes when
  // its descriptor is closed (O_TMPFILE, else a name removed at once). Not
  // Valid() on failure, with errno set.
  virtual FileDescriptor OpenTemporary(const std::string& folder) = 0;

  // One read of up to `n` bytes at `offset`: the count read (0 at the end of
  // the file), or -1 with errno set. Callers mostly want ReadAll.
  virtual ssize_t Read(int fd, void* buf, size_t n, uint64_t offset) = 0;
  // One write of up to `n` bytes at `offset`: the count written (perhaps
  // fewer than `n`), or -1 with errno set. Callers mostly want WriteAll.
  virtual ssize_t Write(int fd, const void* buf, size_t n, uint64_t offset) = 0;

  // Reads `n` bytes at `offset`, fewer only at the end of the file; stores
  // the count in `*got` when given. 0, or the errno of a failed read (what
  // was read before it is in `buf` and `*got`).
  int ReadAll(int fd, void* buf, size_t n, uint64_t offset, size_t* got = nullptr);
  // Writes all `n` bytes at `offset`: 0, or the errno of the write that
  // failed (ENOSPC for one that wrote nothing and gave no reason). Bytes
  // written before the failure stay written.
  int WriteAll(int fd, const void* buf, size_t n, uint64_t offset);

  // Makes the file's data (kData: fdatasync) or data and metadata (kAll:
  // fsync) durable.
  enum class SyncKind { kData, kAll };
  virtual int Sync(int fd, SyncKind kind = SyncKind::kAll) = 0;
  // Makes the names created, removed or replaced in `folder` durable.
  virtual int SyncFolder(const std::string& folder) = 0;
  // The folder that holds `path` ("." for a bare name), for SyncFolder.
  static std::string FolderOf(const std::string& path);

  // rename(2): replaces `to` atomically.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Removes the file's name (unlink(2)); ENOENT when there is none.
  virtual int Remove(const std::string& path) = 0;
  // Sets the file's size (ftruncate(2)); a file that grows reads as zeros
  // there but is given no space: see Allocate.
  virtual int Truncate(int fd, uint64_t size) = 0;
  // Gives [offset, offset + len) of the file space on the disk, growing the
  // file when it ends before (fallocate(2)): ENOSPC when the disk is full,
  // EOPNOTSUPP when the file system cannot (the caller may then write zeros
  // instead, where nobody else writes the file). Data already there is kept.
  virtual int Allocate(int fd, uint64_t offset, uint64_t len) = 0;

  // Byte-range locks of the open file description (F_OFD_SETLK/SETLKW), so
  // that two descriptors of one process never share one. `type` is F_RDLCK,
  // F_WRLCK or F_UNLCK; len 0 is "to the end and beyond". Without `wait`,
  // EAGAIN when another description holds a conflicting lock; with it, waits
  // (EINTR is retried).
  virtual int Lock(int fd, short type, off_t start, off_t len, bool wait) = 0;
  // Whether another description holds a lock that conflicts with a `type`
  // lock on the range (F_OFD_GETLK); stores it in `held`. 0 or an errno
  // (then `held` is left true: when in doubt, taken).
  virtual int LockHeld(int fd, short type, off_t start, off_t len, bool& held) = 0;
  // Whether another open file description holds a whole-file lock (flock(2))
  // on the file: a shared one is tried without waiting and given back at
  // once. 0 or an errno (then `held` is left true).
  virtual int WholeFileLockHeld(int fd, bool& held) = 0;

  // Maps `size` bytes of the file from offset 0, shared and writable.
  // Touching a page that the file system has not allocated may raise
  // SIGBUS: Allocate the range first. Null on failure, with errno set.
  virtual void* Map(int fd, size_t size) = 0;
  virtual void Unmap(void* address, size_t size) noexcept = 0;

  // stat(2) of a name (following symbolic links) and fstat(2) of an open file.
  virtual int Stat(const std::string& path, FileInfo& info) = 0;
  virtual int Stat(int fd, FileInfo& info) = 0;

  // Whether `path` still names the file open on `fd`: false when that file
  // was removed (it has no links, or cannot be asked at all, as a file
  // server answers for a file another client removed), or the path names
  // another file now.
  bool Names(const std::string& path, int fd);
};

// Removes `folder` and every file in it, as a signal handler's clean-up may:
// with async-signal-safe calls only, allocating nothing (the folder's entries
// are read with getdents64). Best effort; a folder of folders is left.
void RemoveFolderInSignalHandler(const char* folder) noexcept;

}  // namespace rtl
