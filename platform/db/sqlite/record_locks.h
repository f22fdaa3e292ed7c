// Record locks that other processes respect: open-file-description byte-range
// locks (F_OFD_SETLK, never waiting) in a lock file beside the database. A
// record's byte lies in its table's region (a hash of the lower-case table
// name, shifted high) at the record's rowid, so that walking a table in key
// order takes adjacent bytes, which the kernel merges into one lock record.
// Locks belong to the open file description: a process that dies releases
// them, and the datasets of one connection never block each other.
//
// Table-level locks (shared while a table is open, exclusive for an exclusive
// open) use a second description of the same file, so that releasing every
// record lock at a commit leaves them alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace db::sqlite {

class RecordLocks {
 public:
  // Opens the lock file, creating it (readable and writable by everyone the
  // umask allows); throws EDatabaseError naming it.
  explicit RecordLocks(std::string path);
  ~RecordLocks();
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  const std::string& Path() const { return path_; }

  // Takes the write lock of one byte without waiting; false when another
  // description (another connection, another process) holds it. Taking a
  // lock this description already holds succeeds.
  //
  // A pass that edits record after record in order would make one system
  // call per record; when a lock follows the previous one's byte, the next
  // kAhead bytes are locked with it in one call (falling back to the single
  // byte when another process holds one of them). Those records are locked a
  // little before their edit, never longer than until the next commit, which
  // releases every lock not in edit mode.
  bool TryLock(int64_t offset);
  static constexpr int64_t kAhead = 64;
  void Unlock(int64_t offset);
  // Releases every record lock except those at `keep` (sorted ascending).
  void UnlockAllExcept(const std::vector<int64_t>& keep);
  // Whether `offset` lies in the bytes locked ahead; its end.
  bool InAhead(int64_t offset) const { return offset >= aheadStart_ && offset < aheadEnd_; }
  int64_t AheadEnd() const { return aheadEnd_; }
  // Releases [start, end) except `keep` (sorted) and forgets the bytes ahead.
  void UnlockRangeExcept(int64_t start, int64_t end, const std::vector<int64_t>& keep);

  // Table level: a shared or exclusive lock on the table's byte; false when
  // another description holds a conflicting one.
  bool TryTableLock(int64_t offset, bool exclusive);
  void TableUnlock(int64_t offset);

 private:
  bool Set(int fd, short type, int64_t start, int64_t length);
  std::string path_;
  int64_t lastLocked_ = -2;
  int64_t aheadStart_ = 0, aheadEnd_ = 0;   // bytes locked ahead: [start, end)
  int fd_ = -1;
  int tableFd_ = -1;
};

// The first byte of a table's region; the table's own lock byte.
int64_t TableRegion(const std::string& tableName);
// A record's byte within its table's region.
inline int64_t RecordOffset(int64_t region, int64_t rowid) {
  constexpr uint64_t kSpan = (uint64_t{1} << 40) - 2;
  return region + 1 + static_cast<int64_t>(static_cast<uint64_t>(rowid) % kSpan);
}

}  // namespace db::sqlite
