// The SQLite engine's fixtures for the conformance suite: the engine itself,
// and the engine with its queries served by the virtual-table module that
// engines without SQL use (virtual_sql_adapter.cpp).
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "platform/db/sqlite/testing.h"
#include "tests/platform/db/engine_fixture.h"

namespace db::testing {
namespace {

std::string PathOf(const std::string& url) {
  std::string p = url.substr(url.find(':') + 1);
  return p.substr(0, p.find('?'));
}

class SqliteFixture : public EngineFixture {
 public:
  std::string Name() const override { return "Sqlite"; }

  std::string NewDatabase(const std::string& folder) override {
    const std::string path = folder + "/test.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot create " + path);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return "sqlite:" + path;
  }

  std::string ReadOnly(const std::string& url) override { return url + "?mode=ro"; }

  bool Poke(const std::string& url, const std::string& table, const std::string& keyField, int64_t key,
            const std::string& field, const std::string& sqlLiteral) override {
    sqlite3* db = nullptr;
    sqlite3_open_v2(PathOf(url).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "UPDATE \"" + table + "\" SET \"" + field + "\" = " + sqlLiteral + " WHERE \"" +
                            keyField + "\" = " + std::to_string(key);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string m = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("poke failed: " + m);
    return true;
  }

  std::string Corrupt(const std::string& url) override {
    const std::string path = PathOf(url);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("this is not a database header!!", 32);
    return path;
  }

  void FailNextCommits(int count) override { sqlite::testing::FailNextCommits(count, SQLITE_IOERR); }
  std::string FillDisk(int fitting) override {
    sqlite::testing::FillDisk(fitting, SQLITE_FULL);
    return "database or disk is full";
  }
  void SetPageRows(int rows) override { sqlite::testing::SetPageRows(rows); }
};

class VirtualSqlFixture : public SqliteFixture {
 public:
  std::string Name() const override { return "SqliteVirtualSql"; }
  std::string NewDatabase(const std::string& folder) override {
    return "sqlite+vsql:" + PathOf(SqliteFixture::NewDatabase(folder));
  }
};

}  // namespace

std::vector<std::shared_ptr<EngineFixture>> AllEngines() {
  return {std::make_shared<SqliteFixture>(), std::make_shared<VirtualSqlFixture>(), MakeParadoxFixture(),
          PostgresFixture()};
}

}  // namespace db::testing
