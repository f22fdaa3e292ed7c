// TQuery: a read-only dataset on the result of one SQL SELECT statement of a
// database alias, in the order the statement gives, as the result stood when
// the query opened. Edit, Insert and Delete raise EDatabaseError. Locate by
// one field finds the first row in the result's order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/db/dataset.h"

namespace db {

class TQuery : public TDBDataSet {
 public:
  explicit TQuery(rtl::TComponent* owner);
  std::string ClassName() const override { return "TQuery"; }

  // The lines of SQL text (joined with line breaks when the query opens).
  std::vector<std::string>& SQL() { return sql_; }
  const std::vector<std::string>& SQL() const { return sql_; }
  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool live) { requestLive_ = live; }

  std::string Describe() const override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 protected:
  std::unique_ptr<engine::Cursor> OpenCursor(std::shared_ptr<engine::Connection>& connection) override;
  void CheckWritable() override;

 private:
  std::vector<std::string> sql_;
  bool requestLive_ = false;
};

}  // namespace db
