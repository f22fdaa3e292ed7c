// The engine-neutral connection: commits, closing, the idle hook and record
// locks for every engine alike (see grouped_connection.h).
#include "platform/db/grouped_connection.h"

#include <algorithm>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"
#include "platform/rtl/clock.h"

namespace db::engine {

GroupedConnection::GroupedConnection(std::string where, const Limits& limits)
    : group_(static_cast<Transactions&>(*this), failurePending_, nullptr, std::move(where), limits) {
  group_.SetReplayer(this);
}

namespace {

// The log's bytes from a place on (journal_codec.h's pieces).
class LogReader : public journal::PackedReader {
 public:
  LogReader(const std::string& bytes, size_t at) : PackedReader(bytes, "The log of posted changes is damaged") {
    pos_ = at;
  }
  size_t Pos() const { return pos_; }
};

}  // namespace

// A post in the log: kind, table, for an update the row's primary key (the
// row is found by it again), then the fields written with their new values
// and, for an update, the values they held (a row that no longer holds them
// was changed by another user meanwhile, and is not written over).
void GroupedConnection::KeepPost(PostKind kind, const Cursor& cursor, const std::vector<int>& fields,
                                 const Value* values) noexcept {
  KeptPosts* log = group_.Keeping();
  if (!log) return;
  const std::vector<int>& key = cursor.KeyFields();
  if (kind == PostKind::kUpdate && key.empty()) {
    group_.DropKept();   // a row without a key cannot be found again
    return;
  }
  try {
    log->Begin();
    std::string& b = log->bytes;
    journal::PutVarint(b, static_cast<uint64_t>(kind));
    journal::PutVarint(b, log->TableIndex(cursor.Name()));
    const bool update = kind == PostKind::kUpdate;
    if (update) {
      journal::PutVarint(b, key.size());
      for (int k : key) journal::PutValue(b, cursor.Get(k));
    }
    journal::PutVarint(b, fields.size());
    for (int f : fields) {
      journal::PutVarint(b, static_cast<uint64_t>(f));
      journal::PutValue(b, values[f]);
      if (update) journal::PutValue(b, cursor.Get(f));
    }
  } catch (...) {
    group_.DropKept();   // out of memory: the group is lost whole if it fails
  }
}

void GroupedConnection::Redo(const KeptPosts& log, size_t& at, std::string& name) {
  LogReader r(log.bytes, at);
  const auto kind = static_cast<PostKind>(r.Varint());
  const bool update = kind == PostKind::kUpdate;
  const uint64_t table = r.Varint();
  if (table >= log.tables.size()) r.Bad();
  const std::string& tableName = log.tables[table];
  std::vector<Value> key;
  if (update)
    for (uint64_t n = r.Varint(); n > 0; --n) key.push_back(r.ReadValue());
  std::vector<int> fields;
  std::vector<Value> values, before;
  for (uint64_t n = r.Varint(); n > 0; --n) {
    const uint64_t f = r.Varint();
    if (f > INT32_MAX) r.Bad();
    fields.push_back(static_cast<int>(f));
    if (values.size() <= f) values.resize(f + 1);
    values[f] = r.ReadValue();
    if (update) before.push_back(r.ReadValue());
  }
  at = r.Pos();
  name = tableName;
  if (update) {
    name += " (";
    for (size_t i = 0; i < key.size(); ++i) name += (i ? ", " : "") + ValueForMessage(key[i]);
    name += ")";
  } else {
    name += " (new record)";
  }
  std::unique_ptr<Cursor>& cursor = replayCursors_[tableName];
  if (!cursor) cursor = OpenTable(tableName, {}, false);
  if (values.size() > cursor->Fields().size()) r.Bad();
  values.resize(cursor->Fields().size());
  if (!update) {
    cursor->Insert(fields, values.data());
    return;
  }
  if (!cursor->FindKey(key)) throw EDatabaseError("Record deleted by another user. Table: " + name);
  name = tableName + " (" + cursor->DescribeKey() + ")";
  cursor->Lock();
  bool asBefore = true, asPosted = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Value& now = cursor->Get(fields[i]);
    asBefore = asBefore && now == before[i];
    asPosted = asPosted && now == values[static_cast<size_t>(fields[i])];
  }
  if (asBefore) {
    cursor->Update(fields, values.data());
    return;
  }
  cursor->Unlock();
  // Already in (a commit over several tables that failed after this one's
  // went in): kept, with nothing to write.
  if (asPosted) return;
  throw EDatabaseError("Record changed by another user since it was posted. Table: " + tableName +
                       ", key: " + cursor->DescribeKey());
}

GroupedConnection::~GroupedConnection() = default;

void GroupedConnection::UseLockFile(const std::string& path, rtl::FileSystem& files,
                                    std::unique_ptr<MachineLocks> machines) {
  assert(!lockFile_);
  machines_ = std::move(machines);
  lockFile_ = std::make_unique<LockFile>(path, files);
  lockFile_->SetBetweenMachines(machines_.get());
  book_ = std::make_unique<LockBook>(*lockFile_);
  group_.UseBook(book_.get());
}

int GroupedConnection::SaveChanges() noexcept {
  if (closed_) return kClosed;
  return group_.SaveChanges();
}

void GroupedConnection::Idle() {
  // Also when the kept failure or the commit throws: the program goes on to
  // wait for its user.
  struct Then {
    GroupedConnection& c;
    ~Then() {
      if (c.machines_) c.machines_->Idle();
      c.WaitsForUser();
    }
  } then{*this};
  if (machines_) machines_->Poll();
  if (failurePending_) RaiseFailure();
  if (IdleKeepsTransaction()) return;
  group_.Commit();
}

int GroupedConnection::CloseQuietly() noexcept {
  if (closed_) return 0;
  EndSnapshot();
  const int rc = group_.SaveChanges();
  closed_ = true;
  Release();
  return rc;
}

void GroupedConnection::Close() {
  if (CloseQuietly() != 0) RaiseFailure();
}

bool GroupedConnection::LockRecord(uint64_t table, LockId id) {
  if (!book_) throw EDatabaseError("Database " + Where() + " is open read-only");
  return group_.Lock(table, id);
}

void GroupedConnection::OpenedTable(const std::string& name, TableOpens& opens, bool exclusive) {
  if (lockFile_) {
    if (exclusive) {
      if (opens.exclusive == 0 && !lockFile_->TryTableLock(name, true))
        throw EDatabaseError("Table " + name + " is in use by another program and cannot be opened exclusively");
    } else if (!opens.Any() && !lockFile_->TryTableLock(name, false)) {
      throw EDatabaseError("Table " + name + " is opened exclusively by another program");
    }
  }
  ++(exclusive ? opens.exclusive : opens.shared);
}

void GroupedConnection::ClosedTable(const std::string& name, TableOpens& opens, bool exclusive) noexcept {
  --(exclusive ? opens.exclusive : opens.shared);
  if (!lockFile_) return;
  if (!opens.Any()) lockFile_->TableUnlock(name);
  else if (exclusive && opens.exclusive == 0) lockFile_->TryTableLock(name, false);   // back to shared
}

void GroupedConnection::LetWaitersIn() noexcept {
  // The waiter polls every millisecond or so: wait until it is in (a turn
  // was granted) or it stops asking, and a little while at most.
  if (!lockFile_) return;
  const uint64_t turns = lockFile_->TurnsGranted();
  const int64_t until = MonotonicNs() + group_.CurrentLimits().letInNs;
  while (lockFile_->TurnsGranted() == turns && lockFile_->OthersWaiting() && MonotonicNs() < until) {
    rtl::SleepNs(250'000);
  }
}

void GroupedConnection::ThrowClosed() const { throw EDatabaseError("The connection to " + Where() + " is closed"); }

}  // namespace db::engine
