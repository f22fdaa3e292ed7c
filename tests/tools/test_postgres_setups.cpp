// The programs on PostgreSQL as shops run it: behind pgbouncer in both of its
// pooling modes, and on a read-only standby given directly. Each test starts
// its own pooler, or primary and standby, with scripts/pg_pooler and
// scripts/pg_replica in a temporary folder, and stops them at its end, also
// when it fails; without the server programs or the pooler it skips, saying
// why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/tools/postgres_programs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kPress{"--platform", "headless", "--press", "OK"};

// A helper script's servers, started in a folder of their own and stopped
// (the folder removed) when this goes.
class Helper {
 public:
  // Runs `script start DIR args...`; the URLs it prints by name. Empty
  // `Why()` when it started.
  Helper(const std::string& script, const std::vector<std::string>& args) : script_(script) {
    char base[] = "/tmp/velmor-setup-XXXXXX";
    if (!::mkdtemp(base)) {
      why_ = "mkdtemp failed";
      return;
    }
    ::chmod(base, 0755);   // the servers run as another user when we are root
    base_ = base;
    dir_ = base_ + "/x";
    std::vector<std::string> argv{"/bin/bash", std::string(VELMOR_SCRIPTS) + "/" + script, "start", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test_support::Run(argv, {});
    if (r.exitCode != 0) {
      why_ = script + " did not start: " + r.err;
      return;
    }
    for (size_t at = 0; at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(at, end - at);
      const auto eq = line.find("='");
      if (eq != std::string::npos && line.size() > eq + 2) urls_[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
      at = end + 1;
    }
  }
  ~Helper() {
    if (!base_.empty()) {
      if (why_.empty()) test_support::Run({"/bin/bash", std::string(VELMOR_SCRIPTS) + "/" + script_, "stop", dir_}, {});
      std::filesystem::remove_all(base_);
    }
  }
  const std::string& Why() const { return why_; }
  std::string Url(const std::string& name) const {
    auto it = urls_.find(name);
    return it == urls_.end() ? "" : it->second;
  }
  void Command(const std::string& what) {
    const auto r = test_support::Run({"/bin/bash", std::string(VELMOR_SCRIPTS) + "/" + script_, what, dir_}, {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

 private:
  std::string script_, base_, dir_, why_;
  std::map<std::string, std::string> urls_;
};

// Both price tables of database `a` are as those of `b`, row by row.
void ExpectSamePrices(const std::string& a, const std::string& b) {
  for (const char* table : {"estproma", "precocli"}) {
    const auto here = test_support::Run({test_support::BinDir() + "/dbtool", "dump", a, table}, {});
    const auto there = test_support::Run({test_support::BinDir() + "/dbtool", "dump", b, table}, {});
    ASSERT_EQ(here.exitCode, 0) << here.err;
    ASSERT_EQ(there.exitCode, 0) << there.err;
    EXPECT_EQ(here.out, there.out) << table;
  }
}

bool OnPath(const std::string& program) {
  return test_support::Run({"/bin/sh", "-c", "command -v " + program}, {}).exitCode == 0;
}

bool ServerPrograms() {
  if (const char* bin = std::getenv("PG_BIN"); bin && *bin) return std::filesystem::exists(std::string(bin) + "/initdb");
  return test_support::Run({"/bin/sh", "-c", "ls /usr/lib/postgresql/*/bin/initdb"}, {}).exitCode == 0;
}

// The socket folder of a server's URL (host=), by default the suite's.
std::string ServerSocketDir(const std::string& url = pg_test::AdminUrl()) {
  const auto at = url.find("host=");
  if (at == std::string::npos) return "";
  const auto end = url.find('&', at);
  return url.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// ---------------------------------------------------------------------------
// pgbouncer

class Pooled : public pg_programs::ServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    if (!OnPath("pgbouncer")) GTEST_SKIP() << "pgbouncer is not installed (scripts/setup installs it)";
    if (ServerSocketDir().empty()) GTEST_SKIP() << "the test server is not on a Unix socket folder";
    pooler_ = std::make_unique<Helper>("pg_pooler", std::vector<std::string>{GetParam(), ServerSocketDir()});
    ASSERT_EQ(pooler_->Why(), "");
    direct_ = url;
    pooled_ = pg_test::WithDatabase(pooler_->Url("POOLER_URL"), pg_test::DatabaseOf(url));
  }
  void TearDown() override { pooler_.reset(); }
  test_support::ProcessResult Through(const std::string& target, const std::string& program,
                                      std::vector<std::string> args = kPress) {
    auto e = env;
    e["DBALIAS_VELMOR"] = target;
    std::vector<std::string> argv{test_support::BinDir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::Run(argv, e);
  }
  std::unique_ptr<Helper> pooler_;
  std::string direct_, pooled_;
};

// Client after client through the pooler (each program is a new client of
// it, with two sessions), every one does what a run on the server itself
// does, and none leaves its settings behind in the pool's server sessions.
TEST_P(Pooled, EveryClientRunsAsOnTheServerItselfAndLeavesNoSettingsBehind) {
  const std::string twin = pg_test::NewDatabase();
  for (const std::string& target : {pooled_, twin}) {
    auto r = test_support::Run({test_support::BinDir() + "/dbtool", "demo", "--rows", "300", "--layout", "shuffled",
                                target},
                               {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  for (const char* program : {"quendra", "morvath", "quendra", "morvath"}) {
    for (const std::string& target : {pooled_, twin}) {
      const auto r = Through(target, program);
      EXPECT_EQ(r.exitCode, 0) << program << " on " << target << ": " << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("prepared statement")));
      EXPECT_THAT(r.err, Not(HasSubstr("--forget")));
    }
    const auto preview = Through(pooled_, "morvath", {"--dry-run", "--platform", "headless", "--press", "OK"});
    EXPECT_EQ(preview.exitCode, 0) << preview.err;
  }
  ExpectSamePrices(pooled_, twin);
  const auto journal = test_support::Run({test_support::BinDir() + "/dbtool", "journal", pooled_}, {});
  EXPECT_EQ(journal.exitCode, 0) << journal.err;
  EXPECT_THAT(journal.out, HasSubstr("    4  morvath"));
  // The pool's server sessions keep the server's own settings.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(pg_test::Rows(pooled_, "SELECT current_setting('plan_cache_mode'), current_setting('extra_float_digits')"),
              (std::vector<std::vector<std::string>>{{"auto", "1"}}));
}

// A pass killed mid-way is completed by the next client, exactly: its claim
// and its journal hold through the pooler.
TEST_P(Pooled, APassKilledMidWayIsCompletedExactlyByTheNextClient) {
  MakePriceTables(1000, 150);
  {
    auto e = env;
    e["DBALIAS_VELMOR"] = pooled_;
    pg_programs::Background quendra("quendra", kPress, e);
    for (int i = 0; i < 600 && One("SELECT count(*) FROM precocli WHERE preco <> orig") == "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quendra.Kill();
    quendra.Wait();
  }
  const auto r = Through(pooled_, "quendra");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& [table, price] : {std::pair{"estproma", "lista1"}, std::pair{"precocli", "preco"}})
    EXPECT_EQ(One(std::string("SELECT count(*) FROM ") + table + " WHERE " + price + " IS DISTINCT FROM round(orig, 2)"),
              "0")
        << table;
  EXPECT_EQ(One("SELECT count(*) FROM _dbjournal_passes WHERE state = 'finished'"), "1");
}

INSTANTIATE_TEST_SUITE_P(PoolingModes, Pooled, ::testing::Values("pgbouncer-transaction", "pgbouncer-session"),
                         [](const auto& info) {
                           return std::string(info.param) == "pgbouncer-transaction" ? "Transaction" : "Session";
                         });

// ---------------------------------------------------------------------------
// money prices

class MoneyPrices : public pg_programs::ServerTest {};

// A money column holds lc_monetary's decimals (two, here): a price with
// more is refused before anything is written, naming table, field, record
// and type; prices it holds are written and journaled exactly, so that an
// undo puts every one back.
TEST_F(MoneyPrices, APriceMoneyCannotHoldIsRefusedAndWhatItHoldsIsUndoneExactly) {
  MakePriceTables(200, 20);
  Sql("ALTER TABLE precocli ALTER preco TYPE money USING preco::money, ALTER orig TYPE money USING orig::money");
  Sql("ALTER TABLE estproma ALTER lista1 TYPE money USING lista1::money, ALTER orig TYPE money USING orig::money");
  Sql("CREATE TABLE aliqbase (filial integer, cod_reduz integer, regiaofisc varchar(4), PRIMARY KEY (filial, cod_reduz))");
  Sql("INSERT INTO aliqbase SELECT filial, cod_reduz, '1' FROM estproma");
  Sql("UPDATE precocli SET preco = 10.01::money WHERE filial = 1");   // 5 per cent less needs four decimals
  const std::string before = One("SELECT string_agg(preco::text, ',' ORDER BY filial, cod_clifor, cod_reduz) FROM precocli");
  const auto refused = Program("morvath", kPress);
  EXPECT_EQ(refused.exitCode, 1);
  for (const char* part : {"precocli", "preco", "money", "key: filial=1", "more decimals"})
    EXPECT_THAT(refused.err, HasSubstr(part)) << refused.err;
  EXPECT_EQ(One("SELECT string_agg(preco::text, ',' ORDER BY filial, cod_clifor, cod_reduz) FROM precocli"), before);

  // Multiples of 0.20 lose nothing by 5 per cent: the pass runs, and its
  // undo finds every price as the pass left it and puts back the original.
  Sql("UPDATE precocli SET preco = (0.2 * cod_reduz)::numeric::money, orig = (0.2 * cod_reduz)::numeric::money");
  Sql("UPDATE estproma SET lista1 = (0.4 * cod_reduz)::numeric::money, orig = (0.4 * cod_reduz)::numeric::money");
  const auto reduced = Program("morvath", kPress);
  EXPECT_EQ(reduced.exitCode, 0) << reduced.err;
  EXPECT_EQ(One("SELECT count(*) FROM precocli WHERE filial = 1 AND preco::numeric <> orig::numeric * 0.95"), "0");
  EXPECT_NE(One("SELECT count(*) FROM precocli WHERE preco <> orig"), "0");
  const auto undo = test_support::Run({test_support::BinDir() + "/dbtool", "undo", url, "1"}, {});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_EQ(One("SELECT count(*) FROM precocli WHERE preco <> orig"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM estproma WHERE lista1 <> orig"), "0");
}

// ---------------------------------------------------------------------------
// The server ends the program's sessions mid-pass

class LostConnection : public pg_programs::ServerTest {};

// The message says the connection was lost and that a re-run completes the
// pass (no raw notice or warning of the server's, no missing temporary
// table); the re-run leaves every price as one uninterrupted run does.
TEST_F(LostConnection, MidPassTheMessageSaysSoAndARerunCompletesThePassExactly) {
  const std::string twin = pg_test::NewDatabase();
  for (const std::string& target : {url, twin}) {
    auto r = test_support::Run({test_support::BinDir() + "/dbtool", "demo", "--rows", "6000", "--layout", "shuffled",
                                target},
                               {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  {
    pg_programs::Background morvath("morvath", kPress, env);
    for (int i = 0; i < 1000; ++i) {
      if (One("SELECT to_regclass('_dbjournal_chunks') IS NOT NULL") == "t" &&
          One("SELECT count(*) FROM _dbjournal_chunks") != "0")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid()");
    EXPECT_EQ(morvath.Wait(), 1);
    const std::string err = morvath.Err();
    EXPECT_THAT(err, HasSubstr("was lost"));
    EXPECT_THAT(err, HasSubstr("running the program again completes the pass"));
    for (const char* raw : {"NOTICE", "WARNING", "does not exist", "--forget"}) EXPECT_THAT(err, Not(HasSubstr(raw)));
  }
  auto e = env;
  e["DBALIAS_VELMOR"] = twin;
  ASSERT_EQ(test_support::Run({test_support::BinDir() + "/morvath", "--platform", "headless", "--press", "OK"}, e).exitCode,
            0);
  const auto rerun = Program("morvath", kPress);
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  ExpectSamePrices(url, twin);
}

// ---------------------------------------------------------------------------
// A standby given directly

class Standby : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerPrograms()) GTEST_SKIP() << "no PostgreSQL server programs (install postgresql-15)";
    replica_ = std::make_unique<Helper>("pg_replica", std::vector<std::string>{"sync"});
    ASSERT_EQ(replica_->Why(), "");
  }
  void TearDown() override { replica_.reset(); }
  test_support::ProcessResult On(const std::string& target, const std::string& program,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> argv{test_support::BinDir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::Run(argv, {{"DBALIAS_VELMOR", target}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                    {"QT_QPA_PLATFORM", ""}});
  }
  std::unique_ptr<Helper> replica_;
};

// Through a pooler that sends reads to a standby that lags far behind, a
// pass killed mid-way is completed by the next run exactly as one
// uninterrupted run leaves the prices: what decides the run (the journal,
// the claim, the rows it edits) is read from the primary.
TEST_F(Standby, BehindALoadBalancerThatReadsALaggingStandbyARerunNeverLowersAPriceTwice) {
  if (!OnPath("pgpool")) GTEST_SKIP() << "pgpool2 is not installed (scripts/setup installs it)";
  const std::string primary = replica_->Url("PRIMARY_URL"), standby = replica_->Url("STANDBY_URL");
  const std::string twin = pg_test::WithDatabase(primary, "twin");
  ASSERT_EQ(pg_test::Exec(primary, "CREATE DATABASE twin"), "");
  for (const std::string& target : {primary, twin}) {
    auto r = test_support::Run({test_support::BinDir() + "/dbtool", "demo", "--rows", "1500", "--layout", "shuffled",
                                target},
                               {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  for (int i = 0; i < 500; ++i) {
    if (pg_test::Rows(standby, "SELECT count(*) FROM pg_class WHERE relname = 'pedidcfg'").at(0).at(0) == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Helper pooler("pg_pooler", {"pgpool", ServerSocketDir(primary), ServerSocketDir(standby)});
  ASSERT_EQ(pooler.Why(), "");
  const std::string pooled = pooler.Url("POOLER_URL");
  replica_->Command("pause");
  {
    pg_programs::Background morvath("morvath", kPress, {{"DBALIAS_VELMOR", pooled}, {"DISPLAY", ""},
                                                        {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    for (int i = 0; i < 1000; ++i) {
      if (pg_test::Rows(primary, "SELECT to_regclass('_dbjournal_chunks') IS NOT NULL").at(0).at(0) == "t" &&
          pg_test::Rows(primary, "SELECT count(*) FROM _dbjournal_chunks").at(0).at(0) != "0")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    morvath.Kill();
    morvath.Wait();
  }
  const auto rerun = On(pooled, "morvath", kPress);
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  ASSERT_EQ(On(twin, "morvath", kPress).exitCode, 0);
  ExpectSamePrices(primary, twin);
  const auto journal = test_support::Run({test_support::BinDir() + "/dbtool", "journal", primary}, {});
  EXPECT_THAT(journal.out, HasSubstr("    1  morvath"));
  EXPECT_THAT(journal.out, Not(HasSubstr("    2  morvath")));
  EXPECT_THAT(journal.out, HasSubstr("finished"));
}

// ---------------------------------------------------------------------------
// Failover: both servers in the URL, the writable one chosen

class Failover : public Standby, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!ServerPrograms()) GTEST_SKIP() << "no PostgreSQL server programs (install postgresql-15)";
    replica_ = std::make_unique<Helper>("pg_replica", std::vector<std::string>{GetParam()});
    ASSERT_EQ(replica_->Why(), "");
  }
  std::string Value(const std::string& target, const std::string& sql) { return pg_test::Rows(target, sql).at(0).at(0); }
  // Bounded: true once `sql` answers "t" on `target`.
  bool Until(const std::string& target, const std::string& sql) {
    for (int i = 0; i < 1500; ++i) {
      if (Value(target, sql) == "t") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Bounded: true once the pass journal on `target` holds a chunk.
  bool UntilChunks(const std::string& target) {
    return Until(target, "SELECT to_regclass('_dbjournal_chunks') IS NOT NULL") &&
           Until(target, "SELECT count(*) > 0 FROM _dbjournal_chunks");
  }
};

// The primary dies mid-pass (or, asynchronously replicated, after the pass
// finished there, its standby lagging): the program says the connection was
// lost and that a re-run completes the pass; the re-run on the promoted
// standby does, saying that the server failed over since the pass began, and
// leaves every price as one uninterrupted run does.
TEST_P(Failover, ARerunOnThePromotedStandbyCompletesThePassExactlyAndSaysTheServerFailedOver) {
  const bool sync = std::string(GetParam()) == "sync";
  const std::string primary = replica_->Url("PRIMARY_URL"), standby = replica_->Url("STANDBY_URL");
  const std::string both = replica_->Url("FAILOVER_URL");
  const std::string twin = pg_test::WithDatabase(both, "twin");
  ASSERT_EQ(pg_test::Exec(primary, "CREATE DATABASE twin"), "");
  for (const std::string& target : {both, twin}) {
    auto r = test_support::Run({test_support::BinDir() + "/dbtool", "demo", "--rows", "3000", "--layout", "shuffled",
                                target},
                               {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const std::string lsn = Value(primary, "SELECT pg_current_wal_lsn()");
  ASSERT_TRUE(Until(standby, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn")) << "the standby caught up";
  {
    pg_programs::Background morvath("morvath", kPress, {{"DBALIAS_VELMOR", both}, {"DISPLAY", ""},
                                                        {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    if (sync) {
      ASSERT_TRUE(UntilChunks(primary));
      replica_->Command("promote");
      EXPECT_EQ(morvath.Wait(), 1);
      EXPECT_THAT(morvath.Err(), HasSubstr("was lost"));
      EXPECT_THAT(morvath.Err(), HasSubstr("running the program again completes the pass"));
    } else {
      // The standby has the pass begun, then receives no more; the pass
      // finishes on the primary, which then dies.
      ASSERT_TRUE(UntilChunks(standby));
      ASSERT_EQ(pg_test::Exec(standby, "ALTER SYSTEM SET primary_conninfo = ''"), "");
      ASSERT_EQ(pg_test::Exec(standby, "SELECT pg_reload_conf()"), "");
      ASSERT_TRUE(Until(standby, "SELECT count(*) = 0 FROM pg_stat_wal_receiver"));
      EXPECT_EQ(morvath.Wait(), 0) << morvath.Err();
      replica_->Command("promote");
    }
  }
  const auto rerun = On(both, "morvath", kPress);
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  EXPECT_THAT(rerun.out + rerun.err, HasSubstr("the server failed over since pass 1 began"));
  ASSERT_EQ(On(twin, "morvath", kPress).exitCode, 0);
  ExpectSamePrices(both, twin);
}

INSTANTIATE_TEST_SUITE_P(Replication, Failover, ::testing::Values("sync", "async"),
                         [](const auto& info) { return std::string(info.param) == "sync" ? "Sync" : "Async"; });

TEST_F(Standby, WritesAreRefusedSayingSoWhilePreviewsAndReadsWork) {
  const std::string primary = replica_->Url("PRIMARY_URL"), standby = replica_->Url("STANDBY_URL");
  auto made = test_support::Run({test_support::BinDir() + "/dbtool", "demo", "--rows", "200", primary}, {});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Replayed on the standby (a synchronous commit waits for its flush only).
  for (int i = 0; i < 500; ++i) {
    if (pg_test::Rows(standby, "SELECT count(*) FROM pg_class WHERE relname = 'pedidcfg'").at(0).at(0) == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto before = test_support::Run({test_support::BinDir() + "/dbtool", "dump", primary, "precocli"}, {});
  for (const char* program : {"quendra", "morvath"}) {
    const auto r = On(standby, program, kPress);
    EXPECT_EQ(r.exitCode, 1) << program;
    EXPECT_THAT(r.err, HasSubstr("read-only standby")) << program;
    EXPECT_THAT(r.err, HasSubstr("target_session_attrs=read-write")) << program;
    EXPECT_THAT(r.err, Not(HasSubstr("Cannot lock the record"))) << program;
  }
  const auto preview = On(standby, "morvath", {"--dry-run", "--platform", "headless", "--press", "OK"});
  EXPECT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_THAT(preview.out + preview.err, HasSubstr("preview"));
  // Open read-only, the pass reads its query and stops at its first edit,
  // as on the primary.
  const auto ro = On(standby + "&mode=ro", "morvath", kPress);
  std::string asOnThePrimary = ro.err;   // the message names the database's URL
  for (size_t at; (at = asOnThePrimary.find(standby)) != std::string::npos;)
    asOnThePrimary.replace(at, standby.size(), primary);
  EXPECT_EQ(asOnThePrimary, On(primary + "&mode=ro", "morvath", kPress).err);
  EXPECT_THAT(ro.err, HasSubstr("open read-only"));
  const auto dump = test_support::Run({test_support::BinDir() + "/dbtool", "dump", standby + "&mode=ro", "precocli"}, {});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(dump.out, before.out);
  // Both servers in the URL, the writable one chosen: the pass runs.
  const auto r = On(replica_->Url("FAILOVER_URL"), "quendra", kPress);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
