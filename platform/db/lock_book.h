// The record-lock book of one connection: which records this connection has
// locked, why (an edit in progress, a post waiting for its commit), and when
// each lock goes. Engines whose records live in files share the book; an
// engine with row locks of its own (a database server) does without one.
//
// A lock is named by the table and the record's primary-key values (or, for a
// table without a primary key, all of its values as read), never by a storage
// row id, so that every engine and every process names a record alike. It is
// taken by an edit and held until the edit ends without a post, or, once the
// record is posted, until the commit or rollback that ends the post's
// transaction (so that no one else edits the record from its old value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/db/lock_file.h"
#include "platform/db/value.h"

namespace db {

// The lock name of a record of `table` (compared without regard to case)
// whose key values are `keys[0..count)`. Numbers that are equal name the same
// lock whatever their alternative (2, 2.0 and the currency 2.0000 alike).
LockId RecordLockId(std::string_view table, const Value* keys, size_t count);

class LockBook {
 public:
  // Keeps its locks in `file`, which must outlive the book.
  explicit LockBook(LockFile& file);
  ~LockBook();   // releases every lock of the book
  LockBook(const LockBook&) = delete;
  LockBook& operator=(const LockBook&) = delete;

  // An edit of the record `id` starts: takes its lock unless the book holds
  // it already (for another edit, or for a post awaiting its commit). kHeld:
  // another owner holds it; kFull: the lock file has no room (nothing taken;
  // committing frees the room of this book's posted records).
  LockFile::Taken Acquire(LockId id);
  // The edit of `id` ended by a post: the lock stays until Settled().
  void Posted(LockId id);
  // The edit of `id` ended without a post: the lock goes unless another edit
  // or a post awaiting its commit still needs it.
  void Cancelled(LockId id) noexcept;
  // The transaction holding the posts ended (committed or rolled back):
  // releases every lock that no edit still needs.
  void Settled() noexcept;
  // Posts awaiting their commit.
  size_t PostedCount() const { return posted_; }
  // Locks held, for whatever reason.
  size_t HeldCount() const { return used_; }

 private:
  struct Entry {
    LockId id;        // 0: empty
    uint32_t edits;   // edits in progress
    uint32_t posted;  // 1 when a post awaits its commit
  };
  Entry* Find(LockId id);
  Entry& Insert(LockId id);
  void Erase(Entry* e) noexcept;
  void Grow();
  LockFile& file_;
  std::vector<Entry> slots_;   // open addressing, a power of two
  std::vector<LockId> postedIds_;   // in the order posted
  size_t used_ = 0, posted_ = 0;
  Entry* last_ = nullptr;      // where the last Acquire landed
};

}  // namespace db
