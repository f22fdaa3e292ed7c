// SQL for engines that have none of their own. An engine that cannot run a
// query itself (a folder of Paradox tables) is handed a QueryService when it
// is registered (builtin_engines.cpp) and runs every query through it, over
// the engine's own cursors; so the engine-neutral layer and the engine never
// depend on whose SQL serves them. The one implementation runs statements in
// a private SQLite database over the engine's cursors
// (sqlite/virtual_query.h): the dialect is then SQLite's.
#pragma once

#include <memory>
#include <string>

#include "platform/db/engine.h"

namespace db::engine {

class QueryService {
 public:
  virtual ~QueryService() = default;

  // Runs `sql`, one SELECT statement, over the tables of `connection` and
  // returns a read-only cursor on its result, as Connection::OpenQuery
  // promises; an engine's OpenQuery calls this and nothing else. The tables
  // are read through the connection's cursors, so the result holds what they
  // show (posts of this connection not yet committed included). A table is
  // found by the names TableNames() gives, without regard to case or to a
  // ".DB" extension.
  // Throws EDatabaseError: for SQL text that is not one SELECT statement or
  // does not parse (with the reason), for a table the connection does not
  // have (naming it), and with the engine's own error (as the engine raised
  // it) when reading a table fails. Nothing is left open when it throws.
  // `connection` must outlive the cursor, which reports it as its Owner().
  virtual std::unique_ptr<Cursor> OpenQuery(Connection& connection, const std::string& sql) = 0;
};

}  // namespace db::engine
