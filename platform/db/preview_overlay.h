// What a preview (a pass under rtl::DryRun) gave each row it changed, so
// that a later edit of the same row in the pass starts from those values, as
// it would in a real pass. Rows are named by a 64-bit hash of table and key.
//
// The first `memoryRows` rows are held in memory; past that, every row moves
// to a temporary store (preview_store.h, gone when the overlay is
// destroyed), so that a preview of millions of rows keeps its memory flat
// (the store's page cache and a fixed filter of 8 MiB that spares the
// look-up of most rows not there).
//
// Errors: EDatabaseError when the temporary database cannot be made or
// written (a full disk), naming it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/db/preview_store.h"
#include "platform/db/value.h"

namespace db {

class PreviewOverlay {
 public:
  using Row = std::vector<std::pair<int, Value>>;   // column, value
  static constexpr size_t kMemoryRows = 65536;

  explicit PreviewOverlay(size_t memoryRows = kMemoryRows) : memoryRows_(memoryRows) {}
  PreviewOverlay(const PreviewOverlay&) = delete;
  PreviewOverlay& operator=(const PreviewOverlay&) = delete;

  bool Empty() const { return mem_.empty() && !disk_; }
  // The values given to row `hash`, into `out`; false (out empty) when none.
  bool Find(uint64_t hash, Row& out);
  // Gives row `hash` these values (a column already given takes the new one).
  void Put(uint64_t hash, const Row& values);

 private:
  void MoveToDisk();
  void Write(uint64_t hash, const Row& row);

  size_t memoryRows_;
  std::unordered_map<uint64_t, Row> mem_;
  // On disk: a filter of the hashes written (a few probes of one bit
  // array, of fixed size), so that most rows never changed cost no look-up.
  std::vector<uint64_t> filter_;
  bool MayHave(uint64_t hash) const;
  void Note(uint64_t hash);
  std::unique_ptr<PreviewStore> disk_;
  std::string bytes_;   // reused for encoding
  Row merged_;          // reused by Put
};

}  // namespace db
