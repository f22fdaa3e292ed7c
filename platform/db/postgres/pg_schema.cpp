// Types, values and users' SQL for the PostgreSQL engine (see pg_schema.h).
// The catalog queries live with the connection, which runs them.
#include "platform/db/postgres/pg_schema.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "platform/db/errors.h"
#include "platform/rtl/text.h"

namespace db::postgres {
namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || (c & 0x80); }
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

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

std::string MapTableNames(const std::string& sql, const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  const size_t n = sql.size();
  size_t i = 0;
  bool expectTable = false, inFrom = false;
  auto candidate = [&](const std::string& name, size_t start, size_t end) {
    std::string q = lookup(name);
    if (q.empty()) q = sql.substr(start, end - start);
    out += q;
    expectTable = false;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t e = sql.find('\n', i);
      e = e == std::string::npos ? n : e;
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {   // comments nest
      size_t e = i + 2;
      int depth = 1;
      while (e < n && depth > 0) {
        if (sql[e] == '/' && e + 1 < n && sql[e + 1] == '*') depth++, e += 2;
        else if (sql[e] == '*' && e + 1 < n && sql[e + 1] == '/') depth--, e += 2;
        else ++e;
      }
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {   // $tag$ ... $tag$
      size_t e = i + 1;
      while (e < n && (std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_')) ++e;
      if (e < n && sql[e] == '$' && !(e > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
        const std::string tag = sql.substr(i, e - i + 1);
        size_t close = sql.find(tag, e + 1);
        close = close == std::string::npos ? n : close + tag.size();
        out.append(sql, i, close - i);
        i = close;
        expectTable = false;
        continue;
      }
    }
    const bool escapeString = (c == 'e' || c == 'E') && i + 1 < n && sql[i + 1] == '\'' && (i == 0 || !IsIdentChar(sql[i - 1]));
    if (c == '\'' || c == '"' || escapeString) {
      const size_t open = escapeString ? i + 1 : i;
      const char q = sql[open];
      size_t e = open + 1;
      std::string inner;
      while (e < n) {
        if (escapeString && sql[e] == '\\' && e + 1 < n) {
          inner += sql[e + 1];
          e += 2;
          continue;
        }
        if (sql[e] == q) {
          if (e + 1 < n && sql[e + 1] == q) {
            inner += q;
            e += 2;
            continue;
          }
          break;
        }
        inner += sql[e++];
      }
      e = std::min(e + 1, n);
      // A name in quotes, or (as file-based SQL allows) in single quotes.
      if (expectTable && !escapeString) {
        candidate(inner, i, e);
      } else {
        out.append(sql, i, e - i);
        expectTable = false;
      }
      i = e;
      continue;
    }
    if (IsIdentStart(c)) {
      size_t e = i;
      while (e < n && IsIdentChar(sql[e])) ++e;
      std::string word = sql.substr(i, e - i);
      if (expectTable) {
        // Name.DB written bare; schema.table is left to the server.
        if (e + 3 <= n && sql[e] == '.' && std::tolower(static_cast<unsigned char>(sql[e + 1])) == 'd' &&
            std::tolower(static_cast<unsigned char>(sql[e + 2])) == 'b' && (e + 3 == n || !IsIdentChar(sql[e + 3]))) {
          candidate(word + sql.substr(e, 3), i, e + 3);
          i = e + 3;
          continue;
        }
        if (!(e < n && sql[e] == '.')) {
          const std::string upper = rtl::UpperCase(word);
          if (upper != "LATERAL" && upper != "ONLY" && upper != "SELECT") {
            candidate(word, i, e);
            i = e;
            continue;
          }
        }
      }
      const std::string upper = rtl::UpperCase(word);
      out += word;
      i = e;
      expectTable = upper == "FROM" || upper == "JOIN";
      if (upper == "FROM") inFrom = true;
      else if (upper == "WHERE" || upper == "GROUP" || upper == "ORDER" || upper == "HAVING" || upper == "LIMIT" ||
               upper == "UNION" || upper == "ON" || upper == "USING" || upper == "SELECT" || upper == "WINDOW")
        inFrom = false;
      continue;
    }
    if (c == ';') {
      // Only blanks, semicolons and comments may follow.
      size_t e = i + 1;
      for (;;) {
        while (e < n && (std::isspace(static_cast<unsigned char>(sql[e])) || sql[e] == ';')) ++e;
        if (e + 1 < n && sql[e] == '-' && sql[e + 1] == '-') {
          e = sql.find('\n', e);
          if (e == std::string::npos) e = n;
          continue;
        }
        if (e + 1 < n && sql[e] == '/' && sql[e + 1] == '*') {
          const size_t close = sql.find("*/", e + 2);
          e = close == std::string::npos ? n : close + 2;
          continue;
        }
        break;
      }
      if (e < n) throw EDatabaseError("A query holds one SQL statement; this one goes on with: " + sql.substr(e));
      i = n;   // the terminator itself is dropped
      continue;
    }
    if (c == ',' && inFrom) expectTable = true;
    else if (c == ')') inFrom = expectTable = false;
    else if (c == '(') expectTable = false;
    else if (!std::isspace(static_cast<unsigned char>(c))) expectTable = false;
    out += c;
    ++i;
  }
  return out;
}

std::string FirstKeyword(const std::string& sql) {
  size_t i = 0;
  const size_t n = sql.size();
  for (;;) {
    while (i < n && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    if (i + 1 < n && sql[i] == '-' && sql[i + 1] == '-') {
      i = sql.find('\n', i);
      if (i == std::string::npos) return "";
      continue;
    }
    if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
      i = sql.find("*/", i + 2);
      if (i == std::string::npos) return "";
      i += 2;
      continue;
    }
    break;
  }
  size_t e = i;
  while (e < n && IsIdentChar(sql[e])) ++e;
  return rtl::UpperCase(sql.substr(i, e - i));
}

}  // namespace db::postgres
