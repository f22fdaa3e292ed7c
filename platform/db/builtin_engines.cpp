// The engines compiled into platform_db. Adding an engine adds a line here
// and touches no dataset.
#include "platform/db/internal.h"
#include "platform/db/paradox/paradox_engine.h"
#include "platform/db/postgres/pg_engine.h"
#include "platform/db/sqlite/sqlite_engine.h"
#include "platform/db/sqlite/virtual_query.h"

namespace db::detail {

void RegisterBuiltinEngines() {
  sqlite::RegisterEngine();
  paradox::RegisterEngine(sqlite::VirtualQueries());   // no SQL of its own: SQLite's, over its cursors
  postgres::RegisterEngine();
}

}  // namespace db::detail
