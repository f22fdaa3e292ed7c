// The secondary indexes of one Paradox table: the .Xnn files (one field,
// named by its number) and .XGn files (several fields, or a name of their
// own) beside the .DB, each with the tree of its own .Ynn/.YGn.
//
// An index file is a keyed table of its own (TableFile, opened as
// secondary): one record a data record, holding the indexed fields, then
// the table's key fields, then "Hint", the number of the .DB block that
// holds the record; every field but Hint is the key. This class reads each
// file's definition, keeps every file right through every change the table
// makes (it is the table's Observer: inserts, deletes, changes of indexed
// fields, and records moved to other blocks by splits and merges, whose
// hints change), commits them with the table, checks them, and serves the
// files to cursors that visit the table in an index's order.
//
// Invariants:
//  (1) an index file describes the state of the table whose CommitStamp it
//      holds in its header's autoincrement word; one that holds another
//      (written by another program, or left behind by a commit cut short
//      between the table and the index) is stale: it serves no read, and is
//      rebuilt from the table at the next write or open with write access.
//  (2) while an index file is not stale, every change the table makes in
//      memory is made to it in memory as well, before the change returns;
//      so a cursor served by it sees the table's pending posts.
//  (3) an index file that cannot be kept right (unreadable, of a layout or
//      kind this engine does not write, damaged) refuses every write to the
//      table before anything changes, naming the file; reads go on, in an
//      order built in memory.
// A commit writes the table first, then each index file (its own journal
// makes each all-or-nothing) stamped with the table's new CommitStamp: a
// death between the two leaves an index stale by (1), never wrong and
// trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/paradox/table_file.h"
#include "platform/rtl/file_system.h"

namespace db::paradox {

class SecondaryIndexes final : public TableFile::Observer {
 public:
  // Finds the index files of `table` (the file `dbFile` in `folder`) and
  // reads their definitions; a file that cannot be read is kept with its
  // problem (invariant 3), never thrown. Observes `table`, which must
  // outlive this object.
  SecondaryIndexes(TableFile& table, std::string folder, const std::string& dbFile, bool readOnly, bool sync,
                   rtl::FileSystem& files);
  ~SecondaryIndexes() override;
  SecondaryIndexes(const SecondaryIndexes&) = delete;
  SecondaryIndexes& operator=(const SecondaryIndexes&) = delete;

  // The index files of a table file named `dbFile` in `folder` (records
  // and trees), for a caller that removes the table.
  static std::vector<std::string> FilesOf(const std::string& folder, const std::string& dbFile);
  // Writes the index files of `def` for the table at `dbPath`: empty, and
  // stale (1) when the table has records, so that the next open with write
  // access fills them. EDatabaseError naming the table and index when the
  // index cannot be written (a field it lacks, more than the format holds).
  static void Create(const std::string& dbPath, const engine::IndexDef& def, rtl::FileSystem& files);

  size_t Size() const { return indexes_.size(); }
  // The indexes as a TableDef states them (name, fields; not unique).
  std::vector<engine::IndexDef> Definitions() const;
  // The index whose leading fields are `order` (table field numbers): one
  // with exactly those fields first, else one that starts with them; -1
  // when none does.
  int Find(const std::vector<int>& order) const;
  // The file of index `i` when it can serve reads now (read, not stale,
  // invariant 1), else null; valid until the next call of this object.
  TableFile* Serving(int i);
  // Changes whenever a file is opened again, which ends what Serving gave.
  uint64_t Generation() const { return generation_; }
  // The table field numbers of index `i`'s indexed fields, leading first.
  const std::vector<int>& Fields(int i) const { return indexes_[static_cast<size_t>(i)].fields; }
  // Bytes of index `i`'s indexed fields, which lead each of its records.
  int IndexedBytes(int i) const { return indexes_[static_cast<size_t>(i)].indexedBytes; }

  // Before the table commits: marks the stale files for their rebuild (1).
  void BeforeTableCommit();
  // After the table committed: writes every index file, stamped with the
  // table's new CommitStamp, rebuilding the stale ones. A failure leaves
  // that file stale (1), to be rebuilt at the next write; it is kept for
  // Check to report.
  void AfterTableCommit() noexcept;
  // With write access: rebuilds the stale index files now (the caller
  // holds the table's write lock and nothing is pending).
  void RebuildStale();
  // Every index file against the table: one sentence per problem, naming
  // the file; empty when every file agrees with the table.
  std::vector<std::string> Check();

  // TableFile::Observer.
  void CheckWritable() override;
  void Placed(const uint8_t* rec, int block, bool added) override;
  void Removed(const uint8_t* rec) override;
  void Changed(const uint8_t* before, const uint8_t* after, int block) override;
  void Reloaded() override {
    reload_ = true;
    fresh_ = false;
  }

 private:
  struct Index {
    std::string path, treePath, label;
    std::vector<int> fields;       // table field numbers of the indexed fields
    int indexedBytes = 0;
    std::unique_ptr<TableFile> file;
    std::string problem;           // why it cannot be kept right (3); "" when it can
    bool rebuild = false;          // stale, or a change could not be followed: rebuilt at commit
    std::string lastFailure;       // a commit that failed, for Check
  };
  void Open(Index& ix);            // (re)opens the file and checks its layout
  void Ensure();                   // reopens every file after the table was read again
  // At a transaction's first write, under the table's write lock: every
  // file read again where another writer replaced it or seems to have left
  // it stale, so that (1) is judged on what that writer's whole commit
  // left, never on a commit of the table seen before its index files'.
  void Freshen();
  bool Stale(const Index& ix) const;
  bool Followed(Index& ix);        // whether changes go to it incrementally (2)
  // Its record for table record `rec` in block `block` (0: no hint yet).
  std::vector<uint8_t> Entry(const Index& ix, const uint8_t* rec, int block) const;
  // Every record of the index as the table holds now, in key order.
  std::vector<uint8_t> Expected(const Index& ix) const;
  void Rebuild(Index& ix);
  int EntrySize(const Index& ix) const { return ix.indexedBytes + table_.KeySize() + 2; }

  TableFile& table_;
  std::string folder_;
  bool readOnly_, sync_;
  rtl::FileSystem& files_;
  std::vector<Index> indexes_;
  bool reload_ = false;
  bool fresh_ = false;             // Freshen ran in this transaction
  uint64_t generation_ = 0;
};

}  // namespace db::paradox
