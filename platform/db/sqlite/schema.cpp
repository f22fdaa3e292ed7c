// Reading a table's shape from an SQLite schema (see schema.h).
#include "platform/db/sqlite/schema.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/db/errors.h"
#include "platform/db/sqlite/statement.h"
#include "platform/rtl/text.h"

namespace db::sqlite {
namespace {

bool Has(const std::string& upper, const char* word) { return upper.find(word) != std::string::npos; }

std::string Text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

TFieldType KindOfDeclType(const std::string& declType, int* size) {
  const std::string u = rtl::UpperCase(declType);
  if (size) {
    *size = 0;
    auto open = u.find('(');
    if (open != std::string::npos) {
      size_t i = open + 1;
      while (i < u.size() && u[i] == ' ') ++i;
      int n = 0;
      bool any = false;
      while (i < u.size() && std::isdigit(static_cast<unsigned char>(u[i])) && n < 1000000) {
        n = n * 10 + (u[i] - '0');
        ++i;
        any = true;
      }
      if (any) *size = n;
    }
  }
  TFieldType kind;
  if (u.empty()) kind = TFieldType::ftString;
  else if (Has(u, "SMALLINT") || Has(u, "TINYINT") || Has(u, "INT2")) kind = TFieldType::ftSmallint;
  else if (Has(u, "WORD")) kind = TFieldType::ftWord;
  else if (Has(u, "AUTOINC")) kind = TFieldType::ftAutoInc;
  else if (Has(u, "BOOL") || Has(u, "LOGICAL")) kind = TFieldType::ftBoolean;
  else if (Has(u, "INT")) kind = TFieldType::ftInteger;
  else if (Has(u, "CURRENCY") || Has(u, "MONEY") || Has(u, "NUMERIC") || Has(u, "DECIMAL") || Has(u, "BCD"))
    kind = TFieldType::ftCurrency;
  else if (Has(u, "REAL") || Has(u, "FLOA") || Has(u, "DOUB")) kind = TFieldType::ftFloat;
  else if (Has(u, "DATETIME") || Has(u, "TIMESTAMP")) kind = TFieldType::ftDateTime;
  else if (Has(u, "DATE")) kind = TFieldType::ftDate;
  else if (Has(u, "TIME")) kind = TFieldType::ftTime;
  else if (Has(u, "MEMO") || Has(u, "CLOB")) kind = TFieldType::ftMemo;
  else if (Has(u, "CHAR") || Has(u, "TEXT") || Has(u, "STRING")) kind = TFieldType::ftString;
  else if (Has(u, "BLOB") || Has(u, "BINARY") || Has(u, "BYTES") || Has(u, "GRAPHIC")) kind = TFieldType::ftBlob;
  else kind = TFieldType::ftFloat;   // SQLite gives other names numeric affinity
  // A size belongs to texts only ("NUMERIC(10,2)" states a precision).
  if (size && kind != TFieldType::ftString) *size = 0;
  return kind;
}

std::string DeclTypeOfKind(TFieldType kind, int size) {
  switch (kind) {
    case TFieldType::ftString:
      return size > 0 ? "VARCHAR(" + std::to_string(size) + ")" : "TEXT";
    case TFieldType::ftSmallint: return "SMALLINT";
    case TFieldType::ftInteger: return "INTEGER";
    case TFieldType::ftWord: return "WORD";
    case TFieldType::ftAutoInc: return "INTEGER";
    case TFieldType::ftBoolean: return "BOOLEAN";
    case TFieldType::ftFloat: return "FLOAT";
    case TFieldType::ftCurrency: return "CURRENCY";
    case TFieldType::ftDate: return "DATE";
    case TFieldType::ftTime: return "TIME";
    case TFieldType::ftDateTime: return "DATETIME";
    case TFieldType::ftMemo: return "MEMO TEXT";
    case TFieldType::ftBlob: return "BLOB";
    case TFieldType::ftUnknown: return "";
  }
  return "";
}

std::optional<std::string> FindTableName(sqlite3* db, const std::string& name) {
  std::vector<std::string> candidates{name};
  if (name.size() > 3 && rtl::SameText(name.substr(name.size() - 3), ".db"))
    candidates.push_back(name.substr(0, name.size() - 3));
  Stmt s = Prepare(db,
                   "SELECT name FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE "
                   "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name = ?1 DESC LIMIT 1",
                   "Cannot look up table " + name);
  for (const std::string& c : candidates) {
    sqlite3_bind_text(s.get(), 1, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return Text(s.get(), 0);
    if (rc != SQLITE_DONE) Fail(db, rc, "Cannot look up table " + name);
    sqlite3_reset(s.get());
  }
  return std::nullopt;
}

TableInfo LoadTable(sqlite3* db, const std::string& storedName) {
  TableInfo t;
  t.name = storedName;
  const std::string what = "Cannot read the structure of table " + storedName;

  {
    Stmt s = Prepare(db, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1", what);
    sqlite3_bind_text(s.get(), 1, storedName.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) != 0)
      throw EDatabaseError("Table " + storedName +
                           " is a WITHOUT ROWID table, which this engine cannot open");
  }
  {
    Stmt s = Prepare(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_xinfo(?1) WHERE hidden = 0",
                     what);
    sqlite3_bind_text(s.get(), 1, storedName.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      ColumnInfo c;
      c.name = Text(s.get(), 0);
      c.declType = Text(s.get(), 1);
      c.notNull = sqlite3_column_int(s.get(), 2) != 0;
      c.pkPosition = sqlite3_column_int(s.get(), 3);
      c.kind = KindOfDeclType(c.declType, &c.size);
      t.columns.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) Fail(db, rc, what);
  }
  if (t.columns.empty()) throw EDatabaseError("Table " + storedName + " has no columns");

  std::vector<std::pair<int, int>> pk;   // position, column
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i)
    if (t.columns[i].pkPosition > 0) pk.emplace_back(t.columns[i].pkPosition, i);
  std::sort(pk.begin(), pk.end());
  for (auto& p : pk) t.primaryKey.push_back(p.second);
  if (t.primaryKey.size() == 1 && rtl::UpperCase(t.columns[t.primaryKey[0]].declType) == "INTEGER")
    t.rowidColumn = t.primaryKey[0];

  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (auto& c : t.columns) taken = taken || rtl::SameText(c.name, candidate);
    if (!taken) {
      t.rowidName = candidate;
      break;
    }
  }
  if (t.rowidName.empty() && t.rowidColumn >= 0) t.rowidName = Quote(t.columns[t.rowidColumn].name);
  if (t.rowidName.empty())
    throw EDatabaseError("Table " + storedName + " has columns named rowid, _rowid_ and oid, "
                         "which hide the row identity this engine needs");

  if (t.rowidColumn >= 0) {
    IndexInfo pkIndex;
    pkIndex.name = "primary key";
    pkIndex.unique = pkIndex.primary = true;
    pkIndex.columns.push_back(IndexColumn{t.rowidColumn, "BINARY", false});
    t.indexes.push_back(std::move(pkIndex));
  }

  // Indexes in the order they were made (sqlite_schema's rowid), with the
  // attributes pragma_index_list gives.
  std::map<std::string, std::pair<bool, std::pair<bool, std::string>>> attrs;   // unique, partial, origin
  {
    Stmt s = Prepare(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)", what);
    sqlite3_bind_text(s.get(), 1, storedName.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      attrs[Text(s.get(), 0)] = {sqlite3_column_int(s.get(), 1) != 0,
                                 {sqlite3_column_int(s.get(), 3) != 0, Text(s.get(), 2)}};
  }
  std::vector<std::string> names;
  {
    Stmt s = Prepare(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = ?1 ORDER BY rowid",
                     what);
    sqlite3_bind_text(s.get(), 1, storedName.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) names.push_back(Text(s.get(), 0));
  }
  Stmt xinfo = Prepare(db, "SELECT cid, \"desc\", coll, name FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
                       what);
  std::vector<IndexInfo> others;
  for (const std::string& n : names) {
    auto a = attrs.find(n);
    if (a == attrs.end()) continue;
    IndexInfo ix;
    ix.name = n;
    ix.unique = a->second.first;
    ix.partial = a->second.second.first;
    ix.primary = a->second.second.second == "pk";
    sqlite3_bind_text(xinfo.get(), 1, n.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(xinfo.get()) == SQLITE_ROW) {
      IndexColumn c;
      c.column = sqlite3_column_int(xinfo.get(), 0);
      c.descending = sqlite3_column_int(xinfo.get(), 1) != 0;
      c.collation = Text(xinfo.get(), 2);
      if (c.column >= 0) {
        // pragma cids count hidden columns too; ours do not: map by name.
        const std::string cname = Text(xinfo.get(), 3);
        c.column = -2;
        for (int i = 0; i < static_cast<int>(t.columns.size()); ++i)
          if (t.columns[i].name == cname) c.column = i;
      } else if (c.column == -1) {
        c.column = t.rowidColumn >= 0 ? t.rowidColumn : -2;
      }
      ix.columns.push_back(c);
    }
    sqlite3_reset(xinfo.get());
    if (ix.primary) t.indexes.insert(t.indexes.begin(), std::move(ix));
    else others.push_back(std::move(ix));
  }
  for (auto& ix : others) t.indexes.push_back(std::move(ix));
  return t;
}

namespace {

// Whether `sql` holds `word` as a whole word, compared without regard to case
// (quoted text included: a false alarm only costs the write-behind).
bool HasWord(const std::string& sql, const char* word) {
  const std::string u = rtl::UpperCase(sql);
  const std::string w = word;
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = u.find(w); at != std::string::npos; at = u.find(w, at + 1)) {
    const bool startOk = at == 0 || !isWordChar(u[at - 1]);
    const bool endOk = at + w.size() == u.size() || !isWordChar(u[at + w.size()]);
    if (startOk && endOk) return true;
  }
  return false;
}

// Whether a one-parameter query about the table returns any row.
bool Any(sqlite3* db, const char* sql, const std::string& table, const std::string& what) {
  Stmt s = Prepare(db, sql, what);
  sqlite3_bind_text(s.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(db, rc, what);
  return rc == SQLITE_ROW;
}

}  // namespace

std::vector<char> WriteBehindColumns(sqlite3* db, const TableInfo& table) {
  const std::string what = "Cannot read the structure of table " + table.name;
  std::vector<char> none(table.columns.size(), 0);
  std::string sql;
  {
    Stmt s = Prepare(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", what);
    sqlite3_bind_text(s.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return none;
    sql = Text(s.get(), 0);
  }
  if (HasWord(sql, "CHECK") || HasWord(sql, "STRICT")) return none;
  if (Any(db, "SELECT 1 FROM pragma_table_xinfo(?1) WHERE hidden <> 0", table.name, what)) return none;
  if (Any(db,
          "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE "
          "UNION ALL SELECT 1 FROM sqlite_temp_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE",
          table.name, what))
    return none;
  if (Any(db,
          "SELECT 1 FROM pragma_foreign_key_list(?1) UNION ALL "
          "SELECT 1 FROM sqlite_schema m, pragma_foreign_key_list(m.name) f "
          "WHERE m.type = 'table' AND f.\"table\" = ?1 COLLATE NOCASE",
          table.name, what))
    return none;
  std::vector<char> ok(table.columns.size(), 1);
  for (const IndexInfo& ix : table.indexes) {
    if (ix.partial) return none;
    for (const IndexColumn& c : ix.columns) {
      if (c.column < 0) return none;   // an expression
      ok[static_cast<size_t>(c.column)] = 0;
    }
  }
  if (table.rowidColumn >= 0) ok[static_cast<size_t>(table.rowidColumn)] = 0;
  return ok;
}

const IndexInfo* ChooseIndex(const TableInfo& table, const std::vector<std::string>& fields) {
  if (fields.empty()) {
    for (auto& ix : table.indexes)
      if (ix.primary) return &ix;
    return nullptr;
  }
  auto usable = [&](const IndexInfo& ix) {
    if (ix.partial || ix.columns.size() < fields.size()) return false;
    for (size_t i = 0; i < ix.columns.size(); ++i) {
      const IndexColumn& c = ix.columns[i];
      if (c.column < 0 || c.descending) return false;
      if (i < fields.size() && !rtl::SameText(table.columns[c.column].name, fields[i])) return false;
    }
    return true;
  };
  for (auto& ix : table.indexes)
    if (ix.columns.size() == fields.size() && usable(ix)) return &ix;
  for (auto& ix : table.indexes)
    if (usable(ix)) return &ix;
  return nullptr;
}

}  // namespace db::sqlite
