// The block chain, the block cache, structural changes (inserts that split
// blocks, deletes that free or merge them), the journal and the .PX.
//
// table_file.h states invariants (1)-(6). The structure of the map adds:
//  (7) chain_, counts_ and firstKeys_ describe the same blocks, in chain
//      order; every block in the chain holds at least one record and at most
//      rpb_ (a block that empties leaves the chain and joins the free list);
//      prefix_.back() is the header's record count.
//  (8) a block's header as held in memory (cached) agrees with the map: its
//      next and previous blocks are its neighbours in chain_ (0 at the ends)
//      and its last-record offset is (counts_[i] - 1) * rs_; the header's
//      first and last blocks are chain_'s ends (0 when it is empty).
//  (9) firstKeys_ of block i holds the key bytes of its first record.
// A structural change (SplitBlock, MergeBlocks, a block freed or added)
// ends with CheckStructure over the blocks it touched, and every commit
// starts with one over the whole chain. The check reads only blocks already
// in the cache, so it never changes what the cache holds; it is compiled in
// where kCheckStructure holds (builds without NDEBUG, and VELMOR_CHECKS
// builds such as the sanitizer build) and compiled out of release builds.
#include "platform/db/paradox/table_file.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <chrono>

#include "platform/db/errors.h"
#include "platform/db/paradox/header_stamps.h"
#include "platform/rtl/fnv.h"

namespace db::paradox {
namespace {

constexpr char kJournalMagic[8] = {'P', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
// A journal that also says what its commit wrote (a hash per kChunk bytes of
// every region written), so that a rollback can see a change made after it.
constexpr char kJournalMagic2[8] = {'P', 'X', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr size_t kChunk = 512;
// The byte of the .DB that a commit holds exclusively while it writes and a
// reader of another machine's commits holds shared while it reads the
// header: far beyond any table's end, which no other program touches.
constexpr off_t kCommitByte = off_t{1} << 62;
constexpr int64_t kCommitWaitMs = 10'000;
constexpr char kJournalEnd[8] = {'P', 'X', 'J', 'E', 'N', 'D', '0', '1'};
constexpr size_t kCacheBlocks = 512;

#if defined(VELMOR_CHECKS) || !defined(NDEBUG)
constexpr bool kCheckStructure = true;
#else
constexpr bool kCheckStructure = false;
#endif

// A broken invariant is a fault of this file's code, never of the data on
// disk (which Load checks and refuses): stop before it is written.
void Require(bool holds, int invariant, const std::string& path, const char* what, size_t block) {
  if (holds) return;
  std::fprintf(stderr, "%s: invariant (%d) broken at chain position %zu: %s\n", path.c_str(), invariant, block, what);
  std::abort();
}

// The hash of a chunk that a commit writes: a word at a time, as it is
// taken of every byte the commit writes.
uint64_t ChunkHash(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  for (; n; --n) h = (h ^ *p++) * 0x100000001b3ULL;
  return h;
}

std::string Errno() { return std::strerror(errno); }
std::string Errno(int err) { return std::strerror(err); }

void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

}  // namespace

TableFile::TableFile(std::string path, std::string pxPath, bool readOnly, bool sync, rtl::FileSystem& files,
                     bool secondary)
    : path_(std::move(path)), pxPath_(std::move(pxPath)), journal_(path_ + "-journal"), readOnly_(readOnly),
      sync_(sync), secondary_(secondary), files_(files) {
  name_ = std::filesystem::path(path_).stem().string();
  if (!readOnly_) {
    fd_ = files_.Open(path_, O_RDWR);
    if (!fd_.Valid() && (errno == EACCES || errno == EROFS || errno == EPERM)) readOnly_ = true;
  }
  if (!fd_.Valid()) fd_ = files_.Open(path_, O_RDONLY);
  if (!fd_.Valid()) throw EDatabaseError(path_ + ": cannot open the table: " + Errno());
  blobs_ = std::make_unique<BlobFile>(path_, files_);
  const bool recovered = SettleJournal();
  Load();
  // A rolled-back write may have left the .PX of the newer table.
  if (recovered && !readOnly_ && head_.Keyed() && !pxValid_) WriteIndex();
}

TableFile::~TableFile() = default;

Value TableFile::Decode(const PxField& f, const uint8_t* rec) {
  if (!IsBlob(f.type)) return DecodeField(f, rec, *cp_, name_);
  const uint8_t* p = rec + f.offset;
  const int leader = f.size - 10;
  const uint32_t where = Le32(p + leader), length = Le32(p + leader + 4);
  if (AllZero(p, f.size) || length == 0) return Value{};
  // A value that cannot be read is this field's problem alone: the record's
  // other fields, and the other records, read on (a dump goes on and shows
  // the field as stored).
  auto unreadable = [&](const std::string& what) {
    const std::string stored = EscapedBytes(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(f.size)));
    return EUnreadableValue("table " + name_ + ", field " + f.name + ": " + what + " ('" + stored + "' as stored)", stored);
  };
  std::string bytes;
  if (where == 0) {
    // A value that fits its leader is kept there alone.
    if (length > static_cast<uint32_t>(leader)) throw unreadable("the value's reference is damaged");
    bytes.assign(reinterpret_cast<const char*>(p), length);
  } else {
    try {
      bytes = blobs_->Read(where, length);
    } catch (const BlobFile::Unreadable& e) {
      throw unreadable(e.what);
    }
  }
  // Memos, formatted ones too, are text in the table's code page (their
  // kind is a memo's); the other BLOb types are bytes.
  if (KindOf(f) != TFieldType::ftMemo) return Value{std::move(bytes)};
  std::string text;
  if (!cp_->ToUtf8(bytes.data(), bytes.size(), text))
    throw unreadable("the stored text is not valid in code page " + std::to_string(cp_->Number()));
  return Value{std::move(text)};
}

std::string TableFile::BlobBytes(const PxField& f, const Value& v) const {
  assert(IsBlob(f.type));
  if (IsNullValue(v)) return "";
  auto refuse = [&](const std::string& why) {
    return EDatabaseError("table " + name_ + ", field " + f.name + ": " + ValueForMessage(v) + " " + why + "; nothing was written");
  };
  const auto* s = std::get_if<std::string>(&v);
  if (!s) throw refuse(KindOf(f) == TFieldType::ftMemo ? "is not text" : "is not a byte string");
  std::string bytes;
  if (KindOf(f) != TFieldType::ftMemo) bytes = *s;
  else if (!cp_->FromUtf8(*s, bytes))
    throw refuse("holds a character that code page " + std::to_string(cp_->Number()) + " cannot hold");
  if (bytes.size() > BlobFile::kMaxValue)
    throw refuse("is longer than the " + std::to_string(BlobFile::kMaxValue) + " bytes this engine stores in one field");
  return bytes;
}

void TableFile::PutBlob(const PxField& f, const std::string& bytes, uint8_t* rec) {
  assert(IsBlob(f.type));
  if (readOnly_) throw EDatabaseError(path_ + ": the table is read-only");
  CheckWritable();
  uint8_t* p = rec + f.offset;
  std::memset(p, 0, static_cast<size_t>(f.size));
  if (bytes.empty()) return;   // NULL (an empty value reads as NULL too)
  const size_t leader = static_cast<size_t>(f.size - 10);
  std::memcpy(p, bytes.data(), std::min(leader, bytes.size()));
  // A value that fits the leader lies there alone; any other is appended
  // to the .MB now, so it is there before the commit that names it.
  const uint32_t where = bytes.size() <= leader ? 0 : blobs_->Append(bytes);
  PutLe32(p + leader, where);
  PutLe32(p + leader + 4, static_cast<uint32_t>(bytes.size()));
  PutLe16(p + leader + 8, where ? 1 : 0);
}

void TableFile::ReadAt(void* buf, size_t n, uint64_t off, const char* what) const {
  if (!overlay_.empty() && off + n > overlaySize_)
    throw EDatabaseError(path_ + ": cannot read " + what + ": the file is truncated");
  size_t got = 0;
  if (const int err = files_.ReadAll(fd_.Get(), buf, n, off, &got))
    throw EDatabaseError(path_ + ": cannot read " + what + ": " + Errno(err));
  if (got != n) throw EDatabaseError(path_ + ": cannot read " + what + ": the file is truncated");
  // Invariant (5): the rolled-back image of a table read through a journal.
  for (const auto& [at, bytes] : overlay_) {
    const uint64_t from = std::max(off, at), to = std::min(off + n, at + bytes.size());
    if (from < to) std::memcpy(static_cast<uint8_t*>(buf) + (from - off), bytes.data() + (from - at), to - from);
  }
}

uint64_t TableFile::CurrentSize() const {
  if (!overlay_.empty()) return overlaySize_;
  rtl::FileInfo st;
  if (const int err = files_.Stat(fd_.Get(), st)) throw EDatabaseError(path_ + ": " + Errno(err));
  return st.size;
}

void TableFile::CheckStillNamed() const {
  // The open file's identity never changes: asked of it once.
  if (!openedKnown_) {
    if (const int err = files_.Stat(fd_.Get(), opened_)) throw EDatabaseError(path_ + ": " + Errno(err), EIO);
    openedKnown_ = true;
  }
  rtl::FileInfo named;
  const int err = files_.Stat(path_, named);
  if (err == 0 && named.inode == opened_.inode && named.device == opened_.device) return;
  if (err != 0 && err != ENOENT) throw EDatabaseError(path_ + ": " + Errno(err), EIO);
  throw EDatabaseError(path_ + (err ? ": the table file was removed" : ": the table file was replaced by another file") +
                           " after it was opened, so the changes made to it cannot be written",
                       EIO);
}

size_t TableFile::Present(uint64_t off, size_t n) const {
  return off >= fileSize_ ? 0 : static_cast<size_t>(std::min<uint64_t>(n, fileSize_ - off));
}

void TableFile::WriteAt(const void* buf, size_t n, uint64_t off) {
  if (const int err = files_.WriteAll(fd_.Get(), buf, n, off))
    throw EDatabaseError(path_ + ": cannot write the table: " + Errno(err), EIO);
}

std::vector<uint8_t> TableFile::ReadHeaderBytes() const {
  const uint64_t size = CurrentSize();
  std::vector<uint8_t> first(std::min<uint64_t>(size, 0x80));
  ReadAt(first.data(), first.size(), 0, "the header");
  if (first.size() < 4) return first;
  const size_t hs = std::min<uint64_t>(Le16(first.data() + 2), size);
  std::vector<uint8_t> all(std::max(hs, first.size()));
  ReadAt(all.data(), all.size(), 0, "the header");
  return all;
}

// Rolls a journal back: see table_file.h. The journal holds
//   magic, original file size, entry count, then per entry its offset,
//   length and bytes, then the end magic and a checksum of all before it.
bool TableFile::SettleJournal(bool waitForWriter) {
  // A journal is rolled back only by whoever holds its lock: a live writer
  // holds it from before the journal has its name until after it is
  // removed, so a journal whose lock can be taken was left by a writer that
  // died. A live writer's commit is waited for (a few milliseconds).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    rtl::FileDescriptor j = files_.Open(journal_, readOnly_ ? O_RDONLY : O_RDWR);
    if (!j.Valid()) {
      if (errno == ENOENT) return false;
      throw EDatabaseError(journal_ + ": cannot read the table's journal: " + Errno());
    }
    const int locked = files_.Lock(j.Get(), readOnly_ ? F_RDLCK : F_WRLCK, 0, 0, false);
    if (locked == 0) {
      if (files_.Names(journal_, j.Get())) {
        Recover(j);
        return true;
      }
      continue;   // the writer finished meanwhile; look again
    }
    if (locked != EAGAIN) throw EDatabaseError(journal_ + ": cannot lock the journal: " + Errno(locked));
    if (!waitForWriter) return false;
    if (std::chrono::steady_clock::now() > deadline)
      throw EDatabaseError(path_ + ": another program has been writing the table for too long; try again", EBUSY);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TableFile::Recover(const rtl::FileDescriptor& journal) {
  rtl::FileInfo st;
  files_.Stat(journal.Get(), st);
  std::vector<uint8_t> b(static_cast<size_t>(st.size));
  size_t got = 0;
  const bool readAll = files_.ReadAll(journal.Get(), b.data(), b.size(), 0, &got) == 0 && got == b.size();
  const bool v2 = b.size() >= 40 && std::memcmp(b.data(), kJournalMagic2, 8) == 0;
  bool complete = readAll && b.size() >= 40 && (v2 || std::memcmp(b.data(), kJournalMagic, 8) == 0) &&
                  std::memcmp(b.data() + b.size() - 16, kJournalEnd, 8) == 0 &&
                  Le64(b.data() + b.size() - 8) == rtl::Fnv1aBytes(b.data(), b.size() - 8);
  // A whole journal of a format this build does not write (a later build's):
  // its commit may be half done in the table, which neither removing the
  // journal nor reading the table as it is would see.
  if (!complete && readAll && b.size() >= 40 && std::memcmp(b.data(), kJournalMagic, 7) == 0 && !v2 &&
      std::memcmp(b.data(), kJournalMagic, 8) != 0 && std::memcmp(b.data() + b.size() - 16, kJournalEnd, 8) == 0)
    throw EDatabaseError("Table " + name_ + " (" + path_ + "): " + journal_ +
                         " holds an interrupted write in a journal format this program does not know (a later version wrote "
                         "it); open the table with that version, which rolls the write back");
  if (complete) {
    // The original bytes of every place the interrupted write overwrote.
    const uint64_t origSize = Le64(b.data() + 8);
    const uint64_t n = Le64(b.data() + 16);
    struct Original {
      uint64_t off;
      uint32_t len;
      size_t at;   // its bytes in b
    };
    std::vector<Original> originals;
    size_t p = 24;
    const size_t end = b.size() - 16;
    for (uint64_t i = 0; i < n; ++i) {
      if (p + 12 > end) throw EDatabaseError(journal_ + ": the journal is damaged");
      const uint64_t off = Le64(b.data() + p);
      const uint32_t len = Le32(b.data() + p + 8);
      p += 12;
      if (p + len > end) throw EDatabaseError(journal_ + ": the journal is damaged");
      originals.push_back({off, len, p});
      p += len;
    }
    // Never over another program's later change, read-only or not.
    if (v2) CheckUnchangedSince(b, p, end, [&](uint64_t off, size_t len, const uint8_t*& orig) {
      for (const Original& o : originals)
        if (off >= o.off && off + len <= o.off + o.len) {
          orig = b.data() + o.at + (off - o.off);
          return;
        }
      orig = nullptr;
    }, origSize);
    if (readOnly_) {
      // Laid over the file in memory; nothing is written (5).
      overlay_.clear();
      for (const Original& o : originals) overlay_[o.off].assign(b.data() + o.at, b.data() + o.at + o.len);
      overlaySize_ = origSize;
      return;
    }
    for (const Original& o : originals)
      if (const int err = files_.WriteAll(fd_.Get(), b.data() + o.at, o.len, o.off))
        throw EDatabaseError(path_ + ": cannot roll back an interrupted write: " + Errno(err));
    if (files_.Truncate(fd_.Get(), origSize) != 0 || files_.Sync(fd_.Get()) != 0)
      throw EDatabaseError(path_ + ": cannot roll back an interrupted write: " + Errno());
    // The .PX may describe the rolled-back changes: it is checked, and
    // rewritten, like any stale index.
  } else if (readOnly_) {
    return;   // never followed by a write: the table is as it was
  }
  if (const int err = files_.Remove(journal_); err != 0 && err != ENOENT)
    throw EDatabaseError(journal_ + ": cannot remove the journal: " + Errno(err));
  files_.SyncFolder(rtl::FileSystem::FolderOf(path_));
}

// (4) A journal rolled back restores what its commit overwrote; the commit
// may have been followed by another program's write, which a rollback would
// undo. Each kChunk bytes of what the commit wrote must hold what they held
// before it or what it wrote (a commit cut short leaves some of each); a
// block it added may also be missing or unwritten. Anything else is a change
// since the crash: the table is left as it is and the open refused.
void TableFile::CheckUnchangedSince(const std::vector<uint8_t>& b, size_t p, size_t end,
                                    const std::function<void(uint64_t, size_t, const uint8_t*&)>& originalAt,
                                    uint64_t origSize) {
  auto damaged = [&] { return EDatabaseError(journal_ + ": the journal is damaged"); };
  if (p + 16 > end) throw damaged();
  const uint64_t regions = Le64(b.data() + p);
  const uint64_t wroteSize = Le64(b.data() + p + 8);
  p += 16;
  rtl::FileInfo st;
  if (files_.Stat(fd_.Get(), st) != 0) throw EDatabaseError(path_ + ": " + Errno());
  auto refuse = [&](const std::string& found) {
    return EDatabaseError("Table " + name_ + " (" + path_ + ") cannot be rolled back to what it held before an interrupted write: " +
                          found + ", so another program has changed the table since, and a rollback would undo that change. The table is "
                          "left as it is; check it (dbtool check) and remove " + journal_ + " to open it again");
  };
  if (st.size > std::max(origSize, wroteSize))
    throw refuse("it is " + std::to_string(st.size) + " bytes long, longer than the interrupted write left it (" +
                 std::to_string(std::max(origSize, wroteSize)) + ")");
  std::vector<uint8_t> now(kChunk);
  for (uint64_t r = 0; r < regions; ++r) {
    if (p + 12 > end) throw damaged();
    const uint64_t off = Le64(b.data() + p);
    const uint32_t len = Le32(b.data() + p + 8);
    p += 12;
    const size_t chunks = (len + kChunk - 1) / kChunk;
    if (p + chunks * 8 > end) throw damaged();
    for (size_t c = 0; c < chunks; ++c, p += 8) {
      const uint64_t at = off + c * kChunk;
      const size_t n = std::min<size_t>(kChunk, len - c * kChunk);
      size_t got = 0;
      if (files_.ReadAll(fd_.Get(), now.data(), n, at, &got) != 0) throw EDatabaseError(path_ + ": " + Errno());
      if (got == n && ChunkHash(now.data(), n) == Le64(b.data() + p)) continue;   // what the commit wrote
      // Not written yet: the part the file held before holds what it held
      // (a short last block holds only its used part, so a chunk may
      // straddle the old end), and the part beyond is missing or zeros (a
      // block it added or extended).
      const size_t before = at < origSize ? static_cast<size_t>(std::min<uint64_t>(n, origSize - at)) : 0;
      const uint8_t* orig = nullptr;
      if (before) originalAt(at, before, orig);
      if ((before == 0 || (orig && got >= before && std::memcmp(orig, now.data(), before) == 0)) &&
          std::all_of(now.begin() + static_cast<long>(std::min(before, got)), now.begin() + static_cast<long>(got),
                      [](uint8_t x) { return x == 0; }))
        continue;
      throw refuse("bytes " + std::to_string(at) + " to " + std::to_string(at + n) +
                   " hold neither what they held before that write nor what it wrote");
    }
  }
}

void TableFile::Load() {
  fileSize_ = CurrentSize();
  headBytes_ = ReadHeaderBytes();
  head_ = ParseHeader(path_, headBytes_.data(), headBytes_.size(), fileSize_, false, secondary_);
  if (!cp_ || cp_->Number() != (head_.codePage ? head_.codePage : 437)) cp_ = std::make_unique<CodePage>(head_.codePage, path_);
  rs_ = head_.recordSize;
  rpb_ = head_.RecordsPerBlock();
  keySize_ = 0;
  if (head_.Keyed())
    for (int i = 0; i < head_.keyFields; ++i) keySize_ += head_.fields[static_cast<size_t>(i)].size;
  fieldStamps_.assign(head_.fields.size(), 0);
  chain_.clear();
  counts_.clear();
  firstKeys_.clear();
  cache_.clear();
  lastNumber_ = 0;
  dirtyBlocks_ = 0;
  originals_.clear();
  originalCount_ = 0;
  dirty_ = structural_ = false;
  ++stamp_;

  // Walk the chain (invariant 1), refusing loops and stray numbers.
  std::vector<uint8_t> visited(static_cast<size_t>(head_.fileBlocks) + 1, 0);
  std::vector<uint8_t> buf(static_cast<size_t>(6 + keySize_));
  int64_t total = 0;
  linkDamage_.clear();
  damageChecked_ = false;
  if (head_.keyedWithoutKey) linkDamage_ = "the file is marked keyed but names no key field";
  int badPrevious = 0, firstBadPrevious = 0;
  for (int b = head_.firstBlock; b != 0;) {
    if (b > head_.fileBlocks) throw EDatabaseError(path_ + ": the block chain leads to block " + std::to_string(b) + ", beyond the file's " + std::to_string(head_.fileBlocks) + " blocks");
    if (visited[static_cast<size_t>(b)]) throw EDatabaseError(path_ + ": the block chain loops back to block " + std::to_string(b));
    visited[static_cast<size_t>(b)] = 1;
    const uint64_t off = static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(b - 1) * head_.blockSize;
    std::fill(buf.begin(), buf.end(), 0);
    ReadAt(buf.data(), Present(off, buf.size()), off, "a block");
    const int add = static_cast<int16_t>(Le16(buf.data() + 4));
    if (add % rs_ != 0 || add < 0 || add / rs_ + 1 > rpb_)
      throw EDatabaseError(path_ + ": block " + std::to_string(b) + " claims an impossible amount of data (" + std::to_string(add) + " bytes)");
    const int count = add / rs_ + 1;
    if (Le16(buf.data() + 2) != (chain_.empty() ? 0 : chain_.back()) && badPrevious++ == 0) firstBadPrevious = b;
    // A short last block holds at least its used part (invariant 6).
    if (Present(off, static_cast<size_t>(6 + count * rs_)) != static_cast<size_t>(6 + count * rs_))
      throw EDatabaseError(path_ + ": the file is truncated: block " + std::to_string(b) + " holds " + std::to_string(count) +
                           " records, which end beyond the file's " + std::to_string(fileSize_) + " bytes");
    chain_.push_back(static_cast<uint16_t>(b));
    counts_.push_back(static_cast<uint16_t>(count));
    firstKeys_.insert(firstKeys_.end(), buf.begin() + 6, buf.end());
    total += count;
    b = Le16(buf.data());
  }
  if (total != static_cast<int64_t>(head_.numRecords))
    throw EDatabaseError(path_ + ": the header counts " + std::to_string(head_.numRecords) + " records, the blocks hold " + std::to_string(total));
  if (badPrevious)
    linkDamage_ += (linkDamage_.empty() ? "" : "; ") + std::to_string(badPrevious) + " block" + (badPrevious == 1 ? "" : "s") +
               " of the chain point back at a block that is not the one before (the first: block " +
               std::to_string(firstBadPrevious) + ")";
  // The free list: every block on it is out of the chain, and it ends.
  for (int b = head_.firstFreeBlock, steps = 0; b != 0; ++steps) {
    if (b > head_.fileBlocks) break;   // a damaged free list ends where it leaves the file (NewBlock)
    if (visited[static_cast<size_t>(b)] == 1 || steps > head_.fileBlocks) {
      linkDamage_ += (linkDamage_.empty() ? "" : "; ") +
                     (visited[static_cast<size_t>(b)] == 1 ? "the free list reaches block " + std::to_string(b) + ", which holds records"
                                                       : std::string("the free list loops"));
      break;
    }
    visited[static_cast<size_t>(b)] = 2;
    uint8_t link[2] = {0, 0};
    const uint64_t off = static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(b - 1) * head_.blockSize;
    ReadAt(link, Present(off, 2), off, "a free block");
    b = Le16(link);
  }
  prefix_.assign(chain_.size() + 1, 0);
  Renumber(0);
  seen_.assign(headBytes_.begin(), headBytes_.begin() + std::min<size_t>(headBytes_.size(), 0x78));
  // The .PX is checked, never trusted; when it does not hold it is rewritten
  // at the next commit (the map above is the index this engine uses).
  pxValid_ = head_.Keyed() && CheckIndex().empty();
  if (observer_) observer_->Reloaded();
}

uint32_t TableFile::CommitStamp() const {
  const uint32_t counters = headBytes_[0x2D] | (head_.Level4() && headBytes_.size() >= 0x78 ? Le16(headBytes_.data() + 0x70) << 8 : 0u);
  return counters | (Le32(headBytes_.data() + 6) & 0xFFu) << 24;
}

bool TableFile::StillNamed() const {
  try {
    CheckStillNamed();
    return true;
  } catch (const EDatabaseError&) {
    return false;
  }
}

void TableFile::SetStampWord(uint32_t v) {
  if (readOnly_ || head_.autoInc == v) return;
  head_.autoInc = v;
  if (dirty_) return;
  // One aligned word, which no reader can see half written.
  uint8_t w[4];
  PutLe32(w, v);
  CheckStillNamed();
  WriteAt(w, 4, 0x49);
  std::memcpy(headBytes_.data() + 0x49, w, 4);
  seen_.assign(headBytes_.begin(), headBytes_.begin() + std::min<size_t>(headBytes_.size(), 0x78));
}

std::string TableFile::CheckIndex() {
  if (!head_.Keyed()) return "";
  rtl::FileDescriptor px = files_.Open(pxPath_, O_RDONLY);
  if (!px.Valid()) return "the primary index " + pxPath_ + " is missing";
  auto readPx = [&](void* buf, size_t n, uint64_t off) {
    size_t got = 0;
    return files_.ReadAll(px.Get(), buf, n, off, &got) == 0 && got == n;
  };
  rtl::FileInfo st;
  files_.Stat(px.Get(), st);
  const uint64_t size = st.size;
  std::vector<uint8_t> head(std::min<uint64_t>(size, 4096));
  if (!readPx(head.data(), head.size(), 0)) return "cannot read the primary index";
  Header h;
  try {
    h = ParseHeader(pxPath_, head.data(), head.size(), size, true, secondary_);
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  const int ers = keySize_ + 6;
  if (h.recordSize != ers || static_cast<int>(h.fields.size()) != head_.keyFields) return "the primary index's fields differ from the table's key";
  for (int i = 0; i < head_.keyFields; ++i)
    if (h.fields[static_cast<size_t>(i)].type != head_.fields[static_cast<size_t>(i)].type ||
        h.fields[static_cast<size_t>(i)].size != head_.fields[static_cast<size_t>(i)].size)
      return "the primary index's fields differ from the table's key";
  if (chain_.empty()) return h.indexLevels == 0 || h.fileBlocks == 0 ? "" : "the primary index lists blocks of an empty table";
  if (h.indexLevels < 1 || h.indexLevels > 8 || h.indexRoot < 1 || h.indexRoot > h.fileBlocks) return "the primary index's root is impossible";
  // Walk the tree depth first, collecting the level-1 entries.
  std::vector<uint8_t> blk(static_cast<size_t>(h.blockSize));
  std::vector<uint8_t> visited(static_cast<size_t>(h.fileBlocks) + 1, 0);
  size_t next = 0;   // the chain position the next level-1 entry must describe
  std::string bad;
  std::function<bool(int, int)> walk = [&](int block, int level) -> bool {
    if (block < 1 || block > h.fileBlocks || visited[static_cast<size_t>(block)]) return bad = "the primary index's tree is damaged", false;
    visited[static_cast<size_t>(block)] = 1;
    // Each index block is read as far as the file goes: the last may be short.
    const uint64_t off = h.headerSize + static_cast<uint64_t>(block - 1) * h.blockSize;
    const size_t want = off < size ? static_cast<size_t>(std::min<uint64_t>(blk.size(), size - off)) : 0;
    std::fill(blk.begin(), blk.end(), 0);
    if (want < 6 || !readPx(blk.data(), want, off))
      return bad = "the primary index is truncated", false;
    const int add = static_cast<int16_t>(Le16(blk.data() + 4));
    if (add < 0 || add % ers || add / ers + 1 > (h.blockSize - 6) / ers) return bad = "the primary index's block " + std::to_string(block) + " is damaged", false;
    if (static_cast<size_t>(6 + add + ers) > want) return bad = "the primary index is truncated", false;
    std::vector<uint8_t> copy(blk.begin(), blk.begin() + 6 + add + ers);
    for (int e = 0; e <= add / ers; ++e) {
      const uint8_t* rec = copy.data() + 6 + e * ers;
      if (AllZero(rec + keySize_, 2)) return bad = "the primary index has a blank block number", false;
      const int child = static_cast<int>(DecodeInt(rec + keySize_, 2)) & 0xFFFF;
      if (level > 1) {
        if (!walk(child, level - 1)) return false;
        continue;
      }
      const int count = static_cast<int>(DecodeInt(rec + keySize_ + 2, 2));
      if (next >= chain_.size() || child != chain_[next] || count != counts_[next])
        return bad = "the primary index does not describe the table's blocks (stale)", false;
      // An entry's key is a lower bound of its block's keys; the first
      // block's may lie above them, as a new lowest key goes into the first
      // block without changing the index.
      if ((next > 0 && std::memcmp(rec, FirstKey(next), static_cast<size_t>(keySize_)) > 0) ||
          (next > 0 && std::memcmp(rec, FirstKey(next - 1), static_cast<size_t>(keySize_)) <= 0))
        return bad = "the primary index's keys do not match the table's (stale)", false;
      ++next;
    }
    return true;
  };
  if (!walk(h.indexRoot, h.indexLevels)) return bad;
  if (next != chain_.size()) return "the primary index misses blocks of the table (stale)";
  return "";
}

const std::string& TableFile::Damage() {
  if (damageChecked_) return damage_;
  damageChecked_ = true;
  damage_ = linkDamage_;
  // (2) along the whole chain. Every record is compared with the one before
  // at the first check of this table; a reload (another program committed)
  // compares the blocks' first keys, which costs no block read.
  int64_t outOfOrder = 0, first = -1;
  auto found = [&](int64_t pos) {
    ++outOfOrder;
    first = first < 0 ? pos : std::min(first, pos);
  };
  const size_t ks = static_cast<size_t>(keySize_);
  if (!ks || Count() < 2) {
  } else if (!orderScanned_ && dirtyBlocks_ == 0) {
    // The file is read in long runs of blocks, in physical order, past the
    // cache (so only while nothing is dirty, as at the first write): each
    // block's records in order, and each block's last key kept for the
    // comparison with the next block's first along the chain.
    orderScanned_ = true;
    std::vector<int> where(static_cast<size_t>(head_.fileBlocks) + 1, -1);
    for (size_t i = 0; i < chain_.size(); ++i) where[chain_[i]] = static_cast<int>(i);
    std::vector<uint8_t> lastKeys(chain_.size() * ks);
    const size_t bs = static_cast<size_t>(head_.blockSize);
    const int run = std::max(1, (1 << 20) / head_.blockSize);
    std::vector<uint8_t> buf(static_cast<size_t>(run) * bs);
    for (int from = 1; from <= head_.fileBlocks; from += run) {
      const int n = std::min(run, head_.fileBlocks - from + 1);
      const uint64_t off = static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(from - 1) * bs;
      const size_t got = Present(off, static_cast<size_t>(n) * bs);
      ReadAt(buf.data(), got, off, "the blocks");
      std::fill(buf.begin() + static_cast<long>(got), buf.end(), 0);
      for (int k = 0; k < n; ++k) {
        const int i = where[static_cast<size_t>(from + k)];
        if (i < 0) continue;
        const uint8_t* r = buf.data() + static_cast<size_t>(k) * bs + 6;
        for (int j = 1; j < counts_[static_cast<size_t>(i)]; ++j)
          if (std::memcmp(r + (j - 1) * rs_, r + j * rs_, ks) >= 0) found(prefix_[static_cast<size_t>(i)] + j);
        std::memcpy(lastKeys.data() + static_cast<size_t>(i) * ks, r + (counts_[static_cast<size_t>(i)] - 1) * rs_, ks);
      }
    }
    for (size_t i = 1; i < chain_.size(); ++i)
      if (std::memcmp(lastKeys.data() + (i - 1) * ks, FirstKey(i), ks) >= 0) found(prefix_[i]);
  } else {
    for (size_t i = 1; i < chain_.size(); ++i)
      if (std::memcmp(FirstKey(i - 1), FirstKey(i), ks) >= 0) found(prefix_[i]);
  }
  if (outOfOrder) {
    // A sort order other than ascii puts alpha keys in its own collation,
    // which this engine does not know: such a table is kept from writes
    // for the same reason, but it is not damaged.
    bool collated = false;
    if (!head_.sortOrderName.empty() && strcasecmp(head_.sortOrderName.c_str(), "ascii") != 0)
      for (int f = 0; f < head_.keyFields; ++f) collated = collated || head_.fields[static_cast<size_t>(f)].type == PxType::Alpha;
    orderDamage_ = std::to_string(outOfOrder) + " record" + (outOfOrder == 1 ? " is" : "s are") +
                   (collated ? " out of the byte order of their keys, which the table's sort order '" + head_.sortOrderName +
                                   "' allows but this engine cannot keep"
                             : std::string(" out of key order")) +
                   " (the first: record " + std::to_string(first + 1) + ")";
  }
  if (!orderDamage_.empty()) damage_ += (damage_.empty() ? "" : "; ") + orderDamage_;
  return damage_;
}

void TableFile::CheckWritable() {
  if (!Damage().empty())
    throw EDatabaseError("Table " + name_ + " is damaged (" + damage_ + "); it is not written until it is repaired, reads go on");
  if (observer_) observer_->CheckWritable();
}

void TableFile::Renumber(size_t from) {
  prefix_.resize(chain_.size() + 1);
  for (size_t i = from; i < chain_.size(); ++i) prefix_[i + 1] = prefix_[i] + counts_[i];
}

size_t TableFile::BlockOf(int64_t pos) const {
  if (hint_ < chain_.size() && prefix_[hint_] <= pos && pos < prefix_[hint_ + 1]) return hint_;
  if (hint_ + 1 < chain_.size() && prefix_[hint_ + 1] <= pos && pos < prefix_[hint_ + 2]) return ++hint_;
  hint_ = static_cast<size_t>(std::upper_bound(prefix_.begin(), prefix_.end(), pos) - prefix_.begin()) - 1;
  return hint_;
}

uint8_t* TableFile::Block(int number, bool forWrite) {
  // A pass asks for the same block a few dozen times in a row.
  if (number == lastNumber_ && (!forWrite || last_->dirty)) return last_->data.data();
  auto it = cache_.find(number);
  if (it == cache_.end()) {
    // Clean blocks go when there are many; dirty ones stay until the commit (3).
    if (cache_.size() >= kCacheBlocks + dirtyBlocks_) {
      lastNumber_ = 0;
      for (auto e = cache_.begin(); e != cache_.end();) e = e->second.dirty ? std::next(e) : cache_.erase(e);
    }
    Cached c;
    c.data.resize(static_cast<size_t>(head_.blockSize));
    const uint64_t off = static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(number - 1) * head_.blockSize;
    ReadAt(c.data.data(), Present(off, c.data.size()), off, "a block");   // the rest of a short block reads as zeros
    c.asInFile = true;
    it = cache_.emplace(number, std::move(c)).first;
  }
  if (forWrite) {
    if (readOnly_) throw EDatabaseError(path_ + ": the table is read-only");
    if (!it->second.dirty) {
      ++dirtyBlocks_;
      KeepOriginal(number, it->second);
    }
    it->second.dirty = true;
    dirty_ = true;
  }
  lastNumber_ = number;   // an element of the map stays where it is until it is erased
  last_ = &it->second;
  return it->second.data.data();
}

void TableFile::KeepOriginal(int number, const Cached& c) {
  // The journal's entry for the block's original bytes (4), as far as the
  // file holds it; a block beyond the file's end has none.
  const uint64_t off = static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(number - 1) * head_.blockSize;
  const size_t len = Present(off, static_cast<size_t>(head_.blockSize));
  if (len == 0) return;
  uint8_t at[12];
  PutLe64(at, off);
  PutLe32(at + 8, static_cast<uint32_t>(len));
  originals_.insert(originals_.end(), at, at + 12);
  const size_t from = originals_.size();
  originals_.resize(from + len);
  // A clean block read from the file holds its bytes (3); one that NewBlock
  // made holds zeros where the file may hold something else.
  if (c.asInFile) std::memcpy(originals_.data() + from, c.data.data(), len);
  else ReadAt(originals_.data() + from, len, off, "the original of a block");
  ++originalCount_;
}

const uint8_t* TableFile::Record(int64_t pos) {
  assert(pos >= 0 && pos < Count());
  const size_t i = BlockOf(pos);
  return Block(chain_[i], false) + 6 + (pos - prefix_[i]) * rs_;
}

int64_t TableFile::Bound(const uint8_t* key, int n, bool upper) {
  // The block: the last whose first key is below (or, upper, not above) the key.
  size_t lo = 0, hi = chain_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = std::memcmp(FirstKey(mid), key, static_cast<size_t>(n));
    if (upper ? c <= 0 : c < 0) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return 0;
  const size_t b = lo - 1;
  const uint8_t* blk = Block(chain_[b], false) + 6;
  int s = 0, e = counts_[b];
  while (s < e) {
    const int mid = (s + e) / 2;
    const int c = std::memcmp(blk + mid * rs_, key, static_cast<size_t>(n));
    if (upper ? c <= 0 : c < 0) s = mid + 1;
    else e = mid;
  }
  return prefix_[b] + s;
}

void TableFile::SetFirstKey(size_t i) {
  if (!keySize_) return;
  std::memcpy(firstKeys_.data() + i * static_cast<size_t>(keySize_), Block(chain_[i], false) + 6, static_cast<size_t>(keySize_));
}

void TableFile::Relink(size_t i) {
  uint8_t* b = Block(chain_[i], true);
  PutLe16(b, i + 1 < chain_.size() ? chain_[i + 1] : 0);
  PutLe16(b + 2, i > 0 ? chain_[i - 1] : 0);
  PutLe16(b + 4, static_cast<uint32_t>(static_cast<uint16_t>((counts_[i] - 1) * rs_)));
}

void TableFile::SetBlockCount(size_t i, int count) {
  counts_[i] = static_cast<uint16_t>(count);
  uint8_t* b = Block(chain_[i], true);
  PutLe16(b + 4, static_cast<uint32_t>(static_cast<uint16_t>((count - 1) * rs_)));
}

int TableFile::NewBlock() {
  if (head_.firstFreeBlock) {
    const int b = head_.firstFreeBlock;
    const uint8_t* fb = Block(b, false);
    int next = Le16(fb);
    if (next > head_.fileBlocks) next = 0;   // a damaged free list ends here
    head_.firstFreeBlock = next;
    return b;
  }
  if (head_.fileBlocks >= 65535) throw EDatabaseError(path_ + ": the table is full (65535 blocks)");
  const int b = ++head_.fileBlocks;
  Cached c;
  c.data.assign(static_cast<size_t>(head_.blockSize), 0);
  cache_[b] = std::move(c);   // made dirty by its first write
  return b;
}

void TableFile::FreeBlock(int number) {
  uint8_t* b = Block(number, true);
  std::memset(b, 0, static_cast<size_t>(head_.blockSize));
  PutLe16(b, static_cast<uint32_t>(head_.firstFreeBlock));
  PutLe16(b + 4, static_cast<uint32_t>(static_cast<uint16_t>(-rs_)));
  head_.firstFreeBlock = number;
}

bool TableFile::Overwrite(int64_t pos, const uint8_t* rec) {
  CheckWritable();
  const size_t i = BlockOf(pos);
  const size_t at = 6 + static_cast<size_t>(pos - prefix_[i]) * static_cast<size_t>(rs_);
  const uint8_t* now = Block(chain_[i], false) + at;
  assert(std::memcmp(now, rec, static_cast<size_t>(keySize_)) == 0);   // invariant (2) needs the key unchanged
  if (std::memcmp(now, rec, static_cast<size_t>(rs_)) == 0) return false;   // the block stays clean
  // Only the bytes of the fields that changed are written into the block.
  uint8_t* r = Block(chain_[i], true) + at;
  if (observer_) observer_->Changed(r, rec, chain_[i]);
  for (size_t f = 0; f < head_.fields.size(); ++f) {
    const PxField& fd = head_.fields[f];
    if (std::memcmp(r + fd.offset, rec + fd.offset, static_cast<size_t>(fd.size)) == 0) continue;
    ++fieldStamps_[f];
    std::memcpy(r + fd.offset, rec + fd.offset, static_cast<size_t>(fd.size));
  }
  return true;
}

bool TableFile::ReplaceInPlace(int64_t pos, const uint8_t* rec) {
  CheckWritable();
  assert(pos >= 0 && pos < Count());
  const size_t ks = static_cast<size_t>(keySize_);
  const size_t i = BlockOf(pos);
  const int slot = static_cast<int>(pos - prefix_[i]), n = counts_[i];
  // Its new slot among the block's other records, found from the old one:
  // a value that moves a little moves a few slots.
  const uint8_t* d = Block(chain_[i], false) + 6;
  int to = slot, c = 0;
  if (std::memcmp(rec, d + slot * rs_, ks) > 0) {
    while (to + 1 < n && (c = std::memcmp(d + (to + 1) * rs_, rec, ks)) < 0) ++to;
    if (to + 1 < n && c == 0) return false;   // a key the block holds: Insert says so
  } else {
    while (to > 0 && (c = std::memcmp(d + (to - 1) * rs_, rec, ks)) > 0) --to;
    if (to > 0 && c == 0) return false;
  }
  // Invariant (2) with the blocks around it.
  if (to == n - 1 && i + 1 < chain_.size() && std::memcmp(rec, FirstKey(i + 1), ks) >= 0) return false;
  if (to == 0 && i > 0 && std::memcmp(Block(chain_[i - 1], false) + 6 + (counts_[i - 1] - 1) * rs_, rec, ks) >= 0) return false;
  uint8_t* w = Block(chain_[i], true) + 6;
  uint8_t* r = w + slot * rs_;
  if (observer_) observer_->Changed(r, rec, chain_[i]);
  for (size_t f = 0; f < head_.fields.size(); ++f) {
    const PxField& fd = head_.fields[f];
    if (std::memcmp(r + fd.offset, rec + fd.offset, static_cast<size_t>(fd.size))) ++fieldStamps_[f];
  }
  if (to > slot) std::memmove(r, r + rs_, static_cast<size_t>((to - slot) * rs_));
  else if (to < slot) std::memmove(w + (to + 1) * rs_, w + to * rs_, static_cast<size_t>((slot - to) * rs_));
  std::memcpy(w + to * rs_, rec, static_cast<size_t>(rs_));
  if (to == 0 || slot == 0) {
    SetFirstKey(i);
    structural_ = true;   // the .PX's key of the block changes with it
  }
  if (to != slot) ++stamp_;   // records changed places
  if constexpr (kCheckStructure) CheckStructure(i > 0 ? i - 1 : 0, i + 2, true);
  return true;
}

int64_t TableFile::NextAutoInc() {
  if (readOnly_) throw EDatabaseError(path_ + ": the table is read-only");
  // The header says the next value; tables written by other programs may
  // hold 0 there.
  int64_t v = std::max<int64_t>(head_.autoInc, 1);
  if (v >= 2147483647) throw EDatabaseError(path_ + ": the autoincrement field has run out of values");
  head_.autoInc = static_cast<uint32_t>(v + 1);
  dirty_ = true;
  return v;
}

int64_t TableFile::Insert(const uint8_t* rec) {
  if (readOnly_) throw EDatabaseError(path_ + ": the table is read-only");
  CheckWritable();
  int64_t pos = Count();
  if (keySize_) {
    pos = Bound(rec, keySize_, false);
    if (pos < Count() && std::memcmp(Record(pos), rec, static_cast<size_t>(keySize_)) == 0)
      throw EDatabaseError("Key violation: table " + name_ + " already holds a record with that key");
  }
  if (head_.numRecords == 0xFFFFFFFFu) throw EDatabaseError(path_ + ": the table is full");
  structural_ = dirty_ = true;
  ++stamp_;
  ++head_.numRecords;
  if (chain_.empty()) {
    const int b = NewBlock();
    chain_.push_back(static_cast<uint16_t>(b));
    counts_.push_back(1);
    firstKeys_.resize(static_cast<size_t>(keySize_));
    uint8_t* d = Block(b, true);
    std::memset(d, 0, static_cast<size_t>(head_.blockSize));
    std::memcpy(d + 6, rec, static_cast<size_t>(rs_));
    if (observer_) observer_->Placed(d + 6, b, true);
    Relink(0);
    SetFirstKey(0);
    head_.firstBlock = head_.lastBlock = b;
    Renumber(0);
    if constexpr (kCheckStructure) CheckStructure(0, 1, true);
    return 0;
  }
  // The block that holds the predecessor (the first block for a new first key).
  size_t i = pos == 0 ? 0 : BlockOf(pos - 1);
  int slot = static_cast<int>(pos - prefix_[i]);
  if (counts_[i] >= rpb_) i = SplitBlock(i, slot);
  uint8_t* d = Block(chain_[i], true) + 6;
  std::memmove(d + (slot + 1) * rs_, d + slot * rs_, static_cast<size_t>((counts_[i] - slot) * rs_));
  std::memcpy(d + slot * rs_, rec, static_cast<size_t>(rs_));
  if (observer_) observer_->Placed(d + slot * rs_, chain_[i], true);
  SetBlockCount(i, counts_[i] + 1);
  if (slot == 0) SetFirstKey(i);
  head_.lastBlock = chain_.back();
  Renumber(i);
  if constexpr (kCheckStructure) CheckStructure(i > 0 ? i - 1 : 0, i + 2, true);
  return prefix_[i] + slot;
}

size_t TableFile::SplitBlock(size_t i, int& slot) {
  const int b = NewBlock();
  chain_.insert(chain_.begin() + static_cast<long>(i) + 1, static_cast<uint16_t>(b));
  const bool append = i + 2 == chain_.size() && slot == counts_[i];
  // Appending to a full last block starts a new one; otherwise split in half.
  const int keep = append ? counts_[i] : counts_[i] / 2;
  const int moved = counts_[i] - keep;
  counts_.insert(counts_.begin() + static_cast<long>(i) + 1, static_cast<uint16_t>(moved));
  firstKeys_.insert(firstKeys_.begin() + static_cast<long>((i + 1) * keySize_), static_cast<size_t>(keySize_), 0);
  uint8_t* nb = Block(b, true);
  std::memset(nb, 0, static_cast<size_t>(head_.blockSize));
  uint8_t* ob = Block(chain_[i], true);
  std::memcpy(nb + 6, ob + 6 + keep * rs_, static_cast<size_t>(moved * rs_));
  std::memset(ob + 6 + keep * rs_, 0, static_cast<size_t>(moved * rs_));
  if (observer_)
    for (int k = 0; k < moved; ++k) observer_->Placed(nb + 6 + k * rs_, b, false);
  counts_[i] = static_cast<uint16_t>(keep);
  if (slot > keep || (slot == keep && append)) {
    ++i;
    slot -= keep;
  }
  // The two halves and the block after them change links.
  for (size_t k = i > 0 ? i - 1 : 0; k < std::min(chain_.size(), i + 3); ++k) Relink(k);
  SetFirstKey(i);
  if (i + 1 < chain_.size()) SetFirstKey(i + 1);
  if (i > 0) SetFirstKey(i - 1);
  Renumber(i > 0 ? i - 1 : 0);
  // The new block is empty when an append starts it: (7) holds again once
  // the caller has put the record there.
  return i;
}

size_t TableFile::MergeBlocks(size_t i) {
  const uint8_t* nb = Block(chain_[i + 1], false) + 6;
  uint8_t* d = Block(chain_[i], true) + 6;
  std::memcpy(d + counts_[i] * rs_, nb, static_cast<size_t>(counts_[i + 1] * rs_));
  if (observer_)
    for (int k = 0; k < counts_[i + 1]; ++k) observer_->Placed(d + (counts_[i] + k) * rs_, chain_[i], false);
  counts_[i] = static_cast<uint16_t>(counts_[i] + counts_[i + 1]);
  counts_[i + 1] = 0;
  return i + 1;
}

void TableFile::CheckStructure(size_t from, size_t to, bool rewritten) const {
  const size_t n = chain_.size();
  const size_t ks = static_cast<size_t>(keySize_);
  Require(counts_.size() == n && prefix_.size() == n + 1 && firstKeys_.size() == n * ks, 7, path_,
          "the map's vectors describe different numbers of blocks", n);
  Require(prefix_[0] == 0 && prefix_[n] == static_cast<int64_t>(head_.numRecords), 7, path_,
          "the map's record count is not the header's", n);
  Require(head_.firstBlock == (n ? chain_.front() : 0) && head_.lastBlock == (n ? chain_.back() : 0), 8, path_,
          "the header's first or last block is not an end of the chain", n);
  std::vector<uint8_t> seen;
  if (from == 0 && to >= n) seen.assign(static_cast<size_t>(head_.fileBlocks) + 1, 0);
  for (size_t i = from; i < std::min(to, n); ++i) {
    Require(chain_[i] >= 1 && chain_[i] <= head_.fileBlocks, 1, path_, "a block number beyond the file", i);
    if (!seen.empty()) {
      Require(!seen[chain_[i]], 1, path_, "a block is in the chain twice", i);
      seen[chain_[i]] = 1;
    }
    Require(counts_[i] >= 1 && counts_[i] <= rpb_, 7, path_, "a block's record count is out of range", i);
    Require(prefix_[i + 1] == prefix_[i] + counts_[i], 1, path_, "prefix_ does not add up the counts", i);
    const auto it = cache_.find(chain_[i]);
    if (it == cache_.end()) continue;
    const uint8_t* b = it->second.data.data();
    Require(Le16(b) == (i + 1 < n ? chain_[i + 1] : 0u), 8, path_, "a block's next link is not the chain's", i);
    Require(static_cast<int16_t>(Le16(b + 4)) == (counts_[i] - 1) * rs_, 8, path_,
            "a block's header miscounts its records", i);
    Require(!ks || std::memcmp(b + 6, FirstKey(i), ks) == 0, 9, path_, "a block's first key is not the map's", i);
    if (!rewritten) continue;
    Require(Le16(b + 2) == (i > 0 ? chain_[i - 1] : 0u), 8, path_, "a block's back link is not the chain's", i);
    if (!ks) continue;
    const uint8_t* r = b + 6;
    for (int k = 1; k < counts_[i]; ++k)
      Require(std::memcmp(r + (k - 1) * rs_, r + k * rs_, ks) < 0, 2, path_, "keys out of order in a block", i);
    if (i + 1 < n)
      Require(std::memcmp(r + (counts_[i] - 1) * rs_, FirstKey(i + 1), ks) < 0, 2, path_,
              "keys out of order between blocks", i);
  }
}

void TableFile::Erase(int64_t pos) {
  if (readOnly_) throw EDatabaseError(path_ + ": the table is read-only");
  CheckWritable();
  assert(pos >= 0 && pos < Count());
  structural_ = dirty_ = true;
  ++stamp_;
  --head_.numRecords;
  size_t i = BlockOf(pos);
  const int slot = static_cast<int>(pos - prefix_[i]);
  uint8_t* d = Block(chain_[i], true) + 6;
  if (observer_) observer_->Removed(d + slot * rs_);
  std::memmove(d + slot * rs_, d + (slot + 1) * rs_, static_cast<size_t>((counts_[i] - slot - 1) * rs_));
  std::memset(d + (counts_[i] - 1) * rs_, 0, static_cast<size_t>(rs_));
  --counts_[i];
  // Merge with the next block when both fit in half a block; free an empty one.
  if (counts_[i] > 0 && i + 1 < chain_.size() && counts_[i] + counts_[i + 1] <= rpb_ / 2) i = MergeBlocks(i);
  if (counts_[i] == 0 && i == 0 && chain_[0] == 1 && chain_.size() > 1) {
    // Block 1 is never freed: the next block's records move into it, and
    // that block goes instead.
    uint8_t* nb = Block(chain_[1], false) + 6;
    d = Block(1, true) + 6;
    std::memcpy(d, nb, static_cast<size_t>(counts_[1] * rs_));
    if (observer_)
      for (int k = 0; k < counts_[1]; ++k) observer_->Placed(d + k * rs_, 1, false);
    counts_[0] = counts_[1];
    counts_[1] = 0;
    i = 1;
  }
  if (counts_[i] == 0) {
    const int freed = chain_[i];
    chain_.erase(chain_.begin() + static_cast<long>(i));
    counts_.erase(counts_.begin() + static_cast<long>(i));
    firstKeys_.erase(firstKeys_.begin() + static_cast<long>(i * keySize_), firstKeys_.begin() + static_cast<long>((i + 1) * keySize_));
    FreeBlock(freed);
    if (i > 0) Relink(i - 1);
    if (i < chain_.size()) Relink(i);
    if (i > 0) --i;
  } else {
    Relink(i);
    if (i > 0) Relink(i - 1);
    if (i + 1 < chain_.size()) Relink(i + 1);
  }
  if (i < chain_.size()) SetFirstKey(i);
  head_.firstBlock = chain_.empty() ? 0 : chain_.front();
  head_.lastBlock = chain_.empty() ? 0 : chain_.back();
  Renumber(i);
  if constexpr (kCheckStructure) CheckStructure(i > 0 ? i - 1 : 0, i + 2, true);
}

std::vector<uint8_t> TableFile::BuildIndex(Header& px) const {
  // Level 1: one entry per data block; above it, one per block of the level
  // below, up to a root of one block. The blocks are laid out from the root
  // down (the root is block 1, the level-1 blocks come last) and chained in
  // that order, all of them in one list as a table's data blocks are: the
  // header's first block starts the list, its record count counts every
  // entry on it, and a reader that walks the list rather than the tree
  // (as some do) finds the root first and every entry once.
  const int ers = keySize_ + 6;
  const size_t per = static_cast<size_t>((head_.blockSize - 6) / ers);
  struct Entry {
    const uint8_t* key;
    size_t child;   // level 1: a data block; above: a block's index in the level below
    int64_t count;
  };
  std::vector<std::vector<Entry>> levels;
  if (!chain_.empty()) {
    levels.emplace_back();
    for (size_t i = 0; i < chain_.size(); ++i) levels[0].push_back({FirstKey(i), chain_[i], counts_[i]});
  }
  while (!levels.empty() && levels.back().size() > per) {
    const std::vector<Entry>& below = levels.back();
    std::vector<Entry> up;
    for (size_t s = 0; s < below.size(); s += per) {
      int64_t sum = 0;
      for (size_t k = s; k < std::min(below.size(), s + per); ++k) sum += below[k].count;
      up.push_back({below[s].key, s / per, sum});
    }
    levels.push_back(std::move(up));
  }
  // The first block of each level, from the root (block 1) down.
  std::vector<size_t> firstOf(levels.size());
  size_t blockCount = 0;
  for (size_t l = levels.size(); l-- > 0;) {
    firstOf[l] = blockCount + 1;
    blockCount += (levels[l].size() + per - 1) / per;
  }
  std::vector<std::vector<uint8_t>> blocks(blockCount, std::vector<uint8_t>(static_cast<size_t>(head_.blockSize), 0));
  uint32_t entries = 0;
  for (size_t l = 0; l < levels.size(); ++l) {
    const std::vector<Entry>& level = levels[l];
    for (size_t s = 0; s < level.size(); s += per) {
      const size_t n = std::min(level.size() - s, per);
      std::vector<uint8_t>& b = blocks[firstOf[l] + s / per - 1];
      for (size_t k = 0; k < n; ++k) {
        uint8_t* r = b.data() + 6 + k * static_cast<size_t>(ers);
        const Entry& e = level[s + k];
        std::memcpy(r, e.key, static_cast<size_t>(keySize_));
        const size_t child = l == 0 ? e.child : firstOf[l - 1] + e.child;
        EncodeInt(r + keySize_, 2, static_cast<int16_t>(child));
        EncodeInt(r + keySize_ + 2, 2, static_cast<int16_t>(e.count & 0xFFFF));   // as other writers: modulo 65536
        EncodeInt(r + keySize_ + 4, 2, 0);
      }
      PutLe16(b.data() + 4, static_cast<uint32_t>(static_cast<uint16_t>((n - 1) * static_cast<size_t>(ers))));
      entries += static_cast<uint32_t>(n);
    }
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    PutLe16(blocks[k].data(), k + 1 < blocks.size() ? static_cast<uint32_t>(k + 2) : 0);
    PutLe16(blocks[k].data() + 2, static_cast<uint32_t>(k));
  }
  const int levelCount = static_cast<int>(levels.size());
  px = Header{};
  px.recordSize = ers;
  px.headerSize = 2048;
  px.fileType = !secondary_ ? kPrimaryIndex
                : head_.fileType == kGroupIndexData || head_.fileType == kGroupIndexDataMaintained ? kGroupIndexTree
                                                                                                 : kSingleIndexTree;
  px.blockSize = head_.blockSize;
  px.numRecords = entries;
  px.fileBlocks = static_cast<int>(blocks.size());
  px.firstBlock = blocks.empty() ? 0 : 1;
  px.lastBlock = static_cast<int>(blocks.size());
  px.indexRoot = blocks.empty() ? 0 : 1;
  px.indexLevels = levelCount;
  px.version = head_.version;
  px.sortOrder = head_.sortOrder;
  px.sortOrderName = head_.sortOrderName;
  px.tableName = name_;
  px.fields.assign(head_.fields.begin(), head_.fields.begin() + head_.keyFields);
  std::vector<uint8_t> out = BuildHeader(px, true);
  for (auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

void TableFile::WriteIndex() {
  Header px;
  const std::vector<uint8_t> bytes = BuildIndex(px);
  const std::string tmp = pxPath_ + ".new";
  {
    rtl::FileDescriptor f = files_.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f.Valid() || files_.WriteAll(f.Get(), bytes.data(), bytes.size(), 0) != 0 ||
        (sync_ && files_.Sync(f.Get()) != 0))
      throw EDatabaseError(pxPath_ + ": cannot write the primary index: " + Errno(), EIO);
  }
  if (files_.Rename(tmp, pxPath_) != 0) throw EDatabaseError(pxPath_ + ": cannot write the primary index: " + Errno(), EIO);
  pxValid_ = true;
}

void TableFile::Commit() {
  if (!dirty_ && (pxValid_ || !head_.Keyed() || readOnly_)) return;
  if (readOnly_) throw EDatabaseError(path_ + ": the table is read-only");
  if constexpr (kCheckStructure) CheckStructure(0, chain_.size(), false);
  try {
    CheckStillNamed();
    // The values this commit's records name are on disk before any of it.
    if (sync_) blobs_->SyncAppended();
    // The new header: counts, and the change counters that other processes
    // watch and the update time, as Paradox moves them (header_stamps.h).
    std::vector<uint8_t> nh = headBytes_;
    PatchCounts(nh.data(), head_, false);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    StampCommit(nh, head_.version, now, local);

    std::vector<int> blocks;
    for (auto& [n, c] : cache_)
      if (c.dirty) blocks.push_back(n);
    std::sort(blocks.begin(), blocks.end());

    // (4) the journal first: the original header and blocks, the latter
    // kept as each block was first changed (KeepOriginal). Its buffer is
    // kept from commit to commit: a pass's commits are alike in size.
    std::vector<uint8_t>& j = journalBuf_;
    // Format 2, which every build of this engine rolls back: a journal of a
    // format unknown to a build is taken by it for one never followed by a
    // write, and removed.
    j.assign(kJournalMagic2, kJournalMagic2 + 8);
    const size_t headerLen = Present(0, static_cast<size_t>(head_.headerSize));
    j.reserve(8 + 16 + 12 + headerLen + originals_.size() + 16 + 12 * (blocks.size() + 1) +
              (nh.size() + blocks.size() * static_cast<size_t>(head_.blockSize)) / kChunk * 8 + 16 * (blocks.size() + 1) + 16);
    auto put64 = [&](uint64_t v) {
      uint8_t b[8];
      PutLe64(b, v);
      j.insert(j.end(), b, b + 8);
    };
    put64(fileSize_);
    put64(originalCount_ + 1);
    put64(0);
    uint8_t l[4];
    PutLe32(l, static_cast<uint32_t>(headerLen));
    j.insert(j.end(), l, l + 4);
    const size_t headerAt = j.size();
    j.resize(headerAt + headerLen);
    ReadAt(j.data() + headerAt, headerLen, 0, "the original of the header");
    j.insert(j.end(), originals_.begin(), originals_.end());
    // What the commit writes (CheckUnchangedSince): the header and every block.
    put64(blocks.size() + 1);
    uint64_t wroteSize = 0;
    auto wrote = [&](uint64_t off, const uint8_t* data, size_t len) {
      put64(off);
      uint8_t l[4];
      PutLe32(l, static_cast<uint32_t>(len));
      j.insert(j.end(), l, l + 4);
      for (size_t c = 0; c < len; c += kChunk) put64(ChunkHash(data + c, std::min(kChunk, len - c)));
      wroteSize = std::max(wroteSize, off + len);
    };
    const size_t wroteAt = j.size();
    put64(0);   // the size the commit leaves, patched below
    wrote(0, nh.data(), nh.size());
    for (int b : blocks) {
      const auto& d = cache_[b].data;
      wrote(static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(b - 1) * head_.blockSize, d.data(), d.size());
    }
    PutLe64(j.data() + wroteAt, wroteSize);
    j.insert(j.end(), kJournalEnd, kJournalEnd + 8);
    put64(rtl::Fnv1aBytes(j.data(), j.size()));
    // Written under its lock and then given its name, so that no one takes
    // a journal being written for one left by a dead writer.
    const std::string fresh = journal_ + "-new";
    rtl::FileDescriptor jf = files_.Open(fresh, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!jf.Valid()) throw EDatabaseError(journal_ + ": cannot write the journal: " + Errno(), EIO);
    {
      if (const int err = files_.Lock(jf.Get(), F_WRLCK, 0, 0, false))
        throw EDatabaseError(journal_ + ": cannot lock the journal: " + Errno(err), EIO);
      if (files_.WriteAll(jf.Get(), j.data(), j.size(), 0) != 0 || (sync_ && files_.Sync(jf.Get()) != 0) ||
          files_.Rename(fresh, journal_) != 0) {
        const std::string why = Errno();
        files_.Remove(fresh);
        throw EDatabaseError(journal_ + ": cannot write the journal: " + why, EIO);
      }
      if (sync_) files_.SyncFolder(rtl::FileSystem::FolderOf(journal_));
    }
    // Readers on other machines wait while the blocks and header are written.
    CommitByteHold writing(*this, F_WRLCK);
    // The blocks, runs of adjacent ones in one write each; a short block is
    // written whole, which extends the file as far as it needs.
    uint64_t written = fileSize_;
    std::vector<uint8_t>& run = runBuf_;
    for (size_t k = 0; k < blocks.size();) {
      size_t e = k;
      run.clear();
      while (e < blocks.size() && blocks[e] == blocks[k] + static_cast<int>(e - k)) {
        auto& d = cache_[blocks[e]].data;
        run.insert(run.end(), d.begin(), d.end());
        ++e;
      }
      const uint64_t at = static_cast<uint64_t>(head_.headerSize) + static_cast<uint64_t>(blocks[k] - 1) * head_.blockSize;
      WriteAt(run.data(), run.size(), at);
      written = std::max<uint64_t>(written, at + run.size());
      k = e;
    }
    WriteAt(nh.data(), nh.size(), 0);
    if (sync_ && files_.Sync(fd_.Get(), rtl::FileSystem::SyncKind::kData) != 0)
      throw EDatabaseError(path_ + ": cannot sync the table: " + Errno(), EIO);
    if (head_.Keyed() && (structural_ || !pxValid_)) WriteIndex();
    if (files_.Remove(journal_) != 0) throw EDatabaseError(journal_ + ": cannot remove the journal: " + Errno(), EIO);
    if (sync_) files_.SyncFolder(rtl::FileSystem::FolderOf(journal_));
    headBytes_ = std::move(nh);
    fileSize_ = written;
    seen_.assign(headBytes_.begin(), headBytes_.begin() + std::min<size_t>(headBytes_.size(), 0x78));
    for (auto& [n, c] : cache_) {
      c.dirty = false;
      c.asInFile = true;   // written whole
    }
    dirtyBlocks_ = 0;
    originals_.clear();
    originalCount_ = 0;
    dirty_ = structural_ = false;
  } catch (...) {
    // Put back what the file held: a journal left by a failed write is rolled
    // back now, if the file can be written at all.
    try {
      SettleJournal();
      Discard();
    } catch (...) {
    }
    throw;
  }
}

void TableFile::Discard() { Load(); }

void TableFile::ReleaseBuffers() noexcept {
  std::vector<uint8_t>().swap(journalBuf_);
  std::vector<uint8_t>().swap(runBuf_);
  if (originals_.empty()) std::vector<uint8_t>().swap(originals_);
}

bool TableFile::Refresh() {
  if (dirty_) return false;
  CommitByteHold reading(*this, coherent_ && coherent_() ? F_RDLCK : F_UNLCK);
  uint8_t now[0x78];
  const size_t n = std::min<size_t>(seen_.size(), sizeof now);
  size_t got = 0;
  if (!overlay_.empty()) {
    rtl::FileInfo journal;
    if (files_.Stat(journal_, journal) == 0) return false;   // a journal read through stays as it is while it is there
    overlay_.clear();
  } else {
    if (files_.ReadAll(fd_.Get(), now, n, 0, &got) == 0 && got == n && std::memcmp(now, seen_.data(), n) == 0)
      return false;
    // Changed: perhaps by a writer that died in its commit (a machine gone,
    // its locks with it), whose journal comes first. A live writer's is its
    // own business: a reader is not held up behind a run of commits.
    SettleJournal(false);
  }
  Load();
  return true;
}

TableFile::CommitByteHold::CommitByteHold(TableFile& t, short type) : t_(t) {
  if (type == F_UNLCK) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommitWaitMs);
  for (;;) {
    const int rc = t_.files_.Lock(t_.fd_.Get(), type, kCommitByte, 1, false);
    if (rc == 0) break;
    if (rc != EAGAIN || std::chrono::steady_clock::now() > deadline) {
      if (rc != EAGAIN) return;   // a file system without locks: the folder's locks refused writers already
      throw EDatabaseError("Table " + t_.name_ + " (" + t_.path_ + "): another program, perhaps on another machine, has been " +
                           (type == F_WRLCK ? "reading" : "committing to") + " it for " + std::to_string(kCommitWaitMs / 1000) +
                           " s and does not answer; if that machine has stopped, the file server gives its locks up when "
                           "its lease ends (about two minutes): try again then", EBUSY);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held_ = true;
}

TableFile::CommitByteHold::~CommitByteHold() {
  if (held_) t_.files_.Lock(t_.fd_.Get(), F_UNLCK, kCommitByte, 1, false);
}

void TableFile::Create(const std::string& path, const std::string& pxPath, const Header& h, rtl::FileSystem& files) {
  const std::vector<uint8_t> bytes = BuildHeader(h, false);
  {
    rtl::FileDescriptor f = files.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!f.Valid()) throw EDatabaseError(path + ": cannot create the table: " + Errno());
    if (const int err = files.WriteAll(f.Get(), bytes.data(), bytes.size(), 0)) {
      files.Remove(path);
      throw EDatabaseError(path + ": cannot create the table: " + Errno(err));
    }
  }
  if (h.Keyed()) {
    TableFile t(path, pxPath, false, false, files);
    t.WriteIndex();
  }
}

}  // namespace db::paradox
