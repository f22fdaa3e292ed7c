// Writes a table as tab-separated text through a TTable (see dump.h). Rows are
// built into one buffer and written in large pieces: dumps of millions of rows
// are meant to be piped into other tools.
#include "tools/dbtool/dump.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/field.h"
#include "platform/db/session.h"
#include "platform/rtl/exceptions.h"
#include "platform/db/table.h"

namespace dbtool {
namespace {

void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// A value as it is stored, for one that cannot be read as its field's kind
// ('abc' in a price): the dump shows what is there rather than stopping.
void AppendStored(std::string& out, const db::Value& v) {
  switch (db::KindOf(v)) {
    case db::ValueKind::kNull: return;
    case db::ValueKind::kInteger: fmt::format_to(std::back_inserter(out), "{}", std::get<int64_t>(v)); return;
    case db::ValueKind::kFloat: fmt::format_to(std::back_inserter(out), "{}", std::get<double>(v)); return;
    case db::ValueKind::kText: AppendEscaped(out, std::get<std::string>(v)); return;
    case db::ValueKind::kCurrency: out += std::get<rtl::Currency>(v).ToString(); return;
  }
}

void AppendAsKind(std::string& out, const db::TField& field) {
  switch (field.DataType()) {
    case db::TFieldType::ftCurrency:
      out += field.AsCurrency().ToString();
      return;
    case db::TFieldType::ftFloat:
      fmt::format_to(std::back_inserter(out), "{}", field.AsFloat());
      return;
    case db::TFieldType::ftSmallint:
    case db::TFieldType::ftInteger:
    case db::TFieldType::ftWord:
    case db::TFieldType::ftAutoInc:
      if (const auto* v = std::get_if<int64_t>(&field.AsValue())) {
        fmt::format_to(std::back_inserter(out), "{}", *v);
        return;
      }
      break;
    case db::TFieldType::ftBlob:
      // Bytes, pictures and other binary values: never raw bytes.
      if (const auto* bytes = std::get_if<std::string>(&field.AsValue())) {
        out += db::EscapedBytes(*bytes);
        return;
      }
      break;
    default:
      break;
  }
  AppendEscaped(out, field.AsString());
}

// Returns false, with why it could not be read in `why`, when the value
// had to be written as stored.
bool AppendValue(std::string& out, const db::TField& field, std::string& why) {
  const size_t mark = out.size();
  try {
    if (field.IsNull()) return true;
    AppendAsKind(out, field);
    return true;
  } catch (const rtl::EConvertError& e) {
    out.resize(mark);
    AppendStored(out, field.AsValue());
    why = e.what();
    return false;
  } catch (const db::EUnreadableValue& e) {
    // Text in no character of the table's code page, a BLOb whose .MB is
    // missing, and the like: its bytes.
    out.resize(mark);
    out += e.Stored();
    why = e.what();
    return false;
  }
}

void Write(std::string& buffer, std::FILE* out) {
  if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size())
    throw std::runtime_error(fmt::format("cannot write the dump: {}", std::strerror(errno)));
  buffer.clear();
}

}  // namespace

std::string EscapeText(const std::string& text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

namespace {

// Holds the connection's snapshot for the length of a dump.
class Snapshot {
 public:
  explicit Snapshot(db::engine::Connection& c) : connection_(c), held_(connection_.BeginSnapshot()) {}
  ~Snapshot() { connection_.EndSnapshot(); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  bool Held() const { return held_; }

 private:
  db::engine::Connection& connection_;
  bool held_;
};

}  // namespace

int64_t DumpTable(const std::string& alias, const std::string& tableName, std::FILE* out,
                  const std::function<void(const std::string&)>& warn) {
  // One read transaction for the whole dump: rows are read a page at a
  // time, and a program writing meanwhile must not show up half-way.
  std::shared_ptr<db::engine::Connection> connection = db::Connect(alias);
  Snapshot snapshot(*connection);
  if (!snapshot.Held() && warn)
    warn("this database's engine cannot hold one state of it for the dump: rows that other programs change "
         "meanwhile may show old or new values");
  db::TTable table(nullptr);
  table.SetDatabaseName(alias);
  table.SetTableName(tableName);
  table.SetReadOnly(true);
  table.Open();

  std::vector<db::TField*> fields;
  for (int i = 0; i < table.FieldCount(); ++i) fields.push_back(&table.Fields(i));

  std::string buffer;
  buffer.reserve(1 << 17);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) buffer += '\t';
    AppendEscaped(buffer, fields[i]->FieldName());
  }
  buffer += '\n';

  // Per field: how many values were printed as stored, and the first.
  struct AsStored {
    std::string field;   // its name (the table's fields go at its Close)
    int64_t count = 0;
    std::string first;
  };
  std::vector<AsStored> asStored(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) asStored[i].field = fields[i]->FieldName();
  int64_t rows = 0;
  std::string why;
  for (; !table.Eof(); table.Next()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) buffer += '\t';
      if (!AppendValue(buffer, *fields[i], why) && asStored[i].count++ == 0)
        asStored[i].first = table.DescribeRecord() + ": " + why;
    }
    buffer += '\n';
    ++rows;
    if (buffer.size() >= (1 << 16)) Write(buffer, out);
  }
  Write(buffer, out);
  if (std::fflush(out) != 0)
    throw std::runtime_error(fmt::format("cannot write the dump: {}", std::strerror(errno)));
  table.Close();
  if (warn)
    for (const AsStored& a : asStored)
      if (a.count > 0)
        warn(fmt::format("{} {} of field {} of table {} could not be read and {} printed as stored (the first: {})",
                         a.count, a.count == 1 ? "value" : "values", a.field, tableName, a.count == 1 ? "is" : "are",
                         a.first));
  return rows;
}

}  // namespace dbtool
