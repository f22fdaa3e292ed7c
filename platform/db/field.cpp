// Field objects: reading the current record's value as the kind asked for,
// writing it through the dataset's record buffer with each class's checks,
// and the number text that fields show (see field.h).
#include "platform/db/field.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/db/dataset.h"
#include "platform/db/errors.h"
#include "platform/rtl/calendar.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace db {
namespace {

const Value kNull{};

bool ParseInteger(const std::string& text, int64_t& out) {
  const std::string t = rtl::Trim(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

// Accepts '.' and ',' as the decimal separator (text from a table or typed by
// a user of either convention), no thousands separators.
bool ParseFloat(const std::string& text, double& out) {
  std::string t = rtl::Trim(text);
  if (t.empty()) return false;
  for (char& c : t)
    if (c == ',') c = '.';
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A field's float value counts days from 1899-12-30, day 25569 before 1970-01-01.
constexpr int64_t kSerialOf1970 = 25569;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) { return rtl::DaysFromCivil(y, m, d) + kSerialOf1970; }

void CivilFromDays(int64_t serial, int64_t& y, unsigned& m, unsigned& d) {
  rtl::CivilFromDays(serial - kSerialOf1970, y, m, d);
}

bool ParseDate(const std::string& t, size_t& i, int64_t& serial) {
  int y, m, d, n = 0;
  if (std::sscanf(t.c_str() + i, "%4d-%2d-%2d%n", &y, &m, &d, &n) != 3 || n != 10) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  serial = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  int64_t yy;
  unsigned mm, dd;
  CivilFromDays(serial, yy, mm, dd);
  if (static_cast<int>(dd) != d) return false;   // 2023-02-30
  i += 10;
  return true;
}

bool ParseTime(const std::string& t, size_t& i, int& secs) {
  int h, m, s = 0, n = 0;
  if (std::sscanf(t.c_str() + i, "%2d:%2d:%2d%n", &h, &m, &s, &n) == 3 && n == 8) {
    i += 8;
  } else if (n = 0, std::sscanf(t.c_str() + i, "%2d:%2d%n", &h, &m, &n) == 2 && n == 5) {
    s = 0;
    i += 5;
  } else {
    return false;
  }
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
  secs = h * 3600 + m * 60 + s;
  return true;
}

// A stored or typed date/time text as a day serial with fraction.
bool ParseDateTime(TFieldType kind, const std::string& text, double& serial) {
  const std::string t = rtl::Trim(text);
  size_t i = 0;
  int64_t days = 0;
  int secs = 0;
  if (kind == TFieldType::ftTime) {
    if (!ParseTime(t, i, secs)) return false;
  } else {
    if (!ParseDate(t, i, days)) return false;
    if (kind == TFieldType::ftDateTime && i < t.size() && (t[i] == ' ' || t[i] == 'T')) {
      ++i;
      if (!ParseTime(t, i, secs)) return false;
    }
  }
  if (i != t.size()) return false;
  serial = static_cast<double>(days) + secs / 86400.0;
  return true;
}

std::string DateTimeText(TFieldType kind, double serial) {
  double whole = std::floor(serial);
  int secs = static_cast<int>(std::lround((serial - whole) * 86400.0));
  if (secs >= 86400) {
    secs -= 86400;
    whole += 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(whole), y, m, d);
  char buf[64];   // room for any year an int64_t holds
  if (kind == TFieldType::ftTime) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
  } else if (kind == TFieldType::ftDate) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d, secs / 3600,
                  secs / 60 % 60, secs % 60);
  }
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Number text

std::string FloatText(double value) { return rtl::FloatToStr(value); }

std::string FormatFloat(const std::string& format, double value) {
  if (format.empty()) return FloatText(value);
  // One section of '#', '0', ',' and '.': decimals are the digit places after
  // '.', the minimum of integer digits the '0's before it, ',' asks for
  // thousands separators. Other characters are copied as they stand.
  const auto dot = format.find('.');
  int decimals = 0, minDecimals = 0, minInt = 0;
  bool thousands = false;
  std::string prefix, suffix;
  size_t first = format.find_first_of("#0.,"), last = format.find_last_of("#0.,");
  if (first == std::string::npos) return format;
  prefix = format.substr(0, first);
  suffix = format.substr(last + 1);
  for (size_t i = first; i <= last; ++i) {
    const char c = format[i];
    if (c == ',') thousands = true;
    else if (c == '0' && (dot == std::string::npos || i < dot)) ++minInt;
    else if ((c == '0' || c == '#') && dot != std::string::npos && i > dot) {
      ++decimals;
      if (c == '0') minDecimals = decimals;
    }
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
  std::string digits = buf, frac;
  const auto p = digits.find('.');
  if (p != std::string::npos) {
    frac = digits.substr(p + 1);
    digits.resize(p);
  }
  while (static_cast<int>(frac.size()) > minDecimals && !frac.empty() && frac.back() == '0') frac.pop_back();
  while (static_cast<int>(digits.size()) > minInt && digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  if (minInt == 0 && digits == "0") digits.clear();
  while (static_cast<int>(digits.size()) < minInt) digits.insert(0, "0");
  const rtl::TFormatSettings& fs = rtl::FormatSettings();
  if (thousands)
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
      digits.insert(static_cast<size_t>(i), 1, fs.ThousandSeparator);
  bool negative = value < 0;
  if (negative) {
    bool zero = true;
    for (char c : digits + frac) zero = zero && (c == '0' || c == fs.ThousandSeparator);
    negative = !zero;
  }
  std::string out = prefix + (negative ? "-" : "") + digits;
  if (!frac.empty()) out += fs.DecimalSeparator + frac;
  return out + suffix;
}

// ---------------------------------------------------------------------------
// TField

TField::TField(rtl::TComponent* owner) : TField(owner, TFieldType::ftUnknown, 0) {}

TField::TField(rtl::TComponent* owner, TFieldType type, int size)
    : rtl::TComponent(owner), dataType_(type), size_(size) {
  if (auto* ds = dynamic_cast<TDataSet*>(owner)) SetDataSet(ds);
}

TField::~TField() {
  if (dataSet_ && persistent_) dataSet_->DetachField(this);
}

void TField::SetFieldName(const std::string& name) {
  if (dataSet_ && dataSet_->Active() && persistent_)
    throw EDatabaseError(Name() + ": cannot rename a field of an open dataset");
  fieldName_ = name;
}

void TField::SetSize(int size) {
  if (size < 0) throw rtl::ERangeError("Size of field " + fieldName_ + " cannot be negative");
  size_ = size;
}

void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet_ == dataSet) return;
  if ((dataSet_ && dataSet_->Active()) || (dataSet && dataSet->Active()))
    throw EDatabaseError(Name() + ": fields can be added to or taken from a dataset only while it is closed");
  if (dataSet_) dataSet_->DetachField(this);
  dataSet_ = dataSet;
  persistent_ = true;
  if (dataSet_) dataSet_->AttachField(this);
}

int TField::Index() const {
  if (!dataSet_) return -1;
  for (int i = 0; i < dataSet_->FieldCount(); ++i)
    if (&dataSet_->Fields(i) == this) return i;
  return -1;
}

const Value& TField::AsValue() const {
  if (!dataSet_ || column_ < 0) return kNull;
  return dataSet_->FieldValue(column_);
}

bool TField::IsNull() const { return IsNullValue(AsValue()); }

std::string TField::Subject() const {
  std::string w = "field " + fieldName_;
  if (dataSet_) {
    w += " of " + dataSet_->Describe();
    const std::string record = dataSet_->DescribeRecord();
    if (!record.empty()) w += " (" + record + ")";
  }
  return w;
}

std::string TField::Where() const {
  std::string w = "field " + fieldName_;
  if (dataSet_) {
    w += " of " + dataSet_->Describe();
    const std::string record = dataSet_->DescribeRecord();
    if (!record.empty()) w += ", " + record;
  }
  return w;
}

namespace {

// What a column of the family holds, for the refusals below.
const char* Holds(TFieldType type) {
  switch (FamilyOf(type)) {
    case TypeFamily::Whole: return "whole numbers only";
    case TypeFamily::Logical: return "true or false, not numbers";
    case TypeFamily::Temporal: return type == TFieldType::ftDate ? "dates, not amounts" : "dates and times, not amounts";
    case TypeFamily::Text: return "text, not numbers";
    case TypeFamily::Binary: return "binary data, not numbers";
    case TypeFamily::Floating:
    case TypeFamily::Unknown: break;
  }
  return "other values";
}

}  // namespace

void TField::RefuseWrite(const std::string& valueText, const char* holds) const {
  if (dataSet_) dataSet_->CommitBeforeError();
  const std::string declared = dataSet_ && column_ >= 0 ? dataSet_->DeclaredType(column_) : FieldTypeName(dataType_);
  throw rtl::EConvertError(valueText + " cannot be written to " + Subject() + ": it is declared " + declared +
                           ", which holds " + (holds ? holds : Holds(dataType_)));
}

void TField::RefuseRead(const char* kindAsked) const {
  if (dataSet_) dataSet_->CommitBeforeError();
  const std::string declared = dataSet_ && column_ >= 0 ? dataSet_->DeclaredType(column_) : FieldTypeName(dataType_);
  throw rtl::EConvertError("The " + Subject() + " cannot be read as " + kindAsked + ": it is declared " + declared +
                           ", which holds " + Holds(dataType_));
}

void TField::BadRead(const char* kindAsked) const {
  if (dataSet_) dataSet_->CommitBeforeError();
  std::string v = ValueForMessage(AsValue());
  std::string m;
  if (std::holds_alternative<std::string>(AsValue()))
    m = v + " is not a valid " + kindAsked + " (" + Where() + ")";
  else
    m = "The value " + v + " of " + Subject() + " cannot be read as " + kindAsked;
  throw rtl::EConvertError(m);
}

void TField::BadText(const std::string& text, const char* kind) const {
  if (dataSet_) dataSet_->CommitBeforeError();
  throw rtl::EConvertError("'" + text + "' is not a valid " + kind + " (" + Where() + ")");
}

void TField::CheckRange(int64_t value, int64_t lo, int64_t hi) const {
  if (value < lo || value > hi) {
    if (dataSet_) dataSet_->CommitBeforeError();
    throw rtl::ERangeError(std::to_string(value) + " is not a valid value for field '" + fieldName_ +
                           "'. The allowed range is " + std::to_string(lo) + " to " + std::to_string(hi));
  }
}

std::string TField::AsString() const {
  const Value& v = AsValue();
  switch (KindOf(v)) {
    case ValueKind::kNull: break;   // below
    case ValueKind::kInteger:
      if (dataType_ == TFieldType::ftBoolean) return std::get<int64_t>(v) ? "True" : "False";
      return std::to_string(std::get<int64_t>(v));
    case ValueKind::kFloat:
      if (FamilyOf(dataType_) == TypeFamily::Temporal) return DateTimeText(dataType_, std::get<double>(v));
      if (dataType_ == TFieldType::ftBoolean) return std::get<double>(v) != 0 ? "True" : "False";
      return FloatText(std::get<double>(v));
    case ValueKind::kText: return std::get<std::string>(v);
    case ValueKind::kCurrency: return FloatText(std::get<rtl::Currency>(v).ToDouble());
  }
  return "";
}

int32_t TField::AsInteger() const {
  const Value& v = AsValue();
  switch (KindOf(v)) {
    case ValueKind::kNull: break;   // below
    case ValueKind::kInteger: {
      int64_t i = std::get<int64_t>(v);
      if (i < INT32_MIN || i > INT32_MAX) BadRead("an integer");
      return static_cast<int32_t>(i);
    }
    case ValueKind::kFloat: {
      double d = std::get<double>(v);
      if (!std::isfinite(d) || d != std::trunc(d) || d < INT32_MIN || d > INT32_MAX) BadRead("an integer");
      return static_cast<int32_t>(d);
    }
    case ValueKind::kText: {
      int64_t i;
      if (!ParseInteger(std::get<std::string>(v), i) || i < INT32_MIN || i > INT32_MAX)
        BadText(std::get<std::string>(v), "integer value");
      return static_cast<int32_t>(i);
    }
    case ValueKind::kCurrency: {
      int64_t c = std::get<rtl::Currency>(v).Count();
      if (c % 10000 != 0 || c / 10000 < INT32_MIN || c / 10000 > INT32_MAX) BadRead("an integer");
      return static_cast<int32_t>(c / 10000);
    }
  }
  return 0;
}

double TField::AsFloat() const {
  const Value& v = AsValue();
  switch (KindOf(v)) {
    case ValueKind::kNull: break;   // below
    case ValueKind::kInteger: return static_cast<double>(std::get<int64_t>(v));
    case ValueKind::kFloat: return std::get<double>(v);
    case ValueKind::kText: {
      double d;
      if (FamilyOf(dataType_) == TypeFamily::Temporal) {
        if (!ParseDateTime(dataType_, std::get<std::string>(v), d)) BadText(std::get<std::string>(v), "date and time");
        return d;
      }
      if (!ParseFloat(std::get<std::string>(v), d)) BadText(std::get<std::string>(v), "floating point value");
      return d;
    }
    case ValueKind::kCurrency: return std::get<rtl::Currency>(v).ToDouble();
  }
  return 0;
}

rtl::Currency TField::AsCurrency() const {
  const Value& v = AsValue();
  double d;
  if (KindOf(v) == ValueKind::kNull) return rtl::Currency();
  switch (FamilyOf(dataType_)) {
    case TypeFamily::Logical:
    case TypeFamily::Temporal:
    case TypeFamily::Binary: RefuseRead("a currency value");
    default: break;
  }
  switch (KindOf(v)) {
    case ValueKind::kInteger: {
      int64_t i = std::get<int64_t>(v);
      if (i > INT64_MAX / 10000 || i < INT64_MIN / 10000) BadRead("a currency value: it is beyond its range");
      return rtl::Currency::FromCount(i * 10000);
    }
    case ValueKind::kFloat: d = std::get<double>(v); break;
    case ValueKind::kText:
      if (!ParseFloat(std::get<std::string>(v), d)) BadText(std::get<std::string>(v), "currency value");
      break;
    case ValueKind::kCurrency: return std::get<rtl::Currency>(v);
    default: return rtl::Currency();
  }
  if (std::isnan(d)) BadRead("a currency value: it is not a number");
  if (!std::isfinite(d) || std::fabs(d) >= 922337203685477.5808) BadRead("a currency value: it is beyond its range");
  try {
    return rtl::Currency::FromDouble(d);
  } catch (const rtl::EInvalidOp&) {
    BadRead("a currency value: it is beyond its range");
  }
}

bool TField::AsBoolean() const {
  const Value& v = AsValue();
  switch (KindOf(v)) {
    case ValueKind::kNull: break;   // below
    case ValueKind::kInteger: return std::get<int64_t>(v) != 0;
    case ValueKind::kFloat: return std::get<double>(v) != 0;
    case ValueKind::kText: {
      const std::string t = rtl::Trim(std::get<std::string>(v));
      if (t.empty()) return false;
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
      if (c == 'T' || c == 'Y' || t == "1") return true;
      if (c == 'F' || c == 'N' || t == "0") return false;
      BadText(t, "boolean value");
    }
    case ValueKind::kCurrency: return std::get<rtl::Currency>(v).Count() != 0;
  }
  return false;
}

std::string TField::DisplayText() const { return AsString(); }

void TField::Store(Value value) {
  if (!dataSet_) throw EDatabaseError("Field " + fieldName_ + " belongs to no dataset");
  dataSet_->SetFieldValue(this, std::move(value));
}

// The base class stores what it is given.
void TField::SetAsString(const std::string& text) { Store(text); }
void TField::SetAsInteger(int32_t value) { Store(static_cast<int64_t>(value)); }
void TField::SetAsFloat(double value) { Store(value); }
void TField::SetAsCurrency(rtl::Currency value) { Store(value); }
void TField::SetAsBoolean(bool value) { Store(static_cast<int64_t>(value)); }

void TField::SetValue(const Value& value) {
  switch (KindOf(value)) {
    case ValueKind::kNull: Clear(); return;
    case ValueKind::kInteger: {
      int64_t i = std::get<int64_t>(value);
      if (i >= INT32_MIN && i <= INT32_MAX) SetAsInteger(static_cast<int32_t>(i));
      else if (FamilyOf(dataType_) == TypeFamily::Whole) CheckRange(i, INT32_MIN, INT32_MAX);
      else SetAsFloat(static_cast<double>(i));
      return;
    }
    case ValueKind::kFloat: SetAsFloat(std::get<double>(value)); return;
    case ValueKind::kText: SetAsString(std::get<std::string>(value)); return;
    case ValueKind::kCurrency: SetAsCurrency(std::get<rtl::Currency>(value)); return;
  }
}

void TField::Clear() { Store(std::monostate{}); }

void TField::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "FIELDNAME") SetFieldName(value.AsString(name));
  else if (key == "SIZE") SetSize(static_cast<int>(value.AsInteger(name)));
  else if (key == "DISPLAYFORMAT") SetDisplayFormat(value.AsString(name));
  else if (key == "EDITFORMAT") SetEditFormat(value.AsString(name));
  else if (key == "DISPLAYLABEL") SetDisplayLabel(value.AsString(name));
  else if (key == "DISPLAYWIDTH") SetDisplayWidth(static_cast<int>(value.AsInteger(name)));
  else if (key == "REQUIRED") SetRequired(value.AsBoolean(name));
  else if (key == "READONLY") SetReadOnly(value.AsBoolean(name));
  else if (key == "VISIBLE") SetVisible(value.AsBoolean(name));
  else if (key == "DATASET") pendingDataSet_ = value.AsIdent(name);
  else rtl::TComponent::SetProperty(name, value);
}

void TField::Loaded() {
  if (!pendingDataSet_.empty()) {
    SetDataSet(ResolveComponent<TDataSet>(pendingDataSet_, "DataSet"));
    pendingDataSet_.clear();
  }
}

void TField::SetParentComponent(rtl::TComponent* parent) {
  if (auto* dataSet = dynamic_cast<TDataSet*>(parent)) SetDataSet(dataSet);
}

void TField::Notification(rtl::TComponent* component, bool removed) {
  if (removed && component == dataSet_) {
    dataSet_ = nullptr;
    column_ = -1;
  }
}

// ---------------------------------------------------------------------------
// Texts

void TStringField::SetAsString(const std::string& text) {
  if (DataSet()) DataSet()->CheckEditing();
  if (Size() > 0 && CharCount(text) > static_cast<size_t>(Size())) {
    if (DataSet()) DataSet()->CommitBeforeError();
    throw rtl::ERangeError("'" + text + "' is too long for field '" + FieldName() + "', which holds at most " +
                           std::to_string(Size()) + " characters");
  }
  Store(text);
}
void TStringField::SetAsInteger(int32_t value) { SetAsString(std::to_string(value)); }
// The text of a fraction depends on the decimal separator of the moment, and
// a number read back from text is not the number written: refused.
void TStringField::SetAsFloat(double value) {
  if (DataSet()) DataSet()->CheckEditing();
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
    return SetAsString(FloatText(value));
  RefuseWrite(FloatText(value));
}
void TStringField::SetAsCurrency(rtl::Currency value) {
  if (DataSet()) DataSet()->CheckEditing();
  RefuseWrite(FloatText(value.ToDouble()));
}
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "True" : "False"); }

// ---------------------------------------------------------------------------
// Whole numbers

TIntegerField::TIntegerField(rtl::TComponent* owner, TFieldType type) : TField(owner, type, 0) {
  switch (type) {
    case TFieldType::ftSmallint: min_ = INT16_MIN; max_ = INT16_MAX; break;
    case TFieldType::ftWord: min_ = 0; max_ = UINT16_MAX; break;
    default: min_ = INT32_MIN; max_ = INT32_MAX; break;
  }
}

void TIntegerField::StoreInteger(int64_t value) {
  if (DataSet()) DataSet()->CheckEditing();
  CheckRange(value, min_, max_);
  Store(value);
}

void TIntegerField::SetAsInteger(int32_t value) { StoreInteger(value); }

void TIntegerField::SetAsString(const std::string& text) {
  if (rtl::Trim(text).empty()) return Clear();
  int64_t v;
  if (DataSet()) DataSet()->CheckEditing();
  if (!ParseInteger(text, v)) BadText(text, "integer value");
  StoreInteger(v);
}

void TIntegerField::SetAsFloat(double value) {
  if (DataSet()) DataSet()->CheckEditing();
  if (!std::isfinite(value) || std::fabs(value) > 9.0e18) {
    if (DataSet()) DataSet()->CommitBeforeError();
    throw rtl::ERangeError(FloatText(value) + " is not a valid value for field '" + FieldName() + "'");
  }
  if (value != std::trunc(value)) RefuseWrite(FloatText(value));
  StoreInteger(static_cast<int64_t>(value));
}

void TIntegerField::SetAsCurrency(rtl::Currency value) {
  if (DataSet()) DataSet()->CheckEditing();
  const int64_t c = value.Count();
  if (c % 10000 != 0) RefuseWrite(FloatText(value.ToDouble()));
  StoreInteger(c / 10000);
}

void TIntegerField::SetAsBoolean(bool value) { StoreInteger(value ? 1 : 0); }

std::string TIntegerField::DisplayText() const {
  if (IsNull()) return "";
  if (!DisplayFormat().empty()) return FormatFloat(DisplayFormat(), AsFloat());
  return AsString();
}

// ---------------------------------------------------------------------------
// Floating-point numbers

void TFloatField::SetAsFloat(double value) {
  if (DataSet()) DataSet()->CheckEditing();
  if (!std::isfinite(value)) {
    if (DataSet()) DataSet()->CommitBeforeError();
    throw rtl::ERangeError(FloatText(value) + " is not a valid value for field '" + FieldName() + "'");
  }
  Store(value);
}
void TFloatField::SetAsInteger(int32_t value) { SetAsFloat(value); }
void TFloatField::SetAsCurrency(rtl::Currency value) { SetAsFloat(value.ToDouble()); }
void TFloatField::SetAsBoolean(bool value) { SetAsFloat(value ? 1 : 0); }
void TFloatField::SetAsString(const std::string& text) {
  if (rtl::Trim(text).empty()) return Clear();
  double d;
  if (DataSet()) DataSet()->CheckEditing();
  if (!ParseFloat(text, d)) BadText(text, "floating point value");
  SetAsFloat(d);
}

std::string TFloatField::DisplayText() const {
  if (IsNull()) return "";
  if (!DisplayFormat().empty()) return FormatFloat(DisplayFormat(), AsFloat());
  return AsString();
}

void TCurrencyField::SetAsCurrency(rtl::Currency value) {
  if (DataSet()) DataSet()->CheckEditing();
  Store(value);
}

void TCurrencyField::SetAsFloat(double value) {
  if (DataSet()) DataSet()->CheckEditing();
  rtl::Currency c;
  bool ok = std::isfinite(value);
  if (ok) {
    try {
      c = rtl::Currency::FromDouble(value);
    } catch (const rtl::EInvalidOp&) {
      ok = false;
    }
  }
  if (!ok) {
    if (DataSet()) DataSet()->CommitBeforeError();
    throw rtl::ERangeError(FloatText(value) + " is not a valid value for field '" + FieldName() +
                           "': it is beyond the range of a currency value");
  }
  Store(c);
}

void TCurrencyField::SetAsInteger(int32_t value) { SetAsCurrency(rtl::Currency::FromCount(int64_t{value} * 10000)); }

void TCurrencyField::SetAsString(const std::string& text) {
  if (rtl::Trim(text).empty()) return Clear();
  double d;
  if (DataSet()) DataSet()->CheckEditing();
  if (!ParseFloat(text, d)) BadText(text, "currency value");
  SetAsFloat(d);
}

// ---------------------------------------------------------------------------
// Logical

void TBooleanField::SetAsBoolean(bool value) {
  if (DataSet()) DataSet()->CheckEditing();
  Store(static_cast<int64_t>(value ? 1 : 0));
}
// 0 and 1 are how logical values are stored; any other number would be
// turned into one of them.
void TBooleanField::SetAsInteger(int32_t value) {
  if (DataSet()) DataSet()->CheckEditing();
  if (value != 0 && value != 1) RefuseWrite(std::to_string(value));
  SetAsBoolean(value != 0);
}
void TBooleanField::SetAsFloat(double value) {
  if (DataSet()) DataSet()->CheckEditing();
  RefuseWrite(FloatText(value));
}
void TBooleanField::SetAsCurrency(rtl::Currency value) {
  if (DataSet()) DataSet()->CheckEditing();
  RefuseWrite(FloatText(value.ToDouble()));
}
void TBooleanField::SetAsString(const std::string& text) {
  const std::string t = rtl::Trim(text);
  if (t.empty()) return Clear();
  const std::string u = rtl::UpperCase(t);
  if (u == "TRUE" || u == "T" || u == "YES" || u == "Y" || u == "1") return SetAsBoolean(true);
  if (u == "FALSE" || u == "F" || u == "NO" || u == "N" || u == "0") return SetAsBoolean(false);
  if (DataSet()) DataSet()->CheckEditing();
  BadText(t, "boolean value");
}
std::string TBooleanField::DisplayText() const {
  if (IsNull()) return "";
  return AsBoolean() ? "True" : "False";
}

// ---------------------------------------------------------------------------
// Dates and times

void TDateTimeField::SetAsString(const std::string& text) {
  if (rtl::Trim(text).empty()) return Clear();
  if (DataSet()) DataSet()->CheckEditing();
  double serial;
  if (!ParseDateTime(DataType(), text, serial))
    BadText(text, DataType() == TFieldType::ftTime ? "time" : DataType() == TFieldType::ftDate ? "date" : "date and time");
  Store(DateTimeText(DataType(), serial));
}
void TDateTimeField::SetAsFloat(double value) {
  if (DataSet()) DataSet()->CheckEditing();
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6) {
    if (DataSet()) DataSet()->CommitBeforeError();
    throw rtl::ERangeError(FloatText(value) + " is not a valid date for field '" + FieldName() + "'");
  }
  // A date keeps no time of day.
  if (DataType() == TFieldType::ftDate && value != std::trunc(value))
    RefuseWrite(FloatText(value), "dates without a time of day");
  Store(DateTimeText(DataType(), value));
}
void TDateTimeField::SetAsInteger(int32_t value) { SetAsFloat(value); }
void TDateTimeField::SetAsCurrency(rtl::Currency value) {
  if (DataSet()) DataSet()->CheckEditing();
  RefuseWrite(FloatText(value.ToDouble()));
}
void TDateTimeField::SetAsBoolean(bool) {
  if (DataSet()) DataSet()->CommitBeforeError();
  throw rtl::EConvertError("A boolean cannot be written to " + Subject());
}

std::unique_ptr<TField> CreateField(TFieldType type) {
  rtl::TComponent* owner = nullptr;
  switch (type) {
    case TFieldType::ftSmallint: return std::make_unique<TSmallintField>(owner);
    case TFieldType::ftInteger: return std::make_unique<TIntegerField>(owner);
    case TFieldType::ftWord: return std::make_unique<TWordField>(owner);
    case TFieldType::ftAutoInc: return std::make_unique<TAutoIncField>(owner);
    case TFieldType::ftBoolean: return std::make_unique<TBooleanField>(owner);
    case TFieldType::ftFloat: return std::make_unique<TFloatField>(owner);
    case TFieldType::ftCurrency: return std::make_unique<TCurrencyField>(owner);
    case TFieldType::ftDate: return std::make_unique<TDateField>(owner);
    case TFieldType::ftTime: return std::make_unique<TTimeField>(owner);
    case TFieldType::ftDateTime: return std::make_unique<TDateTimeField>(owner);
    case TFieldType::ftMemo: return std::make_unique<TMemoField>(owner);
    case TFieldType::ftBlob: return std::make_unique<TBlobField>(owner);
    case TFieldType::ftString:
    case TFieldType::ftUnknown: break;
  }
  return std::make_unique<TStringField>(owner);
}

}  // namespace db
