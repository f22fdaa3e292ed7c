// The SQLite engine's answers to the tools that copy and check databases:
// a table's definition read from the schema, dropping a table, and the
// check of a database file (SQLite's own integrity check of every page and
// index, then the engine-neutral walk of table_check.h).
#include "platform/db/sqlite/sqlite_engine.h"
#include "platform/db/table_check.h"
#include "platform/rtl/text.h"

namespace db::sqlite {

engine::TableDef SqliteConnection::DescribeTable(const std::string& name) {
  CheckOpen();
  auto stored = FindTableName(db_, name);
  if (!stored) throw EDatabaseError("Table " + name + " does not exist in database " + path_, SQLITE_ERROR);
  const TableInfo info = LoadTable(db_, *stored);
  engine::TableDef def;
  def.name = info.name;
  for (const ColumnInfo& c : info.columns) def.fields.push_back({c.name, c.kind, c.size, c.notNull});
  for (int k : info.primaryKey) def.primaryKey.push_back(info.columns[static_cast<size_t>(k)].name);
  for (const IndexInfo& ix : info.indexes) {
    if (ix.primary || ix.partial) continue;
    engine::IndexDef out;
    // Names starting "sqlite_" are SQLite's own (UNIQUE constraints) and
    // cannot be given to a new index: CreateTable names such an index itself.
    if (!rtl::SameText(ix.name.substr(0, 7), "sqlite_")) out.name = ix.name;
    out.unique = ix.unique;
    bool expression = false;
    for (const IndexColumn& c : ix.columns) {
      if (c.column < 0) {
        expression = true;
        break;
      }
      out.fields.push_back(info.columns[static_cast<size_t>(c.column)].name);
    }
    if (!expression && !out.fields.empty()) def.indexes.push_back(std::move(out));
  }
  return def;
}

void SqliteConnection::DropTable(const std::string& name) {
  if (readOnly_) throw EDatabaseError("Database " + path_ + " is open read-only (mode=ro)", SQLITE_READONLY);
  CheckOpen();
  auto stored = FindTableName(db_, name);
  if (!stored) throw EDatabaseError("Table " + name + " does not exist in database " + path_, SQLITE_ERROR);
  auto it = tables_.find(rtl::LowerCase(*stored));
  if (it != tables_.end() && it->second.use_count() > 1)
    throw EDatabaseError("Table " + *stored + " cannot be removed while it is open");
  Commit();
  BeginWrite();
  try {
    Exec(db_, "DROP TABLE " + Quote("main") + "." + Quote(*stored), "Cannot remove table " + *stored);
  } catch (...) {
    Group().Abandoned();
    RollbackTransaction();
    throw;
  }
  Commit();
  if (it != tables_.end()) tables_.erase(it);
}

std::vector<std::string> SqliteConnection::Check(const Progress& progress) {
  CheckOpen();
  Commit();
  std::vector<std::string> problems;
  {
    Stmt s = Prepare(db_, "PRAGMA main.integrity_check(100)", "Cannot check database " + path_);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s.get(), 0);
      const std::string line = t ? reinterpret_cast<const char*>(t) : "";
      if (line != "ok") problems.push_back("Database " + path_ + ": " + line);
    }
    if (rc != SQLITE_DONE) {
      const int primary = rc & 0xff;
      // A file too damaged to check is itself the finding.
      if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) Fail(db_, rc, "Cannot check database " + path_);
      problems.push_back("Database " + path_ + ": " + sqlite3_errmsg(db_));
      return problems;
    }
  }
  std::vector<std::string> walk = engine::CheckTablesThroughCursors(*this, progress);
  problems.insert(problems.end(), walk.begin(), walk.end());
  return problems;
}

}  // namespace db::sqlite
