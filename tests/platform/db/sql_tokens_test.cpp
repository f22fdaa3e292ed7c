// The SQL tokenizer of sql_tokens.h in both dialects (what opens and closes
// strings, quoted names and comments; where a text is left open), the places
// where a statement names its tables, and the two name passes built on them:
// SQLite's ".DB" table names and PostgreSQL's mapping of every name to its
// stored spelling.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>

#include "platform/db/errors.h"
#include "platform/db/postgres/pg_schema.h"
#include "platform/db/sql_tokens.h"
#include "platform/db/sqlite/sql_names.h"

namespace db::engine {
namespace {

constexpr SqlDialect kLite = SqlDialect::kSqlite;
constexpr SqlDialect kPg = SqlDialect::kPostgres;

// The tokens as "kind:text" separated by blanks, with " !" when the text
// does not end as SQL should.
std::string Spelled(const std::string& sql, SqlDialect dialect) {
  const SqlTokens t = TokenizeSql(sql, dialect);
  std::string out;
  for (const SqlToken& k : t.tokens) {
    static const char kKinds[] = "WQSNP.";
    out += out.empty() ? "" : " ";
    out += kKinds[static_cast<int>(k.kind)];
    out += ":";
    out += TokenText(sql, k);
  }
  return t.complete ? out : out + " !";
}

TEST(TokenizeSql, ReadsEachDialectsStringsNamesAndComments) {
  struct Case {
    SqlDialect dialect;
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      // Both dialects.
      {kLite, "Select \"a \"\"b\"\"\", 'it''s' From t", "W:Select Q:\"a \"\"b\"\"\" .:, S:'it''s' W:From W:t"},
      {kPg, "a -- b c\n d /* e */ f", "W:a W:d W:f"},
      {kPg, "Preço_1 > 1.5e3 and x$y", "W:Preço_1 .:> N:1.5e3 W:and W:x$y"},
      // SQLite: backticks and brackets quote names, X'' is a blob, block
      // comments do not nest, and ?1 :a @a $a are parameters.
      {kLite, "[a b] `c``d` X'00ff'", "Q:[a b] Q:`c``d` S:X'00ff'"},
      {kLite, "a /* x /* y */ z */ b", "W:a W:z .:* .:/ W:b"},
      {kLite, "?1 :a @b $c ?", "P:?1 P::a P:@b P:$c P:?"},
      {kLite, "E'a\\'", "W:E S:'a\\'"},
      {kLite, "x::int $$x$$", "W:x .:: P::int P:$$x$$"},
      // PostgreSQL: brackets are subscripts, dollar quotes and E'' strings
      // are strings, comments nest, $1 is a parameter.
      {kPg, "a[1] `b`", "W:a .:[ N:1 .:] .:` W:b .:`"},
      {kPg, "$$it's$$ $tag$a $$ b$tag$ $1", "S:$$it's$$ S:$tag$a $$ b$tag$ P:$1"},
      {kPg, "E'a\\'b' e'c' 'd\\' x", "S:E'a\\'b' S:e'c' S:'d\\' W:x"},
      {kPg, "B'01' N'n' Ex'y'", "S:B'01' S:N'n' W:Ex S:'y'"},
      {kPg, "a /* x /* y */ z */ b", "W:a W:b"},
      {kPg, "$a", ".:$ W:a"},
      // Texts that do not end as SQL should.
      {kLite, "Select 'open", "W:Select S:'open !"},
      {kLite, "Select [open", "W:Select Q:[open !"},
      {kPg, "Select \"open\"\"", "W:Select Q:\"open\"\" !"},
      {kPg, "Select $q$ open $$", "W:Select S:$q$ open $$ !"},
      {kPg, "Select 1 /* a /* b */", "W:Select N:1 !"},
      {kLite, "Select (1", "W:Select .:( N:1 !"},
      {kLite, "Select 1)", "W:Select N:1 .:) !"},
  };
  for (const Case& c : cases) EXPECT_EQ(Spelled(c.sql, c.dialect), c.want) << c.sql;
}

TEST(TokenizeSql, CountsTheParenthesesAroundEachToken) {
  const std::string sql = "f(a, (b)) c";
  std::string depths;
  for (const SqlToken& t : TokenizeSql(sql, kPg).tokens) depths += static_cast<char>('0' + t.depth);
  EXPECT_EQ(depths, "001112100" /* f ( a , ( b ) ) c */);
}

TEST(NameOf, TakesOffQuotesAndUndoesDoubledOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Filial", "Filial"},     {"\"Cod \"\"x\"\"\"", "Cod \"x\""}, {"[a]]", "a"},
      {"`a``b`", "a`b"},        {"'Estproma.db'", "Estproma.db"},  {"\"open", "open"},
  };
  for (const auto& [sql, want] : cases) {
    const std::string text = sql;
    const SqlTokens t = TokenizeSql(text, kLite);
    ASSERT_FALSE(t.tokens.empty()) << text;
    EXPECT_EQ(NameOf(text, t.tokens[0]), want) << text;
  }
  EXPECT_EQ(QuoteSqlName("a\"b"), "\"a\"\"b\"");
}

TEST(TableNamePlaces, FindsTablesAfterFromJoinAndInFromListsOnly) {
  struct Case {
    const char* sql;
    const char* want;   // the names found, separated by '|'
  };
  const Case cases[] = {
      {"Select * From PrecoCli Where Filial = 1", "PrecoCli"},
      {"Select * From PrecoCli.DB p, \"Estproma.db\" e Join 'AliqBase' On 1 = 1", "PrecoCli.DB|Estproma.db|AliqBase"},
      {"Select * From Only a, Lateral b Left Join c Using (x), d", "a|b|c|d"},
      {"Select * From public.a, \"s\".\"b\", c", "c"},   // schema-qualified: as written
      {"Select * From PrecoCli . DB", ""},               // a schema and a table, written with blanks
      {"Select a, b From x Where y In (Select c, d From e, f) And g = 1, 2", "x|e|f"},
      {"Select * From (Select * From a) s, b", "a|b"},
      {"Select 'From t', \"From\" -- From u\n From v /* From w */", "v"},
      {"Select * From a Where b, c", "a"},
      {"Select * From a; Select * From b", "a|b"},
  };
  for (const Case& c : cases) {
    const std::string sql = c.sql;
    std::string got;
    for (const TableNamePlace& p : TableNamePlaces(sql, TokenizeSql(sql, kLite).tokens))
      got += (got.empty() ? "" : "|") + p.name;
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST(ReplaceDbTableNames, ReplacesOnlyTableNamesThatCarryTheExtension) {
  const auto replacement = [](const std::string& written) -> std::optional<std::string> {
    if (written == "missing.db") return std::nullopt;
    return "<" + written + ">";
  };
  const std::pair<const char*, const char*> cases[] = {
      {"Select * From PrecoCli.DB p Join \"Estproma.db\" e On p.DB = e.DB",
       "Select * From <PrecoCli.DB> p Join <Estproma.db> e On p.DB = e.DB"},
      {"Select * From a.db, [b.DB], `c.Db`, 'd.dB' Where x = 'From e.db'",
       "Select * From <a.db>, <b.DB>, <c.Db>, <d.dB> Where x = 'From e.db'"},
      {"Select * From missing.db, PrecoCli, main.PrecoCli", "Select * From missing.db, PrecoCli, main.PrecoCli"},
      {"Select * From a.DBX, \"b.DB\".c", "Select * From a.DBX, \"b.DB\".c"},
      {"Select * -- From a.db\nFrom /* b.db */ c.db", "Select * -- From a.db\nFrom /* b.db */ <c.db>"},
      {"Select * From 'open.db", "Select * From <open.db>"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(sqlite::ReplaceDbTableNames(sql, replacement), want) << sql;
}

// A catalog of mixed-case tables, as a database migrated by hand keeps them,
// and one in lower case, as the tools make them.
std::optional<postgres::StoredTable> Catalog(const std::string& written) {
  static const std::map<std::string, postgres::StoredTable> tables = {
      {"precocli", {"\"public\".\"PrecoCli\"", "PrecoCli", {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula", "Preco"}}},
      {"estproma", {"\"public\".\"Estproma\"", "Estproma", {"Filial", "Cod_Reduz", "Lista1", "Preço"}}},
      {"aliqbase", {"\"public\".\"aliqbase\"", "aliqbase", {"filial", "aliq"}}},
  };
  std::string key = postgres::WithoutDbExtension(written);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = tables.find(key);
  return it == tables.end() ? std::nullopt : std::optional(it->second);
}

TEST(MapQueryNames, GivesEveryNameTheStoredSpellingTheServerWouldNotFindAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"Select * From PrecoCli Where Filial = 1 Order By Cod_Reduz",
       "Select * From \"public\".\"PrecoCli\" Where \"Filial\" = 1 Order By \"Cod_Reduz\""},
      // Select list, qualified names through an alias and through the table's
      // own name, and names quoted in another case.
      {"select p.filial, PRECO, \"cod_clifor\" from precocli.db as p where p.\"FORMULA\" > 0 order by p.Cod_Reduz desc",
       "select p.\"Filial\", \"Preco\", \"Cod_Clifor\" from \"public\".\"PrecoCli\" as p where p.\"Formula\" > 0 "
       "order by p.\"Cod_Reduz\" desc"},
      {"Select PrecoCli.Preco, Estproma.Lista1 From PrecoCli Join Estproma On PrecoCli.Cod_Reduz = Estproma.cod_reduz",
       "Select \"PrecoCli\".\"Preco\", \"Estproma\".\"Lista1\" From \"public\".\"PrecoCli\" Join \"public\".\"Estproma\" "
       "On \"PrecoCli\".\"Cod_Reduz\" = \"Estproma\".\"Cod_Reduz\""},
      {"Select preço From Estproma", "Select \"Preço\" From \"public\".\"Estproma\""},
      // Names the server finds as written stay as written: lower-case tables,
      // exact quotes, and what no table has.
      {"Select filial, Aliq, \"Preco\" From AliqBase, PrecoCli Where other = 1",
       "Select filial, Aliq, \"Preco\" From \"public\".\"aliqbase\", \"public\".\"PrecoCli\" Where other = 1"},
      // Strings, comments, keywords, functions, casts, typed literals and
      // output aliases are no columns.
      {"Select max(Preco) As preco, 'Filial', Cod_Reduz::text -- Filial\n From PrecoCli "
       "Where Formula Is Not Null And Preco > numeric '1' /* Preco */ Order By preco",
       "Select max(\"Preco\") As preco, 'Filial', \"Cod_Reduz\"::text -- Filial\n From \"public\".\"PrecoCli\" "
       "Where \"Formula\" Is Not Null And \"Preco\" > numeric '1' /* Preco */ Order By \"Preco\""},
      {"Select * From PrecoCli p Where p.Filial In (Select Filial From Estproma e Where e.Lista1 > $1)",
       "Select * From \"public\".\"PrecoCli\" p Where p.\"Filial\" In (Select \"Filial\" From \"public\".\"Estproma\" e "
       "Where e.\"Lista1\" > $1)"},
      {"Select Filial From Unknown Where public.Filial = 1", "Select Filial From Unknown Where public.Filial = 1"},
      {"Select U&\"preco\" From PrecoCli", "Select U&\"preco\" From \"public\".\"PrecoCli\""},
      {"Select Preco From PrecoCli Where Formula = E'Preco\\'s' Or Formula = $x$Preco$x$",
       "Select \"Preco\" From \"public\".\"PrecoCli\" Where \"Formula\" = E'Preco\\'s' Or \"Formula\" = $x$Preco$x$"},
      // One statement, its terminator dropped.
      {"Select Preco From PrecoCli; ; -- done", "Select \"Preco\" From \"public\".\"PrecoCli\""},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(postgres::MapQueryNames(sql, Catalog), want) << sql;
  EXPECT_THROW(postgres::MapQueryNames("Select 1; Delete From PrecoCli", Catalog), EDatabaseError);
}

}  // namespace
}  // namespace db::engine
