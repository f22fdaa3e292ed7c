// The engines compiled into platform_db. An engine is a folder beside this
// file, whose CMakeLists.txt adds its sources to platform_db, and a line
// here; it touches no dataset and no other engine.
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
