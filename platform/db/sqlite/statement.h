// Small RAII helpers over SQLite's C API for the SQLite engine: an owned
// prepared statement, binding and reading db::Value, identifier quoting, and
// the engine's error texts.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/db/errors.h"
#include "platform/db/value.h"

namespace db::sqlite {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// "\"name\"" with embedded quotes doubled: identifiers from outside are
// always quoted when put into SQL.
std::string Quote(std::string_view identifier);

// An EDatabaseError with the engine's code and message: "<what>: <message>
// (<file>)".
[[noreturn]] void Fail(sqlite3* db, int rc, const std::string& what);

// Prepares `sql` (persistent: kept in a cache); throws naming `what`.
Stmt Prepare(sqlite3* db, std::string_view sql, const std::string& what);

// Runs SQL without results (pragmas, DDL); throws naming `what`.
void Exec(sqlite3* db, const std::string& sql, const std::string& what);

// Binds a value at 1-based position `index`; text is copied. Currency binds
// as REAL.
int Bind(sqlite3_stmt* s, int index, const Value& v);
// The same for a column of kind `kind`: bytes for a BLOb column bind as a
// BLOB, so that they keep that storage class (a copy of a BLOB stays one).
int Bind(sqlite3_stmt* s, int index, const Value& v, TFieldType kind);
// Reads column `col` of the current result row into `out`, reusing its text
// buffer where it can.
void ReadColumn(sqlite3_stmt* s, int col, Value& out);

// Steps a statement that must finish (SQLITE_DONE); throws naming `what`.
void StepDone(sqlite3* db, sqlite3_stmt* s, const std::string& what);

// Resets a statement and clears its bindings when it goes out of scope, so a
// cached statement never stays pending.
class ResetGuard {
 public:
  explicit ResetGuard(sqlite3_stmt* s) : s_(s) {}
  ~ResetGuard() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  sqlite3_stmt* s_;
};

}  // namespace db::sqlite
