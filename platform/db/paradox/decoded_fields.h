// The values of a Paradox cursor's current record, decoded one field at a
// time when a program first asks for it. A move only copies the record's
// bytes; a field that no one asks for (a picture, a text in a code page the
// table does not declare) is never decoded, so it can neither slow a pass
// down nor stop it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/db/paradox/table_file.h"
#include "platform/db/value.h"

namespace db::paradox {

class DecodedFields {
 public:
  explicit DecodedFields(size_t fields) : values_(fields), decodedAt_(fields, 0) {}

  // A new current record: every field is decoded again at its next Get.
  void Forget() { ++generation_; }
  // Field `field` of the current record was written: it alone is decoded
  // again at its next Get.
  void Forget(int field) { decodedAt_[static_cast<size_t>(field)] = 0; }
  // Field `field` of `rec` (the current record), decoded by `file` at the
  // first call since Forget(). Throws what TableFile::Decode throws (an
  // EUnreadableValue for a value its field's kind cannot read); the field is
  // then tried again at the next call.
  const Value& Get(TableFile& file, int field, const uint8_t* rec) const {
    const auto f = static_cast<size_t>(field);
    if (decodedAt_[f] != generation_) {
      values_[f] = file.Decode(file.Head().fields[f], rec);
      decodedAt_[f] = generation_;
    }
    return values_[f];
  }
  // The values of fields 0 .. n-1, each decoded (Get) since Forget(), in
  // one array: for naming the record without copying them.
  const Value* First() const { return values_.data(); }

 private:
  mutable std::vector<Value> values_;
  mutable std::vector<uint64_t> decodedAt_;   // the generation each value is of
  uint64_t generation_ = 1;
};

}  // namespace db::paradox
