// Field objects: one per column of an open dataset, reached by name, reading
// and writing the current record's value as the kind the caller asks for.
//
// A dataset without declared fields creates a field for every column when it
// opens, of the class that the column's kind gives, and frees them when it
// closes. Fields declared in a form description (persistent fields) belong to
// the form; they attach to their dataset (the dataset is their owner, or they
// are given it with SetDataSet), and when it opens each is bound to the
// column of its FieldName, which must exist and be of the same family of kinds
// (whole numbers, floating-point numbers, dates and times, texts). A dataset
// with persistent fields shows only those.
//
// Reading: NULL reads as 0, "" or false, and IsNull() says so. A value that
// cannot be read as the kind asked for raises rtl::EConvertError naming the
// table, the field, the record and the value; so does a currency read of a
// logical, date and time or binary field, which holds no amounts. Writing:
// the dataset must be in edit or insert mode (EDatabaseError "Dataset not in
// edit or insert mode"); the range checks of the field's class raise
// rtl::ERangeError naming field and value; a value that the column cannot
// hold without loss raises rtl::EConvertError naming table, field, record and
// declared type, and nothing is stored: a number with a fraction into a whole
// number or a date, a fractional or currency number into a text, a number
// other than 0 and 1 into a logical, a currency value into a date or time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/db/value.h"
#include "platform/rtl/component.h"
#include "platform/rtl/currency.h"

namespace db {

class TDataSet;

class TField : public rtl::TComponent {
 public:
  // A persistent field owned by a dataset attaches to it.
  explicit TField(rtl::TComponent* owner);
  ~TField() override;

  std::string ClassName() const override { return "TField"; }

  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  TFieldType DataType() const { return dataType_; }
  // Characters of a text field, else 0.
  int Size() const { return size_; }
  void SetSize(int size);
  TDataSet* DataSet() const { return dataSet_; }
  // Attaches a persistent field to a closed dataset (null detaches).
  void SetDataSet(TDataSet* dataSet);
  // The field's position among its dataset's fields, from 0; -1 when unbound.
  int Index() const;

  bool IsNull() const;
  // The value as the engine holds it.
  const Value& AsValue() const;
  std::string AsString() const;
  int32_t AsInteger() const;
  double AsFloat() const;
  rtl::Currency AsCurrency() const;
  bool AsBoolean() const;
  // What a data-aware label shows: the DisplayFormat applied to numbers,
  // "" for NULL.
  virtual std::string DisplayText() const;

  virtual void SetAsString(const std::string& text);
  virtual void SetAsInteger(int32_t value);
  virtual void SetAsFloat(double value);
  virtual void SetAsCurrency(rtl::Currency value);
  virtual void SetAsBoolean(bool value);
  // Writes a value of any alternative, converted as the Set... of its kind.
  void SetValue(const Value& value);
  void Clear();

  // Declared settings (form descriptions). DisplayFormat and EditFormat apply
  // to numeric fields: "#0.00", "0.000", "#,##0.00".
  const std::string& DisplayFormat() const { return displayFormat_; }
  void SetDisplayFormat(const std::string& f) { displayFormat_ = f; }
  const std::string& EditFormat() const { return editFormat_; }
  void SetEditFormat(const std::string& f) { editFormat_ = f; }
  const std::string& DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  void SetDisplayLabel(const std::string& l) { displayLabel_ = l; }
  bool Required() const { return required_; }
  void SetRequired(bool r) { required_ = r; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool r) { readOnly_ = r; }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  int DisplayWidth() const { return displayWidth_; }
  void SetDisplayWidth(int w) { displayWidth_ = w; }

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Loaded() override;
  void Notification(rtl::TComponent* component, bool removed) override;
  // Nested in a dataset in a form description, a field is one of its
  // persistent fields (as if given it with SetDataSet).
  void SetParentComponent(rtl::TComponent* parent) override;

  // Whether a persistent field was declared (not made by its dataset).
  bool Persistent() const { return persistent_; }

 protected:
  TField(rtl::TComponent* owner, TFieldType type, int size);

  // Stores a value already in the field's own representation.
  void Store(Value value);
  // "field X of table T, record K=1" for messages; Subject() says the same
  // as "field X of table T (record K=1)".
  std::string Where() const;
  std::string Subject() const;
  [[noreturn]] void BadRead(const char* kindAsked) const;
  [[noreturn]] void BadText(const std::string& text, const char* kind) const;
  // A value (as text) or a read of a kind that the column cannot hold
  // without loss: EConvertError naming the field, its table and record, and
  // the column's declared type and what it holds (by default, what the
  // field's kind holds).
  [[noreturn]] void RefuseWrite(const std::string& valueText, const char* holds = nullptr) const;
  [[noreturn]] void RefuseRead(const char* kindAsked) const;
  // Integer fields: the range that SetAs... accepts.
  void CheckRange(int64_t value, int64_t lo, int64_t hi) const;

 private:
  friend class TDataSet;
  TFieldType dataType_;
  int size_;
  std::string fieldName_;
  TDataSet* dataSet_ = nullptr;
  int column_ = -1;           // the engine column while the dataset is open
  bool persistent_ = false;
  std::string displayFormat_, editFormat_, displayLabel_;
  std::string pendingDataSet_;   // DataSet property from a description
  bool required_ = false, readOnly_ = false, visible_ = true;
  int displayWidth_ = 0;
};

class TStringField : public TField {
 public:
  explicit TStringField(rtl::TComponent* owner) : TField(owner, TFieldType::ftString, 20) {}
  std::string ClassName() const override { return "TStringField"; }
  void SetAsString(const std::string& text) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsBoolean(bool value) override;

 protected:
  TStringField(rtl::TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};

// Whole numbers: TIntegerField (32-bit), TSmallintField (16-bit), TWordField
// (unsigned 16-bit), TAutoIncField (32-bit, filled in by the engine).
class TIntegerField : public TField {
 public:
  explicit TIntegerField(rtl::TComponent* owner) : TIntegerField(owner, TFieldType::ftInteger) {}
  std::string ClassName() const override { return "TIntegerField"; }
  void SetAsString(const std::string& text) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsBoolean(bool value) override;
  std::string DisplayText() const override;
  int64_t MinValue() const { return min_; }
  int64_t MaxValue() const { return max_; }

 protected:
  TIntegerField(rtl::TComponent* owner, TFieldType type);
  void StoreInteger(int64_t value);

 private:
  int64_t min_, max_;
};
class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(rtl::TComponent* owner) : TIntegerField(owner, TFieldType::ftSmallint) {}
  std::string ClassName() const override { return "TSmallintField"; }
};
class TWordField : public TIntegerField {
 public:
  explicit TWordField(rtl::TComponent* owner) : TIntegerField(owner, TFieldType::ftWord) {}
  std::string ClassName() const override { return "TWordField"; }
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(rtl::TComponent* owner) : TIntegerField(owner, TFieldType::ftAutoInc) {}
  std::string ClassName() const override { return "TAutoIncField"; }
};

// Floating-point numbers; TCurrencyField holds currency values (stored by
// SQLite as REAL, read to four decimals).
class TFloatField : public TField {
 public:
  explicit TFloatField(rtl::TComponent* owner) : TField(owner, TFieldType::ftFloat, 0) {}
  std::string ClassName() const override { return "TFloatField"; }
  void SetAsString(const std::string& text) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsBoolean(bool value) override;
  std::string DisplayText() const override;

 protected:
  TFloatField(rtl::TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(rtl::TComponent* owner) : TFloatField(owner, TFieldType::ftCurrency) {}
  std::string ClassName() const override { return "TCurrencyField"; }
  void SetAsString(const std::string& text) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsCurrency(rtl::Currency value) override;
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(rtl::TComponent* owner) : TField(owner, TFieldType::ftBoolean, 0) {}
  std::string ClassName() const override { return "TBooleanField"; }
  void SetAsString(const std::string& text) override;   // True/False, T/F, 1/0, Yes/No
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsBoolean(bool value) override;
  std::string DisplayText() const override;
};

// Dates ('YYYY-MM-DD'), times ('HH:MM:SS') and both ('YYYY-MM-DD HH:MM:SS'),
// held as text. As a float they read as days since 1899-12-30 (the fraction
// is the time of day).
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(rtl::TComponent* owner) : TDateTimeField(owner, TFieldType::ftDateTime) {}
  std::string ClassName() const override { return "TDateTimeField"; }
  void SetAsString(const std::string& text) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsBoolean(bool value) override;

 protected:
  TDateTimeField(rtl::TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};
class TDateField : public TDateTimeField {
 public:
  explicit TDateField(rtl::TComponent* owner) : TDateTimeField(owner, TFieldType::ftDate) {}
  std::string ClassName() const override { return "TDateField"; }
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(rtl::TComponent* owner) : TDateTimeField(owner, TFieldType::ftTime) {}
  std::string ClassName() const override { return "TTimeField"; }
};

class TMemoField : public TStringField {
 public:
  explicit TMemoField(rtl::TComponent* owner) : TStringField(owner, TFieldType::ftMemo) {}
  std::string ClassName() const override { return "TMemoField"; }
};
class TBlobField : public TStringField {
 public:
  explicit TBlobField(rtl::TComponent* owner) : TStringField(owner, TFieldType::ftBlob) {}
  std::string ClassName() const override { return "TBlobField"; }
};

// A field object of the class for `type`, with no owner.
std::unique_ptr<TField> CreateField(TFieldType type);

// Number text of the platform for fields: the general format with 15
// significant digits ("12.5", "1E20"), and a DisplayFormat applied to a number.
std::string FloatText(double value);
std::string FormatFloat(const std::string& format, double value);

}  // namespace db
