// A test engine, scheme "sqlite+vsql": the SQLite engine in every respect
// except its queries, which run through the virtual-table module of
// sqlite/virtual_query.h over the SQLite engine's cursors, as they do on an engine
// without SQL of its own. The conformance suite runs on it as on any engine;
// linking this file registers the scheme.
#include <memory>
#include <string>

#include "platform/db/engine.h"
#include "platform/db/sqlite/virtual_query.h"

namespace db::testing {
namespace {

class VirtualSqlAdapter : public engine::Connection {
 public:
  explicit VirtualSqlAdapter(std::shared_ptr<engine::Connection> inner) : inner_(std::move(inner)) {
    // The inner connection keeps its own record of failed commits: every
    // CheckFailure asks it.
    failurePending_ = true;
  }
  const std::string& UrlText() const override { return inner_->UrlText(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  std::unique_ptr<engine::Cursor> OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                            bool exclusive) override {
    return inner_->OpenTable(name, indexFields, exclusive);
  }
  std::unique_ptr<engine::Cursor> OpenQuery(const std::string& sql) override {
    inner_->Commit();
    return sqlite::VirtualQueries().OpenQuery(*this, sql);
  }
  void KeepPost(PostKind kind, const engine::Cursor& cursor, const std::vector<int>& fields,
                const Value* values) noexcept override {
    inner_->KeepPost(kind, cursor, fields, values);
  }
  void PostKept() noexcept override { inner_->PostKept(); }
  int SaveChanges() noexcept override { return inner_->SaveChanges(); }
  void Commit() override { inner_->Commit(); }
  void Tick() override { inner_->Tick(); }
  void Idle() override { inner_->Idle(); }
  void CreateTable(const engine::TableDef& table) override { inner_->CreateTable(table); }
  std::vector<std::string> TableNames() override { return inner_->TableNames(); }
  engine::TableDef DescribeTable(const std::string& name) override { return inner_->DescribeTable(name); }
  void DropTable(const std::string& name) override { inner_->DropTable(name); }
  std::vector<std::string> Check(const Progress& progress) override { return inner_->Check(progress); }
  void Close() override { inner_->Close(); }

 protected:
  void RaiseFailure() override { inner_->CheckFailure(); }

 private:
  std::shared_ptr<engine::Connection> inner_;
};

const bool registered = [] {
  auto open = [](const engine::Url& url, const engine::Limits& limits) -> std::shared_ptr<engine::Connection> {
    const std::string inner = "sqlite:" + url.text.substr(url.text.find(':') + 1);
    return std::make_shared<VirtualSqlAdapter>(engine::Connect(inner, limits));
  };
  engine::RegisterEngine("sqlite+vsql", open);
  return true;
}();

}  // namespace
}  // namespace db::testing
