// The preview's record of the values it gave rows (see preview_overlay.h).
#include "platform/db/preview_overlay.h"

#include <algorithm>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"

namespace db {
namespace {

const char* const kWhat = "the preview's temporary database";

// A row's values: their count, then each one's column and value, packed as
// the journal packs values.
void Encode(const PreviewOverlay::Row& row, std::string& b) {
  b.clear();
  journal::PutVarint(b, row.size());
  for (const auto& [col, v] : row) {
    journal::PutVarint(b, static_cast<uint64_t>(col));
    journal::PutValue(b, v);
  }
}

void Decode(const std::string& bytes, PreviewOverlay::Row& out) {
  journal::PackedReader r(bytes, std::string("Cannot read ") + kWhat + ": a row is damaged");
  out.clear();
  for (uint64_t n = r.Varint(); n > 0; --n) {
    const auto col = static_cast<int>(r.Varint());
    out.emplace_back(col, r.ReadValue());
  }
  if (!r.AtEnd()) r.Bad();
}

void Merge(PreviewOverlay::Row& row, const PreviewOverlay::Row& values) {
  for (const auto& [c, v] : values) {
    auto it = std::find_if(row.begin(), row.end(), [&](const auto& e) { return e.first == c; });
    if (it != row.end()) it->second = v;
    else row.emplace_back(c, v);
  }
}

constexpr size_t kFilterWords = size_t{1} << 20;   // 2^26 bits, 8 MiB
constexpr int kProbes = 4;

// The probes' bit positions, from the row hash (mixed again, so that hashes
// that differ in few bits probe far apart).
template <class F>
void Probes(uint64_t hash, F&& f) {
  uint64_t h = hash * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  const uint64_t step = (h >> 32) | 1;
  for (int i = 0; i < kProbes; ++i) f((h + static_cast<uint64_t>(i) * step) & (kFilterWords * 64 - 1));
}

}  // namespace

bool PreviewOverlay::MayHave(uint64_t hash) const {
  bool all = true;
  Probes(hash, [&](uint64_t bit) { all = all && (filter_[bit / 64] >> (bit % 64) & 1); });
  return all;
}

void PreviewOverlay::Note(uint64_t hash) {
  Probes(hash, [&](uint64_t bit) { filter_[bit / 64] |= uint64_t{1} << (bit % 64); });
}

bool PreviewOverlay::Find(uint64_t hash, Row& out) {
  out.clear();
  if (!disk_) {
    auto it = mem_.find(hash);
    if (it == mem_.end()) return false;
    out = it->second;
    return true;
  }
  if (!MayHave(hash) || !disk_->Get(hash, bytes_)) return false;
  Decode(bytes_, out);
  return true;
}

void PreviewOverlay::Put(uint64_t hash, const Row& values) {
  if (values.empty()) return;
  if (!disk_) {
    auto it = mem_.find(hash);
    if (it != mem_.end()) {
      Merge(it->second, values);
      return;
    }
    if (mem_.size() < memoryRows_) {
      mem_.emplace(hash, values);
      return;
    }
    MoveToDisk();
  }
  Find(hash, merged_);
  Merge(merged_, values);
  Write(hash, merged_);
}

void PreviewOverlay::MoveToDisk() {
  filter_.assign(kFilterWords, 0);
  disk_ = MakeTemporaryPreviewStore();
  for (const auto& [hash, row] : mem_) Write(hash, row);
  mem_.clear();
  mem_.rehash(0);
}

void PreviewOverlay::Write(uint64_t hash, const Row& row) {
  Encode(row, bytes_);
  disk_->Put(hash, bytes_);
  Note(hash);
}

}  // namespace db
