// The post group: when posts are committed, what a failed commit reports,
// and the release of record locks when a transaction ends (see post_group.h).
#include "platform/db/post_group.h"

#include <cassert>

#include "platform/db/errors.h"
#include "platform/rtl/text.h"

namespace db::engine {

PostGroup::Stamp PostGroup::Stamp::Now() { return {MonotonicNs(), CoarseMonotonicNs()}; }

PostGroup::PostGroup(Transactions& engine, bool& failurePending, LockBook* book, std::string where,
                     const Limits& limits)
    : engine_(engine), failurePending_(failurePending), book_(book), where_(std::move(where)), limits_(limits) {}

uint64_t KeptPosts::TableIndex(const std::string& table) {
  // A group's posts go to a few tables, most often to the last one named.
  for (size_t i = tables.size(); i-- > 0;)
    if (tables[i] == table) return i;
  tables.push_back(table);
  return tables.size() - 1;
}

bool PostGroup::Due() {
  if (!inTxn_ || replaying_) return false;   // a replay commits each post itself
  if (pending_ >= limits_.maxPosts || pending_ >= engine_.MaxPosts()) return true;
  if (hook_ && hook_->PendingBytes() >= limits_.maxHookBytes && !hook_->Spill()) return true;
  // Asked at every post, so the precise clock is read only when the coarse
  // one (a few times cheaper, at most its resolution behind) cannot tell
  // that a time has not passed yet: the answers are the precise clock's.
  const int64_t coarse = CoarseMonotonicNs();
  const int64_t slack = 2 * CoarseResolutionNs();   // a tick late, and a margin of another
  int64_t now = 0;
  auto passed = [&](const Stamp& since, int64_t limit) {
    if (coarse - since.coarse + slack <= limit) return false;
    if (now == 0) now = MonotonicNs();
    return now - since.ns >= limit;
  };
  if (passed(busySince_, limits_.maxBusyNs)) {
    othersMayWait_ = engine_.OthersMayWait();
    if (othersMayWait_) return true;
    busySince_ = {now, coarse};   // alone on the database: carry on, ask again later
  }
  if (coarse - txnStart_.coarse + slack <= limits_.minHoldNs) return false;
  return engine_.OthersWaiting() && passed(txnStart_, limits_.minHoldNs);
}

void PostGroup::BeginWrite() {
  if (inTxn_) {
    if (!Due()) return;
    Commit();
  }
  int64_t now = MonotonicNs();
  if (pauseUntilNs_ > now) {
    // The pause after a long run of transactions: other programs' writers
    // get their turn; a checkpoint may use the time.
    engine_.DuringPause();
    now = MonotonicNs();
    if (pauseUntilNs_ > now) rtl::SleepNs(pauseUntilNs_ - now);
    busySince_ = Stamp::Now();
  } else if (newRun_ || lastEndNs_ == 0 || now - lastEndNs_ >= limits_.quietNs) {
    busySince_ = {now, CoarseMonotonicNs()};   // the database was left alone long enough
  }
  newRun_ = false;
  pauseUntilNs_ = 0;
  engine_.BeginTransaction();
  inTxn_ = true;
  txnStart_ = Stamp::Now();
  ++generation_;
}

bool PostGroup::Lock(uint64_t table, LockId id) {
  assert(book_);
  LockFile::Taken t = book_->Acquire(table, id);
  if (t == LockFile::Taken::kMarked) {
    // Another owner may have posted this record and not committed it. Our
    // own posts first: that owner may be waiting for them.
    if (inTxn_) Commit();
    LockFile& file = book_->File();
    const int64_t deadline = MonotonicNs() + limits_.markWaitNs;
    do {
      file.WaitingForTurn();
      rtl::SleepNs(kMarkPollNs);
      t = book_->Acquire(table, id);
    } while (t == LockFile::Taken::kMarked && MonotonicNs() < deadline);
    file.GotTurn();   // the holder that committed for us may carry on
  }
  if (t == LockFile::Taken::kStalled) throw EDatabaseError(book_->File().StalledWhy());
  if (t == LockFile::Taken::kFull)
    throw EDatabaseError("Too many record locks are held at once in " + where_ + " (the lock table holds " +
                         std::to_string(LockFile::Capacity()) +
                         "); the other programs editing this database must save their changes first");
  return t == LockFile::Taken::kOk;
}

std::string PostGroup::LostPostsText() const {
  if (pending_ == 0) return "no posted changes were pending";
  std::string t = std::to_string(pending_) + (pending_ == 1 ? " posted change was" : " posted changes were") +
                  " lost: " + rtl::Join(lostSample_, ", ");
  if (pending_ > static_cast<int64_t>(lostSample_.size()))
    t += " and " + std::to_string(pending_ - static_cast<int64_t>(lostSample_.size())) + " more";
  return t;
}

void PostGroup::Settle() noexcept {
  pending_ = 0;
  lostSample_.clear();
  kept_.Settled();
  if (book_) book_->Settled();
}

int PostGroup::DoCommit() noexcept {
  if (!inTxn_) return 0;
  const bool forWaiter = engine_.OthersWaiting();
  const bool busyTooLong = MonotonicNs() - busySince_.ns >= limits_.maxBusyNs;
  std::string reason;
  int rc = 0;
  // The journal joins the transaction last, so that it describes exactly
  // the posts that commit with it.
  if (hook_) {
    try {
      hook_->BeforeCommit();
    } catch (const EDatabaseError& e) {
      rc = e.ErrorCode() ? e.ErrorCode() : 1;
      reason = e.what();
    } catch (const std::exception& e) {
      rc = 1;
      reason = e.what();
    }
    if (rc != 0) engine_.RollbackTransaction();
  }
  if (rc == 0) rc = engine_.CommitTransaction(reason);
  inTxn_ = false;
  if (rc != 0) {
    failure_ = "Commit failed in " + where_ + " (" + reason + "): " + LostPostsText();
    failureCode_ = rc;
  }
  if (hook_) {
    if (rc == 0) hook_->Committed();
    else hook_->RolledBack();
  }
  const bool replay = rc != 0 && replayer_ && !hook_ && kept_.whole && kept_.count == pending_ && pending_ > 1;   // (R1)-(R3)
  KeptPosts log;
  if (replay) {
    log.bytes.assign(kept_.bytes, 0, kept_.openAt == KeptPosts::kNone ? kept_.bytes.size() : kept_.openAt);
    log.count = kept_.count;
    log.tables = kept_.tables;
  }
  Settle();
  if (replay) rc = Replay(log, rc);
  lastEndNs_ = MonotonicNs();
  if (busyTooLong) {
    // Due() asked just now when it made the group due for this; a commit for
    // another reason asks here.
    if (othersMayWait_ || engine_.OthersMayWait()) pauseUntilNs_ = lastEndNs_ + limits_.quietNs;
    else newRun_ = true;   // nobody to let in: carry on, and ask again later
  }
  othersMayWait_ = false;
  if (forWaiter) engine_.LetWaitersIn();
  return rc;
}

int PostGroup::Replay(const KeptPosts& log, int rc) noexcept {
  // Each post in a transaction of its own, as if the group had been
  // committed after every post; the first that fails is the one refused.
  replaying_ = true;
  size_t at = 0;
  int64_t done = 0;
  std::string name, why;
  int code = 0;
  for (; done < log.count; ++done) {
    name.clear();
    try {
      replayer_->Redo(log, at, name);
      if (inTxn_) {
        code = engine_.CommitTransaction(why);
        inTxn_ = false;
        Settle();
        if (code != 0) break;
      }
    } catch (const EDatabaseError& e) {
      code = e.ErrorCode() ? e.ErrorCode() : 1;
      why = e.what();
    } catch (const std::exception& e) {
      code = 1;
      why = e.what();
    }
    if (code != 0) {
      if (inTxn_) {
        engine_.RollbackTransaction();
        inTxn_ = false;
      }
      Settle();
      break;
    }
  }
  replayer_->ReplayEnded();
  replaying_ = false;
  if (done == log.count) {
    failure_.clear();   // every post went in on its own after all
    return 0;
  }
  if (done == 0) return rc;   // the first post is refused: the group's report stands
  const int64_t after = log.count - done - 1;
  // The refused post's own reason: the group's may name any of its posts.
  failure_ = "Commit failed in " + where_ + " (" + why + "): " + (name.empty() ? "a posted change" : name) +
             " was refused; the " + std::to_string(done) +
             (done == 1 ? " posted change before it was" : " posted changes before it were") + " kept" +
             (after > 0 ? ", the " + std::to_string(after) + (after == 1 ? " posted after it was" : " posted after it were") +
                              " lost"
                        : "");
  failureCode_ = code;
  return code;
}

int PostGroup::SaveChanges() noexcept {
  const int rc = DoCommit();
  if (rc != 0) failurePending_ = true;
  return rc;
}

void PostGroup::Commit() {
  if (DoCommit() != 0) Throw();
}

void PostGroup::Throw() {
  std::string m = std::move(failure_);
  failure_.clear();
  throw EDatabaseError(m, failureCode_);
}

void PostGroup::Idle() {
  if (failurePending_) RaiseFailure();
  Commit();
}

void PostGroup::RaiseFailure() {
  failurePending_ = false;
  Throw();
}

std::string PostGroup::Abandoned() noexcept {
  if (!inTxn_) return "";
  inTxn_ = false;
  if (hook_) hook_->RolledBack();
  std::string t = "; the transaction was rolled back, so " + LostPostsText();
  Settle();
  return t;
}

int PostGroup::Failed(const std::string& what, const std::string& reason, int code) noexcept {
  engine_.RollbackTransaction();
  inTxn_ = false;
  if (hook_) hook_->RolledBack();
  failure_ = what + " (" + reason + "); the transaction was rolled back, so " + LostPostsText();
  failureCode_ = code;
  Settle();
  return code;
}

}  // namespace db::engine
