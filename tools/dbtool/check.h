// `dbtool check URL`: walks every table and index of a database and reports
// what is wrong, changing nothing: the engine's Check (engine.h), which on
// SQLite is the file's integrity check and then a walk of every table and
// index through the engine's cursors (platform/db/table_check.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dbtool {

struct CheckResult {
  std::vector<std::string> problems;   // one sentence each, "Table NAME: ..."
  std::vector<std::string> fine;       // the tables no problem names
};

// The problems found in the database at `url`, opened read-only (mode=ro,
// unless the URL says otherwise), and the tables that have none. `progress`
// (may be empty) hears of each table's walk. A table that cannot be read is
// a problem and the rest are still checked; throws db::EDatabaseError only
// when the database cannot be opened or its tables cannot be listed.
CheckResult CheckDatabase(
    const std::string& url, const std::function<void(const std::string& table, int64_t done, int64_t total)>& progress);

}  // namespace dbtool
