// Keyset paging (see keyset_cursor.h): the moves, the page buffers and the
// range, the same for every engine that reads its pages by statements.
#include "platform/db/keyset_cursor.h"

#include <algorithm>
#include <cassert>

#include "platform/db/errors.h"

namespace db {

template <typename RowId>
KeysetCursor<RowId>::KeysetCursor(std::string name, bool query, size_t ncols, int pageRows, int firstRangePageRows)
    : name_(std::move(name)),
      query_(query),
      ncols_(ncols),
      pageRows_(pageRows),
      firstRangePageRows_(firstRangePageRows) {
  assert(pageRows_ >= 1);
}

template <typename RowId>
void KeysetCursor<RowId>::SetOrderKeys(std::vector<int> keyColumns, std::vector<int> orderFields) {
  keyColumns_ = std::move(keyColumns);
  orderFields_ = std::move(orderFields);
  startKey_.resize(keyColumns_.size());
  endKey_.resize(keyColumns_.size());
  scratchKey_.resize(keyColumns_.size());
}

template <typename RowId>
void KeysetCursor<RowId>::KeyOf(const Value* row, const RowId& id, std::vector<Value>& out) const {
  for (size_t i = 0; i < keyColumns_.size(); ++i) {
    if (keyColumns_[i] >= 0) out[i] = row[keyColumns_[i]];
    else out[i] = id;
  }
}

namespace {
std::string IdText(int64_t id) { return std::to_string(id); }
const std::string& IdText(const std::string& id) { return id; }
}  // namespace

template <typename RowId>
std::string KeysetCursor<RowId>::Describe() const {
  return query_ ? std::string("the query's result") : "table " + name_;
}

template <typename RowId>
bool KeysetCursor<RowId>::StartUpdate(const std::vector<int>& fields) {
  assert(locked_ && pos_ >= 0);
  if (!locked_ || pos_ < 0)
    throw EDatabaseError("Cannot post: the record of " + Describe() + " is not in edit mode");
  if (!fields.empty()) return true;
  Unlock();   // nothing written: nothing to protect
  return false;
}

template <typename RowId>
std::string KeysetCursor<RowId>::KeyText(const Value* row) const {
  std::string s;
  for (size_t i = 0; i < keyFields_.size(); ++i)
    s += (i ? ", " : "") + fields_[static_cast<size_t>(keyFields_[i])].name + "=" + ValueForMessage(row[keyFields_[i]]);
  return s;
}

template <typename RowId>
std::string KeysetCursor<RowId>::DescribeKey() const {
  if (pos_ < 0) return "(no record)";
  if (keyFields_.empty()) return "record " + IdText(ids_[static_cast<size_t>(pos_)]);
  return KeyText(Row(pos_));
}

template <typename RowId>
std::string KeysetCursor<RowId>::NewRecordText() const {
  const std::string key = KeyText(Row(pos_));
  return name_ + " (new record" + (key.empty() ? "" : ": " + key) + ")";
}

template <typename RowId>
bool KeysetCursor<RowId>::Fetch(Op op, const Value* key, int limit, bool onward) {
  if (rangeNone_) return false;
  limit = limit > 0 ? std::min(limit, pageRows_) : pageRows_;
  spareUnread_.clear();
  const int n = ReadPage(op, key, limit, onward, spare_, spareIds_);
  if (n == 0) return false;
  assert(n <= limit && spare_.size() >= static_cast<size_t>(n) * ncols_ && spareIds_.size() >= static_cast<size_t>(n));
  assert(spareUnread_.empty() || spareUnread_.size() == static_cast<size_t>(n));
  if (op == Op::Before || op == Op::Last) {   // read descending: shown ascending
    for (int a = 0, b = n - 1; a < b; ++a, --b) {
      std::swap_ranges(spare_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(a) * ncols_),
                       spare_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(a + 1) * ncols_),
                       spare_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(b) * ncols_));
      std::swap(spareIds_[static_cast<size_t>(a)], spareIds_[static_cast<size_t>(b)]);
    }
    std::reverse(spareUnread_.begin(), spareUnread_.end());
  }
  page_.swap(spare_);
  ids_.swap(spareIds_);
  unread_.swap(spareUnread_);
  len_ = n;
  KeyOf(Row(0), ids_[0], startKey_);
  KeyOf(Row(n - 1), ids_[static_cast<size_t>(n - 1)], endKey_);
  pageLimit_ = limit;
  const bool full = n == limit;   // (3): a page short of its limit reached the end
  switch (op) {
    case Op::None: moreBefore_ = false; moreAfter_ = full; break;
    case Op::After:
    case Op::From: moreBefore_ = true; moreAfter_ = full; break;
    case Op::Before: moreBefore_ = full; moreAfter_ = true; break;
    case Op::Last: moreBefore_ = full; moreAfter_ = false; break;
  }
  return true;
}

template <typename RowId>
void KeysetCursor<RowId>::ShowOnlyRow() {
  page_.swap(spare_);
  ids_.swap(spareIds_);
  unread_.clear();   // (5): the engine read the row whole
  len_ = 1;
  pos_ = 0;
  recNo_ = 0;
  moreBefore_ = moreAfter_ = true;
  KeyOf(Row(0), ids_[0], startKey_);
  endKey_ = startKey_;
  assert(Valid());
}

template <typename RowId>
bool KeysetCursor<RowId>::ShowFound(bool aloneWhenGone) {
  // A program that seeks once per master record mostly uses a row or two:
  // the page from the row found starts short.
  constexpr int kSeekPageRows = 8;
  if (aloneWhenGone) {
    ShowOnlyRow();
    KeyOf(Row(0), ids_[0], scratchKey_);
    Fetch(Op::From, scratchKey_.data(), kSeekPageRows);
  } else {
    KeyOf(spare_.data(), spareIds_[0], scratchKey_);
    if (!Fetch(Op::From, scratchKey_.data(), kSeekPageRows)) return false;
  }
  pos_ = 0;
  recNo_ = 0;
  assert(Valid());
  return true;
}

template <typename RowId>
void KeysetCursor<RowId>::MoveOffDeleted() {
  KeyOf(Row(pos_), ids_[static_cast<size_t>(pos_)], scratchKey_);
  if (Fetch(Op::After, scratchKey_.data())) {
    pos_ = 0;   // the next record takes the deleted one's number
  } else if (Fetch(Op::Last, nullptr)) {
    pos_ = len_ - 1;
    recNo_ = 0;
  } else {
    pos_ = -1;
    len_ = 0;
    unread_.clear();
    recNo_ = 0;
  }
  assert(Valid());
}

template <typename RowId>
void KeysetCursor<RowId>::SetRange(const std::vector<Value>& leading, bool none) {
  if (leading.size() > orderFields_.size())
    throw EDatabaseError("Table " + name_ + ": " + std::to_string(leading.size()) +
                         " range values given for an order of " + std::to_string(orderFields_.size()) + " fields");
  rangeNone_ = none;
  rangeCount_ = none ? 0 : static_cast<int>(leading.size());
  rangeValues_ = none ? std::vector<Value>{} : leading;
  pos_ = -1;
  len_ = 0;
  unread_.clear();
  recNo_ = 0;
}

template <typename RowId>
bool KeysetCursor<RowId>::FindKey(const std::vector<Value>& leading) {
  if (leading.empty()) return false;
  if (leading.size() > orderFields_.size())
    throw EDatabaseError("Table " + name_ + ": " + std::to_string(leading.size()) +
                         " key values given for an index of " + std::to_string(orderFields_.size()) + " fields");
  return SeekKey(leading);
}

template <typename RowId>
bool KeysetCursor<RowId>::First() {
  recNo_ = 0;
  if (!Fetch(Op::None, nullptr, rangeCount_ > 0 ? firstRangePageRows_ : 0)) {
    pos_ = -1;
    len_ = 0;
    unread_.clear();
    return false;
  }
  pos_ = 0;
  recNo_ = 1;
  assert(Valid());
  return true;
}

template <typename RowId>
bool KeysetCursor<RowId>::Last() {
  recNo_ = 0;
  if (!Fetch(Op::Last, nullptr)) {
    pos_ = -1;
    len_ = 0;
    unread_.clear();
    return false;
  }
  pos_ = len_ - 1;
  assert(Valid());
  return true;
}

template <typename RowId>
bool KeysetCursor<RowId>::Next() {
  if (pos_ < 0) return false;
  if (pos_ + 1 < len_) {
    ++pos_;
    if (recNo_) ++recNo_;
    return true;
  }
  if (!moreAfter_) return false;
  scratchKey_ = endKey_;
  if (!Fetch(Op::After, scratchKey_.data(), 2 * pageLimit_, true)) {
    moreAfter_ = false;
    return false;
  }
  pos_ = 0;
  if (recNo_) ++recNo_;
  assert(Valid());
  return true;
}

template <typename RowId>
bool KeysetCursor<RowId>::Prior() {
  if (pos_ < 0) return false;
  if (pos_ > 0) {
    --pos_;
    if (recNo_) --recNo_;
    return true;
  }
  if (!moreBefore_) return false;
  scratchKey_ = startKey_;
  if (!Fetch(Op::Before, scratchKey_.data(), 2 * pageLimit_)) {
    moreBefore_ = false;
    return false;
  }
  pos_ = len_ - 1;
  if (recNo_) --recNo_;
  assert(Valid());
  return true;
}

template class KeysetCursor<int64_t>;
template class KeysetCursor<std::string>;

}  // namespace db
