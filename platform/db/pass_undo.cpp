// Undo of a pass (see pass.h, UndoPass): read the pass to undo, put back
// what it changed as a pass of its own, and report, in three functions.
#include <unordered_map>

#include <fmt/format.h>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"
#include "platform/db/pass.h"
#include "platform/db/pass_runner.h"
#include "platform/db/session.h"
#include "platform/rtl/text.h"

namespace db {

namespace {

// The pass an undo puts back, checked and claimed for the undo's lifetime.
struct UndoTarget {
  engine::JournalStore* store = nullptr;
  engine::JournalPass pass;
  engine::JournalStore::Totals totals;
  UndoTarget() = default;
  UndoTarget(const UndoTarget&) = delete;
  UndoTarget& operator=(const UndoTarget&) = delete;
  ~UndoTarget() {
    if (store) store->Release(pass.id);
  }
};

// Read: the pass `id` of `conn`'s journal, claimed. Throws, changing
// nothing, for a database without a journal, an unknown pass, one undone
// already, or one that another program runs now.
void ReadUndoTarget(engine::Connection& conn, int64_t id, UndoTarget& target) {
  engine::JournalStore* store = CheckedStore(conn);
  if (!store) throw EDatabaseError("The database " + conn.UrlText() + " keeps no pass journal");
  for (const auto& p : store->Passes())
    if (p.id == id) target.pass = p;
  if (target.pass.id == 0)
    throw EDatabaseError("The pass journal of " + conn.UrlText() + " has no pass " + std::to_string(id) +
                         " (see `" + rtl::ShellCommand({"dbtool", "journal", conn.UrlText()}) + "`)");
  if (target.pass.state == "undone")
    throw EDatabaseError("Pass " + std::to_string(id) + " was undone already; nothing was changed");
  if (!store->Claim(id))
    throw EDatabaseError("Pass " + std::to_string(id) + " of " + target.pass.tool +
                         " is being run by another program now; nothing was changed. Wait for it to end");
  target.store = store;
  target.totals = store->PassTotals(id);
}

// The journal entries of a pass, the last first: chunks from the last back,
// each chunk's entries from its last back, one chunk in memory at a time.
class EntriesLastFirst {
 public:
  EntriesLastFirst(engine::JournalStore& store, int64_t pass, std::string what)
      : store_(store), pass_(pass), what_(std::move(what)) {
    // A chunk's entries are read from its base, the last step of the chunk
    // before it, so the bases are gathered first.
    engine::JournalChunk c;
    int64_t seq = 0, last = 0;
    while (store_.NextChunk(pass_, seq, false, c)) {
      seqBase_.push_back({c.seq, last});
      last = c.lastStep;
      seq = c.seq;
    }
    next_ = seqBase_.size();
  }
  bool Next(journal::Entry& out) {
    while (pos_ == 0) {
      if (next_ == 0) return false;
      const auto [seq, base] = seqBase_[--next_];
      if (!store_.NextChunk(pass_, seq + 1, true, chunk_) || chunk_.seq != seq)
        throw EDatabaseError(what_ + " lost a chunk of pass " + std::to_string(pass_) + "; nothing more was undone");
      journal::ChunkReader reader(chunk_.bytes, base, chunk_.count, what_ + ", pass " + std::to_string(pass_));
      entries_.clear();
      for (journal::Entry e; reader.Next(e);) entries_.push_back(std::move(e));
      pos_ = entries_.size();
    }
    out = std::move(entries_[--pos_]);
    return true;
  }

 private:
  engine::JournalStore& store_;
  int64_t pass_;
  std::string what_;
  std::vector<std::pair<int64_t, int64_t>> seqBase_;   // chunk seq, its base
  size_t next_ = 0;                                    // seqBase_[next_ - 1] is read next
  engine::JournalChunk chunk_;
  std::vector<journal::Entry> entries_;
  size_t pos_ = 0;                                     // entries_[pos_ - 1] is given next
};

// Apply: puts back the old value of each entry of the target, the last first
// (a row changed twice gets its first value back), each one a step of the
// undo's own pass. A row that holds the value the undo puts back already (an
// earlier undo of the same pass put it back) is left as it is; one that
// holds neither that value nor the one the pass left is left alone and
// listed, unless `force`.
UndoResult PutBack(engine::Connection& conn, PassRunner& runner, const UndoTarget& target, bool force,
                   std::FILE* out) {
  struct Open {
    std::unique_ptr<engine::Cursor> cursor;
    std::vector<std::string> keyNames;
  };
  std::unordered_map<std::string, Open> cursors;
  auto cursorFor = [&](const std::string& table) -> Open& {
    auto it = cursors.find(table);
    if (it != cursors.end()) return it->second;
    Open o;
    o.cursor = conn.OpenTable(table, {}, false);
    for (int k : o.cursor->KeyFields()) o.keyNames.push_back(o.cursor->Fields()[k].name);
    return cursors.emplace(table, std::move(o)).first->second;
  };
  auto fieldOf = [](engine::Cursor& c, const std::string& name) {
    const auto& f = c.Fields();
    for (size_t i = 0; i < f.size(); ++i)
      if (rtl::UpperCase(f[i].name) == rtl::UpperCase(name)) return static_cast<int>(i);
    throw EDatabaseError("Field " + name + " is no longer in table " + c.Name() + "; nothing more was undone");
  };

  UndoResult r;
  int64_t done = 0;
  EntriesLastFirst entries(*target.store, target.pass.id, "The pass journal of " + conn.UrlText());
  std::vector<Value> values;
  for (journal::Entry e; entries.Next(e);) {
    runner.Progress(++done, target.totals.changes, e.table);
    Open& open = cursorFor(e.table);
    engine::Cursor& cur = *open.cursor;
    if (runner.BeginStep(cur.Name(), e.key.data(), e.key.size(), open.keyNames)) continue;
    const std::string where = cur.Name() + " (" + PassKeyText(open.keyNames, e.key.data(), e.key.size()) + ") " + e.field;
    if (!cur.FindKey(e.key)) {
      ++r.missing;
      fmt::print(out, "  left alone: {}: the row is no longer there\n", where);
      runner.StepDone();
      continue;
    }
    runner.RowVisited(cur, false);
    const int f = fieldOf(cur, e.field);
    cur.Lock();
    const Value now = cur.Get(f);
    const bool asPassLeft = journal::SameValue(now, e.after);
    if (!asPassLeft && journal::SameValue(now, e.before)) {
      cur.Unlock();
      ++r.already;
      runner.StepDone();
      continue;
    }
    if (!asPassLeft && !force) {
      cur.Unlock();
      ++r.conflicts;
      fmt::print(out, "  left alone: {}: now {}, the pass left {} (--force puts back {})\n", where, PassValueText(now),
                 PassValueText(e.after), PassValueText(e.before));
      runner.StepDone();
      continue;
    }
    values.assign(cur.Fields().size(), Value{});
    values[f] = e.before;
    runner.EnsureStarted();
    cur.Update({f}, values.data());
    runner.AddChange(e.field, now, e.before);
    runner.StepDone();
    ++r.restored;
    conn.Tick();
  }
  return r;
}

// Report: finishes the undo's pass and, in the same commit, marks the target
// undone, unless a row was left alone (a later `--force` still puts it back,
// so the pass is not done with) or an earlier, stopped run of this undo left
// steps that changed nothing (they may be rows left alone: the next undo
// looks at them again).
void FinishUndo(PassRunner& runner, UndoTarget& target, UndoResult& r) {
  r.undone = r.conflicts == 0 && runner.EarlierStepsUnchanged() == 0;
  runner.Finish([&] {
    if (!r.undone) return;
    target.pass.state = "undone";
    target.store->PutPass(target.pass, PassJournalWriter::kVersion);
  });
}

}  // namespace

UndoResult UndoPass(const std::string& alias, int64_t id, bool force, std::FILE* out) {
  auto conn = Connect(alias);
  UndoTarget target;
  ReadUndoTarget(*conn, id, target);
  PassRunner::Options o;
  o.tool = "undo";
  o.unit = "changes";
  o.target = id;
  PassRunner runner(conn, o);
  UndoResult r = PutBack(*conn, runner, target, force, out);
  FinishUndo(runner, target, r);
  return r;
}

}  // namespace db
