// The locks between machines of a shared folder (see machine_locks.h).
//
// The file `.velmor-lock` in the folder:
//
//   offset 0      magic and version;
//   kNamesOffset  kMachines places of 64 bytes: the name of the machine that
//                 has the place (NUL-padded).
//
// Byte-range locks (open-file-description locks, which NFSv4 and SMB carry
// between clients and which the server drops when a client dies or its
// lease ends; they lie beyond the file's bytes and never touch them):
//
//   kInitByte           held (exclusive, a moment) while a process takes a
//                       place, or decides to keep its record locks alone;
//                       the byte older versions held while they set up their
//                       lock file here;
//   kOldLive..+256      shared, by every process: an older version, which
//                       kept its shared memory in this file, sees it in use
//                       and of another format, and refuses to start;
//   kMachineBase+place  shared, by every writing process of the machine that
//                       has the place, for as long as it has the folder open;
//   kAloneBase+place    shared, by a process of that machine while it keeps
//                       its record locks and marks in its machine's lock
//                       file only ("alone");
//   kWaitByte           shared, by a process waiting for a write turn;
//   MarkByte(table)     shared, by a process "together" that has posts in the
//                       table not committed yet;
//   RecordByte(id)      exclusive, by a process "together" that holds the
//                       record's lock;
//   TableRegion(name)   table locks and write turns, as LockFile's.
//
// A process is idle (no posts awaiting their commit), alone, or together.
// Invariants:
//   (1) A place is held by whoever holds its machine byte; a process takes
//       a place (its machine's, when a live or dead process of its machine
//       named one; else one whose byte nobody holds) under kInitByte.
//   (2) A process is alone only while it holds its machine's alone byte,
//       which it takes under kInitByte, at the first mark of a transaction
//       when it is not alone already, and only when no machine byte of
//       another place is held. So once a process of another machine holds
//       its machine byte, no process of this machine becomes alone.
//   (3) Before its first record byte, a process waits (at most kAnswerNs)
//       until no alone byte of another place is held; by (2) none is taken
//       again while it has the folder open. So every record lock and mark
//       of another machine that it may meet is a byte here. Its own
//       machine's are in its machine's lock file, where it took its lock
//       first (LockFile::TryLock).
//   (4) An alone process asks at every 16th lock, mark, write and move, and
//       at each commit, whether another machine came (at most every
//       kLookNs; an idle program at its idle time); when one did, it takes
//       the bytes of every lock and mark it holds, and only then gives up its
//       alone byte: its locks are never unguarded between machines.
//   (5) Only an alone process takes a record lock without its byte. An edit
//       that may last as long as a user types gets its byte at the program's
//       first idle moment, before it waits for its user (9), so that another
//       machine sees it without asking this one.
//   (6) Record and mark bytes stand for hashes: two ids of this process on
//       one byte keep it until both are released. Another machine's id on
//       the same byte reads as locked: a wait, never a lost update.
//   (7) The write-turn hint is a hint: a waiter that stops asking for more
//       than kWaitFreshNs gives its byte up; a wrong hint costs an early
//       commit or a short wait, never a lost write.
//   (8) The last process out, on any machine, removes the file: under
//       kInitByte it gives up its own bytes and, when no process holds a
//       byte of kOldLive (every process of every machine holds one while it
//       has the folder open), unlinks the file while still holding
//       kInitByte. A process joins under kInitByte too, and first looks
//       whether the path still names the file it opened (a file removed as
//       it opened it has no links, or the path names a newer one, or it can
//       no longer be read at all, as a file server says of a file another
//       client removed); if not, it opens the path again. A closer that
//       cannot have kInitByte at once, after a few tries, leaves the file
//       to the next one out.
//   (9) An alone process keeps its alone byte from a commit into its next
//       transaction, so that a pass of one commit per record takes it once,
//       and its locks between transactions are alone as well (5): for as
//       long as no other machine is seen to come (4) and a transaction
//       follows within kLingerNs (asked at its looks). At its idle hook (a
//       program that waits for its user) and when it closes, it gives the
//       byte up at once, sharing what it holds first.
#include "platform/db/machine_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/db/errors.h"
#include "platform/db/lock_book.h"
#include "platform/rtl/clock.h"

namespace db {
namespace {

constexpr char kMagic[16] = "velmor-folder-3";
constexpr uint32_t kVersion = 3;
constexpr int kMachines = 64;
constexpr size_t kNameSize = 64;
constexpr size_t kNamesOffset = 4096;
constexpr size_t kFileSize = kNamesOffset + kMachines * kNameSize;
constexpr off_t kInitByte = off_t{1} << 30;
constexpr off_t kOldLive = kInitByte + 1;
constexpr off_t kMachineBase = off_t{1} << 31;
constexpr off_t kAloneBase = kMachineBase + 256;
constexpr off_t kProbeByte = kMachineBase + 1024;
constexpr off_t kWaitByte = kMachineBase + 1025;
constexpr int64_t kLookNs = 10'000'000;
constexpr int64_t kWaitLookNs = 2'000'000;
constexpr int64_t kWaitFreshNs = 50'000'000;
constexpr int64_t kAnswerNs = 10'000'000'000;
constexpr int64_t kLingerNs = 20'000'000;

off_t MarkByte(uint64_t table) { return (off_t{1} << 32) + static_cast<off_t>(table & 0xffffffffu); }
off_t RecordByte(LockId id) { return (off_t{1} << 34) + static_cast<off_t>(id & ((uint64_t{1} << 39) - 1)); }
off_t TableRegion(const std::string& name) {
  return static_cast<off_t>(((TableLockSeed(name) & ((uint64_t{1} << 22) - 1)) + 1) << 40);
}


std::string Seconds(int64_t ns) { return std::to_string(ns / 1'000'000'000) + " s"; }

// What to do about a machine that does not answer.
const char* kStoppedAdvice =
    "if that machine has stopped or lost the network, the file server gives its locks up when its lease ends "
    "(about two minutes): try again then; if it runs, let its program go on or end it";

}  // namespace

std::string MachineLocks::ThisMachine() {
#ifdef VELMOR_TEST_SEAMS
  if (const char* m = std::getenv("VELMOR_TEST_MACHINE"); m && *m) return m;
#endif
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  return host;
}

std::string MachineLocks::MachineLockFilePath(const std::string& folder, const std::string& machine) {
  std::string safe;
  for (char c : machine) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
  return folder + "/.velmor-lock-" + safe.substr(0, 64);
}

std::string LocksNotCarried(const std::string& mountinfo, const std::string& folder) {
  // The mount whose point is the longest prefix of the folder's path.
  const std::string path = std::filesystem::absolute(folder).lexically_normal().string();
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  size_t best = 0;
  std::string point, type, options;
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string::npos) end = mountinfo.size();
    std::vector<std::string> f;
    for (size_t p = at; p < end;) {
      size_t q = mountinfo.find(' ', p);
      if (q == std::string::npos || q > end) q = end;
      f.push_back(mountinfo.substr(p, q - p));
      p = q + 1;
    }
    at = end + 1;
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string mp = unescape(f[4]);
    const bool under = path == mp || mp == "/" ||
                       (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
    if (!under || mp.size() < best) continue;
    best = mp.size();
    point = mp;
    type = *(dash + 1);
    options = f[5] + "," + *(dash + 3);
  }
  if (point.empty()) return "";
  auto has = [&](const std::string& o) { return ("," + options + ",").find("," + o + ",") != std::string::npos; };
  std::string why, change;
  if (type.rfind("nfs", 0) == 0 && (has("local_lock=all") || has("local_lock=posix") || has("nolock"))) {
    why = has("nolock") ? "nolock" : has("local_lock=all") ? "local_lock=all" : "local_lock=posix";
    change = "mount it without nolock and with local_lock=none";
  } else if ((type == "cifs" || type == "smb3") && has("nobrl")) {
    why = "nobrl";
    change = "mount it without nobrl";
  } else {
    return "";
  }
  return "The folder " + folder + " is on the " + type + " mount " + point + " with " + why +
         ", which keeps byte-range locks on this machine: writers on other machines would not see them and could "
         "undo each other's changes, so nothing is written there. To write, " + change +
         "; to read only, open it with ?mode=ro";
}

MachineLocks::MachineLocks(const std::string& folder, std::string machine, rtl::FileSystem& files)
    : path_(folder + "/.velmor-lock"), machine_(std::move(machine)), files_(files) {
  fd_ = files_.Open(path_, O_RDWR | O_CREAT, 0666);
  if (!fd_.Valid()) throw EDatabaseError("Cannot open the folder's lock file " + path_ + ": " + std::strerror(errno));
  // Whether the file system carries locks: the mount's options, then a lock
  // taken through one description must be seen through another.
  {
    std::string mountinfo;
    rtl::FileDescriptor m = files_.Open("/proc/self/mountinfo", O_RDONLY);
    char buf[65536];
    for (uint64_t off = 0; m.Valid();) {
      size_t got = 0;
      if (files_.ReadAll(m.Get(), buf, sizeof buf, off, &got) != 0 || got == 0) break;
      mountinfo.append(buf, got);
      off += got;
    }
    cannotWrite_ = LocksNotCarried(mountinfo, folder);
  }
  for (int tries = 0; cannotWrite_.empty(); ++tries) {
    rtl::FileDescriptor other = files_.Open(path_, O_RDONLY);
    const int rc = files_.Lock(fd_.Get(), F_WRLCK, kProbeByte, 1, false);
    bool held = false;
    if (rc == 0) {
      if (!other.Valid() || files_.LockHeld(other.Get(), F_WRLCK, kProbeByte, 1, held) != 0) held = false;
      files_.Lock(fd_.Get(), F_UNLCK, kProbeByte, 1, false);
    } else {
      held = rc == EAGAIN;   // another process probing: locks are seen
    }
    if (held) break;
    // (8): the last one out removed the file as we opened it, so the second
    // descriptor is of another file; probe the one the path names now.
    if (tries < 100 && !files_.Names(path_, fd_.Get())) {
      fd_ = files_.Open(path_, O_RDWR | O_CREAT, 0666);
      if (!fd_.Valid()) throw EDatabaseError("Cannot open the folder's lock file " + path_ + ": " + std::strerror(errno));
      continue;
    }
    cannotWrite_ = "The folder " + folder + " is on a file system that does not carry byte-range locks between " +
                   "open files (" + (rc ? std::string(std::strerror(rc)) : "a lock was not seen through another descriptor") +
                   "): writers could undo each other's changes, so nothing is written there. To write, mount it with "
                   "locking (NFS: without nolock, local_lock=none; SMB: without nobrl) or use another server; to read "
                   "only, open it with ?mode=ro";
  }
  for (int tries = 0; cannotWrite_.empty() && !Join(); ++tries) {
    if (tries == 100) throw EDatabaseError("Cannot open the folder's lock file " + path_ + ": it keeps being removed");
    fd_ = files_.Open(path_, O_RDWR | O_CREAT, 0666);   // (8): removed by the last one out as we opened it
    if (!fd_.Valid()) throw EDatabaseError("Cannot open the folder's lock file " + path_ + ": " + std::strerror(errno));
  }
}

MachineLocks::~MachineLocks() {
  // (8): the last one out removes the file; closing it gives every byte up.
  if (slot_ < 0 || !fd_.Valid()) return;
  bool init = false;
  for (int i = 0; i < 20 && !(init = Lock(F_WRLCK, kInitByte, 1)); ++i) {
    rtl::SleepNs(500'000);
  }
  if (!init) return;
  Lock(F_UNLCK, kOldLive, 256);
  Lock(F_UNLCK, kMachineBase + slot_, 1);
  if (!HeldByOthers(kOldLive, 256) && files_.Names(path_, fd_.Get())) files_.Remove(path_);
  Lock(F_UNLCK, kInitByte, 1);
}

bool MachineLocks::Lock(short type, off_t start, off_t len) noexcept {
  return files_.Lock(fd_.Get(), type, start, len, false) == 0;
}

bool MachineLocks::HeldByOthers(off_t start, off_t len) noexcept {
  if (len <= 0) return false;
  bool held = true;
  files_.LockHeld(fd_.Get(), F_WRLCK, start, len, held);
  return held;
}

bool MachineLocks::OthersIn(off_t base) noexcept {
  return HeldByOthers(base, slot_) || HeldByOthers(base + slot_ + 1, kMachines - slot_ - 1);
}

bool MachineLocks::LockInit() noexcept {
  const int64_t deadline = rtl::MonotonicNs() + kAnswerNs;
  while (!Lock(F_WRLCK, kInitByte, 1)) {
    if (rtl::MonotonicNs() > deadline) {
      stalledWhy_ = "The lock file " + path_ + " is held by a program that does not answer (on this machine or another); it was waited for " +
                    Seconds(kAnswerNs) + "; " + kStoppedAdvice;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool MachineLocks::Join() {
  if (!LockInit()) throw EDatabaseError(stalledWhy_);
  struct Unlocker {
    MachineLocks& m;
    ~Unlocker() { m.Lock(F_UNLCK, kInitByte, 1); }
  } unlock{*this};
  if (!files_.Names(path_, fd_.Get())) return false;   // (8)
  auto fail = [&](const std::string& what) {
    throw EDatabaseError(what + " (lock file " + path_ + "): " + std::strerror(errno));
  };
  rtl::FileInfo st;
  if (files_.Stat(fd_.Get(), st) != 0) fail("Cannot read the folder's locks");
  char head[sizeof kMagic] = {};
  size_t got = 0;
  const bool ours = st.size == kFileSize && files_.ReadAll(fd_.Get(), head, sizeof head, 0, &got) == 0 &&
                    got == sizeof head && std::memcmp(head, kMagic, sizeof kMagic) == 0;
  if (!ours) {
    if (st.size != 0 && HeldByOthers(kOldLive, 256))
      throw EDatabaseError("The lock file " + path_ +
                           " is of an older format and in use by an older version of these programs; close the "
                           "programs using the folder (on every machine), update them, and try again");
    if (st.size != 0 && HeldByOthers(kMachineBase, 2048))
      throw EDatabaseError("The lock file " + path_ + " is damaged while other programs use the folder; close them and try again");
    std::vector<char> fresh(kFileSize, 0);
    std::memcpy(fresh.data(), kMagic, sizeof kMagic);
    std::memcpy(fresh.data() + sizeof kMagic, &kVersion, sizeof kVersion);
    if (files_.Truncate(fd_.Get(), 0) != 0 || files_.WriteAll(fd_.Get(), fresh.data(), fresh.size(), 0) != 0)
      fail("Cannot set up the folder's locks");
  }
  if (!Lock(F_RDLCK, kOldLive, 256)) fail("Cannot take the folder's locks");
  std::vector<char> names(kMachines * kNameSize);
  if (files_.ReadAll(fd_.Get(), names.data(), names.size(), kNamesOffset, &got) != 0 || got != names.size())
    fail("Cannot read the folder's locks");
  const std::string mine = machine_.substr(0, kNameSize - 1);
  int free = -1;
  for (int i = 0; i < kMachines && slot_ < 0; ++i) {
    const char* n = names.data() + i * kNameSize;
    if (strnlen(n, kNameSize) < kNameSize && mine == n) slot_ = i;
    else if (free < 0 && !HeldByOthers(kMachineBase + i, 1)) free = i;
  }
  if (slot_ < 0) {
    if (free < 0)
      throw EDatabaseError("Too many machines have the folder of " + path_ + " open: all " + std::to_string(kMachines) + " places are taken");
    slot_ = free;
    std::vector<char> name(kNameSize, 0);
    std::memcpy(name.data(), mine.data(), mine.size());
    if (files_.WriteAll(fd_.Get(), name.data(), name.size(), kNamesOffset + slot_ * kNameSize) != 0)
      fail("Cannot write the folder's locks");
  }
  if (!Lock(F_RDLCK, kMachineBase + slot_, 1)) fail("Cannot take the folder's locks");
  return true;
}

std::string MachineLocks::NameOf(int slot) noexcept {
  char n[kNameSize] = {};
  size_t got = 0;
  files_.ReadAll(fd_.Get(), n, sizeof n - 1, kNamesOffset + slot * kNameSize, &got);
  return n[0] ? std::string(n) : "place " + std::to_string(slot);
}

bool MachineLocks::OtherMachines() noexcept {
  if (slot_ < 0) return false;
  const int64_t now = rtl::CoarseMonotonicNs();
  if (now - lastLookNs_ >= kLookNs) {
    lastLookNs_ = now;
    othersSeen_ = OthersIn(kMachineBase);
  }
  return othersSeen_;
}

std::string MachineLocks::OtherMachineNames() noexcept {
  std::string names;
  for (int i = 0; i < kMachines && slot_ >= 0; ++i)
    if (i != slot_ && HeldByOthers(kMachineBase + i, 1)) names += (names.empty() ? "" : ", ") + NameOf(i);
  return names;
}

bool MachineLocks::OthersAloneGone() noexcept {
  if (othersAloneGone_) return true;
  // (3): the other machines' alone processes share their locks first.
  const int64_t deadline = rtl::MonotonicNs() + kAnswerNs;
  while (OthersIn(kAloneBase)) {
    if (rtl::MonotonicNs() > deadline) {
      std::string who;
      for (int i = 0; i < kMachines; ++i)
        if (i != slot_ && HeldByOthers(kAloneBase + i, 1)) who += (who.empty() ? "" : ", ") + NameOf(i);
      stalledWhy_ = "A program on the machine " + who + " holds record locks in the folder of " + path_ +
                    " and does not answer; it was waited for " + Seconds(kAnswerNs) + "; " + kStoppedAdvice;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  othersAloneGone_ = true;
  return true;
}

void MachineLocks::Decide() noexcept {
  bool alone = false;
  if (LockInit()) {
    alone = !OthersIn(kMachineBase) && Lock(F_RDLCK, kAloneBase + slot_, 1);   // (2)
    Lock(F_UNLCK, kInitByte, 1);
  }
  lastLookNs_ = rtl::CoarseMonotonicNs();
  mode_ = alone ? Mode::kAlone : Mode::kShared;
  // Together: a failure to hear from the others shows at the next lock.
  if (!alone) OthersAloneGone();
}

bool MachineLocks::ShareWhatIsHeld() noexcept {
  bool ok = true;
  for (Held& h : held_)
    if (!h.byte) {
      h.byte = Lock(F_WRLCK, RecordByte(h.id), 1) ||
               std::any_of(held_.begin(), held_.end(), [&](const Held& o) { return &o != &h && o.byte && RecordByte(o.id) == RecordByte(h.id); });
      ok = ok && h.byte;
    }
  if (!ok)
    stalledWhy_ = "A record locked here is locked on another machine too (lock file " + path_ +
                  "): the machines did not keep to one protocol; close the programs on every machine and try again";
  return ok;
}

void MachineLocks::Poll() noexcept { Look(true); }

void MachineLocks::Idle() noexcept {
  Look(true);
  if (mode_ == Mode::kAlone && marked_.empty()) LeaveAlone();   // (9)
}

void MachineLocks::LeaveAlone() noexcept {
  // (4): every lock and mark held becomes a byte before the alone byte goes.
  ShareWhatIsHeld();
  for (uint64_t t : marked_) Lock(F_RDLCK, MarkByte(t), 1);
  mode_ = marked_.empty() ? Mode::kIdle : Mode::kShared;
  Lock(F_UNLCK, kAloneBase + slot_, 1);
}

void MachineLocks::Look(bool atOnce) noexcept {
  // A pass calls here for every record: the clock is read every 16th call.
  if (!atOnce && (++looks_ & 15) != 0) return;
  const int64_t now = rtl::CoarseMonotonicNs();
  if (waiting_ && now - waitStampNs_ > kWaitFreshNs) GotTurn();
  if (mode_ != Mode::kAlone) return;
  if (marked_.empty() && now - settledNs_ > kLingerNs) return LeaveAlone();   // (9)
  if (!atOnce && now - lastLookNs_ < kLookNs) return;
  lastLookNs_ = now;
  if (OthersIn(kMachineBase)) LeaveAlone();   // (4): another machine came; it waits until everything is shared
}

void MachineLocks::Tick() noexcept {
  if (mode_ == Mode::kAlone) Look(false);
}

LockFile::Taken MachineLocks::Acquire(uint64_t table, LockId id) noexcept {
  if (!stalledWhy_.empty()) stalledWhy_.clear();
  if (slot_ < 0) return LockFile::Taken::kOk;
  if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; })) return LockFile::Taken::kOk;
  Look(false);
  if (mode_ == Mode::kAlone) {
    held_.push_back({id, false});   // (5)
    return LockFile::Taken::kOk;
  }
  if (!OthersAloneGone()) return LockFile::Taken::kStalled;
  const off_t byte = RecordByte(id);
  const bool shares = std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.byte && RecordByte(h.id) == byte; });
  if (!shares && !Lock(F_WRLCK, byte, 1)) return LockFile::Taken::kHeld;
  if (table != 0 && HeldByOthers(MarkByte(table), 1)) {
    if (!shares) Lock(F_UNLCK, byte, 1);
    return LockFile::Taken::kMarked;
  }
  held_.push_back({id, true});
  return LockFile::Taken::kOk;
}

void MachineLocks::Release(const LockId* ids, size_t count) noexcept {
  if (slot_ < 0) return;
  for (size_t n = 0; n < count; ++n) {
    auto it = std::find_if(held_.rbegin(), held_.rend(), [&](const Held& h) { return h.id == ids[n]; });
    if (it == held_.rend()) continue;
    const Held gone = *it;
    held_.erase(std::next(it).base());
    const off_t byte = RecordByte(gone.id);
    if (gone.byte && std::none_of(held_.begin(), held_.end(), [&](const Held& h) { return h.byte && RecordByte(h.id) == byte; }))
      Lock(F_UNLCK, byte, 1);   // (6)
  }
}

void MachineLocks::Mark(uint64_t table) noexcept {
  if (slot_ < 0 || std::find(marked_.begin(), marked_.end(), table) != marked_.end()) return;
  Look(false);
  if (mode_ == Mode::kIdle) Decide();
  if (mode_ == Mode::kShared) Lock(F_RDLCK, MarkByte(table), 1);
  marked_.push_back(table);
}

void MachineLocks::Settled() noexcept {
  if (slot_ < 0) return;
  if (mode_ == Mode::kShared) {
    for (uint64_t t : marked_) Lock(F_UNLCK, MarkByte(t), 1);   // (6): 32 bits of a seed; a shared byte stays shared
    mode_ = Mode::kIdle;
  }
  marked_.clear();
  if (mode_ == Mode::kAlone) {
    // (9): alone into the next transaction, unless another machine came.
    const int64_t now = rtl::CoarseMonotonicNs();
    settledNs_ = now;
    if (now - lastLookNs_ >= kLookNs) {
      lastLookNs_ = now;
      if (OthersIn(kMachineBase)) LeaveAlone();
    }
  }
}

bool MachineLocks::TryTableLock(const std::string& tableName, bool exclusive) noexcept {
  return Lock(exclusive ? F_WRLCK : F_RDLCK, TableRegion(tableName), 1);
}

void MachineLocks::TableUnlock(const std::string& tableName) noexcept { Lock(F_UNLCK, TableRegion(tableName), 1); }

void MachineLocks::WaitingForTurn() noexcept {
  waitStampNs_ = rtl::CoarseMonotonicNs();
  if (!waiting_ && slot_ >= 0) waiting_ = Lock(F_RDLCK, kWaitByte, 1);
}

void MachineLocks::GotTurn() noexcept {
  if (!waiting_) return;
  Lock(F_UNLCK, kWaitByte, 1);
  waiting_ = false;
}

bool MachineLocks::OthersWaiting() noexcept {
  if (slot_ < 0) return false;
  Look(false);
  if ((++waitLooks_ & 15) != 0) return waitSeen_;
  const int64_t now = rtl::CoarseMonotonicNs();
  if (now - lastWaitLookNs_ >= kWaitLookNs) {
    lastWaitLookNs_ = now;
    waitSeen_ = HeldByOthers(kWaitByte, 1);
  }
  return waitSeen_;
}

}  // namespace db
