// Keyset paging, written once for the engines that reach their rows through
// SQL statements: the cursor shows one page of rows at a time, and moving
// past either end of it reads the next page by the keys of the row at that
// end ("the rows after (k1, ..., kn)"), never by an offset, so that a page
// costs the same wherever it lies and rows inserted or deleted meanwhile
// shift no other row in or out of the walk. The engine supplies only the
// statements (ReadPage: one virtual call a page; SeekKey); this class keeps
// the page, the current row, the range, the record number while it is
// known, and the moves of engine::Cursor.
//
// The order's keys are fields of the row and, where those do not tell every
// row apart, the row's id in the engine (`RowId`: a number or a text), so
// that every row has a distinct position.
//
// Invariants:
//  (1) 0 <= pos_ < len_ while there is a current row; pos_ == -1 and
//      len_ == 0 when not.
//  (2) startKey_ and endKey_ are the keys of the page's first and last rows
//      as they were read: a walk goes on from where its page ended even when
//      a row's key fields were written since (a row moved behind the walk is
//      not met again, and none between is skipped).
//  (3) moreBefore_ / moreAfter_ are false only when the page's read showed
//      that no row of the range lies before / after it.
//  (4) recNo_ is the current row's record number, or 0 when not known.
//  (5) unread_ is empty, or holds one mark per row of the page shown: a row
//      marked nonzero has values that the engine left unread (ReadPage);
//      marks move with their rows, and a row shown on its own is unmarked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/engine.h"

namespace db {

template <typename RowId>
class KeysetCursor : public engine::Cursor {
 public:
  const std::string& Name() const override { return name_; }
  const std::vector<engine::FieldDef>& Fields() const override { return fields_; }
  const std::vector<int>& KeyFields() const override { return keyFields_; }
  void SetRange(const std::vector<Value>& leading, bool none) override;
  bool First() override;
  bool Last() override;
  bool Next() override;
  bool Prior() override;
  bool HasRow() const override { return pos_ >= 0; }
  const std::vector<int>& OrderFields() const override { return orderFields_; }
  bool FindKey(const std::vector<Value>& leading) override;
  const Value& Get(int field) const override {
    return pos_ >= 0 ? page_[static_cast<size_t>(pos_) * ncols_ + static_cast<size_t>(field)] : null_;
  }
  // "Filial=1, Cod_Reduz=42"; without a primary key, "record " and the id.
  std::string DescribeKey() const override;

 protected:
  // Which rows a page read takes, in the order's terms.
  enum class Op {
    None,     // from the first row of the range, ascending
    After,    // the rows after `key`, ascending
    From,     // `key`'s row (when there) and those after it, ascending
    Before,   // the rows before `key`, descending
    Last,     // from the last row of the range, descending
  };

  // `name`: the table's (or the query's) name, for messages; `query`: the
  // cursor shows a query's result; `ncols`: the values of each row;
  // `pageRows`: the rows of a full page (>= 1); `firstRangePageRows`: the
  // rows First() reads when a range is set (0: a full page), for a detail
  // that mostly shows a row or two.
  KeysetCursor(std::string name, bool query, size_t ncols, int pageRows, int firstRangePageRows = 0);

  // The order's keys, each a field of the row or -1 for the row's id; set
  // once by the engine's constructor, before any move.
  void SetOrderKeys(std::vector<int> keyColumns, std::vector<int> orderFields);

  // Reads up to `limit` rows (1 <= limit <= the full page) of the range, as
  // `op` says, into rows[0 .. n*ncols) and ids[0 .. n), growing them as
  // needed (what they held is the engine's to reuse), and returns n (0: no
  // row; the page shown stays as it was). For After, From and Before, `key`
  // holds one value per order key. `onward`: the read continues the scan
  // from the last row of the page shown (Next). An engine that leaves some
  // values of a row unread, to read them when asked, marks the row in
  // spareUnread_ (sized to n, or left empty when no row is marked); every
  // other engine never touches it. Throws EDatabaseError when the read
  // fails, the page shown staying as it was.
  virtual int ReadPage(Op op, const Value* key, int limit, bool onward, std::vector<Value>& rows,
                       std::vector<RowId>& ids) = 0;
  // FindKey's statement, for 1 <= leading.size() <= the order's fields: moves
  // to the first row whose leading order fields equal `leading` and pages
  // from it; false, and no move, when there is none.
  virtual bool SeekKey(const std::vector<Value>& leading) = 0;

  // Reads a page (ReadPage) and shows it: its first row is then the nearest
  // to `key` (or to the range's start or end), with the current row left
  // where it was for the caller to set. `limit`: 0 for a full page. False,
  // changing nothing, when no row is there.
  bool Fetch(Op op, const Value* key, int limit = 0, bool onward = false);
  // After a seek's statement found a row and the engine put it in
  // spare_[0 .. ncols_) and spareIds_[0]: makes it the current row, at the
  // head of a short page read from its key (pages grow from there). When that
  // page finds nothing (the row went meanwhile, or its key does not read back
  // as the server compares it), `aloneWhenGone` shows the row found on its
  // own; else returns false with nothing changed.
  bool ShowFound(bool aloneWhenGone);
  // Shows the single row that the engine put in spare_[0 .. ncols_) and
  // spareIds_[0] (a row just inserted, or found by a seek) as the current
  // row of a page of its own, pages on either side of it still to read.
  void ShowOnlyRow();
  // After the current row was deleted: moves to the row after it (which takes
  // its record number), else to the last row, else to none.
  void MoveOffDeleted();
  // "table X" or "the query's result", for messages.
  std::string Describe() const;
  // The start of Update, after the engine's check that the cursor may write:
  // throws EDatabaseError unless the current row is locked for an edit;
  // false when there is nothing to write (`fields` empty), the edit then
  // ended by Unlock().
  bool StartUpdate(const std::vector<int>& fields);
  // The primary key's fields and values in `row` (values by field), for
  // messages: "Filial=1, Cod_Reduz=42" ("" without a primary key).
  std::string KeyText(const Value* row) const;
  // The current row, just inserted, for the post group's list of posts.
  std::string NewRecordText() const;
  // The order keys of `row` (with its id) into `out` (one value per key).
  void KeyOf(const Value* row, const RowId& id, std::vector<Value>& out) const;
  Value* Row(int pos) { return &page_[static_cast<size_t>(pos) * ncols_]; }
  const Value* Row(int pos) const { return &page_[static_cast<size_t>(pos) * ncols_]; }

  std::string name_;
  const bool query_;
  // The fields shown (the first of the ncols_ values of a row) and the
  // primary key's, set by the engine's constructor.
  std::vector<engine::FieldDef> fields_;
  std::vector<int> keyFields_;
  const size_t ncols_;
  std::vector<int> orderFields_;   // OrderFields()
  // The range.
  int rangeCount_ = 0;
  bool rangeNone_ = false;
  std::vector<Value> rangeValues_;
  // The page: len_ rows of ncols_ values each and their ids; the current row.
  std::vector<Value> page_;
  std::vector<RowId> ids_;
  int len_ = 0, pos_ = -1;
  bool moreAfter_ = false, moreBefore_ = false;
  int64_t recNo_ = 0;
  bool locked_ = false;   // the current row is locked for an edit (Lock)
  std::vector<Value> scratchKey_;   // a key's values, reused (ReadPage may be handed it: it must not write it)
  // The other page buffer: the page read goes here and then swaps with the
  // page shown, so that the values of both keep their memory.
  std::vector<Value> spare_;
  std::vector<RowId> spareIds_;
  // Invariant (5): the marks of the page shown, and of the page being read.
  std::vector<char> unread_, spareUnread_;

 private:
  // (1), and the page's buffers hold its rows.
  bool Valid() const {
    return (pos_ >= 0 ? pos_ < len_ : pos_ == -1 && len_ == 0) && ids_.size() >= static_cast<size_t>(len_) &&
           page_.size() >= static_cast<size_t>(len_) * ncols_ &&
           (unread_.empty() || unread_.size() == static_cast<size_t>(len_));
  }
  std::vector<int> keyColumns_;
  std::vector<Value> startKey_, endKey_;   // (2)
  const int pageRows_, firstRangePageRows_;
  int pageLimit_ = 0;   // the limit the page shown was read with: the next one reads twice as many
  Value null_;
};

// The engines' row ids: a number (a rowid) or a text (a tuple's address).
extern template class KeysetCursor<int64_t>;
extern template class KeysetCursor<std::string>;

}  // namespace db
