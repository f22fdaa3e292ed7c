// The preview's temporary store (preview_store.h) as an SQLite database of
// its own: one table of packed rows by row hash, in SQLite's private
// temporary file (gone when it closes), unjournaled and unsynced (nothing of
// it must survive the process), with one write transaction left open for
// its whole life so that no write waits for a commit.
#include <sqlite3.h>

#include "platform/db/preview_store.h"
#include "platform/db/sqlite/statement.h"

namespace db {
namespace {

const std::string kWhat = "the preview's temporary database";

struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

class SqlitePreviewStore final : public PreviewStore {
 public:
  SqlitePreviewStore() {
    sqlite3* db = nullptr;
    // "" opens a private database in a temporary file, deleted when it closes.
    const int rc = sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) sqlite::Fail(db, rc, "Cannot make " + kWhat);
    sqlite::Exec(db,
                 "PRAGMA cache_size = -8192; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
                 "CREATE TABLE o (h INTEGER PRIMARY KEY, v BLOB NOT NULL); BEGIN;",
                 "Cannot make " + kWhat);
    get_ = sqlite::Prepare(db, "SELECT v FROM o WHERE h = ?1", "Cannot make " + kWhat);
    put_ = sqlite::Prepare(db, "INSERT OR REPLACE INTO o (h, v) VALUES (?1, ?2)", "Cannot make " + kWhat);
  }

  bool Get(uint64_t hash, std::string& out) override {
    sqlite::ResetGuard reset(get_.get());
    sqlite3_bind_int64(get_.get(), 1, static_cast<int64_t>(hash));
    const int rc = sqlite3_step(get_.get());
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) sqlite::Fail(db_.get(), rc, "Cannot read " + kWhat);
    const auto* p = static_cast<const char*>(sqlite3_column_blob(get_.get(), 0));
    out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(get_.get(), 0)));
    return true;
  }

  void Put(uint64_t hash, const std::string& bytes) override {
    sqlite::ResetGuard reset(put_.get());
    sqlite3_bind_int64(put_.get(), 1, static_cast<int64_t>(hash));
    sqlite3_bind_blob(put_.get(), 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(put_.get());
    if (rc != SQLITE_DONE) sqlite::Fail(db_.get(), rc, "Cannot write " + kWhat);
  }

 private:
  // Declared first, destroyed last: the statements are finalized before the
  // database closes.
  std::unique_ptr<sqlite3, CloseDatabase> db_;
  sqlite::Stmt get_, put_;
};

}  // namespace

std::unique_ptr<PreviewStore> MakeTemporaryPreviewStore() { return std::make_unique<SqlitePreviewStore>(); }

}  // namespace db
