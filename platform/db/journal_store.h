// What an engine offers the pass journal (pass.h): a place for the journal
// in the database, and a seat in the connection's commits.
//
// The journal of a pass is a list of chunks, one per commit of the pass: a
// chunk holds, packed, every change that the commit's posts made (table, key,
// field, old and new value, step) and the pass's last step in that commit.
// A chunk is written by the commit hook just before the engine commits, in
// the same transaction as the posts it describes, so that the journal and the
// tables can never disagree about what was committed, whatever moment the
// process dies at. An engine whose commits cannot take the journal with them
// returns no store (Connection::Journal() is null) and its passes run
// unjournaled.
//
// The words, as the whole layer uses them:
//   pass journal      the record of a database's passes and of what each
//                     committed (what `dbtool journal` lists; resume and
//                     undo read it);
//   journal store     where an engine keeps the pass journal (JournalStore;
//                     SqliteJournal, PgJournal and PxJournal implement it);
//   chunk             the journal entries of one commit of a pass;
//   journal entry     one change of one field of one row (journal::Entry);
//   rollback journal  what an engine keeps to take back a write of a table
//                     that did not complete (SQLite's own, a Paradox table's
//                     TABLE.DB-journal): no part of the pass journal;
//   preview           a pass that changes nothing, asked for by --dry-run
//                     (rtl::DryRun); the preview overlay keeps its rows.
//
// Errors: every operation throws EDatabaseError naming the database and
// saying what of the journal could not be read or written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/text.h"

namespace db::engine {

// The command that removes the whole journal of the database `url`, also one
// that cannot be read, quoted for a shell: the way out that the stores' read
// errors name.
inline std::string ForgetJournalCommand(const std::string& url) {
  return rtl::ShellCommand({"dbtool", "journal", url, "--forget", "all"});
}

// One pass as the journal lists it.
struct JournalPass {
  int64_t id = 0;            // ascending with time, from 1
  std::string tool;          // "morvath", "quendra", "undo"
  int64_t target = 0;        // for an undo: the pass it undoes
  std::string started;       // UTC, "YYYY-MM-DD HH:MM:SS"
  std::string finished;      // "" while unfinished
  std::string state;         // "running", "finished", "undone"
  std::string host;          // where it was started, for messages
  int64_t pid = 0;
};

// One chunk of a pass's journal.
struct JournalChunk {
  int64_t seq = 0;        // from 1, ascending in commit order
  int64_t lastStep = 0;   // the pass's last step committed with this chunk
  int64_t count = 0;      // changes packed in `bytes`
  std::string bytes;
};

class JournalStore {
 public:
  virtual ~JournalStore() = default;

  // The format version the database's journal was written in; 0 when the
  // database has no journal yet. Throws when the journal is unreadable.
  virtual int Version() = 0;
  // For a database without a journal yet: "" when this connection can make
  // one, else why it cannot (its user may not create tables there); then a
  // pass runs unjournaled. Reads only.
  virtual std::string WhyNoJournal() { return ""; }
  // Every pass, ascending by id.
  virtual std::vector<JournalPass> Passes() = 0;
  // Adds (id 0: a new id is given and returned) or rewrites a pass, in the
  // connection's write transaction (opened when none is open; the caller
  // commits). Creates the journal, at `version`, on first use, and marks an
  // older one as `version` (the caller reads the older formats too).
  virtual int64_t PutPass(const JournalPass& pass, int version) = 0;
  // Adds a chunk to a pass, inside the open write transaction: from
  // CommitHook::BeforeCommit, or (a store that WritesAtOnce) from
  // CommitHook::Spill, when a transaction takes several chunks.
  virtual void PutChunk(int64_t pass, const JournalChunk& chunk) = 0;
  // Whether PutChunk writes the chunk into the open transaction at once, so
  // that a transaction can take any number of chunks and what a chunk held
  // need not stay in memory until the commit. A store that keeps the chunk
  // for its commit (a file written at the commit, a statement sent with it)
  // takes one chunk a commit.
  virtual bool WritesAtOnce() const noexcept { return false; }
  // The pass's chunk next after `seq` (ascending), or next before it when
  // `descending` (pass INT64_MAX to start from the last); false when there is
  // none. One chunk is read at a time, so a pass of any size streams.
  virtual bool NextChunk(int64_t pass, int64_t seq, bool descending, JournalChunk& out) = 0;
  // The pass's last chunk's seq and lastStep and the sum of counts ({0,0,0}
  // without chunks).
  struct Totals {
    int64_t lastSeq = 0, lastStep = 0, changes = 0;
  };
  virtual Totals PassTotals(int64_t pass) = 0;
  // Deletes passes and their chunks, in the write transaction (as PutPass).
  virtual void DeletePasses(const std::vector<int64_t>& ids) = 0;
  // Removes the whole journal (the way out of one that cannot be read).
  virtual void Drop() = 0;

  // Why a stopped pass that a run is about to complete may not be what an
  // earlier run last saw of it, as a sentence for the pass's summary; "" when
  // nothing says so. A store on a server that failed over since the pass
  // began says so: the old primary's last commits may be gone, and the pass
  // may have been reported finished before them.
  virtual std::string ResumeNote(const JournalPass& /*pass*/) { return ""; }

  // The claim of a pass by this process: false when another process holds it.
  // A claim lasts until Release or until the process ends, however it ends.
  virtual bool Claim(int64_t pass) = 0;
  virtual void Release(int64_t pass) noexcept = 0;
};

// A participant in a connection's commits (Connection::SetCommitHook).
class CommitHook {
 public:
  virtual ~CommitHook() = default;
  // Inside the write transaction, after every post of it has been applied
  // and just before it commits: what this writes commits or rolls back with
  // the posts. Throwing makes the commit fail (rolled back, reported as a
  // failed commit with the exception's text).
  virtual void BeforeCommit() = 0;
  // After the transaction committed, or after it was rolled back (a failed
  // commit, or the engine gave it up).
  virtual void Committed() noexcept = 0;
  virtual void RolledBack() noexcept = 0;
  // How many bytes the participant holds in memory for the open transaction
  // (what BeforeCommit will write): the post group commits before it passes
  // Limits::maxHookBytes, so that memory stays flat in a transaction
  // that would otherwise last a whole pass.
  virtual size_t PendingBytes() const noexcept { return 0; }
  // When PendingBytes has reached the bound: writes what the participant
  // holds into the open transaction now, instead of at the commit, and
  // returns true; false when it cannot (the group then commits). A failure
  // to write is kept and makes the commit fail (BeforeCommit throws).
  virtual bool Spill() noexcept { return false; }
};

}  // namespace db::engine
