// The data-aware controls: controls that show a field of the current record
// of a dataset and follow the dataset's moves through a data source.
//
// TDBText is a label whose text is the DisplayText of one field (DataField)
// of the dataset behind its DataSource. It listens through a db::TDataLink:
// it shows the field anew when the dataset opens, moves to another record,
// changes state, or has that field written; it is empty while the dataset is
// closed, while no data source or dataset is set, while the dataset has no
// current record, and while it has no field of that name (a label never
// raises from a notification: the dataset's other listeners must still hear
// of the move, and the code that reads the field reports a missing one).
// The text is shown as it is: an '&' in it is no accelerator mark.
//
// Like any control it only asks to be redrawn: a window system repaints it
// when the program next waits for input, not in the middle of a handler.
#pragma once

#include <memory>
#include <string>

#include "platform/db/datasource.h"
#include "platform/db/field.h"
#include "platform/ui/stdctrls.h"

namespace ui {

class TDBText : public TLabel {
 public:
  explicit TDBText(rtl::TComponent* owner);
  ~TDBText() override;
  std::string ClassName() const override { return "TDBText"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(DataLabel{*this, fieldText_}); }

  db::TDataSource* DataSource() const;
  void SetDataSource(db::TDataSource* source);
  // The field's name, compared without regard to case.
  const std::string& DataField() const { return dataField_; }
  void SetDataField(const std::string& name);
  // The field shown: the dataset's field of that name while the data source
  // is enabled and its dataset open; else null.
  db::TField* Field() const;
  // What the label shows: the field's display text as the label last heard
  // of it, or empty (see the class comment). Backends draw this, as it is;
  // Caption holds the same text with each '&' doubled.
  const std::string& FieldText() const { return fieldText_; }

  // Form descriptions: DataSource (an identifier, resolved once the whole
  // description is read) and DataField, besides a label's properties.
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Loaded() override;
  void Notification(rtl::TComponent* component, bool removed) override;

 private:
  class FieldLink;
  friend class FieldLink;
  // Shows the field's current display text (or nothing).
  void DataChange();

  std::unique_ptr<FieldLink> link_;
  std::string dataField_;
  std::string fieldText_;
  std::string pendingDataSource_;
  // What DataChange last looked at, to know which removals concern us.
  const void* shownSource_ = nullptr;
  const void* shownDataSet_ = nullptr;
};

// Registers TDBText with the class registry, for form descriptions.
void RegisterDataControlClasses();

}  // namespace ui
