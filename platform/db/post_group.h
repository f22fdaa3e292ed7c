// The post group of one connection: posts gathered into one transaction of
// the engine and committed together, by the rules every engine follows
// (engine.h, Connection): at the save-changes call, when a dataset closes,
// before an error reaches the program, from the idle hook, at exit, and
// otherwise when the group's work or age calls for it. A failed commit is
// never silent: its report, naming the posts it lost, is raised at once where
// a caller can take it, or else by the next call on a dataset of the
// connection (Connection::CheckFailure).
//
// An engine supplies only its transactions (the Transactions interface); the
// engine-neutral connection that owns the group (grouped_connection.h) gives
// it a LockBook where the engine's records live in files. The group decides
// when to commit and ends the protection of the posted records (the book's
// table marks) when a transaction ends.
//
// A group is sized to the work: a pass that is alone on the database keeps
// one transaction until it ends, so that a pass over a table in any physical
// order writes each page about once. Posted records hold no record lock
// (lock_book.h), so a group's size costs no room in the lock file. A group
// is due (the names in `` are its Limits, limits.h):
//   - when its posts reach the engine's bound (Transactions::MaxPosts: an
//     engine that holds a transaction's changes in memory) or `maxPosts`, or
//     when the commit hook holds `maxHookBytes` for the transaction (a pass
//     journal's chunk) and cannot write it into the transaction at once
//     (CommitHook::Spill), so that memory stays flat;
//   - when another session of this layer waits to write (Transactions::
//     OthersWaiting: a write, or an edit of a record in a table this group
//     has posted to) and the group is `minHold` old: that session gets in
//     within ~minHold (100 ms at most);
//   - when the connection has held write transactions with no pause for
//     `maxBusy` and another process has the database open (Transactions::
//     OthersMayWait, asked once per maxBusy): it commits and stays out of the
//     database for `quiet` before writing again, long enough for a writer of
//     another program, retrying with SQLite's busy handler (sleeps of at most
//     100 ms) and a timeout of 2 s or more, to get in: with maxBusy + quiet <
//     1 s, every 2 s of waiting see a whole pause. Alone, it carries on.
//
// A failed commit loses only what it must. The group keeps a log of what its
// posts wrote (KeptPosts, filled by the connection as the datasets post);
// when the commit of the whole group fails, it replays the log post by post,
// each post in a transaction of its own, until one fails: the posts before
// it stay committed, and the report names the one refused with its own
// reason. Nothing of this runs while commits succeed but the log's append.
// The group is replayed only when
//   (R1) the log holds every post of the group (a write the connection did
//        not keep, or a log past `maxKeptBytes`, makes it incomplete);
//   (R2) no commit hook takes part (a pass journal's chunk describes the
//        whole group, not a part of it);
//   (R3) the connection gave a Replayer (SetReplayer).
// Otherwise the whole group is lost and reported, as before.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/journal_store.h"
#include "platform/db/limits.h"
#include "platform/db/lock_book.h"
#include "platform/rtl/clock.h"

namespace db::engine {

// What an engine gives its post group. Called only by the group.
class Transactions {
 public:
  virtual ~Transactions() = default;
  // Opens a write transaction; throws EDatabaseError (none open) when it
  // cannot, a database kept busy by others included.
  virtual void BeginTransaction() = 0;
  // Commits the open transaction. Returns 0, or an engine error code with
  // `reason` set; on failure the engine leaves no transaction open (it rolls
  // back what was not committed).
  virtual int CommitTransaction(std::string& reason) noexcept = 0;
  // Rolls the open transaction back, if the database still has one.
  virtual void RollbackTransaction() noexcept = 0;
  // Whether a session of another owner waits to write (cheap: called often).
  virtual bool OthersWaiting() noexcept { return false; }
  // After the group committed for a waiter: returns once the waiter is in, or
  // after a short while; engines without waiters do nothing.
  virtual void LetWaitersIn() noexcept {}
  // How many posts one transaction may hold: an engine that keeps a
  // transaction's changes in memory bounds it; one that spills them to its
  // files does not.
  virtual int64_t MaxPosts() noexcept { return INT64_MAX; }
  // Whether a writer of another program could be waiting: false only when
  // the engine knows that no other process has the database open (then a
  // long run of transactions needs no pause). Asked once per maxBusy.
  virtual bool OthersMayWait() noexcept { return true; }
  // After a commit made for the pause of `quiet` (see above): work that needs
  // no write lock (a checkpoint) may fill the pause. Returns when done.
  virtual void DuringPause() noexcept {}
};

// What the posts of the open group wrote, as the connection kept them: its
// own encoding in `bytes`, `count` posts whole, the tables named by index.
// A post is entered before it is handed to the engine (the row's key and
// values as they were) and counted once it is in; an entry begun at
// `openAt` and not yet counted belongs to the post being made, which joins
// the next group when this one commits on its way.
struct KeptPosts {
  static constexpr size_t kNone = SIZE_MAX;
  std::string bytes;
  int64_t count = 0;
  size_t openAt = kNone;
  std::vector<std::string> tables;   // kept across groups: a post in hand may name one
  bool whole = true;   // (R1)

  // The index of `table` in `tables`, added when new.
  uint64_t TableIndex(const std::string& table);
  // A new entry begins; one begun and never counted (its post failed) goes.
  void Begin() {
    if (openAt != kNone) bytes.resize(openAt);
    openAt = bytes.size();
  }
  // The group ended (committed or lost): only an open entry stays.
  void Settled() noexcept {
    if (openAt != kNone) {
      bytes.erase(0, openAt);
      openAt = 0;
    } else {
      bytes.clear();
    }
    count = 0;
    whole = true;
  }
};

// What the group asks of its connection to replay a failed group.
class Replayer {
 public:
  virtual ~Replayer() = default;
  // Writes the post at `at` in `log` again, as a post of this connection
  // (joining the group: BeginWrite, Posted), and moves `at` past it; sets
  // `name` ("Table (key)") first. Throws EDatabaseError, as a post does,
  // when it is refused.
  virtual void Redo(const KeptPosts& log, size_t& at, std::string& name) = 0;
  // The replay is over: what Redo opened is let go.
  virtual void ReplayEnded() noexcept = 0;
};

class PostGroup {
 public:
  // `engine` and `failurePending` (the connection's flag that CheckFailure
  // reads) must outlive the group; `book` may be null (an engine with row
  // locks of its own, or one that opens its lock file later: UseBook).
  // `where` names the database in messages. The group keeps `limits` for
  // its whole life.
  PostGroup(Transactions& engine, bool& failurePending, LockBook* book, std::string where, const Limits& limits);
  PostGroup(const PostGroup&) = delete;
  PostGroup& operator=(const PostGroup&) = delete;

  // The book of record locks, given once, before the first lock or write.
  void UseBook(LockBook* book) {
    assert(!book_ && !inTxn_);
    book_ = book;
  }
  // The database as messages name it; an engine that learns a better name
  // once it is connected gives it here, before the first write.
  const std::string& Where() const { return where_; }
  void SetWhere(std::string where) { where_ = std::move(where); }
  const Limits& CurrentLimits() const { return limits_; }

  // Opens the write transaction when none is open, committing the open one
  // first when it is due (and throwing, as Commit(), when that fails). Throws
  // EDatabaseError when the engine cannot begin.
  void BeginWrite();
  bool InTransaction() const { return inTxn_; }
  // Changes with every transaction begun, so that a cursor can tell whether
  // what it read was read inside the transaction still open.
  uint64_t Generation() const { return generation_; }

  // A write joined the open transaction; `describe` gives "Table (key)" for
  // the report of lost posts and is called for the first few only.
  template <class Describe>
  void Posted(Describe&& describe) {
    if (pending_ < kLostSample) lostSample_.push_back(describe());
    ++pending_;
  }
  int64_t PendingPosts() const { return pending_; }

  // The log to enter the post about to be made in (KeptPosts::Begin), or
  // null when nothing is kept (no replayer, a replay running, a commit hook
  // (R2), the log incomplete (R1)). KeptOne() once the post is in;
  // DropKept() when a post cannot be kept.
  KeptPosts* Keeping() noexcept { return replayer_ && !replaying_ && !hook_ && kept_.whole ? &kept_ : nullptr; }
  void KeptOne() noexcept {
    if (kept_.openAt == KeptPosts::kNone) return;   // not entered, or dropped since
    kept_.openAt = KeptPosts::kNone;
    ++kept_.count;
    if (kept_.bytes.size() > limits_.maxKeptBytes) DropKept();
  }
  void DropKept() noexcept {
    kept_.bytes.clear();
    kept_.bytes.shrink_to_fit();
    kept_.count = 0;
    kept_.openAt = KeptPosts::kNone;
    kept_.whole = false;
  }
  // (R3): the connection's replayer, which must outlive the group.
  void SetReplayer(Replayer* replayer) noexcept { replayer_ = replayer; }

  // Record locks (requires a book). Takes the lock of the record `id` of the
  // table whose TableLockSeed is `table`, for an edit: false when another
  // user holds it (edits it now), or when another user's posts in the table
  // stay uncommitted for markWait. While they are uncommitted, the group
  // first commits its own open transaction (its owner may be waiting for
  // it), then asks for the write turn (which makes a session of this layer
  // commit within ~minHold) and tries again; so once it returns true, the
  // record as committed is the one to read. Throws EDatabaseError when the
  // lock file is full or when the commit of its own group fails (with the
  // message of Commit()).
  bool Lock(uint64_t table, LockId id);
  void EditPosted(uint64_t table, LockId id) { book_->Posted(table, id); }
  void EditCancelled(LockId id) noexcept {
    if (book_) book_->Cancelled(id);
  }
  LockBook* Book() const { return book_; }

  // The participant in every commit from now on (engine.h, SetCommitHook):
  // its BeforeCommit runs inside the transaction just before the engine
  // commits it (throwing makes the commit fail, rolled back and reported),
  // then Committed or RolledBack; a transaction abandoned or failed is
  // RolledBack too. Null: none.
  void SetCommitHook(CommitHook* hook) { hook_ = hook; }

  // Whether the open group should be committed now (see above).
  bool Due();
  // Called on every move of a cursor: commits when due (checking the clock
  // at every 16th call only); throws as Commit().
  void Tick() {
    if (inTxn_ && (++ticks_ & 15) == 0 && Due()) Commit();
  }
  // Commits; 0 or the engine's code. A failure is kept for the next call
  // (failurePending set) and its report names the lost posts.
  int SaveChanges() noexcept;
  // Commits; throws EDatabaseError naming the lost posts (not kept).
  void Commit();
  // The idle hook: raises a kept failure, then commits.
  void Idle();
  // Raises the kept failure once (Connection::RaiseFailure).
  [[noreturn]] void RaiseFailure();

  // The engine found its transaction gone without a commit (the database
  // rolled it back by itself after an error): forgets the posts, drops the
  // table marks, and returns "; the transaction was rolled back, so N posted changes
  // were lost: ..." for the caller's message ("" when no transaction was open).
  std::string Abandoned() noexcept;
  // The engine could not write the posts of the open transaction (a deferred
  // write failed): rolls back, keeps "`what` (`reason`); the transaction was
  // rolled back, so ..." as the failure with `code`, and returns `code`.
  int Failed(const std::string& what, const std::string& reason, int code) noexcept;
  // Raises the failure kept by Failed() at once (not kept for later).
  [[noreturn]] void Throw();

 private:
  static constexpr int64_t kLostSample = 5;
  static constexpr int64_t kMarkPollNs = 1'000'000;   // as a writer polls for the write lock
  int DoCommit() noexcept;
  // The group's commit failed with code `rc`: replays `log` post by post;
  // returns 0 when every post went in, else the refused post's code with
  // failure_ saying which posts were kept and which lost (the group's own
  // report, and `rc`, when the first post is refused).
  int Replay(const KeptPosts& log, int rc) noexcept;
  std::string LostPostsText() const;
  void Settle() noexcept;   // posts forgotten, table marks dropped

  Transactions& engine_;
  bool& failurePending_;
  LockBook* book_;
  CommitHook* hook_ = nullptr;
  std::string where_;
  const Limits limits_;
  bool inTxn_ = false;
  uint64_t generation_ = 0;
  // A moment on both clocks (MonotonicNs, CoarseMonotonicNs), so that Due
  // can tell from the cheap one alone when a limit is still far.
  struct Stamp {
    int64_t ns = 0, coarse = 0;
    static Stamp Now();
  };
  Stamp txnStart_;
  Stamp busySince_;   // start of the run of transactions with no pause
  int64_t pending_ = 0;
  unsigned ticks_ = 0;
  int64_t lastEndNs_ = 0;     // when the last transaction ended (0: none yet)
  int64_t pauseUntilNs_ = 0;  // the next BeginWrite first waits till then
  bool othersMayWait_ = false;   // asked when the run reached maxBusy
  bool newRun_ = false;       // the next BeginWrite starts a new run
  std::vector<std::string> lostSample_;
  Replayer* replayer_ = nullptr;
  bool replaying_ = false;
  KeptPosts kept_;
  std::string failure_;
  int failureCode_ = 0;
};

// The clocks the group's limits are measured on (rtl/clock.h).
using rtl::CoarseMonotonicNs;
using rtl::CoarseResolutionNs;
using rtl::MonotonicNs;

}  // namespace db::engine
