// Where a preview (a pass under rtl::DryRun) keeps the rows it changed once
// they are too many to hold in memory (preview_overlay.h): a row's packed
// values by the 64-bit hash of its table and key, in a private temporary
// file that is gone when the store is destroyed. The store is the embedded
// engine's (sqlite/sqlite_preview_store.cpp); the overlay above it is the
// same whatever engine the pass runs on.
//
// Errors: every operation throws EDatabaseError naming the preview's
// temporary database and what of it could not be made, read or written (a
// full disk); a store that threw once may be used no more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace db {

class PreviewStore {
 public:
  virtual ~PreviewStore() = default;
  // The bytes kept for `hash` into `out`; false (out untouched) when none.
  virtual bool Get(uint64_t hash, std::string& out) = 0;
  // Keeps `bytes` for `hash`, replacing what was kept for it.
  virtual void Put(uint64_t hash, const std::string& bytes) = 0;
};

// A new, empty store with a small page cache (a few MiB whatever it holds).
std::unique_ptr<PreviewStore> MakeTemporaryPreviewStore();

}  // namespace db
