// Appending a table's primary key to a query's ORDER BY (see query_order.h).
// The text is read as tokens that know strings, quoted names, comments and
// parentheses, so that a word inside a string, a comment or a subquery never
// counts as a clause of the statement itself.
#include "platform/db/query_order.h"

#include <cctype>

#include "platform/rtl/text.h"

namespace db::engine {
namespace {

enum class Kind { Word, Quoted, String, Punct, Other };

struct Token {
  Kind kind;
  size_t begin, end;
  int depth;   // parentheses open around the token
};

bool WordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool WordPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Tokens of `sql`; false when the text does not end as it should (an open
// string, name or comment), which leaves the statement to the engine.
bool Tokens(const std::string& sql, std::vector<Token>& out) {
  int depth = 0;
  size_t i = 0;
  const size_t n = sql.size();
  auto closing = [&](size_t from, char close, bool doubled) -> size_t {
    for (size_t j = from; j < n; ++j) {
      if (sql[j] != close) continue;
      if (doubled && j + 1 < n && sql[j + 1] == close) {
        ++j;
        continue;
      }
      return j + 1;
    }
    return std::string::npos;
  };
  while (i < n) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t e = sql.find('\n', i);
      i = e == std::string::npos ? n : e + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t e = sql.find("*/", i + 2);
      if (e == std::string::npos) return false;
      i = e + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const size_t e = c == '[' ? closing(i + 1, ']', false) : closing(i + 1, c, true);
      if (e == std::string::npos) return false;
      out.push_back({c == '\'' ? Kind::String : Kind::Quoted, i, e, depth});
      i = e;
    } else if (c == '$' && i + 1 < n && (sql[i + 1] == '$' || WordStart(sql[i + 1]))) {
      // A dollar-quoted string ($$...$$, $tag$...$tag$), or a word.
      size_t j = i + 1;
      while (j < n && WordPart(sql[j]) && sql[j] != '$') ++j;
      if (j < n && sql[j] == '$') {
        const std::string tag = sql.substr(i, j + 1 - i);
        const size_t e = sql.find(tag, j + 1);
        if (e == std::string::npos) return false;
        out.push_back({Kind::String, i, e + tag.size(), depth});
        i = e + tag.size();
      } else {
        out.push_back({Kind::Other, i, j, depth});
        i = j;
      }
    } else if (WordStart(c)) {
      size_t j = i + 1;
      while (j < n && WordPart(sql[j])) ++j;
      // E'...' and similar prefixed strings are one string.
      if (j < n && sql[j] == '\'' && j - i <= 2) {
        const size_t e = closing(j + 1, '\'', true);
        if (e == std::string::npos) return false;
        out.push_back({Kind::String, i, e, depth});
        i = e;
      } else {
        out.push_back({Kind::Word, i, j, depth});
        i = j;
      }
    } else if (c == '(') {
      out.push_back({Kind::Punct, i, i + 1, depth++});
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return false;
      out.push_back({Kind::Punct, i, i + 1, depth});
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      out.push_back({Kind::Other, i, j, depth});
      i = j;
    } else {
      out.push_back({Kind::Punct, i, i + 1, depth});
      ++i;
    }
  }
  return depth == 0;
}

std::string Unquoted(const std::string& sql, const Token& t) {
  const std::string text = sql.substr(t.begin, t.end - t.begin);
  if (t.kind != Kind::Quoted) return text;
  const char close = text.front() == '[' ? ']' : text.front();
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    out += text[i];
    if (text[i] == close && close != ']' && i + 2 < text.size() && text[i + 1] == close) ++i;
  }
  return out;
}

std::string QuotedName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string OrderTiesByKey(const std::string& sql,
                           const std::function<std::vector<std::string>(const std::string& table)>& primaryKey) {
  std::vector<Token> all;
  if (!Tokens(sql, all)) return sql;
  std::vector<Token> top;   // the statement's own tokens, outside parentheses
  for (const Token& t : all)
    if (t.depth == 0) top.push_back(t);
  auto is = [&](size_t k, const char* word) {
    return k < top.size() && top[k].kind == Kind::Word &&
           rtl::SameText(sql.substr(top[k].begin, top[k].end - top[k].begin), word);
  };
  auto punct = [&](size_t k, char c) { return k < top.size() && top[k].kind == Kind::Punct && sql[top[k].begin] == c; };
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
    return at < top.size() && (top[at].kind == Kind::Quoted || (top[at].kind == Kind::Word && !oneOf(at, kAfterTable)));
  };
  if (!isName(k)) return sql;
  const size_t nameBegin = top[k].begin;
  size_t last = k;
  while (punct(last + 1, '.') && isName(last + 2)) last += 2;
  const std::string table = Unquoted(sql, top[last]);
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
  for (const auto& field : key) extra += ", " + qualifier + "." + QuotedName(field);
  return sql.substr(0, at) + extra + sql.substr(at);
}

}  // namespace db::engine
