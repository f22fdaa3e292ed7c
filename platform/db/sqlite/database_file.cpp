// Checks of a database file before SQLite opens it (see database_file.h).
// SQLite itself would block in open() on a FIFO, leave "-journal" files
// beside a device, and on read-only storage fail with "unable to open
// database file" or "attempt to write a readonly database"; the checks here
// turn each of those into a message that says what is wrong and what to do.
#include "platform/db/sqlite/database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/db/errors.h"
#include "platform/db/sqlite/testing.h"

namespace db::sqlite {
namespace {

bool simulateReadOnlyStorage = false;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* KindOfFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

[[noreturn]] void NotAFile(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) throw EDatabaseError(path + " is a folder, not a database file", SQLITE_CANTOPEN);
  throw EDatabaseError(path + " is " + KindOfFile(mode) + ", not a database file", SQLITE_CANTOPEN);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The size of a file, or -1 when there is none.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A "file:" URI for SQLite: every byte outside the unreserved set and '/'
// percent-encoded, so that '?', '#' and '%' in a name stay part of it.
std::string FileUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = path.size() > 0 && path[0] == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

// Whether the file's header says WAL mode (file format versions 2).
bool HeaderSaysWal(const std::string& path) {
  // Non-blocking, and checked once open: a FIFO put in the file's place since
  // the caller's stat must not hang us.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) NotAFile(path, st.st_mode);
  unsigned char header[20];
  return ::pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
}

std::string AddReadOnly(const std::string& path) {
  return "to read it, add ?mode=ro to its URL (sqlite:" + path + "?mode=ro)";
}

}  // namespace

bool IsEmptyFile(const std::string& path) { return SizeOf(path) == 0; }

namespace testing {
void SimulateReadOnlyStorage(bool on) { simulateReadOnlyStorage = on; }
}  // namespace testing

DatabaseFile InspectDatabaseFile(const std::string& path, bool readOnly) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw EDatabaseError("Database file " + path + " does not exist", SQLITE_CANTOPEN);
    throw EDatabaseError("Cannot open database file " + path + ": " + std::strerror(errno), SQLITE_CANTOPEN);
  }
  if (!S_ISREG(st.st_mode)) NotAFile(path, st.st_mode);

  // The file is looked at by name only, never opened here: POSIX record
  // locks belong to the process, and closing any descriptor of the file
  // drops every lock the process holds on it, SQLite's included. Another
  // connection of this process may be using the database now, and without
  // its locks another program could check-point and remove the log under it.
  DatabaseFile f;
  f.openName = path;
  f.empty = st.st_size == 0;
  struct statvfs vfs;
  f.readOnlyStorage = simulateReadOnlyStorage || (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0);

  if (!readOnly) {
    if (f.readOnlyStorage)
      throw EDatabaseError("Database " + path + " is on read-only storage, where it cannot be changed: " +
                               AddReadOnly(path),
                           SQLITE_READONLY);
    if (::access(path.c_str(), W_OK) != 0)
      throw EDatabaseError("Database file " + path + " cannot be written (" + std::strerror(errno) + "): " +
                               AddReadOnly(path),
                           SQLITE_READONLY);
    // The lock file is made beside the database on first use.
    const std::string folder = FolderOf(path);
    if (SizeOf(path + "-lock") < 0 && ::access(folder.c_str(), W_OK) != 0)
      throw EDatabaseError("The folder " + folder + " of database " + path + " cannot be written (" +
                               std::strerror(errno) + "), and changes need files beside the database: " +
                               AddReadOnly(path),
                           SQLITE_READONLY);
    return f;
  }

  // Only on read-only storage without a -shm does the header matter, and
  // there no connection of ours can hold a lock that reading it would drop:
  // SQLite opens such a database as immutable, taking no locks.
  if (f.readOnlyStorage && SizeOf(path + "-shm") < 0) f.walMode = HeaderSaysWal(path);
  if (f.readOnlyStorage && f.walMode && SizeOf(path + "-shm") < 0) {
    // SQLite reads a WAL database through its -shm file, which it cannot make
    // here. A program writing the database keeps a -shm beside it, and none
    // can start on this storage, so without one the file cannot change under
    // us: immutable is safe, unless a -wal holds changes that only a -shm
    // could lead SQLite to. (With a -shm, SQLite reads both read-only.)
    if (SizeOf(path + "-wal") > 0)
      throw EDatabaseError("Database " + path + " is in WAL mode on read-only storage, and its " + path +
                               "-wal file is there without its -shm file, so it cannot be read here: copy the "
                               "database with its -wal file to writable storage and read it there",
                           SQLITE_CANTOPEN);
    f.uri = true;
    f.openName = FileUri(path) + "?immutable=1";
  }
  return f;
}

}  // namespace db::sqlite
