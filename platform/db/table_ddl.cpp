// Building the statements that create a table (table_ddl.h), for the engines
// that create tables in SQL.
#include "platform/db/table_ddl.h"

#include "platform/db/errors.h"
#include "platform/rtl/text.h"

namespace db::engine {

std::vector<std::string> CreateTableSql(const TableDef& def, const TableDdlDialect& dialect) {
  auto has = [&](const std::string& f) {
    for (auto& d : def.fields)
      if (rtl::SameText(d.name, f)) return true;
    return false;
  };
  std::string sql = "CREATE TABLE " + dialect.name(dialect.table) + " (";
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const auto& f = def.fields[i];
    if (f.name.empty()) throw EDatabaseError("Field " + std::to_string(i + 1) + " of table " + def.name + " has no name");
    sql += (i ? ", " : "") + dialect.name(f.name) + " " + dialect.typeName(f.type, f.size);
    if (f.required) sql += " NOT NULL";
  }
  if (!def.primaryKey.empty()) {
    sql += ", PRIMARY KEY (";
    for (size_t i = 0; i < def.primaryKey.size(); ++i) {
      if (!has(def.primaryKey[i]))
        throw EDatabaseError("Key field " + def.primaryKey[i] + " is not a field of table " + def.name);
      sql += (i ? ", " : "") + dialect.name(def.primaryKey[i]);
    }
    sql += ")";
  }
  std::vector<std::string> ddl{sql + ")"};
  for (const auto& ix : def.indexes) {
    std::string name = ix.name;
    if (name.empty()) {
      name = dialect.table;
      for (auto& f : ix.fields) name += "_" + f;
    }
    std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + dialect.name(name) + " ON " +
                    dialect.name(dialect.table) + " (";
    for (size_t i = 0; i < ix.fields.size(); ++i) {
      if (!has(ix.fields[i])) throw EDatabaseError("Index field " + ix.fields[i] + " is not a field of table " + def.name);
      s += (i ? ", " : "") + dialect.name(ix.fields[i]) + dialect.indexFieldSuffix;
    }
    ddl.push_back(s + ")");
  }
  return ddl;
}

}  // namespace db::engine
