// The SQLite store of the pass journal (see sqlite_journal.h).
#include "platform/db/sqlite/sqlite_journal.h"

#include <algorithm>

#include "platform/db/lock_file.h"
#include "platform/db/sqlite/sqlite_engine.h"

namespace db::sqlite {

namespace {

constexpr int64_t kSeqBits = 32;
int64_t ChunkId(int64_t pass, int64_t seq) { return (pass << kSeqBits) + seq; }

std::string Text(sqlite3_stmt* s, int col) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

}  // namespace

SqliteJournal::SqliteJournal(SqliteConnection& conn) : conn_(conn) {}
SqliteJournal::~SqliteJournal() = default;

std::string SqliteJournal::What(const std::string& doing) const {
  return "Cannot " + doing + " the pass journal of " + conn_.Path();
}

bool SqliteJournal::Exists() {
  if (known_) return true;
  Stmt s = Prepare(conn_.Db(),
                   "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                   "('_dbjournal_meta', '_dbjournal_passes', '_dbjournal_chunks')",
                   What("read"));
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) Fail(conn_.Db(), rc, What("read"));
  const int n = sqlite3_column_int(s.get(), 0);
  if (n == 0) return false;
  if (n != 3)
    throw EDatabaseError(What("read") + ": some of its tables are missing; remove what is left of it with "
                         "`" + engine::ForgetJournalCommand(conn_.UrlText()) + "`");
  known_ = true;
  return true;
}

int SqliteJournal::Version() {
  if (!Exists()) return 0;
  Stmt s = Prepare(conn_.Db(), "SELECT value FROM _dbjournal_meta WHERE key = 'version'", What("read"));
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW || sqlite3_column_type(s.get(), 0) != SQLITE_INTEGER)
    throw EDatabaseError(What("read") + ": it has no version; remove it with `" +
                         engine::ForgetJournalCommand(conn_.UrlText()) + "`");
  return sqlite3_column_int(s.get(), 0);
}

void SqliteJournal::Create(int version) {
  if (Exists()) return;
  conn_.BeginWrite();
  sqlite3* db = conn_.Db();
  Exec(db,
       "CREATE TABLE _dbjournal_meta (key TEXT PRIMARY KEY, value);"
       "CREATE TABLE _dbjournal_passes (id INTEGER PRIMARY KEY, tool TEXT NOT NULL, target INTEGER NOT NULL, "
       "started TEXT NOT NULL, finished TEXT NOT NULL, state TEXT NOT NULL, host TEXT NOT NULL, pid INTEGER NOT NULL);"
       "CREATE TABLE _dbjournal_chunks (id INTEGER PRIMARY KEY, last_step INTEGER NOT NULL, "
       "count INTEGER NOT NULL, bytes BLOB NOT NULL);",
       What("create"));
  Exec(db, "INSERT INTO _dbjournal_meta VALUES ('version', " + std::to_string(version) + ")", What("create"));
  known_ = true;
}

std::vector<engine::JournalPass> SqliteJournal::Passes() {
  std::vector<engine::JournalPass> out;
  if (!Exists()) return out;
  Stmt s = Prepare(conn_.Db(),
                   "SELECT id, tool, target, started, finished, state, host, pid FROM _dbjournal_passes ORDER BY id",
                   What("read"));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    engine::JournalPass p;
    p.id = sqlite3_column_int64(s.get(), 0);
    p.tool = Text(s.get(), 1);
    p.target = sqlite3_column_int64(s.get(), 2);
    p.started = Text(s.get(), 3);
    p.finished = Text(s.get(), 4);
    p.state = Text(s.get(), 5);
    p.host = Text(s.get(), 6);
    p.pid = sqlite3_column_int64(s.get(), 7);
    out.push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) Fail(conn_.Db(), rc, What("read"));
  return out;
}

int64_t SqliteJournal::PutPass(const engine::JournalPass& p, int version) {
  Create(version);
  conn_.BeginWrite();
  if (Version() < version)
    Exec(conn_.Db(), "UPDATE _dbjournal_meta SET value = " + std::to_string(version) + " WHERE key = 'version'",
         What("write"));
  Stmt s = Prepare(conn_.Db(),
                   "INSERT OR REPLACE INTO _dbjournal_passes (id, tool, target, started, finished, state, host, pid) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   What("write"));
  if (p.id) sqlite3_bind_int64(s.get(), 1, p.id);
  else sqlite3_bind_null(s.get(), 1);
  sqlite3_bind_text(s.get(), 2, p.tool.data(), static_cast<int>(p.tool.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 3, p.target);
  sqlite3_bind_text(s.get(), 4, p.started.data(), static_cast<int>(p.started.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 5, p.finished.data(), static_cast<int>(p.finished.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 6, p.state.data(), static_cast<int>(p.state.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 7, p.host.data(), static_cast<int>(p.host.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 8, p.pid);
  StepDone(conn_.Db(), s.get(), What("write"));
  return p.id ? p.id : sqlite3_last_insert_rowid(conn_.Db());
}

void SqliteJournal::PutChunk(int64_t pass, const engine::JournalChunk& c) {
  if (!conn_.InWriteTxn()) throw EDatabaseError(What("write") + ": no transaction is open");
  if (!putChunk_)
    putChunk_ = Prepare(conn_.Db(), "INSERT INTO _dbjournal_chunks (id, last_step, count, bytes) VALUES (?1, ?2, ?3, ?4)",
                        What("write"));
  sqlite3_stmt* s = putChunk_.get();
  ResetGuard reset(s);
  sqlite3_clear_bindings(s);
  sqlite3_bind_int64(s, 1, ChunkId(pass, c.seq));
  sqlite3_bind_int64(s, 2, c.lastStep);
  sqlite3_bind_int64(s, 3, c.count);
  sqlite3_bind_blob(s, 4, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_STATIC);
  StepDone(conn_.Db(), s, What("write"));
}

bool SqliteJournal::NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& c) {
  if (!Exists()) return false;
  Stmt& s = descending ? nextDown_ : nextUp_;
  if (!s)
    s = Prepare(conn_.Db(),
                descending ? "SELECT id, last_step, count, bytes FROM _dbjournal_chunks WHERE id > ?1 AND id < ?2 "
                             "ORDER BY id DESC LIMIT 1"
                           : "SELECT id, last_step, count, bytes FROM _dbjournal_chunks WHERE id > ?1 AND id < ?2 "
                             "ORDER BY id LIMIT 1",
                What("read"));
  const int64_t maxSeq = (int64_t{1} << kSeqBits) - 1;
  const int64_t lo = descending ? ChunkId(pass, 0) : ChunkId(pass, std::min(seq, maxSeq));
  const int64_t hi = descending ? ChunkId(pass, std::min(seq, maxSeq + 1)) : ChunkId(pass + 1, 0);
  ResetGuard reset(s.get());
  sqlite3_bind_int64(s.get(), 1, lo);
  sqlite3_bind_int64(s.get(), 2, hi);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) Fail(conn_.Db(), rc, What("read"));
  c.seq = sqlite3_column_int64(s.get(), 0) & maxSeq;
  c.lastStep = sqlite3_column_int64(s.get(), 1);
  c.count = sqlite3_column_int64(s.get(), 2);
  const auto* b = static_cast<const char*>(sqlite3_column_blob(s.get(), 3));
  c.bytes.assign(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), 3)));
  return true;
}

engine::JournalStore::Totals SqliteJournal::PassTotals(int64_t pass) {
  Totals t;
  if (!Exists()) return t;
  Stmt s = Prepare(conn_.Db(),
                   "SELECT max(id), sum(count), (SELECT last_step FROM _dbjournal_chunks WHERE id >= ?1 AND id < ?2 "
                   "ORDER BY id DESC LIMIT 1) FROM _dbjournal_chunks WHERE id >= ?1 AND id < ?2",
                   What("read"));
  sqlite3_bind_int64(s.get(), 1, ChunkId(pass, 0));
  sqlite3_bind_int64(s.get(), 2, ChunkId(pass + 1, 0));
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) Fail(conn_.Db(), rc, What("read"));
  if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return t;
  t.lastSeq = sqlite3_column_int64(s.get(), 0) & ((int64_t{1} << kSeqBits) - 1);
  t.changes = sqlite3_column_int64(s.get(), 1);
  t.lastStep = sqlite3_column_int64(s.get(), 2);
  return t;
}

void SqliteJournal::DeletePasses(const std::vector<int64_t>& ids) {
  if (ids.empty() || !Exists()) return;
  conn_.BeginWrite();
  Stmt p = Prepare(conn_.Db(), "DELETE FROM _dbjournal_passes WHERE id = ?1", What("write"));
  Stmt c = Prepare(conn_.Db(), "DELETE FROM _dbjournal_chunks WHERE id >= ?1 AND id < ?2", What("write"));
  for (int64_t id : ids) {
    sqlite3_reset(p.get());
    sqlite3_bind_int64(p.get(), 1, id);
    StepDone(conn_.Db(), p.get(), What("write"));
    sqlite3_reset(c.get());
    sqlite3_bind_int64(c.get(), 1, ChunkId(id, 0));
    sqlite3_bind_int64(c.get(), 2, ChunkId(id + 1, 0));
    StepDone(conn_.Db(), c.get(), What("write"));
  }
}

void SqliteJournal::Drop() {
  conn_.BeginWrite();
  putChunk_.reset();
  nextUp_.reset();
  nextDown_.reset();
  Exec(conn_.Db(),
       "DROP TABLE IF EXISTS _dbjournal_meta; DROP TABLE IF EXISTS _dbjournal_passes; "
       "DROP TABLE IF EXISTS _dbjournal_chunks;",
       What("remove"));
  known_ = false;
}

bool SqliteJournal::Claim(int64_t pass) {
  LockFile* locks = conn_.Locks();
  if (!locks) throw EDatabaseError("Database " + conn_.Path() + " is open read-only: its passes cannot be run");
  return locks->TryTableLock("\x01journal pass " + std::to_string(pass), true);
}

void SqliteJournal::Release(int64_t pass) noexcept {
  if (LockFile* locks = conn_.Locks()) locks->TableUnlock("\x01journal pass " + std::to_string(pass));
}

}  // namespace db::sqlite
