// The storage engine interface. Every engine (SQLite, Paradox files,
// PostgreSQL) implements Connection and Cursor; datasets, fields and links
// are written once, above these two classes, and never see an engine's own
// types. Engines register by URL scheme ("sqlite", "paradox", "postgresql")
// and are reached through Connect(url).
//
// A Cursor walks the rows of one table (in primary-key order or in the order
// of an index chosen by its leading fields) or the read-only result of one
// query, a row at a time, without holding the whole result in memory. It has
// at most one current row. Writes go through the cursor and join its
// connection's group of posts (see Connection); record locks are respected
// by other processes: the engine's own row locks where it has them, else the
// engine-neutral lock book beside the database (lock_book.h).
//
// Errors: every operation that fails throws db::EDatabaseError with a message
// that names the database, table, field or key concerned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/journal_store.h"
#include "platform/db/limits.h"
#include "platform/db/value.h"

namespace db {
class DatasetPass;   // pass.h
}

namespace db::engine {

// A column as the engine reports it.
struct FieldDef {
  std::string name;
  TFieldType type = TFieldType::ftUnknown;
  int size = 0;            // characters of a text column, 0 when unbounded or not text
  bool required = false;   // NOT NULL
};

// A secondary index to create.
struct IndexDef {
  std::string name;
  std::vector<std::string> fields;
  bool unique = false;
};

// A table to create: its fields in order, the fields of its primary key (none:
// rows are kept in insertion order) and its secondary indexes.
struct TableDef {
  std::string name;
  std::vector<FieldDef> fields;
  std::vector<std::string> primaryKey;
  std::vector<IndexDef> indexes;
};

// A database URL split up: "sqlite:/data/velmor.db?mode=ro&sync=full" gives
// scheme "sqlite", path "/data/velmor.db", options {mode: ro, sync: full}.
// For URLs with an authority ("postgresql://host/db") path holds everything
// after the scheme's colon, options still split off.
struct Url {
  std::string text;    // as given
  std::string scheme;  // lower case
  std::string path;
  std::map<std::string, std::string> options;

  // Throws EDatabaseError for text without a scheme, and for an option
  // given twice ("?mode=ro&mode=rw"), which would leave the reader to guess
  // which one holds.
  static Url Parse(const std::string& text);
};

class Connection;

class Cursor {
 public:
  virtual ~Cursor() = default;

  virtual Connection& Owner() const = 0;
  // The table's name as the database spells it, or a description of the query.
  virtual const std::string& Name() const = 0;
  virtual const std::vector<FieldDef>& Fields() const = 0;
  // A field's type as the database declares it ("BOOLEAN", "VARCHAR(40)"),
  // for messages; "" where the engine has no such text.
  virtual std::string DeclaredType(int /*field*/) const { return ""; }
  // Field indexes of the visiting order's fields, leading first. SetRange and
  // FindKey take values for a prefix of these.
  virtual const std::vector<int>& OrderFields() const = 0;
  // Field indexes of the primary key (empty when the table has none).
  virtual const std::vector<int>& KeyFields() const = 0;
  virtual bool ReadOnly() const = 0;

  // Restricts the cursor to rows whose leading order fields equal `leading`
  // (NULL matches NULL); an empty vector lifts the restriction, and `none`
  // restricts to no row at all. Leaves the cursor without a current row:
  // call First().
  virtual void SetRange(const std::vector<Value>& leading, bool none = false) = 0;

  // Moves; each returns whether the move landed on a row. A failed Next or
  // Prior leaves the current row as it was; a failed First or Last leaves none.
  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prior() = 0;
  virtual bool HasRow() const = 0;
  // The current row's position in the visiting order (within the range),
  // from 1; 0 without a current row.
  virtual int64_t RecNo() = 0;
  // The exact number of rows (within the range).
  virtual int64_t Count() = 0;
  // Moves to the first row whose leading order fields equal `leading`; false
  // (and no move) when there is none.
  virtual bool FindKey(const std::vector<Value>& leading) = 0;
  // Moves to the first row in the visiting order whose field equals `value`;
  // false (and no move) when there is none. Engines answer this without
  // scanning the result where they can (an index on the field).
  virtual bool Locate(int field, const Value& value) = 0;

  // The current row's value of a field (NULL without a current row).
  virtual const Value& Get(int field) const = 0;
  // The current row's key for messages: "Filial=1, Cod_Reduz=42".
  virtual std::string DescribeKey() const = 0;

  // Takes the write lock of the current row for an edit, failing at once
  // (EDatabaseError, naming table and key) when another user holds it, and
  // brings the row up to date. The lock is held until Unlock() or until the
  // row is written; from then until the write is committed, the row is kept
  // from other users' edits by the engine's own row lock or by its table's
  // mark (lock_book.h), for which another user's Lock() waits a bounded time
  // before failing as on a held lock.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Writes the listed fields of the current (locked) row from values[field].
  virtual void Update(const std::vector<int>& fields, const Value* values) = 0;
  // Adds a row with the listed fields set from values[field] (the rest take
  // their defaults) and makes it the current row.
  virtual void Insert(const std::vector<int>& fields, const Value* values) = 0;
  // Deletes the current row (taking its lock first) and moves to the next row,
  // or to the last when it was the last.
  virtual void Delete() = 0;
};

// One connection to one database. Every cursor of a connection shares its
// transaction: posts are grouped and committed together at SaveChanges, when
// a dataset closes, before an error reaches the program, from the idle hook,
// at exit, and when the group's work or age calls for it (post_group.h, by
// the connection's Limits). A commit that fails is never silent: it raises at
// once where the caller can see it, or else at the next call of a dataset of
// the connection (CheckFailure). Every built-in engine gets these calls from
// the engine-neutral GroupedConnection (grouped_connection.h).
class Connection {
 public:
  virtual ~Connection() = default;

  virtual const std::string& UrlText() const = 0;
  virtual bool ReadOnly() const = 0;

  // A cursor on the table `name` (found without regard to case or to a ".DB"
  // extension), in primary-key order, or in the order of the index whose
  // leading fields are `indexFields` (EDatabaseError naming table and fields
  // when there is none). `exclusive` refuses to open while another process has
  // the table open, and keeps others out while open.
  virtual std::unique_ptr<Cursor> OpenTable(const std::string& name,
                                            const std::vector<std::string>& indexFields,
                                            bool exclusive) = 0;
  // A read-only cursor on the result of one SELECT statement, in the order the
  // statement gives, as it stood when the cursor opened.
  virtual std::unique_ptr<Cursor> OpenQuery(const std::string& sql) = 0;

  // What a dataset's post writes, kept until its group commits so that a
  // group whose commit fails can be replayed post by post (post_group.h):
  // KeepPost right before `cursor`'s Update or Insert of `fields` from
  // `values` (the row as it stands is the one to find again, and what it
  // must still hold), PostKept once that returned. A post that is not kept
  // (a delete, a write made straight on a cursor) leaves its group to be
  // lost whole if its commit fails.
  enum class PostKind : uint8_t { kUpdate, kInsert };
  virtual void KeepPost(PostKind /*kind*/, const Cursor& /*cursor*/, const std::vector<int>& /*fields*/,
                        const Value* /*values*/) noexcept {}
  virtual void PostKept() noexcept {}

  // Commits the pending posts. Returns 0 or the engine's error code; a
  // failure is also kept for CheckFailure(), so that it cannot go unseen.
  // On a closed connection: kClosed, on every engine.
  static constexpr int kClosed = 21;
  virtual int SaveChanges() noexcept = 0;
  // Commits the pending posts; throws EDatabaseError naming the lost posts.
  virtual void Commit() = 0;
  // Commits when the pending posts have waited long enough (see above).
  virtual void Tick() = 0;
  // Raises, once, a commit failure that no caller has seen yet.
  void CheckFailure() {
    if (failurePending_) [[unlikely]] RaiseFailure();
  }
  // The idle hook: commits pending posts; throws like Commit().
  virtual void Idle() = 0;

  // A consistent view for a reader that walks whole tables (a dump): from
  // BeginSnapshot until EndSnapshot every read of every cursor of the
  // connection sees the database as it stood when BeginSnapshot returned,
  // whatever other programs commit meanwhile. Pending posts are committed
  // first; writing through the connection while the snapshot is held is an
  // EDatabaseError, and so may be opening a query. Returns false, holding
  // nothing, when the engine cannot give one; throws EDatabaseError when it
  // should but fails (records in edit mode, for instance).
  virtual bool BeginSnapshot() { return false; }
  virtual void EndSnapshot() noexcept {}

  // Creates a table (tools build databases through this on any engine).
  virtual void CreateTable(const TableDef& table) = 0;
  virtual std::vector<std::string> TableNames() = 0;

  // The definition of table `name` (found as OpenTable finds it), such that
  // CreateTable on another engine makes a table of the same shape: its fields,
  // its primary key and the secondary indexes a TableDef can state (an index
  // on expressions or on part of the rows is left out; a descending column is
  // reported as ascending). Throws EDatabaseError for a missing table.
  // The default reads a cursor's fields and key and reports no secondary
  // index: engines that have secondary indexes override it.
  virtual TableDef DescribeTable(const std::string& name);
  // Removes table `name` and its indexes; EDatabaseError when it is missing or
  // cannot be removed. The default refuses: an engine that can drop tables
  // overrides it.
  virtual void DropTable(const std::string& name);

  // Hears how far a long walk has come: `done` of `total` rows of `table`.
  using Progress = std::function<void(const std::string& table, int64_t done, int64_t total)>;
  // Walks every table and index and returns what is wrong, one sentence per
  // problem naming the table, the index or the key concerned; empty when
  // nothing is. Changes nothing. Throws EDatabaseError only when the database
  // cannot be read at all. The default walks the tables through cursors
  // (CheckTablesThroughCursors, table_check.h); engines add checks of their
  // own storage.
  virtual std::vector<std::string> Check(const Progress& progress);

  // Commits and closes; cursors still open keep the connection's resources
  // until they close, but may no longer be used. When the commit fails, the
  // connection is closed all the same and the failure is raised as by
  // Commit(). Closing a closed connection does nothing.
  virtual void Close() = 0;

  // The pass journal's place in this database (journal_store.h); null when
  // the engine keeps none.
  virtual JournalStore* Journal() { return nullptr; }
  // The participant in every commit from now on (null: none); not owned. An
  // engine calls it from each commit of a write transaction: BeforeCommit
  // just before the commit, then Committed or RolledBack.
  virtual void SetCommitHook(CommitHook* hook) { commitHook_ = hook; }
  CommitHook* CurrentCommitHook() const { return commitHook_; }
  // The pass open on this connection (pass.h), null when none: the pass sets
  // itself here for its lifetime (not owned), and the connection's datasets
  // join it through this.
  DatasetPass* OpenPass() const noexcept { return openPass_; }
  void SetOpenPass(DatasetPass* pass) noexcept { openPass_ = pass; }

 protected:
  virtual void RaiseFailure() = 0;
  bool failurePending_ = false;
  CommitHook* commitHook_ = nullptr;

 private:
  DatasetPass* openPass_ = nullptr;
};

// Opens a connection that keeps `limits` for its life.
using ConnectionFactory = std::function<std::shared_ptr<Connection>(const Url& url, const Limits& limits)>;

// Registers the engine for a URL scheme (compared without regard to case),
// with the limits its connections have unless the caller gives others.
void RegisterEngine(const std::string& scheme, ConnectionFactory factory, const Limits& defaults = Limits{});
// Opens a new connection, with the engine's limits or with `limits`;
// EDatabaseError for an unknown scheme or a database that cannot be opened.
std::shared_ptr<Connection> Connect(const std::string& url);
std::shared_ptr<Connection> Connect(const std::string& url, const Limits& limits);
// The limits the engine of `url` gives its connections, for a caller that
// changes a few of them (EDatabaseError for an unknown scheme).
Limits DefaultLimits(const std::string& url);

// The cursor behind a dataset's handle, or null for a handle that is null or
// whose cursor has been closed. Handles stay valid only while their cursor is
// open; cursors enter and leave this registry themselves (CursorRegistration).
Cursor* CursorFromHandle(void* handle);
class CursorRegistration {
 public:
  explicit CursorRegistration(Cursor* cursor);
  ~CursorRegistration();
  CursorRegistration(const CursorRegistration&) = delete;
  CursorRegistration& operator=(const CursorRegistration&) = delete;

 private:
  Cursor* cursor_;
};

}  // namespace db::engine
