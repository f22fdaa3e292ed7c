// Lock names of records and the lock book of a connection (see lock_book.h).
#include "platform/db/lock_book.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstring>

namespace db {
namespace {

// FNV-1a, 64 bits, then a finaliser (the book and the lock file take the
// low and the high bits): the same in every process and build.
struct Hasher {
  uint64_t h = 14695981039346656037ULL;
  void Byte(unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) Byte(b[i]);
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  uint64_t Final() const {
    uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
};

void HashNumber(Hasher& h, double d) {
  // Whole numbers hash as integers, so that 2, 2.0 and 2.0000 agree.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    h.Byte('i');
    h.U64(static_cast<uint64_t>(static_cast<int64_t>(d)));
    return;
  }
  if (d == 0) d = 0;   // -0.0
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  h.Byte('f');
  h.U64(bits);
}

size_t SlotOf(LockId id, size_t mask) { return static_cast<size_t>(id) & mask; }

}  // namespace

LockId RecordLockId(std::string_view table, const Value* keys, size_t count) {
  Hasher h;
  for (unsigned char c : table) h.Byte(static_cast<unsigned char>(std::tolower(c)));
  h.Byte(0);
  for (size_t i = 0; i < count; ++i) {
    const Value& v = keys[i];
    switch (KindOf(v)) {
      case ValueKind::kNull: h.Byte('n'); break;
      case ValueKind::kInteger:
        h.Byte('i');
        h.U64(static_cast<uint64_t>(std::get<int64_t>(v)));
        break;
      case ValueKind::kFloat: HashNumber(h, std::get<double>(v)); break;
      case ValueKind::kText: {
        const std::string& s = std::get<std::string>(v);
        h.Byte('t');
        h.U64(s.size());
        h.Bytes(s.data(), s.size());
        break;
      }
      case ValueKind::kCurrency: {
        const int64_t units = std::get<rtl::Currency>(v).Count();
        if (units % 10000 == 0) {
          h.Byte('i');
          h.U64(static_cast<uint64_t>(units / 10000));
        } else {
          HashNumber(h, std::get<rtl::Currency>(v).ToDouble());
        }
        break;
      }
    }
  }
  const uint64_t id = h.Final();
  return id ? id : 1;
}

LockBook::LockBook(LockFile& file) : file_(file), slots_(1024) {}

LockBook::~LockBook() {
  std::vector<LockId> held;
  for (const Entry& e : slots_)
    if (e.id) held.push_back(e.id);
  file_.Unlock(held.data(), held.size());
}

LockBook::Entry* LockBook::Find(LockId id) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = SlotOf(id, mask);; i = (i + 1) & mask) {
    Entry& e = slots_[i];
    if (e.id == id) return &e;
    if (e.id == 0) return nullptr;
  }
}

LockBook::Entry& LockBook::Insert(LockId id) {
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = SlotOf(id, mask);
  while (slots_[i].id != 0) i = (i + 1) & mask;
  slots_[i] = Entry{id, 0, 0};
  ++used_;
  return slots_[i];
}

void LockBook::Erase(Entry* e) noexcept {
  // Backward-shift deletion: no tombstones, so probes stay short.
  const size_t mask = slots_.size() - 1;
  size_t hole = static_cast<size_t>(e - slots_.data());
  slots_[hole].id = 0;
  --used_;
  for (size_t i = (hole + 1) & mask; slots_[i].id != 0; i = (i + 1) & mask) {
    const size_t home = SlotOf(slots_[i].id, mask);
    // Move the entry into the hole when its home is not between hole and i.
    const bool between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!between) {
      slots_[hole] = slots_[i];
      slots_[i].id = 0;
      hole = i;
    }
  }
  last_ = nullptr;
}

void LockBook::Grow() {
  std::vector<Entry> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Entry& e : old) {
    if (!e.id) continue;
    size_t i = SlotOf(e.id, mask);
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = e;
  }
  last_ = nullptr;
}

LockFile::Taken LockBook::Acquire(LockId id) {
  Entry* e = Find(id);
  if (!e) {
    const LockFile::Taken t = file_.TryLock(id);
    if (t != LockFile::Taken::kOk) return t;
    e = &Insert(id);
  }
  ++e->edits;
  last_ = e;
  return LockFile::Taken::kOk;
}

void LockBook::Posted(LockId id) {
  Entry* e = last_ && last_->id == id ? last_ : Find(id);
  assert(e && e->edits > 0);
  if (!e) return;
  if (e->edits) --e->edits;
  if (!e->posted) {
    e->posted = 1;
    ++posted_;
    postedIds_.push_back(id);
  }
}

void LockBook::Cancelled(LockId id) noexcept {
  Entry* e = last_ && last_->id == id ? last_ : Find(id);
  if (!e) return;
  if (e->edits) --e->edits;
  if (e->edits == 0 && !e->posted) {
    file_.Unlock(id);
    Erase(e);
  }
}

void LockBook::Settled() noexcept {
  if (posted_ == 0) return;
  // Keep the locks of edits in progress; release the rest in one go.
  std::vector<LockId> release;
  release.reserve(postedIds_.size());
  for (LockId id : postedIds_) {
    Entry* e = Find(id);
    if (!e) continue;
    if (e->edits) {
      e->posted = 0;
      continue;
    }
    release.push_back(id);
    Erase(e);
  }
  file_.Unlock(release.data(), release.size());
  postedIds_.clear();
  posted_ = 0;
  last_ = nullptr;
  // A book that grew for a large group shrinks back.
  if (slots_.size() > 1024 && used_ * 8 < slots_.size()) {
    std::vector<Entry> keep;
    for (const Entry& e : slots_)
      if (e.id) keep.push_back(e);
    slots_.assign(std::max<size_t>(1024, std::bit_ceil(keep.size() * 4 + 1)), Entry{0, 0, 0});
    used_ = 0;
    for (const Entry& e : keep) Insert(e.id) = e;
  }
}

}  // namespace db
