// The Paradox engine: a Connection on a folder of Paradox tables and the
// Cursor that walks one of them (engine.h says what each promises). The
// connection is declared here and made in paradox_engine.cpp; the cursor is
// px_cursor.cpp's, reached through NewCursor.
//
// A table is a TableFile (table_file.h) shared by every cursor of the
// connection. Keyed tables are visited in key order (the block chain),
// unkeyed ones in physical order; an order led by other fields (a data
// module's IndexFieldNames) by the secondary index file whose leading fields
// they are (secondary_index.h), or, while that file cannot serve (stale,
// damaged), by an index the cursor builds in memory. An order that neither
// the primary key nor a secondary index leads is refused at the open, as on
// every engine.
//
// Writes join the connection's transaction, which the engine-neutral post
// group (post_group.h, through grouped_connection.h) commits by its rules:
// at SaveChanges, Close, before an error reaches the program, from the idle
// hook, and when the group's work or age calls for it (the connection's
// Limits; a transaction holds at most 32,768 posts, whose changed blocks stay
// in memory until its commit). Each table commits through its own journal
// (table_file.h); a pass journal's chunk goes first, as pending, and is
// marked committed once every table is (px_journal.h). While a transaction
// writes a table the connection holds that table's write lock, so that two
// processes never interleave commits of one table; other processes' commits
// are noticed by the header's change counters when a cursor seeks or locks a
// record.
//
// Record locks are the engine-neutral lock book's (lock_book.h): named by
// the table and the record's key values (every value, for a table without a
// key), kept in the lock file .velmor-lock beside the tables, which other
// processes of this layer respect and which lets go of a process's locks
// when it dies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/grouped_connection.h"
#include "platform/db/paradox/px_journal.h"
#include "platform/db/paradox/secondary_index.h"
#include "platform/db/paradox/table_file.h"
#include "platform/db/paradox/validity.h"
#include "platform/db/query_service.h"
#include "platform/rtl/file_system.h"

namespace db::paradox {

// Registers the "paradox" scheme: paradox:FOLDER[?mode=ro&sync=full]. The
// connections run their queries through `queries`, which must live as long
// as the program.
void RegisterEngine(engine::QueryService& queries);

// Opens a connection that keeps `limits`; throws EDatabaseError naming the
// folder when it is not a folder, or when another program's Paradox engine
// is using its tables now (its network control or lock files are locked) and
// the URL is not read-only.
// Every file of the folder is reached through `files` (the registered engine
// passes the operating system's), and its queries run through `queries`
// (query_service.h); both must outlive the connection.
std::shared_ptr<engine::Connection> Open(const engine::Url& url, const engine::Limits& limits,
                                         engine::QueryService& queries, rtl::FileSystem& files);

// What the cursors of one connection share about one table.
struct TableState {
  std::unique_ptr<TableFile> file;
  std::unique_ptr<SecondaryIndexes> indexes;   // observes `file`, so goes before it
  std::string name;        // as stored
  engine::GroupedConnection::TableOpens opens;
  bool writeLocked = false;
  // Its validity checks (validity.h): read when a transaction first writes
  // the table in a pass (since a cursor opened it, or the program last
  // waited for its user) or after a restructure, and taken anew then when
  // the .VAL's bytes changed.
  Validity validity;
  std::string valPath;              // the .VAL beside it; "" when none was found
  std::vector<uint8_t> valBytes;    // what it held when read
  int valState = -1;                // the table's state byte it was read for
  bool valRead = false;
  int valForState = -1;             // the state byte BeginWrite last read it at; -1: not in this pass
  // Whether the table has no check to make of a post that keeps the key,
  // which is the usual post of a pass: its .VAL read and usable, declaring
  // nothing. Inline: it is asked once a post.
  bool NoChecks() const { return valRead && !validity.Declares() && validity.Unusable().empty(); }
};

class PxConnection final : public engine::GroupedConnection, public std::enable_shared_from_this<PxConnection> {
 public:
  // See Open.
  PxConnection(const engine::Url& url, const engine::Limits& limits, engine::QueryService& queries,
               rtl::FileSystem& files);
  ~PxConnection() override { CloseQuietly(); }

  const std::string& UrlText() const override { return urlText_; }
  bool ReadOnly() const override { return readOnly_; }
  std::unique_ptr<engine::Cursor> OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                            bool exclusive) override;
  // Served by the query service the connection was given, over this engine's cursors.
  std::unique_ptr<engine::Cursor> OpenQuery(const std::string& sql) override;
  void CreateTable(const engine::TableDef& table) override;
  std::vector<std::string> TableNames() override;
  // The table's fields and key, and its secondary index files' definitions.
  engine::TableDef DescribeTable(const std::string& name) override;
  void DropTable(const std::string& name) override;
  // The walk through cursors, then each table's primary index against its blocks.
  std::vector<std::string> Check(const Progress& progress) override;
  engine::JournalStore* Journal() override;

  // For cursors.
  const std::string& Folder() const { return folder_; }
  // Why nothing may be written: a mount without byte-range locks, or mode=ro.
  std::string ReadOnlyWhy() const {
    return readOnlyWhy_.empty() ? "database " + folder_ + " is open read-only (mode=ro)" : readOnlyWhy_;
  }
  // The state of table `name` (found without regard to case or to a ".DB"
  // extension), loaded on first use; EDatabaseError when there is none.
  std::shared_ptr<TableState> Table(const std::string& name);
  // A cursor of `t` opened with `exclusive` closed.
  void ReleaseTable(TableState& t, bool exclusive);
  // Joins the post group's transaction for a write to `t`, taking the
  // table's write lock (waiting up to 10 s for another process's commit);
  // throws when it stays busy.
  void BeginWrite(TableState& t);

  // Validity checks (px_checks.cpp). Each throws EDatabaseError, naming the
  // table, field, record and check, when the change may not be written:
  // the table's .VAL cannot be used (damaged, of an unknown version, out of
  // date), or the record breaks one of its checks. They write nothing.
  // An update of the current record `old` of `t` to `rec`:
  void CheckUpdate(TableState& t, const uint8_t* rec, const uint8_t* old);
  // An insert of `rec`, which first gets the defaults of the fields the
  // insert does not give (given[f] == 0):
  void CheckInsert(TableState& t, uint8_t* rec, const std::vector<char>& given);
  // A delete of `old`:
  void CheckDelete(TableState& t, const uint8_t* old);
  // What is wrong with `t`'s .VAL, for Check: "" when nothing.
  std::string ValidityProblem(TableState& t);

 private:
  // engine::GroupedConnection: the tables go.
  void Release() noexcept override { tables_.clear(); }
  // The next pass reads each table's .VAL again at its first write.
  void WaitsForUser() noexcept override {
    for (auto& [name, t] : tables_) t->valForState = -1;
  }
  // engine::Transactions: a transaction is the set of tables written since
  // it began; each commits through its journal.
  void BeginTransaction() override {}
  int CommitTransaction(std::string& reason) noexcept override;
  void RollbackTransaction() noexcept override;
  // The blocks a transaction changes stay in memory until its commit.
  int64_t MaxPosts() noexcept override { return 32768; }
  void ReleaseWriteLocks() noexcept;
  // Reads `t`'s .VAL when it was not read or its bytes changed since.
  void ReadValidity(TableState& t);
  // How the checks of one table reach the folder's others.
  OtherTables Others();
  static std::string WriteLockName(const TableState& t) { return t.name + "\x01writing"; }

  std::string urlText_, folder_;
  engine::QueryService& queries_;   // not owned: lives as long as the program
  rtl::FileSystem& files_;
  bool readOnly_ = false, sync_ = false;
  std::string readOnlyWhy_;   // set when a mount cannot keep writers apart
  std::map<std::string, std::shared_ptr<TableState>> tables_;
  std::vector<std::shared_ptr<TableState>> writing_;
  std::unique_ptr<PxJournal> journal_;   // goes before the lock file (the base's): it uses it to the end
};

// A cursor on `t` in the order of the fields `order` (empty: the primary
// key's, or the physical order of a table without one), led by the primary
// key or, with `index` >= 0, by that secondary index of t->indexes; for
// OpenTable, which has counted the open (ReleaseTable undoes it when the
// cursor goes).
std::unique_ptr<engine::Cursor> NewCursor(std::shared_ptr<PxConnection> conn, std::shared_ptr<TableState> t,
                                          std::vector<int> order, int index, bool exclusive);

}  // namespace db::paradox
