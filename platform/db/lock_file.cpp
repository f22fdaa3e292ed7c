// The lock file beside a database (see lock_file.h): a table of record locks
// in shared memory, owner slots whose liveness is a byte-range lock, the
// table locks, the table marks, and the write-turn signal.
//
// The file:
//
//   offset 0       Header: magic, version, capacity; the table's mutex (a
//                  robust, process-shared pthread mutex); the count of
//                  entries in use; the write-turn words.
//   kSlotsOffset   kSlots owner records: the slot's generation and how many
//                  entries it owns.
//   kMarksOffset   kSlots mark records: how many tables the slot's owner has
//                  marked, and their TableLockSeeds (kAllTables: every
//                  table). The header's `marked` bits say which slots have
//                  marks, so that an edit looks only at those.
//   kEntriesOffset Capacity() entries of 64 bits, open addressing with linear
//                  probing: (lock id's high 48 bits << 16) | owner tag, where
//                  the tag is (generation << 8) | slot; 0 is an empty entry.
//
// Byte-range locks (open-file-description locks, so one per LockFile even
// within a process; they lie beyond the mapped bytes and never touch them):
//
//   kInitByte            held (waiting) while a process sets the file up or
//                        claims a slot;
//   kLiveBase + slot     held by the slot's owner for as long as the LockFile
//                        is open: the kernel drops it when the process dies,
//                        however it dies;
//   TableRegion(name)    table locks, on a second descriptor (shared: open,
//                        exclusive: opened exclusively).
//
// A machine's processes share this file, never another machine's: where the
// folder is shared between machines (machine_locks.h), every lock, mark and
// table lock taken here is also taken between the machines, here first.
//
// Invariants:
//   (1) A slot is owned by whoever holds its liveness byte; an owner holds
//       exactly one, from ClaimSlot to the destructor.
//   (2) An entry is live when its tag's generation is the slot's generation
//       and the slot's liveness byte is held; every other entry is dead and
//       counts as free. Liveness is asked of the kernel (F_OFD_GETLK) only
//       when an entry of another owner is met: never on a lock of our own.
//   (3) The mutex guards the entries, `used` and the slot records. It is
//       held only for a few probes (or one Unlock batch), never across a call
//       that may block, except the liveness question of (2).
//   (4) A slot's claimer bumps its generation and clears the entries of the
//       slot's dead owner before it takes any lock, so a new owner never
//       inherits a lock.
//   (5) The file is set up (zeroed, mutex made, magic written last) only
//       under kInitByte and only when no liveness byte is held: nobody uses
//       it then. A file left by dead processes is set up afresh.
//   (6) An owner that dies holding the mutex leaves it to the next locker as
//       EOWNERDEAD, which rebuilds the table from its entries (a backward
//       shift cut short may have left one entry twice or out of place) before
//       marking the mutex consistent.
//       An owner stopped while it holds the mutex (SIGSTOP, a debugger) is
//       alive, so the mutex stays taken: the paths that may fail (claiming a
//       slot, taking a lock) wait for it at most kStalledNs and then report
//       the file as held by a program that does not go on, rather than hang
//       behind it; releases wait as long as it takes, as they cannot fail.
//   (7) `used` + 1 <= Capacity() * 3 / 4 after every insert: probes stay
//       short; a table that would pass it first drops its dead entries, and
//       else refuses the lock (kFull).
//   (8) The write-turn words are hints, read and written without the mutex:
//       a waiter stamps lastWaitNs and lastWaitTag at every retry (about
//       every millisecond) and a stamp counts for kWaitFreshNs only, so a
//       waiter that dies stops counting at once; `turns` only grows. A wrong
//       hint costs an early commit or a short wait, never a lost write.
//   (9) A mark says that its owner may hold posts of the table that are
//       not committed. An owner marks a table before it releases the lock of
//       a record it posted there (the book's order), and clears its marks
//       only after its commit or rollback has ended; TryLock reads marks and
//       locks under one hold of the mutex. So while a post of another owner
//       is uncommitted, its record is either locked or in a marked table.
//       Marks, like entries, count only while their slot's liveness byte is
//       held (a claimer clears the slot's marks first, (4)); a `marked` bit
//       is set exactly when its slot's count is not 0.
//  (10) Every byte of the mapping has its space on the disk before the file
//       is mapped (Allocate; zeros written where the file system cannot
//       allocate). A page of a sparse file is given its space only when it
//       is first touched, and on a full disk that touch is SIGBUS: a lock
//       file that cannot have its space is an error of the constructor.
//  (11) The last owner out removes the file, as SQLite removes its -wal and
//       -shm: under kInitByte it drops its liveness byte and, when no other
//       is held, unlinks the file while still holding kInitByte. An opener
//       claims its slot under kInitByte too, so it either comes first (and
//       the closer sees its liveness byte and leaves the file) or finds,
//       once it holds kInitByte, that the file it opened has no name any
//       more (no links, or the path names another file) and opens the path
//       again. So two live owners never use two different files. A closer
//       waits for kInitByte only briefly: one that does not get it leaves
//       the file to the next owner out rather than hang behind a stopped
//       process.
#include "platform/db/lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/machine_locks.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/fnv.h"

namespace db {
namespace {

constexpr char kMagic[16] = "dblocks-shm-v2";
constexpr uint32_t kVersion = 2;
// A lock lasts from an edit to its post, so the table holds about as many
// entries as there are records in edit mode in every program: a small table,
// which stays in the processor's cache however the keys of a pass are spread.
constexpr size_t kCapacity = size_t{1} << 14;
constexpr int kSlots = 256;
constexpr size_t kSlotsOffset = 4096;
constexpr size_t kMarksOffset = 8192;
constexpr size_t kEntriesOffset = kMarksOffset + kSlots * 128;
constexpr uint64_t kAllTables = ~uint64_t{0};
constexpr size_t kFileSize = kEntriesOffset + kCapacity * sizeof(uint64_t);
constexpr off_t kInitByte = off_t{1} << 30;
constexpr off_t kLiveBase = kInitByte + 1;
constexpr int64_t kWaitFreshNs = 10'000'000;   // a waiter asks again every ~1 ms

}  // namespace

std::string LockFile::StalledText(const std::string& path) {
  return "The lock file " + path +
         " is held by another program that does not go on (stopped, for instance by Ctrl-Z or a debugger); "
         "let it continue or end it, and try again";
}

namespace {

[[noreturn]] void Failure(const std::string& path, const std::string& what) {
  throw EDatabaseError(what + " (lock file " + path + "): " + std::strerror(errno));
}

// An open-file-description lock on [start, start+len); false when another
// description holds a conflicting lock (never with wait) or the lock cannot
// be taken.
bool SetLock(rtl::FileSystem& files, const rtl::FileDescriptor& fd, short type, off_t start, off_t len, bool wait) {
  return files.Lock(fd.Get(), type, start, len, wait) == 0;
}

// Whether another description holds a write lock conflicting with ours on
// [start, start+len); when in doubt, alive.
bool Held(rtl::FileSystem& files, const rtl::FileDescriptor& fd, off_t start, off_t len) {
  bool held = true;
  files.LockHeld(fd.Get(), F_WRLCK, start, len, held);
  return held;
}

off_t TableRegion(const std::string& tableName) {
  // The same in every process and build (fnv.h).
  const uint64_t h = rtl::Fnv1aNoCase(tableName);
  return static_cast<off_t>(((h & ((uint64_t{1} << 22) - 1)) + 1) << 40);
}

uint64_t EntryOf(LockId id, uint16_t tag) { return (id & ~uint64_t{0xffff}) | tag; }
uint64_t KeyBits(uint64_t entry) { return entry & ~uint64_t{0xffff}; }
uint16_t TagOf(uint64_t entry) { return static_cast<uint16_t>(entry & 0xffff); }
size_t Home(uint64_t entry) { return static_cast<size_t>(entry >> 16) & (kCapacity - 1); }

}  // namespace

struct LockFile::Shared {
  struct Header {
    char magic[16];
    uint32_t version;
    uint32_t capacity;
    alignas(64) pthread_mutex_t mutex;
    alignas(64) uint64_t used;
    uint64_t marked[kSlots / 64];   // slots whose mark count is not 0 (9)
    alignas(64) int64_t lastWaitNs;   // atomic: the write-turn words
    uint32_t lastWaitTag;
    uint64_t turns;
  };
  struct Slot {
    uint32_t generation;
    uint32_t entries;
  };
  struct Marks {
    uint64_t count;
    uint64_t table[LockFile::kMarksPerOwner];
  };
  Header& header() { return *reinterpret_cast<Header*>(this); }
  Slot* slots() { return reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + kSlotsOffset); }
  Marks* marks() { return reinterpret_cast<Marks*>(reinterpret_cast<char*>(this) + kMarksOffset); }
  uint64_t* entries() { return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(this) + kEntriesOffset); }
};
static_assert(sizeof(LockFile::Shared::Marks) == 128);
static_assert(sizeof(LockFile::Shared::Header) <= kSlotsOffset);

namespace {

// How long a path that may fail waits for the mutex (6): every hold is a
// few microseconds, a repair a few milliseconds, so seconds mean a holder
// that is stopped.
constexpr int64_t kStalledNs = 5'000'000'000;

// Holds the table's mutex; repairs the table when its last holder died (6).
// A bounded guard gives up after kStalledNs and is then false.
class TableGuard {
 public:
  using Repair = void (*)(LockFile::Shared*);
  enum Wait { kAsLongAsItTakes, kBounded };
  TableGuard(pthread_mutex_t* m, LockFile::Shared* s, Repair repair, Wait wait = kAsLongAsItTakes) : m_(m) {
    int rc = pthread_mutex_trylock(m_);   // free, the usual case: no clock to read
    if (rc == EBUSY && wait == kBounded) {
      timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += kStalledNs / 1'000'000'000;
      rc = pthread_mutex_clocklock(m_, CLOCK_MONOTONIC, &until);
    } else if (rc == EBUSY) {
      rc = pthread_mutex_lock(m_);
    }
    if (rc == ETIMEDOUT) {
      m_ = nullptr;
      return;
    }
    if (rc == EOWNERDEAD) {
      repair(s);
      pthread_mutex_consistent(m_);
    }
  }
  ~TableGuard() {
    if (m_) pthread_mutex_unlock(m_);
  }
  explicit operator bool() const { return m_ != nullptr; }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  pthread_mutex_t* m_;
};

void Rebuild(LockFile::Shared* s) {
  uint64_t* e = s->entries();
  std::vector<uint64_t> live;
  for (size_t i = 0; i < kCapacity; ++i)
    if (e[i]) live.push_back(e[i]);
  std::memset(e, 0, kCapacity * sizeof(uint64_t));
  for (int i = 0; i < kSlots; ++i) s->slots()[i].entries = 0;
  uint64_t used = 0;
  for (uint64_t v : live) {
    size_t i = Home(v);
    bool twice = false;
    while (e[i]) {
      if (e[i] == v) {
        twice = true;
        break;
      }
      i = (i + 1) & (kCapacity - 1);
    }
    if (twice) continue;
    e[i] = v;
    ++used;
    ++s->slots()[TagOf(v) & 0xff].entries;
  }
  s->header().used = used;
  for (int i = 0; i < kSlots; ++i) {
    uint64_t& word = s->header().marked[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    LockFile::Shared::Marks& m = s->marks()[i];
    if (m.count > LockFile::kMarksPerOwner) {   // torn: mark every table rather than forget one
      m.table[0] = kAllTables;
      m.count = 1;
    }
    word = m.count ? word | bit : word & ~bit;
  }
}

// Drops the marks of `slot` (under the mutex).
void DropMarks(LockFile::Shared* s, int slot) {
  s->marks()[slot].count = 0;
  s->header().marked[slot / 64] &= ~(uint64_t{1} << (slot % 64));
}

// Removes the entry at `hole` by backward shift (no tombstones).
void RemoveAt(LockFile::Shared* s, size_t hole) {
  uint64_t* e = s->entries();
  const size_t mask = kCapacity - 1;
  --s->slots()[TagOf(e[hole]) & 0xff].entries;
  --s->header().used;
  e[hole] = 0;
  for (size_t i = (hole + 1) & mask; e[i] != 0; i = (i + 1) & mask) {
    const size_t home = Home(e[i]);
    const bool between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!between) {
      e[hole] = e[i];
      e[i] = 0;
      hole = i;
    }
  }
}

}  // namespace

size_t LockFile::Capacity() { return kCapacity; }

LockFile::LockFile(std::string path, rtl::FileSystem& files) : path_(std::move(path)), files_(files) {
  for (;;) {
    fd_ = files_.Open(path_, O_RDWR | O_CREAT, 0666);
    if (!fd_.Valid()) Failure(path_, "Cannot open the record locks");
    bool attached = false;
    try {
      attached = Attach();
      if (attached) {
        // A second description of the same file: the path cannot name
        // another one now that our liveness byte is held (11).
        tableFd_ = files_.Open(path_, O_RDWR);
        rtl::FileInfo a, b;
        if (!tableFd_.Valid() || files_.Stat(fd_.Get(), a) != 0 || files_.Stat(tableFd_.Get(), b) != 0 ||
            a.inode != b.inode || a.device != b.device)
          Failure(path_, "Cannot open the table locks");
      }
    } catch (...) {
      if (shared_) files_.Unmap(shared_, mapSize_);
      throw;
    }
    if (attached) return;
    fd_.Close();   // the last owner removed it as we opened it: again (11)
  }
}

LockFile::~LockFile() {
  if (shared_) {
    // Our entries go with us; the liveness byte would free them anyway, but
    // a clean table keeps probes short.
    Shared* s = shared_;
    if (s->slots()[slot_].entries || s->marks()[slot_].count) {
      TableGuard g(&s->header().mutex, s, Rebuild);
      DropMarks(s, slot_);
      uint64_t* e = s->entries();
      for (size_t i = 0; i < kCapacity && s->slots()[slot_].entries;) {
        if (e[i] && TagOf(e[i]) == tag_) RemoveAt(s, i);   // the shift may bring another to i
        else ++i;
      }
    }
    files_.Unmap(shared_, mapSize_);
  }
  tableFd_.Close();
  // (11): the last owner out removes the file.
  bool init = false;
  for (int i = 0; i < 200 && !(init = SetLock(files_, fd_, F_WRLCK, kInitByte, 1, false)); ++i) {
    rtl::SleepNs(500'000);
  }
  if (init) {
    SetLock(files_, fd_, F_UNLCK, kLiveBase + slot_, 1, false);
    if (!Held(files_, fd_, kLiveBase, kSlots) && files_.Names(path_, fd_.Get())) files_.Remove(path_);
    // Released by hand: a child forked without exec shares the description,
    // and the close alone would leave the lock to it.
    SetLock(files_, fd_, F_UNLCK, kInitByte, 1, false);
  }
  fd_.Close();   // drops the liveness byte (1)
}

namespace {

// Gives the file's first `size` bytes their space on the disk (10); writes
// zeros where the file system cannot allocate, which only a file that
// nobody uses may have (`fresh`). 0 or the errno of the failure.
int Reserve(rtl::FileSystem& files, const rtl::FileDescriptor& fd, size_t size, bool fresh) {
  const int rc = files.Allocate(fd.Get(), 0, size);
  if (rc != EOPNOTSUPP) return rc;
  if (!fresh) return 0;   // whoever set the file up gave it its space
  static const std::vector<char> zeros(65536, 0);
  for (size_t at = 0; at < size; at += zeros.size())
    if (const int w = files.WriteAll(fd.Get(), zeros.data(), std::min(zeros.size(), size - at), at)) return w;
  return 0;
}

}  // namespace

bool LockFile::Attach() {
  if (!SetLock(files_, fd_, F_WRLCK, kInitByte, 1, true)) Failure(path_, "Cannot set up the record locks");
  struct Unlocker {
    rtl::FileSystem& files;
    const rtl::FileDescriptor& fd;
    ~Unlocker() { SetLock(files, fd, F_UNLCK, kInitByte, 1, false); }
  } unlock{files_, fd_};

  if (!files_.Names(path_, fd_.Get())) return false;   // (11)
  rtl::FileInfo st;
  if (files_.Stat(fd_.Get(), st) != 0) Failure(path_, "Cannot read the record locks");
  const bool inUse = Held(files_, fd_, kLiveBase, kSlots);
  bool valid = false;
  if (st.size == kFileSize) {
    Shared::Header h;
    size_t got = 0;
    if (files_.ReadAll(fd_.Get(), &h, sizeof h, 0, &got) == 0 && got == sizeof h)
      valid = std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.version == kVersion && h.capacity == kCapacity;
  }
  if (!valid && inUse)
    throw EDatabaseError("The lock file " + path_ +
                         " is of another format and in use by another program; close the programs using the "
                         "database and try again");
  if (!inUse) {
    // (5): nobody uses the file; start afresh.
    if (files_.Truncate(fd_.Get(), 0) != 0 || files_.Truncate(fd_.Get(), kFileSize) != 0)
      Failure(path_, "Cannot set up the record locks");
  }
  // (10): a file set up by a version that left it sparse gets its space too
  // (Allocate keeps what the file holds).
  if (const int rc = Reserve(files_, fd_, kFileSize, !inUse)) {
    if (!inUse) files_.Truncate(fd_.Get(), 0);   // give back what was allocated; set up afresh next time
    errno = rc;
    Failure(path_, "Cannot give the record locks their space on the disk");
  }
  void* p = files_.Map(fd_.Get(), kFileSize);
  if (!p) Failure(path_, "Cannot map the record locks");
  shared_ = static_cast<Shared*>(p);
  mapSize_ = kFileSize;
  if (!inUse) {
    Shared::Header& h = shared_->header();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&h.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      errno = rc;
      Failure(path_, "Cannot set up the record locks");
    }
    h.version = kVersion;
    h.capacity = static_cast<uint32_t>(kCapacity);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(h.magic, kMagic, sizeof kMagic);
  }
  ClaimSlot();
  return true;
}

void LockFile::ClaimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    if (!SetLock(files_, fd_, F_WRLCK, kLiveBase + i, 1, false)) continue;
    slot_ = i;
    Shared* s = shared_;
    TableGuard g(&s->header().mutex, s, Rebuild, TableGuard::kBounded);
    if (!g) {
      SetLock(files_, fd_, F_UNLCK, kLiveBase + i, 1, false);
      slot_ = -1;
      throw EDatabaseError(StalledText(path_));
    }
    Shared::Slot& rec = s->slots()[i];
    if (rec.entries) {   // (4): the slot's last owner died holding locks
      uint64_t* e = s->entries();
      for (size_t k = 0; k < kCapacity && rec.entries;) {
        if (e[k] && (TagOf(e[k]) & 0xff) == i) RemoveAt(s, k);
        else ++k;
      }
    }
    DropMarks(s, i);
    rec.generation = (rec.generation + 1) & 0xff;
    tag_ = static_cast<uint16_t>(rec.generation << 8 | static_cast<uint32_t>(i));
    return;
  }
  throw EDatabaseError("Too many programs have the database open: all " + std::to_string(kSlots) +
                       " places in the lock file " + path_ + " are taken");
}

// Between machines (machine_locks.h): here first, then there; nothing is
// taken unless both give it.
LockFile::Taken LockFile::TryLock(LockId id, uint64_t table) noexcept {
  Taken t = TryLockHere(id, table);
  if (t == Taken::kStalled) stalledWhy_ = StalledText(path_);
  if (t != Taken::kOk || !machines_) return t;
  t = machines_->Acquire(table, id);
  if (t == Taken::kStalled) stalledWhy_ = machines_->StalledWhy();
  if (t != Taken::kOk) UnlockHere(&id, 1);
  return t;
}

void LockFile::Unlock(const LockId* ids, size_t count) noexcept {
  UnlockHere(ids, count);
  if (machines_) machines_->Release(ids, count);
}

LockFile::Taken LockFile::TryLockHere(LockId id, uint64_t table) noexcept {
  Shared* s = shared_;
  const uint64_t want = EntryOf(id, tag_);
  const size_t mask = kCapacity - 1;
  TableGuard g(&s->header().mutex, s, Rebuild, TableGuard::kBounded);
  if (!g) return Taken::kStalled;
  uint64_t* e = s->entries();
  auto alive = [&](uint16_t tag) {
    const int slot = tag & 0xff;
    if ((s->slots()[slot].generation & 0xff) != (tag >> 8)) return false;
    return Held(files_, fd_, kLiveBase + slot, 1);
  };
  if (table != 0) {
    // (9): the marks of the other slots that have any (most often none).
    for (int w = 0; w < kSlots / 64; ++w) {
      uint64_t bits = s->header().marked[w];
      if (w == slot_ / 64) bits &= ~(uint64_t{1} << (slot_ % 64));
      for (; bits; bits &= bits - 1) {
        const int k = w * 64 + std::countr_zero(bits);
        const Shared::Marks& m = s->marks()[k];
        bool hit = false;
        for (uint64_t j = 0; j < m.count && j < kMarksPerOwner && !hit; ++j)
          hit = m.table[j] == table || m.table[j] == kAllTables;
        if (!hit) continue;
        if (Held(files_, fd_, kLiveBase + k, 1)) return Taken::kMarked;
        DropMarks(s, k);   // its owner died: what it posted was never committed
      }
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t i = Home(want);
    for (; e[i] != 0; i = (i + 1) & mask) {
      if (KeyBits(e[i]) != KeyBits(want)) continue;
      if (TagOf(e[i]) == tag_) return Taken::kOk;
      if (alive(TagOf(e[i]))) return Taken::kHeld;
      // (2): a dead owner's lock is free; take it over in place.
      --s->slots()[TagOf(e[i]) & 0xff].entries;
      ++s->slots()[slot_].entries;
      e[i] = want;
      return Taken::kOk;
    }
    if ((s->header().used + 1) * 4 <= kCapacity * 3) {
      e[i] = want;
      ++s->header().used;
      ++s->slots()[slot_].entries;
      return Taken::kOk;
    }
    if (attempt) break;
    // (7): drop the entries of dead owners, then look again.
    bool dead[kSlots];
    for (int k = 0; k < kSlots; ++k) {
      const Shared::Slot& rec = s->slots()[k];
      dead[k] = k != slot_ && rec.entries && !Held(files_, fd_, kLiveBase + k, 1);
    }
    for (size_t k = 0; k < kCapacity;) {
      const uint16_t t = TagOf(e[k]);
      const bool stale = e[k] && t != tag_ &&
                         (dead[t & 0xff] || (s->slots()[t & 0xff].generation & 0xff) != (t >> 8));
      if (stale) RemoveAt(s, k);
      else ++k;
    }
  }
  return Taken::kFull;
}

void LockFile::UnlockHere(const LockId* ids, size_t count) noexcept {
  if (count == 0) return;
  Shared* s = shared_;
  const size_t mask = kCapacity - 1;
  // Many at once (a commit's): in table order, so the walk goes through
  // the table once instead of jumping about it.
  std::vector<uint64_t> sorted;
  if (count > 256) {
    sorted.reserve(count);
    for (size_t n = 0; n < count; ++n) sorted.push_back(EntryOf(ids[n], tag_));
    std::sort(sorted.begin(), sorted.end(), [](uint64_t a, uint64_t b) { return Home(a) < Home(b); });
  }
  TableGuard g(&s->header().mutex, s, Rebuild);
  uint64_t* e = s->entries();
  for (size_t n = 0; n < count; ++n) {
    const uint64_t want = sorted.empty() ? EntryOf(ids[n], tag_) : sorted[n];
    for (size_t i = Home(want); e[i] != 0; i = (i + 1) & mask) {
      if (e[i] == want) {
        RemoveAt(s, i);
        break;
      }
    }
  }
}

struct LockFile::TableHold::Held {
  TableGuard guard;
};

LockFile::TableHold::TableHold(LockFile& file)
    : held_(new Held{TableGuard(&file.shared_->header().mutex, file.shared_, Rebuild)}) {}

LockFile::TableHold::~TableHold() = default;

void LockFile::Mark(uint64_t table) noexcept {
  if (machines_) machines_->Mark(table);
  Shared* s = shared_;
  TableGuard g(&s->header().mutex, s, Rebuild);
  Shared::Marks& m = s->marks()[slot_];
  for (uint64_t j = 0; j < m.count; ++j)
    if (m.table[j] == table || m.table[j] == kAllTables) return;
  if (m.count < kMarksPerOwner) {
    m.table[m.count++] = table;
  } else {
    m.table[0] = kAllTables;   // no room: every table (see lock_file.h)
    m.count = 1;
  }
  s->header().marked[slot_ / 64] |= uint64_t{1} << (slot_ % 64);
}

void LockFile::ClearMarks() noexcept {
  if (machines_) machines_->Settled();
  Shared* s = shared_;
  if (s->marks()[slot_].count == 0) return;   // only we change our own count
  TableGuard g(&s->header().mutex, s, Rebuild);
  DropMarks(s, slot_);
}

bool LockFile::TryTableLock(const std::string& tableName, bool exclusive) {
  if (machines_) return machines_->TryTableLock(tableName, exclusive);
  return SetLock(files_, tableFd_, exclusive ? F_WRLCK : F_RDLCK, TableRegion(tableName), 1, false);
}

void LockFile::TableUnlock(const std::string& tableName) noexcept {
  if (machines_) return machines_->TableUnlock(tableName);
  SetLock(files_, tableFd_, F_UNLCK, TableRegion(tableName), 1, false);
}

void LockFile::WaitingForTurn() noexcept {
  if (machines_) machines_->WaitingForTurn();
  Shared::Header& h = shared_->header();
  std::atomic_ref<uint32_t>(h.lastWaitTag).store(tag_, std::memory_order_relaxed);
  std::atomic_ref<int64_t>(h.lastWaitNs).store(rtl::MonotonicNs(), std::memory_order_release);
}

void LockFile::GotTurn() noexcept {
  if (machines_) machines_->GotTurn();
  Shared::Header& h = shared_->header();
  std::atomic_ref<uint64_t>(h.turns).fetch_add(1, std::memory_order_acq_rel);
  // Our own asking is answered: it must not make us commit for ourselves.
  uint32_t mine = tag_;
  std::atomic_ref<uint32_t>(h.lastWaitTag).compare_exchange_strong(mine, 0, std::memory_order_relaxed);
}

bool LockFile::OthersWaiting() const noexcept {
  if (machines_ && machines_->OthersWaiting()) return true;
  Shared::Header& h = shared_->header();
  const int64_t at = std::atomic_ref<int64_t>(h.lastWaitNs).load(std::memory_order_acquire);
  if (at == 0 || rtl::MonotonicNs() - at > kWaitFreshNs) return false;
  const uint32_t tag = std::atomic_ref<uint32_t>(h.lastWaitTag).load(std::memory_order_relaxed);
  return tag != 0 && tag != tag_;
}

uint64_t LockFile::TurnsGranted() const noexcept {
  return std::atomic_ref<uint64_t>(shared_->header().turns).load(std::memory_order_acquire);
}

}  // namespace db
