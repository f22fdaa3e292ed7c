// The lock file beside a database: record locks and table locks that every
// process on this machine respects, for the engines that keep their data in
// files (SQLite, Paradox). Record locks live in a table in shared memory (the
// file is mapped), so taking or releasing one is a few memory operations and
// never a system call; each process shows that it is alive by one byte-range
// lock that it holds while the file is open, so a process that dies, even by
// SIGKILL, leaves locks that everyone else treats as free. lock_file.cpp
// describes the protocol and its invariants.
//
// Beside the record locks, each owner keeps a few table marks: "this owner
// has posted changes to table T that it has not committed yet". A record
// lock is held only while its record is being edited; a posted record is
// protected from another owner's edit by its table's mark instead, so that
// the locks a pass holds never grow with the posts it has not committed.
//
// The file also carries the write-turn signal that lets a session of this
// layer that waits to write ask the session that holds the database's write
// transaction to commit soon (see WaitingForTurn / OthersWaiting).
//
// One LockFile is one owner: two LockFiles on the same file, in one process
// or in two, never share a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/file_system.h"

namespace db {

class MachineLocks;

// A record lock's name: a hash of the table's name and the record's key
// (RecordLockId, record_name.h). Never 0.
using LockId = uint64_t;

class LockFile {
 public:
  // Opens `path`, creating it (readable and writable by everyone the umask
  // allows) and setting it up when it is new or left by no live process.
  // The destructor of the last owner on the machine removes the file (one
  // that a killed process left stays until the next owner's end).
  // Throws EDatabaseError naming the file when it cannot be opened, mapped or
  // set up, when it is of another format that a live process still uses,
  // when every owner slot is taken by a live process, when the disk has no
  // room for the table (the file is given its space before it is mapped:
  // a full disk is this error, never a crash at the table's first use), or
  // when another live process has held the lock table for seconds
  // (StalledText). Reaches the file through `files`.
  explicit LockFile(std::string path, rtl::FileSystem& files = rtl::FileSystem::Default());
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& Path() const { return path_; }

  enum class Taken { kOk, kHeld, kFull, kMarked, kStalled };
  // Takes the lock `id` for this owner without waiting. kOk also when this
  // owner holds it already (the caller counts its own uses); kHeld when a
  // live owner holds it; kFull when the table has no room left even after
  // the locks of dead owners are cleared; kMarked when `table` (a table's
  // TableLockSeed; 0: none) is marked by another live owner: that owner may
  // have posted this very record and not committed it yet; kStalled when
  // another owner has held the lock table itself for seconds (a stopped
  // process: see StalledText). Nothing is taken
  // unless kOk. The marks and the lock are looked at under one hold of the
  // table's mutex, so an owner that marks a table before it releases a
  // record's lock leaves no moment in which the record looks free.
  Taken TryLock(LockId id, uint64_t table = 0) noexcept;
  // Why the last TryLock gave kStalled (StalledText, or what the machines'
  // locks said).
  const std::string& StalledWhy() const { return stalledWhy_; }
  // Where this file's machine shares its folder with others: every lock,
  // mark, table lock and write-turn hint also goes through `machines`
  // (machine_locks.h), which must outlive the file. Null: this machine only.
  void SetBetweenMachines(MachineLocks* machines) { machines_ = machines; }
  // Releases the locks `ids` of this owner (ids it does not hold are
  // ignored), all under one hold of the table's mutex.
  void Unlock(const LockId* ids, size_t count) noexcept;
  void Unlock(LockId id) noexcept { Unlock(&id, 1); }
  // The message for a lock file whose table another, stopped, program holds
  // (the constructor throws it as EDatabaseError; TryLock gives kStalled).
  static std::string StalledText(const std::string& path);
  // How many record locks the table can hold at once, all owners together.
  static size_t Capacity();

  // Marks `table` (a TableLockSeed, not 0) as holding posts of this owner
  // that are not committed yet; marking a table twice is harmless. An owner
  // that marks more tables than it has room for marks every table: others
  // then wait for its commit in any table, which is slower but never wrong.
  void Mark(uint64_t table) noexcept;
  // This owner's posts are committed or rolled back: drops all its marks.
  void ClearMarks() noexcept;
  static constexpr int kMarksPerOwner = 15;

  // Table locks (shared while a table is open, exclusive for an exclusive
  // open), as byte-range locks on the table's byte: false when another owner
  // holds a conflicting one. Re-locking changes the mode.
  bool TryTableLock(const std::string& tableName, bool exclusive);
  void TableUnlock(const std::string& tableName) noexcept;

  // The write turn. A session that found the database's write lock taken
  // calls WaitingForTurn() at each retry; once it has the lock it calls
  // GotTurn(). OthersWaiting() tells the holder, for the cost of a memory
  // read, whether a session of another owner has asked within the last few
  // milliseconds; TurnsGranted() counts GotTurn() calls of every owner, so a
  // holder that committed for a waiter can see it get in.
  void WaitingForTurn() noexcept;
  void GotTurn() noexcept;
  bool OthersWaiting() const noexcept;
  uint64_t TurnsGranted() const noexcept;

  // Holds the lock table, as this owner's operations do for a moment, until
  // it ends: a test that stops another process while holding it knows that
  // process is not inside the table.
  class TableHold {
   public:
    explicit TableHold(LockFile& file);
    ~TableHold();
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;

   private:
    struct Held;   // the hold (lock_file.cpp)
    std::unique_ptr<Held> held_;
  };

  // The mapped layout (lock_file.cpp).
  struct Shared;

 private:
  bool Attach();   // false: the file was removed as we opened it
  void ClaimSlot();
  Taken TryLockHere(LockId id, uint64_t table) noexcept;
  void UnlockHere(const LockId* ids, size_t count) noexcept;
  MachineLocks* machines_ = nullptr;   // not owned
  std::string stalledWhy_;
  std::string path_;
  rtl::FileSystem& files_;
  rtl::FileDescriptor fd_;        // the mapping, the liveness lock and record locks
  rtl::FileDescriptor tableFd_;   // table locks, so that they never meet the others
  Shared* shared_ = nullptr;
  size_t mapSize_ = 0;
  int slot_ = -1;
  uint16_t tag_ = 0;   // this owner's slot and generation, as entries hold it
};

}  // namespace db
