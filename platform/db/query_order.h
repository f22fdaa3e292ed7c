// One stable order for a query's equal sort keys, on every engine.
//
// A query such as "Select * From PrecoCli Where Filial = 1 Order By
// Cod_Reduz" leaves the order of rows with the same Cod_Reduz to the engine:
// a server returns them in storage order, which its own UPDATEs change, so a
// pass that reads the query again after a stop would meet them in another
// order than before it. Every engine's OpenQuery therefore appends the
// table's primary key to the ORDER BY of a query over one table, so that
// equal keys come in primary-key order, the order a table is visited in.
//
// The rewrite is deliberately narrow: it touches only a top-level SELECT
// over exactly one table (no join, no comma list, no subquery in FROM) that
// has a top-level ORDER BY and no DISTINCT, GROUP BY, HAVING, WINDOW or
// compound (UNION, INTERSECT, EXCEPT), where a key column may not be named in
// the ORDER BY. Everything else is returned as written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/db/sql_tokens.h"

namespace db::engine {

// `sql` with ", Q."K1", Q."K2"..." appended to its ORDER BY list (before any
// LIMIT, OFFSET, FETCH or FOR clause), where Q is the table's alias or, without
// one, the table as written, and K1... are the names `primaryKey` gives for
// the table (called with the table's name, unquoted, without a schema).
// `dialect` is the SQL the statement is written in (sql_tokens.h).
// `primaryKey` returns an empty list for a table it does not know or that
// has no primary key; it must not throw. Returns `sql` unchanged when the
// statement is not of the narrow kind above or the key is empty.
std::string OrderTiesByKey(const std::string& sql, SqlDialect dialect,
                           const std::function<std::vector<std::string>(const std::string& table)>& primaryKey);

}  // namespace db::engine
