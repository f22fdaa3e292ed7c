// Passes that can be trusted: the journal of a batch pass over a database,
// resume instead of repeat, a summary, a preview, and undo.
//
// A program's pass (the click handler of a maintenance tool) opens a TPass
// on its alias and finishes it at the end:
//
//   db::TPass passe("Velmor", "morvath", "products");
//   ... edit and post rows through datasets of that alias, as always ...
//   passe.Progress(done, total, label);   // now and then
//   passe.Finish();                       // marks the pass done, prints its summary
//
// While the pass is open, every post of an edit on the alias's connection is
// one step of the pass, counted from 1 in the order the pass makes them. Each
// step that changes a value is journaled: table, primary key, field, old and
// new value, step. The journal's entries of a commit are written by the
// connection's commit hook in the same transaction as the posts, so that
// whatever moment the process dies at, the journal holds exactly the
// committed steps. No commit is added: the journal rides on the commits the
// pass makes anyway. A table without a primary key gives the journal no
// name for its rows: the pass changes them unjournaled (no undo, no check
// when completed), says so once before the first of them changes, and
// journals every other table as always.
//
// Resume. A pass that did not finish (a failure, Ctrl-C, a kill, a power
// cut) stays in the journal as unfinished. When the same tool next opens a
// TPass on the same database, it resumes that pass instead of starting a new
// one: the program walks its rows as always, and the posts of the steps
// already committed are dropped (checked, row by row, against the journal),
// so every value ends as one uninterrupted pass leaves it. A row that a
// committed step changed and another program changed since is done again
// by a pass whose repeats are harmless; any other pass leaves it as that
// program left it and says so, once, before it writes. A pass that
// finished is never resumed; the next TPass is a new pass. An edit left open
// by the stopped pass is dropped at its post: the resumed pass makes that
// change itself.
//
// The state of a pass in the journal:
//
//   (new) --TPass--> running --Finish--> finished
//                    |   ^                  |
//   stop, failure,   |   | TPass of the     | UndoPass
//   kill             v   | same tool        v
//                 running, unclaimed      undone  <--UndoPass-- (unfinished)
//
// A running pass is claimed by the process that runs it (the claim ends with
// the process, however it ends); an unclaimed running pass is "stopped".
//
// Preview (rtl::DryRun): the pass runs in full and prints the same summary,
// but no post is written and nothing of the journal either; a row that the
// pass changes twice shows its first change to the second edit. Record locks
// are taken and released as in a real pass, so nobody waits longer.
//
// Stop: while a pass is open, the first Ctrl-C or SIGTERM makes the next
// Edit (or Progress) commit what is posted and throw rtl::EPassStopped; a
// second one ends the program at once, saying what the pass had committed;
// see rtl/pass_control.h. A pass stopped by a failure says the same after
// the failure's message (Rethrow).
//
// Settings (environment): DBJOURNAL_KEEP, the number of passes the journal
// keeps (default 20; older finished ones are pruned when a pass finishes);
// DBJOURNAL=off runs passes unjournaled (measurements; nothing to resume).
//
// Errors: EDatabaseError, before anything is changed, for a journal that
// cannot be read, that a newer version wrote, or whose pass another program
// runs now; each message names the way out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/value.h"

namespace db {

class PassRunner;   // pass_runner.h

class TPass {
 public:
  // Whether doing a step twice changes the result. When the tables changed
  // under a stopped pass so that its steps no longer match, a pass whose
  // repeats are harmless (a rounding) does the rest again; one whose repeats
  // are not (a reduction) stops with an error before changing anything.
  enum class Repeats { kHarmful, kHarmless };
  // Begins the pass of `tool` on the database of `alias`, or resumes the
  // tool's unfinished pass there (see above). `unit` names what Progress
  // counts ("rows", "products").
  TPass(const std::string& alias, const std::string& tool, const std::string& unit = "rows",
        Repeats repeats = Repeats::kHarmful);
  // Without Finish (an exception on its way): commits what is posted and
  // leaves the pass unfinished, to be resumed.
  ~TPass();
  TPass(const TPass&) = delete;
  TPass& operator=(const TPass&) = delete;

  // Where the pass is: `done` of `total` units, `label` the one in hand.
  // Cheap; shows at most every 100 ms. Throws rtl::EPassStopped on a stop
  // request.
  void Progress(int64_t done, int64_t total, const std::string& label = "");
  // Commits, marks the pass finished (in the same commit as its last
  // changes), prunes old passes and reports the summary.
  void Finish();
  // Called in a handler of a failure of the pass (the exception in hand):
  // commits what is posted, as the destructor would, and rethrows the
  // failure with a second sentence after its message that says where the
  // pass stopped, what it left committed and journaled, and how to complete
  // or undo it. A database error stays one, with its code; any other
  // failure comes back as an rtl::Exception; the original is nested in it.
  // A stop (rtl::EPassStopped, whose message says this already), the
  // failure of a preview and that of a pass that committed nothing are
  // rethrown as they are.
  [[noreturn]] void Rethrow();

  int64_t Id() const;       // 0 for a preview or an unjournaled pass
  bool Resumed() const;     // it completes a pass that an earlier run began
  // The summary as Finish reports it.
  std::string SummaryText() const;

 private:
  std::unique_ptr<PassRunner> runner_;
};

// The journal of a database, for dbtool.
struct PassInfo {
  engine::JournalPass pass;
  std::string state;      // "running", "stopped", "finished", "undone"
  int64_t changes = 0;    // changes journaled (committed)
  int64_t lastStep = 0;
};
// Every pass of the alias's database, oldest first.
std::vector<PassInfo> ListPasses(const std::string& alias);
// Forgets passes (their journal, so they can be neither resumed nor undone);
// `all` removes the whole journal, also one that cannot be read. Throws for an
// unknown pass or one that another program runs now.
void ForgetPass(const std::string& alias, int64_t pass);
void ForgetJournal(const std::string& alias);

// Undoes pass `pass`: puts back the old value of each change it made, the
// last first, as a pass of its own ("undo", journaled and resumable like any
// other). A row that someone changed after the pass (its value is neither the
// one the pass left nor the old one) is listed on `out` and left alone,
// unless `force`; a row that holds the old value already (an earlier undo put
// it back) is left as it is. The pass is marked undone only when no row was
// left alone: until then a later undo, with `force` or after the rows were
// mended, puts back what is still to be put back, and only that. Undoing an
// unfinished pass undoes what it committed. Returns what was done; the rows
// left alone go to `out`.
struct UndoResult {
  int64_t restored = 0;    // values put back
  int64_t conflicts = 0;   // rows left alone: changed since the pass
  int64_t missing = 0;     // rows no longer there
  int64_t already = 0;     // rows that held the old value already
  bool undone = false;     // the pass is marked undone
};
UndoResult UndoPass(const std::string& alias, int64_t pass, bool force, std::FILE* out);

// What a program's --help says about its pass (journal, stop, resume, undo,
// preview and their settings), for the program `tool` on the database of
// `alias`; `repeats` as the program's TPass says.
std::string PassHelp(const std::string& tool, const std::string& alias, TPass::Repeats repeats);

// Tests: how many changed rows a preview holds in memory before it moves
// them to a temporary database (default 65,536), for the passes begun after.
void SetPreviewMemoryRows(size_t rows);

// ---------------------------------------------------------------------------
// For datasets (dataset.cpp): the pass open on a connection, and the calls
// through which every edit and post of that connection joins it. The pass
// owns what it keeps of an edit (the record an edit of a committed step read
// without its lock); a dataset keeps only the pass the edit began in.
class DatasetPass {
 public:
  // Write: the dataset writes the post (then PostDone or PostFailed). Drop:
  // the step is committed already, previewed, or the edit is left over from
  // an earlier pass: the dataset drops the change as by Cancel. Stale: the
  // step must be written after all, but another user changed the record
  // since the edit read it (the lock is not held): the post fails.
  enum class PostAction { Write, Drop, Stale };
  virtual ~DatasetPass() = default;
  // The open pass of `connection`, or null.
  static DatasetPass* For(const engine::Connection* connection) noexcept {
    return connection ? connection->OpenPass() : nullptr;
  }
  // Edit of the cursor's record, after BeforeEdit fired: honours a stop
  // request (rtl::EPassStopped, nothing taken), then takes the record's lock
  // (throws as Cursor::Lock) unless the edit is of a step that a resumed
  // pass committed already: such an edit is dropped at its post (or refused,
  // when the tables no longer match the journal), so a resumed pass walks
  // what was done without a lock and an unlock per record, which on a server
  // costs a commit each; the pass keeps the record as read instead, and
  // should the step be written after all (a harmless repeat) Post locks it
  // then and writes only when it still holds what the edit read. A preview
  // puts into `buffer` the values this pass already gave the row, marked as
  // changed. Returns the generation to hand to Post.
  virtual uint64_t BeginEdit(engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
                             std::vector<char>& isChanged) = 0;
  // A post of an edit begun in `generation`: one step (see PostAction).
  // Throws as Cursor::Lock when it must lock the record after all.
  virtual PostAction Post(engine::Cursor& cursor, const std::vector<int>& changed, const Value* values,
                          uint64_t generation) = 0;
  virtual void PostDone() noexcept = 0;
  virtual void PostFailed() noexcept = 0;
  // The pass is a preview (rtl::DryRun): it writes nothing, so it may run on
  // a database open read-only, where its edits take no lock.
  virtual bool Previewing() const noexcept = 0;
  // The dataset landed on a row (the summary's rows read); `opened`: it
  // opened (called also when it opened on no row).
  virtual void RowVisited(const engine::Cursor& cursor, bool opened) noexcept = 0;
};

}  // namespace db
