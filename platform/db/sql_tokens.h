// The one reader of users' SQL text in this layer. Engines rewrite a query
// before their SQL sees it (table names with a file's extension, names in
// another case than the stored one, the primary key appended to an ORDER
// BY); each rewrite is a short pass over the tokens given here, so that a
// word inside a string, a quoted name or a comment never counts as part of
// the statement, and every pass agrees on where a token begins and ends.
//
// A dialect says what quotes what:
//   both        'text' (doubled '' inside), "name" (doubled ""), -- and /* */
//               comments, numbers, words of letters, digits, _ and $ (and
//               every byte of a UTF-8 character)
//   SQLite      also `name` and [name]; X'..' is one string; block comments
//               do not nest; ?1, :a, @a and $a are parameters
//   PostgreSQL  also $$..$$ and $tag$..$tag$ strings, E'..' strings with
//               backslash escapes (B'', X'', N'' one string each), nested
//               block comments; $1 is a parameter
// Blanks and comments are not tokens: the text between two tokens is kept by
// passes that rewrite, as written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db::engine {

enum class SqlDialect { kSqlite, kPostgres };

enum class SqlTokenKind {
  kWord,        // a bare name or keyword
  kQuotedName,  // "name", `name`, [name]
  kString,      // a literal: 'text', E'text', X'..', $$text$$
  kNumber,      // 12, 1.5, 1e3
  kParameter,   // $1 (PostgreSQL), ?1, :name (SQLite)
  kPunct,       // any other character, one per token: ( ) , . ; = * ...
};

struct SqlToken {
  SqlTokenKind kind;
  size_t begin, end;   // the token's bytes in the text: [begin, end)
  int depth;           // parentheses open around it (a parenthesis itself: outside)
};

struct SqlTokens {
  std::vector<SqlToken> tokens;
  // False when the text does not end as SQL should: a string, quoted name or
  // comment left open (the open one is the last token, or none when a
  // comment is), or a parenthesis closed that was never opened or left open.
  bool complete = true;
};

SqlTokens TokenizeSql(std::string_view sql, SqlDialect dialect);

// The token's text as written.
inline std::string_view TokenText(std::string_view sql, const SqlToken& t) {
  return sql.substr(t.begin, t.end - t.begin);
}
// The name a word or a quoted name stands for, as written (a word) or with
// its quotes taken off and doubled quotes undone; a plain 'string' gives its
// text the same way (file-based SQL accepts a table's name in single quotes).
std::string NameOf(std::string_view sql, const SqlToken& t);
// Whether the token is the word `word`, compared without regard to case.
bool IsWord(std::string_view sql, const SqlToken& t, std::string_view word);
// Whether the token is the punctuation character `c`.
inline bool IsPunct(std::string_view sql, const SqlToken& t, char c) {
  return t.kind == SqlTokenKind::kPunct && sql[t.begin] == c;
}

// A name quoted for either dialect: "a""b".
std::string QuoteSqlName(std::string_view name);

// One rewrite of a text: bytes [begin, end) become `text`.
struct SqlEdit {
  size_t begin, end;
  std::string text;
};
// `sql` with `edits` made; they come in the text's order and do not overlap.
std::string ApplyEdits(std::string_view sql, const std::vector<SqlEdit>& edits);

// A place in a statement where a table is named: after FROM, JOIN (ONLY and
// LATERAL skipped), or a comma of a FROM list, at any depth. Tokens
// [first, last] spell it: one word, quoted name or plain string, or a bare
// "Name.DB" (three tokens written without blanks), which is read as the one
// name "Name.DB" rather than a schema and a table. A schema-qualified name
// (schema.table) is no such place: the engine's SQL resolves it as written.
struct TableNamePlace {
  size_t first, last;   // indexes into the tokens
  std::string name;     // as NameOf gives it (with ".DB" when written)
};
std::vector<TableNamePlace> TableNamePlaces(std::string_view sql, const std::vector<SqlToken>& tokens);

}  // namespace db::engine
