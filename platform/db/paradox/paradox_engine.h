// The Paradox engine: a Connection on a folder of Paradox tables and the
// Cursor that walks one of them (engine.h says what each promises).
//
// A table is a TableFile (table_file.h) shared by every cursor of the
// connection. Keyed tables are visited in key order (the block chain),
// unkeyed ones in physical order; an order that no file on disk gives (a
// data module's IndexFieldNames) is served by an index the cursor builds in
// memory, rebuilt when the table's records or that order's fields change.
//
// Writes join the connection's transaction, which the engine-neutral post
// group (post_group.h, through grouped_connection.h) commits by its rules:
// at SaveChanges, Close, before an error reaches the program, from the idle
// hook, and when the group's work or age calls for it (the connection's
// Limits; a transaction holds at most 32,768 posts, whose changed blocks stay
// in memory until its commit). A table commits through its journal
// (table_file.h), and the pass journal's chunk with it (px_journal.h). While
// a transaction writes a table the connection holds that table's write lock,
// so that two processes never interleave commits of one table; other
// processes' commits are noticed by the header's change counters when a
// cursor seeks or locks a record.
//
// Record locks are the engine-neutral lock book's (lock_book.h): named by
// the table and the record's key values (every value, for a table without a
// key), kept in the lock file .velmor-lock beside the tables, which other
// processes of this layer respect and which lets go of a process's locks
// when it dies.
#pragma once

#include <memory>
#include <string>

#include "platform/db/engine.h"

namespace db::paradox {

// Registers the "paradox" scheme: paradox:FOLDER[?mode=ro&sync=full].
void RegisterEngine();

// Opens a connection that keeps `limits`; throws EDatabaseError naming the
// folder when it is not a folder, or when another program's Paradox engine
// is using its tables now (its network control or lock files are locked) and
// the URL is not read-only.
std::shared_ptr<engine::Connection> Open(const engine::Url& url, const engine::Limits& limits);

}  // namespace db::paradox
