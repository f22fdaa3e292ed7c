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

// A word-at-a-time mix (the same in every process and build): lock names
// are taken once per record, so hashing must cost little.
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
uint64_t Mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * kMul;
  return h ^ (h >> 29);
}

uint64_t MixBytes(uint64_t h, const char* p, size_t n) {
  h = Mix(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h, w);
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return Mix(h, w);
}

uint64_t MixNumber(uint64_t h, double d) {
  // Whole numbers mix as integers, so that 2, 2.0 and 2.0000 agree.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
    return Mix(Mix(h, 'i'), static_cast<uint64_t>(static_cast<int64_t>(d)));
  if (d == 0) d = 0;   // -0.0
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Mix(Mix(h, 'f'), bits);
}

uint64_t Final(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

uint64_t TableLockSeed(std::string_view table) {
  std::string lower(table);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return MixBytes(0x6c6f636b73ULL, lower.data(), lower.size());
}

LockId RecordLockId(std::string_view table, const Value* keys, size_t count) {
  return RecordLockId(TableLockSeed(table), keys, count);
}

LockId RecordLockId(uint64_t tableSeed, const Value* keys, size_t count) {
  uint64_t h = tableSeed;
  for (size_t i = 0; i < count; ++i) {
    const Value& v = keys[i];
    switch (KindOf(v)) {
      case ValueKind::kNull: h = Mix(h, 'n'); break;
      case ValueKind::kInteger: h = Mix(Mix(h, 'i'), static_cast<uint64_t>(std::get<int64_t>(v))); break;
      case ValueKind::kFloat: h = MixNumber(h, std::get<double>(v)); break;
      case ValueKind::kText: {
        const std::string& s = std::get<std::string>(v);
        h = MixBytes(Mix(h, 't'), s.data(), s.size());
        break;
      }
      case ValueKind::kCurrency: {
        const int64_t units = std::get<rtl::Currency>(v).Count();
        h = units % 10000 == 0 ? Mix(Mix(h, 'i'), static_cast<uint64_t>(units / 10000))
                               : MixNumber(h, std::get<rtl::Currency>(v).ToDouble());
        break;
      }
    }
  }
  const uint64_t id = Final(h);
  return id ? id : 1;
}

LockBook::LockBook(LockFile& file) : file_(file), filter_(kFilterWords, 0) {}

LockBook::~LockBook() {
  std::vector<LockId> held = posted_;
  for (const Edit& e : editing_) held.push_back(e.id);
  file_.Unlock(held.data(), held.size());
}

std::vector<LockBook::Edit>::iterator LockBook::FindEdit(LockId id) {
  for (auto it = editing_.end(); it != editing_.begin();)
    if ((--it)->id == id) return it;
  return editing_.end();
}

LockFile::Taken LockBook::Acquire(LockId id) {
  auto it = FindEdit(id);
  if (it != editing_.end()) {
    ++it->count;
    return LockFile::Taken::kOk;
  }
  // The file answers kOk for a lock we hold already for a post.
  const LockFile::Taken t = file_.TryLock(id);
  if (t == LockFile::Taken::kOk) editing_.push_back(Edit{id, 1});
  return t;
}

void LockBook::Posted(LockId id) {
  auto it = FindEdit(id);
  assert(it != editing_.end());
  if (it != editing_.end() && --it->count == 0) editing_.erase(it);
  posted_.push_back(id);   // a record posted twice is listed twice: harmless
  filter_[(id >> 6) & (kFilterWords - 1)] |= uint64_t{1} << (id & 63);
}

void LockBook::Cancelled(LockId id) noexcept {
  auto it = FindEdit(id);
  if (it == editing_.end()) return;
  if (--it->count > 0) return;
  editing_.erase(it);
  if (MaybePosted(id)) {
    if (posted_.size() > kCancelScan) return;   // kept till the commit
    if (std::find(posted_.begin(), posted_.end(), id) != posted_.end()) return;
  }
  file_.Unlock(id);
}

void LockBook::Settled() noexcept {
  if (posted_.empty()) return;
  for (LockId id : posted_) filter_[(id >> 6) & (kFilterWords - 1)] = 0;
  // Keep the locks of edits in progress; release the rest in one go.
  if (!editing_.empty())
    posted_.erase(std::remove_if(posted_.begin(), posted_.end(),
                                 [&](LockId id) { return FindEdit(id) != editing_.end(); }),
                  posted_.end());
  file_.Unlock(posted_.data(), posted_.size());
  posted_.clear();
  if (posted_.capacity() > (size_t{1} << 16)) posted_.shrink_to_fit();
}

}  // namespace db
