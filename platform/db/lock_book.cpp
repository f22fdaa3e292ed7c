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

namespace {

// A key value that is a whole number, as an integer.
bool WholeNumber(const Value& v, int64_t& out) {
  switch (KindOf(v)) {
    case ValueKind::kInteger: out = std::get<int64_t>(v); return true;
    case ValueKind::kFloat: {
      const double d = std::get<double>(v);
      if (!(std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    case ValueKind::kCurrency: {
      const int64_t units = std::get<rtl::Currency>(v).Count();
      if (units % 10000 != 0) return false;
      out = units / 10000;
      return true;
    }
    default: return false;
  }
}

uint64_t MixValue(uint64_t h, const Value& v) {
  int64_t whole;
  if (WholeNumber(v, whole)) return Mix(Mix(h, 'i'), static_cast<uint64_t>(whole));
  switch (KindOf(v)) {
    case ValueKind::kNull: return Mix(h, 'n');
    case ValueKind::kFloat: return MixNumber(h, std::get<double>(v));
    case ValueKind::kCurrency: return MixNumber(h, std::get<rtl::Currency>(v).ToDouble());
    case ValueKind::kText: {
      const std::string& s = std::get<std::string>(v);
      return MixBytes(Mix(h, 't'), s.data(), s.size());
    }
    case ValueKind::kInteger: break;   // a whole number, above
  }
  return h;
}

// The lock name of the key values key(0), ..., key(count - 1).
template <typename KeyAt>
LockId LockIdOf(uint64_t tableSeed, KeyAt key, size_t count) {
  // Records next to each other in key order most often differ in their last
  // whole-number key field: eight such neighbours get neighbouring places in
  // the lock table (its bits 16-18 hold that field's low three bits, its
  // other bits come from a hash of the rest), so that a pass takes one cache
  // line of the table per eight records instead of one each.
  size_t near = count;
  int64_t nearValue = 0;
  for (size_t i = count; i-- > 0;)
    if (WholeNumber(key(i), nearValue)) {
      near = i;
      break;
    }
  uint64_t h = tableSeed;
  for (size_t i = 0; i < count; ++i)
    h = i == near ? Mix(Mix(h, 'g'), static_cast<uint64_t>(nearValue >> 3)) : MixValue(h, key(i));
  uint64_t id = Final(h);
  if (near < count) id = (id & ~(uint64_t{7} << 16)) | (static_cast<uint64_t>(nearValue & 7) << 16);
  return id ? id : 1;
}

}  // namespace

LockId RecordLockId(uint64_t tableSeed, const Value* keys, size_t count) {
  return LockIdOf(tableSeed, [keys](size_t i) -> const Value& { return keys[i]; }, count);
}

LockId RecordLockId(uint64_t tableSeed, const Value* row, const int* columns, size_t count) {
  return LockIdOf(tableSeed, [row, columns](size_t i) -> const Value& { return row[columns[i]]; }, count);
}

LockBook::LockBook(LockFile& file) : file_(file) {}

LockBook::~LockBook() {
  std::vector<LockId> held;
  for (const Edit& e : editing_) held.push_back(e.id);
  file_.Unlock(held.data(), held.size());
  file_.ClearMarks();
}

std::vector<LockBook::Edit>::iterator LockBook::FindEdit(LockId id) {
  for (auto it = editing_.end(); it != editing_.begin();)
    if ((--it)->id == id) return it;
  return editing_.end();
}

LockFile::Taken LockBook::Acquire(uint64_t table, LockId id) {
  auto it = FindEdit(id);
  if (it != editing_.end()) {
    ++it->count;
    return LockFile::Taken::kOk;
  }
  const LockFile::Taken t = file_.TryLock(id, table);
  if (t == LockFile::Taken::kOk) editing_.push_back(Edit{id, 1});
  return t;
}

void LockBook::Posted(uint64_t table, LockId id) {
  // The mark first: the record is never unprotected (lock_file.cpp, (9)).
  if (std::find(marked_.begin(), marked_.end(), table) == marked_.end()) {
    file_.Mark(table);
    marked_.push_back(table);
  }
  auto it = FindEdit(id);
  assert(it != editing_.end());
  if (it == editing_.end() || --it->count > 0) return;
  editing_.erase(it);
  file_.Unlock(id);
}

void LockBook::Cancelled(LockId id) noexcept {
  auto it = FindEdit(id);
  if (it == editing_.end()) return;
  if (--it->count > 0) return;
  editing_.erase(it);
  file_.Unlock(id);
}

void LockBook::Settled() noexcept {
  if (marked_.empty()) return;
  file_.ClearMarks();
  marked_.clear();
}

}  // namespace db
