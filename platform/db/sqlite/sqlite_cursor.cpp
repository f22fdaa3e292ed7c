// The SQLite engine's cursor: the statements of keyset paging
// (keyset_cursor.h) over a table in the order of its primary key or a chosen
// index, restriction to a key range, seeks, the record lock of an edit, and
// writes through cached statements (see sqlite_engine.h). Reads of rows by
// key or rowid lay the table's deferred posts over what they read; every
// other statement that reads the table or writes it other than into the
// batch first lets the connection apply them (Sync). A walk that reads a
// column ahead (sqlite_engine.h) reads its pages from the order's index
// alone, with the column from the table's array and the other columns
// marked unread until asked for (Get).
//
// Order keys are the index's columns followed by the rowid, so that every
// row has a distinct position (no rowid where the index's columns already
// tell every row apart, see OpenTable). "After the last row read" is the row value
// comparison (k1, ..., rowid) > (v1, ..., vn) when no v is NULL; with NULLs
// (which sort first) it is spelled out term by term.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

#include "platform/db/sqlite/sqlite_engine.h"
#include "platform/db/sqlite/testing.h"

namespace db::sqlite {
namespace {

int pageRowsOverride = 0;
constexpr int kDefaultPageRows = 256;

enum Kind : uint64_t { kPage = 0, kCount = 1, kKeys = 2 };   // kKeys: a page of the order's keys and rowids

}  // namespace

namespace testing {
void SetPageRows(int rows) { pageRowsOverride = rows; }
}  // namespace testing

SqliteCursor::SqliteCursor(std::shared_ptr<SqliteConnection> conn, std::shared_ptr<TableState> table,
                           std::string name, std::vector<engine::FieldDef> fields, std::vector<OrderKey> keys,
                           bool readOnly, bool query, bool exclusive)
    : KeysetCursor(std::move(name), query, fields.size(), pageRowsOverride > 0 ? pageRowsOverride : kDefaultPageRows),
      conn_(std::move(conn)),
      table_(std::move(table)),
      keys_(std::move(keys)),
      readOnly_(readOnly),
      exclusive_(exclusive) {
  fields_ = std::move(fields);
  selectList_ = table_->info.rowidName;
  for (const auto& c : table_->columnSql) selectList_ += ", " + c;
  std::vector<int> keyColumns, orderFields;
  for (const auto& k : keys_) {
    keyColumns.push_back(k.field);
    if (k.field >= 0) orderFields.push_back(k.field);
  }
  SetOrderKeys(std::move(keyColumns), std::move(orderFields));
  if (!query_) keyFields_ = table_->info.primaryKey;
  // Read-ahead needs an order by a table's index that holds the primary key
  // (a page then reads the index alone, and a record's lock and messages
  // need nothing else); in rowid order the walk is in storage order already.
  keysSelect_ = table_->info.rowidName;
  bool byIndex = !query_ && !table_->temporary && !keyFields_.empty() && !table_->writeBehind.empty();
  for (const auto& k : keys_) {
    if (k.field < 0) continue;
    byIndex = byIndex && k.field != table_->info.rowidColumn;
    keysSelect_ += ", " + table_->columnSql[static_cast<size_t>(k.field)];
    keysRead_.push_back(k.field);
  }
  aheadEligible_ = byIndex && std::all_of(keyFields_.begin(), keyFields_.end(), [&](int f) {
                     return std::find(keysRead_.begin(), keysRead_.end(), f) != keysRead_.end();
                   });
}

SqliteCursor::~SqliteCursor() {
  try {
    if (locked_) conn_->Group().EditCancelled(lockedId_);
  } catch (...) {
  }
  statements_.clear();
  seeks_.clear();
  if (table_->temporary) {
    table_->selectByRowid.reset();
    conn_->EndHeldRead();   // invariant (7): the drop is a write of its own
    if (conn_->Db() && !conn_->Closed())
      sqlite3_exec(conn_->Db(), ("DROP TABLE IF EXISTS " + table_->from).c_str(), nullptr, nullptr, nullptr);
  } else {
    conn_->ReleaseTable(*table_, exclusive_);
  }
}

// ---------------------------------------------------------------------------
// SQL for pages, counts and seeks

std::string SqliteCursor::RangeSql(std::vector<BindRef>& binds) const {
  if (rangeCount_ == 0) return "1";
  std::string s;
  for (int i = 0; i < rangeCount_; ++i) {
    if (i) s += " AND ";
    s += keys_[i].expr;
    if (IsNullValue(rangeValues_[i])) {
      s += " IS NULL";
    } else {
      s += " = ?";
      binds.push_back({true, i});
    }
  }
  return s;
}

std::string SqliteCursor::KeySql(Op op, const Value* key, std::vector<BindRef>& binds) const {
  const int r = rangeCount_;
  const int n = static_cast<int>(keys_.size());
  bool nulls = false, nullable = false;
  for (int i = r; i < n; ++i) {
    nulls = nulls || IsNullValue(key[i]);
    nullable = nullable || !keys_[i].notNull;
  }
  const bool forward = op == Op::After || op == Op::From;
  // The row value comparison is exact when no NULL can be on either side that
  // matters: going forward, NULLs sort before any value we compare with.
  if ((forward && !nulls) || (!forward && !nullable)) {
    const char* cmp = op == Op::After ? " > " : op == Op::From ? " >= " : " < ";
    std::string lhs, rhs;
    for (int i = r; i < n; ++i) {
      lhs += (i > r ? ", " : "") + keys_[i].expr;
      rhs += i > r ? ", ?" : "?";
      binds.push_back({false, i});
    }
    if (n - r == 1) return lhs + cmp + rhs;
    return "(" + lhs + ")" + cmp + "(" + rhs + ")";
  }
  std::string terms;
  for (int i = r; i < n; ++i) {
    std::string term;
    std::vector<BindRef> termBinds;
    for (int j = r; j < i; ++j) {
      term += keys_[j].expr + " IS ? AND ";
      termBinds.push_back({false, j});
    }
    const bool last = i == n - 1;
    if (forward) {
      if (IsNullValue(key[i])) {
        if (last && op == Op::From) term += "1";
        else term += keys_[i].expr + " IS NOT NULL";
      } else {
        term += keys_[i].expr + (last && op == Op::From ? " >= ?" : " > ?");
        termBinds.push_back({false, i});
      }
    } else {
      if (IsNullValue(key[i])) continue;   // nothing sorts before NULL
      term += "(" + keys_[i].expr + " < ? OR " + keys_[i].expr + " IS NULL)";
      termBinds.push_back({false, i});
    }
    terms += (terms.empty() ? "(" : " OR (") + term + ")";
    binds.insert(binds.end(), termBinds.begin(), termBinds.end());
  }
  return terms.empty() ? "0" : "(" + terms + ")";
}

std::string SqliteCursor::OrderSql(bool descending) const {
  std::string s;
  for (size_t i = 0; i < keys_.size(); ++i) {
    s += (i ? ", " : "") + keys_[i].expr;
    if (descending) s += " DESC";
  }
  return s;
}

SqliteCursor::Prepared& SqliteCursor::Statement(int kind, Op op, const Value* key) {
  const int n = static_cast<int>(keys_.size());
  uint64_t keyMask = 0, rangeMask = 0;
  const bool keyed = op == Op::After || op == Op::From || op == Op::Before;
  if (keyed)
    for (int i = rangeCount_; i < n; ++i)
      if (IsNullValue(key[i])) keyMask |= uint64_t{1} << std::min(i, 31);
  for (int i = 0; i < rangeCount_; ++i)
    if (IsNullValue(rangeValues_[i])) rangeMask |= uint64_t{1} << std::min(i, 19);
  const bool cacheable = n <= 31 && rangeCount_ <= 19;
  const uint64_t cacheKey = static_cast<uint64_t>(kind) | static_cast<uint64_t>(op) << 3 |
                            static_cast<uint64_t>(rangeCount_) << 6 | rangeMask << 12 | keyMask << 32;
  if (cacheable) {
    auto it = statements_.find(cacheKey);
    if (it != statements_.end()) return it->second;
  }
  Prepared p;
  std::string sql = kind == kCount  ? "SELECT count(*) FROM " + table_->from
                    : kind == kKeys ? "SELECT " + keysSelect_ + " FROM " + table_->from
                                    : "SELECT " + selectList_ + " FROM " + table_->from;
  sql += " WHERE " + RangeSql(p.binds);
  if (keyed) sql += " AND " + KeySql(op, key, p.binds);
  if (kind != kCount) {
    sql += " ORDER BY " + OrderSql(op == Op::Before || op == Op::Last);
    sql += " LIMIT ?";   // bound by Fetch: pages grow after a seek
  }
  p.stmt = Prepare(conn_->Db(), sql, "Cannot read " + Describe());
  if (!cacheable) {
    oneOff_ = std::move(p);
    return oneOff_;
  }
  return statements_.emplace(cacheKey, std::move(p)).first->second;
}

void SqliteCursor::BindAll(Prepared& p, const Value* key) const {
  int i = 1;
  for (const BindRef& b : p.binds) Bind(p.stmt.get(), i++, b.range ? rangeValues_[b.index] : key[b.index]);
}

// ---------------------------------------------------------------------------
// Pages

void SqliteCursor::ReadRow(sqlite3_stmt* s, Value* row, int64_t& rowid) const {
  rowid = sqlite3_column_int64(s, 0);
  for (size_t c = 0; c < ncols_; ++c) ReadColumn(s, static_cast<int>(c) + 1, row[c]);
}

void SqliteCursor::BindPage(Prepared& p, const Value* key, int limit, std::vector<Value>& rows,
                            std::vector<int64_t>& ids) const {
  BindAll(p, key);
  sqlite3_bind_int(p.stmt.get(), static_cast<int>(p.binds.size()) + 1, limit);
  // The buffers only grow: values keep their memory from page to page.
  const size_t most = static_cast<size_t>(limit);
  if (rows.size() < most * ncols_) rows.resize(most * ncols_);
  if (ids.size() < most) ids.resize(most);
}

int SqliteCursor::ReadPage(Op op, const Value* key, int limit, bool onward, std::vector<Value>& rows,
                           std::vector<int64_t>& ids) {
  // The walk: from First() on by Next(), each page after the one shown.
  const bool walking = op == Op::After && onward;
  walkRows_ = walking ? walkRows_ + len_ : 0;
  if (!walking) walkDescents_ = 0;
  if (!table_->temporary) conn_->HoldRead();
  if (UseReadAhead(op, limit)) return ReadPageAhead(op, key, limit, rows, ids);
  Prepared& p = Statement(kPage, op, key);
  sqlite3_stmt* s = p.stmt.get();
  ResetGuard guard(s);
  BindPage(p, key, limit, rows, ids);
  int n = 0, rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ReadRow(s, &rows[static_cast<size_t>(n) * ncols_], ids[static_cast<size_t>(n)]);
    ++n;
  }
  if (rc != SQLITE_DONE) Fail(conn_->Db(), rc, "Cannot read " + Describe());
  if (n == 0) return 0;
  if (walking && aheadEligible_) {
    // How often the walk goes back in storage order: a table stored in key
    // order is read in storage order already, and reads nothing ahead.
    int64_t prior = len_ > 0 ? ids_[static_cast<size_t>(len_ - 1)] : INT64_MIN;
    for (int r = 0; r < n; ++r) {
      walkDescents_ += ids[static_cast<size_t>(r)] < prior;
      prior = ids[static_cast<size_t>(r)];
    }
  }
  if (table_->HasPending()) {
    // A pass reads ahead of its posts: most pages lie outside the batch's
    // rowids and need no look-up per row.
    for (int r = 0; r < n; ++r)
      if (table_->MayBePending(ids[static_cast<size_t>(r)]))
        table_->Overlay(ids[static_cast<size_t>(r)], &rows[static_cast<size_t>(r) * ncols_]);
  }
  pageGen_ = conn_->ReadGeneration();
  pageStamp_ = table_->stamp;
  return n;
}

bool SqliteCursor::UseReadAhead(Op op, int limit) {
  if (!aheadEligible_ || aheadColumn_ < 0 || rangeCount_ != 0 || !conn_->InWriteTxn()) return false;
  if (op != Op::None && op != Op::After && op != Op::From) return false;   // ascending pages only
  TableState& t = *table_;
  if (t.ahead) return t.ahead->Column() == aheadColumn_ && conn_->ReadAheadCurrent(t);
  if (aheadRefused_) return false;
  // Started once the walk has come far enough that one scan of the table
  // costs little beside what it has cost so far: a row found through the
  // index costs about as much as 256 rows of a scan.
  if (walkRows_ < 2 * static_cast<int64_t>(limit)) return false;
  // Stored in key order (or nearly): look-ups in rowid order cost less than
  // a scan and an array (a tenth more CPU on such a table).
  if (walkDescents_ * 8 < walkRows_) return false;
  if (rowidSpan_ < 0) {
    Stmt q = Prepare(conn_->Db(),
                     "SELECT (SELECT max(" + t.info.rowidName + ") FROM " + t.from + ") - (SELECT min(" +
                         t.info.rowidName + ") FROM " + t.from + ") + 1",
                     "Cannot read " + Describe());
    const int rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot read " + Describe());
    rowidSpan_ = sqlite3_column_int64(q.get(), 0);
  }
  if (walkRows_ * 256 < rowidSpan_) return false;
  if (!conn_->StartReadAhead(table_, aheadColumn_)) {
    aheadRefused_ = true;
    return false;
  }
  return true;
}

int SqliteCursor::ReadPageAhead(Op op, const Value* key, int limit, std::vector<Value>& rows,
                                std::vector<int64_t>& ids) {
  TableState& t = *table_;
  const ReadAhead& a = *t.ahead;
  const int column = a.Column();
  if (lazy_.size() != ncols_ || lazyFor_ != column) {
    lazy_.assign(ncols_, 1);
    for (int f : keysRead_) lazy_[static_cast<size_t>(f)] = 0;
    lazy_[static_cast<size_t>(column)] = 0;
    lazyAny_ = std::find(lazy_.begin(), lazy_.end(), 1) != lazy_.end();
    lazyFor_ = column;
  }
  Prepared& p = Statement(kKeys, op, key);
  sqlite3_stmt* s = p.stmt.get();
  ResetGuard guard(s);
  BindPage(p, key, limit, rows, ids);
  if (lazyAny_) spareUnread_.assign(static_cast<size_t>(limit), 0);
  int n = 0, rc;
  // First the keys, asking for each row's slot as its rowid comes: rows in
  // key order are all over the array, and a page's worth of slots then
  // arrives while SQLite walks the index.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Value* row = &rows[static_cast<size_t>(n) * ncols_];
    const int64_t rowid = sqlite3_column_int64(s, 0);
    ids[static_cast<size_t>(n)] = rowid;
    if (a.Covers(rowid)) a.Prefetch(rowid);
    for (size_t k = 0; k < keysRead_.size(); ++k) ReadColumn(s, static_cast<int>(k) + 1, row[keysRead_[k]]);
    ++n;
  }
  if (rc != SQLITE_DONE) Fail(conn_->Db(), rc, "Cannot read " + Describe());
  for (int r = 0; r < n; ++r) {
    Value* row = &rows[static_cast<size_t>(r) * ncols_];
    const int64_t rowid = ids[static_cast<size_t>(r)];
    if (a.Covers(rowid) && ReadAhead::Decode(a.Slot(rowid), row[column]) == ReadAhead::Held::kValue) {
      // The slot holds the pending post, if any (invariant 5).
      if (lazyAny_) {
        for (size_t c = 0; c < ncols_; ++c)
          if (lazy_[c]) row[c] = std::monostate{};
        spareUnread_[static_cast<size_t>(r)] = 1;
      }
    } else {
      // A row the array does not hold (a text, a row written otherwise since
      // the scan): looked up, and read whole.
      sqlite3_stmt* look = t.selectByRowid.get();
      ResetGuard rowGuard(look);
      sqlite3_bind_int64(look, 1, rowid);
      const int rrc = sqlite3_step(look);
      if (rrc != SQLITE_ROW) Fail(conn_->Db(), rrc == SQLITE_DONE ? SQLITE_CORRUPT : rrc, "Cannot read " + Describe());
      int64_t same;
      ReadRow(look, row, same);
      t.Overlay(rowid, row);
    }
  }
  if (lazyAny_) spareUnread_.resize(static_cast<size_t>(n));
  if (n == 0) {
    spareUnread_.clear();
    return 0;
  }
  pageGen_ = conn_->TxnGeneration();
  pageStamp_ = t.stamp;
  return n;
}

void SqliteCursor::ReadUnread() {
  const size_t at = static_cast<size_t>(pos_);
  sqlite3_stmt* s = table_->selectByRowid.get();
  ResetGuard guard(s);
  sqlite3_bind_int64(s, 1, ids_[at]);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {   // gone since: what the page read is all there is
    unread_[at] = 0;
    return;
  }
  if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot read " + Describe());
  Value* row = Row(pos_);
  if (conn_->InWriteTxn() && pageGen_ == conn_->TxnGeneration()) {
    // Nobody else can have written since the page was read.
    for (size_t c = 0; c < ncols_; ++c)
      if (lazy_[c]) ReadColumn(s, static_cast<int>(c) + 1, row[c]);
  } else {
    // Read in an earlier transaction: the whole row as it is now, as Lock
    // would read it, so that its values are of one moment.
    int64_t rowid;
    ReadRow(s, row, rowid);
  }
  table_->Overlay(ids_[at], row);
  unread_[at] = 0;
}

int64_t SqliteCursor::Count() {
  if (rangeNone_) return 0;
  Prepared& p = Statement(kCount, Op::None, nullptr);
  ResetGuard guard(p.stmt.get());
  BindAll(p, nullptr);
  int rc = sqlite3_step(p.stmt.get());
  if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot count the rows of " + Describe());
  return sqlite3_column_int64(p.stmt.get(), 0);
}

int64_t SqliteCursor::RecNo() {
  if (pos_ < 0) return 0;
  if (recNo_) return recNo_;
  if (query_ && rangeCount_ == 0) return recNo_ = ids_[static_cast<size_t>(pos_)];   // the sequence column
  KeyOf(Row(pos_), ids_[static_cast<size_t>(pos_)], scratchKey_);
  Prepared& p = Statement(kCount, Op::Before, scratchKey_.data());
  ResetGuard guard(p.stmt.get());
  BindAll(p, scratchKey_.data());
  int rc = sqlite3_step(p.stmt.get());
  if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot count the rows of " + Describe());
  return recNo_ = sqlite3_column_int64(p.stmt.get(), 0) + 1;
}

bool SqliteCursor::SeekWhere(const std::string& condition, const std::vector<Value>& values, bool keysOnly) {
  if (rangeNone_) return false;
  if (!keysOnly) conn_->Sync();
  if (!table_->temporary) conn_->HoldRead();
  std::string cacheKey = condition + '\x1f' + std::to_string(rangeCount_);
  for (int i = 0; i < rangeCount_; ++i) cacheKey += IsNullValue(rangeValues_[i]) ? 'N' : 'v';
  auto it = seeks_.find(cacheKey);
  if (it == seeks_.end()) {
    Prepared p;
    std::string sql = "SELECT " + selectList_ + " FROM " + table_->from + " WHERE " + RangeSql(p.binds) + " AND " +
                      condition + " ORDER BY " + OrderSql(false) + " LIMIT 1";
    p.stmt = Prepare(conn_->Db(), sql, "Cannot search " + Describe());
    it = seeks_.emplace(cacheKey, std::move(p)).first;
  }
  Prepared& p = it->second;
  sqlite3_stmt* s = p.stmt.get();
  ResetGuard guard(s);
  BindAll(p, nullptr);
  int i = static_cast<int>(p.binds.size()) + 1;
  for (const Value& v : values)
    if (!IsNullValue(v)) Bind(s, i++, v);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot search " + Describe());
  if (spare_.size() < ncols_) spare_.resize(ncols_);
  if (spareIds_.empty()) spareIds_.resize(1);
  ReadRow(s, spare_.data(), spareIds_[0]);
  return ShowFound(false);   // false: gone between the two reads
}

bool SqliteCursor::SeekKey(const std::vector<Value>& leading) {
  std::string cond;
  for (size_t i = 0; i < leading.size(); ++i) {
    if (i) cond += " AND ";
    cond += keys_[i].expr + (IsNullValue(leading[i]) ? " IS NULL" : " = ?");
  }
  return SeekWhere(cond, leading, true);
}

bool SqliteCursor::Locate(int field, const Value& value) {
  if (field < 0 || field >= static_cast<int>(ncols_)) throw EDatabaseError("Locate: no such field");
  if (table_->temporary && !table_->indexed[field]) {
    // An index makes every later Locate on the field a seek, not a scan.
    conn_->EndHeldRead();   // invariant (7): the index is a write
    Exec(conn_->Db(),
         "CREATE INDEX " + Quote("temp") + "." + Quote(table_->info.name + "_i" + std::to_string(field)) + " ON " +
             Quote(table_->info.name) + " (" + table_->columnSql[field] + ")",
         "Cannot index the query's result");
    table_->indexed[field] = 1;
    statements_.clear();
    seeks_.clear();
  }
  std::string cond = table_->columnSql[field] + (IsNullValue(value) ? " IS NULL" : " = ?");
  return SeekWhere(cond, {value}, false);
}

// ---------------------------------------------------------------------------
// Locks and writes

void SqliteCursor::CheckWritable() const {
  if (readOnly_)
    throw EDatabaseError(query_ ? "Cannot modify a read-only dataset (a query's result)"
                                : "Cannot modify table " + name_ + ": database " + conn_->Path() +
                                      " is open read-only (mode=ro)",
                         SQLITE_READONLY);
}

LockId SqliteCursor::CurrentLockId() const {
  const Value* row = Row(pos_);
  if (keyFields_.empty()) return RecordLockId(table_->lockSeed, row, ncols_);
  return RecordLockId(table_->lockSeed, row, keyFields_.data(), keyFields_.size());
}

void SqliteCursor::TakeLock() {
  const LockId id = CurrentLockId();
  if (!conn_->LockRecord(table_->lockSeed, id))
    throw EDatabaseError("Record locked by another user. Table: " + name_ + ", key: " + DescribeKey(), SQLITE_BUSY);
  locked_ = true;
  lockedId_ = id;
}

void SqliteCursor::Lock() {
  CheckWritable();
  if (pos_ < 0) throw EDatabaseError("Cannot edit: " + Describe() + " has no current record");
  if (locked_) return;
  TakeLock();
  // The page is current when it was read inside our write transaction (no one
  // else can have committed since) and no other cursor of ours wrote the
  // table after; otherwise read the row again now that we hold its lock, in
  // a snapshot taken after the lock: another session may have committed the
  // row after a held read transaction began and before we got its lock (a
  // page read in the held one is current still when no one committed since:
  // RenewHeldRead). The post's write then takes that snapshot over when it
  // still can (invariant 8), so the row read is the row it writes.
  if (!(conn_->InWriteTxn() && pageGen_ == conn_->TxnGeneration() && pageStamp_ == table_->stamp)) {
    try {
      if (pageStamp_ != table_->stamp) conn_->EndHeldRead();
      if (pageStamp_ != table_->stamp || !conn_->RenewHeldRead(pageGen_)) RereadCurrent();
    } catch (...) {
      Unlock();
      throw;
    }
  }
  lockGen_ = conn_->ReadGeneration();
  lockStamp_ = table_->stamp;
}

void SqliteCursor::RereadCurrent() {
  if (!table_->temporary) conn_->HoldRead();
  sqlite3_stmt* s = table_->selectByRowid.get();
  ResetGuard guard(s);
  sqlite3_bind_int64(s, 1, ids_[static_cast<size_t>(pos_)]);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE)
    throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
  if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot read " + Describe());
  int64_t rowid;
  ReadRow(s, Row(pos_), rowid);
  table_->Overlay(rowid, Row(pos_));
  if (!unread_.empty()) unread_[static_cast<size_t>(pos_)] = 0;
}

void SqliteCursor::Unlock() {
  if (!locked_) return;
  locked_ = false;
  conn_->Group().EditCancelled(lockedId_);
}

void SqliteCursor::WriteFailed(int rc, const std::string& what) {
  sqlite3* db = conn_->Db();
  std::string m = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + " (" + conn_->Path() + ")";
  m += conn_->CheckRolledBack();
  throw EDatabaseError(m, rc);
}

void SqliteCursor::SetMask(const std::vector<int>& fields) {
  mask_.assign((ncols_ + 63) / 64, 0);
  for (int f : fields) mask_[static_cast<size_t>(f) / 64] |= uint64_t{1} << (f % 64);
}

sqlite3_stmt* SqliteCursor::WriteStatement(bool insert) {
  auto& cache = insert ? table_->inserts : table_->updates;
  for (auto& c : cache)
    if (c.mask == mask_) return c.stmt.get();
  std::string sql;
  if (insert) {
    std::string cols, marks;
    for (size_t c = 0; c < ncols_; ++c)
      if (mask_[c / 64] >> (c % 64) & 1) {
        cols += (cols.empty() ? "" : ", ") + table_->columnSql[c];
        marks += marks.empty() ? "?" : ", ?";
      }
    sql = "INSERT INTO " + table_->from + (cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")");
  } else {
    std::string sets;
    for (size_t c = 0; c < ncols_; ++c)
      if (mask_[c / 64] >> (c % 64) & 1) sets += (sets.empty() ? "" : ", ") + table_->columnSql[c] + " = ?";
    sql = "UPDATE " + table_->from + " SET " + sets + " WHERE " + table_->info.rowidName + " = ?";
  }
  if (cache.size() >= 32) cache.erase(cache.begin());
  cache.push_back({mask_, Prepare(conn_->Db(), sql, "Cannot prepare writing to " + Describe())});
  return cache.back().stmt.get();
}

int SqliteCursor::BindMasked(sqlite3_stmt* s, const Value* values) const {
  int i = 1;
  for (size_t w = 0; w < mask_.size(); ++w) {
    uint64_t bits = mask_[w];
    while (bits) {
      const int c = static_cast<int>(w * 64) + std::countr_zero(bits);
      bits &= bits - 1;
      Bind(s, i++, values[c], fields_[static_cast<size_t>(c)].type);
    }
  }
  return i;
}

void SqliteCursor::RefuseNaN(const Value* values, bool insert) const {
  for (size_t w = 0; w < mask_.size(); ++w)
    for (uint64_t bits = mask_[w]; bits; bits &= bits - 1) {
      const size_t c = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (const double* d = std::get_if<double>(&values[c]); d && std::isnan(*d)) [[unlikely]]
        throw EDatabaseError((insert ? "Cannot insert the record into table " + name_
                                     : "Cannot post the record. Table: " + name_ + ", key: " + DescribeKey()) +
                                 ": field " + fields_[c].name + " would hold NaN (not a number), which " +
                                 conn_->Path() + " cannot store (it would read back as NULL); nothing was written",
                             SQLITE_MISMATCH);
    }
}

namespace {

// Whether binding `next` in place of `stored` (a value as read, or as a
// deferred post holds it) would leave the column's stored value as it is.
// Numbers and NULL only, and only where the bound value is stored as it was
// read (a whole REAL may be kept as an INTEGER by the column's affinity, a
// text may be a BLOB): anything else counts as a change.
bool LeavesAsStored(const Value& stored, const Value& next) {
  switch (KindOf(next)) {
    case ValueKind::kNull: return KindOf(stored) == ValueKind::kNull;
    case ValueKind::kInteger:
      return KindOf(stored) == ValueKind::kInteger && std::get<int64_t>(stored) == std::get<int64_t>(next);
    case ValueKind::kFloat:
      return KindOf(stored) == ValueKind::kFloat &&
             std::bit_cast<uint64_t>(std::get<double>(stored)) == std::bit_cast<uint64_t>(std::get<double>(next));
    case ValueKind::kCurrency:
      if (KindOf(stored) == ValueKind::kCurrency) return std::get<rtl::Currency>(stored) == std::get<rtl::Currency>(next);
      // Bound as its double (Bind).
      return KindOf(stored) == ValueKind::kFloat && std::bit_cast<uint64_t>(std::get<double>(stored)) ==
                                                        std::bit_cast<uint64_t>(std::get<rtl::Currency>(next).ToDouble());
    case ValueKind::kText: return false;
  }
  return false;
}

}  // namespace

bool SqliteCursor::LeavesRowAsStored(const Value* values) const {
  const Value* row = Row(pos_);
  for (size_t w = 0; w < mask_.size(); ++w)
    for (uint64_t bits = mask_[w]; bits; bits &= bits - 1) {
      const size_t c = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (!LeavesAsStored(row[c], values[c])) return false;
    }
  return true;
}

bool SqliteCursor::MayDefer(const Value* values) const {
  if (table_->writeBehind.empty()) return false;
  // The row was found by this edit's lock in this transaction, and no write of
  // ours to the table came between: it is there for the batch.
  if (lockGen_ != conn_->TxnGeneration() || lockStamp_ != table_->stamp) return false;
  for (size_t w = 0; w < mask_.size(); ++w) {
    uint64_t bits = mask_[w];
    while (bits) {
      const size_t c = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (!table_->writeBehind[c]) return false;
      if (fields_[c].required && IsNullValue(values[c])) return false;
    }
  }
  return true;
}

void SqliteCursor::Update(const std::vector<int>& fields, const Value* values) {
  CheckWritable();
  if (!StartUpdate(fields)) return;
  if (!unread_.empty() && unread_[static_cast<size_t>(pos_)] &&
      std::any_of(fields.begin(), fields.end(), [&](int f) { return lazy_[static_cast<size_t>(f)]; }))
    ReadUnread();   // the post compares with what the row holds
  SetMask(fields);
  RefuseNaN(values, false);
  conn_->BeginWrite();
  if (MayDefer(values)) {
    // A walk that posts one column of numbers is the one that may read it
    // ahead (an array holds numbers: read_ahead.h).
    if (fields.size() == 1) {
      const TFieldType kind = fields_[static_cast<size_t>(fields[0])].type;
      const bool number = kind == TFieldType::ftSmallint || kind == TFieldType::ftInteger ||
                          kind == TFieldType::ftWord || kind == TFieldType::ftBoolean || kind == TFieldType::ftFloat ||
                          kind == TFieldType::ftCurrency || kind == TFieldType::ftAutoInc;
      aheadColumn_ = number && (aheadColumn_ == -1 || aheadColumn_ == fields[0]) ? fields[0] : -2;
    }
    // A post that gives every column the value it holds has nothing to
    // write (a pass rounding prices that are round already): the batch need
    // not sweep its row. The row is as read under this edit's lock, with the
    // batch laid over it, so "holds" includes an earlier post not yet applied.
    if (!LeavesRowAsStored(values)) conn_->Defer(table_, mask_, ids_[static_cast<size_t>(pos_)], values);
  } else {
    conn_->Sync();
    sqlite3_stmt* s = WriteStatement(false);
    {
      ResetGuard guard(s);
      const int last = BindMasked(s, values);
      sqlite3_bind_int64(s, last, ids_[static_cast<size_t>(pos_)]);
      int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) WriteFailed(rc, "Cannot post the record. Table: " + name_ + ", key: " + DescribeKey());
    }
    SqliteConnection::Forget(*table_, ids_[static_cast<size_t>(pos_)]);
    if (sqlite3_changes(conn_->Db()) != 1)
      throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
  }
  Value* row = Row(pos_);
  for (int f : fields) row[f] = values[f];
  const bool fresh = pageStamp_ == table_->stamp;
  ++table_->stamp;
  if (fresh) pageStamp_ = table_->stamp;
  conn_->Group().Posted([&] { return name_ + " (" + DescribeKey() + ")"; });
  locked_ = false;
  conn_->Group().EditPosted(table_->lockSeed, lockedId_);
}

void SqliteCursor::Insert(const std::vector<int>& fields, const Value* values) {
  CheckWritable();
  SetMask(fields);
  RefuseNaN(values, true);
  conn_->BeginWrite();
  conn_->Sync();
  sqlite3_stmt* s = WriteStatement(true);
  {
    ResetGuard guard(s);
    BindMasked(s, values);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) WriteFailed(rc, "Cannot insert the record into table " + name_);
  }
  const int64_t rowid = sqlite3_last_insert_rowid(conn_->Db());
  SqliteConnection::Forget(*table_, rowid);
  ++table_->stamp;
  // Read the row back (defaults, the rowid) and make it the current row, a
  // page of its own: moving on pages from its key, and a load of rows one
  // Append after another reads nothing more.
  if (spare_.size() < ncols_) spare_.resize(ncols_);
  if (spareIds_.empty()) spareIds_.resize(1);
  {
    sqlite3_stmt* r = table_->selectByRowid.get();
    ResetGuard guard(r);
    sqlite3_bind_int64(r, 1, rowid);
    int rc = sqlite3_step(r);
    if (rc != SQLITE_ROW) Fail(conn_->Db(), rc, "Cannot read back the record inserted into table " + name_);
    ReadRow(r, spare_.data(), spareIds_[0]);
  }
  ShowOnlyRow();
  pageGen_ = conn_->TxnGeneration();
  pageStamp_ = table_->stamp;
  conn_->Group().Posted([&] { return NewRecordText(); });
}

void SqliteCursor::Delete() {
  CheckWritable();
  if (pos_ < 0) throw EDatabaseError("Cannot delete: " + Describe() + " has no current record");
  if (!locked_) TakeLock();   // first: making room for the lock may commit
  try {
    conn_->BeginWrite();
    conn_->Sync();
  } catch (...) {
    Unlock();
    throw;
  }
  sqlite3_stmt* s = table_->deleteByRowid.get();
  {
    ResetGuard guard(s);
    sqlite3_bind_int64(s, 1, ids_[static_cast<size_t>(pos_)]);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
      Unlock();
      WriteFailed(rc, "Cannot delete the record. Table: " + name_ + ", key: " + DescribeKey());
    }
  }
  SqliteConnection::Forget(*table_, ids_[static_cast<size_t>(pos_)]);
  ++table_->stamp;
  conn_->Group().Posted([&] { return name_ + " (deleted: " + DescribeKey() + ")"; });
  locked_ = false;
  conn_->Group().EditPosted(table_->lockSeed, lockedId_);
  MoveOffDeleted();
}

}  // namespace db::sqlite
