// What the tests of the programs on a PostgreSQL server share: a fresh
// database with the price tables made by SQL of our own (libpq, not the
// engine under test), the programs run against it, and a program started in
// the background to be killed or cut off mid-pass.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/db/postgres_support.h"
#include "tests/support/fixture_support.h"

namespace pg_programs {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = pg_test::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    url = pg_test::NewDatabase();
    env = {{"DBALIAS_VELMOR", url}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
  }
  // Runs SQL on the test database; fails the test on an error.
  void Sql(const std::string& sql) { ASSERT_EQ(pg_test::Exec(url, sql), "") << sql; }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return pg_test::Rows(url, sql); }
  std::string One(const std::string& sql) { return Rows(sql).at(0).at(0); }
  // Estproma and PrecoCli, each price beside a copy of what it was at first
  // (Orig), so that a test can tell old from new; `rows` customer prices
  // with four decimals, in random physical order.
  void MakePriceTables(int products, int customers);
  test_support::ProcessResult Program(const std::string& name, const std::vector<std::string>& args);

  std::string url;
  std::map<std::string, std::string> env;
};

// A program started in the background (standard input and output to
// /dev/null, standard error kept in a file).
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env);
  ~Background();
  void Kill();
  // Waits for the end; the exit status (128 + signal when killed).
  int Wait();
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::string errFile_;
  int status_ = -1;
};

}  // namespace pg_programs
