// Tokens of users' SQL and the places where it names tables (see
// sql_tokens.h). One loop reads the text; the dialect decides only which
// characters open a string or a name and how a comment ends.
#include "platform/db/sql_tokens.h"

#include <cassert>
#include <cctype>

#include "platform/rtl/text.h"

namespace db::engine {
namespace {

bool WordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool WordPart(char c) { return WordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

// The end of a quoted run that opened before `from` and closes with `close`
// (a doubled close inside, when `doubled`, or a backslash escape, when
// `backslash`, does not end it); npos when it never closes.
size_t Closing(std::string_view sql, size_t from, char close, bool doubled, bool backslash) {
  for (size_t j = from; j < sql.size(); ++j) {
    if (backslash && sql[j] == '\\') {
      ++j;
      continue;
    }
    if (sql[j] != close) continue;
    if (doubled && j + 1 < sql.size() && sql[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::string_view::npos;
}

// The end of a block comment opened at `at`; npos when it never closes.
size_t CommentEnd(std::string_view sql, size_t at, bool nests) {
  int depth = 0;
  for (size_t j = at; j + 1 < sql.size(); ++j) {
    if (sql[j] == '/' && sql[j + 1] == '*' && (nests || depth == 0)) {
      ++depth;
      ++j;
    } else if (sql[j] == '*' && sql[j + 1] == '/') {
      ++j;
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

// Letters that make the string after them one literal: E'a\'b', X'00ff'.
bool StringPrefix(std::string_view word, SqlDialect dialect) {
  if (word.size() != 1) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return dialect == SqlDialect::kPostgres ? (c == 'E' || c == 'B' || c == 'X' || c == 'N') : c == 'X';
}

}  // namespace

SqlTokens TokenizeSql(std::string_view sql, SqlDialect dialect) {
  SqlTokens out;
  const bool pg = dialect == SqlDialect::kPostgres;
  const size_t n = sql.size();
  int depth = 0;
  size_t i = 0;
  auto push = [&](SqlTokenKind kind, size_t end) {
    out.tokens.push_back({kind, i, end, depth});
    i = end;
  };
  // A run that never closes is the last token, to the end of the text.
  auto pushRun = [&](SqlTokenKind kind, size_t end) {
    if (end == std::string_view::npos) {
      out.complete = false;
      end = n;
    }
    push(kind, end);
  };
  while (i < n) {
    const char c = sql[i];
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && next == '-') {
      const size_t e = sql.find('\n', i);
      i = e == std::string_view::npos ? n : e + 1;
    } else if (c == '/' && next == '*') {
      const size_t e = CommentEnd(sql, i, pg);
      if (e == std::string_view::npos) {
        out.complete = false;
        break;
      }
      i = e;
    } else if (c == '\'') {
      pushRun(SqlTokenKind::kString, Closing(sql, i + 1, '\'', true, false));
    } else if (c == '"' || (!pg && c == '`')) {
      pushRun(SqlTokenKind::kQuotedName, Closing(sql, i + 1, c, true, false));
    } else if (!pg && c == '[') {
      pushRun(SqlTokenKind::kQuotedName, Closing(sql, i + 1, ']', false, false));
    } else if (pg && c == '$' && std::isdigit(static_cast<unsigned char>(next))) {
      size_t j = i + 1;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      push(SqlTokenKind::kParameter, j);
    } else if (pg && c == '$' && (next == '$' || WordStart(next))) {
      // $$...$$ or $tag$...$tag$; a '$' and a word without the closing '$'
      // is no string, and stays a character of its own.
      size_t j = i + 1;
      while (j < n && WordPart(sql[j]) && sql[j] != '$') ++j;
      if (j < n && sql[j] == '$') {
        const std::string_view tag = sql.substr(i, j + 1 - i);
        const size_t e = sql.find(tag, j + 1);
        pushRun(SqlTokenKind::kString, e == std::string_view::npos ? e : e + tag.size());
      } else {
        push(SqlTokenKind::kPunct, i + 1);
      }
    } else if (!pg && (c == '?' || ((c == ':' || c == '@' || c == '$') && WordPart(next)))) {
      size_t j = i + 1;
      while (j < n && WordPart(sql[j])) ++j;
      push(SqlTokenKind::kParameter, j);
    } else if (WordStart(c)) {
      size_t j = i + 1;
      while (j < n && WordPart(sql[j])) ++j;
      if (j < n && sql[j] == '\'' && StringPrefix(sql.substr(i, j - i), dialect)) {
        const bool escapes = pg && (c == 'e' || c == 'E');
        pushRun(SqlTokenKind::kString, Closing(sql, j + 1, '\'', true, escapes));
      } else {
        push(SqlTokenKind::kWord, j);
      }
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      push(SqlTokenKind::kNumber, j);
    } else if (c == '(') {
      push(SqlTokenKind::kPunct, i + 1);
      ++depth;
    } else if (c == ')') {
      if (depth == 0) out.complete = false;
      else --depth;
      push(SqlTokenKind::kPunct, i + 1);
    } else {
      push(SqlTokenKind::kPunct, i + 1);
    }
  }
  if (depth != 0) out.complete = false;
  return out;
}

std::string NameOf(std::string_view sql, const SqlToken& t) {
  const std::string_view text = TokenText(sql, t);
  if (t.kind != SqlTokenKind::kQuotedName && !(t.kind == SqlTokenKind::kString && text.front() == '\''))
    return std::string(text);
  const char close = text.front() == '[' ? ']' : text.front();
  std::string name;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == close) {
      if (close == ']' || i + 1 >= text.size() || text[i + 1] != close) break;
      ++i;
    }
    name += text[i];
  }
  return name;
}

bool IsWord(std::string_view sql, const SqlToken& t, std::string_view word) {
  return t.kind == SqlTokenKind::kWord && rtl::SameText(TokenText(sql, t), word);
}

std::string QuoteSqlName(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + '"';
}

std::string ApplyEdits(std::string_view sql, const std::vector<SqlEdit>& edits) {
  std::string out;
  size_t from = 0;
  for (const SqlEdit& e : edits) {
    assert(e.begin >= from && e.end >= e.begin && e.end <= sql.size());
    out.append(sql, from, e.begin - from);
    out += e.text;
    from = e.end;
  }
  out.append(sql, from);
  return out;
}

std::vector<TableNamePlace> TableNamePlaces(std::string_view sql, const std::vector<SqlToken>& tokens) {
  static const char* const kEndsFrom[] = {"WHERE", "GROUP", "ORDER",     "HAVING", "LIMIT",  "OFFSET", "FETCH",
                                          "FOR",   "UNION", "INTERSECT", "EXCEPT", "WINDOW", "SELECT", "RETURNING"};
  std::vector<TableNamePlace> places;
  std::vector<char> inFrom(1, 0);   // by depth: a FROM list is being read there
  bool expectTable = false;
  auto at = [&](size_t k) -> const SqlToken* { return k < tokens.size() ? &tokens[k] : nullptr; };
  for (size_t k = 0; k < tokens.size(); ++k) {
    const SqlToken& t = tokens[k];
    const size_t d = static_cast<size_t>(t.depth);
    if (inFrom.size() <= d + 1) inFrom.resize(d + 2, 0);
    if (t.kind == SqlTokenKind::kWord) {
      if (expectTable && (IsWord(sql, t, "ONLY") || IsWord(sql, t, "LATERAL"))) continue;
      if (expectTable) {
        const SqlToken* dot = at(k + 1);
        const SqlToken* db = at(k + 2);
        if (dot && IsPunct(sql, *dot, '.') && dot->begin == t.end && db && IsWord(sql, *db, "DB") &&
            db->begin == dot->end) {
          places.push_back({k, k + 2, std::string(sql.substr(t.begin, db->end - t.begin))});
          k += 2;
          expectTable = false;
          continue;
        }
        if (!(dot && IsPunct(sql, *dot, '.'))) {
          places.push_back({k, k, NameOf(sql, t)});
          expectTable = false;
          continue;
        }
      }
      expectTable = IsWord(sql, t, "FROM") || IsWord(sql, t, "JOIN");
      if (IsWord(sql, t, "FROM") || IsWord(sql, t, "JOIN")) {
        inFrom[d] = 1;
      } else {
        for (const char* w : kEndsFrom)
          if (IsWord(sql, t, w)) inFrom[d] = 0;
      }
    } else if (t.kind == SqlTokenKind::kQuotedName || (t.kind == SqlTokenKind::kString && sql[t.begin] == '\'')) {
      const SqlToken* dot = at(k + 1);
      if (expectTable && !(dot && IsPunct(sql, *dot, '.'))) places.push_back({k, k, NameOf(sql, t)});
      expectTable = false;
    } else if (IsPunct(sql, t, ',')) {
      expectTable = inFrom[d] != 0;
    } else {
      if (IsPunct(sql, t, '(')) inFrom[d + 1] = 0;
      expectTable = false;
    }
  }
  return places;
}

}  // namespace db::engine
