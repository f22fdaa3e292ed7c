// The lock book of a connection (see lock_book.h).
#include "platform/db/lock_book.h"

#include <algorithm>
#include <cassert>

namespace db {

LockBook::LockBook(LockFile& file) : file_(file) {}

LockBook::~LockBook() {
  std::vector<LockId> held;
  for (const Edit& e : editing_) held.push_back(e.id);
  file_.Unlock(held.data(), held.size());
  file_.ClearMarks();
}

std::vector<LockBook::Edit>::iterator LockBook::FindEdit(LockId id) {
  for (auto it = editing_.end(); it != editing_.begin();)
    if ((--it)->id == id) return it;
  return editing_.end();
}

LockFile::Taken LockBook::Acquire(uint64_t table, LockId id) {
  auto it = FindEdit(id);
  if (it != editing_.end()) {
    ++it->count;
    return LockFile::Taken::kOk;
  }
  const LockFile::Taken t = file_.TryLock(id, table);
  if (t == LockFile::Taken::kOk) editing_.push_back(Edit{id, 1});
  return t;
}

void LockBook::Posted(uint64_t table, LockId id) {
  // The mark first: the record is never unprotected (lock_file.cpp, (9)).
  if (std::find(marked_.begin(), marked_.end(), table) == marked_.end()) {
    file_.Mark(table);
    marked_.push_back(table);
  }
  auto it = FindEdit(id);
  assert(it != editing_.end());
  if (it == editing_.end() || --it->count > 0) return;
  editing_.erase(it);
  file_.Unlock(id);
}

void LockBook::Cancelled(LockId id) noexcept {
  auto it = FindEdit(id);
  if (it == editing_.end()) return;
  if (--it->count > 0) return;
  editing_.erase(it);
  file_.Unlock(id);
}

void LockBook::Settled() noexcept {
  if (marked_.empty()) return;
  file_.ClearMarks();
  marked_.clear();
}

}  // namespace db
