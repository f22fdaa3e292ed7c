// The one name of a record in this layer: a 64-bit value from its table's
// name and its primary-key values (or, for a table without a primary key,
// all of its values as read), never from a storage row id, so that every
// engine, every cursor and every process names a record alike. Record locks
// are taken by it (lock_book.h, lock_file.h), and a pass counts the records
// it changed twice and finds what its preview gave a record by it (pass.cpp).
//
// Contract:
//  (1) Tables compare without regard to case: "PrecoCli" and "precocli" are
//      one table.
//  (2) Numbers that are equal name the same record whatever their
//      alternative: the integer 2, the float 2.0 and the currency 2.0000
//      alike (and 0 and -0.0), as a key read by one engine as an integer and
//      by another as a float is one record. Numbers that differ, however
//      little, name different records.
//  (3) A text never names the record of a number ("2" is not 2), and NULL is
//      its own value: not 0, not "", equal only to NULL.
//  (4) The values' order counts: (1, 23) is not (12, 3), (NULL, 1) is not
//      (1, NULL).
//  (5) The value is the same in every process, build and host: processes
//      share it through the lock file, so changing it is changing the lock
//      file's format (its version). Nothing stores it in a file that
//      outlives the processes that use it: the lock file is set up afresh
//      when no live process uses it, and a pass keeps it in memory and in
//      temporary files of its own (the pass journal stores key values).
//  (6) Never 0. Different records may share a name, rarely (a 64-bit hash):
//      a lock then guards both, and a pass counts them as one.
//
// Records next to each other in key order that differ in their last
// whole-number key field get names that differ only in bits 16-18 (see
// record_name.cpp), so that the lock table places eight of them side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/db/value.h"

namespace db {

// The name of a record of `table` whose key values are `keys[0..count)`.
uint64_t RecordLockId(std::string_view table, const Value* keys, size_t count);
// The same in two steps, for a cursor that names many records of one table:
// the table's seed once, then each record from it. TableLockSeed is also the
// name of the table itself in the lock file's marks; it costs no allocation.
uint64_t TableLockSeed(std::string_view table);
uint64_t RecordLockId(uint64_t tableSeed, const Value* keys, size_t count);
// The same for the key values `row[columns[0]], ..., row[columns[count-1]]`,
// read in place.
uint64_t RecordLockId(uint64_t tableSeed, const Value* row, const int* columns, size_t count);

}  // namespace db
