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
// Writes go into one transaction per connection (BEGIN IMMEDIATE), which the
// engine-neutral connection's post group opens and commits by the rules of
// post_group.h (grouped_connection.h); this engine supplies only the
// transactions (and the batches that a commit writes first). Record locks
// are the neutral LockBook's, in the LockFile PATH-lock.
//
// Memory and checkpoints: the page cache and the batches of deferred posts
// have fixed budgets (kCacheKiB, kMaxBatchRows), so memory stays flat
// whatever the size of the tables, but for the column a pass reads ahead
// (below): 8 bytes and a bit a row of the table it walks, for as long as it
// walks it. A pass alone on the database is one
// transaction per table (post_group.h); pages that leave the cache before
// its commit go to the log, where SQLite overwrites a page that the same
// transaction wrote before, so the log holds each page about once. The
// connection turns SQLite's automatic checkpoints off and checkpoints itself
// (PASSIVE, never waiting for readers) after a commit once the log holds
// kCheckpointPages, and in the pauses the post group makes for other
// programs' writers, so a pass never stalls on a checkpoint inside a
// transaction; the log file is cut back to kWalKeepBytes when it restarts.
//
// Write-behind. One UPDATE statement per post costs several times its share
// of a bulk UPDATE, and posts in key order land all over a table stored in
// another order, so a post that cannot fail for what it holds is not run at
// once: it joins its table's batch (rowid and values, in any order), and the
// batch is applied in rowid order, so that each page is written once per
// batch: where its rows lie close together, by one statement that sweeps the
// batch's rowid range,
//   UPDATE t SET c = velmor_pending(rowid, 0) ...
//    WHERE rowid BETWEEN ?1 AND ?2 AND velmor_is_pending(rowid),
// where the two functions read the batch being applied (a batch without
// gaps in its rowids needs no velmor_is_pending), and otherwise by one
// UPDATE per row, rowids ascending. A post is deferred only when
//   - the table has no triggers, CHECK constraints, generated columns or
//     foreign keys, no partial or expression index, is not STRICT, and none of
//     the written columns is in an index (WriteBehindColumns);
//   - no NULL goes into a NOT NULL column;
//   - the row was found, in the current write transaction, by the edit that
//     locked it, and nothing of ours wrote the table since (so the row is
//     there when the batch runs);
// otherwise it runs at once, as an UPDATE of its own, and a refusal raises
// at Post. A post that may be deferred but gives every column the number (or
// NULL) that the row holds, as read under its lock with the batch laid over
// it, has nothing to write and joins no batch. Invariants: (1) a read of a table whose rows and order depend only
// on key columns and rowids (a page, a count, a record number, a seek on the
// order's fields, a reread by rowid) lays the table's batch over the rows it
// read (Batch::Overlay): the written columns are in no index; (2) every other
// statement of the connection that could see a batch's rows (a Locate, any
// other write, a query, a commit) first applies every batch
// (SqliteConnection::Sync); (3) a batch holds one set of columns and each
// rowid once, and never outlives its transaction. A batch that fails to apply (an I/O error) is a failed
// commit: the transaction is rolled back and the lost posts are named, at
// once or by the next call.
//
// Read-ahead. A cursor that walks a whole table in key order and posts one
// column of numbers of every row in a write transaction (a pass), over a
// table not stored in key order, reads that column ahead: one scan of the table in storage order puts it into an array by
// rowid (read_ahead.h), and the walk's pages then read only the order's
// index, which holds the keys and the rowid, taking the column from the
// array; the table's other columns are read only when asked for (the
// row's mark, keyset_cursor.h invariant 5). The walk's posts to the column
// join the array instead of the batch, and are written at commit by one
// sweep in rowid order, whatever their number. Invariants: (4) a table's
// batch and its array's pending posts are never both non-empty, and the
// array's pending posts obey (1) to (3) as the batch does; (5) outside its
// pending posts, a slot that holds a value holds what the database held
// when the array was last checked, in the write transaction of
// ReadAhead::checkedGeneration: every write of the connection to the row
// other than a post to the array forgets its slot, a rollback drops the
// array, and an array is served only inside the write transaction in which
// it was checked (PRAGMA data_version unchanged since its scan, or a new
// scan), where no other connection can commit; (6) the array lives while a
// cursor has its table open, or until its pending posts are written.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/grouped_connection.h"
#include "platform/db/keyset_cursor.h"
#include "platform/db/sqlite/read_ahead.h"
#include "platform/db/sqlite/schema.h"
#include "platform/db/sqlite/statement.h"

namespace db::sqlite {

class SqliteConnection;

// Rowids to their places in a batch: open addressing with linear probing in
// one array, as a batch gains a row with every post and is looked up for
// every row read or swept (a node-based map cost an allocation per post).
class RowPlaces {
 public:
  // The place of `rowid`, or -1.
  int64_t Find(int64_t rowid) const {
    if (slots_.empty()) return -1;
    for (size_t i = Home(rowid);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.place == kEmpty) return -1;
      if (s.rowid == rowid) return s.place;
    }
  }
  // The place of `rowid`, given `place` when it had none; second: it had none.
  std::pair<uint32_t*, bool> TryEmplace(int64_t rowid, uint32_t place);
  // Forgets everything; `rowids`, when it is all that it holds, lets it cost
  // their number rather than the array's size.
  void Clear(const std::vector<int64_t>& rowids) noexcept;
  size_t Size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    int64_t rowid = 0;
    uint32_t place = kEmpty;
  };
  // Runs of eight rowids keep their order in a run of eight slots, and the
  // runs are spread by Fibonacci hashing: a pass that posts and sweeps rows in
  // rowid order then meets each cache line of the array once, not once per
  // row, while rowids in any other order spread as well as before.
  size_t Home(int64_t rowid) const {
    const uint64_t r = static_cast<uint64_t>(rowid);
    return static_cast<size_t>((((r >> 3) * 0x9E3779B97F4A7C15ULL) >> shift_) << 3 | (r & 7)) & mask_;
  }
  void Grow();
  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
};

// What the cursors of one connection share about one table.
struct TableState {
  TableInfo info;
  std::string from;            // quoted "schema"."table"
  std::vector<std::string> columnSql;   // quoted column names
  uint64_t lockSeed = 0;                // TableLockSeed of the name
  uint64_t stamp = 1;          // changes with every write through this connection
  engine::GroupedConnection::TableOpens opens;
  bool temporary = false;
  struct CachedWrite {
    std::vector<uint64_t> mask;
    Stmt stmt;
  };
  std::vector<CachedWrite> updates, inserts;
  std::vector<CachedWrite> sweeps[3];   // batch statements: [1] without gaps, [2] by rowid
  // Write-behind: the columns whose posts may be deferred (empty: none), and
  // the batch of deferred posts.
  std::vector<char> writeBehind;
  struct Batch {
    std::vector<uint64_t> mask;    // the columns written
    std::vector<int> columns;      // the same, ascending
    std::vector<int64_t> rowids;   // each once, in the order posted
    std::vector<Value> values;     // columns.size() per row, as rowids
    RowPlaces where;               // rowid: its place
    int64_t lo = 0, hi = 0;        // the least and greatest rowid
    bool Empty() const { return rowids.empty(); }
    // The row's place in the batch, or -1.
    int64_t Find(int64_t rowid) const { return where.Find(rowid); }
    // Lays the batch's values for `rowid` over `row` (values by column).
    void Overlay(int64_t rowid, Value* row) const;
  } batch;
  // The column read ahead, or null (see read-ahead above).
  std::unique_ptr<ReadAhead> ahead;
  // Whether the batch or the array holds posts not yet written.
  bool HasPending() const { return !batch.Empty() || (ahead && ahead->PendingCount() > 0); }
  // Whether a row of `rowid` may have a pending post (a quick test).
  bool MayBePending(int64_t rowid) const {
    return (!batch.Empty() && rowid >= batch.lo && rowid <= batch.hi) ||
           (ahead && ahead->PendingCount() > 0 && rowid >= ahead->PendingLo() && rowid <= ahead->PendingHi());
  }
  // Lays the pending posts of `rowid` (batch and array) over `row`.
  void Overlay(int64_t rowid, Value* row) const;
  Stmt selectByRowid, deleteByRowid;
  std::vector<char> indexed;   // temp tables: columns given an index for Locate
};

// Registers the "sqlite" scheme.
void RegisterEngine();

class SqliteConnection final : public engine::GroupedConnection,
                               public std::enable_shared_from_this<SqliteConnection> {
 public:
  static std::shared_ptr<SqliteConnection> Open(const engine::Url& url, const engine::Limits& limits);
  ~SqliteConnection() override;

  const std::string& UrlText() const override { return urlText_; }
  bool ReadOnly() const override { return readOnly_; }
  std::unique_ptr<engine::Cursor> OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                            bool exclusive) override;
  std::unique_ptr<engine::Cursor> OpenQuery(const std::string& sql) override;
  // A read transaction held from here to EndSnapshot.
  bool BeginSnapshot() override;
  void EndSnapshot() noexcept override;
  void CreateTable(const engine::TableDef& table) override;
  std::vector<std::string> TableNames() override;
  // From the schema (sqlite_describe.cpp): indexes made for UNIQUE
  // constraints are reported without their reserved names.
  engine::TableDef DescribeTable(const std::string& name) override;
  void DropTable(const std::string& name) override;
  // PRAGMA integrity_check, then the walk of every table through cursors.
  std::vector<std::string> Check(const Progress& progress) override;
  engine::JournalStore* Journal() override;

  // The page cache: with the batches of deferred posts (kMaxBatchRows), the
  // memory of a pass, the same for every table larger than both. Reads are
  // not memory-mapped: mapped pages of the file count as the process's
  // resident memory, which would then grow with the table.
  static constexpr int kCacheKiB = 16384;   // 16 MiB
  static constexpr int64_t kMmapBytes = 0;
  static constexpr int kCheckpointPages = 4096;
  static constexpr int64_t kWalKeepBytes = int64_t{64} << 20;

  // For cursors.
  sqlite3* Db() const { return db_; }
  const std::string& Path() const { return path_; }
  // Opens the write transaction when none is open (committing first when the
  // open one is due); throws when the database stays busy.
  void BeginWrite();
  bool InWriteTxn() const { return Group().InTransaction(); }
  // The write transaction open or last opened; a read transaction held
  // between commits (below) that the write took over keeps its number.
  uint64_t TxnGeneration() const { return txnGen_; }
  // Held reads. A pass of one commit per record reads a little between each
  // commit and its next write (a detail restricted anew, a record read under
  // its lock); each read would open and close a read transaction of its own,
  // with its locks on the log's index. So a read that comes soon after a
  // commit of ours opens a read transaction that the reads after it share,
  // and the next write takes it over (BeginTransaction): when no one
  // committed meanwhile, the write starts in the same snapshot and what was
  // read in it is current; otherwise the read transaction is ended and the
  // write begins afresh (SQLite refuses to move an outdated snapshot on to a
  // write: SQLITE_BUSY_SNAPSHOT). Invariants: (7) a held read transaction is
  // never written in, and it ends at the next write, at kHeldReadNs after it
  // began (at the next read), at the idle hook, a pause, a snapshot, a
  // query's copy and a close; (8) a page read in it carries its generation
  // (ReadGeneration), which TxnGeneration takes only when the write took the
  // snapshot over.
  void HoldRead() {
    if (!InWriteTxn()) [[unlikely]] HoldReadOutsideWrite();
  }
  // What a page read now is current for: the write transaction's
  // generation, the held read transaction's, or UINT64_MAX (neither).
  uint64_t ReadGeneration() const { return InWriteTxn() ? txnGen_ : heldRead_ ? heldGen_ : UINT64_MAX; }
  void EndHeldRead() noexcept;
  // After a record lock was taken, outside a write transaction: ends the
  // held read transaction, which began before the lock, and when it is of
  // `generation` holds a new one in its place; true when no other
  // connection committed between the two, so that what was read in the
  // first is current in the second (which keeps its generation). Whatever it
  // returns, a read transaction held afterwards began after the call.
  bool RenewHeldRead(uint64_t generation) noexcept;
  static constexpr int64_t kHeldReadNs = 20'000'000;   // 20 ms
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
  // A batch is applied in rowid order into the open transaction; one of
  // this many rows scattered over a table rewrites most of its pages, so the
  // larger it is, the fewer times a pass in another order writes each page
  // (about 90 bytes a row).
  static constexpr size_t kMaxBatchRows = 131072;
  static constexpr int64_t kMaxRowidGap = 16;   // a sweep reads at most this many rows per post
  // Read-ahead (see above). StartReadAhead reads `column` of `table` ahead,
  // taking over the table's batch when it holds posts to that column alone;
  // false (nothing read ahead) when the rowids are too many or too sparse
  // for an array. Requires the write transaction; throws EDatabaseError as
  // a failed read or Sync.
  bool StartReadAhead(const std::shared_ptr<TableState>& table, int column);
  // Whether the table's array may be served now (invariant 5): inside the
  // write transaction, checked in it (scanning the table again when another
  // connection committed since the last scan). False outside a write
  // transaction, or when the array had to be dropped.
  bool ReadAheadCurrent(TableState& table);
  // A write of the connection to row `rowid` other than through the array.
  static void Forget(TableState& table, int64_t rowid) {
    if (table.ahead) table.ahead->Forget(rowid);
  }
  // The most rowids an array covers (128 MiB of slots): a larger table is
  // walked with a look-up per row, as before.
  static constexpr int64_t kMaxReadAheadRows = int64_t{1} << 24;
  // After a failed statement: when SQLite rolled the whole transaction back,
  // the pending posts are lost; returns the text that says so ("" when not).
  std::string CheckRolledBack();
  // The state of a table, loaded on first use.
  std::shared_ptr<TableState> Table(const std::string& storedName);
  void ReleaseTable(TableState& t, bool exclusive);
  std::string NewTempName();

 private:
  SqliteConnection(const engine::Url& url, const engine::Limits& limits);
  // engine::GroupedConnection: ends a snapshot, checkpoints, lets go of the
  // statements and the handle.
  void Release() noexcept override;
  // engine::Transactions
  void BeginTransaction() override;
  int CommitTransaction(std::string& reason) noexcept override;
  void RollbackTransaction() noexcept override;
  void DuringPause() noexcept override;
  void WaitsForUser() noexcept override { EndHeldRead(); }   // invariant (7)
  void HoldReadOutsideWrite();
  // Moves the held read transaction on to a write in the same snapshot;
  // false (the read transaction ended) when SQLite refuses.
  bool TakeOverHeldRead() noexcept;
  void EndReadTxn() noexcept;
  bool BeginHeldRead(int64_t now) noexcept;   // a deferred BEGIN and its snapshot, with its data_version   // commits a transaction that wrote nothing to the main database
  bool OthersMayWait() noexcept override;
  static int BusyHandler(void* self, int count);
  void Checkpoint() noexcept;

  // Applies the batches; on failure leaves `table` and `reason` set and
  // returns the error code (the caller rolls back).
  int FlushBatches(std::string& table, std::string& reason) noexcept;
  // Switches the database to WAL mode, as every write needs (see Open).
  void UseWal();
  int ApplyBatch(TableState& t, std::string& reason) noexcept;
  int ApplyReadAhead(TableState& t, std::string& reason);
  // Runs sweep `s` over rowids lo..hi, which must write `rows` rows; 0 or
  // the error code with `reason` set.
  int Sweep(sqlite3_stmt* s, int64_t lo, int64_t hi, size_t rows, std::string& reason);
  // The cached UPDATE that writes the batch's `columns` (`mask`): kind 0 a
  // sweep of a rowid range with velmor_is_pending, 1 a sweep without gaps,
  // 2 one row by rowid.
  sqlite3_stmt* SweepStatement(TableState& t, int kind, const std::vector<uint64_t>& mask,
                               const std::vector<int>& columns);
  // Fills `a` from one scan of the table; returns how many rows it found.
  int64_t ScanInto(TableState& t, ReadAhead& a);
  int64_t DataVersion();
  void DropReadAheads() noexcept;   // after a rollback (invariant 5)
  void ApplyBatches();
  void DropBatches() noexcept;
  static void IsPendingFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static void PendingFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

  sqlite3* db_ = nullptr;
  std::string urlText_, path_;
  bool readOnly_ = false;
  bool walReady_ = false;   // switched to WAL mode (or found so) by this connection
  bool snapshot_ = false;   // a read transaction held for BeginSnapshot
  std::unique_ptr<engine::JournalStore> journal_;
  Stmt begin_, commit_, rollback_;
  Stmt beginRead_;   // a deferred BEGIN, for held reads
  Stmt claim_;       // a write that changes nothing: "DELETE FROM <a table> WHERE 0"
  bool heldRead_ = false;
  int64_t heldSinceNs_ = 0, lastCommitNs_ = INT64_MIN / 2;
  uint64_t generations_ = 0, txnGen_ = 0, heldGen_ = 0;
  int64_t heldVersion_ = 0;   // PRAGMA data_version in the held read transaction
  int64_t busyStartNs_ = 0;
  bool waitedForTurn_ = false;
  int walPages_ = 0;        // frames in the log after the last commit
  int checkpointedAt_ = 0;  // frames in the log at the last checkpoint
  uint64_t fileDev_ = 0, fileIno_ = 0;   // the database file, as /proc/locks names it
  std::map<std::string, std::shared_ptr<TableState>> tables_;   // by lower-case name
  std::vector<std::shared_ptr<TableState>> batched_;   // tables whose batch is not empty
  const TableState::Batch* applying_ = nullptr;        // what the batch functions read
  const ReadAhead* applyingAhead_ = nullptr;           // or this
  Stmt dataVersion_;
  std::vector<uint32_t> sortedPlaces_;   // the applying batch's places, by rowid
  size_t sortedAt_ = 0;                  // where the sweep is in sortedPlaces_
  int64_t ApplyingPlace(int64_t rowid) noexcept;   // the applying batch's place of `rowid`, or -1
  int tempCounter_ = 0;
};

// A cursor on a table (or a query's temp table): keyset paging
// (keyset_cursor.h) by the rowid and the order's columns.
class SqliteCursor : public KeysetCursor<int64_t> {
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
  // A table's columns as its schema declares them; a query's result has the
  // kinds of its first row and none.
  std::string DeclaredType(int field) const override {
    return query_ || field < 0 || field >= static_cast<int>(table_->info.columns.size())
               ? std::string()
               : table_->info.columns[static_cast<size_t>(field)].declType;
  }
  bool ReadOnly() const override { return readOnly_; }

  int64_t RecNo() override;
  int64_t Count() override;
  bool Locate(int field, const Value& value) override;
  // The page's value, reading the row's unread columns first when the page
  // left them unread (read-ahead); throws EDatabaseError when that read fails.
  const Value& Get(int field) const override {
    if (!unread_.empty() && lazy_[static_cast<size_t>(field)] && pos_ >= 0 && unread_[static_cast<size_t>(pos_)])
        [[unlikely]]
      const_cast<SqliteCursor*>(this)->ReadUnread();   // the cursor is not const: only its reader's view of it
    return KeysetCursor::Get(field);
  }

  void Lock() override;
  void Unlock() override;
  void Update(const std::vector<int>& fields, const Value* values) override;
  void Insert(const std::vector<int>& fields, const Value* values) override;
  void Delete() override;

 private:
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
  void CheckWritable() const;
  // Sets mask_ to the columns of `fields`.
  void SetMask(const std::vector<int>& fields);
  // The cached UPDATE or INSERT for the columns in mask_.
  sqlite3_stmt* WriteStatement(bool insert);
  // Whether the post of the locked row may join the table's batch.
  bool MayDefer(const Value* values) const;
  // Whether the post of the columns in mask_ leaves the current row as it is
  // stored (or as the batch already holds it); requires a deferrable post.
  bool LeavesRowAsStored(const Value* values) const;
  // Binds values of the columns in mask_, ascending, from 1; returns the next position.
  int BindMasked(sqlite3_stmt* s, const Value* values) const;
  // SQLite stores a NaN bound to a column as NULL: a write of one (an
  // insert, or else a post of the current record) is refused, naming the
  // table, the field and the record, before anything is written, as no
  // column of this engine can hold it.
  void RefuseNaN(const Value* values, bool insert) const;
  std::string KeySql(Op op, const Value* key, std::vector<BindRef>& binds) const;
  void BindAll(Prepared& p, const Value* key) const;
  // Binds a page statement's keys and limit, and sizes the page's buffers.
  void BindPage(Prepared& p, const Value* key, int limit, std::vector<Value>& rows, std::vector<int64_t>& ids) const;
  // The page's statement, with the table's deferred posts laid over its rows.
  int ReadPage(Op op, const Value* key, int limit, bool onward, std::vector<Value>& rows,
               std::vector<int64_t>& ids) override;
  bool SeekKey(const std::vector<Value>& leading) override;
  void ReadRow(sqlite3_stmt* s, Value* row, int64_t& rowid) const;
  // Finds the first row matching an extra condition (values bound for its
  // '?', NULLs skipped); then pages from it.
  // `keysOnly`: the condition names only order fields (see invariant 1).
  bool SeekWhere(const std::string& condition, const std::vector<Value>& values, bool keysOnly);
  void RereadCurrent();
  [[noreturn]] void WriteFailed(int rc, const std::string& what);
  // Read-ahead (sqlite_engine.h): whether this page read may take the
  // column from the table's array, starting it when the walk has come far
  // enough; the page read through the order's index and the array; the
  // current row's unread columns.
  bool UseReadAhead(Op op, int limit);
  int ReadPageAhead(Op op, const Value* key, int limit, std::vector<Value>& rows, std::vector<int64_t>& ids);
  void ReadUnread();

  std::shared_ptr<SqliteConnection> conn_;
  std::shared_ptr<TableState> table_;
  std::vector<OrderKey> keys_;
  bool readOnly_, exclusive_;
  std::string selectList_;
  // When the page shown was read: the write transaction and the table's stamp.
  uint64_t pageGen_ = 0, pageStamp_ = 0;
  // The edit lock.
  LockId lockedId_ = 0;
  // The lock name of the current row: its table and primary key (every
  // field, for a table without one).
  LockId CurrentLockId() const;
  // Takes the current row's lock; throws "Record locked by another user".
  void TakeLock();
  // When the locked row was last found in the table: the transaction's
  // generation (ReadGeneration: UINT64_MAX outside one) and the table's stamp then.
  uint64_t lockGen_ = 0, lockStamp_ = 0;
  std::map<uint64_t, Prepared> statements_;
  std::map<std::string, Prepared> seeks_;
  Prepared oneOff_;
  std::vector<uint64_t> mask_;
  // Read-ahead: whether this cursor's order and key allow it (a table's
  // index that holds the primary key), the one column its walk posts (-1:
  // none yet; -2: several, or not numbers), how far the walk has come
  // onward since its start, the table's rowid span (-1: not asked yet), and
  // by column, whether an array page leaves it unread.
  bool aheadEligible_ = false, aheadRefused_ = false;
  int aheadColumn_ = -1;
  int64_t walkRows_ = 0, rowidSpan_ = -1;
  int64_t walkDescents_ = 0;   // rows of the walk whose rowid is below the one before
  std::vector<char> lazy_;
  int lazyFor_ = -1;      // the array's column that lazy_ was made for
  bool lazyAny_ = false;  // some column is lazy
  std::string keysSelect_;      // rowid and the order's fields, for array pages
  std::vector<int> keysRead_;   // those fields
};

}  // namespace db::sqlite
