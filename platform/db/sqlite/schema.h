// What the SQLite engine learns of a table from the database's schema: its
// columns with the kinds their declared types give, its primary key, its
// indexes, and how a row is named (rowid). Also the mapping from declared
// types to field kinds, and from field kinds back to declared types for
// tables created through the layer.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/db/engine.h"

namespace db::sqlite {

struct ColumnInfo {
  std::string name;
  std::string declType;
  TFieldType kind = TFieldType::ftString;
  int size = 0;
  bool notNull = false;
  int pkPosition = 0;   // 1-based position in the primary key, 0 when not in it
};

struct IndexColumn {
  int column = -1;   // -1: the rowid, -2: an expression
  std::string collation;
  bool descending = false;
};

struct IndexInfo {
  std::string name;
  bool unique = false;
  bool partial = false;
  bool primary = false;   // the primary key (including an INTEGER PRIMARY KEY)
  std::vector<IndexColumn> columns;   // the key columns, without the trailing rowid
};

struct TableInfo {
  std::string name;         // as the schema spells it
  std::string schema = "main";
  std::vector<ColumnInfo> columns;
  std::vector<int> primaryKey;   // columns, in key order
  int rowidColumn = -1;          // the INTEGER PRIMARY KEY column, if any
  std::string rowidName;         // how to name the rowid in SQL: rowid, _rowid_ or oid
  std::vector<IndexInfo> indexes;   // primary key first when there is one
};

// The kind a declared type gives ("VARCHAR(40)" → ftString, size 40).
TFieldType KindOfDeclType(const std::string& declType, int* size);
// The declared type for a kind, for CREATE TABLE.
std::string DeclTypeOfKind(TFieldType kind, int size);

// The table's name as stored, found without regard to case or to a ".DB"
// extension; nullopt when there is none.
std::optional<std::string> FindTableName(sqlite3* db, const std::string& name);
// Reads the schema of a table (name as stored). Throws EDatabaseError for a
// table that cannot be used (WITHOUT ROWID).
TableInfo LoadTable(sqlite3* db, const std::string& storedName);

// The columns whose posts may be written behind (deferred into a batch, see
// sqlite_engine.h), by column: those an UPDATE cannot refuse for what they
// hold. None when the table has triggers, CHECK constraints, generated
// columns, foreign keys (either side), partial or expression indexes, or is
// STRICT; otherwise every column that is in no index. (NOT NULL is checked
// per value by the writer.)
std::vector<char> WriteBehindColumns(sqlite3* db, const TableInfo& table);

// The index whose leading columns are `fields` (compared without regard to
// case): one on exactly those fields first, then the first that starts with
// them; ascending, not partial, not on expressions. Null when there is none.
const IndexInfo* ChooseIndex(const TableInfo& table, const std::vector<std::string>& fields);

}  // namespace db::sqlite
