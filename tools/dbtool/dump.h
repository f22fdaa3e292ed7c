// `dbtool dump`: writes a table as tab-separated text, a header line of field
// names and then a line per row in the table's visiting order (primary-key
// order). NULL is written as nothing, currency values with four decimals and
// '.', floating-point numbers in their shortest exact form, integers in full.
// In texts a backslash, tab, line feed and carriage return are written as
// \\, \t, \n and \r, so that every row stays on one line.
#pragma once

#include <cstdio>
#include <string>

namespace dbtool {

// Dumps `table` of the database behind `alias` to `out`; returns the number
// of rows. Throws db::EDatabaseError for a missing table or database and
// std::runtime_error when `out` cannot be written.
int64_t DumpTable(const std::string& alias, const std::string& table, std::FILE* out);

// A text as the dump writes it.
std::string EscapeText(const std::string& text);

}  // namespace dbtool
