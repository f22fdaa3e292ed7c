// The Paradox store of the pass journal: a write-ahead log beside the tables
// (see px_journal.h for the protocol and its invariants).
#include "platform/db/paradox/px_journal.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <array>
#include <thread>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"
#include "platform/db/lock_file.h"
#include "platform/db/post_group.h"

namespace db::paradox {

namespace {

// Record types.
constexpr char kVersionRec = 'V', kPassRec = 'P', kDeleteRec = 'X', kGroupRec = 'G', kCommitRec = 'K',
               kAbortRec = 'A';
// Journal format 3 writes groups and marks packed (varints; a mark names its
// group by the distance back to it), a few dozen bytes for a commit of one
// change where the fixed-width records above took some 120; both are read.
constexpr char kPackedGroupRec = 'g', kPackedCommitRec = 'k', kPackedAbortRec = 'a';
constexpr uint32_t kMaxRecord = 1u << 30;
const char kFileLock[] = "\x01journal file";

// The CRC-32 of the records' frames (the polynomial of zip and PNG), eight
// bytes a step through eight tables: a pass's chunk is framed once a commit.
uint32_t Crc32(const char* p, size_t n) {
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; b += 8, n -= 8) {
    const uint32_t lo = c ^ (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^
        tables[3][b[4]] ^ tables[2][b[5]] ^ tables[1][b[6]] ^ tables[0][b[7]];
  }
  for (; n; --n) c = tables[0][(c ^ *b++) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
using journal::PutVarint;
void PutText(std::string& s, const std::string& t) {
  PutU64(s, t.size());
  s += t;
}

struct Reader {
  const std::string& b;
  size_t pos = 0;
  bool ok = true;
  uint64_t U64() {
    if (pos + 8 > b.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(b[pos + i])} << (8 * i);
    pos += 8;
    return v;
  }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(b[pos++]);
      v |= uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  int64_t VarI64() { return static_cast<int64_t>(Varint()); }
  std::string VarText() { return Bytes(Varint()); }
  std::string Text() { return Bytes(U64()); }
  std::string Bytes(uint64_t n) {
    if (!ok || n > b.size() - pos) {
      ok = false;
      return {};
    }
    std::string t = b.substr(pos, n);
    pos += n;
    return t;
  }
};

void PutPassRec(std::string& s, const engine::JournalPass& p) {
  PutU64(s, static_cast<uint64_t>(p.id));
  PutText(s, p.tool);
  PutU64(s, static_cast<uint64_t>(p.target));
  PutText(s, p.started);
  PutText(s, p.finished);
  PutText(s, p.state);
  PutText(s, p.host);
  PutU64(s, static_cast<uint64_t>(p.pid));
}

engine::JournalPass GetPassRec(Reader& r) {
  engine::JournalPass p;
  p.id = r.I64();
  p.tool = r.Text();
  p.target = r.I64();
  p.started = r.Text();
  p.finished = r.Text();
  p.state = r.Text();
  p.host = r.Text();
  p.pid = r.I64();
  return p;
}

std::string Frame(char type, const std::string& body) {
  // Built in place: a pass's chunk is a megabyte.
  std::string rec(8, '\0');
  rec.reserve(9 + body.size());
  rec.push_back(type);
  rec += body;
  const uint64_t head = (rec.size() - 8) | (uint64_t{Crc32(rec.data() + 8, rec.size() - 8)} << 32);
  for (int i = 0; i < 8; ++i) rec[static_cast<size_t>(i)] = static_cast<char>(head >> (8 * i));
  return rec;
}

// A record's head: its length and the CRC of its payload, 8 bytes LE.
void ReadHead(const char* h, uint32_t& len, uint32_t& crc) {
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head |= uint64_t{static_cast<unsigned char>(h[i])} << (8 * i);
  len = static_cast<uint32_t>(head);
  crc = static_cast<uint32_t>(head >> 32);
}

// Writes all of `data` at `at`; throws `what` with the reason.
void WriteAt(rtl::FileSystem& files, const rtl::FileDescriptor& fd, const std::string& data, int64_t at,
             const std::string& what) {
  if (const int err = files.WriteAll(fd.Get(), data.data(), data.size(), static_cast<uint64_t>(at)))
    throw EDatabaseError(what + ": " + std::strerror(err));
}

}  // namespace

PxJournal::PxJournal(std::string folder, std::string urlText, LockFile* locks, Hooks hooks, bool sync,
                     rtl::FileSystem& files)
    : folder_(std::move(folder)), url_(std::move(urlText)), path_(folder_ + "/" + kFileName), locks_(locks),
      hooks_(std::move(hooks)), files_(files), sync_(sync) {}

PxJournal::~PxJournal() {
  UnlockHeldForMark();
  for (int64_t id : std::set<int64_t>(claimed_)) Release(id);
}

std::string PxJournal::What(const std::string& doing) const {
  return "Cannot " + doing + " the pass journal " + path_ + " of " + url_;
}

std::string PxJournal::Vanished() const {
  return What("write") + ": it was removed or replaced while the pass ran, and no longer holds the pass; nothing "
                         "of this commit was written";
}

void PxJournal::Reset() noexcept {
  fd_.Close();
  ino_ = 0;
  end_ = 0;
  size_ = 0;
  version_ = 0;
  maxId_ = 0;
  passes_.clear();
  passBytes_.clear();
  chunks_.clear();
  unmarked_.clear();
  dead_ = 0;
  versionBytes_ = 0;
}

bool PxJournal::ReadAt(int64_t offset, char* out, size_t n) const {
  size_t got = 0;
  if (const int err = files_.ReadAll(fd_.Get(), out, n, static_cast<uint64_t>(offset), &got))
    throw EDatabaseError(What("read") + ": " + std::strerror(err));
  return got == n;
}

void PxJournal::Reload() {
  rtl::FileInfo st;
  if (const int err = files_.Stat(path_, st)) {
    if (err != ENOENT) throw EDatabaseError(What("read") + ": " + std::strerror(err));
    Reset();
    return;
  }
  if (!fd_.Valid() || st.inode != ino_) {
    // New, or replaced (by Drop or a compaction): read from its start.
    Reset();
    fd_ = files_.Open(path_, O_RDWR);
    if (!fd_.Valid() && errno == EACCES) fd_ = files_.Open(path_, O_RDONLY);
    if (!fd_.Valid()) throw EDatabaseError(What("open") + ": " + std::strerror(errno));
    rtl::FileInfo fst;
    files_.Stat(fd_.Get(), fst);
    ino_ = fst.inode;
  }
  rtl::FileInfo fst;
  if (const int err = files_.Stat(fd_.Get(), fst)) throw EDatabaseError(What("read") + ": " + std::strerror(err));
  size_ = static_cast<int64_t>(fst.size);
  // Read through a window of a megabyte or one record, whichever is larger,
  // so that a journal of any size is read in bounded memory.
  constexpr size_t kWindow = 1 << 20;
  std::string buf;
  int64_t bufAt = end_;
  while (end_ + 8 <= size_) {
    if (end_ + 8 > bufAt + static_cast<int64_t>(buf.size())) {
      bufAt = end_;
      buf.resize(static_cast<size_t>(std::min<int64_t>(kWindow, size_ - end_)));
      if (!ReadAt(bufAt, buf.data(), buf.size())) break;
    }
    const char* h = buf.data() + (end_ - bufAt);
    uint32_t len, crc;
    ReadHead(h, len, crc);
    if (len == 0 || len > kMaxRecord || end_ + 8 + len > size_) break;   // torn (1)
    if (end_ + 8 + len > bufAt + static_cast<int64_t>(buf.size())) {
      bufAt = end_;
      buf.resize(std::max<size_t>(8 + len, static_cast<size_t>(std::min<int64_t>(kWindow, size_ - end_))));
      if (!ReadAt(bufAt, buf.data(), buf.size())) break;
    }
    const char* p = buf.data() + (end_ - bufAt) + 8;
    if (Crc32(p, len) != crc) break;
    Parse(p, len, end_);
    end_ += 8 + len;
  }
}

void PxJournal::Parse(const char* p, uint32_t len, int64_t offset) {
  const std::string body(p + 1, len - 1);
  Reader r{body};
  Group g;
  const int64_t bytes = 8 + static_cast<int64_t>(len);
  switch (p[0]) {
    case kVersionRec:
      version_ = static_cast<int>(r.I64());
      dead_ += versionBytes_;
      versionBytes_ = bytes;
      break;
    case kPassRec: g.passes.push_back(GetPassRec(r)); break;
    case kDeleteRec:
      for (uint64_t n = r.U64(); r.ok && n > 0; --n) g.deletes.push_back(r.I64());
      break;
    case kGroupRec:
    case kPackedGroupRec: r.ok = GetGroup(p[0], body, g); break;
    case kCommitRec:
    case kAbortRec:
    case kPackedCommitRec:
    case kPackedAbortRec: {
      const bool packed = p[0] == kPackedCommitRec || p[0] == kPackedAbortRec;
      const int64_t at = packed ? offset - r.VarI64() : r.I64();
      auto it = unmarked_.find(at);
      if (it != unmarked_.end()) {
        if (p[0] == kCommitRec || p[0] == kPackedCommitRec) {
          it->second.bytes += bytes;
          Apply(it->second, at);
        } else {
          dead_ += it->second.bytes + bytes;
        }
        unmarked_.erase(it);
      } else {
        dead_ += bytes;
      }
      break;
    }
    default: r.ok = false;
  }
  if (!r.ok)
    throw EDatabaseError(What("read") + ": its record at byte " + std::to_string(offset) +
                         " is not one this program knows; remove the journal with `" +
                         engine::ForgetJournalCommand(url_) + "`");
  g.bytes = bytes;
  if (p[0] == kPassRec || p[0] == kDeleteRec) Apply(g, -1);
  // A group waits for its mark with its bytes (a reconciliation reads them);
  // once marked, only its offset is kept (Apply).
  if (p[0] == kGroupRec || p[0] == kPackedGroupRec) unmarked_[offset] = std::move(g);
}

void PxJournal::Apply(const Group& g, int64_t offset) {
  // What a record's bytes hold that is still part of the journal: a pass's
  // newest record, and its committed chunks; the rest is dead, for Compact.
  int64_t kept = 0;
  for (const auto& p : g.passes) {
    auto it = passes_.find(p.id);
    if (it != passes_.end()) dead_ += passBytes_[p.id];
    passes_[p.id] = p;
    passBytes_[p.id] = 0;
    maxId_ = std::max(maxId_, p.id);
  }
  if (g.hasChunk && passes_.count(g.chunkPass)) {
    auto& c = chunks_[g.chunkPass];
    if (c.chunks.empty() || c.chunks.back().seq < g.chunk.seq) {
      c.chunks.push_back({g.chunk.seq, offset});
      c.lastStep = g.chunk.lastStep;
      c.changes += g.chunk.count;
      c.bytes += g.bytes;
      kept = g.bytes;
    }
  }
  // A pass record on its own is the pass's newest; in a group, it rides on
  // the group's bytes (counted once, with the chunk or as dead).
  if (!g.hasChunk && g.passes.size() == 1 && g.deletes.empty()) {
    passBytes_[g.passes[0].id] = g.bytes;
    kept = g.bytes;
  }
  for (int64_t id : g.deletes) {
    auto c = chunks_.find(id);
    if (c != chunks_.end()) dead_ += c->second.bytes;
    dead_ += passBytes_[id];
    passes_.erase(id);
    passBytes_.erase(id);
    if (c != chunks_.end()) chunks_.erase(c);
  }
  dead_ += g.bytes - kept;
}

bool PxJournal::ReadChunkAt(int64_t offset, engine::JournalChunk& out) {
  char h[8];
  if (!ReadAt(offset, h, 8))
    throw EDatabaseError(What("read") + ": a chunk at byte " + std::to_string(offset) + " is gone");
  uint32_t len, crc;
  ReadHead(h, len, crc);
  std::string payload(len, '\0');
  if (len == 0 || len > kMaxRecord || !ReadAt(offset + 8, payload.data(), len) || Crc32(payload.data(), len) != crc ||
      (payload[0] != kGroupRec && payload[0] != kPackedGroupRec))
    throw EDatabaseError(What("read") + ": its chunk at byte " + std::to_string(offset) +
                         " is damaged; remove the journal with `" + engine::ForgetJournalCommand(url_) + "`");
  Group g;
  if (!GetGroup(payload[0], payload.substr(1), g))
    throw EDatabaseError(What("read") + ": its chunk at byte " + std::to_string(offset) + " is damaged");
  if (!g.hasChunk) return false;
  out = std::move(g.chunk);
  return true;
}

void PxJournal::LockFileForWrite() {
  if (fileLocked_++) return;
  if (!locks_) {
    fileLocked_ = 0;
    throw EDatabaseError(What("write") + ": the folder is open read-only");
  }
  const int64_t deadline = engine::MonotonicNs() + 10'000'000'000;
  while (!locks_->TryTableLock(kFileLock, true)) {
    if (engine::MonotonicNs() > deadline) {
      fileLocked_ = 0;
      throw EDatabaseError(What("write") + ": another program keeps it locked; try again", EBUSY);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PxJournal::UnlockFile() noexcept {
  if (fileLocked_ > 0 && --fileLocked_ == 0 && locks_) locks_->TableUnlock(kFileLock);
}

void PxJournal::Append(const std::string& rec, bool sync) {
  // Caller holds the file lock and has reloaded: end_ is the true end.
  if (!fd_.Valid()) {
    fd_ = files_.Open(path_, O_RDWR | O_CREAT, 0666);
    if (!fd_.Valid()) throw EDatabaseError(What("create") + ": " + std::strerror(errno));
    rtl::FileInfo st;
    files_.Stat(fd_.Get(), st);
    ino_ = st.inode;
    end_ = 0;
    files_.SyncFolder(folder_);   // the new name must survive a crash as well as its records
  }
  if (size_ > end_ && files_.Truncate(fd_.Get(), static_cast<uint64_t>(end_)) != 0)   // a torn tail (1)
    throw EDatabaseError(What("write") + ": " + std::strerror(errno));
  WriteAt(files_, fd_, rec, end_, What("write"));
  if (sync && sync_ && files_.Sync(fd_.Get(), rtl::FileSystem::SyncKind::kData) != 0)
    throw EDatabaseError(What("write") + ": " + std::strerror(errno));
  // Applied as any reader applies them, from the bytes just written rather
  // than read back: under the file lock nothing else was appended.
  for (size_t p = 0; p + 8 <= rec.size();) {
    uint32_t len, crc;
    ReadHead(rec.data() + p, len, crc);
    assert(p + 8 + len <= rec.size() && Crc32(rec.data() + p + 8, len) == crc);
    Parse(rec.data() + p + 8, len, end_);
    end_ += 8 + len;
    p += 8 + len;
  }
  size_ = end_;
}

namespace {
struct FileLockGuard {
  std::function<void()> unlock;
  ~FileLockGuard() { unlock(); }
};
}  // namespace

int PxJournal::Version() {
  Reload();
  if (end_ > 0 && version_ == 0)   // a file torn before its first record is none
    throw EDatabaseError(What("read") + ": it has no version; remove it with `" +
                         engine::ForgetJournalCommand(url_) + "`");
  return version_;
}

std::vector<engine::JournalPass> PxJournal::Passes() {
  Reload();
  Settle(0);
  std::vector<engine::JournalPass> out;
  for (const auto& [id, p] : passes_) out.push_back(p);
  return out;
}

int64_t PxJournal::PutPass(const engine::JournalPass& pass, int version) {
  if (pass.id && hooks_.inTxn && hooks_.inTxn()) {
    // Commits with the transaction's chunk (2).
    staged_.passes.push_back(pass);
    hasStaged_ = true;
    return pass.id;
  }
  LockFileForWrite();
  FileLockGuard g{[this] { UnlockFile(); }};
  Reload();
  std::string recs;
  if (version_ < version) {
    std::string b;
    PutU64(b, static_cast<uint64_t>(version));
    recs += Frame(kVersionRec, b);
  }
  if (pass.id && !passes_.count(pass.id)) throw EDatabaseError(Vanished(), ENOENT);
  engine::JournalPass p = pass;
  if (!p.id) p.id = maxId_ + 1;   // (6)
  std::string b;
  PutPassRec(b, p);
  recs += Frame(kPassRec, b);
  Append(recs);
  return p.id;
}

void PxJournal::PutChunk(int64_t pass, const engine::JournalChunk& chunk) {
  if (hooks_.inTxn && !hooks_.inTxn()) throw EDatabaseError(What("write") + ": no transaction is open");
  staged_.hasChunk = true;
  staged_.chunkPass = pass;
  staged_.chunk = chunk;
  hasStaged_ = true;
}

bool PxJournal::GetGroup(char type, const std::string& body, Group& g) {
  Reader r{body};
  // Format 3 packs the counts and numbers as varints; format 2 wrote them at
  // fixed widths. The fields and their order are the same.
  const bool packed = type == kPackedGroupRec;
  auto count = [&] { return packed ? r.Varint() : r.U64(); };
  auto number = [&] { return packed ? r.VarI64() : r.I64(); };
  for (uint64_t n = count(); r.ok && n > 0; --n) g.passes.push_back(GetPassRec(r));
  for (uint64_t n = count(); r.ok && n > 0; --n) g.deletes.push_back(number());
  g.hasChunk = count() != 0;
  if (g.hasChunk) {
    g.chunkPass = number();
    g.chunk.seq = number();
    g.chunk.lastStep = number();
    g.chunk.count = number();
    g.chunk.bytes = packed ? r.VarText() : r.Text();
  }
  return r.ok;
}

std::string PxJournal::Mark(bool committed, int64_t markAt, int64_t groupAt) {
  std::string b;
  PutVarint(b, static_cast<uint64_t>(markAt - groupAt));
  return Frame(committed ? kPackedCommitRec : kPackedAbortRec, b);
}

std::string PxJournal::Encode(const Group& g) const {
  std::string b;
  PutVarint(b, g.passes.size());
  for (const auto& p : g.passes) PutPassRec(b, p);
  PutVarint(b, g.deletes.size());
  for (int64_t id : g.deletes) PutVarint(b, static_cast<uint64_t>(id));
  PutVarint(b, g.hasChunk ? 1 : 0);
  if (g.hasChunk) {
    PutVarint(b, static_cast<uint64_t>(g.chunkPass));
    PutVarint(b, static_cast<uint64_t>(g.chunk.seq));
    PutVarint(b, static_cast<uint64_t>(g.chunk.lastStep));
    PutVarint(b, static_cast<uint64_t>(g.chunk.count));
    PutVarint(b, g.chunk.bytes.size());
    b += g.chunk.bytes;
  }
  return Frame(kPackedGroupRec, b);
}

void PxJournal::BeforeTablesCommit() {
  written_ = -1;
  if (!hasStaged_) return;
  Group g = std::move(staged_);
  staged_ = Group();
  hasStaged_ = false;
  LockFileForWrite();
  FileLockGuard guard{[this] { UnlockFile(); }};
  Reload();
  // The file was removed (or replaced by one without this pass) while the
  // pass ran: a new file begun with this group would hold records of a pass
  // it does not know, and no version, which no reader takes. The commit
  // fails instead, naming the file, and nothing of it is written.
  bool unknown = g.hasChunk && !passes_.count(g.chunkPass);
  for (const auto& p : g.passes) unknown |= !passes_.count(p.id);
  if (unknown) throw EDatabaseError(Vanished(), ENOENT);
  if (!g.hasChunk) {
    // Nothing to reconcile against: the pass records go in as they are.
    std::string recs;
    for (const auto& p : g.passes) {
      std::string b;
      PutPassRec(b, p);
      recs += Frame(kPassRec, b);
    }
    if (!g.deletes.empty()) {
      std::string b;
      PutU64(b, g.deletes.size());
      for (int64_t id : g.deletes) PutU64(b, static_cast<uint64_t>(id));
      recs += Frame(kDeleteRec, b);
    }
    Append(recs);
    return;
  }
  const int64_t at = end_;
  Append(Encode(g));   // (2): written before any table commits
  written_ = at;
  writtenIno_ = ino_;
  // (5): the lock is kept until the mark follows, so that nothing is
  // appended in between and the mark needs no look at the file again.
  guard.unlock = [] {};
  lockedForMark_ = true;
}

void PxJournal::AfterTablesCommit(size_t committed, size_t tables) noexcept {
  if (written_ < 0) return;
  const int64_t at = written_;
  written_ = -1;
  FileLockGuard guard{[this] { UnlockHeldForMark(); }};
  // Some but not all tables: left unmarked, for reconciliation (4).
  if (committed != 0 && committed != tables) return;
  try {
    // Under the lock held since the group nothing was appended and the
    // file was not replaced (Drop takes the lock too): the mark goes to the
    // end the group left, in the group's file.
    assert(ino_ == writtenIno_);
    Append(Mark(committed != 0, end_, at), false);   // (3)
  } catch (...) {
    // Unmarked: the next reader reconciles it (4).
  }
}

void PxJournal::UnlockHeldForMark() noexcept {
  if (!lockedForMark_) return;
  lockedForMark_ = false;
  UnlockFile();
}

void PxJournal::RolledBack() noexcept {
  staged_ = Group();
  hasStaged_ = false;
  if (written_ >= 0) {
    written_ = -1;   // its group stays unmarked, for reconciliation (4)
    UnlockHeldForMark();
  }
}

bool PxJournal::Reconcile(const Group& g, std::vector<journal::Entry>& behind) {
  behind.clear();
  if (!g.hasChunk || !hooks_.judge) return false;
  journal::ChunkReader r(g.chunk.bytes, 0, g.chunk.count, "The pass journal " + path_);
  journal::Entry c;
  bool any = false;
  while (r.Next(c)) {
    const int now = hooks_.judge(c);
    if (now == 1) any = true;
    else if (now == 0) behind.push_back(c);
  }
  if (!any) behind.clear();
  return any;
}

void PxJournal::Settle(int64_t onlyPass) {
  // A reconciliation may write rows: never inside an open transaction.
  if (unmarked_.empty() || !locks_ || (hooks_.inTxn && hooks_.inTxn())) return;
  std::vector<int64_t> done;
  std::vector<bool> verdict;
  for (const auto& [at, g] : unmarked_) {
    const int64_t pass = g.chunkPass;
    if (onlyPass && pass != onlyPass) continue;
    // Only a group whose writer is gone: its pass's claim is free, or ours.
    bool tookClaim = false;
    if (!claimed_.count(pass)) {
      if (!locks_->TryTableLock("\x01journal pass " + std::to_string(pass), true)) continue;
      tookClaim = true;
    }
    bool ok = false;
    try {
      std::vector<journal::Entry> behind;
      ok = Reconcile(g, behind);
      if (!behind.empty()) {
        if (!hooks_.rollForward) throw EDatabaseError(What("complete") + ": a commit was cut short");
        hooks_.rollForward(behind);
      }
    } catch (...) {
      if (tookClaim) locks_->TableUnlock("\x01journal pass " + std::to_string(pass));
      throw;
    }
    if (tookClaim) locks_->TableUnlock("\x01journal pass " + std::to_string(pass));
    done.push_back(at);
    verdict.push_back(ok);
  }
  if (done.empty()) return;
  LockFileForWrite();
  FileLockGuard guard{[this] { UnlockFile(); }};
  Reload();
  std::string recs;
  for (size_t i = 0; i < done.size(); ++i) {
    if (!unmarked_.count(done[i])) continue;   // another reader settled it
    recs += Mark(verdict[i], end_ + static_cast<int64_t>(recs.size()), done[i]);
  }
  if (!recs.empty()) Append(recs);
}

bool PxJournal::NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& out) {
  Reload();
  auto it = chunks_.find(pass);
  if (it == chunks_.end()) return false;
  const auto& v = it->second.chunks;
  const auto bySeq = [](const ChunkAt& c, int64_t s) { return c.seq < s; };
  if (descending) {
    auto c = std::lower_bound(v.begin(), v.end(), seq, bySeq);   // first with seq >= `seq`
    if (c == v.begin()) return false;
    --c;
    return ReadChunkAt(c->offset, out);
  }
  auto c = std::lower_bound(v.begin(), v.end(), seq + 1, bySeq);
  if (c == v.end()) return false;
  return ReadChunkAt(c->offset, out);
}

engine::JournalStore::Totals PxJournal::PassTotals(int64_t pass) {
  Reload();
  Settle(pass);
  Totals t;
  auto it = chunks_.find(pass);
  if (it == chunks_.end() || it->second.chunks.empty()) return t;
  t.lastSeq = it->second.chunks.back().seq;
  t.lastStep = it->second.lastStep;
  t.changes = it->second.changes;
  return t;
}

void PxJournal::DeletePasses(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  if (hooks_.inTxn && hooks_.inTxn()) {
    staged_.deletes.insert(staged_.deletes.end(), ids.begin(), ids.end());
    hasStaged_ = true;
    return;
  }
  LockFileForWrite();
  FileLockGuard guard{[this] { UnlockFile(); }};
  Reload();
  if (!fd_.Valid()) return;
  std::string b;
  PutU64(b, ids.size());
  for (int64_t id : ids) PutU64(b, static_cast<uint64_t>(id));
  Append(Frame(kDeleteRec, b));
  guard.unlock = [] {};
  UnlockFile();
  MaybeCompact();
}

void PxJournal::MaybeCompact() noexcept {
  if (dead_ < kCompactMinBytes || dead_ * 2 < size_ || !locks_ || hasStaged_ || written_ >= 0) return;
  try {
    Compact();
  } catch (...) {
    // The file stays as it was, whole; a later commit tries again.
  }
}

void PxJournal::Compact() {
  LockFileForWrite();
  FileLockGuard guard{[this] { UnlockFile(); }};
  Reload();
  // (7): a group without its mark is a commit in flight or one to reconcile,
  // and its mark will name an offset of this file.
  if (!fd_.Valid() || !unmarked_.empty()) return;
  const std::string fresh = path_ + kCompactSuffix;
  const rtl::FileDescriptor out = files_.Open(fresh, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out.Valid()) throw EDatabaseError(What("compact") + ": " + std::strerror(errno));
  std::string buf;
  int64_t at = 0;
  auto flush = [&] {
    WriteAt(files_, out, buf, at, What("compact"));
    at += static_cast<int64_t>(buf.size());
    buf.clear();
  };
  auto put = [&](const std::string& rec) {
    buf += rec;
    if (buf.size() >= (1u << 20)) flush();
  };
  std::string b;
  PutU64(b, static_cast<uint64_t>(version_));
  put(Frame(kVersionRec, b));
  if (maxId_ > 0 && !passes_.count(maxId_)) {
    // (6): the largest id stays known, as a pass added and deleted.
    engine::JournalPass gone;
    gone.id = maxId_;
    gone.state = "finished";
    b.clear();
    PutPassRec(b, gone);
    put(Frame(kPassRec, b));
    b.clear();
    PutU64(b, 1);
    PutU64(b, static_cast<uint64_t>(maxId_));
    put(Frame(kDeleteRec, b));
  }
  for (const auto& [id, p] : passes_) {
    b.clear();
    PutPassRec(b, p);
    put(Frame(kPassRec, b));
  }
  for (const auto& [id, pc] : chunks_) {
    if (!passes_.count(id)) continue;
    for (const ChunkAt& c : pc.chunks) {
      Group g;
      g.hasChunk = true;
      g.chunkPass = id;
      if (!ReadChunkAt(c.offset, g.chunk)) continue;
      const int64_t groupAt = at + static_cast<int64_t>(buf.size());
      put(Encode(g));
      put(Mark(true, at + static_cast<int64_t>(buf.size()), groupAt));
    }
  }
  flush();
  // The new file is whole on the disk before its name replaces the old one,
  // whatever the tables' sync setting: a rename that outlived its data to a
  // power cut would lose the whole journal.
  if (files_.Sync(out.Get(), rtl::FileSystem::SyncKind::kData) != 0)
    throw EDatabaseError(What("compact") + ": " + std::strerror(errno));
  if (files_.Rename(fresh, path_) != 0) throw EDatabaseError(What("compact") + ": " + std::strerror(errno));
  files_.SyncFolder(folder_);
  Reset();
  Reload();
}

void PxJournal::Drop() {
  LockFileForWrite();
  FileLockGuard guard{[this] { UnlockFile(); }};
  files_.Remove(path_ + kCompactSuffix);   // left by a compaction cut short, if any
  if (const int err = files_.Remove(path_); err != 0 && err != ENOENT)
    throw EDatabaseError(What("remove") + ": " + std::strerror(err));
  Reset();
  staged_ = Group();
  hasStaged_ = false;
}

bool PxJournal::Claim(int64_t pass) {
  if (!locks_) throw EDatabaseError("Database " + folder_ + " is open read-only: its passes cannot be run");
  if (!locks_->TryTableLock("\x01journal pass " + std::to_string(pass), true)) return false;
  claimed_.insert(pass);
  try {
    Reload();
    Settle(pass);   // (4): the writer of an unmarked group of this pass is gone
  } catch (...) {
    Release(pass);
    throw;
  }
  return true;
}

void PxJournal::Release(int64_t pass) noexcept {
  if (!claimed_.erase(pass)) return;
  if (locks_) locks_->TableUnlock("\x01journal pass " + std::to_string(pass));
}

}  // namespace db::paradox
