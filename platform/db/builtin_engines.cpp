// The engines compiled into platform_db. Adding an engine adds a line here
// and touches no dataset.
#include "platform/db/internal.h"
#include "platform/db/paradox/paradox_engine.h"
#include "platform/db/postgres/pg_engine.h"
#include "platform/db/sqlite/sqlite_engine.h"

namespace db::detail {

void RegisterBuiltinEngines() {
  sqlite::RegisterEngine();
  paradox::RegisterEngine();
  postgres::RegisterEngine();
}

}  // namespace db::detail
