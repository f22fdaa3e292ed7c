// The preview's part of a pass (pass.h, "Preview"; a part of the runner,
// pass_runner.h): what the pass gave each row it changed, so that a later
// edit of the same row in the pass starts from those values and its post
// compares with them, as in a real pass. The rows are kept by a
// PreviewOverlay (preview_overlay.h) under the row's hash; nothing is
// written to the database.
//
// Errors: EDatabaseError from the overlay's temporary store (a full disk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/preview_overlay.h"
#include "platform/db/value.h"

namespace db {

class PassPreview {
 public:
  explicit PassPreview(size_t memoryRows) : overlay_(memoryRows) {}

  // An edit of the cursor's row: the values this pass gave it go into
  // `buffer`, marked as changed.
  void ShowTo(const engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
              std::vector<char>& isChanged);
  // A post of the row `key` of `table`: the values this pass gave it, null
  // when none; valid until Give.
  const PreviewOverlay::Row* Given(const std::string& table, const Value* key, size_t nkey);
  // The post gives the row of the last Given these columns' values.
  void Give(const PreviewOverlay::Row& columns) { overlay_.Put(hash_, columns); }

 private:
  PreviewOverlay overlay_;
  PreviewOverlay::Row row_;   // reused
  uint64_t hash_ = 0;         // the row of the last Given
};

}  // namespace db
