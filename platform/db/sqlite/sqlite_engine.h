// The SQLite engine: a Connection on one database file and the Cursor that
// walks its tables and query results (engine.h says what each promises).
//
// Cursors stream by keyset paging: a page of a few hundred rows is read at a
// time with "WHERE (order keys..., rowid) > (last row's) ORDER BY ... LIMIT n"
// through cached prepared statements, so memory stays flat, no SELECT stays
// pending while we write, and no long read transaction holds back
// checkpoints. A query's result is copied into a TEMP table with a sequence
// column (temp_store on file) when it opens, which makes it a stable snapshot
// that pages like a table and can be indexed for Locate.
//
// Writes go into one transaction per connection (BEGIN IMMEDIATE), committed
// by the rules of engine.h. Record locks are RecordLocks in PATH-lock.
//
// Write-behind. One UPDATE statement per post costs several times its share
// of a bulk UPDATE, so a post that cannot fail for what it holds is not run at
// once: it joins its table's batch (rowid and values, rowids ascending), and
// the batch is applied by one statement that sweeps the batch's rowid range,
//   UPDATE t SET c = velmor_pending(rowid, 0) ...
//    WHERE rowid BETWEEN ?1 AND ?2 AND velmor_is_pending(rowid),
// where the two functions read the batch being applied (a batch without
// gaps in its rowids needs no velmor_is_pending). A post is deferred
// only when
//   - the table has no triggers, CHECK constraints, generated columns or
//     foreign keys, no partial or expression index, is not STRICT, and none of
//     the written columns is in an index (WriteBehindColumns);
//   - no NULL goes into a NOT NULL column;
//   - the row was found, in the current write transaction, by the edit that
//     locked it, and nothing of ours wrote the table since (so the row is
//     there when the batch runs);
// otherwise it runs at once, as an UPDATE of its own, and a refusal raises
// at Post. Invariants: every statement of the connection that could see a
// batch's rows (any read of a table, any other write, a query, a commit)
// first applies every batch (SqliteConnection::Sync); a batch holds one set of
// columns and strictly ascending rowids with small gaps, and never outlives
// its transaction. A batch that fails to apply (an I/O error) is a failed
// commit: the transaction is rolled back and the lost posts are named, at
// once or by the next call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/sqlite/record_locks.h"
#include "platform/db/sqlite/schema.h"
#include "platform/db/sqlite/statement.h"

namespace db::sqlite {

class SqliteConnection;

// What the cursors of one connection share about one table.
struct TableState {
  TableInfo info;
  std::string from;            // quoted "schema"."table"
  std::vector<std::string> columnSql;   // quoted column names
  int64_t region = 0;
  uint64_t stamp = 1;          // changes with every write through this connection
  int openShared = 0, openExclusive = 0;
  bool temporary = false;
  struct CachedWrite {
    std::vector<uint64_t> mask;
    Stmt stmt;
  };
  std::vector<CachedWrite> updates, inserts;
  std::vector<CachedWrite> sweeps[2];   // batch statements: [1] for a batch without gaps
  // Write-behind: the columns whose posts may be deferred (empty: none), and
  // the batch of deferred posts.
  std::vector<char> writeBehind;
  struct Batch {
    std::vector<uint64_t> mask;    // the columns written
    std::vector<int> columns;      // the same, ascending
    std::vector<int64_t> rowids;   // strictly ascending
    std::vector<Value> values;     // columns.size() per row, in rowid order
    mutable size_t hint = 0;       // where the last lookup landed
    bool Empty() const { return rowids.empty(); }
    // The row's position in the batch, or -1.
    int64_t Find(int64_t rowid) const;
  } batch;
  Stmt selectByRowid, deleteByRowid;
  std::vector<char> indexed;   // temp tables: columns given an index for Locate
};

// Registers the "sqlite" scheme.
void RegisterEngine();

class SqliteConnection : public engine::Connection,
                         public std::enable_shared_from_this<SqliteConnection> {
 public:
  static std::shared_ptr<SqliteConnection> Open(const engine::Url& url);
  ~SqliteConnection() override;

  const std::string& UrlText() const override { return urlText_; }
  bool ReadOnly() const override { return readOnly_; }
  std::unique_ptr<engine::Cursor> OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                            bool exclusive) override;
  std::unique_ptr<engine::Cursor> OpenQuery(const std::string& sql) override;
  int SaveChanges() noexcept override;
  void Commit() override;
  // Moves come many per post: the clock is read at every 16th.
  void Tick() override {
    if (inTxn_ && (++ticks_ & 15) == 0 && Due()) Commit();
  }
  static constexpr int kMaxLockRuns = 256;
  void Idle() override;
  void CreateTable(const engine::TableDef& table) override;
  std::vector<std::string> TableNames() override;
  void Close() override;
  engine::JournalStore* Journal() override;

  // For cursors.
  sqlite3* Db() const { return db_; }
  const std::string& Path() const { return path_; }
  // Opens the write transaction when none is open (committing first when the
  // open one is due); throws when the database stays busy.
  void BeginWrite();
  bool InWriteTxn() const { return inTxn_; }
  uint64_t TxnGeneration() const { return txnGen_; }
  RecordLocks& Locks();
  // Bookkeeping of record locks: an edit started on a locked record; it ended
  // by a post (the lock waits for the commit) or without one (released unless
  // another edit or a pending post still needs it).
  void EditStarted(int64_t offset);
  void EditPosted(int64_t offset);
  void EditCancelled(int64_t offset);
  // A write joined the transaction; `describe` gives "Table (key)" for the
  // report of lost posts, called for the first few only.
  template <class Describe>
  void Posted(Describe&& describe) {
    if (pendingPosts_ < kLostSample) lostSample_.push_back(describe());
    ++pendingPosts_;
  }
  // Applies every deferred post before a statement that could see it; throws
  // EDatabaseError naming the lost posts when that fails (the transaction is
  // then rolled back).
  void Sync() {
    if (!batched_.empty()) [[unlikely]] ApplyBatches();
  }
  // Adds the post of `rowid` (columns in `mask`, values by column) to the
  // table's batch, applying batches first when it cannot join (see above).
  // Requires the write transaction.
  void Defer(const std::shared_ptr<TableState>& table, const std::vector<uint64_t>& mask, int64_t rowid,
             const Value* values);
  static constexpr size_t kMaxBatchRows = 4096;
  static constexpr int64_t kMaxRowidGap = 16;   // a sweep reads at most this many rows per post
  // After a failed statement: when SQLite rolled the whole transaction back,
  // the pending posts are lost; returns the text that says so ("" when not).
  std::string CheckRolledBack();
  // The state of a table, loaded on first use.
  std::shared_ptr<TableState> Table(const std::string& storedName);
  void ReleaseTable(TableState& t, bool exclusive);
  std::string NewTempName();
  bool Closed() const { return closed_; }

 protected:
  void RaiseFailure() override;

 private:
  SqliteConnection() = default;
  static constexpr int64_t kLostSample = 5;
  bool Due() const;
  // Commits; returns 0 or the error code, leaving the report in failure_.
  int DoCommit() noexcept;
  std::string LostPostsText() const;
  void ReleaseLocksAfterCommit() noexcept;
  // Applies the batches; on failure rolls back, leaves the report in failure_
  // and returns the error code.
  int FlushBatches() noexcept;
  int ApplyBatch(TableState& t, std::string& reason) noexcept;
  void ApplyBatches();
  void DropBatches() noexcept;
  static void IsPendingFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static void PendingFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

  sqlite3* db_ = nullptr;
  std::string urlText_, path_;
  bool readOnly_ = false;
  std::unique_ptr<RecordLocks> locks_;
  std::unique_ptr<engine::JournalStore> journal_;
  Stmt begin_, commit_, rollback_;
  bool inTxn_ = false;
  int64_t txnStartNs_ = 0;
  uint64_t txnGen_ = 0;
  int64_t pendingPosts_ = 0;
  // Posted records' locks form runs of adjacent bytes, which the kernel
  // keeps as one lock each; its lock list is linear, so many separate runs
  // make every lock slow. Too many runs make the transaction due.
  int64_t lastPostedOffset_ = -2;
  int lockRuns_ = 0;
  unsigned ticks_ = 0;
  std::vector<std::string> lostSample_;
  std::vector<int64_t> editing_;          // locks of records in edit mode now
  std::vector<int64_t> awaitingCommit_;   // locks of posted records
  std::string failure_;                   // a commit failure not yet raised
  int failureCode_ = 0;
  std::map<std::string, std::shared_ptr<TableState>> tables_;   // by lower-case name
  std::vector<std::shared_ptr<TableState>> batched_;   // tables whose batch is not empty
  const TableState::Batch* applying_ = nullptr;        // what the batch functions read
  int tempCounter_ = 0;
  bool closed_ = false;
};

// A cursor on a table (or a query's temp table).
class SqliteCursor : public engine::Cursor {
 public:
  struct OrderKey {
    int field;          // -1: the rowid
    std::string expr;   // SQL, with the index's collation
    bool notNull;
  };
  SqliteCursor(std::shared_ptr<SqliteConnection> conn, std::shared_ptr<TableState> table, std::string name,
               std::vector<engine::FieldDef> fields, std::vector<OrderKey> keys, bool readOnly, bool query,
               bool exclusive);
  ~SqliteCursor() override;

  engine::Connection& Owner() const override { return *conn_; }
  const std::string& Name() const override { return name_; }
  const std::vector<engine::FieldDef>& Fields() const override { return fields_; }
  const std::vector<int>& OrderFields() const override { return orderFields_; }
  const std::vector<int>& KeyFields() const override { return keyFields_; }
  bool ReadOnly() const override { return readOnly_; }

  void SetRange(const std::vector<Value>& leading, bool none) override;
  bool First() override;
  bool Last() override;
  bool Next() override;
  bool Prior() override;
  bool HasRow() const override { return pos_ >= 0; }
  int64_t RecNo() override;
  int64_t Count() override;
  bool FindKey(const std::vector<Value>& leading) override;
  bool Locate(int field, const Value& value) override;
  const Value& Get(int field) const override {
    return pos_ >= 0 ? page_[static_cast<size_t>(pos_) * ncols_ + field] : null_;
  }
  std::string DescribeKey() const override;

  void Lock() override;
  void Unlock() override;
  void Update(const std::vector<int>& fields, const Value* values) override;
  void Insert(const std::vector<int>& fields, const Value* values) override;
  void Delete() override;

 private:
  enum class Op { None, After, From, Before, Last };
  struct BindRef {
    bool range;   // a range value, else a key value
    int index;
  };
  struct Prepared {
    Stmt stmt;
    std::vector<BindRef> binds;
  };
  // The statement for a page fetch, count or seek of the given shape.
  Prepared& Statement(int kind, Op op, const Value* key);
  std::string RangeSql(std::vector<BindRef>& binds) const;
  std::string OrderSql(bool descending) const;
  std::string Describe() const;
  void CheckWritable() const;
  // Sets mask_ to the columns of `fields`.
  void SetMask(const std::vector<int>& fields);
  // The cached UPDATE or INSERT for the columns in mask_.
  sqlite3_stmt* WriteStatement(bool insert);
  // Whether the post of the locked row may join the table's batch.
  bool MayDefer(const Value* values) const;
  // Binds values of the columns in mask_, ascending, from 1; returns the next position.
  int BindMasked(sqlite3_stmt* s, const Value* values) const;
  std::string KeySql(Op op, const Value* key, std::vector<BindRef>& binds) const;
  void BindAll(Prepared& p, const Value* key) const;
  // Reads up to `limit` rows (0: a full page) after/from/before `key` (or
  // from the start or end) into the page buffer. Returns false, leaving the
  // page as it was, when there is none.
  bool Fetch(Op op, const Value* key, int limit = 0);
  void ReadRow(sqlite3_stmt* s, Value* row, int64_t& rowid) const;
  void KeyOf(const Value* row, int64_t rowid, std::vector<Value>& out) const;
  // Finds the first row matching an extra condition (values bound for its
  // '?', NULLs skipped); then pages from it.
  bool SeekWhere(const std::string& condition, const std::vector<Value>& values);
  void RereadCurrent();
  [[noreturn]] void WriteFailed(int rc, const std::string& what);

  std::shared_ptr<SqliteConnection> conn_;
  std::shared_ptr<TableState> table_;
  std::string name_;
  std::vector<engine::FieldDef> fields_;
  std::vector<OrderKey> keys_;
  std::vector<int> orderFields_, keyFields_;
  bool readOnly_, query_, exclusive_;
  size_t ncols_;
  std::string selectList_;
  // Range.
  int rangeCount_ = 0;
  bool rangeNone_ = false;
  std::vector<Value> rangeValues_;
  uint64_t rangeNullMask_ = 0;
  // The page: rows of ncols_ values each, their rowids, the current row.
  std::vector<Value> page_, spare_;
  std::vector<int64_t> rowids_, spareRowids_;
  int len_ = 0, pos_ = -1;
  bool moreAfter_ = false, moreBefore_ = false;
  std::vector<Value> startKey_, endKey_;   // keys of the page's first and last rows, as read
  uint64_t pageGen_ = 0, pageStamp_ = 0;
  int64_t recNo_ = 0;   // 0: not known
  // The edit lock.
  bool locked_ = false;
  int64_t lockedOffset_ = 0;
  // When the locked row was last found in the table: the write transaction
  // (0: outside one) and the table's stamp then.
  uint64_t lockGen_ = 0, lockStamp_ = 0;
  int pageRows_;
  int pageLimit_ = 0;   // the limit the current page was read with
  std::map<uint64_t, Prepared> statements_;
  std::map<std::string, Prepared> seeks_;
  Prepared oneOff_;
  std::vector<Value> scratchKey_;
  std::vector<uint64_t> mask_;
  Value null_;
};

}  // namespace db::sqlite
