// The pass journal's store on a Paradox folder (journal_store.h says what it
// promises). It is one file beside the tables, `.velmor-passes`, a name that
// no Paradox reader takes for a table and that the engine's table list,
// dump, check and copy never see.
//
// The engine commits table by table, so a chunk cannot commit in one atomic
// step with the posts it describes. The file is a log of records written
// ahead of the tables instead:
//
//  (1) Every record is framed (length, CRC-32) and written before anything
//      depends on it; a torn record at the end (a death while appending) is
//      cut off by the next writer and never read. A record is in the page
//      cache once written, so a process that dies after that loses none;
//      it is also synced to the disk, against a power cut, when the tables
//      are (the URL's sync=full): with the tables unsynced a power cut can
//      tear the tables themselves, and a sync of the journal alone would
//      buy nothing but a disk flush per commit.
//  (2) A commit that carries a chunk first appends, as (1), a *pending*
//      group: the chunk plus the pass records and deletions of the same
//      transaction. Only then do the tables commit.
//  (3) After every table committed, a commit mark naming the group is
//      appended; when no table committed, an abort mark. Only a marked group
//      is part of the journal; until then it is invisible to readers. A mark
//      is not synced: one lost to a power cut only sends its group through
//      (4), which comes to the same verdict from the tables.
//  (4) A group left without a mark (the process died between (2) and (3))
//      is reconciled once its pass is free (its claim can be taken): each
//      entry is read back from its table: the new value means committed,
//      the old value not; neither (someone changed the row since, or it is
//      gone) counts for nothing, as a resume takes such a row for committed.
//      Any committed entry marks the group committed, otherwise it is
//      aborted; the verdict is appended as (3). A transaction over several
//      tables may die with some of them committed (each table's commit is
//      atomic, their sequence is not): the entries still at their old value
//      are then written forward first, so that the group is whole before it
//      is marked; dying meanwhile only repeats this step.
//  (5) Appends are made under the folder's lock file ("journal file" lock),
//      so processes never interleave records; readers follow the file as it
//      grows and start again when it is replaced (Drop). A commit keeps the
//      lock from its pending group (2) to its mark (3), so that its tables
//      commit in between and the mark follows at the end it left.
//  (6) Pass ids only grow: a new pass takes the largest id the file ever
//      held, plus one.
//  (7) Compaction. Pruned passes and aborted groups leave dead records;
//      once they are more than half of the file (and at least
//      kCompactMinBytes), the next commit rewrites the file with only what
//      is live: the version, each pass's newest record, and each committed
//      chunk as a group followed by its commit mark. The new file is
//      written beside the old (`.velmor-passes-new`), synced, and renamed
//      over it, so a death at any moment leaves one whole journal, the old
//      or the new (a stale `-new` file is overwritten by the next
//      compaction). It is done under the file lock and only when no group
//      waits for its mark, since a mark names an offset in its file;
//      readers see the new inode and read the file again from its start.
//
// Errors: EDatabaseError naming the file, for one that cannot be read or
// written; a damaged record before the end stops the reader there (what
// follows is treated as torn). A file removed or replaced while a pass
// writes to it (by hand, or `--forget all` from another program) fails the
// pass's next write with ENOENT, so that no journal is begun anew with a
// pass it does not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/db/journal_codec.h"
#include "platform/db/journal_store.h"
#include "platform/rtl/file_system.h"

namespace db {
class LockFile;
}

namespace db::paradox {

class PxJournal : public engine::JournalStore {
 public:
  struct Hooks {
    // Whether the connection has table writes in an open transaction.
    std::function<bool()> inTxn;
    // What the row of a change holds now: 1 its new value, 0 its old one,
    // -1 neither (changed since, or gone).
    std::function<int(const journal::Entry&)> judge;
    // Writes each change's new value into its row and commits (taking each
    // row's record lock; throws when one is held or the commit fails).
    std::function<void(const std::vector<journal::Entry>&)> rollForward;
  };
  // `sync`: records are synced to the disk (the tables' sync=full).
  // Reaches its file through `files`, which must outlive the journal.
  PxJournal(std::string folder, std::string urlText, LockFile* locks, Hooks hooks, bool sync,
            rtl::FileSystem& files = rtl::FileSystem::Default());
  ~PxJournal() override;

  int Version() override;
  std::vector<engine::JournalPass> Passes() override;
  int64_t PutPass(const engine::JournalPass& pass, int version) override;
  void PutChunk(int64_t pass, const engine::JournalChunk& chunk) override;
  bool NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& out) override;
  Totals PassTotals(int64_t pass) override;
  void DeletePasses(const std::vector<int64_t>& ids) override;
  void Drop() override;
  bool Claim(int64_t pass) override;
  void Release(int64_t pass) noexcept override;

  // For the engine's commit. Before the first table commits: writes what
  // the transaction staged (2); throws when it cannot, and then no table may
  // commit. After: `committed` tables committed of `tables` (3).
  void BeforeTablesCommit();
  void AfterTablesCommit(size_t committed, size_t tables) noexcept;
  // After the transaction's table locks are released: compacts the file
  // when dead records are most of it (7). A failure leaves it as it was.
  void MaybeCompact() noexcept;
  // The transaction was rolled back: what it staged is dropped.
  void RolledBack() noexcept;

  static constexpr const char* kFileName = ".velmor-passes";
  static constexpr const char* kCompactSuffix = "-new";
  static constexpr int64_t kCompactMinBytes = 256 * 1024;

 private:
  struct Group {
    std::vector<engine::JournalPass> passes;
    std::vector<int64_t> deletes;
    bool hasChunk = false;
    int64_t chunkPass = 0;
    engine::JournalChunk chunk;
    int64_t bytes = 0;   // of its records in the file
  };
  // A committed chunk: its seq, and where its group record is (its bytes
  // are read from there when asked for, so memory stays flat).
  struct ChunkAt {
    int64_t seq, offset;
  };
  struct PassChunks {
    std::vector<ChunkAt> chunks;
    int64_t lastStep = 0, changes = 0, bytes = 0;
  };
  std::string What(const std::string& doing) const;
  std::string Vanished() const;   // the file no longer holds the pass written to
  void Reload();                     // reads what was appended since
  void Parse(const char* record, uint32_t len, int64_t offset);
  bool ReadAt(int64_t offset, char* out, size_t n) const;   // false at the end of the file
  bool ReadChunkAt(int64_t offset, engine::JournalChunk& out);
  void Reset() noexcept;
  // Under the file lock; synced unless `sync` is false.
  void Append(const std::string& record, bool sync = true);
  void LockFileForWrite();
  void UnlockFile() noexcept;
  void UnlockHeldForMark() noexcept;   // gives up the lock a commit kept for its mark (5)
  void Apply(const Group& g, int64_t offset);
  void Settle(int64_t onlyPass);     // reconciles unmarked groups (4)
  // The verdict on `g`; fills `behind` with its entries still at the old value.
  bool Reconcile(const Group& g, std::vector<journal::Entry>& behind);
  std::string Encode(const Group& g) const;   // a packed group record
  static std::string Mark(bool committed, int64_t markAt, int64_t groupAt);
  // A group record's body (of either format) into `g`; false when damaged.
  static bool GetGroup(char type, const std::string& body, Group& g);

  std::string folder_, url_, path_;
  LockFile* locks_;
  Hooks hooks_;
  rtl::FileSystem& files_;
  rtl::FileDescriptor fd_;
  uint64_t ino_ = 0;
  bool sync_ = false;
  int64_t end_ = 0;   // end of the last whole record read
  int64_t size_ = 0;  // the file's size when last read (more than end_: a torn tail)
  int version_ = 0;
  int64_t maxId_ = 0;
  std::map<int64_t, engine::JournalPass> passes_;
  std::map<int64_t, int64_t> passBytes_;   // of each pass's newest record of its own
  std::map<int64_t, PassChunks> chunks_;
  int64_t dead_ = 0;           // bytes of records no longer part of the journal
  int64_t versionBytes_ = 0;
  std::map<int64_t, Group> unmarked_;   // by the group's offset
  std::set<int64_t> claimed_;
  Group staged_;
  bool hasStaged_ = false;
  int64_t written_ = -1;   // offset of the group of the commit in progress
  uint64_t writtenIno_ = 0;   // and the file it is in
  void Compact();
  int fileLocked_ = 0;
  bool lockedForMark_ = false;   // from a pending group to its mark (5)
};

}  // namespace db::paradox
