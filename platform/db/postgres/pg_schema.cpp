// Types, values and users' SQL for the PostgreSQL engine (see pg_schema.h).
// The catalog queries live with the connection, which runs them.
#include "platform/db/postgres/pg_schema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "platform/db/errors.h"
#include "platform/db/sql_tokens.h"
#include "platform/rtl/text.h"

namespace db::postgres {
namespace {

int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

[[noreturn]] void CannotHold(const std::string& what, const ColumnMeta& c, const std::string& table,
                             const std::string& why) {
  throw EDatabaseError("Cannot write " + what + " to field " + c.name + " of table " + table + " (" + c.typeName +
                       "): " + why);
}

}  // namespace

std::string Quote(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + '"';
}

std::string WithoutDbExtension(const std::string& name) {
  if (name.size() > 3 && name[name.size() - 3] == '.' && std::tolower(static_cast<unsigned char>(name[name.size() - 2])) == 'd' &&
      std::tolower(static_cast<unsigned char>(name[name.size() - 1])) == 'b')
    return name.substr(0, name.size() - 3);
  return name;
}

TFieldType KindOfType(const std::string& t, int typmod, int* size, int* precision, int* scale) {
  *size = 0;
  *precision = *scale = -1;
  if (t == "int2") return TFieldType::ftSmallint;
  if (t == "int4" || t == "int8" || t == "oid") return TFieldType::ftInteger;
  if (t == "numeric") {
    if (typmod >= 4) {
      *precision = ((typmod - 4) >> 16) & 0xffff;
      *scale = (typmod - 4) & 0xffff;
    }
    return TFieldType::ftCurrency;
  }
  if (t == "money") return TFieldType::ftCurrency;
  if (t == "float4" || t == "float8") return TFieldType::ftFloat;
  if (t == "varchar" || t == "bpchar") {
    if (typmod >= 4) *size = typmod - 4;
    return TFieldType::ftString;
  }
  if (t == "text" || t == "name") return TFieldType::ftString;
  if (t == "date") return TFieldType::ftDate;
  if (t == "bool") return TFieldType::ftBoolean;
  if (t == "time") return TFieldType::ftTime;
  if (t == "timestamp") return TFieldType::ftDateTime;
  if (t == "bytea") return TFieldType::ftBlob;
  return TFieldType::ftString;   // read as the server's text
}

std::string TypeOfKind(TFieldType kind, int size) {
  switch (kind) {
    case TFieldType::ftString: return size > 0 ? "varchar(" + std::to_string(size) + ")" : "text";
    case TFieldType::ftSmallint: return "smallint";
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return "integer";
    case TFieldType::ftBoolean: return "boolean";
    case TFieldType::ftFloat: return "double precision";
    // Every currency value fits: 15 digits before the point, 4 after.
    case TFieldType::ftCurrency: return "numeric(19,4)";
    case TFieldType::ftDate: return "date";
    case TFieldType::ftTime: return "time";
    case TFieldType::ftDateTime: return "timestamp";
    case TFieldType::ftMemo: return "text";
    case TFieldType::ftBlob: return "bytea";
    case TFieldType::ftUnknown: break;
  }
  return "text";
}

bool ParseCurrencyText(const char* s, int64_t& count) {
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s)) && !(*s == '.' && std::isdigit(static_cast<unsigned char>(s[1]))))
    return false;
  // Magnitude in ten-thousandths, built digit by digit; every step checks
  // that it stays within the range (INT64_MAX, or one more for a negative).
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  uint64_t m = 0;
  auto push = [&](unsigned digit) {
    if (m > (limit - digit) / 10) return false;
    m = m * 10 + digit;
    return true;
  };
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
    if (!push(static_cast<unsigned>(*s - '0'))) return false;
  int digits = 0;
  if (*s == '.') {
    ++s;
    for (; digits < 4 && std::isdigit(static_cast<unsigned char>(*s)); ++digits, ++s)
      if (!push(static_cast<unsigned>(*s - '0'))) return false;
  }
  for (int d = digits; d < 4; ++d)
    if (!push(0)) return false;
  // The dropped digits: half to even.
  if (std::isdigit(static_cast<unsigned char>(*s))) {
    const int first = *s++ - '0';
    bool rest = false;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) rest = rest || *s != '0';
    if (first > 5 || (first == 5 && (rest || (m & 1)))) {
      if (m == limit) return false;
      ++m;
    }
  }
  if (*s != '\0') return false;
  count = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

Value ValueOf(const char* text, int length, const ColumnMeta& c) {
  switch (c.kind) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: {
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(text, &end, 10);
      if (errno == 0 && end && *end == '\0') return Value{static_cast<int64_t>(v)};
      return Value{std::string(text, static_cast<size_t>(length))};
    }
    case TFieldType::ftFloat: return Value{std::strtod(text, nullptr)};
    case TFieldType::ftCurrency: {
      int64_t count;
      if (ParseCurrencyText(text, count)) return Value{rtl::Currency::FromCount(count)};
      // NaN, Infinity, or beyond a currency's range: a double, which reading
      // as currency refuses by name.
      return Value{std::strtod(text, nullptr)};
    }
    case TFieldType::ftBoolean: return Value{static_cast<int64_t>(text[0] == 't' ? 1 : 0)};
    default: break;
  }
  size_t n = static_cast<size_t>(length);
  if (c.fixedChar)
    while (n > 0 && text[n - 1] == ' ') --n;
  return Value{std::string(text, n)};
}

std::optional<std::string> ParamOf(const Value& v, const ColumnMeta& c, const std::string& table) {
  if (IsNullValue(v)) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (c.kind == TFieldType::ftBoolean) return std::string(*i ? "true" : "false");
    if (c.castType == "smallint" && (*i < -32768 || *i > 32767))
      CannotHold(std::to_string(*i), c, table, "it is beyond the range of a smallint");
    if (c.castType == "integer" && (*i < INT32_MIN || *i > INT32_MAX))
      CannotHold(std::to_string(*i), c, table, "it is beyond the range of an integer");
    if (c.kind == TFieldType::ftCurrency && c.precision >= 0) {
      const int whole = c.precision - c.scale;
      if (whole < 19 && (*i >= Pow10(whole) || *i <= -Pow10(whole)))
        CannotHold(std::to_string(*i), c, table, "it has too many digits before the decimal point");
    }
    return std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) return std::string("NaN");
    if (std::isinf(*d)) return std::string(*d > 0 ? "Infinity" : "-Infinity");
    if (c.isFloat4 && std::fabs(*d) > FLT_MAX) CannotHold(std::to_string(*d), c, table, "it is beyond the range of a real");
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return std::string(buf);
  }
  if (const auto* cur = std::get_if<rtl::Currency>(&v)) {
    if (c.kind == TFieldType::ftCurrency && c.precision >= 0) {
      const int64_t n = cur->Count();
      if (c.scale < 4 && n % Pow10(4 - c.scale) != 0)
        CannotHold(cur->ToString(), c, table, "it has more decimals than the field holds");
      const int whole = c.precision - c.scale;
      if (whole < 15 && (n / 10000 >= Pow10(whole) || n / 10000 <= -Pow10(whole)))
        CannotHold(cur->ToString(), c, table, "it has too many digits before the decimal point");
    }
    return cur->ToString();
  }
  const std::string& s = std::get<std::string>(v);
  if (s.find('\0') != std::string::npos) CannotHold("a text holding a NUL character", c, table, "the server's texts cannot hold it");
  return s;
}

namespace {

using engine::SqlToken;
using engine::SqlTokenKind;

// Words of the grammar, which never stand for a column even when a table
// has one of that name in another case (a user must quote such a column).
bool Reserved(std::string_view sql, const SqlToken& t) {
  static const char* const kWords[] = {
      "ALL",     "AND",    "ANY",     "ARRAY",   "AS",        "ASC",     "BETWEEN", "BOTH",   "BY",      "CASE",
      "CAST",    "COLLATE", "CROSS",  "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DEFAULT", "DESC",
      "DISTINCT", "ELSE",   "END",     "EXCEPT",  "EXISTS",    "FALSE",   "FETCH",   "FIRST",  "FOR",     "FROM",
      "FULL",    "GROUP",  "HAVING",  "ILIKE",   "IN",        "INNER",   "INTERSECT", "IS",   "ISNULL",  "JOIN",
      "LAST",    "LATERAL", "LEADING", "LEFT",   "LIKE",      "LIMIT",   "NATURAL", "NOT",    "NOTNULL", "NULL",
      "NULLS",   "OFFSET", "ON",      "ONLY",    "OR",        "ORDER",   "OUTER",   "RIGHT",  "ROWS",    "SELECT",
      "SIMILAR", "SOME",   "SYMMETRIC", "TABLE", "THEN",      "TRAILING", "TRUE",   "UNION",  "USING",   "VALUES",
      "WHEN",    "WHERE",  "WINDOW",  "WITH"};
  for (const char* w : kWords)
    if (engine::IsWord(sql, t, w)) return true;
  return false;
}

// What the server makes of a name as written: a bare word folds to lower
// case (ASCII letters only, as it does in UTF-8), a quoted name is exact.
std::string ServerName(std::string_view sql, const SqlToken& t) {
  std::string name = engine::NameOf(sql, t);
  if (t.kind == SqlTokenKind::kWord)
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool IsName(std::string_view sql, const SqlToken& t) {
  return t.kind == SqlTokenKind::kQuotedName || (t.kind == SqlTokenKind::kWord && !Reserved(sql, t));
}

// A table the statement names, with the alias it goes by.
struct Named {
  StoredTable stored;
  std::string written;   // as NameOf gave it, ".DB" taken off
  std::string alias;     // as the server knows it; "" without one
};

// The stored spelling of column `t` among `tables`, when the server would not
// find it as written: "" when it would (or when no table has it).
std::string StoredColumn(std::string_view sql, const SqlToken& t, const std::vector<const Named*>& tables) {
  const std::string asServer = ServerName(sql, t);
  for (const Named* n : tables)
    for (const auto& c : n->stored.columns)
      if (c == asServer) return "";
  const std::string written = engine::NameOf(sql, t);
  for (const Named* n : tables)
    for (const auto& c : n->stored.columns)
      if (rtl::SameText(c, written)) return c;
  return "";
}

// The statement ends at its first ';': only blanks, comments and more
// semicolons may follow, and all of it is dropped.
size_t StatementEnd(const std::string& sql, const std::vector<SqlToken>& tokens) {
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (!engine::IsPunct(sql, tokens[k], ';')) continue;
    for (size_t j = k + 1; j < tokens.size(); ++j)
      if (!engine::IsPunct(sql, tokens[j], ';'))
        throw EDatabaseError("A query holds one SQL statement; this one goes on with: " + sql.substr(tokens[j].begin));
    return k;
  }
  return tokens.size();
}

// The tables that `lookup` knows among those the statement names, each
// with its alias; their names get edits, and they and the aliases are done.
std::vector<Named> NamedTables(const std::string& sql, const std::vector<SqlToken>& tokens,
                               const std::function<std::optional<StoredTable>(const std::string&)>& lookup,
                               std::vector<char>& done, std::vector<engine::SqlEdit>& edits) {
  using engine::IsWord;
  std::vector<Named> tables;
  for (const engine::TableNamePlace& place : engine::TableNamePlaces(sql, tokens)) {
    std::optional<StoredTable> stored = lookup(place.name);
    if (!stored) continue;   // a CTE's name, or a word after FROM in a call: left as written
    Named named{std::move(*stored), WithoutDbExtension(place.name), ""};
    edits.push_back({tokens[place.first].begin, tokens[place.last].end, named.stored.from});
    for (size_t k = place.first; k <= place.last; ++k) done[k] = 1;
    size_t k = place.last + 1;
    if (k < tokens.size() && IsWord(sql, tokens[k], "AS")) ++k;
    if (k < tokens.size() && IsName(sql, tokens[k])) {
      named.alias = ServerName(sql, tokens[k]);
      done[k] = 1;
    }
    tables.push_back(std::move(named));
  }
  return tables;
}

}  // namespace

std::string MapQueryNames(const std::string& sql,
                          const std::function<std::optional<StoredTable>(const std::string&)>& lookup) {
  using engine::IsPunct;
  using engine::IsWord;
  std::vector<SqlToken> tokens = engine::TokenizeSql(sql, engine::SqlDialect::kPostgres).tokens;
  // The terminator and what follows it are dropped.
  const size_t end = StatementEnd(sql, tokens);
  const size_t textEnd = end < tokens.size() ? tokens[end].begin : sql.size();
  tokens.resize(end);
  std::vector<engine::SqlEdit> edits;
  const size_t n = tokens.size();
  auto at = [&](size_t k) -> const SqlToken* { return k < n ? &tokens[k] : nullptr; };

  // The tables first, with their aliases: their tokens are no columns.
  std::vector<char> done(n, 0);
  const std::vector<Named> tables = NamedTables(sql, tokens, lookup, done, edits);
  std::vector<const Named*> all;
  for (const Named& t : tables) all.push_back(&t);

  // Then every other name: a column, bare or after its table's qualifier.
  for (size_t k = 0; k < n; ++k) {
    const SqlToken& t = tokens[k];
    if (done[k] || !IsName(sql, t)) continue;
    const SqlToken* prev = k > 0 ? &tokens[k - 1] : nullptr;
    const SqlToken* next = at(k + 1);
    // An output alias, a cast's type, a qualified part handled with its
    // qualifier, a U&"..." name whose escapes a new spelling would change.
    if (prev && (IsWord(sql, *prev, "AS") || IsPunct(sql, *prev, ':') || IsPunct(sql, *prev, '.') ||
                 IsPunct(sql, *prev, '&')))
      continue;
    if (next && IsPunct(sql, *next, '(')) continue;   // a function
    if (next && t.kind == SqlTokenKind::kWord && next->kind == SqlTokenKind::kString) continue;   // date '...'
    if (next && IsPunct(sql, *next, '.')) {
      // q.column: q is an alias, or a table named without one.
      const std::string asServer = ServerName(sql, t);
      const std::string written = engine::NameOf(sql, t);
      const Named* owner = nullptr;
      for (const Named& named : tables)
        if (!owner && !named.alias.empty() && named.alias == asServer) owner = &named;
      for (const Named& named : tables)
        if (!owner && named.alias.empty() &&
            (rtl::SameText(named.written, written) || rtl::SameText(named.stored.name, written)))
          owner = &named;
      if (!owner) continue;   // a schema, or what the server makes of it
      if (owner->alias.empty() && asServer != owner->stored.name)
        edits.push_back({t.begin, t.end, Quote(owner->stored.name)});
      const SqlToken* column = at(k + 2);
      if (column && IsName(sql, *column)) {
        const std::string stored = StoredColumn(sql, *column, {owner});
        if (!stored.empty()) edits.push_back({column->begin, column->end, Quote(stored)});
        done[k + 2] = 1;
      }
      continue;
    }
    const std::string stored = StoredColumn(sql, t, all);
    if (!stored.empty()) edits.push_back({t.begin, t.end, Quote(stored)});
  }

  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  if (textEnd < sql.size()) edits.push_back({textEnd, sql.size(), ""});
  return engine::ApplyEdits(sql, edits);
}

std::string FirstKeyword(const std::string& sql) {
  for (const SqlToken& t : engine::TokenizeSql(sql, engine::SqlDialect::kPostgres).tokens) {
    if (engine::IsPunct(sql, t, '(')) continue;
    return rtl::UpperCase(std::string(engine::TokenText(sql, t)));
  }
  return "";
}

}  // namespace db::postgres
