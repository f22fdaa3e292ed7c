// What the SQLite engine finds out about a database file before SQLite
// touches it, so that opening never hangs, never leaves files behind and
// never fails with a message that does not say what to do: the file must be
// a regular file (not a FIFO, a device or a folder); a read-write open of a
// database on read-only storage or in a folder or file we may not write is
// refused with a hint to add mode=ro; and a read-only open of a database in
// WAL mode on read-only storage, where SQLite cannot make the -shm file it
// would need, is opened as immutable when that is safe.
#pragma once

#include <string>

namespace db::sqlite {

struct DatabaseFile {
  // The name to give sqlite3_open_v2; a "file:" URI when `uri` is set (open
  // with SQLITE_OPEN_URI).
  std::string openName;
  bool uri = false;
  // The header says WAL mode (file format versions 2); looked at only on
  // read-only storage without a -shm file, where it decides how to open.
  bool walMode = false;
  bool readOnlyStorage = false;
  // Zero bytes: SQLite reads it as a database without tables and writes its
  // header at the first write.
  bool empty = false;
};

// Checks `path` for an open read-only or read-write. Throws EDatabaseError
// (code SQLITE_CANTOPEN or SQLITE_READONLY) naming the file and, where the
// URL can be changed to make it work, how: a missing file, a folder, any
// other file that is not a regular file, a file or folder we cannot write
// (read-write only), a file on read-only storage (read-write only), a WAL
// database on read-only storage whose -wal file is there without its -shm
// file (read-only; SQLite could not read it).
DatabaseFile InspectDatabaseFile(const std::string& path, bool readOnly);

// Whether the file at `path` is there and holds no byte (for messages).
bool IsEmptyFile(const std::string& path);

}  // namespace db::sqlite
