// `dbtool lock`: holds the record lock of one row, as a program does while it
// edits the row, until told to let go. For tests, and for a user who wants to
// see what another program does when it meets a locked record.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dbtool {

// Opens `table` of the database behind `alias`, finds the row whose primary
// key has the values `key` (as text, in the key's field order) and puts it in
// edit mode, which takes its lock. Then writes "locked TABLE KEY..." to `out`
// (flushed), waits until `waitFd` reaches end of file, cancels the edit and
// closes. Throws UsageError when the number of values or a value does not fit
// the key, db::EDatabaseError for a missing table, a missing row or a row that
// another user holds locked.
void HoldLock(const std::string& alias, const std::string& table, const std::vector<std::string>& key,
              std::FILE* out, int waitFd);

}  // namespace dbtool
