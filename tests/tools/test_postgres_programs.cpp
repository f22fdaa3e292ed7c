// Both tools and dbtool on a database held by a PostgreSQL server, run as
// users run them: the re-save and the reduction passes, a row lock held by
// another session, a program killed in the middle of a pass, and the demo
// database made, dumped, reduced and re-saved. Tables are made and read back
// with SQL of our own; without a server the tests skip, saying why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <random>
#include <thread>

#include "tests/reduce/reduce_fixture.h"
#include "tests/tools/postgres_programs.h"

namespace {

using ::testing::HasSubstr;
using pg_programs::Background;

const std::vector<std::string> kPressOk{"--platform", "headless", "--press", "OK"};

// Arredonda's rule for two places, for positive prices: the third decimal
// of 5 or more raises the second. round() of the server does the same.
constexpr const char* kNotResaved = "SELECT count(*) FROM {t} WHERE {p} IS DISTINCT FROM round(orig, 2)";
std::string Query(std::string q, const std::string& table, const std::string& price) {
  q.replace(q.find("{t}"), 3, table);
  q.replace(q.find("{p}"), 3, price);
  return q;
}

class PostgresPrograms : public pg_programs::ServerTest {
 protected:
  std::string NotResaved(const std::string& table, const std::string& price) {
    return One(Query(kNotResaved, table, price));
  }
  // Rows whose price is neither what it was nor its re-saved value.
  std::string NeitherOldNorNew(const std::string& table, const std::string& price) {
    return One("SELECT count(*) FROM " + table + " WHERE " + price + " IS DISTINCT FROM orig AND " + price +
               " IS DISTINCT FROM round(orig, 2)");
  }
};

TEST_F(PostgresPrograms, QuendraResavesEveryPriceOfBothTables) {
  Sql("CREATE TABLE estproma (filial integer, cod_reduz integer, lista1 numeric(19,4), PRIMARY KEY (filial, cod_reduz))");
  Sql("CREATE TABLE precocli (filial integer, cod_clifor integer, cod_reduz integer, formula integer, "
      "preco numeric(19,4), PRIMARY KEY (filial, cod_clifor, cod_reduz, formula))");
  Sql("INSERT INTO estproma VALUES (1, 1, 2.3450), (1, 2, 2.3449), (1, 3, 0.0050), (2, 1, 9.9950), (2, 2, 1.2300), "
      "(2, 3, NULL)");
  Sql("INSERT INTO precocli VALUES (1, 1, 1, 1, 19.9905), (1, 1, 2, 1, 0.0049), (2, 5, 1, 1, 123456789012.3456)");
  const auto r = Program("quendra", kPressOk);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Rows("SELECT coalesce(lista1::text, 'NULL') FROM estproma ORDER BY filial, cod_reduz"),
            (std::vector<std::vector<std::string>>{{"2.3500"}, {"2.3400"}, {"0.0100"}, {"10.0000"}, {"1.2300"}, {"NULL"}}));
  EXPECT_EQ(Rows("SELECT preco::text FROM precocli ORDER BY filial, cod_clifor, cod_reduz"),
            (std::vector<std::vector<std::string>>{{"19.9900"}, {"0.0000"}, {"123456789012.3500"}}));
}

// The reduction's three tables, filled with random contents, their names
// spelled as `mixed` says: in lower case, as the tools make them, or quoted
// in the case of the Paradox names, as a database migrated by hand keeps
// them.
class ReductionTables : public PostgresPrograms {
 protected:
  std::string N(std::string name) const {
    if (mixed) return "\"" + name + "\"";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  reduce_test::Contents Make() {
    Sql("CREATE TABLE " + N("AliqBase") + " (" + N("Filial") + " integer, " + N("Cod_Reduz") + " integer, " +
        N("Regiaofisc") + " varchar(4), PRIMARY KEY (" + N("Filial") + ", " + N("Cod_Reduz") + "))");
    Sql("CREATE TABLE " + N("Estproma") + " (" + N("Filial") + " integer, " + N("Cod_Reduz") + " integer, " +
        N("Lista1") + " numeric(19,4), PRIMARY KEY (" + N("Filial") + ", " + N("Cod_Reduz") + "))");
    Sql("CREATE TABLE " + N("PrecoCli") + " (" + N("Filial") + " integer, " + N("Cod_Clifor") + " integer, " +
        N("Cod_Reduz") + " integer, " + N("Formula") + " integer, " + N("Preco") + " numeric(19,4), PRIMARY KEY (" +
        N("Filial") + ", " + N("Cod_Clifor") + ", " + N("Cod_Reduz") + ", " + N("Formula") + "))");
    std::mt19937 rng(11);
    reduce_test::Contents before;
    const char* regions[] = {"1", "2", "01", " 1", ""};
    for (int filial = 1; filial <= 2; ++filial)
      for (int p = 1; p <= 40; ++p) {
        if (rng() % 5 == 0) continue;
        before.aliqBase.push_back({filial, p, std::string(regions[rng() % 5])});
        before.estproma[{filial, p}] = static_cast<int64_t>(rng() % 2000000);
      }
    for (int c = 1; c <= 15; ++c)
      for (int p = 1; p <= 40; ++p)
        if (rng() % 3 == 0) before.precoCli[{1 + static_cast<int>(rng() % 2), c, p, 1}] = static_cast<int64_t>(rng() % 900000);
    auto money = [](const reduce_test::Price& p) {
      if (!p) return std::string("NULL");
      return std::to_string(*p / 10000) + "." + std::string(4 - std::to_string(*p % 10000).size(), '0') +
             std::to_string(*p % 10000);
    };
    for (const auto& a : before.aliqBase)
      Sql("INSERT INTO " + N("AliqBase") + " VALUES (" + std::to_string(a.filial) + ", " + std::to_string(a.codReduz) +
          ", '" + *a.regiaofisc + "')");
    for (const auto& [k, v] : before.estproma)
      Sql("INSERT INTO " + N("Estproma") + " VALUES (" + std::to_string(k[0]) + ", " + std::to_string(k[1]) + ", " +
          money(v) + ")");
    for (const auto& [k, v] : before.precoCli)
      Sql("INSERT INTO " + N("PrecoCli") + " VALUES (" + std::to_string(k[0]) + ", " + std::to_string(k[1]) + ", " +
          std::to_string(k[2]) + ", " + std::to_string(k[3]) + ", " + money(v) + ")");
    return before;
  }
  // Every price of both price tables is what `want` says.
  void ExpectPrices(const reduce_test::Contents& want, const std::string& when) {
    auto count = [](const std::string& text) {
      const auto dot = text.find('.');
      return std::stoll(text.substr(0, dot)) * 10000 + std::stoll(text.substr(dot + 1));
    };
    const auto estproma = Rows("SELECT " + N("Filial") + ", " + N("Cod_Reduz") + ", " + N("Lista1") + "::text FROM " +
                               N("Estproma"));
    ASSERT_EQ(estproma.size(), want.estproma.size()) << when;
    for (const auto& row : estproma)
      EXPECT_EQ(count(row[2]), *want.estproma.at({std::stoi(row[0]), std::stoi(row[1])}))
          << when << ": Estproma " << row[0] << "," << row[1];
    const auto precoCli = Rows("SELECT " + N("Filial") + ", " + N("Cod_Clifor") + ", " + N("Cod_Reduz") + ", " +
                               N("Formula") + ", " + N("Preco") + "::text FROM " + N("PrecoCli"));
    ASSERT_EQ(precoCli.size(), want.precoCli.size()) << when;
    for (const auto& row : precoCli)
      EXPECT_EQ(count(row[4]),
                *want.precoCli.at({std::stoi(row[0]), std::stoi(row[1]), std::stoi(row[2]), std::stoi(row[3])}))
          << when << ": PrecoCli " << row[0] << "," << row[1] << "," << row[2] << "," << row[3];
  }

  bool mixed = false;
};

TEST_F(ReductionTables, MorvathLowersExactlyWhatTheModelSays) {
  const reduce_test::Contents before = Make();
  const auto r = Program("morvath", kPressOk);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectPrices(reduce_test::AfterPass(before), "after morvath");
}

// A database migrated by hand keeps the Paradox names, quoted: the programs'
// queries and tables name them in other cases, and reach them all the same.
TEST_F(ReductionTables, BothToolsAndACopyWorkOnMixedCaseTablesAndColumns) {
  mixed = true;
  const reduce_test::Contents before = Make();
  const auto reduced = Program("morvath", kPressOk);
  ASSERT_EQ(reduced.exitCode, 0) << reduced.err;
  reduce_test::Contents want = reduce_test::AfterPass(before);
  ExpectPrices(want, "after morvath");

  const auto resaved = Program("quendra", kPressOk);
  ASSERT_EQ(resaved.exitCode, 0) << resaved.err;
  // Arredonda to two places; every price here is positive or NULL.
  auto rounded = [](reduce_test::Price& p) {
    if (p) p = (*p + 50) / 100 * 100;
  };
  for (auto& [k, v] : want.estproma) rounded(v);
  for (auto& [k, v] : want.precoCli) rounded(v);
  ExpectPrices(want, "after quendra");

  // To another engine and back over the same tables.
  test_support::TempDir dir("pg-mixed");
  const std::string copy = "sqlite:" + dir.path() + "/copy.db";
  const auto out = Program("dbtool", {"copy", url, copy});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("copied PrecoCli: " + std::to_string(want.precoCli.size()) + " rows, equal to the source"));
  Sql("UPDATE \"PrecoCli\" SET \"Preco\" = 0; UPDATE \"Estproma\" SET \"Lista1\" = NULL");
  const auto refused = Program("dbtool", {"copy", copy, url});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("already holds table"));
  const auto back = Program("dbtool", {"copy", copy, url, "--force"});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(One("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'public' AND c.relkind = 'r' AND c.relname NOT LIKE '\\_db%'"),
            "3")
      << "the copy replaced the tables rather than adding others beside them";
  // A copy makes its tables in lower case, as the server folds names.
  EXPECT_EQ(One("SELECT count(*) FROM pg_class WHERE relname IN ('aliqbase', 'estproma', 'precocli')"), "3");
  mixed = false;
  ExpectPrices(want, "after a copy there and back");
}

TEST_F(PostgresPrograms, ARowLockedByAnotherSessionStopsThePassUntilItIsReleased) {
  MakePriceTables(20, 10);
  const std::string key = One("SELECT filial || ' ' || cod_clifor || ' ' || cod_reduz || ' ' || formula FROM precocli "
                              "ORDER BY filial, cod_clifor, cod_reduz, formula OFFSET 57 LIMIT 1");
  std::vector<std::string> lock{test_support::BinDir() + "/dbtool", "lock", url, "PrecoCli"};
  std::istringstream words(key);
  for (std::string w; words >> w;) lock.push_back(w);
  {
    test_support::HeldChild holder(lock, "dbtool lock");
    ASSERT_THAT(holder.FirstLine(), HasSubstr("locked")) << holder.FirstLine();
    const auto r = Program("quendra", kPressOk);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("Record locked by another user"));
    EXPECT_THAT(r.err, HasSubstr("precocli"));
    EXPECT_EQ(NotResaved("estproma", "lista1"), "0") << "Estproma was re-saved and committed first";
    EXPECT_EQ(NeitherOldNorNew("precocli", "preco"), "0");
  }
  const auto again = Program("quendra", kPressOk);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(NotResaved("precocli", "preco"), "0");
}

// A shop's Estproma made without a primary key: its rows are visited in
// their physical order, which the pass's own writes keep changing. Run
// without the pass journal (which needs a key to name rows), every price
// must still be re-saved.
TEST_F(PostgresPrograms, AnEstpromaWithoutAPrimaryKeyHasEveryPriceResaved) {
  Sql("CREATE TABLE estproma (filial integer, cod_reduz integer, lista1 numeric(19,4), orig numeric(19,4))");
  Sql("INSERT INTO estproma SELECT 1 + g % 2, g, v, v FROM (SELECT g, ((g::bigint * 7919) % 1000000) / 10000.0 + 0.0049 "
      "AS v FROM generate_series(1, 3000) g) s ORDER BY random()");
  Sql("CREATE TABLE precocli (filial integer, cod_clifor integer, cod_reduz integer, formula integer, "
      "preco numeric(19,4), orig numeric(19,4), PRIMARY KEY (filial, cod_clifor, cod_reduz, formula))");
  Sql("INSERT INTO precocli VALUES (1, 1, 1, 1, 1.2345, 1.2345)");
  env["DBJOURNAL"] = "off";
  const auto r = Program("quendra", kPressOk);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(One("SELECT count(*) FROM estproma"), "3000");
  EXPECT_EQ(NotResaved("estproma", "lista1"), "0");
  EXPECT_EQ(NotResaved("precocli", "preco"), "0");
}

TEST_F(PostgresPrograms, KilledMidPassEveryPriceIsOldOrNewAndARerunCompletes) {
  MakePriceTables(1000, 150);   // 150,000 customer prices in random physical order
  {
    Background quendra("quendra", kPressOk, env);
    // Kill it once part of PrecoCli is committed.
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (One("SELECT count(*) FROM precocli WHERE preco <> orig") != "0") break;
    }
    quendra.Kill();
    EXPECT_EQ(quendra.Wait(), 128 + SIGKILL);
  }
  EXPECT_NE(NotResaved("precocli", "preco"), "0") << "the pass was cut short";
  EXPECT_EQ(NeitherOldNorNew("estproma", "lista1"), "0");
  EXPECT_EQ(NeitherOldNorNew("precocli", "preco"), "0");
  // Its locks went with its session: a new pass completes.
  const auto r = Program("quendra", kPressOk);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(NotResaved("estproma", "lista1"), "0");
  EXPECT_EQ(NotResaved("precocli", "preco"), "0");
}

TEST_F(PostgresPrograms, DbtoolMakesAndDumpsTheDemoAndBothToolsRunOnIt) {
  const auto made = Program("dbtool", {"demo", url, "--rows", "300"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto dump = Program("dbtool", {"dump", url, "Estproma"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), std::stoll(One("SELECT count(*) FROM estproma")) + 1);
  const auto again = Program("dbtool", {"demo", url, "--rows", "300"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.err, HasSubstr("already holds table"));
  EXPECT_EQ(Program("morvath", kPressOk).exitCode, 0);
  EXPECT_NE(One("SELECT count(*) FROM precocli WHERE preco <> round(preco, 2)"), "0");
  EXPECT_EQ(Program("quendra", kPressOk).exitCode, 0);
  EXPECT_EQ(One("SELECT count(*) FROM precocli WHERE preco <> round(preco, 2)"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE lista1 <> round(lista1, 2)"), "0");
}

}  // namespace
