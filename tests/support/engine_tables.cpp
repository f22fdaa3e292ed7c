// Support for running the programs' tests on every engine (see engine_tables.h).
#include "tests/support/engine_tables.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <optional>
#include <stdexcept>

#include "tests/platform/db/postgres_support.h"
#include "tests/support/fixture_support.h"

namespace test_support {

namespace {

int FieldIndex(const db::engine::Cursor& c, const std::string& name) {
  const auto& fields = c.Fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (strcasecmp(fields[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  throw std::runtime_error("no field " + name + " in " + c.Name());
}

}  // namespace

std::vector<std::shared_ptr<EngineFixture>> ToolEngines() {
  std::vector<std::shared_ptr<EngineFixture>> out;
  for (auto& e : db::testing::AllEngines())
    if (e->Name() != "SqliteVirtualSql") out.push_back(e);
  return out;
}

void EngineDatabase::CreateTable(const db::engine::TableDef& def) {
  auto conn = db::engine::Connect(url_);
  conn->CreateTable(def);
  conn->Commit();
  conn->Close();
}

void EngineDatabase::Insert(const std::string& table, const std::vector<std::string>& fields,
                            const std::vector<std::vector<db::Value>>& rows) {
  auto conn = db::engine::Connect(url_);
  {
    auto cursor = conn->OpenTable(table, {}, false);
    std::vector<int> index;
    for (const auto& f : fields) index.push_back(FieldIndex(*cursor, f));
    std::vector<db::Value> values(cursor->Fields().size());
    for (const auto& row : rows) {
      if (row.size() != fields.size()) throw std::logic_error("a row of the wrong width for " + table);
      for (size_t i = 0; i < row.size(); ++i) values[static_cast<size_t>(index[i])] = row[i];
      cursor->Insert(index, values.data());
    }
  }
  conn->Commit();
  conn->Close();
}

std::vector<std::vector<db::Value>> EngineDatabase::Rows(const std::string& table,
                                                         const std::vector<std::string>& fields) {
  auto conn = db::engine::Connect(url_);
  std::vector<std::vector<db::Value>> out;
  {
    auto cursor = conn->OpenTable(table, {}, false);
    std::vector<int> index;
    for (const auto& f : fields) index.push_back(FieldIndex(*cursor, f));
    for (bool row = cursor->First(); row; row = cursor->Next()) {
      std::vector<db::Value> values;
      for (int i : index) values.push_back(cursor->Get(i));
      out.push_back(std::move(values));
    }
  }
  conn->Commit();
  conn->Close();
  return out;
}

std::vector<std::vector<db::Value>> EngineDatabase::AllRows(const std::string& table) {
  std::vector<std::string> names;
  {
    auto conn = db::engine::Connect(url_);
    {
      auto cursor = conn->OpenTable(table, {}, false);
      for (const auto& f : cursor->Fields()) names.push_back(f.name);
    }
    conn->Close();
  }
  return Rows(table, names);
}

std::optional<std::vector<db::Value>> EngineDatabase::Find(const std::string& table, const std::vector<db::Value>& key,
                                                          const std::vector<std::string>& fields) {
  auto conn = db::engine::Connect(url_);
  std::optional<std::vector<db::Value>> out;
  {
    auto cursor = conn->OpenTable(table, {}, false);
    if (cursor->FindKey(key)) {
      out.emplace();
      for (const auto& f : fields) out->push_back(cursor->Get(FieldIndex(*cursor, f)));
    }
  }
  conn->Commit();
  conn->Close();
  return out;
}

void EngineDatabase::Update(const std::string& table, const std::vector<db::Value>& key, const std::string& field,
                            const db::Value& value) {
  auto conn = db::engine::Connect(url_);
  {
    auto cursor = conn->OpenTable(table, {}, false);
    if (!cursor->FindKey(key)) throw std::runtime_error("no such row in " + table);
    const int index = FieldIndex(*cursor, field);
    std::vector<db::Value> values(cursor->Fields().size());
    values[static_cast<size_t>(index)] = value;
    cursor->Lock();
    cursor->Update({index}, values.data());
  }
  conn->Commit();
  conn->Close();
}

std::optional<double> NumberOf(const db::Value& v) {
  switch (db::KindOf(v)) {
    case db::ValueKind::kNull: return std::nullopt;
    case db::ValueKind::kInteger: return static_cast<double>(std::get<int64_t>(v));
    case db::ValueKind::kFloat: return std::get<double>(v);
    case db::ValueKind::kCurrency: return static_cast<double>(std::get<rtl::Currency>(v).Count()) / 10000.0;
    case db::ValueKind::kText: break;
  }
  throw std::runtime_error("a number stored as text: " + std::get<std::string>(v));
}

bool EngineDatabase::Sql(const std::string& sqlite, const std::string& postgres) {
  if (url_.rfind("sqlite:", 0) == 0) {
    SqliteDatabase(url_.substr(7, url_.find('?') - 7)).Exec(sqlite);
    return true;
  }
  if (url_.rfind("postgresql:", 0) != 0) return false;
  EXPECT_EQ(pg_test::Exec(url_, postgres), "") << postgres;
  return true;
}

}  // namespace test_support
