// Names and families of field kinds, and values as messages show them.
#include "platform/db/value.h"

#include <cmath>
#include <cstdio>

namespace db {

const char* FieldTypeName(TFieldType type) {
  switch (type) {
    case TFieldType::ftUnknown: return "Unknown";
    case TFieldType::ftString: return "String";
    case TFieldType::ftSmallint: return "SmallInt";
    case TFieldType::ftInteger: return "Integer";
    case TFieldType::ftWord: return "Word";
    case TFieldType::ftBoolean: return "Boolean";
    case TFieldType::ftFloat: return "Float";
    case TFieldType::ftCurrency: return "Currency";
    case TFieldType::ftDate: return "Date";
    case TFieldType::ftTime: return "Time";
    case TFieldType::ftDateTime: return "DateTime";
    case TFieldType::ftAutoInc: return "AutoInc";
    case TFieldType::ftMemo: return "Memo";
    case TFieldType::ftBlob: return "Blob";
  }
  return "Unknown";
}

TypeFamily FamilyOf(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return TypeFamily::Whole;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return TypeFamily::Floating;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return TypeFamily::Temporal;
    case TFieldType::ftString:
    case TFieldType::ftMemo: return TypeFamily::Text;
    case TFieldType::ftBoolean: return TypeFamily::Logical;
    case TFieldType::ftBlob: return TypeFamily::Binary;
    case TFieldType::ftUnknown: return TypeFamily::Unknown;
  }
  return TypeFamily::Unknown;
}

std::string ValueForMessage(const Value& v) {
  switch (KindOf(v)) {
    case ValueKind::kNull: return "NULL";
    case ValueKind::kInteger: return std::to_string(std::get<int64_t>(v));
    case ValueKind::kFloat: {
      double d = std::get<double>(v);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case ValueKind::kText: {
      const std::string& s = std::get<std::string>(v);
      if (s.size() > 60) return "'" + s.substr(0, 57) + "...'";
      return "'" + s + "'";
    }
    case ValueKind::kCurrency: return std::get<rtl::Currency>(v).ToString();
  }
  return "?";
}

std::string EscapedBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace db
