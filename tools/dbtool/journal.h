// `dbtool journal` and `dbtool undo`: the pass journal of a database, seen and
// used from outside the programs. `journal` lists the passes (or forgets one,
// or the whole journal); `undo` puts back what a pass changed.
#pragma once

#include <cstdio>
#include <string>

namespace dbtool {

// Lists the passes of the database behind `alias`, oldest first: pass, tool,
// started and finished (UTC), state (running, stopped, finished, undone) and
// the changes journaled. Throws db::EDatabaseError for a journal that cannot
// be read.
void ListJournal(const std::string& alias, std::FILE* out);

// Forgets pass `pass` ("all": the whole journal). Throws UsageError for a
// `pass` that is neither a number nor "all", db::EDatabaseError for a pass
// that is not there or that another program runs now.
void ForgetInJournal(const std::string& alias, const std::string& pass, std::FILE* out);

// Undoes pass `pass` (db::UndoPass); writes each row left alone and a
// summary to `out`. Returns 0, or 1 when rows were left alone.
int UndoInJournal(const std::string& alias, const std::string& pass, bool force, std::FILE* out);

}  // namespace dbtool
