// The names of tables in SQL text (see sql_names.h).
#include "platform/db/sqlite/sql_names.h"

#include <algorithm>
#include <cctype>

#include "platform/rtl/text.h"

namespace db::sqlite {
namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

bool EndsWithDb(const std::string& s) {
  return s.size() > 3 && s[s.size() - 3] == '.' && std::tolower(static_cast<unsigned char>(s[s.size() - 2])) == 'd' &&
         std::tolower(static_cast<unsigned char>(s[s.size() - 1])) == 'b';
}

}  // namespace

std::string ReplaceDbTableNames(const std::string& sql,
                                const std::function<std::optional<std::string>(const std::string&)>& replacement) {
  std::string out;
  size_t i = 0;
  const size_t n = sql.size();
  bool expectTable = false, inFrom = false;
  while (i < n) {
    const char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {   // comment to the end of the line
      size_t e = sql.find('\n', i);
      e = e == std::string::npos ? n : e;
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t e = sql.find("*/", i + 2);
      e = e == std::string::npos ? n : e + 2;
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t e = i + 1;
      std::string inner;
      while (e < n) {
        if (sql[e] == close) {
          if (close != ']' && e + 1 < n && sql[e + 1] == close) {
            inner += close;
            e += 2;
            continue;
          }
          break;
        }
        inner += sql[e++];
      }
      e = std::min(e + 1, n);
      if (expectTable && EndsWithDb(inner)) {
        if (auto found = replacement(inner)) {
          out += *found;
          i = e;
          expectTable = false;
          continue;
        }
      }
      out.append(sql, i, e - i);
      i = e;
      if (c != '\'') expectTable = false;
      continue;
    }
    if (IsIdentChar(c)) {
      size_t e = i;
      while (e < n && IsIdentChar(sql[e])) ++e;
      std::string word = sql.substr(i, e - i);
      // Name.DB written bare.
      if (expectTable && e + 3 <= n && sql[e] == '.' && (e + 3 == n || !IsIdentChar(sql[e + 3])) &&
          EndsWithDb(word + sql.substr(e, 3))) {
        if (auto found = replacement(word + sql.substr(e, 3))) {
          out += *found;
          i = e + 3;
          expectTable = false;
          continue;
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
    if (c == ',' && inFrom) {
      expectTable = true;   // the next table of a FROM list
    } else if (c == ')') {
      inFrom = false;
      expectTable = false;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      expectTable = false;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace db::sqlite
