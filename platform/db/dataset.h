// Datasets: the class-library view of a table or query result, a current
// record at a time. TDataSet holds everything that does not depend on where
// the rows come from: the state machine, navigation, the record buffer,
// fields, events and data links. It reaches rows through an engine cursor
// (engine.h); TTable and TQuery say which cursor to open.
//
// The state machine (asserted in dataset.cpp):
//
//                 Open                 Edit (takes the record lock)
//   dsInactive ---------> dsBrowse ---------------------------> dsEdit
//       ^                  |  ^  ^                                 |
//       |     Close        |  |  |  Post (writes, then AfterPost)  |
//       +------------------+  |  +---------------------------------+
//                             |     Cancel (drops the changes, unlocks)
//                             |
//                             |  Insert / Append        Post / Cancel
//                             +-----------------> dsInsert ------+
//                             ^                                  |
//                             +----------------------------------+
//
// Close from dsEdit or dsInsert cancels first. Every move of the cursor
// (First, Next, Prior, Last, Locate, FindKey) and every change of a master
// first brings an editing dataset back to browse: Post when a field was
// changed, Cancel when not.
//
// Errors: every public operation throws EDatabaseError (or a conversion or
// range error) and leaves the dataset in a defined state: a failed Open
// leaves it closed, a failed Post leaves it in edit or insert mode with the
// values not posted, a failed Edit leaves it in browse mode. Before an error
// leaves the layer, the connection commits the posts that were pending.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/field.h"
#include "platform/db/value.h"
#include "platform/rtl/component.h"

namespace db {

class TDataSource;
class TDataSet;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
using CursorHandle = void*;   // opaque; what SaveChanges takes; null while closed

class TDataSet : public rtl::TComponent {
 public:
  explicit TDataSet(rtl::TComponent* owner);
  ~TDataSet() override;

  std::string ClassName() const override { return "TDataSet"; }

  // Opens on the first record (Open on an open dataset does nothing).
  void Open();
  // Cancels an edit or insert, commits the connection's posts and closes.
  void Close();
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool active);
  TDataSetState State() const { return state_; }

  void First();
  void Next();
  void Prior();
  void Last();
  // Eof: a Next found no further record (or there is none); Bof likewise.
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  bool IsEmpty() const;
  // The current record's number in the visiting order, from 1; 0 with none.
  int RecNo() const;
  // The exact count (within a master-detail restriction, of it).
  int RecordCount();

  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  // A field was written since Edit or Insert.
  bool Modified() const { return modified_; }
  // Posts when modified, cancels when not (what every move does first).
  void CheckBrowseMode();

  TField& FieldByName(std::string_view name);
  TField* FindField(std::string_view name);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int index);

  CursorHandle Handle() const { return cursor_.get(); }
  // Moves to the first record, in the visiting order, whose field equals
  // `value`; returns false and keeps the current record when there is none.
  bool Locate(const std::string& keyField, const Value& value);

  // A description for messages: "table Estproma", "query Query1".
  virtual std::string Describe() const;
  // The current record for messages: "record Filial=1, Cod_Reduz=42" (by the
  // primary key, as stored), "record 7" (by position, where there is no
  // key), "new record" while inserting; "" without a current record.
  std::string DescribeRecord() const;
  // The declared type of a column for messages ("BOOLEAN"), or the kind's
  // name where the engine declares none.
  std::string DeclaredType(int column) const;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeEdit, AfterEdit, BeforeInsert, AfterInsert;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord;

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;
  void Loaded() override;

  // For fields and data sources.
  const Value& FieldValue(int column) const;
  // Throws EDatabaseError "Dataset not in edit or insert mode" unless it is.
  void CheckEditing() const;
  // Commits the connection's pending posts before an error leaves the layer
  // (a failure of that commit is raised by the next call).
  void CommitBeforeError() noexcept;
  void SetFieldValue(TField* field, Value value);
  void AttachField(TField* field);
  void DetachField(TField* field);
  void AttachDataSource(TDataSource* source);
  void DetachDataSource(TDataSource* source);

 protected:
  // The subclass's cursor on its table or query, on a connection it obtains.
  virtual std::unique_ptr<engine::Cursor> OpenCursor(std::shared_ptr<engine::Connection>& connection) = 0;
  // Called after the cursor opened, before the first record is read
  // (TTable applies its master's restriction here).
  virtual void CursorOpened() {}
  virtual void CursorClosing() {}
  // Whether Edit/Insert/Delete may run; throws EDatabaseError when not.
  virtual void CheckWritable();
  // Fills a new record before OnNewRecord (TTable: the master's link values).
  virtual void InitNewRecord() {}

  engine::Cursor* cursor() const { return cursor_.get(); }
  // Throws unless open; raises a pending commit failure; lets the connection
  // commit when its posts are due.
  void CheckActiveForMove();
  // After the subclass moved the cursor itself (a seek, a new restriction).
  void SetEdges(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  // Lets the links and AfterScroll know that the current record changed.
  void Scrolled();
  // Sends CheckBrowseMode to the detail links, then posts or cancels this one.
  void PrepareMove();
  // Runs `body`; when it throws, commits the connection's pending posts first
  // (so that what was posted before the error is kept) and rethrows.
  template <class F>
  auto Guarded(F&& body) -> decltype(body());
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(this);
  }
  // For events in form descriptions: resolved in Loaded.
  void BindEventProperty(const std::string& name, const rtl::PropValue& value);

 private:
  friend class TDataSource;
  friend class TField;
  enum class Link { Active, Scrolled, Changed, CheckBrowse, UpdateData };
  void NotifyLinks(Link what, TField* field = nullptr);
  void NotifyRecordChanged(TField* field);
  void SetState(TDataSetState next);
  void BuildFields();
  void BindPersistentFields();
  void ReleaseFields();
  void CloseCursor() noexcept;
  void StartInsert();
  void ClearBuffer();

  TDataSetState state_ = TDataSetState::dsInactive;
  bool eof_ = true, bof_ = true;
  bool modified_ = false;
  bool inEvent_ = false;
  std::shared_ptr<engine::Connection> connection_;
  std::unique_ptr<engine::Cursor> cursor_;
  std::unique_ptr<engine::CursorRegistration> handle_;
  std::vector<TField*> fields_;                 // what the dataset shows, in order
  std::vector<std::unique_ptr<TField>> ownedFields_;   // made at Open
  std::vector<TField*> persistent_;             // declared, in declaration order
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  std::unordered_map<std::string, TField*, NameHash, NameEq> byName_;
  // The last name looked up, exactly as given: passes ask for the same few
  // fields at every record.
  std::string lastName_;
  TField* lastField_ = nullptr;
  // The record buffer of an edit or insert: values by column, the columns
  // written, in order, and a flag per column.
  std::vector<Value> buffer_;
  std::vector<int> changed_;
  std::vector<char> isChanged_;
  uint64_t editPass_ = 0;   // the pass the edit began in (pass.h), 0 for none
  std::vector<TDataSource*> sources_;
  std::vector<std::pair<std::string, std::string>> pendingEvents_;   // property, handler
  bool pendingActive_ = false;
};

template <class F>
auto TDataSet::Guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    CommitBeforeError();
    throw;
  }
}

class TDBDataSet : public TDataSet {
 public:
  explicit TDBDataSet(rtl::TComponent* owner) : TDataSet(owner) {}
  std::string ClassName() const override { return "TDBDataSet"; }
  // The alias, compared without regard to case.
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 protected:
  // The alias's shared connection (made on first use).
  std::shared_ptr<engine::Connection> DatabaseConnection();

 private:
  std::string databaseName_;
};

}  // namespace db
