// The PostgreSQL engine's cursor: the statements of keyset paging
// (keyset_cursor.h) over a table in the order of its primary key or a chosen
// index, restriction to a key range, seeks, the row lock of an edit (taken
// ahead for a pass), and writes (see pg_engine.h).
//
// Order keys are the index's columns followed by the primary key's (or the
// ctid, without one), so that every row has a distinct position. "After the
// last row read" is the row comparison (k1, ..., kn) > ($1, ..., $n) when no
// key can be NULL, which the server answers from the index; with NULLs it is
// spelled out term by term, NULLs placed as the index places them, with a
// bound on the first key so that the index still gives the page's start.
// ORDER BY states every key's NULLs as its index has them, even where the
// column has none: else the planner sorts instead of reading the index.
// Without a primary key the ctid orders, read forward a window of blocks at
// a time (pg_engine.h says how the rows a walk moves are passed over).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/db/postgres/pg_engine.h"
#include "platform/db/postgres/testing.h"
#include "platform/rtl/pass_control.h"

namespace db::postgres {
namespace {

int pageRowsOverride = 0;
constexpr int kDefaultPageRows = 1000;
// A seek reads this many rows from the row it finds; pages grow from there.
constexpr int kSeekPageRows = 8;
// The first page after a range is set: a detail that follows its master
// mostly shows a row or two.
constexpr int kFirstPageRows = 64;

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0xC0) != 0x80) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

// A ctid's text "(block,offset)" as one number in the same order.
uint64_t TidNumber(const std::string& tid) {
  const char* p = tid.c_str() + (tid.empty() ? 0 : 1);
  char* end = nullptr;
  const uint64_t block = std::strtoull(p, &end, 10);
  const uint64_t offset = *end == ',' ? std::strtoull(end + 1, nullptr, 10) : 0;
  return block << 16 | offset;
}

// The first tuple address of a block, as the server's text.
std::string TidText(uint64_t block) { return "(" + std::to_string(block) + ",0)"; }

std::string Param(std::vector<std::optional<std::string>>& params, std::optional<std::string> v, const std::string& cast) {
  params.push_back(std::move(v));
  return "$" + std::to_string(params.size()) + "::" + cast;
}

}  // namespace

namespace testing {
void SetPageRows(int rows) { pageRowsOverride = rows; }
}  // namespace testing

PgCursor::PgCursor(std::shared_ptr<PgConnection> conn, std::shared_ptr<TableMeta> table, std::string name, bool query,
                   const IndexMeta* index)
    : KeysetCursor(std::move(name), query, table->columns.size(), pageRowsOverride > 0 ? pageRowsOverride : kDefaultPageRows,
                   kFirstPageRows),
      conn_(std::move(conn)),
      table_(std::move(table)),
      readOnly_(query || conn_->ReadOnly()),
      pageRows_(pageRowsOverride > 0 ? pageRowsOverride : kDefaultPageRows) {
  const size_t visible = query_ ? ncols_ - 1 : ncols_;   // a query's last column is its sequence
  for (size_t i = 0; i < visible; ++i) {
    const ColumnMeta& c = table_->columns[i];
    fields_.push_back({c.name, c.kind, c.size, c.notNull});
  }
  selectList_ = table_->isView ? "NULL::text" : "ctid::text";
  for (const auto& c : table_->columns) selectList_ += ", " + c.selectExpr;
  auto addKey = [&](int col, bool nullsFirst) {
    for (const auto& k : keys_)
      if (k.column == col) return;
    const ColumnMeta& c = table_->columns[static_cast<size_t>(col)];
    keys_.push_back({col, c.ident, nullsFirst, c.notNull});
  };
  if (index)
    for (size_t k = 0; k < index->columns.size(); ++k) addKey(index->columns[k], index->nullsFirst[k]);
  for (int col : table_->primaryKey) addKey(col, false);
  // A unique index tells rows apart only where none of its fields holds a
  // NULL. The tuple's address is named with its table: a bare "ctid" in
  // ORDER BY would be the select list's text of it, ordered as text.
  bool distinct = index && index->unique;
  for (const auto& k : keys_) distinct = distinct && k.notNull;
  tidOrder_ = table_->primaryKey.empty() && !distinct && !table_->isView;
  if (table_->primaryKey.empty() && !distinct) keys_.push_back({-1, table_->from + ".ctid", false, true});
  std::vector<int> keyColumns, orderFields;
  for (const auto& k : keys_) {
    keyColumns.push_back(k.column);
    if (!query_ && k.column >= 0) orderFields.push_back(k.column);
  }
  SetOrderKeys(std::move(keyColumns), std::move(orderFields));
  if (!query_) keyFields_ = table_->primaryKey;
}

PgCursor::~PgCursor() {
  if (aheadSent_) conn_->DropAhead(this);
  try {
    if (locked_) {
      locked_ = false;
      conn_->ReleaseEdit(this);
    }
    if (table_->temporary && !conn_->Closed())
      conn_->Run({{"DROP TABLE IF EXISTS " + table_->from, {}, false}}, conn_->InTxn(), true);
  } catch (...) {
    // A temporary table left behind goes with the session.
  }
}

// ---------------------------------------------------------------------------
// SQL for pages, counts and seeks

std::string PgCursor::RangeSql(std::vector<std::optional<std::string>>& params) const {
  if (rangeCount_ == 0) return "TRUE";
  std::string s;
  for (int i = 0; i < rangeCount_; ++i) {
    const OrderKey& k = keys_[static_cast<size_t>(i)];
    s += i ? " AND " : "";
    const Value& v = rangeValues_[static_cast<size_t>(i)];
    if (IsNullValue(v)) {
      s += k.expr + " IS NULL";
    } else {
      const ColumnMeta& c = table_->columns[static_cast<size_t>(k.column)];
      // A range value comes from a master: one the column cannot hold
      // matches nothing rather than failing.
      std::optional<std::string> p;
      try {
        p = ParamOf(v, c, name_);
      } catch (const EDatabaseError&) {
        return "FALSE";
      }
      s += k.expr + " = " + Param(params, std::move(p), c.castType);
    }
  }
  return s;
}

std::string PgCursor::KeySql(Op op, const Value* key, std::vector<std::optional<std::string>>& params) const {
  const size_t r = static_cast<size_t>(rangeCount_), n = keys_.size();
  auto param = [&](size_t i) {
    const OrderKey& k = keys_[i];
    if (k.column < 0) return Param(params, std::get<std::string>(key[i]), "tid");
    const ColumnMeta& c = table_->columns[static_cast<size_t>(k.column)];
    return Param(params, ParamOf(key[i], c, name_), c.castType);
  };
  if (r >= n) return op == Op::From ? "TRUE" : "FALSE";   // the range names one row
  bool anyNull = false;
  for (size_t i = r; i < n; ++i) anyNull = anyNull || !keys_[i].notNull || IsNullValue(key[i]);
  const bool forward = op == Op::After || op == Op::From;
  if (!anyNull) {
    std::string lhs, rhs;
    for (size_t i = r; i < n; ++i) {
      lhs += (i > r ? ", " : "") + keys_[i].expr;
      rhs += (i > r ? ", " : "") + param(i);
    }
    const char* cmp = op == Op::After ? " > " : op == Op::From ? " >= " : " < ";
    return n - r == 1 ? lhs + cmp + rhs : "(" + lhs + ")" + cmp + "(" + rhs + ")";
  }
  std::string terms;
  for (size_t i = r; i < n; ++i) {
    // Nothing comes before a NULL placed first (decided before any parameter
    // of the term is taken).
    if (!forward && IsNullValue(key[i]) && keys_[i].nullsFirst && !keys_[i].notNull) continue;
    std::string term;
    for (size_t j = r; j < i; ++j)
      term += IsNullValue(key[j]) ? keys_[j].expr + " IS NULL AND " : keys_[j].expr + " = " + param(j) + " AND ";
    const OrderKey& k = keys_[i];
    const bool last = i == n - 1;
    const bool nullsFirst = k.nullsFirst && !k.notNull;
    std::string cond;
    if (forward) {
      if (IsNullValue(key[i])) {
        if (nullsFirst) cond = last && op == Op::From ? "TRUE" : k.expr + " IS NOT NULL";
        else cond = last && op == Op::From ? k.expr + " IS NULL" : "FALSE";
      } else {
        const std::string cmp = last && op == Op::From ? " >= " : " > ";
        cond = k.notNull || nullsFirst ? k.expr + cmp + param(i)
                                       : "(" + k.expr + cmp + param(i) + " OR " + k.expr + " IS NULL)";
      }
    } else {
      if (IsNullValue(key[i])) {
        if (nullsFirst) continue;   // nothing before a NULL placed first
        cond = k.expr + " IS NOT NULL";
      } else {
        cond = nullsFirst ? "(" + k.expr + " < " + param(i) + " OR " + k.expr + " IS NULL)" : k.expr + " < " + param(i);
      }
    }
    terms += (terms.empty() ? "(" : " OR (") + term + cond + ")";
  }
  if (terms.empty()) return "FALSE";
  // The terms, ORed, give the planner no range of the index to start from;
  // the first key's bound, where the NULLs' place allows one, does: a page
  // then costs its rows, not the rows before it.
  const OrderKey& lead = keys_[r];
  const bool leadNullsFirst = lead.nullsFirst && !lead.notNull;
  std::string bound;
  if (IsNullValue(key[r])) {
    if (forward != leadNullsFirst) bound = lead.expr + " IS NULL AND ";
  } else if (forward ? lead.notNull || leadNullsFirst : lead.notNull || !leadNullsFirst) {
    bound = lead.expr + (forward ? " >= " : " <= ") + param(r) + " AND ";
  }
  return "(" + bound + "(" + terms + "))";
}

std::string PgCursor::OrderSql(bool descending) const {
  std::string s;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const OrderKey& k = keys_[i];
    // Said even where the column holds no NULL: the planner takes an index
    // for an order only when the NULLs go where the index puts them.
    s += (i ? ", " : "") + k.expr + (descending ? " DESC" : " ASC");
    s += k.nullsFirst != descending ? " NULLS FIRST" : " NULLS LAST";
  }
  return s;
}

// ---------------------------------------------------------------------------
// Pages

void PgCursor::ReadRow(const PGresult* r, int i, Value* into, std::string& rowId) const {
  rowId = PQgetisnull(r, i, 0) ? std::string() : PQgetvalue(r, i, 0);
  for (size_t c = 0; c < ncols_; ++c) {
    const int col = static_cast<int>(c) + 1;
    if (PQgetisnull(r, i, col)) into[c] = std::monostate{};
    else into[c] = ValueOf(PQgetvalue(r, i, col), PQgetlength(r, i, col), table_->columns[c]);
  }
}

void PgCursor::ReadRows(const PGresult* r, std::vector<Value>& into, std::vector<std::string>& rowIds) const {
  const int rows = PQntuples(r);
  into.resize(static_cast<size_t>(rows) * ncols_);
  rowIds.resize(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) ReadRow(r, i, &into[static_cast<size_t>(i) * ncols_], rowIds[static_cast<size_t>(i)]);
}

Command PgCursor::PageCommand(Op op, const Value* key, int limit, bool lock, uint64_t windowEnd) const {
  Command c;
  c.sql = "SELECT " + selectList_ + " FROM " + table_->from + " WHERE " + RangeSql(c.params);
  if (key) c.sql += " AND " + KeySql(op, key, c.params);
  if (windowEnd) c.sql += " AND " + keys_[0].expr + " < " + Param(c.params, TidText(windowEnd), "tid");
  c.sql += " ORDER BY " + OrderSql(op == Op::Before || op == Op::Last);
  c.params.push_back(std::to_string(limit));
  c.sql += " LIMIT $" + std::to_string(c.params.size());
  if (lock) c.sql += " FOR UPDATE NOWAIT";
  return c;
}

Result PgCursor::SelectPage(Op op, const Value* key, int limit, bool& lock, uint64_t windowEnd) {
  Command c = PageCommand(op, key, limit, lock, windowEnd);
  if (lock) {
    try {
      return std::move(conn_->Run({c}, true, true)[0]);
    } catch (const PgError& e) {
      // Another user holds one of the rows: read them as they are, and let
      // the edit of that row say so.
      if (e.SqlState() != "55P03") throw EDatabaseError("Cannot read " + Describe() + ": " + e.what(), e.ErrorCode());
      c.sql.resize(c.sql.size() - std::strlen(" FOR UPDATE NOWAIT"));
      lock = false;
    }
  }
  try {
    return std::move(conn_->Read({std::move(c)})[0]);
  } catch (const PgError& e) {
    throw EDatabaseError("Cannot read " + Describe() + ": " + e.what(), e.ErrorCode());
  }
}

uint64_t PgCursor::TableBlocks() {
  try {
    auto r = conn_->Read({{"SELECT pg_relation_size($1::oid::regclass) / current_setting('block_size')::bigint",
                           {std::to_string(table_->oid)}}});
    return std::strtoull(PQgetvalue(r[0].get(), 0, 0), nullptr, 10);
  } catch (const PgError& e) {
    throw EDatabaseError("Cannot read " + Describe() + ": " + e.what(), e.ErrorCode());
  }
}

int PgCursor::DropMoved(std::vector<Value>& rows, std::vector<std::string>& ids, int n) {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t tid = TidNumber(ids[static_cast<size_t>(i)]);
    if (keys_.size() == 1) {
      // The walk reads in ctid order: what lies before this row was passed.
      while (!moved_.empty() && moved_.top() < tid) moved_.pop();
      if (!moved_.empty() && moved_.top() == tid) {
        moved_.pop();
        continue;
      }
    } else if (movedInIndex_.erase(tid)) {
      continue;
    }
    if (kept != i) {
      std::move(rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * ncols_),
                rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i + 1) * ncols_),
                rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(kept) * ncols_));
      ids[static_cast<size_t>(kept)] = std::move(ids[static_cast<size_t>(i)]);
    }
    ++kept;
  }
  return kept;
}

int PgCursor::ReadPage(Op op, const Value* key, int limit, bool onward, std::vector<Value>& rows,
                       std::vector<std::string>& ids) {
  if (op == Op::None || op == Op::Last) {   // a walk begun again meets every row where it is now
    moved_ = {};
    movedInIndex_.clear();
  }
  // A pass going on row after row (the last row shown was the last one
  // locked) reads the next page with the rows' locks: one statement where a
  // read and then a lock of the same rows would take two.
  bool lock = onward && !query_ && !readOnly_ && !conn_->OnStandby() && !conn_->InSnapshot() &&
              lastLockSeq_ == pageSeq_ && lastLockPos_ == pos_;
  // Where the ctid alone orders, "ctid > x ORDER BY ctid LIMIT n" sorts the
  // whole rest of the table for every page: a forward read asks for a window
  // of blocks instead, and goes on to the next window while the table goes on.
  const bool windowed = tidOrder_ && keys_.size() == 1 && (op == Op::None || op == Op::After || op == Op::From);
  uint64_t from = windowed && key ? TidNumber(std::get<std::string>(key[0])) >> 16 : 0;
  Result r;
  if (aheadSent_) {
    // The page read ahead, when it is the one asked for.
    aheadSent_ = false;
    bool locked = false;
    bool wanted = op == Op::After && onward && limit == aheadLimit_;
    for (size_t i = 0; wanted && i < aheadKey_.size(); ++i) wanted = key[i] == aheadKey_[i];
    if (!wanted) {
      conn_->DropAhead(this);
    } else if (auto ahead = conn_->TakeAhead(this, locked)) {
      r = std::move(*ahead);
      lock = locked;
    }
  }
  if (!r) r = SelectPage(op, key, limit, lock, windowed ? from + tidWindow_ : 0);
  int got = PQntuples(r.get());
  if (lock && got == limit && !tidOrder_) {
    // A pass going on will want the next page, with its locks: the server
    // reads it (after writing the posts batched so far) while this page is
    // taken in and its rows are edited. Only the last row is needed for that.
    std::vector<Value> last(ncols_);
    std::string lastId;
    ReadRow(r.get(), got - 1, last.data(), lastId);
    aheadKey_.resize(keys_.size());
    KeyOf(last.data(), lastId, aheadKey_);
    aheadLimit_ = std::min(2 * limit, pageRows_);
    aheadSent_ = conn_->SendAhead(this, PageCommand(Op::After, aheadKey_.data(), aheadLimit_, true, 0));
  }
  int n = 0;
  if (got > 0) {
    ReadRows(r.get(), rows, ids);
    n = got;
  }
  const bool filter = onward && (!moved_.empty() || !movedInIndex_.empty());
  if (windowed || filter) {
    // A page short of its limit means the end (keyset_cursor.h, (3)): read
    // on past the rows dropped and the windows passed until the page is full
    // or the table ends.
    std::vector<Value> last(keys_.size());
    bool full = got == limit;
    auto settle = [&](const std::vector<Value>& page, const std::vector<std::string>& pageIds, int m, int want) {
      full = m == want;
      if (m == 0) return;
      KeyOf(&page[static_cast<size_t>(m - 1) * ncols_], pageIds[static_cast<size_t>(m - 1)], last);
      if (windowed) {
        // The blocks this read needed, twice over, for the next window.
        const uint64_t lastBlock = TidNumber(pageIds[static_cast<size_t>(m - 1)]) >> 16;
        if (full) tidWindow_ = std::max<uint64_t>(kMinTidWindow, 2 * (lastBlock - std::min(lastBlock, from) + 1));
      }
    };
    settle(rows, ids, got, limit);
    if (filter && got > 0) n = DropMoved(rows, ids, got);
    while (n < limit) {
      Op next = Op::After;
      std::vector<Value> windowStart;
      if (full) {
        if (windowed) from = TidNumber(std::get<std::string>(last[0])) >> 16;
      } else if (windowed && from + tidWindow_ < TableBlocks()) {
        from += tidWindow_;   // nothing more in this window, but the table goes on
        tidWindow_ = std::min<uint64_t>(2 * tidWindow_, kMaxTidWindow);
        next = Op::From;
        windowStart.push_back(TidText(from));
      } else {
        break;
      }
      const int want = limit - n;
      Result more = SelectPage(next, next == Op::From ? windowStart.data() : last.data(), want, lock,
                               windowed ? from + tidWindow_ : 0);
      const int m = PQntuples(more.get());
      ReadRows(more.get(), moreRows_, moreIds_);
      settle(moreRows_, moreIds_, m, want);
      const int k = filter ? DropMoved(moreRows_, moreIds_, m) : m;
      rows.resize(static_cast<size_t>(n + k) * ncols_);
      ids.resize(static_cast<size_t>(n + k));
      std::move(moreRows_.begin(), moreRows_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(k) * ncols_),
                rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(n) * ncols_));
      std::move(moreIds_.begin(), moreIds_.begin() + k, ids.begin() + n);
      n += k;
    }
  }
  if (n == 0) return 0;
  ++pageSeq_;
  if (lock) {   // every row of the page is locked until the commit, as rows locked ahead are
    lockedPageSeq_ = pageSeq_;
    lockedPageGen_ = conn_->TxnGeneration();
  }
  // The page that follows the one whose last row was locked last: a pass
  // going on row after row (see Lock).
  continuation_ = onward && lastLockSeq_ + 1 == pageSeq_ && lastLockPos_ == pos_;
  return n;
}

int64_t PgCursor::Count() {
  if (rangeNone_) return 0;
  Command c;
  c.sql = "SELECT count(*) FROM " + table_->from + " WHERE " + RangeSql(c.params);
  try {
    auto r = conn_->Read({std::move(c)});
    return std::strtoll(PQgetvalue(r[0].get(), 0, 0), nullptr, 10);
  } catch (const PgError& e) {
    throw EDatabaseError("Cannot count the rows of " + Describe() + ": " + e.what(), e.ErrorCode());
  }
}

int64_t PgCursor::RecNo() {
  if (pos_ < 0) return 0;
  if (recNo_) return recNo_;
  if (query_ && rangeCount_ == 0)   // the sequence column
    return recNo_ = std::get<int64_t>(page_[static_cast<size_t>(pos_) * ncols_ + ncols_ - 1]);
  Command c;
  c.sql = "SELECT count(*) FROM " + table_->from + " WHERE " + RangeSql(c.params);
  KeyOf(Row(pos_), ids_[static_cast<size_t>(pos_)], scratchKey_);
  c.sql += " AND " + KeySql(Op::Before, scratchKey_.data(), c.params);
  try {
    auto r = conn_->Read({std::move(c)});
    return recNo_ = std::strtoll(PQgetvalue(r[0].get(), 0, 0), nullptr, 10) + 1;
  } catch (const PgError& e) {
    throw EDatabaseError("Cannot count the rows of " + Describe() + ": " + e.what(), e.ErrorCode());
  }
}

bool PgCursor::SeekWhere(const std::string& condition, const std::vector<Value>& values) {
  if (rangeNone_) return false;
  Command c;
  c.sql = "SELECT " + selectList_ + " FROM " + table_->from + " WHERE " + RangeSql(c.params) + " AND ";
  // The condition's $? marks take the values in turn.
  size_t v = 0;
  for (size_t i = 0; i < condition.size(); ++i) {
    if (condition[i] == '\x01') {
      while (v < values.size() && IsNullValue(values[v])) ++v;
      const int field = std::stoi(condition.substr(i + 1, condition.find('\x02', i) - i - 1));
      const ColumnMeta& col = table_->columns[static_cast<size_t>(field)];
      std::optional<std::string> p;
      try {
        p = ParamOf(values[v++], col, name_);
      } catch (const EDatabaseError&) {
        return false;   // no row holds a value its column cannot
      }
      c.sql += Param(c.params, std::move(p), col.castType);
      i = condition.find('\x02', i);
    } else {
      c.sql += condition[i];
    }
  }
  c.sql += " ORDER BY " + OrderSql(false) + " LIMIT " + std::to_string(kSeekPageRows);
  std::vector<Result> r;
  try {
    r = conn_->Read({std::move(c)});
  } catch (const PgError& e) {
    throw EDatabaseError("Cannot search " + Describe() + ": " + e.what(), e.ErrorCode());
  }
  if (PQntuples(r[0].get()) == 0) return false;
  ReadRows(r[0].get(), spare_, spareIds_);
  return ShowFound(true);
}

bool PgCursor::SeekKey(const std::vector<Value>& leading) {
  std::string cond;
  for (size_t i = 0; i < leading.size(); ++i) {
    const OrderKey& k = keys_[i];
    cond += (i ? " AND " : "") + k.expr +
            (IsNullValue(leading[i]) ? std::string(" IS NULL") : " = \x01" + std::to_string(k.column) + "\x02");
  }
  return SeekWhere(cond, leading);
}

bool PgCursor::Locate(int field, const Value& value) {
  if (field < 0 || field >= static_cast<int>(fields_.size())) throw EDatabaseError("Locate: no such field");
  const ColumnMeta& c = table_->columns[static_cast<size_t>(field)];
  if (table_->temporary && !table_->indexedForLocate[static_cast<size_t>(field)]) {
    // An index makes every later Locate on the field a seek, not a scan.
    conn_->Run({{"CREATE INDEX ON " + table_->from + " (" + c.ident + ", seq)", {}, false},
                {"ANALYZE " + table_->from, {}, false}},
               conn_->InTxn(), true);
    table_->indexedForLocate[static_cast<size_t>(field)] = 1;
  }
  const std::string cond =
      c.ident + (IsNullValue(value) ? std::string(" IS NULL") : " = \x01" + std::to_string(field) + "\x02");
  return SeekWhere(cond, {value});
}

// ---------------------------------------------------------------------------
// Locks and writes

void PgCursor::CheckWritable() const {
  if (readOnly_)
    throw EDatabaseError(query_ ? "Cannot modify a read-only dataset (a query's result)"
                                : "Cannot modify table " + name_ + ": " + conn_->Where() + " is open read-only (mode=ro)");
}

std::string PgCursor::RowSql(int pos, std::vector<std::optional<std::string>>& params) const {
  if (table_->primaryKey.empty()) return "ctid = " + Param(params, ids_[static_cast<size_t>(pos)], "tid");
  std::string s;
  for (size_t i = 0; i < table_->primaryKey.size(); ++i) {
    const ColumnMeta& c = table_->columns[static_cast<size_t>(table_->primaryKey[i])];
    s += (i ? " AND " : "") + c.ident + " = " +
         Param(params, ParamOf(page_[static_cast<size_t>(pos) * ncols_ + static_cast<size_t>(table_->primaryKey[i])], c, name_),
               c.castType);
  }
  return s;
}

std::string PgCursor::RowId(int pos) const {
  if (table_->primaryKey.empty()) return ids_[static_cast<size_t>(pos)];
  std::string id;
  for (int k : table_->primaryKey) {
    const Value& v = page_[static_cast<size_t>(pos) * ncols_ + static_cast<size_t>(k)];
    id += ValueForMessage(v) + '\x1f';
  }
  return id;
}

Command PgCursor::RelockCommand() const {
  // The row in edit mode is the current one: the cursor does not move while
  // it is edited.
  Command c;
  c.sql = "SELECT 1 FROM " + table_->from + " WHERE " + RowSql(pos_, c.params) + " FOR UPDATE NOWAIT";
  return c;
}

void PgCursor::Refused(const PgError& e, const std::string& what) {
  if (e.SqlState() == "55P03")
    throw EDatabaseError("Record locked by another user. Table: " + name_ + ", key: " + DescribeKey(), e.ErrorCode());
  throw EDatabaseError(what + ": " + e.what(), e.ErrorCode());
}

void PgCursor::LockRows(int count) {
  std::vector<Result> r;
  if (count > 1) {
    KeyOf(Row(pos_), ids_[static_cast<size_t>(pos_)], scratchKey_);
    Command c;
    c.sql = "SELECT " + selectList_ + " FROM " + table_->from + " WHERE " + RangeSql(c.params) + " AND " +
            KeySql(Op::From, scratchKey_.data(), c.params);
    if (tidOrder_ && keys_.size() == 1)   // the rows ahead in a window of blocks, as ReadPage reads them
      c.sql += " AND " + keys_[0].expr + " < " +
               Param(c.params, TidText((TidNumber(ids_[static_cast<size_t>(pos_)]) >> 16) + tidWindow_), "tid");
    c.sql += " ORDER BY " + OrderSql(false) + " LIMIT " + std::to_string(count) + " FOR UPDATE NOWAIT";
    try {
      r = conn_->Run({std::move(c)}, true, true);
    } catch (const PgError& e) {
      if (e.SqlState() != "55P03") Refused(e, "Cannot lock the record. Table: " + name_ + ", key: " + DescribeKey());
      count = 1;   // another user holds one of the rows ahead: this row alone
    }
  }
  if (count == 1) {
    Command c;
    c.sql = "SELECT " + selectList_ + " FROM " + table_->from + " WHERE " + RowSql(pos_, c.params) + " FOR UPDATE NOWAIT";
    try {
      r = conn_->RunEditLock(std::move(c));
    } catch (const PgError& e) {
      Refused(e, "Cannot lock the record. Table: " + name_ + ", key: " + DescribeKey());
    }
  }
  std::vector<Value> rows;
  std::vector<std::string> ids;
  ReadRows(r[0].get(), rows, ids);
  const std::string mine = RowId(pos_);
  const int n = PQntuples(r[0].get());
  if (conn_->TxnGeneration() != aheadGen_) ahead_.clear();
  aheadGen_ = conn_->TxnGeneration();
  bool found = false;
  // Bring the page up to date from what the lock read: those rows cannot
  // change until the commit.
  std::unordered_map<std::string, int> inPage;
  for (int p = pos_; p < len_; ++p) inPage[RowId(p)] = p;
  for (int i = 0; i < n; ++i) {
    std::vector<Value> row(rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * ncols_),
                           rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i + 1) * ncols_));
    std::string id;
    if (table_->primaryKey.empty()) {
      id = ids[static_cast<size_t>(i)];
    } else {
      for (int k : table_->primaryKey) id += ValueForMessage(row[static_cast<size_t>(k)]) + '\x1f';
    }
    ahead_.insert(id);
    auto at = inPage.find(id);
    if (at != inPage.end()) {
      std::copy(row.begin(), row.end(), page_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(at->second) * ncols_));
      ids_[static_cast<size_t>(at->second)] = ids[static_cast<size_t>(i)];
    }
    found = found || id == mine;
  }
  if (!found) throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
}

void PgCursor::Lock() {
  CheckWritable();
  if (pos_ < 0) throw EDatabaseError("Cannot edit: " + Describe() + " has no current record");
  if (locked_) return;
  // A standby takes no row locks; a preview writes nothing and needs none.
  if (conn_->OnStandby() && rtl::DryRun()) return;
  conn_->BeginWrite();
  const bool lockedAhead =
      conn_->InTxn() && (PageLocked() || (aheadGen_ == conn_->TxnGeneration() && ahead_.count(RowId(pos_))));
  if (!lockedAhead) {
    // A pass going row after row in this cursor's order locks the rows ahead
    // with this one; a lone edit locks its row alone.
    const bool sequential = (lastLockSeq_ == pageSeq_ && lastLockPos_ == pos_ - 1) || (pos_ == 0 && continuation_);
    LockRows(sequential && !query_ ? kAhead : 1);
  }
  lastLockSeq_ = pageSeq_;
  lastLockPos_ = pos_;
  locked_ = true;
  lockLost_ = false;
  conn_->EditStarted(this);
}

void PgCursor::Unlock() {
  if (!locked_) return;
  locked_ = false;
  conn_->ReleaseEdit(this);
}

void PgCursor::Update(const std::vector<int>& fields, const Value* values) {
  CheckWritable();
  if (!StartUpdate(fields)) return;
  // What the columns cannot hold is refused before anything is sent.
  std::vector<std::optional<std::string>> params;
  bool deferrable = table_->plainTable && !table_->primaryKey.empty();
  for (int f : fields) {
    const ColumnMeta& c = table_->columns[static_cast<size_t>(f)];
    try {
      params.push_back(ParamOf(values[f], c, name_));
    } catch (const EDatabaseError& e) {
      throw EDatabaseError(std::string(e.what()) + " (key: " + DescribeKey() + ")", e.ErrorCode());
    }
    if (!c.plain || c.indexed || (c.notNull && !params.back())) deferrable = false;
    if (const auto* s = std::get_if<std::string>(&values[f]); s && !ValidUtf8(*s)) deferrable = false;
  }
  conn_->BeginWrite();   // a due group commits here; this row's lock is taken again
  if (lockLost_ || !conn_->InTxn()) {
    LockRows(1);
    lockLost_ = false;
  }
  if (deferrable) {
    std::vector<std::optional<std::string>> identity;
    identity.reserve(table_->primaryKey.size());
    for (int k : table_->primaryKey)
      identity.push_back(ParamOf(page_[static_cast<size_t>(pos_) * ncols_ + static_cast<size_t>(k)],
                                 table_->columns[static_cast<size_t>(k)], name_));
    // The address of the row's version that its lock read saw; the key
    // still decides which row is written (BatchCommand).
    const std::string& address = ids_[static_cast<size_t>(pos_)];
    conn_->Defer(table_, fields, address.empty() ? std::nullopt : std::optional<std::string>(address), std::move(identity),
                 std::move(params));
  } else {
    Command c;
    std::string sets;
    for (size_t i = 0; i < fields.size(); ++i) {
      const ColumnMeta& col = table_->columns[static_cast<size_t>(fields[i])];
      sets += (i ? ", " : "") + col.ident + " = " + Param(c.params, params[i], col.castType);
    }
    c.sql = "UPDATE " + table_->from + " SET " + sets + " WHERE " + RowSql(pos_, c.params) +
            (table_->isView ? "" : " RETURNING ctid::text");
    std::vector<Result> r;
    try {
      r = conn_->Run({std::move(c)}, true, true);
    } catch (const PgError& e) {
      Refused(e, "Cannot post the record. Table: " + name_ + ", key: " + DescribeKey());
    }
    if (std::strtoll(PQcmdTuples(r[0].get()), nullptr, 10) != 1)
      throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
    if (!table_->isView && PQntuples(r[0].get()) == 1) {
      std::string now = PQgetvalue(r[0].get(), 0, 0);
      if (tidOrder_ && TidNumber(now) > TidNumber(ids_[static_cast<size_t>(pos_)])) {
        if (keys_.size() == 1) moved_.push(TidNumber(now));
        else movedInIndex_.insert(TidNumber(now));
      }
      ids_[static_cast<size_t>(pos_)] = std::move(now);
    }
  }
  Value* row = &page_[static_cast<size_t>(pos_) * ncols_];
  for (int f : fields) row[f] = values[f];
  conn_->Group().Posted([&] { return name_ + " (" + DescribeKey() + ")"; });
  locked_ = false;
  conn_->EditEnded(this);   // the lock stays until the commit
  // The row's key may have changed: the ahead set names rows by their key.
  if (!PageLocked()) ahead_.insert(RowId(pos_));
}

void PgCursor::Insert(const std::vector<int>& fields, const Value* values) {
  CheckWritable();
  std::vector<char> given(ncols_, 0);
  for (int f : fields) given[static_cast<size_t>(f)] = 1;
  for (size_t i = 0; i < ncols_; ++i) {
    const ColumnMeta& c = table_->columns[i];
    if (c.notNull && !c.hasDefault && (!given[i] || IsNullValue(values[i])))
      throw EDatabaseError("Cannot insert the record into table " + name_ + ": field " + c.name + " must have a value");
  }
  conn_->BeginWrite();
  Command c;
  std::string cols, marks;
  for (int f : fields) {
    const ColumnMeta& col = table_->columns[static_cast<size_t>(f)];
    cols += (cols.empty() ? "" : ", ") + col.ident;
    marks += (marks.empty() ? "" : ", ") + Param(c.params, ParamOf(values[f], col, name_), col.castType);
  }
  // A key that exists already comes back as no row, which does not end the
  // transaction; what else could fail runs in a savepoint.
  std::string returning = selectList_;
  c.sql = "INSERT INTO " + table_->from + (cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")") +
          (table_->plainTable ? " ON CONFLICT DO NOTHING" : "") + " RETURNING " + returning;
  std::vector<Result> r;
  try {
    r = conn_->Run({std::move(c)}, true, !table_->plainTable);
  } catch (const PgError& e) {
    throw EDatabaseError("Cannot insert the record into table " + name_ + ": " + e.what(), e.ErrorCode());
  }
  if (PQntuples(r[0].get()) != 1) {
    throw EDatabaseError("Cannot insert the record into table " + name_ + ": a record with key " + KeyText(values) +
                         " exists already");
  }
  ReadRows(r[0].get(), spare_, spareIds_);
  ShowOnlyRow();
  ++pageSeq_;
  conn_->Group().Posted([&] { return NewRecordText(); });
}

void PgCursor::Delete() {
  CheckWritable();
  if (pos_ < 0) throw EDatabaseError("Cannot delete: " + Describe() + " has no current record");
  conn_->BeginWrite();
  if (!locked_ || lockLost_ || !conn_->InTxn()) LockRows(1);
  Command c;
  c.sql = "DELETE FROM " + table_->from + " WHERE " + RowSql(pos_, c.params);
  try {
    conn_->Run({std::move(c)}, true, true);
  } catch (const PgError& e) {
    Refused(e, "Cannot delete the record. Table: " + name_ + ", key: " + DescribeKey());
  }
  conn_->Group().Posted([&] { return name_ + " (deleted: " + DescribeKey() + ")"; });
  if (locked_) {
    locked_ = false;
    conn_->EditEnded(this);
  }
  MoveOffDeleted();
}

}  // namespace db::postgres
