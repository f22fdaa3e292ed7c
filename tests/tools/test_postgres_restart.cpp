// The server restarted (an immediate shutdown, as a crash leaves it) in the
// middle of a re-save pass: the program stops with a clear error, every
// price is old or new, and a new run completes. The test restarts the
// throwaway cluster of scripts/test, so it runs alone (RUN_SERIAL) and skips,
// saying why, when it has no cluster of its own to restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/tools/postgres_programs.h"

namespace {

using ::testing::HasSubstr;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class PostgresRestart : public pg_programs::ServerTest {
 protected:
  void SetUp() override {
    if (Env("PG_BIN").empty() || Env("VELMOR_TEST_PG_DATA").empty())
      GTEST_SKIP() << "no throwaway cluster to restart (PG_BIN and VELMOR_TEST_PG_DATA are set by scripts/test)";
    ServerTest::SetUp();
  }
  void Restart() {
    std::vector<std::string> argv;
    if (!Env("VELMOR_TEST_PG_USER").empty()) argv = {"/usr/sbin/runuser", "-u", Env("VELMOR_TEST_PG_USER"), "--"};
    // The server's output goes to the cluster's log, not to our pipes.
    const std::string data = Env("VELMOR_TEST_PG_DATA");
    for (const std::string& a : {Env("PG_BIN") + "/pg_ctl", std::string("-D"), data, std::string("-l"),
                                 data + "/../server.log", std::string("-m"), std::string("immediate"),
                                 std::string("-w"), std::string("-t"), std::string("60"), std::string("restart")})
      argv.push_back(a);
    const auto r = test_support::Run(argv, {});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  }
};

TEST_F(PostgresRestart, AServerRestartMidPassLeavesEveryPriceOldOrNewAndARerunCompletes) {
  MakePriceTables(1000, 150);
  const std::vector<std::string> press{"--platform", "headless", "--press", "OK"};
  {
    pg_programs::Background quendra("quendra", press, env);
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (One("SELECT count(*) FROM precocli WHERE preco <> orig") != "0") break;
    }
    Restart();
    EXPECT_EQ(quendra.Wait(), 1);
    EXPECT_THAT(quendra.Err(), HasSubstr("lost"));
  }
  for (const auto& [table, price] : {std::pair{"estproma", "lista1"}, std::pair{"precocli", "preco"}})
    EXPECT_EQ(One(std::string("SELECT count(*) FROM ") + table + " WHERE " + price + " IS DISTINCT FROM orig AND " +
                  price + " IS DISTINCT FROM round(orig, 2)"),
              "0")
        << table;
  EXPECT_NE(One("SELECT count(*) FROM precocli WHERE preco IS DISTINCT FROM round(orig, 2)"), "0") << "cut short";
  const auto r = Program("quendra", press);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(One("SELECT count(*) FROM precocli WHERE preco IS DISTINCT FROM round(orig, 2)"), "0");
}

}  // namespace
