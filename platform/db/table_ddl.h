// The statements that create a table from its description (engine.h's
// TableDef), written once for the SQL engines: CREATE TABLE with its
// columns, NOT NULL and primary key, then one CREATE INDEX an index. An
// engine gives only what its dialect spells its own way.
//
// Contract: the first statement creates the table, each further one an
// index of def.indexes in order; an index without a name is called after
// the table and its fields ("orders_custno_date"). Throws EDatabaseError
// naming def.name for a field without a name and for a key or index field
// that is not a field of the table (names compare without regard to ASCII
// case). Nothing is run: the engine runs the statements in its own
// transaction.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/db/engine.h"

namespace db::engine {

struct TableDdlDialect {
  std::string table;                                       // the table's name as the engine will store it
  std::function<std::string(const std::string&)> name;     // a table, field or index name as written in SQL
  std::function<std::string(TFieldType, int)> typeName;    // a column's type for a field's kind and size
  std::string indexFieldSuffix;                            // after each field of an index (its NULL order)
};

std::vector<std::string> CreateTableSql(const TableDef& def, const TableDdlDialect& dialect);

}  // namespace db::engine
