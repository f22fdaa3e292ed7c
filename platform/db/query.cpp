// TQuery: a read-only dataset on an SQL SELECT (see query.h).
#include "platform/db/query.h"

#include <cctype>

#include "platform/db/errors.h"
#include "platform/rtl/text.h"

namespace db {

TQuery::TQuery(rtl::TComponent* owner) : TDBDataSet(owner) {}

std::string TQuery::Describe() const { return Name().empty() ? std::string("query") : "query " + Name(); }

std::unique_ptr<engine::Cursor> TQuery::OpenCursor(std::shared_ptr<engine::Connection>& connection) {
  std::string text;
  for (const std::string& line : sql_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  bool blank = true;
  for (char c : text) blank = blank && std::isspace(static_cast<unsigned char>(c));
  if (blank) throw EDatabaseError(Name() + ": the query has no SQL text");
  connection = DatabaseConnection();
  return connection->OpenQuery(text);
}

void TQuery::CheckWritable() {
  throw EDatabaseError(Name() + ": Cannot modify a read-only dataset (the result of a query)");
}

void TQuery::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  // Descriptions write the list as "SQL.Strings", as they do every list of lines.
  if (key == "SQL" || key == "SQL.STRINGS") {
    if (Active()) throw EDatabaseError(Name() + ": Cannot change the SQL of an open query");
    sql_ = value.kind == rtl::PropValue::Kind::String ? std::vector<std::string>{value.text} : value.AsStrings(name);
  } else if (key == "REQUESTLIVE") {
    requestLive_ = value.AsBoolean(name);
  } else {
    TDBDataSet::SetProperty(name, value);
  }
}

}  // namespace db
