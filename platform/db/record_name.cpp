// Record names (see record_name.h): a word-at-a-time mix of the table's name
// and the key values, numbers mixed by value.
#include "platform/db/record_name.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace db {
namespace {

// A word-at-a-time mix (the same in every process and build, (5)): records
// are named once per edit and per change of a pass, so it must cost little.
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

// A number that is not whole (whole ones mix as integers, (2)), by its bits.
uint64_t MixFraction(uint64_t h, double d) {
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
  // MixBytes of the name in lower case (1), lowered a word at a time in
  // place: a pass names its table at every change.
  const char* p = table.data();
  size_t n = table.size();
  uint64_t h = Mix(0x6c6f636b73ULL, n);
  char word[8];
  auto lowerWord = [&](size_t len) {
    uint64_t w = 0;
    for (size_t i = 0; i < len; ++i) word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
    std::memcpy(&w, word, len);
    return w;
  };
  for (; n >= 8; p += 8, n -= 8) h = Mix(h, lowerWord(8));
  return Mix(h, lowerWord(n));
}

uint64_t RecordLockId(std::string_view table, const Value* keys, size_t count) {
  return RecordLockId(TableLockSeed(table), keys, count);
}

namespace {

// A key value that is a whole number, as an integer (-0.0 is 0).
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
    case ValueKind::kFloat: return MixFraction(h, std::get<double>(v));
    case ValueKind::kCurrency: return MixFraction(h, std::get<rtl::Currency>(v).ToDouble());
    case ValueKind::kText: {
      const std::string& s = std::get<std::string>(v);
      return MixBytes(Mix(h, 't'), s.data(), s.size());
    }
    case ValueKind::kInteger: break;   // a whole number, above
  }
  return h;
}

// The name of the record whose key values are key(0), ..., key(count - 1).
template <typename KeyAt>
uint64_t NameOf(uint64_t tableSeed, KeyAt key, size_t count) {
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

uint64_t RecordLockId(uint64_t tableSeed, const Value* keys, size_t count) {
  return NameOf(tableSeed, [keys](size_t i) -> const Value& { return keys[i]; }, count);
}

uint64_t RecordLockId(uint64_t tableSeed, const Value* row, const int* columns, size_t count) {
  return NameOf(tableSeed, [row, columns](size_t i) -> const Value& { return row[columns[i]]; }, count);
}

}  // namespace db
