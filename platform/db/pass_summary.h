// What a pass did, table by table, for the summary that Finish reports
// (pass.h): rows read, rows changed, rows changed more than once, the
// largest change, and the last row changed (for the message of a stop).
// Part of the pass's runner (pass_runner.h); it changes nothing and writes
// nothing but its own memory and, past a bound, the repeat counter's
// temporary runs.
//
// Contracts: RowVisited never throws (a count short by one is no reason to
// stop a pass); TableOf, TableOfPoster and Count throw only std::bad_alloc
// or (Count) the repeat counter's EDatabaseError for a temporary run that
// cannot be written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/repeat_counter.h"
#include "platform/db/value.h"

namespace db {

class PassSummary {
 public:
  // The table `name`'s place, added on first use; `keyNames` (when given)
  // name its key fields in the texts.
  size_t TableOf(const std::string& name, const std::vector<std::string>* keyNames = nullptr);
  // The table of the rows `cursor` posts: looked up once per cursor (a new
  // cursor is opened before it posts, which forgets the last one, see
  // RowVisited), its key fields named from the cursor's.
  size_t TableOfPoster(const engine::Cursor& cursor);
  const std::string& TableName(size_t table) const { return tables_[table].name; }
  // Rows are named by at most this many fields.
  static constexpr size_t kMaxKey = 16;
  // The fields that name a row of a table without a primary key: those that
  // the first post to it (of `cursor`, changing `changed`) left alone, in
  // the table's order, at most kMaxKey; named so in the texts from then on.
  // They are the record's other values, as its record lock is named by all
  // of them: two rows alike in all of them count as one.
  const std::vector<int>& UnkeyedRowName(size_t table, const engine::Cursor& cursor, const std::vector<int>& changed);
  // Whether the pass said already that `table` is not journaled for want of
  // a key; false the first time only.
  bool UnkeyedSaid(size_t table) {
    const bool said = tables_[table].unkeyedSaid;
    tables_[table].unkeyedSaid = true;
    return said;
  }
  // A dataset landed on a row of `cursor` (`opened`: it opened there, or on
  // no row). Open lands on the first row, and a First right after (other
  // datasets may open in between) lands there again: that row is read once.
  void RowVisited(const engine::Cursor& cursor, bool opened) noexcept;
  // One change of `field` of the row `key` of table `table`.
  void Count(size_t table, const std::string& field, const Value* key, size_t nkey, const Value& before,
             const Value& after);
  // The row `key` of `table` was the last one changed.
  void LastChanged(size_t table, std::vector<Value>& key) {
    lastRowTable_ = table;
    std::swap(lastRowKey_, key);   // the caller reuses the buffer
  }
  // "last change: TABLE (KEY)", or "" before the first change.
  std::string LastChangeText() const;
  // The table of rows read, changed, changed more than once and the largest
  // change, one line per table, under a header line.
  std::string Table() const;

 private:
  struct Stats {
    std::string name;
    uint64_t lockSeed = 0;   // TableLockSeed(name), for the hash of every change
    std::vector<std::string> keyNames;
    std::vector<int> unkeyedColumns;   // UnkeyedRowName, once asked
    bool unkeyedAsked = false, unkeyedSaid = false;
    int64_t read = 0, changed = 0;
    int64_t largest = -1;
    std::string largestText;
    // A hash per changed row and field, for "more than once"; spilled to disk
    // in sorted runs, so that memory stays flat with the rows changed.
    std::unique_ptr<RepeatCounter> repeats = std::make_unique<RepeatCounter>();
  };
  std::vector<Stats> tables_;
  const engine::Cursor* lastCursor_ = nullptr;   // the last cursor that read, and its table
  size_t lastTable_ = 0;
  const engine::Cursor* postCursor_ = nullptr;   // the last cursor that posted, and its table
  size_t postTable_ = 0;
  // Cursors opened and not moved since, with the key of the row they opened on.
  std::vector<std::pair<const engine::Cursor*, std::vector<Value>>> justOpened_;
  // The last row changed, described only when a stop asks for it.
  size_t lastRowTable_ = SIZE_MAX;
  std::vector<Value> lastRowKey_;
};

// Texts the pass's parts share: a count with thousands separators; a value
// as the summary shows it (a price with four decimals); a row's key
// ("Filial=1, Cod_Reduz=7").
std::string PassNumber(int64_t n);
std::string PassValueText(const Value& v);
std::string PassKeyText(const std::vector<std::string>& names, const Value* key, size_t nkey);

}  // namespace db
