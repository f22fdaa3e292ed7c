// The preview's record of the values it gave rows (see preview_overlay.h).
#include "platform/db/preview_overlay.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "platform/db/errors.h"

namespace db {
namespace {

const char* const kWhat = "the preview's temporary database";

[[noreturn]] void Fail(sqlite3* db, const std::string& doing) {
  throw EDatabaseError("Cannot " + doing + " " + kWhat + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

template <class T>
void PutRaw(std::string& b, const T& v) {
  char raw[sizeof v];
  std::memcpy(raw, &v, sizeof v);
  b.append(raw, sizeof v);
}

template <class T>
bool GetRaw(const char*& p, const char* end, T& v) {
  if (static_cast<size_t>(end - p) < sizeof v) return false;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return true;
}

// A row's values: count, then per value its column, kind and payload.
void Encode(const PreviewOverlay::Row& row, std::string& b) {
  b.clear();
  PutRaw(b, static_cast<uint32_t>(row.size()));
  for (const auto& [col, v] : row) {
    PutRaw(b, static_cast<int32_t>(col));
    b.push_back(static_cast<char>(KindOf(v)));
    switch (KindOf(v)) {
      case ValueKind::kNull: break;
      case ValueKind::kInteger: PutRaw(b, std::get<int64_t>(v)); break;
      case ValueKind::kFloat: PutRaw(b, std::get<double>(v)); break;
      case ValueKind::kText: {
        const std::string& t = std::get<std::string>(v);
        PutRaw(b, static_cast<uint32_t>(t.size()));
        b += t;
        break;
      }
      case ValueKind::kCurrency: PutRaw(b, std::get<rtl::Currency>(v).Count()); break;
    }
  }
}

bool Decode(const char* p, size_t n, PreviewOverlay::Row& out) {
  const char* end = p + n;
  uint32_t count;
  if (!GetRaw(p, end, count)) return false;
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    int32_t col;
    if (!GetRaw(p, end, col) || p == end) return false;
    const auto kind = static_cast<ValueKind>(static_cast<unsigned char>(*p++));
    Value v;
    switch (kind) {
      case ValueKind::kNull: break;
      case ValueKind::kInteger: {
        int64_t x;
        if (!GetRaw(p, end, x)) return false;
        v = x;
        break;
      }
      case ValueKind::kFloat: {
        double x;
        if (!GetRaw(p, end, x)) return false;
        v = x;
        break;
      }
      case ValueKind::kText: {
        uint32_t len;
        if (!GetRaw(p, end, len) || static_cast<size_t>(end - p) < len) return false;
        v = std::string(p, len);
        p += len;
        break;
      }
      case ValueKind::kCurrency: {
        int64_t c;
        if (!GetRaw(p, end, c)) return false;
        v = rtl::Currency::FromCount(c);
        break;
      }
      default: return false;
    }
    out.emplace_back(col, std::move(v));
  }
  return p == end;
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

PreviewOverlay::~PreviewOverlay() {
  sqlite3_finalize(get_);
  sqlite3_finalize(put_);
  sqlite3_close_v2(db_);
}

bool PreviewOverlay::Find(uint64_t hash, Row& out) {
  out.clear();
  if (!db_) {
    auto it = mem_.find(hash);
    if (it == mem_.end()) return false;
    out = it->second;
    return true;
  }
  if (!MayHave(hash)) return false;
  sqlite3_reset(get_);
  sqlite3_bind_int64(get_, 1, static_cast<int64_t>(hash));
  const int rc = sqlite3_step(get_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) Fail(db_, "read");
  const auto* p = static_cast<const char*>(sqlite3_column_blob(get_, 0));
  const bool ok = Decode(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(get_, 0)), out);
  sqlite3_reset(get_);
  if (!ok) throw EDatabaseError(std::string("Cannot read ") + kWhat + ": a row is damaged");
  return true;
}

void PreviewOverlay::Put(uint64_t hash, const Row& values) {
  if (values.empty()) return;
  if (!db_) {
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
  // "" opens a private database in a temporary file, deleted when it closes.
  if (sqlite3_open_v2("", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) Fail(db_, "make");
  const char* setup =
      "PRAGMA cache_size = -8192; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
      "CREATE TABLE o (h INTEGER PRIMARY KEY, v BLOB NOT NULL); BEGIN;";
  if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db_, "make");
  if (sqlite3_prepare_v2(db_, "SELECT v FROM o WHERE h = ?1", -1, &get_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO o (h, v) VALUES (?1, ?2)", -1, &put_, nullptr) != SQLITE_OK)
    Fail(db_, "make");
  for (const auto& [hash, row] : mem_) Write(hash, row);
  mem_.clear();
  mem_.rehash(0);
}

void PreviewOverlay::Write(uint64_t hash, const Row& row) {
  Encode(row, bytes_);
  sqlite3_reset(put_);
  sqlite3_bind_int64(put_, 1, static_cast<int64_t>(hash));
  sqlite3_bind_blob(put_, 2, bytes_.data(), static_cast<int>(bytes_.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(put_);
  sqlite3_reset(put_);
  sqlite3_clear_bindings(put_);
  if (rc != SQLITE_DONE) Fail(db_, "write");
  Note(hash);
}

}  // namespace db
