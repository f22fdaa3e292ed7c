// The Paradox store of the pass journal: a write-ahead log beside the tables
// (see px_journal.h for the protocol and its invariants).
#include "platform/db/paradox/px_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/db/errors.h"
#include "platform/db/lock_file.h"
#include "platform/db/post_group.h"

namespace db::paradox {

namespace {

// Record types.
constexpr char kVersionRec = 'V', kPassRec = 'P', kDeleteRec = 'X', kGroupRec = 'G', kCommitRec = 'K',
               kAbortRec = 'A';
constexpr uint32_t kMaxRecord = 1u << 30;
const char kFileLock[] = "\x01journal file";

uint32_t Crc32(const char* p, size_t n) {
  static uint32_t table[256];
  static bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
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
  std::string Text() {
    const uint64_t n = U64();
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
  std::string payload(1, type);
  payload += body;
  std::string rec;
  PutU64(rec, payload.size() | (uint64_t{Crc32(payload.data(), payload.size())} << 32));
  return rec + payload;
}

}  // namespace

PxJournal::PxJournal(std::string folder, std::string urlText, LockFile* locks, Hooks hooks)
    : folder_(std::move(folder)), url_(std::move(urlText)), path_(folder_ + "/" + kFileName), locks_(locks),
      hooks_(std::move(hooks)) {}

PxJournal::~PxJournal() {
  for (int64_t id : std::set<int64_t>(claimed_)) Release(id);
  if (fd_ >= 0) ::close(fd_);
}

std::string PxJournal::What(const std::string& doing) const {
  return "Cannot " + doing + " the pass journal " + path_ + " of " + url_;
}

void PxJournal::Reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ino_ = 0;
  end_ = 0;
  version_ = 0;
  maxId_ = 0;
  passes_.clear();
  chunks_.clear();
  unmarked_.clear();
}

void PxJournal::Reload() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw EDatabaseError(What("read") + ": " + std::strerror(errno));
    Reset();
    return;
  }
  if (fd_ < 0 || st.st_ino != ino_) {
    Reset();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw EDatabaseError(What("open") + ": " + std::strerror(errno));
    struct stat fst;
    ::fstat(fd_, &fst);
    ino_ = fst.st_ino;
  }
  struct stat fst;
  if (::fstat(fd_, &fst) != 0) throw EDatabaseError(What("read") + ": " + std::strerror(errno));
  if (fst.st_size <= end_) return;
  std::string buf(static_cast<size_t>(fst.st_size - end_), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, end_ + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EDatabaseError(What("read") + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  size_t pos = 0;
  while (pos + 8 <= buf.size()) {
    uint64_t head = 0;
    for (int i = 0; i < 8; ++i) head |= uint64_t{static_cast<unsigned char>(buf[pos + i])} << (8 * i);
    const uint32_t len = static_cast<uint32_t>(head), crc = static_cast<uint32_t>(head >> 32);
    if (len == 0 || len > kMaxRecord || pos + 8 + len > buf.size()) break;   // torn (1)
    const char* p = buf.data() + pos + 8;
    if (Crc32(p, len) != crc) break;
    const int64_t offset = end_ + static_cast<int64_t>(pos);
    const std::string body(p + 1, len - 1);
    Reader r{body};
    Group g;
    switch (p[0]) {
      case kVersionRec: version_ = static_cast<int>(r.I64()); break;
      case kPassRec: g.passes.push_back(GetPassRec(r)); break;
      case kDeleteRec:
        for (uint64_t n = r.U64(); r.ok && n > 0; --n) g.deletes.push_back(r.I64());
        break;
      case kGroupRec: {
        for (uint64_t n = r.U64(); r.ok && n > 0; --n) g.passes.push_back(GetPassRec(r));
        for (uint64_t n = r.U64(); r.ok && n > 0; --n) g.deletes.push_back(r.I64());
        g.hasChunk = r.U64() != 0;
        if (g.hasChunk) {
          g.chunkPass = r.I64();
          g.chunk.seq = r.I64();
          g.chunk.lastStep = r.I64();
          g.chunk.count = r.I64();
          g.chunk.bytes = r.Text();
        }
        break;
      }
      case kCommitRec:
      case kAbortRec: {
        const int64_t at = r.I64();
        auto it = unmarked_.find(at);
        if (it != unmarked_.end()) {
          if (p[0] == kCommitRec) Apply(it->second);
          unmarked_.erase(it);
        }
        break;
      }
      default: r.ok = false;
    }
    if (!r.ok) throw EDatabaseError(What("read") + ": its record at byte " + std::to_string(offset) +
                                    " is not one this program knows; remove the journal with `dbtool journal " +
                                    url_ + " --forget all`");
    if (p[0] == kPassRec || p[0] == kDeleteRec) Apply(g);
    if (p[0] == kGroupRec) unmarked_[offset] = std::move(g);
    pos += 8 + len;
  }
  end_ += static_cast<int64_t>(pos);
}

void PxJournal::Apply(const Group& g) {
  for (const auto& p : g.passes) {
    passes_[p.id] = p;
    maxId_ = std::max(maxId_, p.id);
  }
  if (g.hasChunk && passes_.count(g.chunkPass)) {
    auto& v = chunks_[g.chunkPass];
    if (v.empty() || v.back().seq < g.chunk.seq) v.push_back(g.chunk);
  }
  for (int64_t id : g.deletes) {
    passes_.erase(id);
    chunks_.erase(id);
  }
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
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw EDatabaseError(What("create") + ": " + std::strerror(errno));
    struct stat st;
    ::fstat(fd_, &st);
    ino_ = st.st_ino;
    end_ = 0;
    // The new name must survive a crash as well as its records.
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  if (::ftruncate(fd_, end_) != 0) throw EDatabaseError(What("write") + ": " + std::strerror(errno));   // (1)
  size_t done = 0;
  while (done < rec.size()) {
    const ssize_t n = ::pwrite(fd_, rec.data() + done, rec.size() - done, end_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EDatabaseError(What("write") + ": " + std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  if (sync && ::fdatasync(fd_) != 0) throw EDatabaseError(What("write") + ": " + std::strerror(errno));
  Reload();   // applies the record as any reader would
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
    throw EDatabaseError(What("read") + ": it has no version; remove it with `dbtool journal " + url_ +
                         " --forget all`");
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

std::string PxJournal::Encode(char type, const Group& g, int64_t) const {
  std::string b;
  PutU64(b, g.passes.size());
  for (const auto& p : g.passes) PutPassRec(b, p);
  PutU64(b, g.deletes.size());
  for (int64_t id : g.deletes) PutU64(b, static_cast<uint64_t>(id));
  PutU64(b, g.hasChunk ? 1 : 0);
  if (g.hasChunk) {
    PutU64(b, static_cast<uint64_t>(g.chunkPass));
    PutU64(b, static_cast<uint64_t>(g.chunk.seq));
    PutU64(b, static_cast<uint64_t>(g.chunk.lastStep));
    PutU64(b, static_cast<uint64_t>(g.chunk.count));
    PutText(b, g.chunk.bytes);
  }
  return Frame(type, b);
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
  Append(Encode(kGroupRec, g, 0));   // (2): synced before any table commits
  written_ = at;
}

void PxJournal::AfterTablesCommit(size_t committed, size_t tables) noexcept {
  if (written_ < 0) return;
  const int64_t at = written_;
  written_ = -1;
  // Some but not all tables: left unmarked, for reconciliation (4).
  if (committed != 0 && committed != tables) return;
  try {
    LockFileForWrite();
    FileLockGuard guard{[this] { UnlockFile(); }};
    Reload();
    std::string b;
    PutU64(b, static_cast<uint64_t>(at));
    Append(Frame(committed ? kCommitRec : kAbortRec, b), false);   // (3)
  } catch (...) {
    // Unmarked: the next reader reconciles it (4).
  }
}

void PxJournal::RolledBack() noexcept {
  staged_ = Group();
  hasStaged_ = false;
}

bool PxJournal::Reconcile(const Group& g, std::vector<journal::Change>& behind) {
  behind.clear();
  if (!g.hasChunk || !hooks_.judge) return false;
  journal::ChunkReader r(g.chunk.bytes, 0, g.chunk.count, "The pass journal " + path_);
  journal::Change c;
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
      std::vector<journal::Change> behind;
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
    std::string b;
    PutU64(b, static_cast<uint64_t>(done[i]));
    recs += Frame(verdict[i] ? kCommitRec : kAbortRec, b);
  }
  if (!recs.empty()) Append(recs);
}

bool PxJournal::NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& out) {
  Reload();
  auto it = chunks_.find(pass);
  if (it == chunks_.end()) return false;
  const auto& v = it->second;
  if (descending) {
    for (auto c = v.rbegin(); c != v.rend(); ++c)
      if (c->seq < seq) {
        out = *c;
        return true;
      }
    return false;
  }
  for (const auto& c : v)
    if (c.seq > seq) {
      out = c;
      return true;
    }
  return false;
}

engine::JournalStore::Totals PxJournal::PassTotals(int64_t pass) {
  Reload();
  Settle(pass);
  Totals t;
  auto it = chunks_.find(pass);
  if (it == chunks_.end() || it->second.empty()) return t;
  t.lastSeq = it->second.back().seq;
  t.lastStep = it->second.back().lastStep;
  for (const auto& c : it->second) t.changes += c.count;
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
  if (fd_ < 0) return;
  std::string b;
  PutU64(b, ids.size());
  for (int64_t id : ids) PutU64(b, static_cast<uint64_t>(id));
  Append(Frame(kDeleteRec, b));
}

void PxJournal::Drop() {
  LockFileForWrite();
  FileLockGuard guard{[this] { UnlockFile(); }};
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw EDatabaseError(What("remove") + ": " + std::strerror(errno));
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
