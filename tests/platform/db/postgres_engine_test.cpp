// What the PostgreSQL engine does beyond the conformance suite: the forms of
// URL that libpq accepts, connection errors that never show a password, the
// server's column types as field kinds with prices read and written exactly,
// tables named in any case, read-only connections, and a statement timeout
// or a session cut off by the server in the middle of the work, and the pass
// journal's passes and claims among several sessions. Tables are
// made with SQL of our own; without a server the tests skip, saying why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/db/errors.h"
#include "platform/db/postgres/testing.h"
#include "platform/db/journal_store.h"
#include "platform/db/query.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/idle.h"
#include "tests/platform/db/postgres_support.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PostgresEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = pg_test::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url_ = pg_test::NewDatabase();
    SetAlias("PG", url_);
  }
  void TearDown() override {
    if (url_.empty()) return;
    CloseAll();
    SetAlias("PG", "");
  }
  void Sql(const std::string& sql) { ASSERT_EQ(pg_test::Exec(url_, sql), "") << sql; }
  std::string One(const std::string& sql) { return pg_test::Rows(url_, sql).at(0).at(0); }
  std::unique_ptr<TTable> Open(const std::string& name, const std::string& alias = "PG") {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetName("T");
    t->SetDatabaseName(alias);
    t->SetTableName(name);
    t->Open();
    return t;
  }
  // The socket folder and database of the test server's URL.
  std::string Host() const {
    const auto h = url_.find("host=");
    return url_.substr(h + 5, url_.find('&', h) - h - 5);
  }
  std::string url_;
  TempDir dir_;
};

TEST_F(PostgresEngine, EveryFormOfUrlThatLibpqTakesReachesTheDatabase) {
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY)");
  Sql("INSERT INTO estproma VALUES (1), (2), (3)");
  const std::string db = pg_test::DatabaseOf(url_);
  const std::string service = dir_.Path() + "/pg_service.conf";
  std::ofstream(service) << "[velmor]\nhost=" << Host() << "\ndbname=" << db << "\nuser=postgres\n";
  const std::string passfile = dir_.Path() + "/pgpass";
  std::ofstream(passfile) << "*:*:*:postgres:unused\n";
  ::setenv("PGSERVICEFILE", service.c_str(), 1);
  const std::string forms[] = {
      url_,
      "postgres:///" + db + "?host=" + Host() + "&user=postgres",
      "postgresql://postgres@/" + db + "?host=" + Host() + "&passfile=" + passfile + "&sync=full",
      "postgresql:host=" + Host() + " dbname=" + db + " user=postgres",
      "postgresql://?service=velmor",
      "postgresql:service=velmor",
  };
  for (const std::string& form : forms) {
    SetAlias("FORM", form);
    auto t = Open("Estproma.DB", "FORM");
    EXPECT_EQ(t->RecordCount(), 3) << form;
    t->Close();
    CloseAll();
  }
  ::unsetenv("PGSERVICEFILE");
  SetAlias("FORM", "");
}

TEST_F(PostgresEngine, ConnectionErrorsNameHostPortDatabaseAndUserButNeverThePassword) {
  struct Case {
    std::string url;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      // No server there.
      {"postgresql://ana:s3cr%21t@/velmor?host=" + dir_.Path() + "&port=5999", {dir_.Path(), "5999", "velmor", "ana"}},
      {"postgresql:///velmor?host=" + dir_.Path() + "&user=ana&password=s3cr!t", {dir_.Path(), "velmor", "ana"}},
      // The server refuses the login: no such user.
      {"postgresql://nobody:s3cr!t@/" + pg_test::DatabaseOf(url_) + "?host=" + Host(), {"nobody", Host()}},
  };
  for (const Case& c : cases) {
    SetAlias("BAD", c.url);
    TTable t(nullptr);
    t.SetDatabaseName("BAD");
    t.SetTableName("Estproma");
    const std::string m = MessageOf<EDatabaseError>([&] { t.Open(); });
    for (const auto& part : c.named) EXPECT_THAT(m, HasSubstr(part)) << c.url;
    EXPECT_THAT(m, Not(HasSubstr("s3cr"))) << m;
    EXPECT_FALSE(t.Active());
  }
  // Nor does the URL the connection reports, or an option it refuses.
  SetAlias("BAD", url_ + "&password=s3cr!t&mode=sideways");
  const std::string m = MessageOf<EDatabaseError>([&] { Connect("BAD"); });
  EXPECT_THAT(m, HasSubstr("mode=sideways"));
  EXPECT_THAT(m, Not(HasSubstr("s3cr")));
  SetAlias("BAD", url_ + "&password=s3cr!t");
  EXPECT_THAT(Connect("BAD")->UrlText(), Not(HasSubstr("s3cr")));
  SetAlias("BAD", "");
}

TEST_F(PostgresEngine, ServerTypesAreFieldKindsAndPricesAreExact) {
  Sql("CREATE TABLE kinds (k integer PRIMARY KEY, s smallint, b bigint, n2 numeric(12,2), n numeric, d double precision, "
      "r real, t text, v varchar(10), c char(5), dt date, ok boolean, m money)");
  Sql("INSERT INTO kinds VALUES (1, 7, 5000000000, 12.34, 922337203685477.5807, 0.1, 1.5, 'x', 'abc', 'ab', "
      "'2024-02-29', true, 12.5), (2, NULL, NULL, NULL, 2.34495, NULL, NULL, NULL, NULL, NULL, NULL, false, NULL), "
      "(3, NULL, NULL, NULL, 2.34485, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  auto t = Open("KINDS");
  using TF = TFieldType;
  const std::vector<std::pair<const char*, TF>> kinds = {
      {"k", TF::ftInteger},  {"s", TF::ftSmallint}, {"b", TF::ftInteger}, {"n2", TF::ftCurrency}, {"n", TF::ftCurrency},
      {"d", TF::ftFloat},    {"r", TF::ftFloat},    {"t", TF::ftString},  {"v", TF::ftString},    {"c", TF::ftString},
      {"dt", TF::ftDate},    {"ok", TF::ftBoolean}, {"m", TF::ftCurrency}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(t->FieldByName(name).DataType(), kind) << name;
  EXPECT_EQ(t->FieldByName("v").Size(), 10);
  EXPECT_EQ(t->FieldByName("n").AsCurrency().Count(), INT64_MAX) << "the largest currency, exactly";
  EXPECT_EQ(t->FieldByName("n2").AsCurrency().Count(), 123400);
  EXPECT_EQ(t->FieldByName("m").AsCurrency().Count(), 125000);
  EXPECT_EQ(t->FieldByName("c").AsString(), "ab") << "char(n) padding is not part of the text";
  EXPECT_EQ(t->FieldByName("dt").AsString(), "2024-02-29");
  EXPECT_TRUE(t->FieldByName("ok").AsBoolean());
  EXPECT_EQ(t->FieldByName("d").AsFloat(), 0.1);
  EXPECT_THAT(MessageOf<rtl::EConvertError>([&] { t->FieldByName("b").AsInteger(); }), HasSubstr("5000000000"));
  t->Next();
  EXPECT_EQ(t->FieldByName("n").AsCurrency().Count(), 23450) << "ties go to the even count";
  t->Next();
  EXPECT_EQ(t->FieldByName("n").AsCurrency().Count(), 23448);

  // Written back exactly; a value the column cannot hold without loss is
  // refused before anything reaches the server.
  t->First();
  t->Edit();
  t->FieldByName("n").SetAsCurrency(rtl::Currency::FromCount(-INT64_MAX));
  t->FieldByName("m").SetAsCurrency(rtl::Currency::FromCount(10100));
  t->Post();
  // money holds lc_monetary's decimals (two in the C locale), as numeric(p,2).
  for (const auto& [field, type] : {std::pair{"n2", "numeric(12,2)"}, std::pair{"m", "money"}}) {
    t->Edit();
    t->FieldByName(field).SetAsCurrency(rtl::Currency::FromCount(12345));
    const std::string m = MessageOf<EDatabaseError>([&] { t->Post(); });
    EXPECT_THAT(m, HasSubstr("kinds"));
    EXPECT_THAT(m, HasSubstr(std::string("field ") + field));
    EXPECT_THAT(m, HasSubstr(type));
    EXPECT_THAT(m, HasSubstr("key: k=1"));
    EXPECT_EQ(t->State(), TDataSetState::dsEdit);
    t->Cancel();
  }
  t->Edit();
  t->FieldByName("n2").SetAsCurrency(rtl::Currency::FromCount(12300));
  t->Post();
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(One("SELECT n::text || ' ' || n2::text || ' ' || m::numeric::text FROM kinds WHERE k = 1"),
            "-922337203685477.5807 1.23 1.01");
}

TEST_F(PostgresEngine, TablesAreFoundInAnyCaseAndQueriesNameThemAsTablesDo) {
  Sql("CREATE TABLE \"PrecoCli\" (\"Filial\" integer, \"Cod\" integer, \"Preco\" numeric(19,4), "
      "PRIMARY KEY (\"Filial\", \"Cod\"))");
  Sql("INSERT INTO \"PrecoCli\" VALUES (1, 1, 1.5), (1, 2, 2.5), (2, 1, 3.5)");
  Sql("CREATE INDEX \"PrecoCli_Preco\" ON \"PrecoCli\" (\"Preco\")");
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY)");
  auto t = Open("PRECOCLI.DB");
  EXPECT_EQ(t->RecordCount(), 3);
  EXPECT_EQ(t->FieldByName("preco").AsCurrency().Count(), 15000);
  EXPECT_EQ(Open("EstProma")->RecordCount(), 0);
  TQuery q(nullptr);
  q.SetDatabaseName("PG");
  q.SQL() = {"Select * From PrecoCli.DB p", "Where p.\"Filial\" = 1", "Order By p.\"Cod\" Desc;"};
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.FieldByName("Preco").AsCurrency().Count(), 25000);
  EXPECT_TRUE(q.Locate("Cod", Value{int64_t{1}}));
  EXPECT_EQ(q.RecNo(), 2);
  // Columns named in any case, bare, quoted or qualified, in every clause.
  q.Close();
  q.SQL() = {"Select p.preco, COD From PrecoCli p", "Where FILIAL = 1 And \"filial\" = p.Filial", "Order By p.cod Desc"};
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.FieldByName("preco").AsCurrency().Count(), 25000);
  // A table opened in the order of an index named by its fields in another
  // case, then edited through fields named so too.
  auto byPrice = std::make_unique<TTable>(nullptr);
  byPrice->SetName("ByPrice");
  byPrice->SetDatabaseName("PG");
  byPrice->SetTableName("precocli");
  byPrice->SetIndexFieldNames("PRECO");
  byPrice->Open();
  byPrice->Last();
  EXPECT_EQ(byPrice->FieldByName("FILIAL").AsInteger(), 2);
  byPrice->Edit();
  byPrice->FieldByName("preco").SetAsCurrency(rtl::Currency::FromCount(5000));
  byPrice->Post();
  ASSERT_EQ(SaveChanges(byPrice->Handle()), 0);
  byPrice->First();
  EXPECT_EQ(byPrice->FieldByName("Cod").AsInteger(), 1);
  EXPECT_EQ(byPrice->FieldByName("Filial").AsInteger(), 2);
  EXPECT_EQ(One("SELECT \"Preco\"::text FROM \"PrecoCli\" WHERE \"Filial\" = 2"), "0.5000");
  // A statement that writes is no query, whatever it hides.
  TQuery w(nullptr);
  w.SetDatabaseName("PG");
  w.SQL() = {"WITH gone AS (DELETE FROM estproma RETURNING id) SELECT * FROM gone"};
  EXPECT_THROW(w.Open(), EDatabaseError);
  w.SQL() = {"Select 1; Delete From estproma"};
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { w.Open(); }), HasSubstr("one SQL statement"));
  EXPECT_EQ(One("SELECT count(*) FROM \"PrecoCli\""), "3");
}

TEST_F(PostgresEngine, ReadOnlyConnectionsReadAndQueryButNeverWrite) {
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY, v integer)");
  Sql("INSERT INTO estproma VALUES (1, 10), (2, 20)");
  SetAlias("RO", url_ + "&mode=ro");
  auto t = Open("Estproma", "RO");
  EXPECT_EQ(t->RecordCount(), 2);
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Edit(); }), HasSubstr("read-only"));
  TQuery q(nullptr);
  q.SetDatabaseName("RO");
  q.SQL() = {"Select v From estproma Order By v Desc"};
  q.Open();
  EXPECT_EQ(q.FieldByName("v").AsInteger(), 20);
  SetAlias("RO", "");
}

// The row lock of an edit lives in the session's open transaction. An idle
// moment with nothing posted must not commit that transaction (and lock the
// row again in a new one): in between, another user's Edit would get the row.
// Every UPDATE gives its row a new ctid, further on in the table when its
// page is full, in the same page when there is room: a table without a
// primary key, walked in ctid order or in that of an index with repeated
// values, must still show each row once, numbered 1..N, while the walk
// writes every row it shows; a stretch of empty blocks does not end it.
TEST_F(PostgresEngine, ATableWithoutAPrimaryKeyIsWalkedOnceWhileTheWalkMovesEveryRow) {
  struct Case {
    const char* what;
    int fillfactor;
    const char* order;   // IndexFieldNames ("" for the table's own order)
    const char* then;    // SQL run after the rows are made
  };
  for (const Case& c : {Case{"full pages: rows move to the end", 100, "", ""},
                        Case{"room in the pages: rows move within them", 40, "", ""},
                        Case{"an index with repeated values", 100, "grp", ""},
                        Case{"empty blocks between the rows", 100, "",
                             "DELETE FROM estproma WHERE ctid >= '(2,0)' AND ctid < '(60,0)'"}}) {
    SCOPED_TRACE(c.what);
    Sql("DROP TABLE IF EXISTS estproma");
    Sql("CREATE TABLE estproma (grp integer, v integer, seen integer) WITH (fillfactor = " +
        std::to_string(c.fillfactor) + ")");
    Sql("CREATE INDEX ON estproma (grp)");
    Sql("INSERT INTO estproma SELECT g % 7, g, 0 FROM generate_series(1, 12000) g");
    if (*c.then) Sql(c.then);
    Sql("VACUUM estproma");
    const int kRows = std::stoi(One("SELECT count(*) FROM estproma"));
    auto t = std::make_unique<TTable>(nullptr);
    t->SetName("T");
    t->SetDatabaseName("PG");
    t->SetTableName("Estproma");
    t->SetIndexFieldNames(c.order);
    t->Open();
    ASSERT_EQ(t->RecordCount(), kRows);
    int visits = 0, misnumbered = 0;
    while (!t->Eof() && visits <= kRows) {
      ++visits;
      if (t->RecNo() != visits) ++misnumbered;
      t->Edit();
      t->FieldByName("seen").SetAsInteger(t->FieldByName("seen").AsInteger() + 1);
      t->Post();
      t->Next();
    }
    EXPECT_EQ(SaveChanges(t->Handle()), 0);
    t->Close();
    EXPECT_EQ(visits, kRows);
    EXPECT_EQ(misnumbered, 0);
    EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE seen <> 1"), "0");
    EXPECT_EQ(One("SELECT count(DISTINCT v) FROM estproma"), std::to_string(kRows));
    EXPECT_EQ(One("SELECT count(*) FROM estproma"), std::to_string(kRows));
  }
}

// A walk in the order of a secondary index reads each page from where the
// last one ended, through the index, whatever place the index gives NULLs:
// the rows the server reads for the whole walk are a small multiple of the
// table's, never a sort of the rest of the table for every page. (Counted
// by the server's statistics of the table, flushed when the session ends.)
TEST_F(PostgresEngine, AWalkInTheOrderOfAnIndexReadsRowsInProportionToTheTable) {
  constexpr int kRows = 4000;
  struct Case {
    const char* what;
    const char* table;
    const char* index;
    const char* order;
  };
  for (const Case& c : {
           Case{"a key's fields, indexed with NULLs first",
                "(filial integer, cod_clifor integer, cod_reduz integer, formula integer, preco numeric(19,4), "
                "PRIMARY KEY (filial, cod_clifor, cod_reduz, formula))",
                "(filial NULLS FIRST, cod_reduz NULLS FIRST)", "filial;cod_reduz"},
           Case{"a field that holds NULLs, indexed with NULLs first",
                "(filial integer, cod_clifor integer, cod_reduz integer, formula integer, preco numeric(19,4), "
                "PRIMARY KEY (filial, cod_clifor, cod_reduz, formula))",
                "(preco NULLS FIRST)", "preco"},
       }) {
    SCOPED_TRACE(c.what);
    Sql("DROP TABLE IF EXISTS precocli");
    Sql(std::string("CREATE TABLE precocli ") + c.table);
    Sql(std::string("CREATE INDEX ON precocli ") + c.index);
    Sql("INSERT INTO precocli SELECT 1 + g % 3, g % 97, g / 3, 1, CASE WHEN g % 10 = 0 THEN NULL ELSE g % 500 END "
        "FROM generate_series(1, " + std::to_string(kRows) + ") g");
    Sql("ANALYZE precocli");
    const std::string readSoFar =
        "SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables WHERE relname = 'precocli'";
    // Every other session of the database has ended and said what it read.
    auto settled = [&] {
      for (int i = 0; i < 200; ++i) {
        if (One("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()") ==
            "0")
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    settled();
    const long long before = std::stoll(One(readSoFar));
    postgres::testing::SetPageRows(50);
    {
      auto t = std::make_unique<TTable>(nullptr);
      t->SetName("T");
      t->SetDatabaseName("PG");
      t->SetTableName("PrecoCli");
      t->SetIndexFieldNames(c.order);
      t->Open();
      int walked = 0;
      for (; !t->Eof(); t->Next()) ++walked;
      EXPECT_EQ(walked, kRows);
    }
    postgres::testing::SetPageRows(0);
    CloseAll();
    settled();
    const long long read = std::stoll(One(readSoFar)) - before;
    EXPECT_GE(read, kRows);
    EXPECT_LE(read, 3 * kRows) << "rows read by the server for one walk of " << kRows;
  }
}

// A pass reads each later page with its rows' locks, the next one sent
// while the rows of the page shown are edited. A row that another session
// holds, deep in the table, still stops the pass at that row, with every
// row before it posted and kept and none after it written.
TEST_F(PostgresEngine, ARowHeldByAnotherSessionStopsAPassAtThatRowFarIntoTheTable) {
  constexpr int kRows = 3000, kHeld = 2600;
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY, v integer)");
  Sql("INSERT INTO estproma SELECT g, 0 FROM generate_series(1, " + std::to_string(kRows) + ") g ORDER BY random()");
  PGconn* other = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  auto exec = [&](const std::string& sql) { PQclear(PQexec(other, sql.c_str())); };
  exec("BEGIN");
  exec("SELECT 1 FROM estproma WHERE id = " + std::to_string(kHeld) + " FOR UPDATE");
  postgres::testing::SetPageRows(100);
  int reached = 0;
  std::string message;
  {
    auto t = Open("Estproma");
    try {
      for (; !t->Eof(); t->Next()) {
        reached = t->RecNo();
        t->Edit();
        t->FieldByName("v").SetAsInteger(1);
        t->Post();
      }
    } catch (const EDatabaseError& e) {
      message = e.what();
    }
    EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
    EXPECT_EQ(SaveChanges(t->Handle()), 0);
  }
  postgres::testing::SetPageRows(0);
  exec("ROLLBACK");
  PQfinish(other);
  EXPECT_THAT(message, HasSubstr("Record locked by another user"));
  EXPECT_THAT(message, HasSubstr("id=" + std::to_string(kHeld)));
  EXPECT_EQ(reached, kHeld);
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE v = 1"), std::to_string(kHeld - 1));
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE v = 1 AND id >= " + std::to_string(kHeld)), "0");
}

// Posts are written in batches, sent with the next page's read while the
// pass goes on. A batch that the server refuses is a failed commit,
// reported at a later call of the pass with the posts it cost, and never a
// pass that ends as if all went well.
TEST_F(PostgresEngine, ABatchOfPostsRefusedMidPassIsReportedAsAFailedCommit) {
  constexpr int kRows = 3000;
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY, v integer)");
  Sql("INSERT INTO estproma SELECT g, 0 FROM generate_series(1, " + std::to_string(kRows) + ") g");
  postgres::testing::SetPageRows(100);
  std::string message;
  int posted = 0;
  {
    auto t = Open("Estproma");
    try {
      for (; !t->Eof(); t->Next()) {
        if (posted == 1500) postgres::testing::FailNextBatches(1);
        t->Edit();
        t->FieldByName("v").SetAsInteger(1);
        t->Post();
        ++posted;
      }
      SaveChanges(t->Handle());
    } catch (const EDatabaseError& e) {
      message = e.what();
    }
  }
  postgres::testing::FailNextBatches(0);
  postgres::testing::SetPageRows(0);
  EXPECT_THAT(message, HasSubstr("Cannot write the posted changes to table estproma"));
  EXPECT_THAT(message, HasSubstr("lost")) << message;
  EXPECT_LT(posted, kRows) << "the pass went on past the failure";
  // What the failed transaction held is not written; what came before it is.
  EXPECT_LT(std::stoi(One("SELECT count(*) FROM estproma WHERE v = 1")), 1500);
}

// A batched post reaches its row by the address its read gave, checked
// against the key. A row posted again after its first post was written has
// moved: the second post is written by its key, to that row alone, and the
// rows around it are left as they were.
TEST_F(PostgresEngine, ARowPostedAgainAfterItsFirstPostWasWrittenGetsTheSecondValueAndNoOtherRowChanges) {
  Sql("CREATE TABLE estproma (filial integer, cod text, v integer, PRIMARY KEY (filial, cod))");
  Sql("INSERT INTO estproma SELECT g % 3, 'c' || g, 0 FROM generate_series(1, 12) g ORDER BY random()");
  {
    auto t = Open("Estproma");
    for (int n = 0; !t->Eof(); t->Next(), ++n) {
      t->Edit();
      t->FieldByName("v").SetAsInteger(1);
      t->Post();
      if (n % 3 == 2) continue;   // these rows are posted once
      EXPECT_EQ(t->RecordCount(), 12);   // a statement: the posts batched so far are written first
      t->Edit();
      t->FieldByName("v").SetAsInteger(2 + n);
      t->Post();
    }
    EXPECT_EQ(SaveChanges(t->Handle()), 0);
  }
  const auto rows = pg_test::Rows(url_, "SELECT v FROM estproma ORDER BY filial, cod");
  ASSERT_EQ(rows.size(), 12u);
  for (size_t n = 0; n < rows.size(); ++n)
    EXPECT_EQ(rows[n].at(0), std::to_string(n % 3 == 2 ? 1 : 2 + static_cast<int>(n))) << "row " << n;
}

TEST_F(PostgresEngine, IdleWithARecordInEditModeAndNothingPostedKeepsItsTransaction) {
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY, v integer)");
  Sql("INSERT INTO estproma VALUES (1, 10), (2, 20)");
  const std::string ours =
      "SELECT backend_xid FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in%'";
  auto t = Open("Estproma");
  t->Edit();
  const std::string xid = One(ours);
  ASSERT_NE(xid, "NULL");
  rtl::RunIdleHandlers();
  EXPECT_EQ(One(ours), xid) << "the edit's transaction was ended at idle";
  // Once something is posted, idle commits as before; the other edit keeps
  // its row, locked again in the next transaction.
  auto other = Open("Estproma");
  other->Next();
  other->Edit();
  other->FieldByName("v").SetAsInteger(21);
  other->Post();
  rtl::RunIdleHandlers();
  EXPECT_EQ(One("SELECT v FROM estproma WHERE id = 2"), "21");
  EXPECT_NE(One(ours), xid);
  EXPECT_THAT(pg_test::Exec(url_, "SET lock_timeout = 100; SELECT 1 FROM estproma WHERE id = 1 FOR UPDATE"),
              HasSubstr("lock"));
  t->Cancel();
  EXPECT_EQ(pg_test::Exec(url_, "SET lock_timeout = 100; SELECT 1 FROM estproma WHERE id = 1 FOR UPDATE"), "");
}

TEST_F(PostgresEngine, AStatementTimeoutIsAClearErrorAndWhatWasPostedIsKept) {
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY, v integer)");
  Sql("INSERT INTO estproma VALUES (1, 10), (2, 20)");
  SetAlias("SLOW", url_ + "&options=-c%20statement_timeout%3D100");
  auto t = Open("Estproma", "SLOW");
  t->Edit();
  t->FieldByName("v").SetAsInteger(11);
  t->Post();
  TQuery q(nullptr);
  q.SetDatabaseName("SLOW");
  q.SQL() = {"Select pg_sleep(0.5)::text From estproma"};
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { q.Open(); }), HasSubstr("statement timeout"));
  EXPECT_EQ(One("SELECT v FROM estproma WHERE id = 1"), "11");
  // The connection goes on.
  t->Next();
  t->Edit();
  t->FieldByName("v").SetAsInteger(21);
  t->Post();
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_EQ(One("SELECT v FROM estproma WHERE id = 2"), "21");
  SetAlias("SLOW", "");
}

TEST_F(PostgresEngine, ASessionCutOffByTheServerHasItsPostsReplayedInANewOneAndTheNextPassWorks) {
  Sql("CREATE TABLE estproma (id integer PRIMARY KEY, v integer)");
  Sql("INSERT INTO estproma SELECT g, 0 FROM generate_series(1, 50) g");
  auto t = Open("Estproma");
  for (int i = 0; i < 5; ++i) {
    t->Edit();
    t->FieldByName("v").SetAsInteger(1);
    t->Post();
    t->Next();
  }
  ASSERT_EQ(SaveChanges(t->Handle()), 0);
  for (int i = 0; i < 5; ++i) {
    t->Edit();
    t->FieldByName("v").SetAsInteger(2);
    t->Post();
    t->Next();
  }
  // The server ends our session (an administrator, a restart, a network cut).
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  // The commit fails with the session; the group is replayed post by post
  // in a new one, each row found still as it was before its post.
  EXPECT_EQ(SaveChanges(t->Handle()), 0);
  EXPECT_NO_THROW(t->Next());
  EXPECT_EQ(One("SELECT string_agg(v::text, '' ORDER BY id) FROM estproma WHERE id <= 12"), "111112222200");
  // A new pass connects again and completes.
  t->Close();
  t->Open();
  for (; !t->Eof(); t->Next()) {
    t->Edit();
    t->FieldByName("v").SetAsInteger(3);
    t->Post();
  }
  t->Close();
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE v = 3"), "50");
}

// Two programs that start a pass at once take the same next id: the later
// one waits for the earlier one's commit, then takes the id after it, and
// never rewrites the other's pass.
TEST_F(PostgresEngine, PassesStartedAtOnceTakeIdsOfTheirOwn) {
  engine::JournalPass first{0, "quendra", 0, "2026-01-01 00:00:00", "", "running", "here", 1};
  {
    auto c = engine::Connect(url_);
    ASSERT_EQ(c->Journal()->PutPass(first, 2), 1);
    c->Commit();
  }
  // The other program, its pass 2 not yet committed.
  PGconn* other = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  auto exec = [&](const char* sql) { PQclear(PQexec(other, sql)); };
  exec("BEGIN");
  exec("INSERT INTO _dbjournal_passes VALUES (2, 'morvath', 0, '2026-01-01 00:00:01', '', 'running', 'there', 2)");
  int64_t mine = 0;
  std::string failure;
  std::thread starting([&] {
    try {
      auto c = engine::Connect(url_);
      engine::JournalPass p = first;
      p.tool = "undo";
      mine = c->Journal()->PutPass(p, 2);
      c->Commit();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // let it wait on pass 2
  exec("COMMIT");
  starting.join();
  PQfinish(other);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(mine, 3);
  EXPECT_EQ(One("SELECT string_agg(id || ' ' || tool, ', ' ORDER BY id) FROM _dbjournal_passes"),
            "1 quendra, 2 morvath, 3 undo");
}

// A claim is a session's open transaction, idle while the pass runs: it
// lasts however the server is set to end idle transactions, and ends with
// its session.
TEST_F(PostgresEngine, AClaimLastsWhileItsSessionLivesWhateverTheIdleTimeout) {
  Sql("ALTER DATABASE " + pg_test::DatabaseOf(url_) + " SET idle_in_transaction_session_timeout = '100ms'");
  auto a = engine::Connect(url_);
  ASSERT_TRUE(a->Journal()->Claim(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto b = engine::Connect(url_);
  EXPECT_FALSE(b->Journal()->Claim(7)) << "held by the first session";
  a->Close();
  // The server ends a closed session's transaction, and so the claim, a
  // moment after the client has gone: wait for that, not for a time.
  for (int i = 0; i < 500 && One("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "state LIKE 'idle in transaction%' AND query LIKE '%FROM _dbjournal_claims%'") != "0";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(b->Journal()->Claim(7)) << "free once its session ended";
  b->Journal()->Release(7);
}

// A user who may not create tables in the schema gets, at the first pass,
// an error that says what the journal needs and what a DBA can do; once the
// tables exist (made by another user) and are granted, the journal works.
TEST_F(PostgresEngine, AUserWhoMayNotCreateTheJournalIsToldWhatItNeeds) {
  const std::string role = "shop_" + pg_test::DatabaseOf(url_);
  Sql("CREATE ROLE " + role + " LOGIN");
  Sql("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  std::string shop = url_;
  shop.replace(shop.find("user=postgres"), 13, "user=" + role);
  engine::JournalPass pass{0, "morvath", 0, "2026-01-01 00:00:00", "", "running", "here", 1};
  {
    auto c = engine::Connect(shop);
    const std::string m = MessageOf<EDatabaseError>([&] { c->Journal()->PutPass(pass, 3); });
    EXPECT_THAT(m, HasSubstr("permission denied for schema public"));
    EXPECT_THAT(m, HasSubstr("_dbjournal_chunks"));
    EXPECT_THAT(m, HasSubstr("grant this user CREATE"));
    EXPECT_THAT(m, HasSubstr("DBJOURNAL=off"));
    EXPECT_THAT(m, Not(HasSubstr("LINE 1")));
  }
  {
    auto owner = engine::Connect(url_);
    ASSERT_EQ(owner->Journal()->PutPass(pass, 3), 1);
    owner->Commit();
  }
  Sql("GRANT SELECT, INSERT, UPDATE, DELETE ON _dbjournal_meta, _dbjournal_passes, _dbjournal_chunks, "
      "_dbjournal_claims TO " + role);
  auto c = engine::Connect(shop);
  EXPECT_EQ(c->Journal()->PutPass(pass, 3), 2);
  c->Commit();
  EXPECT_TRUE(c->Journal()->Claim(2));
  c->Close();
  Sql("DROP OWNED BY " + role);
  Sql("DROP ROLE " + role);
}

}  // namespace
}  // namespace db::testing
