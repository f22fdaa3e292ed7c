// The array of one column read ahead (see read_ahead.h): the 8-byte
// encoding of values, and the set of pending posts.
#include "platform/db/sqlite/read_ahead.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace db::sqlite {
namespace {

// Every slot that is not a double: a negative quiet NaN, two bits of kind
// and 49 of payload.
constexpr uint64_t kTagged = 0xFFF8'0000'0000'0000ULL;
constexpr int kPayloadBits = 49;
constexpr uint64_t kPayloadMask = (uint64_t{1} << kPayloadBits) - 1;
constexpr int64_t kPayloadMax = (int64_t{1} << (kPayloadBits - 1)) - 1;
enum Tag : uint64_t { kInteger = 0, kCurrency = 1, kSpecial = 2 };
constexpr uint64_t kNullSlot = kTagged | uint64_t{kSpecial} << kPayloadBits;

bool IsTagged(uint64_t slot) { return (slot & kTagged) == kTagged; }

uint64_t Tagged(Tag tag, int64_t payload) {
  return kTagged | uint64_t{tag} << kPayloadBits | (static_cast<uint64_t>(payload) & kPayloadMask);
}

int64_t Payload(uint64_t slot) {
  // Sign-extended from its 49 bits.
  const uint64_t p = slot & kPayloadMask;
  return static_cast<int64_t>(p << (64 - kPayloadBits)) >> (64 - kPayloadBits);
}

}  // namespace

static_assert(ReadAhead::kNotHeldSlot == (kTagged | uint64_t{kSpecial} << kPayloadBits | 1));

bool ReadAhead::Encode(const Value& v, uint64_t& slot) {
  switch (KindOf(v)) {
    case ValueKind::kNull: slot = kNullSlot; return true;
    case ValueKind::kInteger: {
      const int64_t i = std::get<int64_t>(v);
      if (i < -kPayloadMax - 1 || i > kPayloadMax) return false;
      slot = Tagged(kInteger, i);
      return true;
    }
    case ValueKind::kCurrency: {
      const int64_t c = std::get<rtl::Currency>(v).Count();
      if (c < -kPayloadMax - 1 || c > kPayloadMax) return false;
      slot = Tagged(kCurrency, c);
      return true;
    }
    case ValueKind::kFloat: {
      const double d = std::get<double>(v);
      const uint64_t bits = std::bit_cast<uint64_t>(d);
      if (std::isnan(d) || IsTagged(bits)) return false;
      slot = bits;
      return true;
    }
    case ValueKind::kText: return false;
  }
  return false;
}

ReadAhead::Held ReadAhead::Decode(uint64_t slot, Value& out) {
  if (!IsTagged(slot)) {
    out = std::bit_cast<double>(slot);
    return Held::kValue;
  }
  switch (slot >> kPayloadBits & 3) {
    case kInteger: out = Payload(slot); return Held::kValue;
    case kCurrency: out = rtl::Currency::FromCount(Payload(slot)); return Held::kValue;
    default: break;
  }
  if (slot == kNullSlot) {
    out = std::monostate{};
    return Held::kValue;
  }
  return slot == kAbsentSlot ? Held::kAbsent : Held::kNotHeld;
}

ReadAhead::ReadAhead(int column, int64_t first, int64_t last)
    : column_(column),
      first_(first),
      last_(last),
      slots_(static_cast<size_t>(static_cast<uint64_t>(last - first)) + 1, kAbsentSlot),
      pending_((slots_.size() + 63) / 64, 0) {
  assert(first <= last);
}

bool ReadAhead::Post(int64_t rowid, const Value& v) {
  if (!Covers(rowid)) return false;
  uint64_t& slot = Slot(rowid);
  if (!Encode(v, slot)) {
    slot = kNotHeldSlot;
    return false;
  }
  const size_t i = Index(rowid);
  uint64_t& word = pending_[i / 64];
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (!(word & bit)) {
    word |= bit;
    if (pendingCount_++ == 0) pendingLo_ = pendingHi_ = rowid;
    pendingLo_ = std::min(pendingLo_, rowid);
    pendingHi_ = std::max(pendingHi_, rowid);
  }
  return true;
}

void ReadAhead::ClearPending() noexcept {
  if (pendingCount_ == 0) return;
  std::fill(pending_.begin() + static_cast<ptrdiff_t>(Index(pendingLo_) / 64),
            pending_.begin() + static_cast<ptrdiff_t>(Index(pendingHi_) / 64) + 1, 0);
  pendingCount_ = 0;
}

}  // namespace db::sqlite
