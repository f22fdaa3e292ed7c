// The query service (query_service.h) that SQLite gives engines without SQL
// of their own (a folder of Paradox tables, for one). The statement runs in
// a private SQLite database whose virtual-table module serves the tables of the engine's connection over the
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

#include "platform/db/query_service.h"

namespace db::sqlite {

// The service, one for the process (it keeps no state between queries: each
// runs in a database of its own); it lives as long as the program.
engine::QueryService& VirtualQueries();

}  // namespace db::sqlite
