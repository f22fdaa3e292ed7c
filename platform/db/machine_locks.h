// The locks of a folder of table files shared by several machines through a
// file server. A machine's processes keep their record locks in that
// machine's own lock file (lock_file.h: shared memory, fast); what joins the
// machines is only what a file server carries between its clients: the
// byte-range locks of one file in the folder, `.velmor-lock`, and its
// contents (the names of the machines that use the folder). Table locks and
// write turns are taken there always; record locks and table marks are
// taken there too for as long as processes of another machine have the
// folder open for writing (machine_locks.cpp states the protocol and its
// invariants).
//
// A LockFile hands its operations to the MachineLocks it is given
// (LockFile::SetBetweenMachines), so that the lock book, the post group and
// the engines see one lock file whatever the number of machines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/lock_file.h"
#include "platform/rtl/file_system.h"

namespace db {

// Why the mount that holds `folder`, as /proc/self/mountinfo (`mountinfo`)
// describes it, keeps byte-range locks to one machine (NFS with nolock or
// local_lock, SMB with nobrl): a message naming the mount and what to change,
// or "" when nothing says so.
std::string LocksNotCarried(const std::string& mountinfo, const std::string& folder);

class MachineLocks {
 public:
  // The name this machine goes by in a shared folder: its host name. In
  // builds with tests, VELMOR_TEST_MACHINE names a machine instead, so that
  // processes of one machine can stand for processes of several.
  static std::string ThisMachine();
  // The machine's own lock file in `folder`.
  static std::string MachineLockFilePath(const std::string& folder, const std::string& machine);

  // Joins the folder as `machine`. Throws EDatabaseError when the folder's
  // `.velmor-lock` is of an older format and in use (an older version of
  // the programs has the folder open), when it cannot be opened or set up,
  // or when the machines' places in it are all taken. A folder on a mount
  // that does not carry byte-range locks between clients is not an error
  // here: CannotWrite() then says why nothing may be written.
  MachineLocks(const std::string& folder, std::string machine, rtl::FileSystem& files = rtl::FileSystem::Default());
  ~MachineLocks();
  MachineLocks(const MachineLocks&) = delete;
  MachineLocks& operator=(const MachineLocks&) = delete;

  const std::string& Machine() const { return machine_; }
  // "" when writers can be kept apart here; else the reason they cannot
  // (the mount, and what to change), which every write must raise.
  const std::string& CannotWrite() const { return cannotWrite_; }
  // Whether processes of another machine have the folder open for writing
  // (asked of the file server at most every few milliseconds).
  bool OtherMachines() noexcept;
  // Their names, for messages ("" when there are none).
  std::string OtherMachineNames() noexcept;

  // The record lock `id` of `table` (a TableLockSeed), taken by this process
  // in its machine's lock file already: kOk when no process of another
  // machine holds it or has posts in `table` not yet committed (kHeld,
  // kMarked; nothing is then taken here), kStalled when another machine does
  // not give up its fast locks in time (StalledWhy() says which).
  LockFile::Taken Acquire(uint64_t table, LockId id) noexcept;
  // Releases the ids this process holds among `ids`.
  void Release(const LockId* ids, size_t count) noexcept;
  // This process has posts in `table` that are not committed yet.
  void Mark(uint64_t table) noexcept;
  // They are committed or rolled back.
  void Settled() noexcept;
  const std::string& StalledWhy() const { return stalledWhy_; }

  // Table locks, as LockFile's, between every process of every machine.
  bool TryTableLock(const std::string& tableName, bool exclusive) noexcept;
  void TableUnlock(const std::string& tableName) noexcept;
  // The write-turn hint between machines: a waiter says so until it has its
  // turn; a holder asks (at most every few milliseconds).
  void WaitingForTurn() noexcept;
  void GotTurn() noexcept;
  bool OthersWaiting() noexcept;
  // Asks now whether another machine came (every lock, mark and write asks,
  // every few milliseconds; an idle program asks here), and shares this
  // process's locks if so.
  void Poll() noexcept;
  // The program waits for its user: as Poll, and a process that kept its
  // locks alone between transactions shares them from now on.
  void Idle() noexcept;
  // A cursor moved: a process that keeps its locks alone asks as it does at
  // its locks (every 16th call, every few milliseconds).
  void Tick() noexcept;

 private:
  enum class Mode { kIdle, kAlone, kShared };
  bool Lock(short type, off_t start, off_t len) noexcept;
  bool HeldByOthers(off_t start, off_t len) noexcept;
  bool OthersIn(off_t base) noexcept;
  bool LockInit() noexcept;
  bool Join();   // false: the file was removed as we opened it (8)
  void Decide() noexcept;
  bool OthersAloneGone() noexcept;
  bool ShareWhatIsHeld() noexcept;
  void Look(bool atOnce) noexcept;   // Poll, at most every few milliseconds unless atOnce
  void LeaveAlone() noexcept;        // shares what is held, then gives the alone byte up
  std::string NameOf(int slot) noexcept;

  std::string path_, machine_;
  rtl::FileSystem& files_;
  rtl::FileDescriptor fd_;
  int slot_ = -1;
  std::string cannotWrite_, stalledWhy_;
  Mode mode_ = Mode::kIdle;
  struct Held {
    LockId id;
    bool byte;   // its byte is held here
  };
  std::vector<Held> held_;         // this process's record locks now
  std::vector<uint64_t> marked_;   // the tables it has posts in
  bool waiting_ = false;
  int64_t lastLookNs_ = 0, lastWaitLookNs_ = 0, waitStampNs_ = 0;
  int64_t settledNs_ = 0;   // the last commit, while alone (9)
  bool othersSeen_ = false, waitSeen_ = false;
  bool othersAloneGone_ = false;   // (3) held once
  uint32_t looks_ = 0, waitLooks_ = 0;
};

}  // namespace db
