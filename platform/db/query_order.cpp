// Appending a table's primary key to a query's ORDER BY (see query_order.h).
// A pass over the statement's tokens (sql_tokens.h) outside parentheses, so
// that a word inside a string, a comment or a subquery never counts as a
// clause of the statement itself.
#include "platform/db/query_order.h"

#include "platform/db/sql_tokens.h"

namespace db::engine {

std::string OrderTiesByKey(const std::string& sql, SqlDialect dialect,
                           const std::function<std::vector<std::string>(const std::string& table)>& primaryKey) {
  // An open string, name or comment leaves the statement to the engine.
  const SqlTokens all = TokenizeSql(sql, dialect);
  if (!all.complete) return sql;
  std::vector<SqlToken> top;   // the statement's own tokens, outside parentheses
  for (const SqlToken& t : all.tokens)
    if (t.depth == 0) top.push_back(t);
  auto is = [&](size_t k, const char* word) { return k < top.size() && IsWord(sql, top[k], word); };
  auto punct = [&](size_t k, char c) { return k < top.size() && IsPunct(sql, top[k], c); };
  static const char* const kRefused[] = {"DISTINCT", "GROUP", "HAVING", "WINDOW", "UNION", "INTERSECT", "EXCEPT", "JOIN"};
  static const char* const kAfterTable[] = {"WHERE", "ORDER", "LIMIT", "OFFSET", "FETCH", "FOR"};
  auto oneOf = [&](size_t k, const auto& words) {
    for (const char* w : words)
      if (is(k, w)) return true;
    return false;
  };

  if (!is(0, "SELECT")) return sql;
  size_t from = 0;
  for (size_t k = 0; k < top.size(); ++k) {
    if (oneOf(k, kRefused)) return sql;
    if (!from && is(k, "FROM")) from = k;
  }
  if (!from) return sql;

  // The table: name, or schema.name, each part bare or quoted.
  size_t k = from + 1;
  auto isName = [&](size_t at) {
    return at < top.size() && (top[at].kind == SqlTokenKind::kQuotedName ||
                               (top[at].kind == SqlTokenKind::kWord && !oneOf(at, kAfterTable)));
  };
  if (!isName(k)) return sql;
  const size_t nameBegin = top[k].begin;
  size_t last = k;
  while (punct(last + 1, '.') && isName(last + 2)) last += 2;
  const std::string table = NameOf(sql, top[last]);
  std::string qualifier = sql.substr(nameBegin, top[last].end - nameBegin);
  k = last + 1;
  // An alias, with or without AS.
  if (is(k, "AS")) ++k;
  if (isName(k)) {
    qualifier = sql.substr(top[k].begin, top[k].end - top[k].begin);
    ++k;
  }
  if (!(k == top.size() || punct(k, ';') || oneOf(k, kAfterTable))) return sql;   // a list of tables, or more

  size_t order = 0;
  for (size_t j = k; j + 1 < top.size(); ++j)
    if (is(j, "ORDER") && is(j + 1, "BY")) {
      order = j;
      break;
    }
  if (!order) return sql;
  static const char* const kAfterOrder[] = {"LIMIT", "OFFSET", "FETCH", "FOR"};
  size_t end = order + 2;
  while (end < top.size() && !oneOf(end, kAfterOrder) && !punct(end, ';')) ++end;
  if (end == order + 2) return sql;   // an empty list: the engine's error to give
  // A closing parenthesis is a top-level token too: the list ends with it.
  const size_t at = top[end - 1].end;

  const std::vector<std::string> key = primaryKey(table);
  if (key.empty()) return sql;
  std::string extra;
  for (const auto& field : key) extra += ", " + qualifier + "." + QuoteSqlName(field);
  return sql.substr(0, at) + extra + sql.substr(at);
}

}  // namespace db::engine
