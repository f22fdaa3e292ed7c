// The operating system's FileSystem (file_system.h), and the parts of the
// seam that every implementation shares: the descriptor, and the one policy
// for short reads and writes, written once above the single-call primitives
// so that a test implementation that cuts a write short exercises it.
//
// This is the only file of the layer that calls open, pread, pwrite, fsync,
// rename, ftruncate, fallocate, fcntl's locks or mmap.
#include "platform/rtl/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtl {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void FileDescriptor::Close() noexcept {
  if (fd_ >= 0) {
    const int saved = errno;   // a close after a failure must not hide its reason
    ::close(fd_);
    errno = saved;
  }
  fd_ = -1;
}

int FileSystem::ReadAll(int fd, void* buf, size_t n, uint64_t offset, size_t* got) {
  size_t done = 0;
  int err = 0;
  while (done < n) {
    const ssize_t r = Read(fd, static_cast<char*>(buf) + done, n - done, offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno;
      break;
    }
    if (r == 0) break;   // the end of the file
    done += static_cast<size_t>(r);
  }
  if (got) *got = done;
  errno = err ? err : errno;
  return err;
}

bool FileSystem::Names(const std::string& path, int fd) {
  FileInfo open, named;
  if (Stat(fd, open) != 0 || open.links == 0) return false;
  if (Stat(path, named) != 0) return false;
  return open.inode == named.inode && open.device == named.device;
}

int FileSystem::WriteAll(int fd, const void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = Write(fd, static_cast<const char*>(buf) + done, n - done, offset + done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return errno = ENOSPC;   // no progress and no reason: the disk is full
    done += static_cast<size_t>(w);
  }
  return 0;
}

std::string FileSystem::FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

int Result(int rc) { return rc == 0 ? 0 : errno; }

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.folder = S_ISDIR(st.st_mode);
  return info;
}

struct flock Range(short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

class OsFileSystem final : public FileSystem {
 public:
  FileDescriptor Open(const std::string& path, int flags, mode_t mode) override {
    for (;;) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0 || errno != EINTR) return FileDescriptor(fd);
    }
  }
  FileDescriptor OpenTemporary(const std::string& folder) override {
    FileDescriptor fd = Open(folder, O_TMPFILE | O_RDWR, 0600);
    if (fd.Valid()) return fd;
    // A file system without O_TMPFILE: a named file, removed at once.
    std::string name = folder + "/.velmor-temporary-XXXXXX";
    fd = FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Valid()) ::unlink(name.c_str());
    return fd;
  }
  ssize_t Read(int fd, void* buf, size_t n, uint64_t offset) override {
    return ::pread(fd, buf, n, static_cast<off_t>(offset));
  }
  ssize_t Write(int fd, const void* buf, size_t n, uint64_t offset) override {
    return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
  }
  int Sync(int fd, SyncKind kind) override { return Result(kind == SyncKind::kData ? ::fdatasync(fd) : ::fsync(fd)); }
  int SyncFolder(const std::string& folder) override {
    FileDescriptor d = Open(folder, O_RDONLY | O_DIRECTORY, 0);
    if (!d.Valid()) return errno;
    return Result(::fsync(d.Get()));
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Result(::rename(from.c_str(), to.c_str()));
  }
  int Remove(const std::string& path) override { return Result(::unlink(path.c_str())); }
  int Truncate(int fd, uint64_t size) override { return Result(::ftruncate(fd, static_cast<off_t>(size))); }
  int Allocate(int fd, uint64_t offset, uint64_t len) override {
    // fallocate(2) rather than posix_fallocate(3): where the file system
    // cannot allocate, glibc's posix_fallocate writes a zero over each block
    // that reads as zero, which races with another process writing that byte
    // through a mapping; the caller is told (EOPNOTSUPP) and decides.
    for (;;) {
      if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(len)) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  int Lock(int fd, short type, off_t start, off_t len, bool wait) override {
    struct flock fl = Range(type, start, len);
    for (;;) {
      if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EACCES) errno = EAGAIN;   // POSIX allows either for "held elsewhere"
      return errno;
    }
  }
  int LockHeld(int fd, short type, off_t start, off_t len, bool& held) override {
    struct flock fl = Range(type, start, len);
    held = true;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return errno;
    held = fl.l_type != F_UNLCK;
    return 0;
  }
  int WholeFileLockHeld(int fd, bool& held) override {
    held = true;
    for (;;) {
      if (::flock(fd, LOCK_SH | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return 0;
      return errno;
    }
    held = false;
    ::flock(fd, LOCK_UN);
    return 0;
  }
  void* Map(int fd, size_t size) override {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  void Unmap(void* address, size_t size) noexcept override { ::munmap(address, size); }
  int Stat(const std::string& path, FileInfo& info) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    info = InfoOf(st);
    return 0;
  }
  int Stat(int fd, FileInfo& info) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    info = InfoOf(st);
    return 0;
  }
};

}  // namespace

void RemoveFolderInSignalHandler(const char* folder) noexcept {
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(struct dirent64) char buf[4096];
    // Entries removed while the folder is read may hide others: read it again
    // from the start until it is empty (or a few times at most).
    for (int round = 0; round < 4; ++round) {
      bool any = false;
      ::lseek(dir, 0, SEEK_SET);
      for (;;) {
        const ssize_t n = ::getdents64(dir, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
          off += e->d_reclen;
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          ::unlinkat(dir, e->d_name, 0);
          any = true;
        }
      }
      if (!any) break;
    }
    ::close(dir);
  }
  ::rmdir(folder);
}

FileSystem& FileSystem::Default() {
  // Never destroyed: connections are closed at exit, after static objects
  // may have gone.
  static OsFileSystem* const os = new OsFileSystem;
  return *os;
}

}  // namespace rtl
