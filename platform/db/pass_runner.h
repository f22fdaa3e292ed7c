// The one object behind an open TPass and behind an undo (pass.h): it counts
// the pass's steps, decides for each post whether it is written, dropped or
// refused, and runs the pass from its start to its finish. It is the
// datasets' way into the pass (DatasetPass) and the connection's commit
// hook, and it is made of parts with one job each:
//   PassJournalWriter  the chunks of the journal, in the commits of the posts
//                      (pass_journal_writer.h; invariants (1) and (2));
//   PassResume         which steps a stopped run committed already
//                      (pass_resume.h; invariant (3));
//   PassSummary        what the pass did, for its summary (pass_summary.h);
//   PassPreview        what a preview gave each row (pass_preview.h).
// The connection owns nothing of it: the runner sets itself as the
// connection's open pass and commit hook for its lifetime.
//
// The state machine of a pass in this process (asserted in pass.cpp):
//
//   Begin, by what it finds:
//     a preview (rtl::DryRun) ................................. kPreview
//     no journal (DBJOURNAL=off, read-only, an engine without) . kUnjournaled
//     a journal, and a new pass ............................... kNotStarted
//     a journal, and the tool's unfinished pass to complete ... kRunning
//
//                  first write (EnsureStarted)
//   kNotStarted -------------------------------> kRunning
//        ^   \                                   /   |
//        |    \  a commit with steps of the pass /    |
//        |     +-----------> kFailed <----------+     |
//        |       rolled back (every later step        |
//        |       and Finish throw; the pass stays     |
//        |       unfinished, for the next run)        |
//        +--------------------------------------------+
//          the commit that added the pass's row rolled back, no step lost
//
//   kPreview, kUnjournaled, kNotStarted, kRunning --Finish--> kFinished
//
// Invariant (3): steps 1 .. resume_.UpTo() were committed by an earlier run:
// their posts are dropped, and each is checked against its journal entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/pass.h"
#include "platform/db/pass_journal_writer.h"
#include "platform/db/pass_resume.h"
#include "platform/db/pass_summary.h"
#include "platform/db/pass_preview.h"
#include "platform/rtl/pass_control.h"

namespace db {

// The journal of `conn`, checked: readable and of a version this build
// reads; null when the engine keeps none. Throws EDatabaseError saying that
// nothing was changed.
engine::JournalStore* CheckedStore(engine::Connection& conn);

class PassRunner final : public DatasetPass, public engine::CommitHook {
 public:
  enum class State { kPreview, kUnjournaled, kNotStarted, kRunning, kFailed, kFinished };
  struct Options {
    std::string tool, unit = "rows";
    int64_t target = 0;       // undo: the pass undone
    bool repeatable = false;  // a repeated step is harmless (re-save)
  };
  // Begins the pass, or resumes the tool's unfinished one. Throws
  // EDatabaseError, changing nothing, as pass.h says for TPass.
  PassRunner(std::shared_ptr<engine::Connection> conn, Options options);
  ~PassRunner() override;
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  // DatasetPass
  uint64_t BeginEdit(engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
                     std::vector<char>& isChanged) override;
  PostAction Post(engine::Cursor& cursor, const std::vector<int>& changed, const Value* values,
                  uint64_t generation) override;
  void PostDone() noexcept override { StepDone(); }
  void PostFailed() noexcept override;
  bool Previewing() const noexcept override { return preview_; }
  void RowVisited(const engine::Cursor& cursor, bool opened) noexcept override {
    summary_.RowVisited(cursor, opened);
  }

  // CommitHook: handed on to the journal writer.
  void BeforeCommit() override { writer_.BeforeCommit(); }
  size_t PendingBytes() const noexcept override { return writer_.PendingBytes(); }
  bool Spill() noexcept override { return writer_.Spill(); }
  void Committed() noexcept override;
  void RolledBack() noexcept override;

  // The step API under Post, for undo: a step on the row `key` of `table`;
  // true when it was committed by an earlier run (checked, and nothing is to
  // be done). Then, once its write is handed to the engine, AddChange for
  // each field it changed and StepDone (also for a step that wrote nothing).
  // Throws EDatabaseError after a failed commit (kFailed) and for a mismatch
  // with the journal (pass_resume.h).
  bool BeginStep(const std::string& table, const Value* key, size_t nkey, const std::vector<std::string>& keyNames);
  void AddChange(const std::string& field, const Value& before, const Value& after);
  void StepDone() noexcept;
  // Before the first write of a new pass: the pass joins the journal.
  void EnsureStarted();

  // Where the pass is; honours a stop request (rtl::EPassStopped).
  void Progress(int64_t done, int64_t total, const std::string& label);
  // Commits, marks the pass finished (with `alsoInCommit`'s writes in the
  // same commit), prunes old passes and reports the summary. Throws
  // EDatabaseError after a failed commit: the pass stays unfinished.
  void Finish(const std::function<void()>& alsoInCommit = nullptr);
  std::string Summary() const;
  // After a failure inside the pass: commits what is posted, as the
  // destructor would, and returns the sentence that says where the pass
  // stopped and what it left; "" when it leaves nothing (a preview, nothing
  // committed) or when the failure names the way out itself.
  std::string FailureNote() noexcept;
  State CurrentState() const noexcept { return state_; }
  int64_t Id() const { return writer_.Row().id; }
  bool Resumed() const { return resumed_; }
  bool Preview() const { return preview_; }
  // Steps that the earlier run of a resumed pass may have committed without
  // changing a value (an undo's rows left alone among them).
  int64_t EarlierStepsUnchanged() const { return resumed_ ? resume_.StepsUnchanged() : 0; }

 private:
  void Begin();
  // `row`: the cursor on the step's row, when the step is a dataset's post;
  // `unkeyed`: its table has no primary key, so the step is not journaled
  // (the key is the summary's name of the row).
  bool BeginStepAt(size_t table, const Value* key, size_t nkey, const engine::Cursor* row = nullptr,
                   bool unkeyed = false);
  void SetState(State to) noexcept;
  // Once the committed steps of a resumed pass are walked: says, once, which
  // of their rows another program changed since the stop (pass_resume.h).
  void SayChangedSince();
  void CheckStop();
  [[noreturn]] void Stop(int sig);
  std::string Where() const;
  // The command that undoes this pass, quoted for a shell.
  std::string UndoCommand() const;
  // What the committed part of the pass is and how to go on from it, as
  // "what WHAT is committed and journaled (pass N); run ..." (no capital, no
  // full stop).
  std::string Kept(const std::string& what) const;
  // Keeps the note of a second stop signal true (rtl::SetSecondStopNote):
  // called whenever what the pass has committed changes its wording.
  void UpdateSecondStopNote() const;

  std::shared_ptr<engine::Connection> conn_;
  Options opt_;
  State state_ = State::kUnjournaled;
  bool preview_ = false;   // began as kPreview (rtl::DryRun)
  bool resumed_ = false, hooked_ = false;
  bool changedSinceSaid_ = false;   // SayChangedSince was called
  bool wayOutSaid_ = false;   // the pass's own failure names the way out (no FailureNote)
  bool noteStale_ = false;    // the second stop's note waits for the pass's row to commit
  int64_t keep_ = 20;   // passes the journal keeps (DBJOURNAL_KEEP)
  uint64_t generation_ = 0;
  int64_t step_ = 0;    // the last step begun
  int64_t resumeEarlier_ = 0;   // resumed: the changes the earlier runs committed
  std::string resumeNote_;      // the store's word on the resumed pass (JournalStore::ResumeNote)
  PassJournalWriter writer_;
  PassResume resume_;
  PassSummary summary_;
  // The step in hand, between Post and PostDone.
  struct Pending {
    size_t table = 0;   // in summary_
    bool journaled = false;
    std::vector<Value> key;
    struct Field {
      const std::string* name;   // lives until StepDone (the cursor's, or the entry's)
      Value before, after;
    };
    std::vector<Field> fields;
    size_t nfields = 0;   // fields[0, nfields) are this step's (the vector keeps its buffers)
    std::vector<std::pair<int, Value>> columns;   // preview: columns and new values
  } pending_;
  PassPreview given_;   // a preview: the values this pass gave each row
  // Progress, shown at most every 100 ms.
  rtl::PassSignals signals_;
  std::chrono::steady_clock::time_point lastShown_{};
  int64_t done_ = 0, total_ = 0;
  uint64_t progressCalls_ = 0;
  std::string label_;
};

}  // namespace db
