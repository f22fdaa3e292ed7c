// The decision of a resumed pass (pass.h, "Resume"): which of its steps the
// stopped run committed already, checked row by row against the pass's
// journal, and what is done when the tables no longer match it. Part of the
// pass's runner (pass_runner.h). It reads the journal one chunk at a time,
// whatever the size of the pass, and writes nothing.
//
// A step n is committed already while n <= UpTo() (invariant (3) of
// pass_runner.h): its post is dropped. The journal's entries of step n must
// name the row the resumed pass posts at its step n; when they do not, the
// tables changed under the stopped pass: a pass whose repeats are harmless
// does the rest again from there (UpTo() drops to n - 1), any other stops
// with an error before changing anything.
//
// A row that a committed step changed must still hold the value the pass
// left it (as the stopped run last changed it). For a harmless repeat, a
// row that does not is done again. For any other pass, another program
// changed it since the stop: doing the step again would repeat it, so the
// row is left as that program left it, but never in silence. Such rows are
// noted as they are met (a later committed step of the same row may show
// that the pass itself changed it again), and once the committed steps are
// walked, ChangedSinceNote says which are left so.
//
// Edits of committed steps hold no lock (DatasetPass::BeginEdit); the
// records they read are kept here until their post.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/journal_codec.h"
#include "platform/db/value.h"

namespace db {

class PassSummary;

class PassResume {
 public:
  // What a mismatch is called in the error: the pass, its tool and the
  // database.
  struct Names {
    int64_t pass = 0;
    std::string tool, url;
  };
  // Nothing to resume: every step is new.
  PassResume() = default;
  // Resumes pass `names.pass` of `store`, whose committed steps end at
  // `lastStep`.
  PassResume(engine::JournalStore& store, Names names, int64_t lastStep, bool repeatable);

  int64_t UpTo() const noexcept { return upTo_; }
  // Step `step`, on the row `key` of `table`, where step <= UpTo(): true
  // when it is committed already (its entries, counted in `summary`, match);
  // false when the tables changed and a harmless repeat does it again (then
  // UpTo() < step). For a harmless repeat, `row` (the cursor on the row, when
  // given) must also still hold each entry's new value: a row changed since
  // the stopped run is done again. Throws EDatabaseError naming the mismatch
  // for a pass whose repeats are harmful, or for a journal that cannot be read.
  // For any other pass, such a row is noted for ChangedSinceNote.
  bool Committed(int64_t step, size_t table, const std::string& tableName, const Value* key, size_t nkey,
                 PassSummary& summary, const engine::Cursor* row = nullptr);
  // Once the steps of 1 .. UpTo() are walked: "" when no row of theirs was
  // changed by another program since the stop, else a sentence naming how
  // many were, the first of them, and that their changes are not repeated.
  std::string ChangedSinceNote() const { return changedSince_.empty() ? std::string() : DescribeChangedSince(); }
  // Steps of 1 .. UpTo() that are not known to have entries (met without
  // one, or not met yet): the stopped run may have committed them without
  // changing a value.
  int64_t StepsUnchanged() const noexcept { return upTo_ - withEntries_; }

  // The edits of committed steps, begun without their record's lock.
  // Keep: the edit of `cursor`'s record begins so; its record as read is kept.
  void KeepUnlocked(const engine::Cursor& cursor);
  // A field's value for telling whether another user changed the record; a
  // value that cannot be read (and that no program asked for) compares by
  // its stored form.
  static Value ValueToCompare(const engine::Cursor& cursor, int field);
  // Ends the unlocked edit of `cursor` (a new edit of it, or its post): the
  // record as it read it (valid until the next KeepUnlocked), or null when
  // the cursor has none. Cheap when there is none at all.
  const std::vector<Value>* ForgetUnlocked(const engine::Cursor& cursor) noexcept {
    return openEdits_ ? Forget(cursor) : nullptr;
  }

 private:
  bool NextEntry();
  std::string DescribeChangedSince() const;
  [[noreturn]] void ThrowMismatch(const std::string& what) const;
  const std::vector<Value>* Forget(const engine::Cursor& cursor) noexcept;

  engine::JournalStore* store_ = nullptr;
  Names names_;
  bool repeatable_ = false;
  int64_t upTo_ = 0;          // (3)
  int64_t withEntries_ = 0;   // steps of 1 .. upTo_ met that had entries
  // The journal, read ahead by one entry.
  int64_t seq_ = 0, base_ = 0;
  engine::JournalChunk chunk_;
  std::unique_ptr<journal::ChunkReader> reader_;
  journal::Entry next_;
  bool haveNext_ = false, done_ = false;
  // Rows of committed steps that hold another value than the step left, by
  // their name (record_name.h) and field; met in this order.
  struct ChangedRow {
    int64_t step = 0, order = 0;
    std::string table, field, key;   // key as messages show it
    Value now, before, after;
  };
  std::unordered_map<uint64_t, ChangedRow> changedSince_;
  int64_t changedMet_ = 0;
  // The unlocked edits: a slot per dataset in edit at once (a few).
  struct Edit {
    const engine::Cursor* cursor = nullptr;   // null: a free slot
    std::vector<Value> read;
  };
  std::vector<Edit> edits_;
  size_t openEdits_ = 0;   // slots in use
};

}  // namespace db
