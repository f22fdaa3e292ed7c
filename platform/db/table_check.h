// The engine-neutral half of a database check: every table walked through
// the engine's own cursors, in primary-key order and in the order of each of
// its secondary indexes, looking for what the layer above would trip over or
// what shows that the engine's structures disagree with each other: a count
// that is not the number of rows walked, rows out of key order or with the
// same primary key twice, a row that a seek on its key does not find, a
// missing value in a required field, a value that its field's kind cannot
// read, a text longer than its field. Engines call it from their
// Connection::Check and add checks of their own storage (engine.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/engine.h"

namespace db::engine {

// Walks every table of `connection` and returns the problems found, one
// sentence each naming the table (and the index, the key and the field where
// there is one); empty when nothing is wrong. Reads only. A table that
// cannot be opened or read is a problem, not a failure, so the walk goes on
// to the next table; throws EDatabaseError only when the tables cannot even
// be listed. `progress` (may be empty) hears of each table's walk now and then.
std::vector<std::string> CheckTablesThroughCursors(Connection& connection, const Connection::Progress& progress);

// How two values of one field compare in a key order that every engine
// shares: NULL first, numbers by value whatever their representation, equal
// texts equal. nullopt when the order is the engine's own (two different
// texts) or the values cannot be compared (a text and a number).
std::optional<int> CompareKeyValues(const Value& a, const Value& b);

}  // namespace db::engine
