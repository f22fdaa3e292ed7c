// The record-lock book of one connection: which records this connection has
// locked, why (an edit in progress, a post waiting for its commit), and when
// each lock goes. Engines whose records live in files share the book; an
// engine with row locks of its own (a database server) does without one.
//
// A lock is named by the record's name (record_name.h: the table and the
// primary-key values, never a storage row id). It is taken by an edit and
// held until the edit ends. A post hands the record's
// protection to its table's mark in the lock file (LockFile::Mark), held
// until the commit or rollback that ends the post's transaction: another
// owner's edit in a marked table waits for that commit (PostGroup::Lock), so
// that no one edits the record from its old value, while the locks held stay
// as few as the records being edited, however many posts a transaction holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/db/lock_file.h"
#include "platform/db/record_name.h"

namespace db {

class LockBook {
 public:
  // Keeps its locks in `file`, which must outlive the book.
  explicit LockBook(LockFile& file);
  ~LockBook();   // releases every lock of the book
  LockBook(const LockBook&) = delete;
  LockBook& operator=(const LockBook&) = delete;

  // An edit of the record `id` of the table whose TableLockSeed is `table`
  // starts: takes its lock unless the book holds it already (for another
  // edit). kHeld: another owner holds it; kMarked: another owner has posts
  // in the table that are not committed yet (ask for the write turn, and try
  // again once it has committed); kFull: the lock file has no room. Nothing
  // is taken unless kOk.
  LockFile::Taken Acquire(uint64_t table, LockId id);
  // The edit of `id` ended by a post: marks `table` until Settled(), then
  // releases the record's lock unless another edit still needs it.
  void Posted(uint64_t table, LockId id);
  // The edit of `id` ended without a post: the lock goes unless another edit
  // still needs it.
  void Cancelled(LockId id) noexcept;
  // The transaction holding the posts ended (committed or rolled back):
  // drops the book's table marks.
  void Settled() noexcept;
  // Records being edited now.
  size_t EditCount() const { return editing_.size(); }
  LockFile& File() const { return file_; }

 private:
  struct Edit {
    LockId id;
    uint32_t count;   // edits in progress (several datasets may edit one record)
  };
  std::vector<Edit>::iterator FindEdit(LockId id);
  LockFile& file_;
  std::vector<Edit> editing_;     // few: the records in edit mode now
  std::vector<uint64_t> marked_;  // tables marked since the last Settled()
};

}  // namespace db
