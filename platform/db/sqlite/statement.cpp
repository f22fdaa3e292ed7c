// The SQLite engine's statement helpers (see statement.h).
#include "platform/db/sqlite/statement.h"

#include <cmath>

namespace db::sqlite {

std::string Quote(std::string_view identifier) {
  std::string q;
  q.reserve(identifier.size() + 2);
  q += '"';
  for (char c : identifier) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

void Fail(sqlite3* db, int rc, const std::string& what) {
  std::string message = what;
  if (db) {
    int ext = sqlite3_extended_errcode(db);
    if (ext != SQLITE_OK && (ext & 0xff) == (rc & 0xff)) rc = ext;
    const char* m = sqlite3_errmsg(db);
    message += ": ";
    message += m ? m : sqlite3_errstr(rc);
    const char* file = sqlite3_db_filename(db, "main");
    if (file && *file) {
      message += " (";
      message += file;
      message += ")";
    }
  } else {
    message += ": ";
    message += sqlite3_errstr(rc);
  }
  throw EDatabaseError(message, rc);
}

Stmt Prepare(sqlite3* db, std::string_view sql, const std::string& what) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    Fail(db, rc, what);
  }
  return Stmt(s);
}

void Exec(sqlite3* db, const std::string& sql, const std::string& what) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) Fail(db, rc, what);
}

int Bind(sqlite3_stmt* s, int index, const Value& v) {
  switch (KindOf(v)) {
    case ValueKind::kNull: return sqlite3_bind_null(s, index);
    case ValueKind::kInteger: return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(std::get<int64_t>(v)));
    case ValueKind::kFloat: return sqlite3_bind_double(s, index, std::get<double>(v));
    case ValueKind::kText: {
      const std::string& t = std::get<std::string>(v);
      // Copied: the statement may outlive the value it was given (a cached
      // statement keeps its bindings until the next use).
      return sqlite3_bind_text(s, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    case ValueKind::kCurrency: return sqlite3_bind_double(s, index, std::get<rtl::Currency>(v).ToDouble());
  }
  return SQLITE_MISUSE;
}

int Bind(sqlite3_stmt* s, int index, const Value& v, TFieldType kind) {
  if (kind == TFieldType::ftBlob && KindOf(v) == ValueKind::kText) {
    const std::string& b = std::get<std::string>(v);
    return sqlite3_bind_blob(s, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  return Bind(s, index, v);
}

void ReadColumn(sqlite3_stmt* s, int col, Value& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      out = static_cast<int64_t>(sqlite3_column_int64(s, col));
      return;
    case SQLITE_FLOAT:
      out = sqlite3_column_double(s, col);
      return;
    case SQLITE_NULL:
      out = std::monostate{};
      return;
    default: {   // TEXT and BLOB both arrive as bytes
      const char* p = static_cast<const char*>(sqlite3_column_blob(s, col));
      int n = sqlite3_column_bytes(s, col);
      if (auto* t = std::get_if<std::string>(&out)) {
        t->assign(p ? p : "", static_cast<size_t>(n));
      } else {
        out = std::string(p ? p : "", static_cast<size_t>(n));
      }
      return;
    }
  }
}

void StepDone(sqlite3* db, sqlite3_stmt* s, const std::string& what) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    sqlite3_reset(s);
    Fail(db, rc, what);
  }
}

}  // namespace db::sqlite
