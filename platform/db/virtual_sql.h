// SQL queries for engines that have no SQL of their own (a folder of Paradox
// tables, for one). The statement runs in a private SQLite database whose
// virtual-table module serves the tables of the engine's connection over the
// engine's own cursors, so that SQLite does the joins, conditions, grouping
// and sorting and the engine only walks and seeks its tables. The dialect is
// therefore SQLite's, as on the SQLite engine.
//
//   - A table is known by the name TableNames() gives it, found without
//     regard to case or to a ".DB" extension ("From PrecoCli",
//     "From PRECOCLI.DB", "From \"precocli.db\"" name the same table). Only
//     the tables that the statement names are opened.
//   - Each table offers SQLite's planner its primary key and its secondary
//     indexes (DescribeTable): equality (= or IS) on their leading fields is
//     served by Cursor::SetRange, and the key order serves an ORDER BY on
//     leading key fields that are not texts (a text key's order is the
//     engine's own collation, which need not be SQLite's). Everything else
//     SQLite checks or sorts itself.
//   - Values cross as SQLite's kinds: integers, reals (currency values as
//     REAL, as the SQLite engine stores them), texts; columns are declared
//     with the SQLite engine's type names, so a query's fields have the kinds
//     they would have there.
//   - The result is copied, as the statement runs, into a table of the
//     private database (a temporary file, so a large result costs disk, not
//     memory), and the cursor returned pages through that copy: a read-only
//     snapshot in the statement's order, as the SQLite engine's query cursors
//     are. The engine's cursors are closed before the query's cursor is
//     handed back.
#pragma once

#include <memory>
#include <string>

#include "platform/db/engine.h"

namespace db::engine {

// Runs `sql`, one SELECT statement, over the tables of `connection` and
// returns a read-only cursor on its result, as Connection::OpenQuery
// promises; an engine's OpenQuery calls this and nothing else. The tables are
// read through the connection's cursors, so the result holds what they show
// (posts of this connection not yet committed included).
// Throws EDatabaseError: for SQL text that is not one SELECT statement or
// does not parse (with SQLite's reason), for a table the connection does not
// have (naming it), and with the engine's own error (as the engine raised
// it) when reading a table fails. Nothing is left open when it throws.
// `connection` must outlive the cursor, which reports it as its Owner().
std::unique_ptr<Cursor> OpenVirtualQuery(Connection& connection, const std::string& sql);

}  // namespace db::engine
