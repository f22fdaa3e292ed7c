// The check of a database through its engine (see check.h).
#include "tools/dbtool/check.h"

#include <algorithm>

#include "platform/db/engine.h"
#include "tools/dbtool/copy.h"

namespace dbtool {

CheckResult CheckDatabase(
    const std::string& url, const std::function<void(const std::string& table, int64_t done, int64_t total)>& progress) {
  auto connection = db::engine::Connect(ReadOnlyUrl(url));
  CheckResult result;
  result.problems = connection->Check(progress);
  for (const std::string& table : connection->TableNames()) {
    const std::string prefix = "Table " + table + ": ";
    if (std::none_of(result.problems.begin(), result.problems.end(),
                     [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }))
      result.fine.push_back(table);
  }
  connection->Close();
  return result;
}

}  // namespace dbtool
