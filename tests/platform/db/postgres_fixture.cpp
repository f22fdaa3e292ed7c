// The PostgreSQL engine's fixture for the conformance suite. It needs a
// server: VELMOR_TEST_PG names a database on it that the tests may use to
// make databases of their own (scripts/test starts a throwaway cluster and
// sets it). Without one the suite's PostgreSQL cases skip, saying why.
// Databases are made and poked with libpq directly, not through the engine.
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/db/postgres/testing.h"
#include "tests/platform/db/engine_fixture.h"
#include "tests/platform/db/postgres_support.h"

namespace db::testing {
namespace {

class PostgresEngineFixture : public EngineFixture {
 public:
  std::string Name() const override { return "Postgres"; }
  std::string Unavailable() override { return pg_test::Unavailable(); }
  bool ExclusiveOpens() const override { return false; }
  bool EditWaitsForUncommittedPosts() const override { return false; }

  std::string NewDatabase(const std::string&) override { return pg_test::NewDatabase(); }

  std::string ReadOnly(const std::string& url) override {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "mode=ro";
  }

  bool Poke(const std::string& url, const std::string& table, const std::string& keyField, int64_t key,
            const std::string& field, const std::string& sqlLiteral) override {
    // Unquoted names: the layer made them in lower case.
    return pg_test::Exec(url, "UPDATE " + table + " SET " + field + " = " + sqlLiteral + " WHERE " + keyField + " = " +
                                  std::to_string(key)) == "";
  }

  std::string Corrupt(const std::string& url) override {
    const std::string name = pg_test::DatabaseOf(url);
    const std::string err = pg_test::Exec(pg_test::AdminUrl(), "DROP DATABASE \"" + name + "\" WITH (FORCE)");
    if (!err.empty()) throw std::runtime_error(err);
    return name;
  }

  void FailNextCommits(int count) override { postgres::testing::FailNextCommits(count); }
  std::string FillDisk(int fitting) override {
    postgres::testing::FillDisk(fitting);
    return "No space left on device";
  }
  void SetPageRows(int rows) override { postgres::testing::SetPageRows(rows); }
};

}  // namespace

std::shared_ptr<EngineFixture> PostgresFixture() { return std::make_shared<PostgresEngineFixture>(); }

}  // namespace db::testing
