// The header fields that a commit moves besides the counts, moved as
// Paradox moves them, so that Paradox and the files it keeps beside a table
// (its .VAL, its indexes) still take the table for current after our writes:
//   0x2D  the header's change count: one more at every commit
//   0x70  (level 4 and later) a second change count: likewise
//   0x60  (level 4 and later) the time of the last update: a DOS packed date
//         and time in 4.x tables; a later table keeps the form it was
//         found in (Unix seconds, as other writers and our own CreateTable
//         put there), and a value in neither form is left alone
//   0x2E  the structure count, which a .VAL records (validity.h): never
//         moved, since a commit changes records, never the structure
//   0x14, 0x2A  the "rebuild needed" flags: never set, left as found
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

namespace db::paradox {

// Moves the fields above in `header` (a table's header bytes, at least
// 0x78 of them for a level-4 table) for a commit made at `now`, whose
// local time `local` gives the DOS form; `version` is the byte at 0x39.
void StampCommit(std::vector<uint8_t>& header, uint8_t version, std::time_t now, const std::tm& local);

}  // namespace db::paradox
