// Support for running the programs' tests on every storage engine: the
// engines the tools are tested on (SQLite, Paradox, PostgreSQL, from the
// conformance suite's fixtures), and a database reached through the engine
// interface alone, so that a test makes its tables, fills them and reads them
// back the same way whatever the engine. Each call opens its own connection
// and commits and closes it before returning, so that nothing the test does
// stays pending beside the connection of the code under test.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/value.h"
#include "tests/platform/db/engine_fixture.h"

namespace test_support {

using db::testing::EngineFixture;

// SQLite, Paradox and PostgreSQL (which skips when there is no server).
std::vector<std::shared_ptr<EngineFixture>> ToolEngines();
// A test name's suffix for an engine ("Sqlite", "Paradox", "Postgres").
struct EngineName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param->Name();
  }
};

class EngineDatabase {
 public:
  explicit EngineDatabase(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }

  void CreateTable(const db::engine::TableDef& def);
  // Adds rows of `fields` (named), each row's values in that order.
  void Insert(const std::string& table, const std::vector<std::string>& fields,
              const std::vector<std::vector<db::Value>>& rows);
  // The values of `fields` of every row, in primary-key order.
  std::vector<std::vector<db::Value>> Rows(const std::string& table, const std::vector<std::string>& fields);
  // Every field of every row, in primary-key order.
  std::vector<std::vector<db::Value>> AllRows(const std::string& table);
  // The values of `fields` of the row whose primary key is `key`; nullopt
  // when there is none.
  std::optional<std::vector<db::Value>> Find(const std::string& table, const std::vector<db::Value>& key,
                                             const std::vector<std::string>& fields);
  // Sets `field` of the row whose primary key is `key`; throws when there is
  // no such row.
  void Update(const std::string& table, const std::vector<db::Value>& key, const std::string& field,
              const db::Value& value);
  // What only SQL gives (a trigger, a renamed column): `sqlite` through
  // SQLite's own API on an SQLite database, `postgres` on the server of a
  // PostgreSQL one. False, running nothing, on an engine that takes no SQL;
  // a test failure when the statement fails.
  bool Sql(const std::string& sqlite, const std::string& postgres);

 private:
  std::string url_;
};

// A stored number as a double (nullopt for NULL); throws std::runtime_error
// for text.
std::optional<double> NumberOf(const db::Value& v);

}  // namespace test_support
