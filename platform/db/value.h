// db::Value, a field value as an engine hands it over and takes it back, and
// TFieldType, the kinds of field the layer knows. Engines and datasets meet
// through these two: an engine reports each column's kind and delivers values
// in the alternative that its storage uses; the field classes convert.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/rtl/currency.h"

namespace db {

// NULL is std::monostate. Integers of every width travel as int64_t, floats as
// double, texts (UTF-8) as std::string; an engine with a native currency
// storage hands over rtl::Currency.
using Value = std::variant<std::monostate, int64_t, double, std::string, rtl::Currency>;

// The alternatives of Value by name, for switch (KindOf(v)): the asserts
// below break the build when the variant is reordered.
enum class ValueKind : size_t { kNull, kInteger, kFloat, kText, kCurrency };
static_assert(std::variant_size_v<Value> == 5);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(ValueKind::kNull), Value>, std::monostate>);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(ValueKind::kInteger), Value>, int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(ValueKind::kFloat), Value>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(ValueKind::kText), Value>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(ValueKind::kCurrency), Value>, rtl::Currency>);
inline ValueKind KindOf(const Value& v) { return static_cast<ValueKind>(v.index()); }

inline bool IsNullValue(const Value& v) { return std::holds_alternative<std::monostate>(v); }

enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftDate,
  ftTime,
  ftDateTime,
  ftAutoInc,
  ftMemo,
  ftBlob
};

// The name of a kind as messages show it: "Integer", "Currency".
const char* FieldTypeName(TFieldType type);

// The family of a kind, for comparing a declared field with a stored column:
// whole numbers, floating-point numbers, dates and times, texts, and the rest
// each by itself.
enum class TypeFamily { Whole, Floating, Temporal, Text, Logical, Binary, Unknown };
TypeFamily FamilyOf(TFieldType type);

// Text for messages: 42, 1.5, 'abc', NULL.
std::string ValueForMessage(const Value& v);

// Bytes as printable text: ASCII from space to '~' as is, a backslash
// doubled, every other byte as \xNN (so NULs and bytes of another code page
// can be shown, and read back, without ambiguity).
std::string EscapedBytes(std::string_view bytes);

}  // namespace db
