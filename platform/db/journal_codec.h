// The packed form of a journal chunk: the changes that one commit of a pass
// made, in step order. Compact on purpose (a few dozen bytes a change, mostly
// the key): varints, zigzag for signed numbers, and a price stored as REAL
// that is an exact count of ten-thousandths is kept as that count.
//
//   chunk   := slots change*
//   slots   := varint n, n × (text table, text field)
//   change  := varint stepDelta, varint slot, varint nkey, nkey × key,
//              value old, new
//   key     := tag 6, zigzag difference from the previous change's key
//              value at that place (both integers) | value
//   new     := tag 7, zigzag difference in ten-thousandths from old (both
//              exact counts) | value
//   value   := tag byte, then: nothing (NULL) | zigzag (integer) |
//              8 bytes (double) | varint length + bytes (text) |
//              zigzag count (currency) | zigzag count (a double that is
//              exactly count / 10000)
//   text    := varint length + bytes
// stepDelta is the step less the previous change's step in the chunk (the
// first change's is its step less the chunk's base, the pass's last step
// committed before it), modulo 2^64: a pass that does steps again after the
// tables changed under it (pass_resume.h) begins below that base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/value.h"

namespace db::journal {

// A journal entry: one change of one field of one row.
struct Entry {
  int64_t step = 0;
  std::string table, field;
  std::vector<Value> key;   // the primary key's values, in its field order
  Value before, after;
};

// Builds a chunk change by change.
class ChunkWriter {
 public:
  // `base`: the step before the chunk's first change.
  void Reset(int64_t base);
  void Add(int64_t step, const std::string& table, const std::string& field, const Value* key, size_t nkey,
           const Value& before, const Value& after);
  int64_t Count() const { return count_; }
  // The chunk's bytes (slots first).
  std::string Bytes() const;
  // About how many bytes the changes added so far take (in memory, and in
  // Bytes()).
  size_t Size() const { return body_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> slots_;
  std::string body_;
  std::vector<Value> prevKey_;
  int64_t last_ = 0;
  int64_t count_ = 0;
};

// The pieces chunks are made of (varint, value), for other records that keep
// values the same way.
void PutVarint(std::string& out, uint64_t v);
void PutValue(std::string& out, const Value& v);

// Reads those pieces back from `bytes` (which must outlive it). Throws
// EDatabaseError(`damaged`) on bytes that end early or hold an unknown tag.
class PackedReader {
 public:
  PackedReader(const std::string& bytes, std::string damaged) : b_(bytes), damaged_(std::move(damaged)) {}
  uint64_t Varint();
  std::string Text();
  Value ReadValue();
  bool AtEnd() const { return pos_ >= b_.size(); }
  [[noreturn]] void Bad() const;

 protected:
  const std::string& b_;
  size_t pos_ = 0;

 private:
  std::string damaged_;
};

// Reads a chunk's changes in order. Throws EDatabaseError on bytes that are
// not a chunk (naming `what`).
class ChunkReader : private PackedReader {
 public:
  // `count`: the changes the chunk holds (its row says so); fewer is damage.
  ChunkReader(const std::string& bytes, int64_t base, int64_t count, std::string what);
  // The next change into `out`; false at the end.
  bool Next(Entry& out);

 private:
  int64_t step_;
  int64_t left_;
  std::vector<std::pair<std::string, std::string>> slots_;
  std::vector<Value> prevKey_;
};

// The same values, compared exactly (a double by its value, NULL equal to
// NULL); a currency and a double compare by value.
bool SameValue(const Value& a, const Value& b);
// A value as a number of ten-thousandths for summaries, when it is a number.
bool AsCount(const Value& v, int64_t& count);

}  // namespace db::journal
