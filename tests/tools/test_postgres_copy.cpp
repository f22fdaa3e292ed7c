// `dbtool copy` and `dbtool check` with a PostgreSQL server at one end, run
// as users run them on the demo database: every table, key and index arrives
// and reads back equal, tables on the server are replaced only with --force,
// and the engine's description and removal of tables, including refusals,
// are seen from the server's own catalogs (libpq, not the engine under test).
// Also a commit that the server refuses with a serialization failure: the
// pass says which posts were lost and a second pass completes. Without a
// server the tests skip, saying why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/rtl/text.h"
#include "tests/tools/postgres_programs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rows_t = std::vector<std::vector<std::string>>;

const std::vector<std::string> kPressOk{"--platform", "headless", "--press", "OK"};

// Tables with their fields (name:NOT NULL), primary key and indexes
// (unique:fields), names in lower case: what two engines must agree on.
Rows_t ShapeOfSqlite(test_support::SqliteDatabase& db) {
  return db.Rows(
      "SELECT lower(m.name), "
      " (SELECT group_concat(lower(c.name) || ':' || c.\"notnull\", ',') FROM pragma_table_info(m.name) c), "
      " coalesce((SELECT group_concat(lower(c.name), ',') FROM (SELECT name FROM pragma_table_info(m.name) "
      "   WHERE pk > 0 ORDER BY pk) c), ''), "
      " coalesce((SELECT group_concat(x, ' ') FROM (SELECT il.\"unique\" || ':' || "
      "   (SELECT group_concat(lower(ii.name), ',') FROM (SELECT name FROM pragma_index_info(il.name) ORDER BY seqno) ii) x "
      "   FROM pragma_index_list(m.name) il WHERE il.origin <> 'pk' ORDER BY x)), '') "
      "FROM sqlite_schema m WHERE m.type = 'table' ORDER BY lower(m.name)");
}

Rows_t ShapeOfServer(const std::string& url) {
  return pg_test::Rows(
      url,
      "SELECT c.relname, "
      " (SELECT string_agg(a.attname || ':' || a.attnotnull::int, ',' ORDER BY a.attnum) FROM pg_attribute a "
      "   WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), "
      " coalesce((SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index i, unnest(i.indkey) WITH ORDINALITY k(att, n), "
      "   pg_attribute a WHERE i.indrelid = c.oid AND i.indisprimary AND a.attrelid = c.oid AND a.attnum = k.att), ''), "
      " coalesce((SELECT string_agg(x, ' ' ORDER BY x) FROM (SELECT i.indisunique::int || ':' || "
      "   (SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM unnest(i.indkey) WITH ORDINALITY k(att, n), pg_attribute a "
      "    WHERE a.attrelid = c.oid AND a.attnum = k.att) x FROM pg_index i WHERE i.indrelid = c.oid AND NOT i.indisprimary) s), '') "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r' "
      "ORDER BY c.relname");
}

class PostgresCopy : public pg_programs::ServerTest {
 protected:
  void SetUp() override {
    pg_programs::ServerTest::SetUp();
    if (IsSkipped()) return;
    demo_ = dir_.path() + "/demo.db";
    const auto made = Program("dbtool", {"demo", "sqlite:" + demo_, "--rows", "120"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  // Every value of every table on the server, for "changed nothing".
  Rows_t Everything() {
    Rows_t all;
    for (const auto& t : Rows("SELECT relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                              "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY 1")) {
      all.push_back({"table " + t[0]});
      for (auto& row : Rows("SELECT t::text FROM " + t[0] + " t ORDER BY 1")) all.push_back(row);
    }
    return all;
  }

  test_support::TempDir dir_{"pg-copy"};
  std::string demo_;
};

TEST_F(PostgresCopy, SqliteToServerAndBackEveryTableKeyAndIndexArrivesAndReadsBackEqual) {
  const auto there = Program("dbtool", {"copy", "sqlite:" + demo_, url});
  ASSERT_EQ(there.exitCode, 0) << there.err;
  EXPECT_THAT(there.out, HasSubstr("copied PrecoCli: 360 rows, equal to the source"));
  EXPECT_THAT(there.out, HasSubstr("copied 11 tables"));
  test_support::SqliteDatabase demo(demo_);
  const Rows_t shape = ShapeOfSqlite(demo);
  ASSERT_EQ(shape.size(), 11u);
  EXPECT_EQ(ShapeOfServer(url), shape);
  // The demo has secondary indexes for the copy to carry (else the
  // comparison above shows little).
  EXPECT_TRUE(std::any_of(shape.begin(), shape.end(), [](const auto& row) { return !row[3].empty(); }));

  const auto check = Program("dbtool", {"check", url});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("no problems found"));

  const std::string back = dir_.path() + "/back.db";
  const auto home = Program("dbtool", {"copy", url, "sqlite:" + back});
  ASSERT_EQ(home.exitCode, 0) << home.err;
  EXPECT_THAT(home.out, HasSubstr("copied precocli: 360 rows, equal to the source"));
  test_support::SqliteDatabase returned(back);
  EXPECT_EQ(ShapeOfSqlite(returned), shape);
  for (const char* t : {"PrecoCli", "Estproma", "AliqBase", "Filial"})
    EXPECT_EQ(returned.Rows(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2, 3"),
              demo.Rows(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2, 3"))
        << t;
}

TEST_F(PostgresCopy, TablesOnTheServerAreReplacedOnlyWithForce) {
  ASSERT_EQ(Program("dbtool", {"copy", "sqlite:" + demo_, url}).exitCode, 0);
  Sql("UPDATE estproma SET lista1 = 0.5");
  Sql("CREATE TABLE outra (x integer); INSERT INTO outra VALUES (7)");
  const Rows_t before = Everything();
  const auto refused = Program("dbtool", {"copy", "sqlite:" + demo_, url});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("already holds table"));
  EXPECT_THAT(refused.err, HasSubstr("use --force"));
  EXPECT_EQ(Everything(), before) << "a refused copy changes nothing";

  const auto forced = Program("dbtool", {"copy", "sqlite:" + demo_, url, "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE lista1 = 0.5"), "0") << "the old table is replaced";
  EXPECT_EQ(One("SELECT x FROM outra"), "7") << "tables not in the source stay";
  test_support::SqliteDatabase demo(demo_);
  EXPECT_EQ(ShapeOfServer(url).size(), ShapeOfSqlite(demo).size() + 1);
}

TEST_F(PostgresCopy, ParadoxToServerArrivesAndChecks) {
  const std::string folder = dir_.path() + "/px";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(Program("dbtool", {"demo", "paradox:" + folder, "--rows", "60"}).exitCode, 0);
  const auto r = Program("dbtool", {"copy", "paradox:" + folder, url});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("copied 11 tables"));
  EXPECT_EQ(Rows("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "WHERE n.nspname = 'public' AND c.relkind = 'r'"),
            (Rows_t{{"11"}}));
  const auto check = Program("dbtool", {"check", url});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// Tables made by other SQL than ours: indexes that put NULLs last (the
// server's default) and unique ones with several NULLs are in order; a price
// that no currency holds is the one problem.
TEST_F(PostgresCopy, CheckTakesTheServersOwnIndexOrdersAndFindsAnUnreadablePrice) {
  Sql("CREATE TABLE t (id integer PRIMARY KEY, nome varchar(10), n integer, preco numeric);"
      "CREATE UNIQUE INDEX t_nome ON t (nome); CREATE INDEX t_n_nome ON t (n, nome);"
      "INSERT INTO t VALUES (1, NULL, NULL, 1), (2, 'b', 5, 2), (3, NULL, 5, 3), (4, 'a', NULL, 4), (5, NULL, 1, 5)");
  auto r = Program("dbtool", {"check", url});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("no problems found"));
  Sql("INSERT INTO t VALUES (6, 'c', 2, 'NaN')");
  r = Program("dbtool", {"check", url});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Table t: row id=6: field preco holds"));
  EXPECT_THAT(r.out, HasSubstr("1 problem found"));
}

// The engine's own description of what SQL of our own made, and removal
// of tables whose names need quoting.
TEST_F(PostgresCopy, DescribeAndDropThroughTheEngine) {
  Sql("CREATE TABLE \"Clientes \"\"do\"\" Sul\" (\"Código\" varchar(10) NOT NULL, nome varchar(40), "
      "limite numeric(19,4), desde date, ativo boolean, n smallint, PRIMARY KEY (\"Código\"));"
      "CREATE UNIQUE INDEX por_nome ON \"Clientes \"\"do\"\" Sul\" (nome, desde);"
      "CREATE INDEX por_n_desc ON \"Clientes \"\"do\"\" Sul\" (n DESC);"
      "CREATE INDEX parcial ON \"Clientes \"\"do\"\" Sul\" (limite) WHERE ativo;"
      "CREATE INDEX expressao ON \"Clientes \"\"do\"\" Sul\" (lower(nome));"
      "CREATE TABLE \"x; DROP TABLE keep\" (a integer); CREATE TABLE keep (a integer)");
  auto conn = db::engine::Connect(url);
  const auto def = conn->DescribeTable("clientes \"do\" sul.db");
  EXPECT_EQ(def.name, "Clientes \"do\" Sul");
  std::vector<std::string> fields;
  for (const auto& f : def.fields)
    fields.push_back(f.name + ":" + db::FieldTypeName(f.type) + ":" + std::to_string(f.size) + ":" +
                     (f.required ? "1" : "0"));
  auto field = [](const char* name, db::TFieldType kind, int size, bool required) {
    return std::string(name) + ":" + db::FieldTypeName(kind) + ":" + std::to_string(size) + ":" + (required ? "1" : "0");
  };
  using db::TFieldType;
  EXPECT_EQ(fields, (std::vector<std::string>{field("Código", TFieldType::ftString, 10, true),
                                              field("nome", TFieldType::ftString, 40, false),
                                              field("limite", TFieldType::ftCurrency, 0, false),
                                              field("desde", TFieldType::ftDate, 0, false),
                                              field("ativo", TFieldType::ftBoolean, 0, false),
                                              field("n", TFieldType::ftSmallint, 0, false)}));
  EXPECT_EQ(def.primaryKey, (std::vector<std::string>{"Código"}));
  std::vector<std::string> indexes;
  for (const auto& ix : def.indexes) {
    std::string s = ix.name + (ix.unique ? ":unique:" : ":");
    for (const auto& f : ix.fields) s += f + ",";
    indexes.push_back(s);
  }
  // The partial index and the one on an expression are left out; the
  // descending one is reported as ascending.
  EXPECT_EQ(indexes, (std::vector<std::string>{"por_n_desc:n,", "por_nome:unique:nome,desde,"}));
  EXPECT_THROW(conn->DescribeTable("nenhuma"), db::EDatabaseError);

  {
    auto cursor = conn->OpenTable("Clientes \"do\" Sul", {}, false);
    try {
      conn->DropTable("Clientes \"do\" Sul");
      ADD_FAILURE() << "dropped a table that is open";
    } catch (const db::EDatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr("while it is open"));
    }
    EXPECT_EQ(One("SELECT count(*) FROM pg_class WHERE relname = 'Clientes \"do\" Sul'"), "1");
  }
  conn->DropTable("Clientes \"do\" Sul");
  conn->DropTable("x; DROP TABLE keep");
  EXPECT_EQ(Rows("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace"),
            (Rows_t{{"keep"}}));
  try {
    conn->DropTable("nenhuma");
    ADD_FAILURE() << "dropped a missing table";
  } catch (const db::EDatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("nenhuma"));
  }
  auto readOnly = db::engine::Connect(url + "&mode=ro");
  EXPECT_THROW(readOnly->DropTable("keep"), db::EDatabaseError);
  EXPECT_EQ(One("SELECT count(*) FROM keep"), "0");
}

// `url` with its user replaced by `user`.
std::string AsUser(const std::string& url, const std::string& user) {
  const auto at = url.find("user=");
  if (at == std::string::npos) return url + (url.find('?') == std::string::npos ? "?" : "&") + "user=" + user;
  const auto end = url.find('&', at);
  return url.substr(0, at) + "user=" + user + (end == std::string::npos ? "" : url.substr(end));
}

// A user who may read and write the tables but create none (the server's
// default for a new user since version 15) runs both tools: no journal can
// be made, so each pass runs without one and says so once, and makes every
// change a pass makes.
TEST_F(PostgresCopy, AUserWhoMayNotCreateTablesRunsBothToolsUnjournaledAndIsToldSo) {
  ASSERT_EQ(Program("dbtool", {"copy", "sqlite:" + demo_, url}).exitCode, 0);
  const std::string clerk = "clerk_" + pg_test::DatabaseOf(url);
  Sql("CREATE ROLE " + clerk + " LOGIN; REVOKE CREATE ON SCHEMA public FROM PUBLIC; "
      "GRANT SELECT, UPDATE ON ALL TABLES IN SCHEMA public TO " + clerk + "; "
      "CREATE TABLE before_pass AS SELECT filial, cod_clifor, cod_reduz, formula, preco FROM precocli");
  ASSERT_NE(One("SELECT count(*) FROM estproma WHERE lista1 <> round(lista1, 2)"), "0") << "a re-save has work to do";
  env["DBALIAS_VELMOR"] = AsUser(url, clerk);
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  };
  auto run = [&](const char* tool) {
    SCOPED_TRACE(tool);
    const auto ran = Program(tool, kPressOk);
    const std::string said = ran.out + ran.err;
    EXPECT_EQ(ran.exitCode, 0) << said;
    EXPECT_EQ(count(said, "no pass journal can be kept"), 1u) << said;
    EXPECT_THAT(said, HasSubstr("may not create tables in schema public"));
    EXPECT_THAT(said, HasSubstr("cannot be undone"));
  };
  run("quendra");
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE lista1 <> round(lista1, 2)"), "0") << "re-saved";
  run("morvath");
  EXPECT_NE(One("SELECT count(*) FROM precocli p JOIN before_pass b USING (filial, cod_clifor, cod_reduz, formula) "
                "WHERE p.preco IS DISTINCT FROM round(b.preco, 2)"),
            "0")
      << "lowered";
  EXPECT_EQ(One("SELECT count(*) FROM pg_class WHERE relname LIKE '\\_dbjournal%'"), "0");
}

// A serialization failure raised by a deferred trigger (the first time
// only) refuses the post that fired it, at that post: the posts before it,
// all of Estproma's among them, stay committed and none is lost; the next
// pass completes.
TEST_F(PostgresCopy, ASerializationFailureRefusesItsPostKeepsThePostsBeforeAndARerunCompletes) {
  MakePriceTables(40, 10);
  Sql("CREATE SEQUENCE serial_fail;"
      "CREATE FUNCTION serial_fail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('serial_fail') = 1 THEN RAISE EXCEPTION 'could not serialize access due to read/write "
      "dependencies among transactions' USING ERRCODE = '40001'; END IF; RETURN NULL; END $$;"
      "CREATE CONSTRAINT TRIGGER serial_fail AFTER UPDATE ON precocli DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION serial_fail()");
  const auto failed = Program("quendra", kPressOk);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err, HasSubstr("Cannot post the record. Table: precocli, key: filial="));
  EXPECT_THAT(failed.err, HasSubstr("could not serialize"));
  EXPECT_THAT(failed.err, Not(HasSubstr("lost")));
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE lista1 IS DISTINCT FROM round(orig, 2)"), "0")
      << "every list price posted before the failure is kept";
  EXPECT_EQ(One("SELECT count(*) FROM precocli WHERE preco IS DISTINCT FROM orig AND preco IS DISTINCT FROM round(orig, 2)"),
            "0");
  const auto again = Program("quendra", kPressOk);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(One("SELECT count(*) FROM precocli WHERE preco IS DISTINCT FROM round(orig, 2)"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE lista1 IS DISTINCT FROM round(orig, 2)"), "0");
}

}  // namespace
