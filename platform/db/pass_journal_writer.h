// The pass's side of the connection's commits: it gathers the journal
// entries of the steps posted in the open write transaction and writes them,
// as one chunk, into that transaction just before it commits
// (journal_store.h), so that whatever moment the process dies at, the pass
// journal holds exactly the committed steps. Part of the pass's runner
// (pass_runner.h), which is the connection's commit hook while a journaled
// pass runs and hands each commit on to it; it owns the pass's row in the
// journal and the pass's claim.
//
// Invariants:
//  (1) committedStep_ is the step of the last post committed; the journal's
//      last committed chunk of the pass says the same (lastStep).
//  (2) chunk_ holds the entries of the posts made since the last chunk was
//      written, all of them in the open write transaction, none in a
//      committed one: an entry joins chunk_ only after its post was handed
//      to the engine (Posted), never before (the engine may commit the
//      previous group when the post opens a transaction). The spilled_
//      chunks already written into the open transaction (a store that
//      WritesAtOnce, when chunk_ grew large) commit or roll back with it.
//      Within a run the steps ascend, and so do a chunk's entries (asserted
//      in Add); a harmless repeat (pass_resume.h) begins again below the
//      earlier run's last step, so an entry's step may lie below its chunk's
//      base (journal_codec.h packs that difference modulo 2^64).
//
// Errors: EnsureStarted and BeforeCommit throw EDatabaseError as the store
// does; the rest never throws.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>

#include "platform/db/engine.h"
#include "platform/db/journal_codec.h"
#include "platform/db/journal_store.h"

namespace db {

class PassJournalWriter {
 public:
  // The journal's format that this build writes (and the older ones it reads).
  static constexpr int kVersion = 3;

  PassJournalWriter() = default;
  ~PassJournalWriter() { ReleaseClaim(); }
  PassJournalWriter(const PassJournalWriter&) = delete;
  PassJournalWriter& operator=(const PassJournalWriter&) = delete;

  // The pass writes into `store` (of the database `url`); without Attach it
  // writes nothing (a preview, an unjournaled pass).
  void Attach(engine::JournalStore& store, std::string url) {
    store_ = &store;
    url_ = std::move(url);
  }
  // The pass of `row`, claimed by the caller: the writer holds the claim
  // from now on.
  void Claimed(const engine::JournalPass& row) {
    row_ = row;
    claimed_ = true;
  }
  // The claimed pass is resumed: its last committed chunk and step.
  void ResumeAt(int64_t lastSeq, int64_t lastStep);
  bool Journaled() const noexcept { return store_ != nullptr; }
  engine::JournalPass& Row() noexcept { return row_; }
  const engine::JournalPass& Row() const noexcept { return row_; }
  // Whether the pass's row is in the journal (committed or in the open
  // transaction).
  bool Started() const noexcept { return row_.id != 0; }
  // The pass's row was added in the open transaction, not yet committed.
  bool RowPending() const noexcept { return rowPending_; }

  // Before the first write of a new pass: puts its row into the open write
  // transaction and claims it before that commits, so that nobody else can
  // see it unclaimed and take it for stopped. Nothing once started.
  void EnsureStarted();
  // An entry of step `step`, whose post the engine holds now (2).
  void Add(int64_t step, const std::string& table, const std::string& field, const Value* key, size_t nkey,
           const Value& before, const Value& after) {
    assert(chunk_.Count() == 0 || step >= chunk_.LastStep());   // (2)
    chunk_.Add(step, table, field, key, nkey, before, after);
  }
  // Every entry of step `step` was added.
  void Posted(int64_t step) noexcept { pendingStep_ = step; }
  // A commit with steps of the pass failed: they are lost, and the pass
  // takes no more.
  bool Failed() const noexcept { return failed_; }
  int64_t CommittedStep() const noexcept { return committedStep_; }

  // The calls of engine::CommitHook, as the runner hands them on.
  void BeforeCommit();
  // The chunk's bytes are copied twice on their way to the store (the
  // chunk, then the engine's record of it): three times its size at the
  // commit, which is what the post group must bound.
  size_t PendingBytes() const noexcept { return 3 * chunk_.Size(); }
  bool Spill() noexcept;
  void Committed() noexcept;
  void RolledBack() noexcept;

 private:
  void WriteChunk();
  void ReleaseClaim() noexcept;

  engine::JournalStore* store_ = nullptr;   // null: nothing is written
  std::string url_;
  engine::JournalPass row_;
  bool claimed_ = false;
  bool rowPending_ = false;   // the pass's row was added in the open transaction
  bool failed_ = false;
  int64_t committedStep_ = 0;   // (1)
  int64_t writtenStep_ = 0;     // the last step in a chunk written into the open transaction
  int64_t pendingStep_ = 0;     // the last step posted
  int64_t seq_ = 0;       // the last committed chunk
  int64_t spilled_ = 0;   // chunks written into the open transaction
  std::string spillError_;   // a spill that failed: the commit fails with it
  journal::ChunkWriter chunk_;
};

}  // namespace db
