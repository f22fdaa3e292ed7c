// The re-save pass through the data-access layer, as the re-save program
// runs it: the part of every re-save benchmark that is timed, on whatever
// engine the alias names.
#pragma once

#include <cstdint>

namespace db {
class TTable;
}

namespace bench {

// Opens `tableName` in `table` (closing what it had open), and for every
// record in key order hands the progress position on, edits it, rounds
// `field` to two decimals with Arredonda, posts it and moves on; then makes
// the save-changes call and closes the table. Returns the record count.
int64_t ResaveTable(db::TTable& table, const char* tableName, const char* field);

}  // namespace bench
