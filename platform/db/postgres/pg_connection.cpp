// The PostgreSQL engine's connection (pg_engine.h): its registration and
// limits, the transaction that carries posts and row locks and the commits
// that the post group asks for (invariants (1)-(4) of pg_engine.h), the
// batches of deferred updates, the bookkeeping of rows in edit mode, the
// snapshot of a reader that walks whole tables, and the pass journal's
// store. The session and its exchanges are pg_session.cpp's, the catalogs
// pg_catalog.cpp's, queries pg_query.cpp's.
#include <algorithm>
#include <cassert>

#include "platform/db/internal.h"
#include "platform/db/postgres/pg_engine.h"
#include "platform/db/postgres/pg_journal.h"
#include "platform/db/postgres/testing.h"

namespace db::postgres {
namespace {

detail::CommitFaults commitFaults;
const char* failReason = "a simulated failure";
int failBatches = 0;
// Subtransactions beyond 64 in one transaction cost every session of the
// server more; a group with this many guarded writes or locks is due.
constexpr int kMaxGuardedStatements = 48;
constexpr int64_t kMaxGroupPosts = 131'072;

// Other sessions never wait on this one (their edits fail at once on a
// locked row), so no pause between groups is needed; the age bound
// (maxBusy) keeps rows posted in a pass locked for less than a second.
engine::Limits PgLimits() {
  engine::Limits l;
  l.maxPosts = kMaxGroupPosts;
  l.quietNs = 0;
  return l;
}

std::shared_ptr<engine::Connection> OpenPg(const engine::Url& url, const engine::Limits& limits) {
  return PgConnection::Open(url, limits);
}

// An array literal of text elements, every one quoted ("{"a","b\"c",NULL}"),
// which the server reads as an array of any element type.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& params, size_t first, size_t stride,
                         size_t rows) {
  std::string out = "{";
  for (size_t r = 0; r < rows; ++r) {
    if (r) out += ',';
    const auto& v = params[r * stride + first];
    if (!v) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char ch : *v) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace

namespace testing {
void FailNextCommits(int count) {
  commitFaults = {count, -1};
  failReason = "a simulated failure";
}
void FillDisk(int fitting) {
  commitFaults = {1, fitting};
  failReason = "could not extend file: No space left on device";
}
void FailNextBatches(int count) { failBatches = count; }
}  // namespace testing

void RegisterEngine() {
  engine::RegisterEngine("postgresql", OpenPg, PgLimits());
  engine::RegisterEngine("postgres", OpenPg, PgLimits());
}

// ---------------------------------------------------------------------------
// The group and its transactions

void PgConnection::BeginWrite() {
  if (readOnly_) throw EDatabaseError("Database " + Where() + " is open read-only (mode=ro)");
  CheckOpen();
  if (standby_) throw EDatabaseError(StandbyRefusal("write"));
  if (snapshot_)
    throw EDatabaseError("Database " + Where() + " is being read as one snapshot and cannot be written meanwhile");
  if (Group().InTransaction() && guardedStatements_ >= kMaxGuardedStatements) Group().Commit();
  Group().BeginWrite();
}

void PgConnection::BeginTransaction() {
  // BEGIN goes out with the transaction's first statement (Send).
}

int PgConnection::CommitTransaction(std::string& reason) noexcept {
  SettleAhead();
  if (!serverTxn_ && batches_.empty() && commitExtras_.empty()) return 0;   // nothing was sent in it
  int rc = 0;
  if (aheadPostsFailed_) {
    // Posts written ahead with a read failed: the server gave the
    // transaction up, and its COMMIT would be a rollback.
    reason = "cannot write the posted changes to table " + aheadPostsFailed_->first + ": " + aheadPostsFailed_->second;
    aheadPostsFailed_.reset();
    rc = 1;
    EndServerTxn(false);
  } else if (commitFaults.Faulted()) {
    reason = failReason;
    rc = 1;
    EndServerTxn(false);
  } else {
    std::vector<Command> all;
    if (!serverTxn_) AddBegin(all);
    const size_t batchStart = all.size();
    for (const auto& b : batches_) all.push_back(BatchCommand(*b.table, b));
    const size_t batchCount = batches_.size();
    const size_t extraStart = all.size();
    for (auto& c : commitExtras_) all.push_back(std::move(c));
    const size_t extraEnd = all.size();
    commitExtras_.clear();
    all.push_back({"COMMIT", {}, false});
    try {
      Exchange(all);
    } catch (const PgError& e) {
      const int at = failedIndex_;
      const size_t i = at >= 0 ? static_cast<size_t>(at) : all.size();
      reason = i >= batchStart && i < batchStart + batchCount
                   ? "cannot write the posted changes to table " + batches_[i - batchStart].table->name + ": " +
                         (e.SqlState() == "22012" ? std::string("records were deleted by another program") : e.what())
               : i >= extraStart && i < extraEnd ? "cannot write the pass journal: " + std::string(e.what())
                                                 : std::string(e.what());
      rc = e.ErrorCode() ? e.ErrorCode() : 1;
    } catch (const std::exception& e) {
      reason = e.what();
      rc = 1;
    }
    // COMMIT of a transaction the server had given up is a ROLLBACK.
    EndServerTxn(false);
  }
  if (!editing_.empty()) LockEditedRowsAgain();
  return rc;
}

void PgConnection::RollbackTransaction() noexcept {
  EndServerTxn(false);
  for (PgCursor* c : editing_) c->LockLost();
}

Command PgConnection::BatchCommand(const TableMeta& t, const Batch& b) const {
  // WITH u AS (UPDATE t SET c = v.v1 FROM unnest($1::tid[], $2::k[], $3::c[])
  // AS v(v0, v1, v2) WHERE t.ctid = v.v0 AND t.k = v.v1 RETURNING t.k),
  // w AS (UPDATE t ... WHERE t.k = v.v1 AND NOT EXISTS (row in u)) SELECT
  // 1 / (...u's count + w's = rows...): each row is reached by the address
  // its locked read gave (no walk of the key's index), and by its key where
  // that address is no longer its own (a row this transaction wrote before,
  // or that another cursor moved); the key is checked either way, so a
  // stale address never writes another row. One text for every size of
  // batch (prepared once), one array parameter per column; the check at the
  // end fails the statement, so that the transaction cannot commit, unless
  // every row was found.
  const size_t keys = t.primaryKey.size(), width = 1 + keys + b.columns.size();
  std::string arrays = "$1::tid[]", names = "v0", sets, match, returning, found;
  Command c;
  c.params.push_back(ArrayLiteral(b.params, 0, width, b.rows));
  for (size_t k = 1; k < width; ++k) {
    const int col = k <= keys ? t.primaryKey[k - 1] : b.columns[k - 1 - keys];
    arrays += ", $" + std::to_string(k + 1) + "::" + t.columns[static_cast<size_t>(col)].castType + "[]";
    names += ", v" + std::to_string(k);
    c.params.push_back(ArrayLiteral(b.params, k, width, b.rows));
  }
  for (size_t k = 0; k < b.columns.size(); ++k)
    sets += (k ? ", " : "") + t.columns[static_cast<size_t>(b.columns[k])].ident + " = v.v" + std::to_string(1 + keys + k);
  for (size_t k = 0; k < keys; ++k) {
    const std::string& ident = t.columns[static_cast<size_t>(t.primaryKey[k])].ident;
    const std::string v = "v.v" + std::to_string(k + 1);
    match += " AND t." + ident + " = " + v;
    returning += (k ? ", t." : "t.") + ident + " AS k" + std::to_string(k);
    found += (k ? " AND u.k" : "u.k") + std::to_string(k) + " = " + v;
  }
  const std::string update = "UPDATE " + t.from + " AS t SET " + sets + " FROM unnest(" + arrays + ") AS v(" + names + ")";
  const std::string rows = "cardinality($2::" + t.columns[static_cast<size_t>(t.primaryKey[0])].castType + "[])";
  // w runs only when u missed a row (the count is a one-time filter).
  c.sql = "WITH u AS (" + update + " WHERE t.ctid = v.v0" + match + " RETURNING " + returning + "), w AS (" + update +
          " WHERE (SELECT count(*) FROM u) < " + rows + match + " AND NOT EXISTS (SELECT 1 FROM u WHERE " + found +
          ") RETURNING 1) SELECT 1 / (CASE WHEN (SELECT count(*) FROM u) + (SELECT count(*) FROM w) = " + rows +
          " THEN 1 ELSE 0 END)";
  if (failBatches > 0) {   // the server refuses it as it refuses a batch that misses a row
    --failBatches;
    c.sql.replace(c.sql.rfind("THEN 1 ELSE 0"), 13, "THEN 0 ELSE 0");
  }
  return c;
}

void PgConnection::Defer(const std::shared_ptr<TableMeta>& table, const std::vector<int>& columns,
                         std::optional<std::string> address, std::vector<std::optional<std::string>> identity,
                         std::vector<std::optional<std::string>> values) {
  assert(serverTxn_ && Group().InTransaction());
  std::string id = std::to_string(table->oid);
  for (const auto& v : identity) {
    id += '\x1f';
    id += v ? *v : std::string_view("\x1e");
  }
  auto known = identities_.find(id);
  if (known != identities_.end()) {
    Batch& b = batches_[known->second.first];
    if (b.columns == columns) {   // the row's later post replaces its values
      const size_t width = 1 + identity.size() + columns.size();
      std::copy(values.begin(), values.end(),
                b.params.begin() + static_cast<ptrdiff_t>(known->second.second * width + 1 + identity.size()));
      return;
    }
    Send({}, true, false);   // one row in two batches: write them first, in order
  }
  size_t at = batches_.size();
  for (size_t i = 0; i < batches_.size(); ++i)
    if (batches_[i].table == table && batches_[i].columns == columns) at = i;
  if (at < batches_.size() && batches_[at].rows >= kMaxBatchRows) {
    Send({}, true, false);
    at = batches_.size();
  }
  if (at == batches_.size()) batches_.push_back({table, columns, {}, 0});
  Batch& b = batches_[at];
  b.params.push_back(std::move(address));
  for (auto& v : identity) b.params.push_back(std::move(v));
  for (auto& v : values) b.params.push_back(std::move(v));
  identities_.emplace(std::move(id), std::pair<size_t, size_t>{at, b.rows});
  ++b.rows;
}

void PgConnection::LockEditedRowsAgain() noexcept {
  // Invariant (3): each row in edit mode is locked again, in a savepoint of
  // its own, so that a row another session took in the meantime costs only
  // its own lock.
  for (PgCursor* c : editing_) {
    try {
      Send({c->RelockCommand()}, true, true, true);
    } catch (...) {
      c->LockLost();
    }
  }
}

bool PgConnection::IdleKeepsTransaction() const {
  return serverTxn_ && !txnWrote_ && batches_.empty() && Group().PendingPosts() == 0 && !editing_.empty();
}

bool PgConnection::BeginSnapshot() {
  CheckOpen();
  if (snapshot_) return true;
  Commit();
  if (serverTxn_)
    throw EDatabaseError("Database " + Where() + " cannot be read as one snapshot while records are being edited");
  // The snapshot is taken at the transaction's first statement.
  Send({{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, false}, {"SELECT 1", {}, false}}, false, false);
  snapshot_ = true;
  return true;
}

void PgConnection::EndSnapshot() noexcept {
  if (!snapshot_) return;
  snapshot_ = false;
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  try {
    std::vector<Command> end{{"COMMIT", {}, false}};   // nothing was written in it
    Exchange(end);
  } catch (...) {
  }
}

void PgConnection::EditStarted(PgCursor* cursor) {
  if (std::find(editing_.begin(), editing_.end(), cursor) == editing_.end()) editing_.push_back(cursor);
}

void PgConnection::EditEnded(PgCursor* cursor) {
  editing_.erase(std::remove(editing_.begin(), editing_.end(), cursor), editing_.end());
}

void PgConnection::ReleaseEdit(PgCursor* cursor) noexcept {
  EditEnded(cursor);
  if (Group().InTransaction()) {
    // Committing frees every lock; the other edited rows are locked again.
    Group().SaveChanges();
    return;
  }
  if (!serverTxn_) return;
  // Only the locks of edits (taken again after a commit) are in it.
  EndServerTxn(!editing_.empty());
  if (!editing_.empty()) LockEditedRowsAgain();
}

// ---------------------------------------------------------------------------
// The pass journal

engine::JournalStore* PgConnection::Journal() {
  CheckOpen();
  if (!journal_) journal_ = std::make_unique<PgJournal>(*this);
  return journal_.get();
}

void PgConnection::AddToCommit(Command command) {
  assert(Group().InTransaction());
  commitExtras_.push_back(std::move(command));
}

}  // namespace db::postgres
