// What the parts of platform/db tell each other and nobody else: the
// session's list of open datasets (for CloseAll) and the built-in engines.
#pragma once

namespace db {
class TDataSet;
namespace detail {

void DataSetOpened(TDataSet* dataSet);
void DataSetClosed(TDataSet* dataSet) noexcept;
// Registers the engines compiled into the library (called once, before the
// first connection).
void RegisterBuiltinEngines();

}  // namespace detail
}  // namespace db
