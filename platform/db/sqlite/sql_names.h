// Table names in SQL text for SQLite. Users of file-based tables write a
// table with its file extension ("From PrecoCli.DB", "From \"Estproma.db\""),
// which SQLite would read as table DB of schema PrecoCli; the SQLite engine and
// the SQL served over other engines' cursors both turn such names into the
// table's own before SQLite sees the statement.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace db::sqlite {

// `sql` with every name in a table's place (after FROM, JOIN, or a comma of a
// FROM list), bare or quoted, that ends in ".DB" (any case) replaced by what
// `replacement` gives for it; a name for which it gives nothing, and all
// other text (strings, comments, other names), is left as written.
std::string ReplaceDbTableNames(const std::string& sql,
                                const std::function<std::optional<std::string>(const std::string&)>& replacement);

}  // namespace db::sqlite
