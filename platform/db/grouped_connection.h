// The engine-neutral connection: what every engine's connection shares, so
// that each engine writes only what is its own. It owns the post group that
// decides when posts commit (post_group.h, with the Limits the connection
// was opened with), the lock file and lock book of an engine whose records
// live in files (lock_file.h, lock_book.h), the failure kept for the next
// call, and the commit hook; and it implements, once, the calls of
// engine::Connection that are about commits: SaveChanges, Commit, Tick,
// Idle, Close and SetCommitHook.
//
// An engine derives from GroupedConnection and supplies
//   - its transactions: the engine::Transactions calls BeginTransaction,
//     CommitTransaction and RollbackTransaction, and where it has them the
//     engine's bounds (MaxPosts, OthersMayWait, DuringPause);
//   - its tables, cursors, queries and journal store: the rest of
//     engine::Connection;
//   - Release(), what closing lets go of, and where it needs them
//     IdleKeepsTransaction() and EndSnapshot().
// The derived class must keep to this:
//   (1) it opens its lock file with UseLockFile once, when it opens the
//       database for writing and before the first write; a connection that
//       only reads, and an engine with row locks of its own, open none;
//   (2) its destructor calls CloseQuietly() first: the hooks that closing
//       calls are its own and are gone when this class's destructor runs;
//   (3) every write joins the group (Group().BeginWrite, Posted) and every
//       edit's lock is taken through LockRecord (or the engine's row locks);
//   (4) it is final, so that its cursors' calls on it, which are on every
//       record's path, are direct calls.
// Failures of the calls implemented here are those of post_group.h: a failed
// commit names the posts it lost, raised at once by Commit, Idle and Close,
// kept for CheckFailure by SaveChanges.
#pragma once

#include <memory>
#include <string>

#include "platform/db/engine.h"
#include "platform/db/limits.h"
#include "platform/db/lock_book.h"
#include "platform/db/lock_file.h"
#include "platform/db/machine_locks.h"
#include "platform/db/post_group.h"

namespace db::engine {

class GroupedConnection : public Connection, protected Transactions {
 public:
  // Returns kClosed once the connection is closed.
  int SaveChanges() noexcept final;
  void Commit() final { group_.Commit(); }
  void Tick() final {
    group_.Tick();
    if (machines_) machines_->Tick();
  }
  // Raises a kept failure, then commits, unless IdleKeepsTransaction();
  // between machines, this process then keeps no lock to itself.
  void Idle() final;
  // Commits, closes (Release) and raises a failed commit (engine.h).
  void Close() final;
  void SetCommitHook(CommitHook* hook) final {
    commitHook_ = hook;
    group_.SetCommitHook(hook);
  }

  // For the engine's cursors.
  PostGroup& Group() { return group_; }
  const PostGroup& Group() const { return group_; }
  // The database as messages name it (a file, a folder, a server's database).
  const std::string& Where() const { return group_.Where(); }
  bool Closed() const { return closed_; }
  // Throws EDatabaseError "The connection to WHERE is closed" once closed.
  void CheckOpen() const {
    if (closed_) [[unlikely]] ThrowClosed();
  }
  // The lock file beside the database; null when the connection has none (1).
  LockFile* Locks() const { return lockFile_.get(); }
  // Takes the lock of a record of the table whose TableLockSeed is `table`
  // for an edit; false when another user holds it. Throws EDatabaseError for
  // a connection without a lock book (open read-only), and as PostGroup::Lock.
  bool LockRecord(uint64_t table, LockId id);

  // The opens of one table by this connection's cursors, and so the table's
  // lock in the lock file that they hold between them: shared, exclusive
  // while an exclusive open lasts.
  struct TableOpens {
    int shared = 0, exclusive = 0;
    bool Any() const { return shared > 0 || exclusive > 0; }
  };
  // A cursor opens table `name` (as stored): counts the open, taking or
  // raising the table's lock first when the connection has a lock file.
  // EDatabaseError naming the table, with nothing counted, when another
  // program has it open exclusively or, for an exclusive open, at all.
  void OpenedTable(const std::string& name, TableOpens& opens, bool exclusive);
  // The cursor closed: the lock goes with the last open, and is shared again
  // with the last exclusive one.
  void ClosedTable(const std::string& name, TableOpens& opens, bool exclusive) noexcept;

 protected:
  // `where` names the database in messages; the connection keeps `limits`
  // for its life.
  GroupedConnection(std::string where, const Limits& limits);
  ~GroupedConnection() override;

  // (1): the lock file at `path` and its book. Throws as LockFile's constructor.
  // The file is reached through `files`, which must outlive the connection.
  // With `machines`, the database is a folder that several machines share:
  // every lock goes through it as well (machine_locks.h), and the idle hook
  // asks it whether another machine came; it is kept until the lock file
  // and its book are gone.
  void UseLockFile(const std::string& path, rtl::FileSystem& files = rtl::FileSystem::Default(),
                   std::unique_ptr<MachineLocks> machines = nullptr);
  // The machines' locks given to UseLockFile, or null.
  MachineLocks* Machines() const { return machines_.get(); }
  // A better name for messages, learnt once connected (before the first write).
  void SetWhere(std::string where) { group_.SetWhere(std::move(where)); }
  // (2): commits and closes as Close() does, keeping a failed commit for
  // CheckFailure instead of raising it. Returns 0 or the commit's code.
  int CloseQuietly() noexcept;

  // What closing lets go of, after the last commit: tables, statements, the
  // session or handle. Called once.
  virtual void Release() noexcept = 0;
  // Whether the idle hook should leave the open transaction alone because
  // committing it would write nothing and only let go of what it holds (a
  // server's row locks of records in edit mode). Default: never.
  virtual bool IdleKeepsTransaction() const { return false; }
  // The program waits for its user (Idle, after its commit or failure):
  // what an engine keeps only for the length of a pass may go. Default: nothing.
  virtual void WaitsForUser() noexcept {}

  void RaiseFailure() final { group_.RaiseFailure(); }

  // engine::Transactions, from the lock file: another session of this layer
  // waits for the write turn; after a commit made for it, wait (letInNs at
  // most) until it is in.
  bool OthersWaiting() noexcept override { return lockFile_ && lockFile_->OthersWaiting(); }
  void LetWaitersIn() noexcept override;

 private:
  [[noreturn]] void ThrowClosed() const;

  // Destroyed after the engine's members (whose journal may use the lock file
  // to its end), the book before its file, and both before the machines'
  // locks that they use.
  std::unique_ptr<MachineLocks> machines_;
  std::unique_ptr<LockFile> lockFile_;
  std::unique_ptr<LockBook> book_;
  PostGroup group_;
  bool closed_ = false;
};

}  // namespace db::engine
