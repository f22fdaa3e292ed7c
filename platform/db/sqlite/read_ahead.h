// One column of a table read ahead for a walk in key order: every row's
// value of the column, got by one scan of the table in its storage order
// and held in an array by rowid, 8 bytes a row, together with the posts of
// the open transaction to that column that are not yet written (a set of
// rowids; their new values are held in the same array).
//
// A walk in key order over a table stored in another order finds each row
// on another page: a look-up per row costs a descent of the table's B-tree
// where one scan in storage order reads every page once. With the column in
// an array, the walk reads only the key's index (which holds the keys and
// the rowids), and the posts are written at commit by one sweep in rowid
// order (SqliteConnection::ApplyBatch). The SQLite engine keeps this array
// right (sqlite_engine.h, write-behind invariants 4 to 6); this class only
// holds it.
//
// A slot holds a double as its own bits, and every other value as a quiet
// NaN with a sign (which SQLite never stores: it keeps a NaN as NULL) whose
// payload says what it is: an integer or a currency count of 49 bits, NULL,
// "not held" (a text, a blob, a number too large: the row must be looked
// up) or "absent" (no row had this rowid when the column was read).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/db/value.h"

namespace db::sqlite {

class ReadAhead {
 public:
  enum class Held { kValue, kNotHeld, kAbsent };

  // Encodes `v` into `slot`; false (slot untouched) when 8 bytes cannot hold
  // it exactly and with its kind.
  static bool Encode(const Value& v, uint64_t& slot);
  // Decodes `slot` into `out` (only for kValue; `out` untouched otherwise).
  static Held Decode(uint64_t slot, Value& out);
  static constexpr uint64_t kNotHeldSlot = 0xFFF8'0000'0000'0000ULL | uint64_t{2} << 49 | 1;
  static constexpr uint64_t kAbsentSlot = 0xFFF8'0000'0000'0000ULL | uint64_t{2} << 49 | 2;

  // The column `column` of the rows with rowids from `first` to `last`,
  // every slot absent and nothing pending. Requires first <= last.
  ReadAhead(int column, int64_t first, int64_t last);

  int Column() const { return column_; }
  bool Covers(int64_t rowid) const { return rowid >= first_ && rowid <= last_; }
  int64_t First() const { return first_; }
  int64_t Last() const { return last_; }
  // The slot of `rowid`; requires Covers(rowid).
  uint64_t& Slot(int64_t rowid) { return slots_[Index(rowid)]; }
  uint64_t Slot(int64_t rowid) const { return slots_[Index(rowid)]; }
  // Asks the processor for the slot's cache line, for a read soon after.
  void Prefetch(int64_t rowid) const { __builtin_prefetch(&slots_[Index(rowid)]); }
  // A value read from the table (a row the scan found).
  void Hold(int64_t rowid, const Value& v) {
    if (!Encode(v, Slot(rowid))) Slot(rowid) = kNotHeldSlot;
  }
  // The row's value is no longer known here: reads look the row up. Rowids
  // outside the array are ignored.
  void Forget(int64_t rowid) {
    if (Covers(rowid)) Slot(rowid) = kNotHeldSlot;
  }
  // The slots: rowids from First() to Last().
  size_t Size() const { return slots_.size(); }

  // Pending posts. Post holds `v` as the row's value and marks the row
  // pending; false when the rowid is not covered or `v` cannot be held: the
  // row is then forgotten (Forget), for the caller to write it another way.
  bool Post(int64_t rowid, const Value& v);
  bool Pending(int64_t rowid) const {
    if (!Covers(rowid)) return false;
    const size_t i = Index(rowid);
    return (pending_[i / 64] >> (i % 64)) & 1;
  }
  size_t PendingCount() const { return pendingCount_; }
  // The least and greatest pending rowid; only while PendingCount() > 0.
  int64_t PendingLo() const { return pendingLo_; }
  int64_t PendingHi() const { return pendingHi_; }
  // Calls f(rowid) for every pending row, rowids ascending; f returns false
  // to stop. Returns whether it went through all.
  template <class F>
  bool ForEachPending(F&& f) const {
    if (pendingCount_ == 0) return true;
    for (size_t w = Index(pendingLo_) / 64, end = Index(pendingHi_) / 64; w <= end; ++w)
      for (uint64_t bits = pending_[w]; bits; bits &= bits - 1)
        if (!f(first_ + static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))))) return false;
    return true;
  }
  // Nothing pending any more (written, or dropped with the values wrong:
  // the caller then drops the whole array).
  void ClearPending() noexcept;

  // When the column was last known to be as the database holds it, outside
  // the pending posts: the data version (PRAGMA data_version) at the scan,
  // and the write transaction (PostGroup::Generation) in which it was last
  // checked against the database's.
  int64_t dataVersion = 0;
  uint64_t checkedGeneration = 0;

 private:
  size_t Index(int64_t rowid) const { return static_cast<size_t>(static_cast<uint64_t>(rowid - first_)); }
  int column_;
  int64_t first_, last_;
  std::vector<uint64_t> slots_;
  std::vector<uint64_t> pending_;   // one bit a slot
  size_t pendingCount_ = 0;
  int64_t pendingLo_ = 0, pendingHi_ = 0;
};

}  // namespace db::sqlite
