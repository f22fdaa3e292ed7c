// The resume of a stopped pass (see pass_resume.h).
#include "platform/db/pass_resume.h"

#include "platform/db/errors.h"
#include "platform/db/pass_summary.h"
#include "platform/db/record_name.h"
#include "platform/rtl/fnv.h"
#include "platform/rtl/text.h"

namespace db {

PassResume::PassResume(engine::JournalStore& store, Names names, int64_t lastStep, bool repeatable)
    : store_(&store), names_(std::move(names)), repeatable_(repeatable), upTo_(lastStep) {}

bool PassResume::NextEntry() {
  for (;;) {
    if (reader_ && reader_->Next(next_)) return true;
    reader_.reset();
    if (done_ || !store_->NextChunk(names_.pass, seq_, false, chunk_)) {
      done_ = true;
      return false;
    }
    seq_ = chunk_.seq;
    reader_ = std::make_unique<journal::ChunkReader>(chunk_.bytes, base_, chunk_.count,
                                                     "The pass journal of " + names_.url + ", pass " +
                                                         std::to_string(names_.pass));
    base_ = chunk_.lastStep;
  }
}

bool PassResume::Committed(int64_t step, size_t table, const std::string& tableName, const Value* key, size_t nkey,
                           PassSummary& summary, const engine::Cursor* row) {
  if (!haveNext_) haveNext_ = NextEntry();
  bool seen = false;
  while (haveNext_ && next_.step <= step) {
    bool same = next_.step == step && next_.table == tableName && next_.key.size() == nkey;
    for (size_t i = 0; same && i < nkey; ++i) same = journal::SameValue(next_.key[i], key[i]);
    if (same && row) {
      // Another program may have written the row since the stopped run did:
      // what it holds then is not what the pass leaves.
      const auto& fields = row->Fields();
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name != next_.field) continue;
        Value now = ValueToCompare(*row, static_cast<int>(f));
        const bool left = journal::SameValue(now, next_.after);
        if (repeatable_) {
          same = left;
        } else {
          // Noted until a later committed step of the row shows that the
          // pass itself changed it again.
          const uint64_t id = rtl::Fnv1a(next_.field, RecordLockId(tableName, key, nkey));
          if (left) {
            changedSince_.erase(id);
          } else {
            ChangedRow& c = changedSince_[id];
            if (c.order == 0) {
              c.order = ++changedMet_;
              c.table = tableName;
              c.field = next_.field;
              std::vector<std::string> keyNames;
              for (int k : row->KeyFields()) keyNames.push_back(fields[static_cast<size_t>(k)].name);
              c.key = PassKeyText(keyNames, key, nkey);
            }
            c.step = step;
            c.now = std::move(now);
            c.before = next_.before;
            c.after = next_.after;
          }
        }
        break;
      }
    }
    if (!same) {
      if (repeatable_) {
        // A repeat is harmless here: do the rest again rather than stop.
        upTo_ = step - 1;
        return false;
      }
      ThrowMismatch("the tables changed since it stopped (its step " + std::to_string(next_.step) + " changed " +
                    next_.table + ", step " + std::to_string(step) + " is now a row of " + tableName + ")");
    }
    seen = true;
    summary.Count(table, next_.field, key, nkey, next_.before, next_.after);
    haveNext_ = NextEntry();
  }
  withEntries_ += seen;
  return true;
}

void PassResume::ThrowMismatch(const std::string& what) const {
  const std::string id = std::to_string(names_.pass);
  throw EDatabaseError("Cannot complete pass " + id + " of " + names_.tool + " on " + names_.url + ": " + what +
                       "; nothing was changed. Undo what it did with `" +
                       rtl::ShellCommand({"dbtool", "undo", names_.url, id}) + "`, or give it up with `" +
                       rtl::ShellCommand({"dbtool", "journal", names_.url, "--forget", id}) + "`, then run " +
                       names_.tool + " again");
}

std::string PassResume::DescribeChangedSince() const {
  const ChangedRow* first = nullptr;
  for (const auto& [id, c] : changedSince_)
    if (!first || c.order < first->order) first = &c;
  const size_t n = changedSince_.size();
  return PassNumber(static_cast<int64_t>(n)) + (n == 1 ? " row" : " rows") + " that pass " +
         std::to_string(names_.pass) + " changed before it stopped " + (n == 1 ? "was" : "were") +
         " changed by another program since (" + (n == 1 ? "" : "the first: ") + first->table + " " + first->key +
         ": " + first->field + " is " + PassValueText(first->now) + ", which its step " +
         std::to_string(first->step) + " made " + PassValueText(first->after) + " from " +
         PassValueText(first->before) + "); completing the pass does not repeat those changes: " +
         (n == 1 ? "the row keeps" : "the rows keep") + " what that program wrote";
}

void PassResume::KeepUnlocked(const engine::Cursor& cursor) {
  Edit* e = nullptr;
  for (auto& slot : edits_)
    if (slot.cursor == &cursor) e = &slot;
  if (!e)
    for (auto& slot : edits_)
      if (!slot.cursor && !e) e = &slot;
  if (!e) e = &edits_.emplace_back();
  if (!e->cursor) ++openEdits_;
  e->cursor = &cursor;
  e->read.resize(cursor.Fields().size());
  for (size_t i = 0; i < e->read.size(); ++i) e->read[i] = ValueToCompare(cursor, static_cast<int>(i));
}

Value PassResume::ValueToCompare(const engine::Cursor& cursor, int field) {
  try {
    return cursor.Get(field);
  } catch (const EUnreadableValue& e) {
    return Value{e.Comparable()};
  }
}

const std::vector<Value>* PassResume::Forget(const engine::Cursor& cursor) noexcept {
  for (auto& e : edits_)
    if (e.cursor == &cursor) {
      e.cursor = nullptr;
      --openEdits_;
      return &e.read;
    }
  return nullptr;
}

}  // namespace db
