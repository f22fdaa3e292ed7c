// The reduction's price arithmetic as an SQL expression, for the benchmarks'
// hand-written peers of the morvath program: the price read as a count of
// ten-thousandths, lowered by 5 per cent exactly (c × 19 / 20, ties to the
// even count), and stored back as a REAL with four decimals.
#pragma once

#include <fmt/format.h>

#include <string>

namespace bench {

// The count of ten-thousandths of REAL column `column`, as the layer reads a
// currency field. (SQLite's round() takes ties away from zero, where the
// layer takes them to even; they differ only for a stored value with more
// than four decimals that ends in exactly half a ten-thousandth, which no
// generated database holds.)
inline std::string CountSql(const std::string& column) {
  return fmt::format("CAST(round({} * 10000) AS INTEGER)", column);
}

// `column` lowered: t = 19c, q = floor(t / 20), r = t - 20q, and q + 1 when
// r > 10, or r = 10 with q odd. NULL stays NULL. A REAL holds a price to the
// ten-thousandth only while |c| < 2^53, and there 19c fits 64 bits.
inline std::string LoweredSql(const std::string& column) {
  const std::string t = fmt::format("({} * 19)", CountSql(column));
  const std::string q = fmt::format("({0} / 20 - ({0} % 20 < 0))", t);
  const std::string r = fmt::format("({} - 20 * {})", t, q);
  return fmt::format("(({0} + ({1} > 10 OR ({1} = 10 AND {0} % 2 <> 0))) / 10000.0)", q, r);
}

}  // namespace bench
