// One open Paradox table: its .DB file, the block chain held as a map in
// memory, a cache of blocks, the .PX beside it, and the journal that makes
// every commit all-or-nothing.
//
// Records are addressed by their position in the chain (0 = first record of
// the first block). For a keyed table that is key order; for an unkeyed one,
// physical order. The map keeps, per block in chain order, its number, its
// record count and (keyed) the key of its first record; it is built at open by
// walking the chain, which is checked for loops, stray block numbers and
// counts that disagree with the header.
//
// Invariants (asserted in table_file.cpp, numbered there as here):
//  (1) chain_ lists each data block once, in `next` order; prefix_[i] is the
//      number of records in chain_[0..i).
//  (2) in a keyed table the records, read along the chain, are in strictly
//      ascending key order (byte order of the encoded key fields).
//  (3) every block in cache_ marked dirty is written by the next Commit;
//      none is written before it.
//  (4) the file on disk changes only between a complete journal and its
//      removal; a journal on disk at open is rolled back before anything
//      else reads the file.
//  (5) a table opened read-only with a complete journal beside it is read as
//      the rolled-back table: every read of the file has the journal's
//      original bytes laid over it (overlay_), and the file's size is the
//      one the journal recorded; nothing is written.
//  (6) Paradox ends a file after the used part of its last block: a block is
//      read as far as the file goes (the rest reads as zeros), its used part
//      must be there, and a write puts the whole block back, extending the
//      file.
// table_file.cpp adds (7)-(9) on the map's structure, checked after every
// structural change in checking builds.
//
// Memo and BLOb values that do not fit their leader go to the .MB beside the
// table, appended before the commit that names them (blob_file.h) and, with
// sync, synced before its journal is written: a record never names a value
// that is not on disk.
//
// Commit: the original image of every block and of the header that the commit
// overwrites goes to TABLE.DB-journal (with its length and a checksum; a
// block's image is taken from the cache when the block is first changed, so
// a commit reads nothing back but the header), then
// the new blocks and header are written, the .PX is rewritten through a
// temporary file when the structure changed or the one on disk was stale,
// and the journal is removed. With sync the journal and the table are synced
// before the next step. The writer holds a lock on the journal from before it
// has its name until after it is removed; a journal whose lock can be taken
// at open was left by a writer that died: if its checksum holds it is rolled
// back, otherwise it was never followed by a write and is removed. A journal
// that a live writer holds is waited for. The journal also holds a hash of
// every 512 bytes the commit writes: a table changed by another program
// after the crash is not rolled back over that change but refused.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db/paradox/blob_file.h"
#include "platform/db/paradox/codepage.h"
#include "platform/db/paradox/format.h"
#include "platform/rtl/file_system.h"

namespace db::paradox {

class TableFile {
 public:
  // Opens `path` (and `pxPath` when not empty). With readOnly, or when the
  // file cannot be opened for writing, the table refuses every write. Rolls a
  // journal back first (read-only: reads the table as rolled back, in memory,
  // invariant 5). Throws EDatabaseError naming the file for anything wrong
  // with it. Reaches the files through `files`, which must outlive the table.
  // With secondary, the file is a secondary index's records (.Xnn/.XGn)
  // and `pxPath` its tree (.Ynn/.YGn): a keyed table of the same framing.
  TableFile(std::string path, std::string pxPath, bool readOnly, bool sync,
            rtl::FileSystem& files = rtl::FileSystem::Default(), bool secondary = false);
  ~TableFile();
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  // Creates a new, empty table file (and its empty .PX when keyed); throws
  // when the file exists or cannot be written.
  static void Create(const std::string& path, const std::string& pxPath, const Header& h,
                     rtl::FileSystem& files = rtl::FileSystem::Default());

  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  const Header& Head() const { return head_; }
  const CodePage& Cp() const { return *cp_; }
  bool ReadOnly() const { return readOnly_; }
  int KeySize() const { return keySize_; }
  // Whether the .PX on disk matched the table at open.
  bool IndexWasValid() const { return pxValid_; }
  // Whether the table is read through a journal left by an interrupted
  // write (read-only, invariant 5).
  bool ReadThroughJournal() const { return !overlay_.empty(); }

  int64_t Count() const { return prefix_.back(); }
  // The record at `pos` (0 <= pos < Count()); valid until the next call.
  const uint8_t* Record(int64_t pos);
  // The first position whose first `n` key bytes are >= (or, with upper, >)
  // `key`'s.
  int64_t Bound(const uint8_t* key, int n, bool upper);

  // The three writes refuse a damaged table (CheckWritable) before changing
  // anything.
  // Changes the record at `pos` to `rec` whose key may differ, moving it
  // within its block to keep key order, when the new key belongs in the
  // same block: the common case of an index entry whose value moves a
  // little, done without a change of the block structure. Returns false,
  // changing nothing, otherwise (the key belongs elsewhere, or is taken).
  bool ReplaceInPlace(int64_t pos, const uint8_t* rec);
  // Changes a record in place to `rec` (the key bytes must be unchanged),
  // writing into its block only the bytes of the fields that differ; returns
  // whether any did (when none, the block is left as it was, clean).
  bool Overwrite(int64_t pos, const uint8_t* rec);
  // Inserts a record keeping key order (at the end when unkeyed); returns its
  // position. EDatabaseError "key violation" when the key exists already.
  int64_t Insert(const uint8_t* rec);
  void Erase(int64_t pos);
  // Allocates the next autoincrement value.
  int64_t NextAutoInc();

  // Hears every change that the writes make to a record's bytes or place,
  // in memory, as it is made: the files that index the table by other
  // fields follow them (secondary_index.h). Not owned; null: none.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Called by CheckWritable, before a write changes anything: throws
    // EDatabaseError to refuse the write.
    virtual void CheckWritable() = 0;
    // Record `rec` now lies in block `block`: inserted, or (not `added`)
    // moved there by a split or a merge with its bytes unchanged.
    virtual void Placed(const uint8_t* rec, int block, bool added) = 0;
    // Record `rec` is about to be deleted.
    virtual void Removed(const uint8_t* rec) = 0;
    // Record `before` (in `block`) is about to become `after` (same key).
    virtual void Changed(const uint8_t* before, const uint8_t* after, int block) = 0;
    // The table was read again from its file: pending changes are gone.
    virtual void Reloaded() = 0;
  };
  void SetObserver(Observer* o) { observer_ = o; }
  // The data block that holds the record at `pos`.
  int BlockAt(int64_t pos) const { return chain_[BlockOf(pos)]; }
  // A word that changes with every commit of the table (its change
  // counters and record count as last committed or read), which the files
  // that index it record to show which state of the table they describe.
  uint32_t CommitStamp() const;
  // Whether changes wait for the next Commit.
  bool Pending() const { return dirty_; }
  // Whether the file's path still names the file opened (not removed, nor
  // replaced by another file moved over it).
  bool StillNamed() const;
  // Sets the word that an index file keeps in its header's autoincrement
  // slot (an index has no autoincrement field): written with the next
  // commit, or at once, alone, when nothing is pending.
  void SetStampWord(uint32_t v);

  // Changes with every insert and delete, and with every in-place change of
  // field `f` (FieldStamp).
  uint64_t Stamp() const { return stamp_; }
  uint64_t FieldStamp(int f) const { return fieldStamps_[static_cast<size_t>(f)]; }

  // Writes the pending changes (see above); throws EDatabaseError on failure,
  // after which the table holds what it held before (Discard is called).
  // A file that no longer has the table's name (removed, or replaced by
  // another file moved over it since the open) fails the commit, naming
  // it: what was written through the open file would reach no reader.
  void Commit();
  // Drops the pending changes, reloading the table's state from the file.
  void Discard();
  // Gives back the buffers that commits keep for the next one; the pending
  // changes, if any, stay.
  void ReleaseBuffers() noexcept;
  // When another process has committed since we last looked (and we have
  // nothing pending), reloads the map. Returns whether anything changed.
  bool Refresh();
  // Whether reads must see other machines' commits now: Refresh then reads
  // the header under a shared lock of the table's commit byte, which a
  // commit holds while it writes, so that it never reads a commit half
  // done, and a file server's client (NFS) drops what it cached of the file.
  void SetCoherentReads(std::function<bool()> when) { coherent_ = std::move(when); }

  // Decodes one field of a record, blob fields (memo, binary, formatted
  // memo, OLE, graphic) from the .MB beside the table: a memo (formatted
  // or not) as text in the table's code page, the others as bytes.
  // EUnreadableValue naming the table and field, with the field's bytes as
  // stored, for a value that cannot be read (a missing or damaged .MB,
  // text outside the code page); the other fields read on.
  Value Decode(const PxField& f, const uint8_t* rec);
  // The bytes that memo or BLOb field `f` (IsBlob) stores for `v`: a
  // memo's (formatted or not) text in the table's code page, the others'
  // bytes as given; ""
  // for NULL. Throws EDatabaseError naming the table, field and value when
  // the field cannot hold it; writes nothing.
  std::string BlobBytes(const PxField& f, const Value& v) const;
  // Puts `bytes` (BlobBytes') into field `f` of `rec`: the leader, and,
  // unless the value fits the leader, a new block of the .MB that the
  // reference names (blob_file.h). Requires the table's write lock (the
  // caller has joined the transaction); refuses as the writes below do.
  void PutBlob(const PxField& f, const std::string& bytes, uint8_t* rec);

  // Checks the .PX on disk against the table: "" when it holds, else what is wrong.
  std::string CheckIndex();
  // What is wrong with the table's own structure that a write would make
  // worse: "" when nothing, else every damage found, "; "-separated (a
  // free list that reaches a block in use or loops, a previous-block
  // pointer that is not the block before, records out of key order, a file
  // marked keyed that names no key field). Reads every block at its first
  // call; after a reload only the blocks' first keys are compared. Reads are
  // unaffected by what it finds.
  const std::string& Damage();
  // Throws EDatabaseError naming the table and its damage when Damage() is
  // not empty; writes call it before changing anything.
  void CheckWritable();

 private:
  struct Cached {
    std::vector<uint8_t> data;
    bool dirty = false;
    bool asInFile = false;   // clean and read from the file (or written to it): data is what it holds
  };
  // A block is made dirty: its original bytes join originals_ for the
  // commit's journal.
  void KeepOriginal(int number, const Cached& c);
  void Load();
  // True when a journal was rolled back; a live writer's is waited for,
  // unless not `waitForWriter` (then false at once).
  bool SettleJournal(bool waitForWriter = true);
  void Recover(const rtl::FileDescriptor& journal);
  void CheckUnchangedSince(const std::vector<uint8_t>& journal, size_t at, size_t end,
                           const std::function<void(uint64_t, size_t, const uint8_t*&)>& originalAt, uint64_t origSize);
  // Holds the commit byte (F_RDLCK or F_WRLCK; F_UNLCK: nothing) while it
  // lives, waiting for it a bounded time.
  class CommitByteHold {
   public:
    CommitByteHold(TableFile& t, short type);
    ~CommitByteHold();
    CommitByteHold(const CommitByteHold&) = delete;
    CommitByteHold& operator=(const CommitByteHold&) = delete;

   private:
    TableFile& t_;
    bool held_ = false;
  };
  uint8_t* Block(int number, bool forWrite);
  int NewBlock();
  void FreeBlock(int number);
  void Relink(size_t i);       // rewrites chain_[i]'s header from the map
  void SetBlockCount(size_t i, int count);
  void Renumber(size_t from);  // prefix_ from index `from`
  // Splits the full block chain_[i] for an insert at `slot` of it: returns
  // the chain position the record goes to, and its slot there in `slot`.
  size_t SplitBlock(size_t i, int& slot);
  // Moves the records of chain_[i + 1] to the end of chain_[i] (both fit in
  // one block); returns i + 1, the position of the block left empty.
  size_t MergeBlocks(size_t i);
  // Checks the invariants of table_file.cpp over chain positions
  // [from, to) and the map's totals; `rewritten`: the change rewrote those
  // blocks, so their back links and key order are ours to check too.
  void CheckStructure(size_t from, size_t to, bool rewritten) const;
  size_t BlockOf(int64_t pos) const;
  void SetFirstKey(size_t i);
  const uint8_t* FirstKey(size_t i) const { return firstKeys_.data() + i * static_cast<size_t>(keySize_); }
  std::vector<uint8_t> BuildIndex(Header& px) const;
  void WriteIndex();
  void ReadAt(void* buf, size_t n, uint64_t off, const char* what) const;
  uint64_t CurrentSize() const;                    // the file's size, as overlaid (5)
  // EDatabaseError naming the file when its path no longer names the file
  // opened (removed, or replaced by another file): a commit would write to
  // a file nobody reads.
  void CheckStillNamed() const;
  size_t Present(uint64_t off, size_t n) const;    // how much of [off, off+n) the file holds
  void WriteAt(const void* buf, size_t n, uint64_t off);
  std::vector<uint8_t> ReadHeaderBytes() const;

  std::string path_, pxPath_, journal_, name_;
  bool readOnly_, sync_;
  bool secondary_ = false;
  Observer* observer_ = nullptr;
  rtl::FileSystem& files_;
  rtl::FileDescriptor fd_;
  Header head_;
  std::vector<uint8_t> headBytes_;   // the header as on disk (with our pending counts)
  std::unique_ptr<CodePage> cp_;
  int keySize_ = 0, rs_ = 0, rpb_ = 0;
  uint64_t fileSize_ = 0;
  std::vector<uint16_t> chain_;
  std::vector<uint16_t> counts_;
  std::vector<int64_t> prefix_;
  std::vector<uint8_t> firstKeys_;
  std::unordered_map<int, Cached> cache_;
  int lastNumber_ = 0;        // the block Block() gave last (0: none), and its entry
  Cached* last_ = nullptr;
  size_t dirtyBlocks_ = 0;
  // The journal entries (offset, length, bytes) of the original of every
  // block made dirty since the last commit or load, and their number.
  std::vector<uint8_t> originals_;
  uint64_t originalCount_ = 0;
  std::vector<uint8_t> journalBuf_, runBuf_;   // a commit's, kept for the next
  mutable size_t hint_ = 0;
  bool dirty_ = false, structural_ = false, pxValid_ = false;
  uint64_t stamp_ = 1;
  std::vector<uint64_t> fieldStamps_;
  std::vector<uint8_t> seen_;   // the header bytes Refresh compares
  std::unique_ptr<BlobFile> blobs_;   // the .MB
  std::map<uint64_t, std::vector<uint8_t>> overlay_;   // (5): offset -> original bytes
  uint64_t overlaySize_ = 0;
  std::string linkDamage_;       // what Load found wrong with the links
  std::string orderDamage_;      // records found out of key order (kept across loads)
  std::string damage_;           // both, once Damage() has run for this load
  bool damageChecked_ = false;
  bool orderScanned_ = false;    // every record compared, once per open
  std::function<bool()> coherent_;
  mutable rtl::FileInfo opened_;   // the open file, for CheckStillNamed
  mutable bool openedKnown_ = false;
};

}  // namespace db::paradox
