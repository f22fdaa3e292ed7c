// The SQLite engine's connection: opening a database file from its URL, the
// transactions its post group asks for, waiting for the write lock, the
// checkpoints, the batches of deferred posts (write-behind), and opening
// cursors on tables and queries (see sqlite_engine.h).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/db/internal.h"
#include "platform/db/sqlite/database_file.h"
#include "platform/db/query_order.h"
#include "platform/db/sqlite/sqlite_engine.h"
#include "platform/db/sqlite/sql_names.h"
#include "platform/db/sqlite/sqlite_journal.h"
#include "platform/db/sqlite/testing.h"
#include "platform/db/table_ddl.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/text.h"

namespace db::sqlite {
namespace {

detail::CommitFaults commitFaults;
int failCode = SQLITE_IOERR;
int failBatches = 0;
int failBatchCode = SQLITE_IOERR;
long long deferredPosts = 0;

constexpr int64_t kBusyTimeoutNs = 5'000'000'000;   // how long BEGIN waits for other writers
constexpr int64_t kBusyPollNs = 1'000'000;

using engine::MonotonicNs;

// Runs a statement that returns rows and ignores them (PRAGMA journal_mode).
int ExecRows(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, [](void*, int, char**, char**) { return 0; }, nullptr, nullptr);
}

std::shared_ptr<engine::Connection> OpenSqlite(const engine::Url& url, const engine::Limits& limits) {
  return SqliteConnection::Open(url, limits);
}

// Table names after FROM and JOIN may carry a file extension, as users of
// file-based tables write them; such a name is replaced by the table's own,
// quoted. Everything else is left to SQLite, which already compares names
// without regard to case.
std::string ResolveTableNames(sqlite3* db, const std::string& sql) {
  return ReplaceDbTableNames(sql, [db](const std::string& written) -> std::optional<std::string> {
    if (auto found = FindTableName(db, written)) return Quote(*found);
    return std::nullopt;
  });
}

}  // namespace

namespace testing {
void FailNextCommits(int count, int code) {
  commitFaults = {count, -1};
  failCode = code;
}
void FillDisk(int fitting, int code) {
  commitFaults = {1, fitting};
  failCode = code;
}
void FailNextBatches(int count, int code) {
  failBatches = count;
  failBatchCode = code;
}
long long DeferredPosts() { return deferredPosts; }
}  // namespace testing

void RegisterEngine() {
  // Memory statistics cost a global mutex on every allocation SQLite makes;
  // nothing here reads them. (Only possible before SQLite initialises.)
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  engine::RegisterEngine("sqlite", OpenSqlite, engine::Limits{});
}

SqliteConnection::SqliteConnection(const engine::Url& url, const engine::Limits& limits)
    : GroupedConnection(url.path, limits), urlText_(url.text), path_(url.path) {}

std::shared_ptr<SqliteConnection> SqliteConnection::Open(const engine::Url& url, const engine::Limits& limits) {
  std::shared_ptr<SqliteConnection> c(new SqliteConnection(url, limits));
  bool syncFull = false;
  for (const auto& [key, value] : url.options) {
    if (key == "mode" && (value == "ro" || value == "rw")) {
      c->readOnly_ = value == "ro";
    } else if (key == "sync" && (value == "full" || value == "normal")) {
      syncFull = value == "full";
    } else {
      throw EDatabaseError("Unknown option " + key + "=" + value + " in database URL " + url.text +
                           " (known: mode=ro|rw, sync=normal|full)");
    }
  }
  if (c->path_.empty()) throw EDatabaseError("The database URL " + url.text + " names no file");

  // Never create a database: a mistyped path must not give an empty one.
  // Anything but a regular file, and storage we cannot write to, is refused
  // here with what to do about it.
  const DatabaseFile file = InspectDatabaseFile(c->path_, c->readOnly_);
  {
    // The file as /proc/locks names it (see OthersWaiting).
    struct stat st;
    if (::stat(c->path_.c_str(), &st) == 0) {
      c->fileDev_ = st.st_dev;
      c->fileIno_ = st.st_ino;
    }
  }

  int flags = (c->readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE | (file.uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(file.openName.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string m = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    sqlite3_close(c->db_);
    c->db_ = nullptr;
    throw EDatabaseError("Cannot open database file " + c->path_ + ": " + m, rc);
  }
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_handler(c->db_, &SqliteConnection::BusyHandler, c.get());

  // The first read of the schema tells a database from any other file.
  rc = ExecRows(c->db_, "SELECT count(*) FROM sqlite_schema");
  if (rc != SQLITE_OK) {
    int primary = rc & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
      throw EDatabaseError("File " + c->path_ + " is not a database or is corrupt: " +
                               sqlite3_errmsg(c->db_),
                           rc);
    Fail(c->db_, rc, "Cannot read database " + c->path_);
  }
  // WAL comes with the first write (UseWal): a connection that only reads
  // leaves the file as it found it.
  Exec(c->db_, syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
       "Cannot set up database " + c->path_);
  Exec(c->db_, "PRAGMA temp_store=FILE", "Cannot set up database " + c->path_);
  // Fixed budgets: memory stays flat whatever the tables' size.
  Exec(c->db_, "PRAGMA cache_size=-" + std::to_string(kCacheKiB), "Cannot set up database " + c->path_);
  ExecRows(c->db_, ("PRAGMA mmap_size=" + std::to_string(kMmapBytes)).c_str());
  if (!c->readOnly_) {
    Exec(c->db_, "PRAGMA wal_autocheckpoint=0", "Cannot set up database " + c->path_);   // we checkpoint
    // A pass alone writes a whole table's pages into the log in one
    // transaction; once checkpointed, the log file is cut back to this when
    // it starts again, so it does not keep the size of the largest pass.
    ExecRows(c->db_, ("PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes)).c_str());
    c->UseLockFile(c->path_ + "-lock");
    sqlite3_wal_hook(
        c->db_,
        [](void* self, sqlite3*, const char*, int frames) {
          static_cast<SqliteConnection*>(self)->walPages_ = frames;
          return SQLITE_OK;
        },
        c.get());
  }

  // The batch functions: not deterministic, so that SQLite calls them for
  // every row.
  for (auto [name, args, fn] : {std::tuple{"velmor_is_pending", 1, &SqliteConnection::IsPendingFunction},
                                std::tuple{"velmor_pending", 2, &SqliteConnection::PendingFunction}}) {
    rc = sqlite3_create_function_v2(c->db_, name, args, SQLITE_UTF8 | SQLITE_DIRECTONLY, c.get(), fn, nullptr,
                                    nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(c->db_, rc, "Cannot set up database " + c->path_);
  }
  c->dataVersion_ = Prepare(c->db_, "PRAGMA data_version", "Cannot set up database " + c->path_);
  c->begin_ = Prepare(c->db_, "BEGIN IMMEDIATE", "Cannot prepare transactions");
  c->commit_ = Prepare(c->db_, "COMMIT", "Cannot prepare transactions");
  c->rollback_ = Prepare(c->db_, "ROLLBACK", "Cannot prepare transactions");
  c->beginRead_ = Prepare(c->db_, "BEGIN", "Cannot prepare transactions");
  return c;
}

SqliteConnection::~SqliteConnection() { CloseQuietly(); }

bool SqliteConnection::BeginSnapshot() {
  CheckOpen();
  if (snapshot_) return true;
  Commit();
  EndHeldRead();
  Exec(db_, "BEGIN", "Cannot start reading " + path_);
  // A deferred transaction takes its snapshot at its first read.
  const int rc = ExecRows(db_, "SELECT count(*) FROM sqlite_schema");
  if (rc != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    Fail(db_, rc, "Cannot start reading " + path_);
  }
  snapshot_ = true;
  return true;
}

void SqliteConnection::EndSnapshot() noexcept {
  if (!snapshot_) return;
  snapshot_ = false;
  // Nothing was written in it: ending it cannot lose anything.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteConnection::Release() noexcept {
  EndHeldRead();
  claim_.reset();
  beginRead_.reset();
  if (walPages_ > checkpointedAt_) Checkpoint();
  journal_.reset();
  tables_.clear();
  dataVersion_.reset();
  begin_.reset();
  commit_.reset();
  rollback_.reset();
  // A cursor still open keeps its statements; SQLite closes the handle when
  // the last of them is finalised.
  sqlite3_close_v2(db_);
}

engine::JournalStore* SqliteConnection::Journal() {
  if (!journal_) journal_ = std::make_unique<SqliteJournal>(*this);
  return journal_.get();
}

void SqliteConnection::UseWal() {
  // Readers then never wait for a writer and a writer waits only for other
  // writers; commits need no flush of the database file itself. The mode is
  // kept in the file, so this is done once per database.
  int rc = ExecRows(db_, "PRAGMA journal_mode=WAL");
  if (rc != SQLITE_OK) Fail(db_, rc, "Cannot switch database " + path_ + " to WAL mode before writing to it");
  walReady_ = true;
}

void SqliteConnection::BeginWrite() {
  if (readOnly_) throw EDatabaseError("Database " + path_ + " is open read-only (mode=ro)", SQLITE_READONLY);
  CheckOpen();
  if (snapshot_)
    throw EDatabaseError("Database " + path_ + " is being read as one snapshot and cannot be written meanwhile",
                         SQLITE_READONLY);
  Group().BeginWrite();
}

int SqliteConnection::BusyHandler(void* self, int count) {
  // Our own wait for the write lock: short polls, so that we get in as soon
  // as the holder commits, and the holder (when it is of this layer) hears
  // that we wait (LockFile::WaitingForTurn) and commits soon.
  auto* c = static_cast<SqliteConnection*>(self);
  const int64_t now = MonotonicNs();
  if (count == 0) c->busyStartNs_ = now;
  if (now - c->busyStartNs_ >= kBusyTimeoutNs) return 0;
  if (LockFile* locks = c->Locks()) locks->WaitingForTurn();
  c->waitedForTurn_ = true;
  rtl::SleepNs(kBusyPollNs);
  return 1;
}

void SqliteConnection::HoldReadOutsideWrite() {
  const int64_t now = MonotonicNs();
  if (heldRead_) {
    if (now - heldSinceNs_ < kHeldReadNs) return;
    EndHeldRead();   // invariant (7): a snapshot kept no longer than this
  }
  // Only soon after a commit of ours, as in a pass of one commit per record;
  // otherwise each read is a transaction of its own, as SQLite makes it.
  if (now - lastCommitNs_ >= kHeldReadNs || snapshot_ || !sqlite3_get_autocommit(db_)) return;
  if (!BeginHeldRead(now)) return;   // the reads then go on without it
  heldGen_ = ++generations_;
}

bool SqliteConnection::BeginHeldRead(int64_t now) noexcept {
  const int rc = sqlite3_step(beginRead_.get());
  sqlite3_reset(beginRead_.get());
  if (rc != SQLITE_DONE) return false;
  // Its first read takes the snapshot.
  ResetGuard guard(dataVersion_.get());
  if (sqlite3_step(dataVersion_.get()) != SQLITE_ROW) {
    EndReadTxn();
    return false;
  }
  heldVersion_ = sqlite3_column_int64(dataVersion_.get(), 0);
  heldRead_ = true;
  heldSinceNs_ = now;
  return true;
}

bool SqliteConnection::RenewHeldRead(uint64_t generation) noexcept {
  if (!heldRead_ || heldGen_ != generation) {
    EndHeldRead();   // began before the lock: of no use to the read that follows
    return false;
  }
  const int64_t before = heldVersion_;
  heldRead_ = false;
  EndReadTxn();
  if (!BeginHeldRead(MonotonicNs())) return false;
  // PRAGMA data_version moves when another connection committed between the
  // two snapshots; we wrote nothing in between (invariant 7).
  if (heldVersion_ == before) return true;
  heldGen_ = ++generations_;
  return false;
}

void SqliteConnection::EndHeldRead() noexcept {
  if (!heldRead_) return;
  heldRead_ = false;
  if (db_ && !InWriteTxn()) EndReadTxn();
}

void SqliteConnection::EndReadTxn() noexcept {
  // Nothing of the main database was written in it (invariant 7); a COMMIT
  // keeps what a temp table may have been given meanwhile.
  if (sqlite3_get_autocommit(db_)) return;
  const int rc = sqlite3_step(commit_.get());
  sqlite3_reset(commit_.get());
  if (rc != SQLITE_DONE && !sqlite3_get_autocommit(db_)) {
    sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
  }
}

bool SqliteConnection::TakeOverHeldRead() noexcept {
  heldRead_ = false;
  if (sqlite3_get_autocommit(db_)) return false;
  bool ok = sqlite3_txn_state(db_, "main") == SQLITE_TXN_READ;
  if (ok && !claim_) {
    // Any ordinary table of the database: a DELETE that matches no row takes
    // the write lock and writes nothing.
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND sql LIKE 'CREATE TABLE%' "
                           "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                           "AND name NOT LIKE '\\_dbjournal\\_%' ESCAPE '\\' LIMIT 1",
                           -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      const std::string sql =
          "DELETE FROM main." + Quote(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + " WHERE 0";
      sqlite3_stmt* d = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &d, nullptr) == SQLITE_OK) claim_.reset(d);
      else sqlite3_finalize(d);
    }
    sqlite3_finalize(q);
    ok = claim_ != nullptr;
  }
  if (ok) {
    // Refused with SQLITE_BUSY_SNAPSHOT when another connection committed
    // since the snapshot, SQLITE_BUSY while another holds the write lock
    // (SQLite calls no busy handler for a read transaction's upgrade).
    const int rc = sqlite3_step(claim_.get());
    sqlite3_reset(claim_.get());
    ok = rc == SQLITE_DONE && sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
    if (!ok && (rc & 0xff) != SQLITE_BUSY) claim_.reset();   // the table gone, say: chosen again next time
  }
  if (!ok) EndReadTxn();
  return ok;
}

void SqliteConnection::BeginTransaction() {
  if (!walReady_) UseWal();
  if (heldRead_ && TakeOverHeldRead()) {
    txnGen_ = heldGen_;   // invariant (8): what was read in it is current
    return;
  }
  waitedForTurn_ = false;
  int rc = sqlite3_step(begin_.get());
  sqlite3_reset(begin_.get());
  if (waitedForTurn_ && Locks()) Locks()->GotTurn();
  waitedForTurn_ = false;
  if (rc != SQLITE_DONE) {
    if ((rc & 0xff) == SQLITE_BUSY)
      throw EDatabaseError("Database " + path_ + " is busy: another program has been writing to it for too long",
                           rc);
    Fail(db_, rc, "Cannot start writing to " + path_);
  }
  txnGen_ = ++generations_;
}

int SqliteConnection::CommitTransaction(std::string& reason) noexcept {
  std::string table;
  int rc = FlushBatches(table, reason);
  if (rc != SQLITE_OK) {
    reason = "cannot write the posted changes to table " + table + ": " + reason;
  } else if (commitFaults.Faulted()) {
    rc = failCode;
    reason = sqlite3_errstr(rc);
  } else {
    rc = sqlite3_step(commit_.get());
    sqlite3_reset(commit_.get());
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    else reason = sqlite3_errstr(rc);
  }
  if (rc != SQLITE_OK) {
    RollbackTransaction();
    return rc;
  }
  lastCommitNs_ = MonotonicNs();
  if (walPages_ < checkpointedAt_) checkpointedAt_ = 0;   // the log started again
  // A journaled pass adds to every commit a frame of the journal's last
  // page, the same page again and again, which a checkpoint copies once:
  // the log may hold twice the frames for the same work.
  const int limit = CurrentCommitHook() ? 2 * kCheckpointPages : kCheckpointPages;
  if (walPages_ - checkpointedAt_ >= limit) Checkpoint();
  return SQLITE_OK;
}

void SqliteConnection::RollbackTransaction() noexcept {
  DropBatches();
  DropReadAheads();
  if (!sqlite3_get_autocommit(db_)) {
    sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
  }
}

bool SqliteConnection::OthersMayWait() noexcept {
  // Every SQLite connection in WAL mode holds a POSIX read lock on the
  // database file for as long as it has the database open, a writer waiting
  // for its turn included; /proc/locks lists them with their process.
  // (Locks of this process do not count: its other connections are of this
  // layer, which asks for its turn.) The kernel lists the locks a page at a
  // time, and one that moves while others come and go can be left out of
  // that page: a lock not seen is looked for once more.
  for (int look = 0; look < 2; ++look) {
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (!f) return true;
    char line[256];
    const long self = static_cast<long>(::getpid());
    bool others = false;
    while (!others && std::fgets(line, sizeof line, f)) {
      char kind[16], mode[16], access[16], file[64];
      long pid;
      if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %63s", kind, mode, access, &pid, file) != 5) continue;
      if (std::strcmp(kind, "POSIX") != 0 || pid == self) continue;
      unsigned major, minor;
      unsigned long long ino;
      if (std::sscanf(file, "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
      others = ino == fileIno_ && makedev(major, minor) == fileDev_;
    }
    std::fclose(f);
    if (others) return true;
  }
  return false;
}

void SqliteConnection::DuringPause() noexcept {
  EndHeldRead();   // the pause is for other writers, and the checkpoint needs no reader of ours
  if (walPages_ > checkpointedAt_) Checkpoint();
}

void SqliteConnection::Checkpoint() noexcept {
  // PASSIVE: copies what no reader still needs, never waits, never blocks a
  // writer; what it leaves is copied next time.
  // A reader that holds back the log keeps its frames there; they are not
  // asked for again until kCheckpointPages more have come.
  int logged = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK) {
    walPages_ = logged;
    checkpointedAt_ = logged;
  }
}

std::string SqliteConnection::CheckRolledBack() {
  if (!Group().InTransaction() || !sqlite3_get_autocommit(db_)) return "";
  DropBatches();
  DropReadAheads();
  return Group().Abandoned();
}

// ---------------------------------------------------------------------------
// Write-behind (see sqlite_engine.h)

std::pair<uint32_t*, bool> RowPlaces::TryEmplace(int64_t rowid, uint32_t place) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();   // at most half full
  for (size_t i = Home(rowid);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.place == kEmpty) {
      s.rowid = rowid;
      s.place = place;
      ++size_;
      return {&s.place, true};
    }
    if (s.rowid == rowid) return {&s.place, false};
  }
}

void RowPlaces::Grow() {
  std::vector<Slot> old = std::move(slots_);
  const size_t n = old.empty() ? 64 : old.size() * 2;
  slots_.assign(n, Slot{});
  mask_ = n - 1;
  shift_ = 64 - std::countr_zero(n) + 3;   // a run of eight slots per hash (Home)
  for (const Slot& s : old) {
    if (s.place == kEmpty) continue;
    size_t i = Home(s.rowid);
    while (slots_[i].place != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void RowPlaces::Clear(const std::vector<int64_t>& rowids) noexcept {
  // Every entry goes, so emptying their slots one by one leaves no probe
  // chain broken. (A post that failed half-way may have left a rowid here
  // that `rowids` lacks: then the whole array.)
  if (rowids.size() != size_ || rowids.size() * 4 >= slots_.size()) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  } else {
    for (int64_t rowid : rowids)
      for (size_t i = Home(rowid);; i = (i + 1) & mask_)
        if (slots_[i].place != kEmpty && slots_[i].rowid == rowid) {
          slots_[i].place = kEmpty;
          break;
        }
  }
  size_ = 0;
}

void TableState::Overlay(int64_t rowid, Value* row) const {
  batch.Overlay(rowid, row);
  if (ahead && ahead->Pending(rowid)) ReadAhead::Decode(ahead->Slot(rowid), row[ahead->Column()]);
}

void TableState::Batch::Overlay(int64_t rowid, Value* row) const {
  const int64_t k = Find(rowid);
  if (k < 0) return;
  const Value* v = &values[static_cast<size_t>(k) * columns.size()];
  for (size_t c = 0; c < columns.size(); ++c) row[columns[c]] = v[c];
}

int64_t SqliteConnection::ApplyingPlace(int64_t rowid) noexcept {
  const TableState::Batch* b = applying_;
  if (!b) return -1;
  // A sweep visits rowids in ascending order: follow it through the sorted
  // places instead of probing the hash for every row of the range.
  const std::vector<int64_t>& r = b->rowids;
  const size_t n = sortedPlaces_.size();
  while (sortedAt_ < n && r[sortedPlaces_[sortedAt_]] < rowid) ++sortedAt_;
  if (sortedAt_ < n && r[sortedPlaces_[sortedAt_]] == rowid) return sortedPlaces_[sortedAt_];
  if (sortedAt_ > 0 && rowid <= r[sortedPlaces_[sortedAt_ - 1]]) return b->Find(rowid);   // not ascending after all
  return -1;
}

void SqliteConnection::IsPendingFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* self = static_cast<SqliteConnection*>(sqlite3_user_data(ctx));
  const int64_t rowid = sqlite3_value_int64(argv[0]);
  if (const ReadAhead* a = self->applyingAhead_) {
    sqlite3_result_int(ctx, a->Pending(rowid));
    return;
  }
  sqlite3_result_int(ctx, self->ApplyingPlace(rowid) >= 0);
}

void SqliteConnection::PendingFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* self = static_cast<SqliteConnection*>(sqlite3_user_data(ctx));
  const int64_t rowid = sqlite3_value_int64(argv[0]);
  const int64_t k = sqlite3_value_int64(argv[1]);
  Value held;
  const Value* found = nullptr;
  if (const ReadAhead* a = self->applyingAhead_) {
    if (k == 0 && a->Pending(rowid) && ReadAhead::Decode(a->Slot(rowid), held) == ReadAhead::Held::kValue)
      found = &held;
  } else if (const TableState::Batch* b = self->applying_) {
    const int64_t row = self->ApplyingPlace(rowid);
    const size_t width = b->columns.size();
    if (row >= 0 && k >= 0 && static_cast<size_t>(k) < width)
      found = &b->values[static_cast<size_t>(row) * width + static_cast<size_t>(k)];
  }
  if (!found) {
    sqlite3_result_error(ctx, "velmor_pending: no deferred value for this row", -1);
    return;
  }
  const Value& v = *found;
  switch (KindOf(v)) {
    case ValueKind::kNull: sqlite3_result_null(ctx); break;
    case ValueKind::kInteger: sqlite3_result_int64(ctx, std::get<int64_t>(v)); break;
    case ValueKind::kFloat: sqlite3_result_double(ctx, std::get<double>(v)); break;
    case ValueKind::kText: {
      const std::string& t = std::get<std::string>(v);
      sqlite3_result_text(ctx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      break;
    }
    case ValueKind::kCurrency: sqlite3_result_double(ctx, std::get<rtl::Currency>(v).ToDouble()); break;   // as Bind stores it
  }
}

void SqliteConnection::Defer(const std::shared_ptr<TableState>& table, const std::vector<uint64_t>& mask,
                             int64_t rowid, const Value* values) {
  assert(InWriteTxn() && !table->writeBehind.empty());
  TableState::Batch& b = table->batch;
  if (ReadAhead* a = table->ahead.get()) {
    // Posts to the column read ahead join the array (invariant 4), once it
    // is known current (5); any other post first writes the array's.
    const int c = a->Column();
    uint64_t slot;
    bool only = true;
    for (size_t w = 0; w < mask.size(); ++w)
      only = only && mask[w] == (w == static_cast<size_t>(c / 64) ? uint64_t{1} << (c % 64) : 0);
    const bool toArray = only && a->Covers(rowid) && ReadAhead::Encode(values[c], slot);
    if (toArray && ReadAheadCurrent(*table) && table->ahead) {
      a = table->ahead.get();
      if (!b.Empty()) ApplyBatches();
      if (a->PendingCount() == 0) batched_.push_back(table);
      a->Post(rowid, values[c]);
      ++deferredPosts;
      return;
    }
    if (table->ahead && table->ahead->PendingCount() > 0) ApplyBatches();
    if (table->ahead && static_cast<size_t>(c / 64) < mask.size() && (mask[static_cast<size_t>(c / 64)] >> (c % 64) & 1))
      table->ahead->Forget(rowid);
  }
  if (!b.Empty() && (b.mask != mask || b.rowids.size() >= kMaxBatchRows)) ApplyBatches();
  if (b.Empty()) {
    b.mask = mask;
    b.columns.clear();
    for (size_t w = 0; w < mask.size(); ++w)
      for (uint64_t bits = mask[w]; bits; bits &= bits - 1)
        b.columns.push_back(static_cast<int>(w * 64) + std::countr_zero(bits));
    assert(!b.columns.empty());
    batched_.push_back(table);
  }
  auto [at, fresh] = b.where.TryEmplace(rowid, static_cast<uint32_t>(b.rowids.size()));
  if (fresh) {
    if (b.rowids.empty()) b.lo = b.hi = rowid;
    b.lo = std::min(b.lo, rowid);
    b.hi = std::max(b.hi, rowid);
    b.rowids.push_back(rowid);
    for (int c : b.columns) b.values.push_back(values[c]);
  } else {   // posted again: the later values win (invariant 3)
    Value* v = &b.values[static_cast<size_t>(*at) * b.columns.size()];
    for (size_t k = 0; k < b.columns.size(); ++k) v[k] = values[b.columns[k]];
  }
  ++deferredPosts;
}

sqlite3_stmt* SqliteConnection::SweepStatement(TableState& t, int kind, const std::vector<uint64_t>& mask,
                                              const std::vector<int>& columns) {
  auto& cache = t.sweeps[kind];
  for (auto& c : cache)
    if (c.mask == mask) return c.stmt.get();
  const std::string& rowid = t.info.rowidName;
  std::string sql = "UPDATE " + t.from + " SET ";
  for (size_t k = 0; k < columns.size(); ++k) {
    sql += (k ? ", " : "") + t.columnSql[static_cast<size_t>(columns[k])];
    sql += kind == 2 ? " = ?" + std::to_string(k + 2) : " = velmor_pending(" + rowid + ", " + std::to_string(k) + ")";
  }
  if (kind == 2) sql += " WHERE " + rowid + " = ?1";
  else sql += " WHERE " + rowid + " BETWEEN ?1 AND ?2";
  if (kind == 0) sql += " AND velmor_is_pending(" + rowid + ")";
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back({mask, Prepare(db_, sql, "Cannot prepare writing to table " + t.info.name)});
  return cache.back().stmt.get();
}

int SqliteConnection::ApplyReadAhead(TableState& t, std::string& reason) {
  const ReadAhead& a = *t.ahead;
  const size_t n = a.PendingCount();
  const int c = a.Column();
  std::vector<uint64_t> mask(static_cast<size_t>(c / 64 + 1), 0);
  mask.back() = uint64_t{1} << (c % 64);
  const std::vector<int> columns{c};
  const uint64_t range = static_cast<uint64_t>(a.PendingHi() - a.PendingLo()) + 1;
  // As a batch (ApplyBatch), but the pending rows are a bit set in rowid
  // order already.
  const int kind = range == n ? 1 : range <= n * static_cast<uint64_t>(kMaxRowidGap) ? 0 : 2;
  sqlite3_stmt* s = SweepStatement(t, kind, mask, columns);
  if (kind == 2) {
    int rc = SQLITE_OK;
    a.ForEachPending([&](int64_t rowid) {
      ResetGuard guard(s);
      Value v;
      ReadAhead::Decode(a.Slot(rowid), v);
      sqlite3_bind_int64(s, 1, rowid);
      Bind(s, 2, v);
      rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) {
        reason = sqlite3_errmsg(db_);
        return false;
      }
      rc = SQLITE_OK;
      if (sqlite3_changes(db_) != 1) {
        reason = "records were deleted by another program";
        rc = SQLITE_ABORT;
        return false;
      }
      return true;
    });
    return rc;
  }
  applyingAhead_ = &a;
  const int rc = Sweep(s, a.PendingLo(), a.PendingHi(), n, reason);
  applyingAhead_ = nullptr;
  return rc;
}

int SqliteConnection::Sweep(sqlite3_stmt* s, int64_t lo, int64_t hi, size_t rows, std::string& reason) {
  ResetGuard guard(s);
  sqlite3_bind_int64(s, 1, lo);
  sqlite3_bind_int64(s, 2, hi);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    reason = sqlite3_errmsg(db_);
    return rc;
  }
  if (static_cast<size_t>(sqlite3_changes(db_)) != rows) {
    // Only a program that ignores the record locks can have taken rows.
    reason = "records were deleted by another program";
    return SQLITE_ABORT;
  }
  return SQLITE_OK;
}

int SqliteConnection::ApplyBatch(TableState& t, std::string& reason) noexcept {
  TableState::Batch& b = t.batch;
  if (!t.HasPending()) return SQLITE_OK;
  if (failBatches > 0) {
    --failBatches;
    reason = sqlite3_errstr(failBatchCode);
    return failBatchCode;
  }
  try {
    if (b.Empty()) return ApplyReadAhead(t, reason);   // invariant 4: the array's, then
    const size_t n = b.rowids.size();
    const uint64_t range = static_cast<uint64_t>(b.hi - b.lo) + 1;
    // Rows close together: one sweep of their range (without gaps, every row
    // of the range is in the batch); else one UPDATE per row, in rowid order.
    const int kind = range == n ? 1 : range <= n * static_cast<uint64_t>(kMaxRowidGap) ? 0 : 2;
    sqlite3_stmt* s = SweepStatement(t, kind, b.mask, b.columns);
    std::vector<uint32_t>& order = sortedPlaces_;
    order.resize(n);
    for (uint32_t k = 0; k < n; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return b.rowids[x] < b.rowids[y]; });
    sortedAt_ = 0;
    if (kind == 2) {
      const size_t width = b.columns.size();
      for (uint32_t k : order) {
        ResetGuard guard(s);
        sqlite3_bind_int64(s, 1, b.rowids[k]);
        for (size_t c = 0; c < width; ++c) Bind(s, static_cast<int>(c) + 2, b.values[k * width + c]);
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) {
          reason = sqlite3_errmsg(db_);
          return rc;
        }
        if (sqlite3_changes(db_) != 1) {
          reason = "records were deleted by another program";
          return SQLITE_ABORT;
        }
      }
      return SQLITE_OK;
    }
    applying_ = &b;
    const int rc = Sweep(s, b.lo, b.hi, n, reason);
    applying_ = nullptr;
    return rc;
  } catch (const EDatabaseError& e) {
    applying_ = nullptr;
    applyingAhead_ = nullptr;
    reason = e.what();
    return e.ErrorCode() ? e.ErrorCode() : SQLITE_ERROR;
  } catch (...) {
    applying_ = nullptr;
    applyingAhead_ = nullptr;
    reason = "out of memory";
    return SQLITE_NOMEM;
  }
}

void SqliteConnection::DropBatches() noexcept {
  for (auto& t : batched_) {
    t->batch.where.Clear(t->batch.rowids);
    t->batch.rowids.clear();
    t->batch.values.clear();
    if (t->ahead) {
      t->ahead->ClearPending();
      if (!t->opens.Any()) t->ahead.reset();   // invariant 6: its cursors are gone
    }
  }
  batched_.clear();
}

void SqliteConnection::DropReadAheads() noexcept {
  for (auto& [name, t] : tables_) t->ahead.reset();
}

int64_t SqliteConnection::DataVersion() {
  ResetGuard guard(dataVersion_.get());
  const int rc = sqlite3_step(dataVersion_.get());
  if (rc != SQLITE_ROW) Fail(db_, rc, "Cannot read " + path_);
  return sqlite3_column_int64(dataVersion_.get(), 0);
}

int64_t SqliteConnection::ScanInto(TableState& t, ReadAhead& a) {
  // In storage order: the column is in no index (write-behind), so this
  // reads the table's own B-tree, each page once.
  Stmt scan = Prepare(db_, "SELECT " + t.info.rowidName + ", " + t.columnSql[static_cast<size_t>(a.Column())] +
                               " FROM " + t.from,
                      "Cannot read table " + t.info.name);
  int64_t rows = 0;
  Value v;
  int rc;
  while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
    const int64_t rowid = sqlite3_column_int64(scan.get(), 0);
    if (!a.Covers(rowid)) continue;   // added since the span was read: pages look it up
    ReadColumn(scan.get(), 1, v);
    a.Hold(rowid, v);
    ++rows;
  }
  if (rc != SQLITE_DONE) Fail(db_, rc, "Cannot read table " + t.info.name);
  return rows;
}

bool SqliteConnection::StartReadAhead(const std::shared_ptr<TableState>& table, int column) {
  assert(InWriteTxn() && !table->ahead);
  TableState& t = *table;
  TableState::Batch& b = t.batch;
  // The batch's posts move into the array when they are all to this column
  // and the array can hold them; otherwise they are written first.
  bool takeBatch = !b.Empty() && b.columns.size() == 1 && b.columns[0] == column;
  if (takeBatch) {
    uint64_t slot;
    for (size_t k = 0; k < b.rowids.size() && takeBatch; ++k) takeBatch = ReadAhead::Encode(b.values[k], slot);
  }
  if (!b.Empty() && !takeBatch) Sync();
  Stmt span = Prepare(db_, "SELECT (SELECT min(" + t.info.rowidName + ") FROM " + t.from + "), (SELECT max(" +
                               t.info.rowidName + ") FROM " + t.from + ")",
                      "Cannot read table " + t.info.name);
  int rc = sqlite3_step(span.get());
  if (rc != SQLITE_ROW) Fail(db_, rc, "Cannot read table " + t.info.name);
  if (sqlite3_column_type(span.get(), 0) == SQLITE_NULL) return false;   // no rows
  const int64_t first = sqlite3_column_int64(span.get(), 0), last = sqlite3_column_int64(span.get(), 1);
  if (last - first >= kMaxReadAheadRows) return false;
  auto a = std::make_unique<ReadAhead>(column, first, last);
  const int64_t rows = ScanInto(t, *a);
  // Rowids sparse (many rows deleted): the array would cost more than the
  // rows it holds.
  if (static_cast<uint64_t>(rows) * 2 + 1024 < a->Size()) return false;
  a->dataVersion = DataVersion();
  a->checkedGeneration = TxnGeneration();
  if (takeBatch) {
    for (size_t k = 0; k < b.rowids.size(); ++k) a->Post(b.rowids[k], b.values[k]);
    b.where.Clear(b.rowids);
    b.rowids.clear();
    b.values.clear();   // the table stays in batched_: the array holds its posts now
  }
  t.ahead = std::move(a);
  return true;
}

bool SqliteConnection::ReadAheadCurrent(TableState& t) {
  if (!InWriteTxn() || !t.ahead) return false;
  ReadAhead& a = *t.ahead;
  if (a.checkedGeneration == TxnGeneration()) return true;
  // A new transaction: when another connection committed since the scan,
  // the array is read again, all of it, before it is served.
  const int64_t version = DataVersion();
  if (version != a.dataVersion) {
    assert(a.PendingCount() == 0);   // posts to it are made only once it is checked
    Sync();
    std::fill_n(&a.Slot(a.First()), a.Size(), ReadAhead::kAbsentSlot);
    const int64_t rows = ScanInto(t, a);
    if (static_cast<uint64_t>(rows) * 2 + 1024 < a.Size()) {
      t.ahead.reset();
      return false;
    }
    a.dataVersion = version;
  }
  a.checkedGeneration = TxnGeneration();
  return true;
}

int SqliteConnection::FlushBatches(std::string& table, std::string& reason) noexcept {
  int rc = SQLITE_OK;
  for (auto& t : batched_) {
    rc = ApplyBatch(*t, reason);
    if (rc != SQLITE_OK) {
      table = t->info.name;
      break;
    }
  }
  DropBatches();
  return rc;
}

void SqliteConnection::ApplyBatches() {
  std::string table, reason;
  const int rc = FlushBatches(table, reason);
  if (rc == SQLITE_OK) return;
  // As a failed commit: nothing of the transaction is kept, and the report
  // names what was lost.
  Group().Failed("Cannot write the posted changes to table " + table + " in " + path_, reason, rc);
  Group().Throw();
}

std::string SqliteConnection::NewTempName() { return "_dbq_" + std::to_string(++tempCounter_); }

std::shared_ptr<TableState> SqliteConnection::Table(const std::string& storedName) {
  const std::string key = rtl::LowerCase(storedName);
  auto it = tables_.find(key);
  // The schema is read again when no cursor holds the table, so that a table
  // changed by another program is seen as it is now.
  if (it != tables_.end() && it->second.use_count() > 1) return it->second;
  auto t = std::make_shared<TableState>();
  if (it != tables_.end()) {
    t->opens = it->second->opens;
  }
  t->info = LoadTable(db_, storedName);
  t->from = Quote("main") + "." + Quote(storedName);
  t->lockSeed = TableLockSeed(storedName);
  std::string cols;
  for (const auto& c : t->info.columns) {
    t->columnSql.push_back(Quote(c.name));
    cols += ", " + t->columnSql.back();
  }
  const std::string what = "Cannot prepare access to table " + storedName;
  t->selectByRowid = Prepare(db_, "SELECT " + t->info.rowidName + cols + " FROM " + t->from + " WHERE " +
                                      t->info.rowidName + " = ?1", what);
  t->deleteByRowid = Prepare(db_, "DELETE FROM " + t->from + " WHERE " + t->info.rowidName + " = ?1", what);
  t->writeBehind = WriteBehindColumns(db_, t->info);
  if (std::find(t->writeBehind.begin(), t->writeBehind.end(), 1) == t->writeBehind.end()) t->writeBehind.clear();
  tables_[key] = t;
  return t;
}

void SqliteConnection::ReleaseTable(TableState& t, bool exclusive) {
  if (t.temporary || Closed()) return;
  ClosedTable(t.info.name, t.opens, exclusive);
  // Invariant 6: pending posts keep the array until they are written.
  if (!t.opens.Any() && t.ahead && t.ahead->PendingCount() == 0) t.ahead.reset();
}

std::unique_ptr<engine::Cursor> SqliteConnection::OpenTable(const std::string& name,
                                                            const std::vector<std::string>& indexFields,
                                                            bool exclusive) {
  CheckOpen();
  auto stored = FindTableName(db_, name);
  if (!stored)
    throw EDatabaseError("Table " + name + " does not exist in database " + path_ +
                             (IsEmptyFile(path_) ? " (the file is empty)" : ""),
                         SQLITE_ERROR);
  auto t = Table(*stored);
  const TableInfo& info = t->info;
  const IndexInfo* ix = ChooseIndex(info, indexFields);
  if (!indexFields.empty() && !ix)
    throw EDatabaseError("Table " + *stored + " has no index whose leading fields are " + rtl::Join(indexFields, ";"));

  // The order's keys end with the rowid, so that every row has a place of
  // its own, unless the index already gives one: the rowid itself, or a
  // unique index on columns that are all NOT NULL (SQLite lets NULLs repeat
  // in a unique index). Pages then seek and compare on fewer columns.
  std::vector<SqliteCursor::OrderKey> keys;
  bool unique = false;
  if (ix) {
    unique = ix->unique && std::all_of(ix->columns.begin(), ix->columns.end(), [&](const IndexColumn& c) {
               return c.column >= 0 && info.columns[c.column].notNull;
             });
    for (const IndexColumn& c : ix->columns) {
      if (c.column == info.rowidColumn) {
        keys.push_back({c.column, t->columnSql[c.column], true});
        unique = true;
        break;
      }
      std::string expr = t->columnSql[c.column];
      if (!c.collation.empty() && rtl::LowerCase(c.collation) != "binary") expr += " COLLATE " + Quote(c.collation);
      keys.push_back({c.column, expr, info.columns[c.column].notNull});
    }
  }
  if (!unique) keys.push_back({-1, info.rowidName, true});

  std::vector<engine::FieldDef> fields;
  for (const auto& c : info.columns) fields.push_back({c.name, c.kind, c.size, c.notNull});

  OpenedTable(*stored, t->opens, exclusive);
  try {
    return std::make_unique<SqliteCursor>(shared_from_this(), t, *stored, std::move(fields), std::move(keys),
                                          readOnly_, false, exclusive);
  } catch (...) {
    ReleaseTable(*t, exclusive);
    throw;
  }
}

std::unique_ptr<engine::Cursor> SqliteConnection::OpenQuery(const std::string& sql) {
  CheckOpen();
  // The copy into the temp table runs in a transaction of its own.
  Commit();
  EndHeldRead();

  // Equal sort keys in primary-key order (query_order.h), as on every engine.
  const std::string text = engine::OrderTiesByKey(ResolveTableNames(db_, sql), engine::SqlDialect::kSqlite, [&](const std::string& table) {
    try {
      return DescribeTable(table).primaryKey;
    } catch (const std::exception&) {
      return std::vector<std::string>{};   // the statement as written then says what is wrong
    }
  });
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
  Stmt user(raw);
  if (rc != SQLITE_OK) Fail(db_, rc, "Cannot run the query");
  while (tail && *tail && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (!user) throw EDatabaseError("The query has no SQL text");
  if (tail && *tail) throw EDatabaseError("A query holds one SQL statement; this one goes on with: " + std::string(tail));
  const int n = sqlite3_column_count(user.get());
  if (!sqlite3_stmt_readonly(user.get()) || n == 0)
    throw EDatabaseError("A query must be a SELECT statement, which this is not: " + sql);

  auto t = std::make_shared<TableState>();
  t->temporary = true;
  t->info.name = NewTempName();
  t->info.schema = "temp";
  t->info.rowidName = "seq";
  t->from = Quote("temp") + "." + Quote(t->info.name);
  std::string ddl = "CREATE TEMP TABLE " + Quote(t->info.name) + " (seq INTEGER PRIMARY KEY";
  std::string cols, marks;
  std::vector<engine::FieldDef> fields(n);
  std::vector<char> decided(n, 0);
  for (int i = 0; i < n; ++i) {
    const std::string c = "c" + std::to_string(i);
    t->columnSql.push_back(c);
    ddl += ", " + c;
    cols += (i ? ", " : "") + c;
    marks += i ? ", ?" : "?";
    const char* name = sqlite3_column_name(user.get(), i);
    fields[i].name = name ? name : c;
    if (const char* decl = sqlite3_column_decltype(user.get(), i)) {
      fields[i].type = KindOfDeclType(decl, &fields[i].size);
      decided[i] = 1;
    } else {
      fields[i].type = TFieldType::ftString;
    }
  }
  ddl += ")";
  t->indexed.assign(n, 0);
  Exec(db_, ddl, "Cannot hold the query's result");
  // Inside a snapshot the copy reads in the snapshot's transaction.
  const bool ownTxn = !snapshot_;
  auto drop = [&] {
    if (ownTxn && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + t->from).c_str(), nullptr, nullptr, nullptr);
  };
  try {
    if (ownTxn) Exec(db_, "BEGIN", "Cannot run the query");
    Stmt ins = Prepare(db_, "INSERT INTO " + t->from + " (" + cols + ") VALUES (" + marks + ")",
                       "Cannot hold the query's result");
    bool first = true;
    while ((rc = sqlite3_step(user.get())) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        if (first && !decided[i]) {
          switch (sqlite3_column_type(user.get(), i)) {
            case SQLITE_INTEGER: fields[i].type = TFieldType::ftInteger; break;
            case SQLITE_FLOAT: fields[i].type = TFieldType::ftFloat; break;
            case SQLITE_BLOB: fields[i].type = TFieldType::ftBlob; break;
            default: fields[i].type = TFieldType::ftString; break;
          }
        }
        sqlite3_bind_value(ins.get(), i + 1, sqlite3_column_value(user.get(), i));
      }
      first = false;
      int irc = sqlite3_step(ins.get());
      sqlite3_reset(ins.get());
      if (irc != SQLITE_DONE) Fail(db_, irc, "Cannot hold the query's result");
    }
    if (rc != SQLITE_DONE) Fail(db_, rc, "Cannot run the query");
    user.reset();
    ins.reset();
    if (ownTxn) Exec(db_, "COMMIT", "Cannot run the query");
    t->selectByRowid = Prepare(db_, "SELECT seq, " + cols + " FROM " + t->from + " WHERE seq = ?1",
                               "Cannot read the query's result");
  } catch (...) {
    user.reset();
    drop();
    throw;
  }
  std::vector<SqliteCursor::OrderKey> keys{{-1, "seq", true}};
  return std::make_unique<SqliteCursor>(shared_from_this(), t, "query", std::move(fields), std::move(keys), true,
                                        true, false);
}

void SqliteConnection::CreateTable(const engine::TableDef& def) {
  if (readOnly_) throw EDatabaseError("Database " + path_ + " is open read-only (mode=ro)", SQLITE_READONLY);
  if (def.name.empty() || def.fields.empty())
    throw EDatabaseError("A table needs a name and at least one field");
  if (FindTableName(db_, def.name)) throw EDatabaseError("Table " + def.name + " already exists in " + path_);
  const std::vector<std::string> ddl = engine::CreateTableSql(
      def, {def.name, [](const std::string& s) { return Quote(s); }, DeclTypeOfKind, ""});
  Commit();
  BeginWrite();
  try {
    for (const auto& s : ddl) Exec(db_, s, "Cannot create table " + def.name);
  } catch (...) {
    Group().Abandoned();
    RollbackTransaction();
    throw;
  }
  Commit();
}

std::vector<std::string> SqliteConnection::TableNames() {
  Stmt s = Prepare(db_,
                   "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                   "AND name NOT LIKE '\\_dbjournal\\_%' ESCAPE '\\' "
                   "ORDER BY name COLLATE NOCASE",
                   "Cannot list the tables of " + path_);
  std::vector<std::string> names;
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  return names;
}

}  // namespace db::sqlite
