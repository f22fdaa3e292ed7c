// The engine-neutral connection: commits, closing, the idle hook and record
// locks for every engine alike (see grouped_connection.h).
#include "platform/db/grouped_connection.h"

#include <time.h>

#include "platform/db/errors.h"

namespace db::engine {

GroupedConnection::GroupedConnection(std::string where, const Limits& limits)
    : group_(static_cast<Transactions&>(*this), failurePending_, nullptr, std::move(where), limits) {}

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
    struct timespec pause{0, 250'000};
    nanosleep(&pause, nullptr);
  }
}

void GroupedConnection::ThrowClosed() const { throw EDatabaseError("The connection to " + Where() + " is closed"); }

}  // namespace db::engine
