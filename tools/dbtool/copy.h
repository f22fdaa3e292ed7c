// `dbtool copy SRC DST`: copies every table of one database to another,
// between any two engines, through the engine interface alone: each table's
// definition (fields, primary key, secondary indexes) as the source engine
// describes it, then its rows in the source's visiting order. The copy is
// then read back and compared with the source row by row, value by value; a
// difference is an error and the copy is not kept. The differences allowed
// are an empty text that reads as NULL in the copy (some engines cannot
// store the two apart) and a source value that cannot be read, copied as its
// stored bytes escaped; both are counted and reported.
//
// Where the copy goes:
//   - an SQLite database is one file, built under a temporary name in a
//     private folder beside its place and moved there only once it has been
//     checked, so a failure leaves nothing half-written and an existing
//     database as it was. An existing file is replaced only with `force`.
//   - any other engine's database (a folder of table files, a server's
//     database) must exist; a table it already holds under the name of a
//     source table is dropped first only with `force`. Tables made by a copy
//     that fails are dropped again (the engine interface has no rename, so
//     the tables a forced copy replaced are gone even then).
// Table names lose a ".DB" extension on the way ("ESTPROMA.DB" becomes
// "ESTPROMA"), as engines find tables with or without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dbtool {

struct CopyListener {
  // A table's rows are being copied (`done` of `total`), then compared.
  std::function<void(const std::string& step, const std::string& table, int64_t done, int64_t total)> progress;
  // A table was copied and found equal to its source, except for
  // `emptyTexts` empty texts that read as NULL in the copy: an engine that
  // keeps no empty text apart from NULL (a Paradox table) stores them so.
  std::function<void(const std::string& table, int64_t rows, int64_t emptyTexts)> copied;
  // `count` values of a table could not be read as their field's kind (text
  // in no character of the source table's code page) and were copied as
  // their stored bytes, escaped (\xNN); `first` names the first one's field
  // and row.
  std::function<void(const std::string& table, int64_t count, const std::string& first)> asStored;
};

// Copies the database at `srcUrl` to `dstUrl` (see above). The source is
// opened read-only (mode=ro, unless its URL says otherwise) and never
// changed. Returns the tables copied and their rows, in the source's order.
// Throws dbtool::UsageError when the two URLs name the same database,
// db::EDatabaseError for a database or engine failure, std::runtime_error
// for a refused overwrite, a file failure or a copy that differs from its
// source.
std::vector<std::pair<std::string, int64_t>> CopyDatabase(const std::string& srcUrl, const std::string& dstUrl,
                                                          bool force, const CopyListener& listener);

// `url` with mode=ro added when it names no mode.
std::string ReadOnlyUrl(const std::string& url);

}  // namespace dbtool
