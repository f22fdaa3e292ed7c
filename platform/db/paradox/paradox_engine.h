// The Paradox engine: a Connection on a folder of Paradox tables and the
// Cursor that walks one of them (engine.h says what each promises).
//
// A table is a TableFile (table_file.h) shared by every cursor of the
// connection. Keyed tables are visited in key order (the block chain),
// unkeyed ones in physical order; an order that no file on disk gives (a
// data module's IndexFieldNames) is served by an index the cursor builds in
// memory, rebuilt when the table's records or that order's fields change.
//
// Writes join the connection's transaction and reach the files at its
// commit (SaveChanges, Close, an error, the idle hook, or when the oldest
// pending post is 100 ms old). While a transaction writes a table the
// connection holds that table's write lock, so that two processes never
// interleave commits of one table; other processes' commits are noticed by
// the header's change counters when a cursor seeks or locks a record.
//
// Record locks: a byte per record, named by the table and the hash of its
// primary-key bytes, in a lock file beside the tables (RecordLocks), which
// other processes of this layer respect and which dies with its process.
#pragma once

#include <memory>
#include <string>

#include "platform/db/engine.h"
#include "platform/db/query_service.h"
#include "platform/rtl/file_system.h"

namespace db::paradox {

// Registers the "paradox" scheme: paradox:FOLDER[?mode=ro&sync=full]. The
// connections run their queries through `queries` (query_service.h), which
// must live as long as the program.
void RegisterEngine(engine::QueryService& queries);

// Opens a connection; throws EDatabaseError naming the folder when it is not
// a folder, or when another program's Paradox engine is using its tables now
// (its network control or lock files are locked) and the URL is not read-only.
// Every file of the folder is reached through `files` (the registered engine
// passes the operating system's), which must outlive the connection, as
// must `queries`, the SQL that the folder borrows.
std::shared_ptr<engine::Connection> Open(const engine::Url& url, engine::QueryService& queries,
                                         rtl::FileSystem& files);

namespace testing {
// Commits when asked, never because time passed, while held (true).
void SetCommitInterval(int milliseconds);
}  // namespace testing

}  // namespace db::paradox
