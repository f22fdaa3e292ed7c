// The rewrite that gives a query's equal sort keys the primary key's order:
// which statements it touches, where the key goes, and which it must leave
// as written because a key column would change their meaning or break them.
#include <gtest/gtest.h>

#include "platform/db/query_order.h"

namespace db::engine {
namespace {

std::vector<std::string> Key(const std::string& table) {
  if (table == "PrecoCli" || table == "precocli") return {"Filial", "Cod_Clifor"};
  if (table == "odd\"name") return {"k"};
  return {};
}

TEST(OrderTiesByKey, AppendsTheKeyToTheOrderOfOneTableAndLeavesEverythingElse) {
  struct Case {
    const char* sql;
    const char* want;   // nullptr: unchanged
  };
  const Case cases[] = {
      {"Select * From PrecoCli Where Filial = 1 Order By Cod_Reduz",
       "Select * From PrecoCli Where Filial = 1 Order By Cod_Reduz, PrecoCli.\"Filial\", PrecoCli.\"Cod_Clifor\""},
      // The alias qualifies the key, so an output column of that name cannot capture it.
      {"select Preco as Filial from PrecoCli p order by 1 desc nulls last",
       "select Preco as Filial from PrecoCli p order by 1 desc nulls last, p.\"Filial\", p.\"Cod_Clifor\""},
      {"SELECT * FROM \"public\".\"precocli\" AS x ORDER BY (a + 1) LIMIT 5;",
       "SELECT * FROM \"public\".\"precocli\" AS x ORDER BY (a + 1), x.\"Filial\", x.\"Cod_Clifor\" LIMIT 5;"},
      {"Select * From \"odd\"\"name\" Order By v", "Select * From \"odd\"\"name\" Order By v, \"odd\"\"name\".\"k\""},
      // Words in strings, comments and subqueries are not the statement's clauses.
      {"Select 'x, y' From PrecoCli -- group by\n Where c in (Select c From t Group By c) Order By c /* union */",
       "Select 'x, y' From PrecoCli -- group by\n Where c in (Select c From t Group By c) Order By c, "
       "PrecoCli.\"Filial\", PrecoCli.\"Cod_Clifor\" /* union */"},
      {"Select * From PrecoCli Where Filial = 1", nullptr},   // no order asked for
      {"Select * From PrecoCli, Estproma Order By Cod_Reduz", nullptr},
      {"Select * From PrecoCli p Join Estproma e On p.c = e.c Order By c", nullptr},
      {"Select Distinct Cod_Reduz From PrecoCli Order By Cod_Reduz", nullptr},
      {"Select Cod_Reduz, count(*) From PrecoCli Group By Cod_Reduz Order By 1", nullptr},
      {"Select c From PrecoCli Union Select c From Estproma Order By c", nullptr},
      {"Select * From (Select * From PrecoCli) s Order By c", nullptr},
      {"With w As (Select * From PrecoCli) Select * From w Order By c", nullptr},
      {"Select * From Estproma Order By Cod_Reduz", nullptr},   // no primary key known
      {"Select * From PrecoCli Order By 'unclosed", nullptr},
      {"Select * From PrecoCli Order By", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(OrderTiesByKey(c.sql, SqlDialect::kSqlite, Key), c.want ? c.want : c.sql) << c.sql;
}

}  // namespace
}  // namespace db::engine
