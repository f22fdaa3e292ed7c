// TDBText: the data-aware label (see dbctrls.h).
#include "platform/ui/dbctrls/dbctrls.h"

#include "platform/db/dataset.h"
#include "platform/rtl/text.h"

namespace ui {

namespace {
// The caption that makes a label show `text` literally: a label takes "&"
// for an accelerator mark and "&&" for the character itself.
std::string Literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}
}  // namespace

// Every notice of the dataset comes down to showing the field anew; which
// field that is gets looked up by name each time, since a dataset's fields
// are made when it opens and freed when it closes.
class TDBText::FieldLink : public db::TDataLink {
 public:
  explicit FieldLink(TDBText* owner) : owner_(owner) {}

 protected:
  void ActiveChanged() override { owner_->DataChange(); }
  void DataSetScrolled() override { owner_->DataChange(); }
  void DataSetChanged() override { owner_->DataChange(); }
  void RecordChanged(db::TField* field) override {
    if (!field || field == owner_->Field()) owner_->DataChange();
  }

 private:
  TDBText* owner_;
};

TDBText::TDBText(rtl::TComponent* owner) : TLabel(owner), link_(std::make_unique<FieldLink>(this)) {
  // A field's text has no natural size: the label keeps the one designed.
  SetAutoSize(false);
}

// The link leaves its data source with the unique_ptr, before the label goes.
TDBText::~TDBText() = default;

db::TDataSource* TDBText::DataSource() const { return link_->DataSource(); }

void TDBText::SetDataSource(db::TDataSource* source) {
  link_->SetDataSource(source);  // tells ActiveChanged, which shows the field
}

void TDBText::SetDataField(const std::string& name) {
  if (name == dataField_) return;
  dataField_ = name;
  DataChange();
}

db::TField* TDBText::Field() const {
  if (dataField_.empty() || !link_->Active()) return nullptr;
  return link_->DataSet()->FindField(dataField_);
}

void TDBText::DataChange() {
  shownSource_ = link_->DataSource();
  shownDataSet_ = link_->DataSet();
  const db::TField* field = Field();
  fieldText_ = field ? field->DisplayText() : std::string();
  SetCaption(Literal(fieldText_));
}

void TDBText::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "DATASOURCE") pendingDataSource_ = value.AsIdent(name);
  else if (key == "DATAFIELD") SetDataField(value.AsString(name));
  else TLabel::SetProperty(name, value);
}

void TDBText::Loaded() {
  if (!pendingDataSource_.empty()) {
    SetDataSource(ResolveComponent<db::TDataSource>(pendingDataSource_, "DataSource"));
    pendingDataSource_.clear();
  }
  TLabel::Loaded();
}

void TDBText::Notification(rtl::TComponent* component, bool removed) {
  // The data source or dataset shown, destroyed on its own, has already let
  // the link go (or lost its dataset): show that there is nothing to show.
  // Only the pointers are compared: what they pointed at is half gone.
  if (removed && (component == shownSource_ || component == shownDataSet_)) DataChange();
  TLabel::Notification(component, removed);
}

void RegisterDataControlClasses() { rtl::RegisterClassOf<TDBText>("TDBText"); }

}  // namespace ui
