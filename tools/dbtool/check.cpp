// The check of a database through its engine (see check.h).
#include "tools/dbtool/check.h"

#include "platform/db/engine.h"
#include "tools/dbtool/copy.h"

namespace dbtool {

std::vector<std::string> CheckDatabase(
    const std::string& url, const std::function<void(const std::string& table, int64_t done, int64_t total)>& progress) {
  auto connection = db::engine::Connect(ReadOnlyUrl(url));
  std::vector<std::string> problems = connection->Check(progress);
  connection->Close();
  return problems;
}

}  // namespace dbtool
