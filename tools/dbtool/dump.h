// `dbtool dump`: writes a table as tab-separated text, a header line of field
// names and then a line per row in the table's visiting order (primary-key
// order). NULL is written as nothing, currency values with four decimals and
// '.', floating-point numbers in their shortest exact form, integers in full.
// In texts a backslash, tab, line feed and carriage return are written as
// \\, \t, \n and \r, so that every row stays on one line. A value that cannot
// be read as its field's kind is written as it is stored.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace dbtool {

// Dumps `table` of the database behind `alias` to `out`; returns the number
// of rows. The rows are one consistent state of the database, whatever other
// programs commit during the dump (on SQLite one read transaction, which
// keeps the WAL from being checkpointed past its start until the dump ends). A value that cannot be read as its
// field's kind ('abc' in a currency field) is written as stored, and `warn`
// (when given) hears once at the end how many there were and where the first
// is. Throws db::EDatabaseError for a missing table or database and
// std::runtime_error when `out` cannot be written.
int64_t DumpTable(const std::string& alias, const std::string& table, std::FILE* out,
                  const std::function<void(const std::string&)>& warn = {});

// A text as the dump writes it.
std::string EscapeText(const std::string& text);

}  // namespace dbtool
