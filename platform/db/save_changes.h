// The save-changes call: commits the posted changes of the dataset whose
// cursor handle it is given (with the rest of its connection's pending
// posts). Returns 0 or an engine error code, which callers may ignore: a
// failure is also raised at the next call of a dataset of that connection.
// A null or closed handle returns a nonzero code. When it returns 0 the
// changes survive a crash of the program.
#pragma once

#include "platform/db/dataset.h"

namespace db {

int SaveChanges(CursorHandle handle);

}  // namespace db
