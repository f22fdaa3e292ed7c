// FNV-1a, 64 bits: the one byte hash of the platform, for names looked up in
// memory (a dataset's fields), names shared between processes (a table's
// byte-range region in the lock file) and checksums stored on disk (a
// Paradox table's journal).
//
// Contract: the value depends only on the bytes and the starting value, the
// same in every process, build and host (no seed, no byte order). Values are
// stored and shared, so the constants and the order of the steps never
// change. Not a defence against chosen collisions: a name or a checksum, not
// a key of a table that strangers fill.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rtl {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
inline constexpr uint64_t kFnvPrime = 1099511628211ULL;

// `h` with the bytes data[0..n) folded in; from kFnvOffset it is FNV-1a of
// the bytes, and Fnv1aBytes(b, m, Fnv1aBytes(a, n)) is the hash of a
// followed by b. (A name of its own: a text and a starting value must never
// be taken for a pointer and a length.)
inline uint64_t Fnv1aBytes(const void* data, size_t n, uint64_t h = kFnvOffset) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// The same over the bytes of `s`.
inline uint64_t Fnv1a(std::string_view s, uint64_t h = kFnvOffset) noexcept { return Fnv1aBytes(s.data(), s.size(), h); }

// The same over the bytes of `s` in lower case (std::tolower, as
// rtl::SameText compares), so that names equal without regard to case hash
// alike.
inline uint64_t Fnv1aNoCase(std::string_view s, uint64_t h = kFnvOffset) noexcept {
  for (unsigned char c : s) h = (h ^ static_cast<unsigned char>(std::tolower(c))) * kFnvPrime;
  return h;
}

}  // namespace rtl
