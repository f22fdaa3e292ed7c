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
#include "platform/rtl/file_system.h"

namespace db::sqlite {
namespace {

bool simulateReadOnlyStorage = false;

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

// The size of a file, or -1 when there is none.
off_t SizeOf(const std::string& path) {
  rtl::FileInfo st;
  return rtl::FileSystem::Default().Stat(path, st) == 0 ? static_cast<off_t>(st.size) : -1;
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
  rtl::FileSystem& files = rtl::FileSystem::Default();
  const rtl::FileDescriptor fd = files.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  rtl::FileInfo st;
  if (!fd.Valid() || files.Stat(fd.Get(), st) != 0) return false;
  if (!st.regular) NotAFile(path, st.mode);
  unsigned char header[20];
  size_t got = 0;
  return files.ReadAll(fd.Get(), header, sizeof header, 0, &got) == 0 && got == sizeof header &&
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
  rtl::FileInfo st;
  if (const int err = rtl::FileSystem::Default().Stat(path, st)) {
    if (err == ENOENT) throw EDatabaseError("Database file " + path + " does not exist", SQLITE_CANTOPEN);
    throw EDatabaseError("Cannot open database file " + path + ": " + std::strerror(err), SQLITE_CANTOPEN);
  }
  if (!st.regular) NotAFile(path, st.mode);

  // The file is looked at by name only, never opened here: POSIX record
  // locks belong to the process, and closing any descriptor of the file
  // drops every lock the process holds on it, SQLite's included. Another
  // connection of this process may be using the database now, and without
  // its locks another program could check-point and remove the log under it.
  DatabaseFile f;
  f.openName = path;
  f.empty = st.size == 0;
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
    const std::string folder = rtl::FileSystem::FolderOf(path);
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
