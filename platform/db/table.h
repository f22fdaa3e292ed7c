// TTable: a dataset on one table of a database alias, in primary-key order or
// in the order of the index named by IndexFieldNames, optionally following a
// master dataset through a data source (MasterSource / MasterFields).
//
// Master-detail: while the master is open, the table shows only the rows
// whose leading index fields equal the master's MasterFields, in the order
// given. Whenever the master's current record changes (open, moves, a change
// of a link field) the restriction is applied anew, and when the link values
// differ from the previous ones the table is put on the first of those rows
// (no current row when there is none). Before the master moves, an edit of
// the table is posted, or cancelled when nothing was changed. When the master
// closes the restriction is dropped. A record inserted into the table takes
// the master's link values before OnNewRecord.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/db/dataset.h"

namespace db {

class TDataSource;

class TTable : public TDBDataSet {
 public:
  explicit TTable(rtl::TComponent* owner);
  ~TTable() override;
  std::string ClassName() const override { return "TTable"; }

  // Any case, with or without ".DB"; may be changed only while closed.
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  // Fields separated by ';': "Filial;Cod_Reduz". Empty: the primary key.
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& names);
  TDataSource* MasterSource() const { return masterSource_; }
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return masterFields_; }
  void SetMasterFields(const std::string& names);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);

  // Moves to the first record whose leading index fields equal `values`;
  // false (and no move) when there is none.
  bool FindKey(const std::vector<Value>& values);

  std::string Describe() const override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Loaded() override;
  void Notification(rtl::TComponent* component, bool removed) override;

 protected:
  std::unique_ptr<engine::Cursor> OpenCursor(std::shared_ptr<engine::Connection>& connection) override;
  void CursorOpened() override;
  void CheckWritable() override;
  void InitNewRecord() override;

 private:
  class MasterLink;
  friend class MasterLink;
  void MasterChanged();
  void MasterFieldChanged(TField* field);
  // The master's link values now; false when the master has no current row.
  bool MasterValues(std::vector<Value>& values) const;
  void CheckInactive(const char* what) const;

  std::string tableName_, indexFieldNames_, masterFields_;
  TDataSource* masterSource_ = nullptr;
  bool exclusive_ = false, readOnly_ = false;
  std::unique_ptr<MasterLink> masterLink_;
  std::vector<std::string> masterFieldList_;
  // The restriction in force: none, or the values it was made with.
  bool restricted_ = false;
  bool restrictedToNone_ = false;
  std::vector<Value> rangeValues_;
  std::string pendingMasterSource_;
};

}  // namespace db
