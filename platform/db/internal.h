// What the parts of platform/db tell each other and nobody else: the
// session's list of open datasets (for CloseAll), the built-in engines, and
// the commit faults that engines' test seams share.
#pragma once

namespace db {
class TDataSet;
namespace detail {

void DataSetOpened(TDataSet* dataSet);
void DataSetClosed(TDataSet* dataSet) noexcept;
// Registers the engines compiled into the library (called once, before the
// first connection).
void RegisterBuiltinEngines();

// The faults of an engine's commits that its tests ask for (sqlite/testing.h,
// postgres/testing.h): the next `fail` commits fail; then, with `pass` 0 or
// more, `pass` commits go in and every later one fails, as on a disk that
// fills up.
struct CommitFaults {
  int fail = 0;
  int pass = -1;
  // Whether this commit fails.
  bool Faulted() {
    if (fail > 0) {
      --fail;
      return true;
    }
    if (pass <= 0) return pass == 0;
    --pass;
    return false;
  }
};

}  // namespace detail
}  // namespace db
