// The branch configuration tables of a demo VELMOR database: the branch
// table Filial and the seven tables that hang off it (Escricfg, Estoqcfg,
// CRECFG, Acesso, LIMITCOD, FATURCFG, PEDIDCFG), with their fields and a
// few realistic rows for each of the demo's branches (1, 2, 3 and 5).
//
// The content is fixed: the seed and the sizes of the price tables do not
// change it. Filial, Estoqcfg and LIMITCOD carry the fields (names and
// kinds) that the branch data module declares for them; Escricfg, Estoqcfg
// and CRECFG can be followed by branch (an index whose first field is
// Filial). Nothing here touches a database; demo.h writes these rows.
#pragma once

#include <vector>

#include "platform/db/engine.h"
#include "platform/db/value.h"

namespace dbtool {

struct ConfigTable {
  db::engine::TableDef def;
  // Values in the order of def.fields; rows in primary-key order.
  std::vector<std::vector<db::Value>> rows;
};

// The eight tables, Filial first.
std::vector<ConfigTable> ConfigTables();

}  // namespace dbtool
