// What the PostgreSQL engine learns of a table from the server's catalogs
// (columns with their kinds, primary key, indexes, what could make an
// UPDATE fail), the mapping between the server's types and field kinds, the
// text form of values in both directions, and the passes over users' SQL
// (sql_tokens.h) that map its names to the stored ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/engine.h"

namespace db::postgres {

struct ColumnMeta {
  std::string name;
  std::string ident;       // the column in SQL, quoted
  std::string typeName;    // "numeric(12,2)", as format_type() gives it
  std::string castType;    // the base type without modifiers, for $n::casts
  TFieldType kind = TFieldType::ftString;
  int size = 0;            // characters of varchar(n)/char(n)
  int precision = -1, scale = -1;   // numeric(p,s); -1 when unconstrained
  bool notNull = false;
  bool hasDefault = false;
  bool fixedChar = false;  // char(n): trailing blanks are padding
  bool isFloat4 = false;
  bool indexed = false;    // in some index (writing it may move the row or conflict)
  bool plain = true;       // no domain, not generated: the type alone checks its values
  std::string selectExpr;  // how to read it (money is read as numeric)
};

struct IndexMeta {
  std::string name;
  bool unique = false, primary = false;
  std::vector<int> columns;
  std::vector<bool> descending, nullsFirst;
};

struct TableMeta {
  unsigned oid = 0;
  std::string schema, name;   // as stored
  std::string from;           // quoted schema.table
  std::vector<ColumnMeta> columns;
  std::vector<int> primaryKey;
  std::vector<IndexMeta> indexes;   // usable ones (btree, on columns, not partial); primary key first
  // Nothing but the column types can refuse an UPDATE of a column in no
  // index: no triggers, rules, CHECK or foreign-key constraints, row security.
  bool plainTable = false;
  bool temporary = false;
  bool isView = false;        // no ctid: rows are named by their key alone
  std::vector<char> indexedForLocate;   // temporary tables: columns given an index
};

struct FoundTable {
  unsigned oid;
  std::string schema, name;
};

// Quotes an identifier ("a""b").
std::string Quote(const std::string& name);
// The name without a ".DB" extension (any case).
std::string WithoutDbExtension(const std::string& name);

// The kind of a server type: by its base type name and modifier.
TFieldType KindOfType(const std::string& baseType, int typmod, int* size, int* precision, int* scale);
// The column type for a kind, for CREATE TABLE.
std::string TypeOfKind(TFieldType kind, int size);

// A value as a statement parameter for `column`; nullopt for NULL. Throws
// EDatabaseError naming table, field and type when the column cannot hold
// the value without loss (a currency with more decimals than its scale, a
// text with a NUL byte, a float beyond a real's range).
std::optional<std::string> ParamOf(const Value& v, const ColumnMeta& column, const std::string& table);
// A value as the server's text gives it for a column of `kind` (money read
// as numeric). Numbers of a currency column come exactly from their digits,
// rounded to four decimals half to even; what no currency holds (NaN, beyond
// its range) comes as a double, which reading as currency then refuses.
Value ValueOf(const char* text, int length, const ColumnMeta& column);
// Exactly: "12.34496" -> 123450 ten-thousandths; false when not a plain
// decimal number or beyond the range.
bool ParseCurrencyText(const char* text, int64_t& count);

// A table that a query names, as the catalog stores it.
struct StoredTable {
  std::string from;                  // quoted schema.table, for a FROM list
  std::string name;                  // the table's stored name
  std::vector<std::string> columns;  // the stored names of its columns
};
// Users' SQL, with every name mapped to the spelling the server stores, so
// that names in any case reach mixed-case tables and columns: each table
// name after FROM or JOIN (bare, quoted, or in single quotes, with or
// without ".DB") that `lookup` knows becomes its `from`; each other name
// (select list, WHERE, ORDER BY; bare, quoted, or after a table's name or
// alias) that the server would not find as written but that is a column of
// a table the statement names, compared without regard to case, becomes
// that column quoted. Strings, comments, functions, keywords, aliases and
// what the catalog does not know are left as written. The text after a
// terminating ';' is dropped; throws EDatabaseError when more than blanks,
// comments and semicolons follow it (one statement only). `lookup` is given
// the name as written (unquoted) and returns nullopt for a name that is no
// table of the database.
std::string MapQueryNames(const std::string& sql,
                          const std::function<std::optional<StoredTable>(const std::string&)>& lookup);
// The first keyword of the statement, upper case ("SELECT", "WITH").
std::string FirstKeyword(const std::string& sql);

}  // namespace db::postgres
