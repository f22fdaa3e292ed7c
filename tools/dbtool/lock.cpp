// Holds the record lock of one row (see lock.h): FindKey on the primary key,
// then Edit, exactly as a program puts a record into edit mode.
#include "tools/dbtool/lock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/db/errors.h"
#include "platform/db/table.h"
#include "tools/dbtool/usage_error.h"

namespace dbtool {
namespace {

// The command-line text of a key value as the value of `field`.
db::Value KeyValue(const db::engine::FieldDef& field, const std::string& text) {
  auto bad = [&]() -> UsageError {
    return UsageError(fmt::format("'{}' is not a valid value for key field {} ({})", text, field.name,
                                  db::FieldTypeName(field.type)));
  };
  const char* first = text.data();
  const char* last = text.data() + text.size();
  switch (db::FamilyOf(field.type)) {
    case db::TypeFamily::Whole: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last || text.empty()) throw bad();
      return v;
    }
    case db::TypeFamily::Floating: {
      double v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last || text.empty()) throw bad();
      return v;
    }
    default:
      return text;
  }
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Blocks until `fd` reaches end of file (or fails: a closed or broken
// descriptor ends the wait as well).
void WaitForEnd(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void HoldLock(const std::string& alias, const std::string& tableName, const std::vector<std::string>& key,
              std::FILE* out, int waitFd) {
  db::TTable table(nullptr);
  table.SetDatabaseName(alias);
  table.SetTableName(tableName);
  table.Open();

  const db::engine::Cursor* cursor = db::engine::CursorFromHandle(table.Handle());
  const auto& defs = cursor->Fields();
  const auto& keyFields = cursor->KeyFields();
  std::vector<std::string> keyNames;
  for (int f : keyFields) keyNames.push_back(defs[static_cast<size_t>(f)].name);
  if (keyFields.empty())
    throw db::EDatabaseError(fmt::format("Table {} has no primary key, so its rows cannot be named", tableName));
  if (key.size() != keyFields.size())
    throw UsageError(fmt::format("the primary key of {} has {} field{} ({}); {} value{} given", tableName,
                                 keyFields.size(), keyFields.size() == 1 ? "" : "s", Join(keyNames, ", "),
                                 key.size(), key.size() == 1 ? " was" : "s were"));

  std::vector<db::Value> values;
  std::vector<std::string> described;
  for (size_t i = 0; i < key.size(); ++i) {
    values.push_back(KeyValue(defs[static_cast<size_t>(keyFields[i])], key[i]));
    described.push_back(keyNames[i] + "=" + db::ValueForMessage(values.back()));
  }
  if (!table.FindKey(values))
    throw db::EDatabaseError(fmt::format("Table {} has no row with key {}", tableName, Join(described, ", ")));

  table.Edit();
  fmt::print(out, "locked {} {}\n", tableName, Join(key, " "));
  std::fflush(out);

  WaitForEnd(waitFd);
  table.Cancel();
  table.Close();
}

}  // namespace dbtool
