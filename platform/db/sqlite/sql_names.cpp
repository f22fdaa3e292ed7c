// The names of tables in SQL text (see sql_names.h): a pass over the places
// where the statement names a table (sql_tokens.h).
#include "platform/db/sqlite/sql_names.h"

#include "platform/db/sql_tokens.h"
#include "platform/rtl/text.h"

namespace db::sqlite {

std::string ReplaceDbTableNames(const std::string& sql,
                                const std::function<std::optional<std::string>(const std::string&)>& replacement) {
  using namespace engine;
  const std::vector<SqlToken> tokens = TokenizeSql(sql, SqlDialect::kSqlite).tokens;
  std::vector<SqlEdit> edits;
  for (const TableNamePlace& place : TableNamePlaces(sql, tokens)) {
    const std::string& name = place.name;
    if (!(name.size() > 3 && rtl::SameText(std::string_view(name).substr(name.size() - 3), ".db"))) continue;
    if (auto found = replacement(name)) edits.push_back({tokens[place.first].begin, tokens[place.last].end, *found});
  }
  return ApplyEdits(sql, edits);
}

}  // namespace db::sqlite
