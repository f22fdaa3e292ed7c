// The save-changes call (see save_changes.h).
#include "platform/db/save_changes.h"

#include "platform/db/engine.h"

namespace db {

int SaveChanges(CursorHandle handle) {
  engine::Cursor* cursor = engine::CursorFromHandle(handle);
  if (!cursor) return -1;   // no engine behind a null or closed handle
  return cursor->Owner().SaveChanges();
}

}  // namespace db
