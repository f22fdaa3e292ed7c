// The dataset state machine, navigation, record buffer, fields, events and
// links, written once above the engine cursor (see dataset.h).
#include "platform/db/dataset.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <exception>

#include "platform/db/datasource.h"
#include "platform/db/errors.h"
#include "platform/db/internal.h"
#include "platform/db/pass.h"
#include "platform/db/session.h"
#include "platform/rtl/fnv.h"
#include "platform/rtl/text.h"

namespace db {
namespace {

const Value kNull{};

bool Editing(TDataSetState s) { return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert; }

// The moves of the state machine drawn in dataset.h.
[[maybe_unused]] bool Allowed(TDataSetState from, TDataSetState to) {
  using S = TDataSetState;
  if (from == to) return true;
  switch (from) {
    case S::dsInactive: return to == S::dsBrowse;
    case S::dsBrowse: return to == S::dsEdit || to == S::dsInsert || to == S::dsInactive;
    case S::dsEdit:
    case S::dsInsert: return to == S::dsBrowse;
  }
  return false;
}

// The events a form description may bind, by property name.
struct EventProperty {
  const char* name;
  TDataSetNotifyEvent TDataSet::*member;
};
constexpr EventProperty kEvents[] = {
    {"BEFOREOPEN", &TDataSet::BeforeOpen},     {"AFTEROPEN", &TDataSet::AfterOpen},
    {"BEFORECLOSE", &TDataSet::BeforeClose},   {"AFTERCLOSE", &TDataSet::AfterClose},
    {"BEFOREEDIT", &TDataSet::BeforeEdit},     {"AFTEREDIT", &TDataSet::AfterEdit},
    {"BEFOREINSERT", &TDataSet::BeforeInsert}, {"AFTERINSERT", &TDataSet::AfterInsert},
    {"BEFOREPOST", &TDataSet::BeforePost},     {"AFTERPOST", &TDataSet::AfterPost},
    {"BEFORECANCEL", &TDataSet::BeforeCancel}, {"AFTERCANCEL", &TDataSet::AfterCancel},
    {"BEFOREDELETE", &TDataSet::BeforeDelete}, {"AFTERDELETE", &TDataSet::AfterDelete},
    {"BEFORESCROLL", &TDataSet::BeforeScroll}, {"AFTERSCROLL", &TDataSet::AfterScroll},
    {"ONNEWRECORD", &TDataSet::OnNewRecord},
};

}  // namespace

size_t TDataSet::NameHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(rtl::Fnv1aNoCase(s));
}

bool TDataSet::NameEq::operator()(std::string_view a, std::string_view b) const noexcept {
  return rtl::SameText(a, b);
}

TDataSet::TDataSet(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TDataSet::~TDataSet() {
  // Closed without events: their handlers may belong to objects already gone.
  if (cursor_) {
    if (state_ == TDataSetState::dsEdit) {
      try {
        cursor_->Unlock();
      } catch (...) {
      }
    }
    if (connection_) connection_->SaveChanges();
    CloseCursor();
    detail::DataSetClosed(this);
  }
  state_ = TDataSetState::dsInactive;   // whatever it was: the object ends
  ReleaseFields();
  for (TDataSource* s : sources_) s->dataSet_ = nullptr;
  for (TField* f : persistent_) {
    f->dataSet_ = nullptr;
    f->column_ = -1;
  }
}

void TDataSet::CommitBeforeError() noexcept {
  // What was posted before the error is kept; a commit that fails now is
  // raised by the next call (the error in hand goes first).
  if (connection_) connection_->SaveChanges();
}

std::string TDataSet::Describe() const { return Name().empty() ? "dataset" : "dataset " + Name(); }

std::string TDataSet::DescribeRecord() const {
  if (state_ == TDataSetState::dsInsert) return "new record";
  if (!cursor_ || !cursor_->HasRow()) return "";
  // Without a primary key the engine names the row by its position.
  if (cursor_->KeyFields().empty()) return cursor_->DescribeKey();
  return "record " + cursor_->DescribeKey();
}

std::string TDataSet::DeclaredType(int column) const {
  if (!cursor_ || column < 0 || column >= static_cast<int>(cursor_->Fields().size())) return "";
  const std::string declared = cursor_->DeclaredType(column);
  return declared.empty() ? FieldTypeName(cursor_->Fields()[static_cast<size_t>(column)].type) : declared;
}

void TDataSet::SetState(TDataSetState next) {
  assert(Allowed(state_, next));
  state_ = next;
}

void TDataSet::CheckEditing() const {
  if (!Editing(state_)) throw EDatabaseError("Dataset not in edit or insert mode");
}

// ---------------------------------------------------------------------------
// Opening and closing

void TDataSet::Open() {
  if (Active()) return;
  Guarded([&] {
    Fire(BeforeOpen);
    std::unique_ptr<engine::Cursor> cursor = OpenCursor(connection_);
    assert(cursor && connection_);
    cursor_ = std::move(cursor);
    handle_ = std::make_unique<engine::CursorRegistration>(cursor_.get());
    try {
      BuildFields();
      SetState(TDataSetState::dsBrowse);
      CursorOpened();
      const bool any = cursor_->First();
      bof_ = true;
      eof_ = !any;
    } catch (...) {
      ReleaseFields();
      CloseCursor();
      SetState(TDataSetState::dsInactive);
      eof_ = bof_ = true;
      throw;
    }
    detail::DataSetOpened(this);
    if (DatasetPass* pass = DatasetPass::For(connection_.get())) pass->RowVisited(*cursor_, true);
    Fire(AfterOpen);
    NotifyLinks(Link::Active);
    Fire(AfterScroll);
  });
}

void TDataSet::Close() {
  if (!Active()) return;
  Fire(BeforeClose);
  if (state_ == TDataSetState::dsEdit) {
    try {
      cursor_->Unlock();
    } catch (...) {
    }
  }
  ClearBuffer();
  SetState(TDataSetState::dsBrowse);
  CursorClosing();
  std::exception_ptr failed;
  try {
    connection_->CheckFailure();
    connection_->Commit();
  } catch (...) {
    failed = std::current_exception();
  }
  CloseCursor();
  ReleaseFields();
  SetState(TDataSetState::dsInactive);
  eof_ = bof_ = true;
  modified_ = false;
  detail::DataSetClosed(this);
  NotifyLinks(Link::Active);
  Fire(AfterClose);
  if (failed) std::rethrow_exception(failed);
}

void TDataSet::SetActive(bool active) {
  if (active) Open();
  else Close();
}

void TDataSet::CloseCursor() noexcept {
  handle_.reset();
  cursor_.reset();
}

void TDataSet::BuildFields() {
  const auto& defs = cursor_->Fields();
  fields_.clear();
  byName_.clear();
  lastField_ = nullptr;
  ownedFields_.clear();
  if (persistent_.empty()) {
    for (size_t i = 0; i < defs.size(); ++i) {
      std::unique_ptr<TField> f = CreateField(defs[i].type);
      f->fieldName_ = defs[i].name;
      f->size_ = defs[i].size;
      f->required_ = defs[i].required;
      f->dataSet_ = this;
      f->column_ = static_cast<int>(i);
      fields_.push_back(f.get());
      ownedFields_.push_back(std::move(f));
    }
  } else {
    BindPersistentFields();
  }
  for (TField* f : fields_) byName_.emplace(f->fieldName_, f);
  buffer_.assign(defs.size(), Value{});
  isChanged_.assign(defs.size(), 0);
  changed_.clear();
  changed_.reserve(defs.size());
}

void TDataSet::BindPersistentFields() {
  const auto& defs = cursor_->Fields();
  NameEq eq;
  for (TField* f : persistent_) {
    int column = -1;
    for (size_t i = 0; i < defs.size() && column < 0; ++i)
      if (eq(defs[i].name, f->fieldName_)) column = static_cast<int>(i);
    if (column < 0) throw EDatabaseError(Name() + ": Field '" + f->fieldName_ + "' not found in " + Describe());
    const TFieldType stored = defs[column].type;
    if (FamilyOf(stored) != FamilyOf(f->dataType_) && f->dataType_ != TFieldType::ftUnknown)
      throw EDatabaseError(Name() + ": Type mismatch for field '" + f->fieldName_ + "' of " + Describe() +
                           ", expecting: " + FieldTypeName(f->dataType_) + " actual: " + FieldTypeName(stored));
    f->column_ = column;
    fields_.push_back(f);
  }
}

void TDataSet::ReleaseFields() {
  for (TField* f : persistent_) f->column_ = -1;
  fields_.clear();
  byName_.clear();
  lastField_ = nullptr;
  ownedFields_.clear();
}

void TDataSet::AttachField(TField* field) {
  if (Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on an open dataset");
  if (std::find(persistent_.begin(), persistent_.end(), field) == persistent_.end()) persistent_.push_back(field);
}

void TDataSet::DetachField(TField* field) {
  persistent_.erase(std::remove(persistent_.begin(), persistent_.end(), field), persistent_.end());
  auto it = std::find(fields_.begin(), fields_.end(), field);
  if (it != fields_.end()) {
    fields_.erase(it);
    byName_.clear();
    lastField_ = nullptr;
    for (TField* f : fields_) byName_.emplace(f->fieldName_, f);
  }
  field->column_ = -1;
}

// ---------------------------------------------------------------------------
// Fields and the record buffer

TField* TDataSet::FindField(std::string_view name) {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

TField& TDataSet::FieldByName(std::string_view name) {
  if (connection_) connection_->CheckFailure();
  if (lastField_ && name == lastName_) return *lastField_;
  auto it = byName_.find(name);
  if (it != byName_.end()) [[likely]] {
    lastName_.assign(name);
    lastField_ = it->second;
    return *it->second;
  }
  CommitBeforeError();
  if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
  throw EDatabaseError(Name() + ": Field '" + std::string(name) + "' not found in " + Describe());
}

TField& TDataSet::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    throw EDatabaseError(Name() + ": field index " + std::to_string(index) + " out of range");
  return *fields_[index];
}

const Value& TDataSet::FieldValue(int column) const {
  switch (state_) {
    case TDataSetState::dsInsert: return buffer_[column];
    case TDataSetState::dsEdit:
      if (isChanged_[column]) return buffer_[column];
      [[fallthrough]];
    case TDataSetState::dsBrowse: return cursor_->Get(column);
    case TDataSetState::dsInactive: break;
  }
  return kNull;
}

void TDataSet::SetFieldValue(TField* field, Value value) {
  CheckEditing();
  if (field->ReadOnly()) throw EDatabaseError("Field '" + field->FieldName() + "' cannot be modified");
  const int c = field->column_;
  assert(c >= 0 && c < static_cast<int>(buffer_.size()));
  buffer_[c] = std::move(value);
  if (!isChanged_[c]) {
    isChanged_[c] = 1;
    changed_.push_back(c);
  }
  modified_ = true;
  NotifyRecordChanged(field);
}

void TDataSet::ClearBuffer() {
  for (int c : changed_) isChanged_[c] = 0;
  changed_.clear();
  modified_ = false;
}

// ---------------------------------------------------------------------------
// Navigation

bool TDataSet::IsEmpty() const { return !Active() || !cursor_->HasRow(); }

int TDataSet::RecNo() const {
  if (!Active() || !cursor_->HasRow()) return 0;
  const int64_t n = cursor_->RecNo();
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int TDataSet::RecordCount() {
  return Guarded([&] {
    if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
    connection_->CheckFailure();
    const int64_t n = cursor_->Count();
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  });
}

void TDataSet::PrepareMove() {
  NotifyLinks(Link::CheckBrowse);
  CheckBrowseMode();
}

void TDataSet::CheckBrowseMode() {
  if (!Editing(state_)) return;
  if (modified_) Post();
  else Cancel();
}

void TDataSet::Scrolled() {
  if (DatasetPass* pass = DatasetPass::For(connection_.get()))
    if (cursor_ && cursor_->HasRow()) pass->RowVisited(*cursor_, false);
  NotifyLinks(Link::Scrolled);
  Fire(AfterScroll);
}

void TDataSet::CheckActiveForMove() {
  if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
  connection_->CheckFailure();
  connection_->Tick();
}

void TDataSet::First() {
  Guarded([&] {
    CheckActiveForMove();
    PrepareMove();
    Fire(BeforeScroll);
    const bool any = cursor_->First();
    bof_ = true;
    eof_ = !any;
    Scrolled();
  });
}

void TDataSet::Next() {
  Guarded([&] {
    CheckActiveForMove();
    PrepareMove();
    if (eof_) return;
    Fire(BeforeScroll);
    if (cursor_->Next()) {
      bof_ = false;
      Scrolled();
    } else {
      eof_ = true;
    }
  });
}

void TDataSet::Prior() {
  Guarded([&] {
    CheckActiveForMove();
    PrepareMove();
    if (bof_) return;
    Fire(BeforeScroll);
    if (cursor_->Prior()) {
      eof_ = false;
      Scrolled();
    } else {
      bof_ = true;
    }
  });
}

void TDataSet::Last() {
  Guarded([&] {
    CheckActiveForMove();
    PrepareMove();
    Fire(BeforeScroll);
    const bool any = cursor_->Last();
    eof_ = true;
    bof_ = !any;
    Scrolled();
  });
}

bool TDataSet::Locate(const std::string& keyField, const Value& value) {
  return Guarded([&] {
    CheckActiveForMove();
    TField& f = FieldByName(keyField);
    PrepareMove();
    if (!cursor_->Locate(f.column_, value)) return false;
    bof_ = eof_ = false;
    Scrolled();
    return true;
  });
}

// ---------------------------------------------------------------------------
// Editing

void TDataSet::CheckWritable() {
  // Named by its table, not by the component: the user knows the one.
  if (connection_ && connection_->ReadOnly()) {
    std::string why = "its files or folder cannot be written, or it lies on a read-only mount";
    try {
      const auto options = engine::Url::Parse(connection_->UrlText()).options;
      if (auto mode = options.find("mode"); mode != options.end() && rtl::LowerCase(mode->second) == "ro")
        why = "its URL says ?mode=ro";
    } catch (...) {
    }
    throw EDatabaseError("Cannot modify " + Describe() + ": the database " + connection_->UrlText() +
                         " is open read-only (" + why + "); a preview (--dry-run) runs there");
  }
  if (cursor_ && cursor_->ReadOnly()) throw EDatabaseError(Name() + ": Cannot modify a read-only dataset");
}

void TDataSet::Edit() {
  Guarded([&] {
    if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
    connection_->CheckFailure();
    if (Editing(state_)) return;
    DatasetPass* pass = DatasetPass::For(connection_.get());
    // A preview posts nothing: on a database open read-only its edits go on
    // without the record locks that only writers need (BeginEdit).
    if (!(pass && pass->Previewing() && connection_->ReadOnly())) CheckWritable();
    if (!cursor_->HasRow()) throw EDatabaseError(Name() + ": Cannot perform this operation on an empty dataset");
    Fire(BeforeEdit);
    ClearBuffer();
    if (pass) {
      editPass_ = pass->BeginEdit(*cursor_, buffer_, changed_, isChanged_);
    } else {
      cursor_->Lock();
      editPass_ = 0;
    }
    SetState(TDataSetState::dsEdit);
    NotifyLinks(Link::Changed);
    Fire(AfterEdit);
  });
}

void TDataSet::StartInsert() {
  for (Value& v : buffer_) v = std::monostate{};
  ClearBuffer();
  SetState(TDataSetState::dsInsert);
}

void TDataSet::Insert() {
  Guarded([&] {
    CheckActiveForMove();
    PrepareMove();
    CheckWritable();
    Fire(BeforeInsert);
    StartInsert();
    try {
      InitNewRecord();
      modified_ = false;
      Fire(OnNewRecord);
    } catch (...) {
      ClearBuffer();
      SetState(TDataSetState::dsBrowse);
      NotifyLinks(Link::Changed);
      throw;
    }
    NotifyLinks(Link::Changed);
    Fire(AfterInsert);
  });
}

void TDataSet::Append() { Insert(); }

void TDataSet::Post() {
  Guarded([&] {
    if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
    connection_->CheckFailure();
    CheckEditing();
    NotifyLinks(Link::UpdateData);
    Fire(BeforePost);
    const bool inserting = state_ == TDataSetState::dsInsert;
    if (inserting) {
      for (TField* f : fields_)
        if (f->Required() && f->Persistent() && IsNullValue(buffer_[f->column_]))
          throw EDatabaseError("Field '" + f->FieldName() + "' must have a value");
      connection_->KeepPost(engine::Connection::PostKind::kInsert, *cursor_, changed_, buffer_.data());
      cursor_->Insert(changed_, buffer_.data());
      connection_->PostKept();
    } else if (DatasetPass* pass = DatasetPass::For(connection_.get())) {
      // A step of the open pass: it may already be committed (a resumed
      // pass), be previewed only, or be left over from an earlier pass.
      switch (pass->Post(*cursor_, changed_, buffer_.data(), editPass_)) {
        case DatasetPass::PostAction::Drop:
          cursor_->Unlock();
          break;
        case DatasetPass::PostAction::Stale:
          throw EDatabaseError(Name() + ": Record changed by another user since the pass read it. Table: " +
                               cursor_->Name() + ", key: " + cursor_->DescribeKey() + "; run the pass again");
        case DatasetPass::PostAction::Write:
          try {
            connection_->KeepPost(engine::Connection::PostKind::kUpdate, *cursor_, changed_, buffer_.data());
            cursor_->Update(changed_, buffer_.data());
          } catch (...) {
            pass->PostFailed();
            throw;
          }
          pass->PostDone();
          connection_->PostKept();
          break;
      }
    } else {
      connection_->KeepPost(engine::Connection::PostKind::kUpdate, *cursor_, changed_, buffer_.data());
      cursor_->Update(changed_, buffer_.data());
      connection_->PostKept();
    }
    ClearBuffer();
    SetState(TDataSetState::dsBrowse);
    if (inserting) {
      bof_ = eof_ = !cursor_->HasRow();
      NotifyLinks(Link::Scrolled);
    } else {
      NotifyLinks(Link::Changed);
    }
    Fire(AfterPost);
  });
}

void TDataSet::Cancel() {
  Guarded([&] {
    if (!Editing(state_)) return;
    Fire(BeforeCancel);
    if (state_ == TDataSetState::dsEdit) cursor_->Unlock();
    ClearBuffer();
    SetState(TDataSetState::dsBrowse);
    NotifyLinks(Link::Changed);
    Fire(AfterCancel);
  });
}

void TDataSet::Delete() {
  Guarded([&] {
    if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
    connection_->CheckFailure();
    if (state_ == TDataSetState::dsInsert) {
      Cancel();
      return;
    }
    CheckWritable();
    if (!cursor_->HasRow()) throw EDatabaseError(Name() + ": Cannot perform this operation on an empty dataset");
    Fire(BeforeDelete);
    cursor_->Delete();
    ClearBuffer();
    SetState(TDataSetState::dsBrowse);
    eof_ = bof_ = !cursor_->HasRow();
    Fire(AfterDelete);
    Scrolled();
  });
}

// ---------------------------------------------------------------------------
// Links

void TDataSet::AttachDataSource(TDataSource* source) {
  if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
}

void TDataSet::DetachDataSource(TDataSource* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void TDataSet::NotifyLinks(Link what, TField* field) {
  // A link that refuses before a move (a detail whose pending row cannot be
  // posted) stops the move at once. A failure while hearing of a change that
  // has already happened must not keep the other links from hearing of it:
  // the first such failure is raised once every link has been told.
  if (sources_.empty()) return;   // most datasets of a pass: several calls a record
  const bool stopAtFirst = what == Link::CheckBrowse || what == Link::UpdateData;
  std::exception_ptr failure;
  // By index: a link may attach or detach others while it runs.
  for (size_t s = 0; s < sources_.size(); ++s) {
    TDataSource* src = sources_[s];
    if (!src->Enabled()) continue;
    for (size_t l = 0; l < src->links_.size(); ++l) {
      TDataLink* link = src->links_[l];
      try {
        switch (what) {
          case Link::Active: link->ActiveChanged(); break;
          case Link::Scrolled: link->DataSetScrolled(); break;
          case Link::Changed: link->DataSetChanged(); break;
          case Link::CheckBrowse: link->CheckBrowseMode(); break;
          case Link::UpdateData: link->UpdateData(); break;
        }
      } catch (...) {
        if (stopAtFirst) throw;
        if (!failure) failure = std::current_exception();
      }
      if (s >= sources_.size() || sources_[s] != src) break;
    }
  }
  (void)field;
  if (failure) std::rethrow_exception(failure);
}

void TDataSet::NotifyRecordChanged(TField* field) {
  for (size_t s = 0; s < sources_.size(); ++s) {
    TDataSource* src = sources_[s];
    if (!src->Enabled()) continue;
    for (size_t l = 0; l < src->links_.size(); ++l) src->links_[l]->RecordChanged(field);
  }
}

// ---------------------------------------------------------------------------
// Form descriptions

void TDataSet::BindEventProperty(const std::string& name, const rtl::PropValue& value) {
  pendingEvents_.emplace_back(name, value.AsIdent(name));
}

void TDataSet::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "ACTIVE") {
    pendingActive_ = value.AsBoolean(name);
    return;
  }
  for (const auto& e : kEvents)
    if (key == e.name) return BindEventProperty(name, value);
  rtl::TComponent::SetProperty(name, value);
}

void TDataSet::Loaded() {
  for (const auto& [property, handler] : pendingEvents_) {
    rtl::TNotifyEvent h = ResolveMethod(handler, property);
    const std::string key = rtl::UpperCase(property);
    for (const auto& e : kEvents)
      if (key == e.name) this->*(e.member) = [h](TDataSet* ds) { h(ds); };
  }
  pendingEvents_.clear();
  if (pendingActive_) {
    pendingActive_ = false;
    Open();
  }
}

void TDBDataSet::SetDatabaseName(const std::string& name) {
  if (Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on an open dataset");
  databaseName_ = name;
}

void TDBDataSet::SetProperty(const std::string& name, const rtl::PropValue& value) {
  if (rtl::UpperCase(name) == "DATABASENAME") return SetDatabaseName(value.AsString(name));
  TDataSet::SetProperty(name, value);
}

std::shared_ptr<engine::Connection> TDBDataSet::DatabaseConnection() {
  if (databaseName_.empty()) throw EDatabaseError(Name() + ": no DatabaseName (database alias) is set");
  return Connect(databaseName_);
}

}  // namespace db
