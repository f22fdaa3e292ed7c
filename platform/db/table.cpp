// TTable: opening a table by name and index, FindKey, and following a master
// dataset (see table.h).
#include "platform/db/table.h"

#include <utility>

#include "platform/db/datasource.h"
#include "platform/db/errors.h"
#include "platform/rtl/text.h"

namespace db {
namespace {

std::vector<std::string> SplitFields(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string name = rtl::Trim(cur);
    if (!name.empty()) out.push_back(std::move(name));
    cur.clear();
  };
  for (char c : list) {
    if (c == ';') flush();
    else cur += c;
  }
  flush();
  return out;
}

}  // namespace

class TTable::MasterLink : public TDataLink {
 public:
  explicit MasterLink(TTable* table) : table_(table) {}

 protected:
  void ActiveChanged() override { table_->MasterChanged(); }
  void DataSetScrolled() override { table_->MasterChanged(); }
  void DataSetChanged() override { table_->MasterChanged(); }
  void RecordChanged(TField* field) override { table_->MasterFieldChanged(field); }
  void CheckBrowseMode() override {
    if (table_->Active()) table_->CheckBrowseMode();
  }

 private:
  TTable* table_;
};

TTable::TTable(rtl::TComponent* owner) : TDBDataSet(owner), masterLink_(std::make_unique<MasterLink>(this)) {}

TTable::~TTable() = default;

void TTable::CheckInactive(const char* what) const {
  if (Active())
    throw EDatabaseError(Name() + ": Cannot change " + what + " of an open table; close it first");
}

void TTable::SetTableName(const std::string& name) {
  if (name == tableName_) return;
  CheckInactive("TableName");
  tableName_ = name;
}

void TTable::SetIndexFieldNames(const std::string& names) {
  if (names == indexFieldNames_) return;
  CheckInactive("IndexFieldNames");
  indexFieldNames_ = names;
}

void TTable::SetExclusive(bool exclusive) {
  if (exclusive == exclusive_) return;
  CheckInactive("Exclusive");
  exclusive_ = exclusive;
}

void TTable::SetReadOnly(bool readOnly) {
  if (readOnly == readOnly_) return;
  CheckInactive("ReadOnly");
  readOnly_ = readOnly;
}

void TTable::SetMasterSource(TDataSource* source) {
  if (source == masterSource_) return;
  masterSource_ = source;
  masterLink_->SetDataSource(source);
}

void TTable::SetMasterFields(const std::string& names) {
  masterFields_ = names;
  masterFieldList_ = SplitFields(names);
  restricted_ = false;
  if (Active()) MasterChanged();
}

// Open, the table as the database spells it ("PrecoCli" for "PRECOCLI.DB").
std::string TTable::Describe() const {
  if (cursor()) return "table " + cursor()->Name();
  return "table " + (tableName_.empty() ? Name() : tableName_);
}

std::unique_ptr<engine::Cursor> TTable::OpenCursor(std::shared_ptr<engine::Connection>& connection) {
  if (tableName_.empty()) throw EDatabaseError(Name() + ": no TableName is set");
  connection = DatabaseConnection();
  return connection->OpenTable(tableName_, SplitFields(indexFieldNames_), exclusive_);
}

bool TTable::MasterValues(std::vector<Value>& values) const {
  TDataSet* master = masterLink_->DataSet();
  if (!master || !master->Active()) return false;
  if (master->State() != TDataSetState::dsInsert && master->IsEmpty()) return false;
  values.clear();
  for (const std::string& f : masterFieldList_) values.push_back(master->FieldByName(f).AsValue());
  return true;
}

void TTable::CursorOpened() {
  restricted_ = false;
  if (masterFieldList_.empty() || !masterLink_->Active()) return;
  if (masterFieldList_.size() > cursor()->OrderFields().size())
    throw EDatabaseError(Name() + ": MasterFields names " + std::to_string(masterFieldList_.size()) +
                         " fields, but the order of " + Describe() + " has only " +
                         std::to_string(cursor()->OrderFields().size()) + " (set IndexFieldNames)");
  std::vector<Value> values;
  const bool any = MasterValues(values);
  cursor()->SetRange(values, !any);
  restricted_ = true;
  restrictedToNone_ = !any;
  rangeValues_ = std::move(values);
}

void TTable::MasterChanged() {
  if (!Active() || masterFieldList_.empty()) return;
  if (!masterLink_->Active()) {
    if (!restricted_) return;
    // The master closed: show every row again.
    CheckBrowseMode();
    restricted_ = false;
    cursor()->SetRange({}, false);
  } else {
    std::vector<Value> values;
    const bool any = MasterValues(values);
    if (restricted_ && restrictedToNone_ == !any && (!any || values == rangeValues_)) return;
    if (masterFieldList_.size() > cursor()->OrderFields().size())
      throw EDatabaseError(Name() + ": MasterFields names more fields than the order of " + Describe() + " has");
    CheckBrowseMode();
    cursor()->SetRange(values, !any);
    restricted_ = true;
    restrictedToNone_ = !any;
    rangeValues_ = std::move(values);
  }
  const bool any = cursor()->First();
  SetEdges(true, !any);
  Scrolled();
}

void TTable::MasterFieldChanged(TField* field) {
  for (const std::string& f : masterFieldList_)
    if (rtl::UpperCase(f) == rtl::UpperCase(field->FieldName())) return MasterChanged();
}

void TTable::InitNewRecord() {
  if (masterFieldList_.empty() || !masterLink_->Active()) return;
  std::vector<Value> values;
  if (!MasterValues(values)) return;
  const auto& order = cursor()->OrderFields();
  for (size_t i = 0; i < values.size() && i < order.size(); ++i)
    FieldByName(cursor()->Fields()[order[i]].name).SetValue(values[i]);
}

void TTable::CheckWritable() {
  if (readOnly_) throw EDatabaseError(Name() + ": Cannot modify a read-only dataset");
  TDBDataSet::CheckWritable();
}

bool TTable::FindKey(const std::vector<Value>& values) {
  return Guarded([&] {
    CheckActiveForMove();
    PrepareMove();
    if (!cursor()->FindKey(values)) return false;
    SetEdges(false, false);
    Scrolled();
    return true;
  });
}

void TTable::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "TABLENAME") SetTableName(value.AsString(name));
  else if (key == "INDEXFIELDNAMES") SetIndexFieldNames(value.AsString(name));
  else if (key == "MASTERSOURCE") pendingMasterSource_ = value.AsIdent(name);
  else if (key == "MASTERFIELDS") SetMasterFields(value.AsString(name));
  else if (key == "EXCLUSIVE") SetExclusive(value.AsBoolean(name));
  else if (key == "READONLY") SetReadOnly(value.AsBoolean(name));
  else TDBDataSet::SetProperty(name, value);
}

void TTable::Loaded() {
  if (!pendingMasterSource_.empty()) {
    SetMasterSource(ResolveComponent<TDataSource>(pendingMasterSource_, "MasterSource"));
    pendingMasterSource_.clear();
  }
  TDBDataSet::Loaded();
}

void TTable::Notification(rtl::TComponent* component, bool removed) {
  // A data source being destroyed has already let our link go.
  if (removed && component == masterSource_) masterSource_ = nullptr;
  TDBDataSet::Notification(component, removed);
}

}  // namespace db
