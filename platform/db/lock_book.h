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
// The same in two steps, for a cursor that names many records of one table:
// the table's seed once, then each record from it.
uint64_t TableLockSeed(std::string_view table);
LockId RecordLockId(uint64_t tableSeed, const Value* keys, size_t count);
// The same for the key values `row[columns[0]], ..., row[columns[count-1]]`,
// read in place.
LockId RecordLockId(uint64_t tableSeed, const Value* row, const int* columns, size_t count);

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
  // or a post awaiting its commit still needs it. (When more than
  // kCancelScan posts await their commit, the book does not look among them:
  // the lock stays until Settled(), kept a little longer, never lost.)
  void Cancelled(LockId id) noexcept;
  static constexpr size_t kCancelScan = 4096;
  // The transaction holding the posts ended (committed or rolled back):
  // releases every lock that no edit still needs.
  void Settled() noexcept;
  // Posts awaiting their commit.
  size_t PostedCount() const { return posted_.size(); }

 private:
  struct Edit {
    LockId id;
    uint32_t count;   // edits in progress (several datasets may edit one record)
  };
  std::vector<Edit>::iterator FindEdit(LockId id);
  LockFile& file_;
  std::vector<Edit> editing_;     // few: the records in edit mode now
  std::vector<LockId> posted_;    // posts awaiting their commit, in order
};

}  // namespace db
