// The preview's part of a pass (see pass_preview.h).
#include "platform/db/pass_preview.h"

#include "platform/db/record_name.h"

namespace db {

void PassPreview::ShowTo(const engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
                         std::vector<char>& isChanged) {
  if (overlay_.Empty()) return;
  std::vector<Value> key;
  for (int k : cursor.KeyFields()) key.push_back(cursor.Get(k));
  if (!overlay_.Find(RecordLockId(cursor.Name(), key.data(), key.size()), row_)) return;
  for (const auto& [col, v] : row_) {
    buffer[col] = v;
    if (!isChanged[col]) {
      isChanged[col] = 1;
      changed.push_back(col);
    }
  }
}

const PreviewOverlay::Row* PassPreview::Given(const std::string& table, const Value* key, size_t nkey) {
  hash_ = RecordLockId(table, key, nkey);
  return overlay_.Find(hash_, row_) ? &row_ : nullptr;
}

}  // namespace db
