// The PostgreSQL engine: a Connection on one libpq session and the Cursor
// that walks its tables and query results (engine.h says what each promises).
// The connection's parts: pg_session.cpp (the session and its exchanges),
// pg_connection.cpp (the transaction, its commits, deferred updates, rows in
// edit mode), pg_catalog.cpp (tables) and pg_query.cpp (queries); the cursor
// is pg_cursor.cpp's.
//
// What a row lock is here. Edit takes the server's own row lock (SELECT ...
// FOR UPDATE NOWAIT) inside the connection's open transaction, so users on
// other machines are kept out by the server itself; the lock ends with the
// transaction, never earlier. Hence:
//   (1) a transaction is open while any lock or post is held; posts join it
//       and are committed by the engine-neutral post group (post_group.h:
//       SaveChanges, Close, an error, idle, exit, and when the group is due
//       by its work or age); BEGIN goes out with the first statement;
//   (2) a statement that may fail while the transaction holds something to
//       lose (posts, or locks of rows in edit mode) runs inside a savepoint,
//       so that its failure costs only itself;
//   (3) a row in edit mode keeps its lock across a commit: the commit is
//       followed, in the same round trip, by a new transaction that locks the
//       row again; a row that another session took in that instant is marked,
//       and its Post fails with the ordinary "locked" message; a transaction
//       that holds nothing but such locks has nothing to commit, so the idle
//       hook leaves it open and a row waiting in edit mode is never let go;
//   (4) Cancel (Unlock) cannot give one row lock back: it commits the group
//       (which releases every lock) and locks the other edited rows again, as
//       (3); a transaction with nothing else in it simply ends.
//
// Round trips. Every exchange goes out in libpq's pipeline mode, so a BEGIN,
// a SAVEPOINT, a lock and its RELEASE, or a batch of writes and the COMMIT,
// cost one round trip together. A pass that edits row after row in the
// cursor's order locks the next rows of the range with its lock, in one
// statement (kAhead rows at most; they stay locked until the next commit, as
// a row is between its edit and its commit), and reads each later page with
// its rows' locks (SELECT ... FOR UPDATE NOWAIT): one statement a page where
// a read and a lock would take two. A page that another user holds a row of
// is read without locks, and that row's Edit fails as it would have. That
// read of the next page goes out ahead (SendAhead), with the posts batched
// so far written before it, while the rows of the page shown are edited: the
// server works while the program does. Its answer is read by the next
// exchange; the posts it carried count as written only when that answer
// says so, and a refusal of them is raised by the next statement or commit
// as a failed commit. A post that cannot fail for what
// it holds (deferrable: see PgCursor::Update) joins its table's batch of
// updates, written by one UPDATE ... FROM unnest($1::type[], ...) before any
// other statement of the connection and at the commit.
//
// Cursors page by keyset ("WHERE (order keys) > (last row's) ORDER BY ...
// LIMIT n"), so memory stays flat and no portal stays open between calls. A
// query's result is copied, under a READ ONLY transaction, into a temporary
// table with a sequence column; it pages like a table and is indexed for
// Locate. Where a temporary table cannot serve (a read-only standby, or a
// pooler that hands each transaction another server session), the query is
// paged as it stands, numbered by row_number() in its own order: every page
// and Locate runs it again.
//
// What sits between us and the server. At every connect the session learns
// (a) whether the server is a read-only standby (in recovery, or
// default_transaction_read_only): reads work, the first write is refused
// with a message that says so, and a preview (--dry-run) edits without row
// locks, which a standby cannot take; and (b) whether the session is its
// own, or a pooler in transaction mode lends it a server session per
// transaction (a marker set in the session is seen from a second session,
// or lost between two transactions). Under such a pooler nothing may live in
// the session between transactions: statements are unnamed (no PREPARE),
// queries use no temporary table, and settings are made per transaction
// (SET LOCAL) or not at all. What must outlive a transaction lives in an
// open one, which the pooler keeps on one server session: row locks, a
// pass's claim (pg_journal.h), a snapshot.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/grouped_connection.h"
#include "platform/db/keyset_cursor.h"
#include "platform/db/postgres/pg_schema.h"

namespace db::postgres {

// Registers the "postgresql" and "postgres" schemes.
void RegisterEngine();

// An owned result (PQclear at the end).
struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// One statement of an exchange: SQL with $n parameters (text values; a
// missing value is NULL), prepared once per connection when `prepare`.
struct Command {
  std::string sql;
  std::vector<std::optional<std::string>> params;
  bool prepare = true;
};

// A failed statement: the server's SQLSTATE ("55P03") and message, and
// whether the connection itself was lost.
class PgError : public EDatabaseError {
 public:
  PgError(const std::string& message, std::string sqlState, bool connectionLost)
      : EDatabaseError(message, connectionLost ? 2 : 1, connectionLost), sqlState_(std::move(sqlState)),
        lost_(connectionLost) {}
  const std::string& SqlState() const { return sqlState_; }
  bool ConnectionLost() const { return lost_; }

 private:
  std::string sqlState_;
  bool lost_;
};

class PgCursor;

class PgConnection final : public engine::GroupedConnection, public std::enable_shared_from_this<PgConnection> {
 public:
  static std::shared_ptr<PgConnection> Open(const engine::Url& url, const engine::Limits& limits);
  ~PgConnection() override;

  const std::string& UrlText() const override { return redactedUrl_; }
  bool ReadOnly() const override { return readOnly_; }
  std::unique_ptr<engine::Cursor> OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                            bool exclusive) override;
  std::unique_ptr<engine::Cursor> OpenQuery(const std::string& sql) override;
  // A REPEATABLE READ, READ ONLY server transaction from here to EndSnapshot;
  // a query cannot be opened meanwhile (it copies its rows into a table).
  bool BeginSnapshot() override;
  void EndSnapshot() noexcept override;
  void CreateTable(const engine::TableDef& table) override;
  std::vector<std::string> TableNames() override;
  // The table's fields (kind, size, NOT NULL), primary key and secondary
  // indexes on plain columns, read from the catalogs; an index on
  // expressions, on part of the rows or of another access method than btree
  // is left out, as engine.h allows. EDatabaseError for a missing table.
  engine::TableDef DescribeTable(const std::string& name) override;
  // DROP TABLE of the table found as OpenTable finds it, committing pending
  // posts first. EDatabaseError, with nothing dropped, when the table is
  // missing, the database is open read-only, a cursor of this connection
  // still has the table open, or the server refuses (another session's
  // lock, a view or foreign key that depends on it).
  void DropTable(const std::string& name) override;
  engine::JournalStore* Journal() override;

  // --- for cursors ---
  // Where() (grouped_connection.h) is "database velmor on /tmp/x:5432 as
  // user ana": never the password.
  // Runs the commands in one round trip, in the server's open transaction
  // (opening the group's, and the server's with the first statement, when
  // `write`); throws PgError for the first that fails. When the transaction
  // holds something to lose (invariant 2) and `guard`, the commands run
  // inside a savepoint and a failure rolls back only them. Deferred posts
  // are written first (a failure there is a failed commit).
  std::vector<Result> Run(std::vector<Command> commands, bool write, bool guard = true);
  // As Run(write, guarded) for the lock statement of one row that goes into
  // edit mode: the transaction is not counted as holding anything more than
  // the locks of rows in edit mode (see Idle).
  std::vector<Result> RunEditLock(Command lock);
  // Reads: outside any transaction, or inside the open one (in a savepoint
  // when it holds something: a read cut short by a timeout costs only itself).
  std::vector<Result> Read(std::vector<Command> commands) { return Run(std::move(commands), false, true); }
  // Whether the server is a read-only standby (in recovery, or read-only by
  // default_transaction_read_only), as found at connect.
  bool OnStandby() const { return standby_; }
  // Whether a pooler in transaction mode lends this connection a server
  // session per transaction (pg_engine.h, "What sits between").
  bool SharedSessions() const { return sharedSessions_; }
  // The decimals that a money column holds (lc_monetary's).
  int MoneyDigits() const { return moneyDigits_; }
  // Whether a pass of this process holds its claim (pg_journal.h).
  bool PassUnderway() const;
  // For a lost connection's message: what a re-run does, when a pass runs.
  std::string CompletionAdvice() const;
  // The sentence that refuses `doing` on a read-only standby.
  std::string StandbyRefusal(const std::string& doing) const;
  // Reads whose answer decides what a pass does, from the primary: inside
  // the open write transaction, else in a transaction of their own that
  // begins with kPinToPrimary (one round trip). A connection that cannot
  // write (mode=ro, a standby) reads as Read does. EDatabaseError, saying
  // so, when the connection turns out to reach a standby.
  std::vector<Result> ReadOnPrimary(std::vector<Command> commands);
  // Whether the server holds a transaction of ours (posts, or row locks).
  bool InTxn() const { return serverTxn_; }
  // Whether BeginSnapshot's read-only transaction is open.
  bool InSnapshot() const { return snapshot_; }
  // A read sent ahead, so that the server works on it (and on the deferred
  // posts, written first) while the caller goes on: inside the open write
  // transaction, in a savepoint. False, and nothing sent, unless that
  // transaction holds something (posts, rows in edit mode) and no other
  // exchange is ahead. Its answer is read by the next exchange of the
  // connection and kept for `owner` (TakeAhead); a refusal of the posts it
  // carried is raised by the next statement or commit, as a failed commit.
  bool SendAhead(const void* owner, Command read);
  // The answer of `owner`'s read sent ahead: nullopt when there is none or
  // it failed (its owner then reads as usual). `locked`: its row locks are
  // still held (no commit came between).
  std::optional<Result> TakeAhead(const void* owner, bool& locked);
  // Forgets `owner`'s read sent ahead (its answer is not wanted).
  void DropAhead(const void* owner) noexcept;
  // Reads the answer of the exchange sent ahead, if one is out.
  void SettleAhead() noexcept;
  // Changes with every server transaction begun: row locks of an older one are gone.
  uint64_t TxnGeneration() const { return serverGen_; }
  // Whether the transaction holds posts or locks of edited rows.
  bool HoldsSomething() const { return Group().PendingPosts() > 0 || !editing_.empty(); }
  // Opens the group's transaction when none is open (committing first when
  // the open one is due).
  void BeginWrite();
  // Edit bookkeeping (invariant 3): a cursor whose row is locked in edit mode.
  void EditStarted(PgCursor* cursor);
  void EditEnded(PgCursor* cursor);
  // Unlock (invariant 4): ends the transaction when it holds nothing else,
  // else commits it (failure raised by the next call) and locks the other
  // edited rows again.
  void ReleaseEdit(PgCursor* cursor) noexcept;
  // Adds a deferred post (the row's address as its read gave it, which may
  // be stale or missing: the key decides; the row's identity values; then
  // the values of `columns`) to `table`'s batch; requires the write
  // transaction.
  void Defer(const std::shared_ptr<TableMeta>& table, const std::vector<int>& columns, std::optional<std::string> address,
             std::vector<std::optional<std::string>> identity, std::vector<std::optional<std::string>> values);
  static constexpr size_t kMaxBatchRows = 4000;
  // Deferred updates of one table and one set of columns: per row, the row's
  // address (ctid), its identity values, then the new values, as statement
  // parameters.
  struct Batch {
    std::shared_ptr<TableMeta> table;
    std::vector<int> columns;
    std::vector<std::optional<std::string>> params;
    size_t rows = 0;
  };
  // A table's description, loaded on first use (again when no cursor holds it).
  std::shared_ptr<TableMeta> Table(const FoundTable& found);
  std::optional<FoundTable> Find(const std::string& name);
  std::string NewTempName() { return "velmor_q" + std::to_string(++tempCounter_); }
  // --- for the journal (pg_journal.h) ---
  // Adds a statement to the open write transaction's COMMIT, sent in its
  // pipeline after the deferred posts; dropped when the transaction rolls
  // back. Requires the group's write transaction (the commit hook's
  // BeforeCommit).
  void AddToCommit(Command command);
  // A new session to the same database, in UTF-8; the caller owns it
  // (PQfinish). Throws EDatabaseError when it cannot be opened.
  PGconn* OpenSession();
  // Keeps the server's notices and warnings off standard error.
  static void Quieten(PGconn* session);
  // After a statement failed: when the whole transaction is gone (a lost
  // connection), the posts are lost; returns the text that says so.
  std::string CheckTxnLost();

 private:
  explicit PgConnection(const engine::Limits& limits);
  // engine::GroupedConnection: the tables, the journal and the session go.
  void Release() noexcept override;
  // A transaction that holds nothing but the locks of rows in edit mode:
  // committing it would write nothing and only let go of those locks for an
  // instant (invariant 3), long enough for another user's Edit to take one.
  bool IdleKeepsTransaction() const override;
  // engine::Transactions: BEGIN is sent lazily, with the first statement.
  void BeginTransaction() override;
  int CommitTransaction(std::string& reason) noexcept override;
  void RollbackTransaction() noexcept override;
  // Run without the group: the server transaction opened when `write`.
  // `editLock`: the commands are RunEditLock's.
  std::vector<Result> Send(std::vector<Command> commands, bool write, bool guard, bool editLock = false);
  // Ends the server's transaction (COMMIT or ROLLBACK), forgetting batches.
  void EndServerTxn(bool commit) noexcept;
  // The statement that writes a batch (built from its shape).
  Command BatchCommand(const TableMeta& t, const Batch& b) const;
  // Sends and collects one pipeline; throws PgError naming the first failure.
  // Settles the exchange sent ahead first (SettleAhead).
  std::vector<Result> Exchange(std::vector<Command>& commands);
  // A statement of a pipeline as sent (-1: the Prepare of the next one).
  struct Sent {
    int command;   // -1: a Prepare
    std::string newName;
  };
  // Exchange's halves: the pipeline sent, then its answers read.
  std::vector<Sent> ExchangeSend(std::vector<Command>& commands);
  std::vector<Result> ExchangeCollect(std::vector<Command>& commands, const std::vector<Sent>& sent);
  // An exchange sent ahead (SendAhead) and not yet read.
  struct Ahead {
    const void* owner = nullptr;   // null: dropped by its cursor
    uint64_t generation = 0;
    std::vector<Command> all;
    std::vector<Sent> sent;
    std::vector<std::string> batchTables;   // the tables of the batches at its start
    size_t command = 0;
    bool settled = false, failed = false;
    Result result;
  };
  std::unique_ptr<Ahead> ahead_;
  // Posts sent ahead that the server refused: their table and the reason.
  std::optional<std::pair<std::string, std::string>> aheadPostsFailed_;
  void EnsureConnected();
  void Connect();
  // BEGIN, and the settings of a write transaction; its second statement
  // is kPinToPrimary.
  void AddBegin(std::vector<Command>& all) const;
  // A volatile function that a standby refuses to run (SQLSTATE 55000): a
  // load-balancing pooler takes it for a write and keeps the transaction on
  // the primary from there on. Any user may call it.
  static constexpr const char* kPinToPrimary = "SELECT pg_catalog.pg_current_wal_lsn()";
  static bool RefusedByStandby(const PgError& e) { return e.SqlState() == "55000" || e.SqlState() == "25006"; }
  // What Connect learns: the standby, the pooling, the float digits.
  void ProbeServer();
  // A query paged as it stands (no temporary table), numbered in the order
  // of `text` (pg_engine.h).
  std::unique_ptr<engine::Cursor> OpenStreamedQuery(const std::string& mapped, const std::string& ordered,
                                                    const std::string& sql);
  std::string Scrub(std::string text) const;
  [[noreturn]] void ThrowFailure(PGresult* r, const std::string& context);
  void LockEditedRowsAgain() noexcept;

  PGconn* conn_ = nullptr;
  std::string conninfo_;   // as libpq takes it (may hold the password: never shown)
  std::string redactedUrl_, password_;
  bool readOnly_ = false, syncFull_ = false;
  bool standby_ = false, sharedSessions_ = false;
  int moneyDigits_ = 2;   // the fraction digits of the server's lc_monetary
  int failedIndex_ = -1;   // the command of the last exchange that failed
  int nameCounter_ = 0;
  int guardedStatements_ = 0;
  // Rows in the batches: identity -> (batch, row).
  std::unordered_map<std::string, std::pair<size_t, size_t>> identities_;
  bool serverTxn_ = false;
  // The server transaction holds more than the locks of rows in edit mode
  // (writes, rows locked ahead, catalog changes).
  bool txnWrote_ = false;
  bool snapshot_ = false;   // the server holds BeginSnapshot's transaction
  uint64_t serverGen_ = 0;
  std::vector<Batch> batches_;
  std::vector<Command> commitExtras_;   // AddToCommit's, for the next COMMIT
  std::unique_ptr<engine::JournalStore> journal_;
  std::vector<PgCursor*> editing_;
  std::map<std::string, std::string> prepared_;   // SQL text -> statement name
  std::map<std::string, std::string> queryTexts_;   // a query's SQL -> the text prepared for it
  std::map<std::string, std::shared_ptr<TableMeta>> tables_;   // by "schema.table"
  int tempCounter_ = 0;
};

// A cursor on a table (or a query's temp table): keyset paging
// (keyset_cursor.h) by the order's columns and, where they do not tell rows
// apart, the ctid.
//
// An UPDATE writes a new version of its row, at a new ctid, mostly further
// on in the table: where the ctid orders the walk, the cursor keeps the new
// places of the rows it wrote ahead of where they were, and a walk going on
// (Next) passes over them, so that every row is visited once while the pass
// itself moves rows. A walk begun again (First, Last) starts afresh.
class PgCursor : public KeysetCursor<std::string> {
 public:
  // A cursor in the order of `index` (null: ctid order, for a table without
  // a primary key).
  PgCursor(std::shared_ptr<PgConnection> conn, std::shared_ptr<TableMeta> table, std::string name, bool query,
           const IndexMeta* index);
  ~PgCursor() override;

  engine::Connection& Owner() const override { return *conn_; }
  bool ReadOnly() const override { return readOnly_; }

  int64_t RecNo() override;
  int64_t Count() override;
  bool Locate(int field, const Value& value) override;

  void Lock() override;
  void Unlock() override;
  void Update(const std::vector<int>& fields, const Value* values) override;
  void Insert(const std::vector<int>& fields, const Value* values) override;
  void Delete() override;

  // --- for the connection ---
  // The lock statement of the row in edit mode (invariant 3).
  Command RelockCommand() const;
  void LockLost() { lockLost_ = true; }

  static constexpr int kAhead = 2000;

 private:
  void CheckWritable() const;
  // The WHERE conditions of the range and of a key position; appends params.
  std::string RangeSql(std::vector<std::optional<std::string>>& params) const;
  std::string KeySql(Op op, const Value* key, std::vector<std::optional<std::string>>& params) const;
  std::string OrderSql(bool descending) const;
  // The page's statement, in one round trip.
  int ReadPage(Op op, const Value* key, int limit, bool onward, std::vector<Value>& rows,
               std::vector<std::string>& ids) override;
  bool SeekKey(const std::vector<Value>& leading) override;
  void ReadRows(const PGresult* r, std::vector<Value>& into, std::vector<std::string>& rowIds) const;
  // Row `i` of `r` into into[0 .. ncols) and its ctid text.
  void ReadRow(const PGresult* r, int i, Value* into, std::string& rowId) const;
  Command PageCommand(Op op, const Value* key, int limit, bool lock, uint64_t windowEnd) const;
  // One page's statement, as ReadPage takes it; with `lock`, the rows' locks
  // are taken with it, unless another user holds one of them: then the rows
  // are read without, and `lock` is set false.
  // `windowEnd` (0: none): only rows of the blocks before it.
  Result SelectPage(Op op, const Value* key, int limit, bool& lock, uint64_t windowEnd = 0);
  // The table's size in blocks, now.
  uint64_t TableBlocks();
  // Whether every row of the page shown was locked by its read in the open
  // transaction.
  bool PageLocked() const {
    return lockedPageSeq_ != 0 && lockedPageSeq_ == pageSeq_ && lockedPageGen_ == conn_->TxnGeneration();
  }
  // Drops from rows[0 .. n) those this cursor moved ahead of the walk;
  // returns the rows kept, at the front.
  int DropMoved(std::vector<Value>& rows, std::vector<std::string>& ids, int n);
  // The WHERE that names the current row (by primary key, else ctid).
  std::string RowSql(int pos, std::vector<std::optional<std::string>>& params) const;
  std::string RowId(int pos) const;   // the row's identity as text
  bool SeekWhere(const std::string& condition, const std::vector<Value>& values);
  [[noreturn]] void Refused(const PgError& e, const std::string& what);
  // Locks rows from the current one on (`count` rows) and refreshes them.
  void LockRows(int count);

  std::shared_ptr<PgConnection> conn_;
  std::shared_ptr<TableMeta> table_;
  bool readOnly_;
  const int pageRows_;   // the rows of a full page
  std::string selectList_;
  // Order: SQL expressions with their direction (NULLs first or last) and
  // whether they can be NULL; the last ones make each row's position unique.
  struct OrderKey {
    int column;   // -1: ctid
    std::string expr;
    bool nullsFirst;
    bool notNull;
  };
  std::vector<OrderKey> keys_;
  uint64_t pageSeq_ = 0;   // counts the pages shown
  // The edit lock.
  bool lockLost_ = false;
  // The page read with its rows' locks: its number and transaction.
  uint64_t lockedPageSeq_ = 0, lockedPageGen_ = 0;
  // Rows locked ahead in this transaction (by identity), and where the last
  // lock was, to see a pass going row after row.
  std::unordered_set<std::string> ahead_;
  uint64_t aheadGen_ = 0;
  uint64_t lastLockSeq_ = 0;
  int lastLockPos_ = -2;
  bool continuation_ = false;   // the page follows the one whose last row was locked last
  int aheadRun_ = 0;
  // Rows written by this cursor, by the ctid of their new version when that
  // lies after the old one (TidNumber). Where the ctid alone orders, the
  // nearest first, and those the walk has passed are let go as it passes
  // them; where it follows an index's fields, each is let go when met.
  bool tidOrder_ = false;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> moved_;
  std::unordered_set<uint64_t> movedInIndex_;
  // Where the ctid alone orders: the blocks a forward read asks for at once,
  // fitted to what the last read needed.
  static constexpr uint64_t kMinTidWindow = 8, kMaxTidWindow = uint64_t{1} << 24;
  uint64_t tidWindow_ = kMinTidWindow;
  // The next page, read ahead (PgConnection::SendAhead): after aheadKey_,
  // aheadLimit_ rows.
  bool aheadSent_ = false;
  std::vector<Value> aheadKey_;
  int aheadLimit_ = 0;
  std::vector<Value> moreRows_;
  std::vector<std::string> moreIds_;
};

}  // namespace db::postgres
