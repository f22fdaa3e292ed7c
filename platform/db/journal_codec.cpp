// The packed form of journal chunks (see journal_codec.h).
#include "platform/db/journal_codec.h"

#include <cmath>
#include <cstring>

#include "platform/db/errors.h"

namespace db::journal {

namespace {

enum Tag : uint8_t {
  kNull = 0, kInt = 1, kDouble = 2, kText = 3, kCurrency = 4, kPrice = 5,
  kIntDelta = 6,     // a key's integer as the difference from the previous change's
  kPriceDelta = 7,   // a new price as the difference, in ten-thousandths, from the old
};

// Whether a double is exactly a count of ten-thousandths (as prices stored
// as REAL nearly always are), and which.
bool ExactCount(double d, int64_t& c) {
  const double scaled = d * 10000.0;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9e15) return false;
  c = static_cast<int64_t>(std::llround(scaled));
  return static_cast<double>(c) / 10000.0 == d && !(c == 0 && std::signbit(d));
}

uint64_t Zig(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t Unzig(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

void PutText(std::string& out, const std::string& t) {
  PutVarint(out, t.size());
  out += t;
}

// The writers below put their bytes at `p`, which has room for them (the
// bounds say how much), and return the end: a change is written into room
// made for it at once, rather than a byte at a time.
constexpr size_t kVarintBound = 10;

char* VarintAt(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

size_t ValueBound(const Value& v) {
  const auto* t = std::get_if<std::string>(&v);
  return 1 + kVarintBound + (t ? t->size() : 0);
}

char* ValueAt(char* p, const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    *p++ = kInt;
    return VarintAt(p, Zig(*i));
  }
  if (const auto* d = std::get_if<double>(&v)) {
    int64_t c;
    if (ExactCount(*d, c)) {
      *p++ = kPrice;
      return VarintAt(p, Zig(c));
    }
    *p++ = kDouble;
    std::memcpy(p, d, 8);
    return p + 8;
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    *p++ = kText;
    p = VarintAt(p, t->size());
    if (!t->empty()) std::memcpy(p, t->data(), t->size());
    return p + t->size();
  }
  if (const auto* c = std::get_if<rtl::Currency>(&v)) {
    *p++ = kCurrency;
    return VarintAt(p, Zig(c->Count()));
  }
  *p++ = kNull;
  return p;
}

// Makes room for `bound` bytes at the end of `out`, returns where they start;
// Done trims what was not written.
char* Room(std::string& out, size_t bound) {
  const size_t at = out.size();
  out.resize(at + bound);
  return out.data() + at;
}
void Done(std::string& out, const char* end) { out.resize(static_cast<size_t>(end - out.data())); }

}  // namespace

void PutVarint(std::string& out, uint64_t v) { Done(out, VarintAt(Room(out, kVarintBound), v)); }

void PutValue(std::string& out, const Value& v) { Done(out, ValueAt(Room(out, ValueBound(v)), v)); }


void ChunkWriter::Reset(int64_t base) {
  slots_.clear();
  prevKey_.clear();
  body_.clear();
  last_ = base;
  count_ = 0;
}

void ChunkWriter::Add(int64_t step, const std::string& table, const std::string& field, const Value* key,
                      size_t nkey, const Value& before, const Value& after) {
  size_t slot = 0;
  while (slot < slots_.size() && (slots_[slot].first != table || slots_[slot].second != field)) ++slot;
  if (slot == slots_.size()) slots_.emplace_back(table, field);
  size_t bound = 3 * kVarintBound + ValueBound(before) + ValueBound(after);
  for (size_t i = 0; i < nkey; ++i) bound += ValueBound(key[i]);
  char* out = Room(body_, bound);
  out = VarintAt(out, static_cast<uint64_t>(step - last_));
  last_ = step;
  out = VarintAt(out, slot);
  out = VarintAt(out, nkey);
  // Keys of changes in a row differ little (the same branch, the next
  // product), and a new price lies near the old one: both go as differences.
  for (size_t i = 0; i < nkey; ++i) {
    const auto* k = std::get_if<int64_t>(&key[i]);
    const auto* p = i < prevKey_.size() ? std::get_if<int64_t>(&prevKey_[i]) : nullptr;
    if (k && p) {
      *out++ = kIntDelta;
      out = VarintAt(out, Zig(static_cast<int64_t>(static_cast<uint64_t>(*k) - static_cast<uint64_t>(*p))));
    } else {
      out = ValueAt(out, key[i]);
    }
  }
  // The previous key, kept: its integers are overwritten in place (the
  // common case), the rest copied.
  if (prevKey_.size() != nkey) prevKey_.assign(key, key + nkey);
  else
    for (size_t i = 0; i < nkey; ++i) {
      auto* p = std::get_if<int64_t>(&prevKey_[i]);
      const auto* k = std::get_if<int64_t>(&key[i]);
      if (p && k) *p = *k;
      else prevKey_[i] = key[i];
    }
  out = ValueAt(out, before);
  int64_t cb, ca;
  const auto* b = std::get_if<double>(&before);
  const auto* a = std::get_if<double>(&after);
  if (a && b && ExactCount(*b, cb) && ExactCount(*a, ca)) {
    *out++ = kPriceDelta;
    out = VarintAt(out, Zig(ca - cb));
  } else {
    out = ValueAt(out, after);
  }
  Done(body_, out);
  ++count_;
}

std::string ChunkWriter::Bytes() const {
  std::string out;
  PutVarint(out, slots_.size());
  for (const auto& [t, f] : slots_) {
    PutText(out, t);
    PutText(out, f);
  }
  return out + body_;
}

ChunkReader::ChunkReader(const std::string& bytes, int64_t base, int64_t count, std::string what)
    : PackedReader(bytes, what + ": a chunk of it is damaged"), step_(base), left_(count) {
  const uint64_t n = Varint();
  if (n > b_.size()) Bad();
  for (uint64_t i = 0; i < n; ++i) {
    std::string t = Text();
    std::string f = Text();
    slots_.emplace_back(std::move(t), std::move(f));
  }
}

void PackedReader::Bad() const { throw EDatabaseError(damaged_); }

uint64_t PackedReader::Varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= b_.size()) Bad();
    const auto byte = static_cast<uint8_t>(b_[pos_++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
  Bad();
}

std::string PackedReader::Text() {
  const uint64_t n = Varint();
  if (n > b_.size() - pos_) Bad();
  std::string t = b_.substr(pos_, n);
  pos_ += n;
  return t;
}

Value PackedReader::ReadValue() {
  if (pos_ >= b_.size()) Bad();
  switch (static_cast<uint8_t>(b_[pos_++])) {
    case kNull: return std::monostate{};
    case kInt: return Unzig(Varint());
    case kDouble: {
      if (b_.size() - pos_ < 8) Bad();
      double d;
      std::memcpy(&d, b_.data() + pos_, 8);
      pos_ += 8;
      return d;
    }
    case kText: return Text();
    case kCurrency: return rtl::Currency::FromCount(Unzig(Varint()));
    case kPrice: return static_cast<double>(Unzig(Varint())) / 10000.0;
    default: Bad();
  }
}

bool ChunkReader::Next(Entry& out) {
  if (pos_ >= b_.size()) {
    if (left_ != 0) Bad();
    return false;
  }
  if (--left_ < 0) Bad();
  step_ += static_cast<int64_t>(Varint());
  out.step = step_;
  const uint64_t slot = Varint();
  if (slot >= slots_.size()) Bad();
  out.table = slots_[slot].first;
  out.field = slots_[slot].second;
  const uint64_t nkey = Varint();
  if (nkey > 64) Bad();
  out.key.resize(nkey);
  for (size_t i = 0; i < nkey; ++i) {
    if (pos_ < b_.size() && static_cast<uint8_t>(b_[pos_]) == kIntDelta) {
      ++pos_;
      const auto* p = i < prevKey_.size() ? std::get_if<int64_t>(&prevKey_[i]) : nullptr;
      if (!p) Bad();
      out.key[i] = static_cast<int64_t>(static_cast<uint64_t>(*p) + static_cast<uint64_t>(Unzig(Varint())));
    } else {
      out.key[i] = ReadValue();
    }
  }
  prevKey_ = out.key;
  out.before = ReadValue();
  if (pos_ < b_.size() && static_cast<uint8_t>(b_[pos_]) == kPriceDelta) {
    ++pos_;
    int64_t cb;
    const auto* b = std::get_if<double>(&out.before);
    if (!b || !ExactCount(*b, cb)) Bad();
    out.after = static_cast<double>(cb + Unzig(Varint())) / 10000.0;
  } else {
    out.after = ReadValue();
  }
  return true;
}

bool AsCount(const Value& v, int64_t& count) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    count = *i * 10000;
    return true;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || std::fabs(*d) > 9e14) return false;
    count = std::llround(*d * 10000.0);
    return true;
  }
  if (const auto* c = std::get_if<rtl::Currency>(&v)) {
    count = c->Count();
    return true;
  }
  return false;
}

bool SameValue(const Value& a, const Value& b) {
  if (a.index() == b.index()) return a == b;
  int64_t x, y;
  if (std::holds_alternative<std::string>(a) || std::holds_alternative<std::string>(b)) return false;
  if (IsNullValue(a) || IsNullValue(b)) return false;
  const auto* da = std::get_if<double>(&a);
  const auto* db = std::get_if<double>(&b);
  if (da || db) {
    // A double against a currency or integer: by value.
    const double dx = da ? *da : (AsCount(a, x) ? static_cast<double>(x) / 10000.0 : 0);
    const double dy = db ? *db : (AsCount(b, y) ? static_cast<double>(y) / 10000.0 : 0);
    return dx == dy;
  }
  return AsCount(a, x) && AsCount(b, y) && x == y;
}

}  // namespace db::journal
