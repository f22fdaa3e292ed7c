// Writes a table as tab-separated text through a TTable (see dump.h). Rows are
// built into one buffer and written in large pieces: dumps of millions of rows
// are meant to be piped into other tools.
#include "tools/dbtool/dump.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "platform/db/field.h"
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

void AppendValue(std::string& out, const db::TField& field) {
  if (field.IsNull()) return;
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
    default:
      break;
  }
  AppendEscaped(out, field.AsString());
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

int64_t DumpTable(const std::string& alias, const std::string& tableName, std::FILE* out) {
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

  int64_t rows = 0;
  for (; !table.Eof(); table.Next()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) buffer += '\t';
      AppendValue(buffer, *fields[i]);
    }
    buffer += '\n';
    ++rows;
    if (buffer.size() >= (1 << 16)) Write(buffer, out);
  }
  Write(buffer, out);
  if (std::fflush(out) != 0)
    throw std::runtime_error(fmt::format("cannot write the dump: {}", std::strerror(errno)));
  table.Close();
  return rows;
}

}  // namespace dbtool
