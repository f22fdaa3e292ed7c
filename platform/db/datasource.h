// Data sources and data links: how data-aware controls and detail tables
// follow a dataset. A TDataSource names a dataset; a TDataLink attaches to a
// data source and hears of the dataset's opening and closing, its moves, its
// state changes and its field changes, and is asked to post or cancel before
// the dataset moves (CheckBrowseMode: a detail table posts its pending edit).
#pragma once

#include <vector>

#include "platform/rtl/component.h"

namespace db {

class TDataSet;
class TDataLink;
class TField;

class TDataSource : public rtl::TComponent {
 public:
  explicit TDataSource(rtl::TComponent* owner);
  ~TDataSource() override;
  std::string ClassName() const override { return "TDataSource"; }

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  // Whether data-aware controls may put the dataset into edit mode.
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool autoEdit) { autoEdit_ = autoEdit; }

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Loaded() override;
  void Notification(rtl::TComponent* component, bool removed) override;

 private:
  friend class TDataLink;
  friend class TDataSet;
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link);
  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  bool autoEdit_ = true;
  std::string pendingDataSet_;
  std::vector<TDataLink*> links_;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  void SetDataSource(TDataSource* source);
  TDataSource* DataSource() const { return source_; }
  TDataSet* DataSet() const;
  // The data source is enabled and its dataset open.
  bool Active() const;

 protected:
  virtual void ActiveChanged() {}               // dataset opened or closed
  virtual void DataSetScrolled() {}             // current record moved
  virtual void DataSetChanged() {}              // anything else changed (state, refresh)
  virtual void RecordChanged(TField* field) { (void)field; }   // a field of the current record written
  virtual void CheckBrowseMode() {}             // the dataset is about to move: post or cancel now
  virtual void UpdateData() {}                  // the dataset is about to post: write pending input

 private:
  friend class TDataSource;
  friend class TDataSet;
  TDataSource* source_ = nullptr;
};

}  // namespace db
