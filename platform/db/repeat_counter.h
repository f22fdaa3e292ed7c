// Counting, in bounded memory, how many distinct items were seen more than
// once: the pass summary's "more than once" (a customer price lowered twice
// in one pass) over millions of changed rows.
//
// Items are 64-bit hashes. They are kept in a buffer of fixed size; a full
// buffer is sorted and spilled, as one run, to an unnamed temporary file
// (in $TMPDIR, else /tmp), which is gone when the counter is. Repeated()
// merges the runs with the buffer, so memory stays at the buffer's size
// whatever the number of items, and the file takes 8 bytes an item.
//
// Failure: when no temporary file can be made or written, the items stay in
// memory (the count stays exact; only the bound is lost). Nothing throws
// from Add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rtl/file_system.h"

namespace db {

class RepeatCounter {
 public:
  // `bufferItems`: items held in memory before a spill (tests use small ones).
  explicit RepeatCounter(size_t bufferItems = 64 * 1024);
  ~RepeatCounter();
  RepeatCounter(const RepeatCounter&) = delete;
  RepeatCounter& operator=(const RepeatCounter&) = delete;

  void Add(uint64_t item) noexcept;
  // Distinct items added two or more times.
  int64_t Repeated() const;
  int64_t Items() const { return items_; }
  // Runs spilled so far (for tests of the bound).
  size_t Runs() const { return runs_.size(); }

 private:
  void Spill() noexcept;

  size_t cap_;
  std::vector<uint64_t> buf_;
  struct Run {
    int64_t offset, count;   // in the file, in items
  };
  std::vector<Run> runs_;
  rtl::FileDescriptor fd_;
  int64_t fileItems_ = 0;
  int64_t items_ = 0;
  bool spillFailed_ = false;
};

}  // namespace db
