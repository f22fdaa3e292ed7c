// Data sources and data links (see datasource.h).
#include "platform/db/datasource.h"

#include <algorithm>

#include "platform/db/dataset.h"
#include "platform/rtl/text.h"

namespace db {

TDataSource::TDataSource(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TDataSource::~TDataSource() {
  if (dataSet_) dataSet_->DetachDataSource(this);
  for (TDataLink* link : links_) link->source_ = nullptr;
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_) dataSet_->DetachDataSource(this);
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->AttachDataSource(this);
  for (size_t i = 0; i < links_.size(); ++i) links_[i]->ActiveChanged();
}

void TDataSource::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  for (size_t i = 0; i < links_.size(); ++i) links_[i]->ActiveChanged();
}

void TDataSource::AddLink(TDataLink* link) {
  if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
}

void TDataSource::RemoveLink(TDataLink* link) { links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end()); }

void TDataSource::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "DATASET") pendingDataSet_ = value.AsIdent(name);
  else if (key == "ENABLED") SetEnabled(value.AsBoolean(name));
  else if (key == "AUTOEDIT") autoEdit_ = value.AsBoolean(name);
  else rtl::TComponent::SetProperty(name, value);
}

void TDataSource::Loaded() {
  if (!pendingDataSet_.empty()) {
    SetDataSet(ResolveComponent<TDataSet>(pendingDataSet_, "DataSet"));
    pendingDataSet_.clear();
  }
}

void TDataSource::Notification(rtl::TComponent* component, bool removed) {
  // The dataset's own destructor has already let go of us; only forget it.
  if (removed && component == dataSet_) dataSet_ = nullptr;
}

TDataLink::~TDataLink() {
  if (source_) source_->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_) source_->RemoveLink(this);
  source_ = source;
  if (source_) source_->AddLink(this);
  ActiveChanged();
}

TDataSet* TDataLink::DataSet() const { return source_ ? source_->DataSet() : nullptr; }

bool TDataLink::Active() const {
  TDataSet* ds = DataSet();
  return source_ && source_->Enabled() && ds && ds->Active();
}

}  // namespace db
