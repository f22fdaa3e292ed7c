// The PostgreSQL engine's connection: the URL and the session, exchanges in
// pipeline mode, the transaction that carries posts and row locks with its
// commits (invariants (1)-(4) of pg_engine.h), the batches of deferred
// updates, the catalog queries, and opening cursors on tables and queries.
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/db/postgres/pg_engine.h"
#include "platform/db/query_order.h"
#include "platform/db/postgres/pg_journal.h"
#include "platform/db/postgres/testing.h"
#include "platform/rtl/text.h"

namespace db::postgres {
namespace {

int failCommits = 0;
// Subtransactions beyond 64 in one transaction cost every session of the
// server more; a group with this many guarded writes or locks is due.
constexpr int kMaxGuardedStatements = 48;
constexpr int64_t kMaxGroupPosts = 131'072;

std::vector<int> Numbers(const char* text) {
  std::vector<int> out;
  char* end = nullptr;
  for (const char* p = text; *p;) {
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    out.push_back(static_cast<int>(v));
    p = end;
  }
  return out;
}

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

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The URL as messages may show it: a password in the user part or in a
// password= option becomes ***.
std::string Redact(const std::string& text) {
  std::string t = text;
  const auto scheme = t.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    size_t end = t.find_first_of("/?", start);
    if (end == std::string::npos) end = t.size();
    const auto at = t.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const auto colon = t.find(':', start);
      if (colon != std::string::npos && colon < at) t.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (size_t p = 0; (p = rtl::LowerCase(t).find("password=", p)) != std::string::npos;) {
    p += 9;
    size_t e = t.find_first_of("& ", p);
    if (e == std::string::npos) e = t.size();
    t.replace(p, e - p, "***");
  }
  return t;
}

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};

std::string Trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

namespace testing {
void FailNextCommits(int count) { failCommits = count; }
}  // namespace testing

void RegisterEngine() {
  engine::RegisterEngine("postgresql", OpenPg, PgLimits());
  engine::RegisterEngine("postgres", OpenPg, PgLimits());
}

// ---------------------------------------------------------------------------
// Opening

PgConnection::PgConnection(const engine::Limits& limits) : GroupedConnection("", limits) {}

std::shared_ptr<PgConnection> PgConnection::Open(const engine::Url& url, const engine::Limits& limits) {
  std::shared_ptr<PgConnection> c(new PgConnection(limits));
  c->redactedUrl_ = Redact(url.text);
  bool syncFull = false;
  std::vector<std::string> passOn;
  for (const auto& [key, value] : url.options) {
    if (key == "mode") {
      if (value != "ro" && value != "rw")
        throw EDatabaseError("Unknown value mode=" + value + " in database URL " + c->redactedUrl_ + " (mode=ro|rw)");
      c->readOnly_ = value == "ro";
    } else if (key == "sync") {
      if (value != "full" && value != "normal")
        throw EDatabaseError("Unknown value sync=" + value + " in database URL " + c->redactedUrl_ +
                             " (sync=normal|full)");
      syncFull = value == "full";
    } else {
      passOn.push_back(key + "=" + value);   // libpq's own, as written
    }
  }
  // libpq's URI ("postgresql://..."), or its keyword/value form after the
  // scheme ("postgresql:service=velmor").
  std::string conninfo;
  if (url.path.rfind("//", 0) == 0) {
    conninfo = "postgresql:" + url.path;
    if (!passOn.empty()) conninfo += "?" + Join(passOn, "&");
  } else {
    conninfo = url.path;
    for (const auto& kv : passOn) conninfo += " " + kv;
  }
  // Learn the password (from the URL or options) only to keep it out of
  // every message.
  if (PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::strcmp(o->keyword, "password") == 0 && o->val) c->password_ = o->val;
    PQconninfoFree(opts);
  } else {
    throw EDatabaseError("The database URL " + c->redactedUrl_ + " is not one that libpq accepts");
  }
  c->conninfo_ = conninfo;
  c->syncFull_ = syncFull;
  c->Connect();
  return c;
}

std::string PgConnection::Scrub(std::string text) const {
  if (password_.size() >= 1)
    for (size_t p; (p = text.find(password_)) != std::string::npos;) text.replace(p, password_.size(), "***");
  return text;
}

void PgConnection::Connect() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  conn_ = PQconnectdb(conninfo_.c_str());
  auto describe = [&] {
    const char* host = PQhost(conn_);
    const char* port = PQport(conn_);
    const char* db = PQdb(conn_);
    const char* user = PQuser(conn_);
    std::string h = host && *host ? host : "localhost";
    return std::string("database ") + (db && *db ? db : "?") + " on " + h + ":" + (port && *port ? port : "5432") +
           " as user " + (user && *user ? user : "?");
  };
  if (!conn_) throw EDatabaseError("Cannot connect to the PostgreSQL server: out of memory");
  SetWhere(describe());
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string m = Scrub(Trimmed(PQerrorMessage(conn_)));
    PQfinish(conn_);
    conn_ = nullptr;
    throw EDatabaseError("Cannot connect to " + Where() + ": " + m, 2);
  }
  if (PQsetClientEncoding(conn_, "UTF8") != 0)
    throw EDatabaseError("Cannot use UTF-8 with " + Where() + ": " + Scrub(Trimmed(PQerrorMessage(conn_))));
  std::vector<Command> setup{{"SET DateStyle = ISO, YMD", {}, false}, {"SET extra_float_digits = 3", {}, false}};
  if (syncFull_) setup.push_back({"SET synchronous_commit = on", {}, false});
  prepared_.clear();
  Exchange(setup);
  // Our statements are planned once: their shapes (a key, a range, a batch
  // of arrays) need no plan per value, and planning each execution costs more
  // than running it. A server that lacks the setting plans as it will.
  std::vector<Command> plans{{"SET plan_cache_mode = force_generic_plan", {}, false}};
  try {
    Exchange(plans);
  } catch (const PgError&) {
  }
}

PgConnection::~PgConnection() { CloseQuietly(); }

void PgConnection::Release() noexcept {
  tables_.clear();
  journal_.reset();   // its claims end with it
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

// ---------------------------------------------------------------------------
// Exchanges

void PgConnection::ThrowFailure(PGresult* r, const std::string& context) {
  const bool lost = !conn_ || PQstatus(conn_) != CONNECTION_OK;
  std::string state, msg;
  if (r) {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    state = s ? s : "";
    msg = Trimmed(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    if (detail && *detail) msg += " (" + Trimmed(detail) + ")";
  }
  if (msg.empty()) msg = Trimmed(conn_ ? PQerrorMessage(conn_) : "no connection");
  if (lost) msg = "the connection to " + Where() + " was lost: " + msg;
  throw PgError(Scrub(context.empty() ? msg : context + ": " + msg), state, lost);
}

std::vector<Result> PgConnection::Exchange(std::vector<Command>& commands) {
  failedIndex_ = -1;
  if (!conn_) throw PgError("Not connected to " + Where(), "08003", true);
  if (PQenterPipelineMode(conn_) != 1) ThrowFailure(nullptr, "Cannot talk to " + Where());
  struct Sent {
    int command;   // -1: a Prepare
    std::string newName;
  };
  std::vector<Sent> sent;
  std::vector<const char*> values;
  bool sendFailed = false;
  for (size_t i = 0; i < commands.size() && !sendFailed; ++i) {
    Command& c = commands[i];
    values.clear();
    for (const auto& p : c.params) values.push_back(p ? p->c_str() : nullptr);
    const int n = static_cast<int>(values.size());
    if (c.prepare) {
      auto it = prepared_.find(c.sql);
      std::string name;
      if (it == prepared_.end()) {
        name = "v" + std::to_string(++nameCounter_);
        if (PQsendPrepare(conn_, name.c_str(), c.sql.c_str(), n, nullptr) != 1) sendFailed = true;
        sent.push_back({-1, name});
      } else {
        name = it->second;
      }
      if (!sendFailed && PQsendQueryPrepared(conn_, name.c_str(), n, values.data(), nullptr, nullptr, 0) != 1)
        sendFailed = true;
    } else if (PQsendQueryParams(conn_, c.sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0) != 1) {
      sendFailed = true;
    }
    sent.push_back({static_cast<int>(i), {}});
  }
  if (sendFailed || PQpipelineSync(conn_) != 1) {
    PQexitPipelineMode(conn_);
    ThrowFailure(nullptr, "");
  }
  std::vector<Result> results(commands.size());
  Result failure;
  int failedCommand = -1;
  std::vector<std::pair<std::string, std::string>> madeNames;
  for (const Sent& s : sent) {
    Result first;
    while (PGresult* r = PQgetResult(conn_)) {
      if (!first) first.reset(r);
      else PQclear(r);
    }
    if (!first) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      continue;
    }
    const ExecStatusType st = PQresultStatus(first.get());
    if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
      if (!failure) {
        failure = std::move(first);
        failedCommand = s.command >= 0 ? s.command : (&s + 1)->command;
      }
      continue;
    }
    if (st == PGRES_PIPELINE_ABORTED) continue;
    if (s.command < 0) {
      madeNames.emplace_back(commands[static_cast<size_t>((&s + 1)->command)].sql, s.newName);
      continue;
    }
    results[static_cast<size_t>(s.command)] = std::move(first);
  }
  // The sync's own result ends the pipeline.
  if (PQstatus(conn_) == CONNECTION_OK) {
    while (PGresult* r = PQgetResult(conn_)) {
      const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (sync) break;
    }
    PQexitPipelineMode(conn_);
  }
  for (auto& [sql, name] : madeNames) prepared_[sql] = name;
  if (failure || PQstatus(conn_) != CONNECTION_OK) {
    failedIndex_ = failedCommand;
    if (std::getenv("VELMOR_PG_DEBUG") && failedCommand >= 0)
      std::fprintf(stderr, "pg: failed: %s\n", commands[static_cast<size_t>(failedCommand)].sql.c_str());
    ThrowFailure(failure.get(), "");
  }
  return results;
}

void PgConnection::EnsureConnected() {
  CheckOpen();
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
  // A connection lost between transactions is made again: nothing was in it.
  assert(!serverTxn_);
  try {
    Connect();
  } catch (const EDatabaseError& e) {
    throw PgError(e.what(), "08006", true);
  }
}

void PgConnection::EndServerTxn(bool commit) noexcept {
  serverTxn_ = false;
  txnWrote_ = false;
  batches_.clear();
  commitExtras_.clear();
  identities_.clear();
  guardedStatements_ = 0;
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  std::vector<Command> end{{commit ? "COMMIT" : "ROLLBACK", {}, false}};
  try {
    Exchange(end);
  } catch (...) {
  }
}

std::string PgConnection::CheckTxnLost() {
  if (!serverTxn_ || (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_INERROR))
    return "";
  const bool held = Group().PendingPosts() > 0;
  EndServerTxn(false);
  for (PgCursor* c : editing_) c->LockLost();
  const std::string t = Group().Abandoned();
  return held ? t : "";
}

std::vector<Result> PgConnection::Run(std::vector<Command> commands, bool write, bool guard) {
  if (write) BeginWrite();
  return Send(std::move(commands), write, guard);
}

std::vector<Result> PgConnection::RunEditLock(Command lock) {
  BeginWrite();
  std::vector<Command> commands;
  commands.push_back(std::move(lock));
  return Send(std::move(commands), true, true, true);
}

std::vector<Result> PgConnection::Send(std::vector<Command> commands, bool write, bool guard, bool editLock) {
  // A new connection would read outside the snapshot.
  if (snapshot_ && (!conn_ || PQstatus(conn_) != CONNECTION_OK))
    throw PgError("The connection to " + Where() + " was lost while reading one state of the database", "08006", true);
  if (serverTxn_ && (!conn_ || PQstatus(conn_) != CONNECTION_OK)) {
    const std::string lost = CheckTxnLost();
    throw PgError("The connection to " + Where() + " was lost" + lost, "08006", true);
  }
  EnsureConnected();
  if (write && readOnly_) throw EDatabaseError("Database " + Where() + " is open read-only (mode=ro)");
  std::vector<Command> all;
  const bool begin = write && !serverTxn_;
  if (begin) all.push_back({"BEGIN", {}, false});
  const size_t batchStart = all.size();
  const size_t batchCount = batches_.size();
  for (const auto& b : batches_) all.push_back(BatchCommand(*b.table, b));
  const bool guarded = guard && serverTxn_ && HoldsSomething();
  if (guarded) all.push_back({"SAVEPOINT velmor_g", {}, false});
  const size_t first = all.size();
  for (auto& c : commands) all.push_back(std::move(c));
  const size_t end = all.size();
  if (guarded) all.push_back({"RELEASE SAVEPOINT velmor_g", {}, false});
  if (guarded && write) ++guardedStatements_;
  if (write && batchCount > 0) txnWrote_ = true;
  std::vector<Result> results;
  try {
    results = Exchange(all);
  } catch (const PgError& e) {
    const int at = failedIndex_;
    if (begin && at == 0) throw;
    if (begin) {
      serverTxn_ = true;
      ++serverGen_;
    }
    if (e.ConnectionLost()) {
      const std::string lost = CheckTxnLost();
      throw PgError(e.what() + lost, e.SqlState(), true);
    }
    if (batchCount > 0 && at >= 0 && static_cast<size_t>(at) >= batchStart &&
        static_cast<size_t>(at) < batchStart + batchCount) {
      // The deferred posts could not be written: as a failed commit.
      const std::string table = batches_[static_cast<size_t>(at) - batchStart].table->name;
      for (PgCursor* c : editing_) c->LockLost();
      Group().Failed("Cannot write the posted changes to table " + table + " in " + Where(),
                     e.SqlState() == "22012" ? std::string("records were deleted by another program") : e.what(), 1);
      Group().Throw();
    }
    batches_.clear();
    identities_.clear();
    if (guarded) {
      std::vector<Command> undo{{"ROLLBACK TO SAVEPOINT velmor_g", {}, false}, {"RELEASE SAVEPOINT velmor_g", {}, false}};
      try {
        Exchange(undo);
      } catch (const PgError&) {
        const std::string lost = CheckTxnLost();
        throw PgError(e.what() + lost, e.SqlState(), false);
      }
      throw;
    }
    // An unguarded failure ends the server's transaction; say what it cost.
    const std::string lost = CheckTxnLost();
    if (!lost.empty()) throw PgError(e.what() + lost, e.SqlState(), false);
    throw;
  }
  if (begin) {
    serverTxn_ = true;
    ++serverGen_;
  }
  if (write && !editLock) txnWrote_ = true;
  if (batchCount > 0) {
    batches_.clear();
    identities_.clear();
  }
  std::vector<Result> out;
  for (size_t i = first; i < end; ++i) out.push_back(std::move(results[i]));
  return out;
}

// ---------------------------------------------------------------------------
// The group and its transactions

void PgConnection::BeginWrite() {
  if (readOnly_) throw EDatabaseError("Database " + Where() + " is open read-only (mode=ro)");
  CheckOpen();
  if (snapshot_)
    throw EDatabaseError("Database " + Where() + " is being read as one snapshot and cannot be written meanwhile");
  if (Group().InTransaction() && guardedStatements_ >= kMaxGuardedStatements) Group().Commit();
  Group().BeginWrite();
}

void PgConnection::BeginTransaction() {
  // BEGIN goes out with the transaction's first statement (Send).
}

int PgConnection::CommitTransaction(std::string& reason) noexcept {
  if (!serverTxn_ && batches_.empty() && commitExtras_.empty()) return 0;   // nothing was sent in it
  int rc = 0;
  if (failCommits > 0) {
    --failCommits;
    reason = "a simulated failure";
    rc = 1;
    EndServerTxn(false);
  } else {
    std::vector<Command> all;
    const bool begin = !serverTxn_;
    if (begin) all.push_back({"BEGIN", {}, false});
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

namespace {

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

Command PgConnection::BatchCommand(const TableMeta& t, const Batch& b) const {
  // WITH u AS (UPDATE t SET c = v.v1 FROM unnest($1::k[], $2::c[]) AS v(v0, v1)
  // WHERE t.k = v.v0 RETURNING 1) SELECT 1 / (...count(*) = rows...) FROM u:
  // one text for every size of batch (prepared once), one array parameter
  // per column; the check at the end fails the statement, so that the
  // transaction cannot commit, unless every row was found.
  const size_t width = t.primaryKey.size() + b.columns.size();
  std::string arrays, names, sets, where;
  Command c;
  for (size_t k = 0; k < width; ++k) {
    const int col = k < t.primaryKey.size() ? t.primaryKey[k] : b.columns[k - t.primaryKey.size()];
    arrays += (k ? ", $" : "$") + std::to_string(k + 1) + "::" + t.columns[static_cast<size_t>(col)].castType + "[]";
    names += (k ? ", v" : "v") + std::to_string(k);
    c.params.push_back(ArrayLiteral(b.params, k, width, b.rows));
  }
  for (size_t k = 0; k < b.columns.size(); ++k)
    sets += (k ? ", " : "") + t.columns[static_cast<size_t>(b.columns[k])].ident + " = v.v" +
            std::to_string(t.primaryKey.size() + k);
  for (size_t k = 0; k < t.primaryKey.size(); ++k)
    where += (k ? " AND t." : "t.") + t.columns[static_cast<size_t>(t.primaryKey[k])].ident + " = v.v" +
             std::to_string(k);
  c.sql = "WITH u AS (UPDATE " + t.from + " AS t SET " + sets + " FROM unnest(" + arrays + ") AS v(" + names +
          ") WHERE " + where + " RETURNING 1) SELECT 1 / (CASE WHEN count(*) = cardinality($1::" +
          t.columns[static_cast<size_t>(t.primaryKey[0])].castType + "[]) THEN 1 ELSE 0 END) FROM u";
  return c;
}

void PgConnection::Defer(const std::shared_ptr<TableMeta>& table, const std::vector<int>& columns,
                         std::vector<std::optional<std::string>> identity, std::vector<std::optional<std::string>> values) {
  assert(serverTxn_ && Group().InTransaction());
  std::string id = std::to_string(table->oid);
  for (const auto& v : identity) id += '\x1f' + v.value_or("\x1e");
  auto known = identities_.find(id);
  if (known != identities_.end()) {
    Batch& b = batches_[known->second.first];
    if (b.columns == columns) {   // the row's later post replaces its values
      const size_t width = identity.size() + columns.size();
      std::copy(values.begin(), values.end(),
                b.params.begin() + static_cast<ptrdiff_t>(known->second.second * width + identity.size()));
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
  for (auto& v : identity) b.params.push_back(std::move(v));
  for (auto& v : values) b.params.push_back(std::move(v));
  identities_[id] = {at, b.rows};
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
// Catalogs

std::optional<FoundTable> PgConnection::Find(const std::string& name) {
  const std::string bare = WithoutDbExtension(name);
  // The name as written, else as the server folds unquoted names, else in
  // any case; tables the search path sees, not the system's.
  auto r = Read({{"SELECT c.oid, n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND pg_table_is_visible(c.oid) "
                  "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND lower(c.relname) = lower($1) "
                  "ORDER BY c.relname = $1 DESC, c.relname = lower($1) DESC, c.relname LIMIT 1",
                  {bare}}});
  if (PQntuples(r[0].get()) == 0) return std::nullopt;
  return FoundTable{static_cast<unsigned>(std::strtoul(PQgetvalue(r[0].get(), 0, 0), nullptr, 10)),
                    PQgetvalue(r[0].get(), 0, 1), PQgetvalue(r[0].get(), 0, 2)};
}

std::shared_ptr<TableMeta> PgConnection::Table(const FoundTable& found) {
  const std::string key = std::to_string(found.oid);
  auto it = tables_.find(key);
  if (it != tables_.end() && it->second.use_count() > 1) return it->second;
  const std::string oid = std::to_string(found.oid);
  auto r = Read({
      {"SELECT a.attnum, a.attname, format_type(a.atttypid, a.atttypmod), bt.typname, "
       "CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END, "
       "a.attnotnull OR (t.typtype = 'd' AND t.typnotnull), a.atthasdef OR a.attidentity <> '', "
       "t.typtype = 'd' OR a.attgenerated <> '', format_type(bt.oid, NULL) "
       "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
       "JOIN pg_type bt ON bt.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END "
       "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
       {oid}},
      {"SELECT ic.relname, i.indisunique, i.indisprimary, i.indkey::text, i.indoption::text, i.indnkeyatts, "
       "i.indpred IS NULL AND i.indexprs IS NULL AND am.amname = 'btree' AND i.indisvalid "
       "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_am am ON am.oid = ic.relam "
       "WHERE i.indrelid = $1::oid ORDER BY i.indisprimary DESC, ic.relname",
       {oid}},
      {"SELECT c.relkind = 'r' AND NOT c.relhastriggers AND NOT c.relhasrules AND NOT c.relrowsecurity "
       "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE (k.conrelid = c.oid AND k.contype IN ('c', 'f', 'x', 't')) "
       "OR (k.confrelid = c.oid AND k.contype = 'f')), c.relkind = 'v', c.relpersistence = 't' "
       "FROM pg_class c WHERE c.oid = $1::oid",
       {oid}},
  });
  auto t = std::make_shared<TableMeta>();
  t->oid = found.oid;
  t->schema = found.schema;
  t->name = found.name;
  t->from = Quote(found.schema) + "." + Quote(found.name);
  std::map<int, int> byAttnum;
  PGresult* cols = r[0].get();
  for (int i = 0; i < PQntuples(cols); ++i) {
    ColumnMeta c;
    byAttnum[std::atoi(PQgetvalue(cols, i, 0))] = i;
    c.name = PQgetvalue(cols, i, 1);
    c.typeName = PQgetvalue(cols, i, 2);
    const std::string base = PQgetvalue(cols, i, 3);
    c.kind = KindOfType(base, std::atoi(PQgetvalue(cols, i, 4)), &c.size, &c.precision, &c.scale);
    c.notNull = PQgetvalue(cols, i, 5)[0] == 't';
    c.hasDefault = PQgetvalue(cols, i, 6)[0] == 't';
    c.plain = PQgetvalue(cols, i, 7)[0] != 't';
    c.castType = PQgetvalue(cols, i, 8);
    c.fixedChar = base == "bpchar";
    c.isFloat4 = base == "float4";
    c.ident = Quote(c.name);
    c.selectExpr = base == "money" ? c.ident + "::numeric" : c.ident;
    t->columns.push_back(std::move(c));
  }
  PGresult* ix = r[1].get();
  bool irregularIndex = false;
  for (int i = 0; i < PQntuples(ix); ++i) {
    const bool usable = PQgetvalue(ix, i, 6)[0] == 't';
    const int keyCount = std::atoi(PQgetvalue(ix, i, 5));
    const std::vector<int> attnums = Numbers(PQgetvalue(ix, i, 3)), options = Numbers(PQgetvalue(ix, i, 4));
    for (int a : attnums)
      if (byAttnum.count(a)) t->columns[static_cast<size_t>(byAttnum[a])].indexed = true;
    if (!usable) {
      irregularIndex = true;
      continue;
    }
    IndexMeta m;
    m.name = PQgetvalue(ix, i, 0);
    m.unique = PQgetvalue(ix, i, 1)[0] == 't';
    m.primary = PQgetvalue(ix, i, 2)[0] == 't';
    bool ok = true;
    for (int k = 0; k < keyCount && k < static_cast<int>(attnums.size()); ++k) {
      if (!byAttnum.count(attnums[static_cast<size_t>(k)])) ok = false;
      else m.columns.push_back(byAttnum[attnums[static_cast<size_t>(k)]]);
      const int opt = k < static_cast<int>(options.size()) ? options[static_cast<size_t>(k)] : 0;
      m.descending.push_back(opt & 1);
      m.nullsFirst.push_back(opt & 2);
    }
    if (!ok) continue;
    if (m.primary) t->primaryKey = m.columns;
    t->indexes.push_back(std::move(m));
  }
  PGresult* rel = r[2].get();
  if (PQntuples(rel) == 1) {
    t->plainTable = PQgetvalue(rel, 0, 0)[0] == 't' && !irregularIndex;
    t->isView = PQgetvalue(rel, 0, 1)[0] == 't';
    t->temporary = PQgetvalue(rel, 0, 2)[0] == 't';
  }
  t->indexedForLocate.assign(t->columns.size(), 0);
  tables_[key] = t;
  return t;
}

std::unique_ptr<engine::Cursor> PgConnection::OpenTable(const std::string& name,
                                                        const std::vector<std::string>& indexFields, bool exclusive) {
  CheckOpen();
  if (exclusive)
    throw EDatabaseError("Table " + name + " cannot be opened exclusively in " + Where() +
                         ": a PostgreSQL database shares its tables, and row locks keep users apart");
  auto found = Find(name);
  if (!found) throw EDatabaseError("Table " + name + " does not exist in " + Where());
  auto t = Table(*found);
  const IndexMeta* chosen = nullptr;
  if (!indexFields.empty()) {
    auto starts = [&](const IndexMeta& ix, bool exact) {
      if (ix.columns.size() < indexFields.size() || (exact && ix.columns.size() != indexFields.size())) return false;
      for (size_t k = 0; k < indexFields.size(); ++k)
        if (!rtl::SameText(t->columns[static_cast<size_t>(ix.columns[k])].name, indexFields[k]) || ix.descending[k])
          return false;
      return true;
    };
    for (const auto& ix : t->indexes)
      if (!chosen && starts(ix, true)) chosen = &ix;
    for (const auto& ix : t->indexes)
      if (!chosen && starts(ix, false)) chosen = &ix;
    if (!chosen)
      throw EDatabaseError("Table " + found->name + " has no index whose leading fields are " + Join(indexFields, ";"));
  } else if (!t->primaryKey.empty()) {
    chosen = &t->indexes.front();
  }
  return std::make_unique<PgCursor>(shared_from_this(), t, found->name, false, chosen);
}

std::unique_ptr<engine::Cursor> PgConnection::OpenQuery(const std::string& sql) {
  CheckOpen();
  if (snapshot_)
    throw EDatabaseError("A query cannot be opened on " + Where() + " while it is read as one snapshot");
  const std::string mapped = MapTableNames(sql, [&](const std::string& name) -> std::string {
    auto found = Find(name);
    return found ? Quote(found->schema) + "." + Quote(found->name) : "";
  });
  const std::string keyword = FirstKeyword(mapped);
  if (keyword.empty()) throw EDatabaseError("The query has no SQL text");
  if (keyword != "SELECT" && keyword != "WITH" && keyword != "VALUES" && keyword != "TABLE")
    throw EDatabaseError("A query must be a SELECT statement, which this is not: " + sql);
  // The copy runs in a READ ONLY transaction of its own (so that no part of
  // the statement can write), after the posts so far are committed.
  Commit();
  // Equal sort keys come in primary-key order (query_order.h): the server
  // would give them in storage order, which updates change.
  const std::string ordered = engine::OrderTiesByKey(mapped, [&](const std::string& table) {
    std::vector<std::string> key;
    try {
      if (auto found = Find(table)) {
        auto t = Table(*found);
        for (int k : t->primaryKey) key.push_back(t->columns[static_cast<size_t>(k)].name);
      }
    } catch (const std::exception&) {
      key.clear();   // the statement as written then says what is wrong
    }
    return key;
  });
  // The result's columns, from the statement as the server prepares it.
  std::string name, text;
  {
    auto known = queryTexts_.find(mapped);
    auto it = known == queryTexts_.end() ? prepared_.end() : prepared_.find(known->second);
    if (it == prepared_.end()) {
      EnsureConnected();
      // A failed parse would end a transaction that holds edited rows' locks.
      const bool guard = serverTxn_ && HoldsSomething();
      // The ordered text first; should the server refuse it (a key column
      // where an aggregate rules it out), the statement as written.
      for (const std::string* candidate : {&ordered, &mapped}) {
        if (candidate == &mapped && ordered == mapped) break;
        std::vector<Command> sp{{"SAVEPOINT velmor_g", {}, false}};
        if (guard) Exchange(sp);
        const std::string tried = "v" + std::to_string(++nameCounter_);
        Result p(PQprepare(conn_, tried.c_str(), candidate->c_str(), 0, nullptr));
        const bool ok = p && PQresultStatus(p.get()) == PGRES_COMMAND_OK;
        if (!ok && guard) {
          std::vector<Command> undo{{"ROLLBACK TO SAVEPOINT velmor_g", {}, false},
                                    {"RELEASE SAVEPOINT velmor_g", {}, false}};
          Exchange(undo);
        } else if (guard) {
          std::vector<Command> rel{{"RELEASE SAVEPOINT velmor_g", {}, false}};
          Exchange(rel);
        }
        if (ok) {
          name = tried;
          text = *candidate;
          break;
        }
        if (candidate == &mapped || ordered == mapped) ThrowFailure(p.get(), "Cannot run the query");
      }
      prepared_[text] = name;
      queryTexts_[mapped] = text;
    } else {
      name = it->second;
      text = it->first;
    }
  }
  Result d(PQdescribePrepared(conn_, name.c_str()));
  if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK) ThrowFailure(d.get(), "Cannot run the query");
  const int n = PQnfields(d.get());
  if (n == 0) throw EDatabaseError("A query must be a SELECT statement, which this is not: " + sql);
  std::vector<std::string> names;
  std::vector<Command> types;
  std::string ddlTypes;
  for (int i = 0; i < n; ++i) {
    names.emplace_back(PQfname(d.get(), i));
    types.push_back({"SELECT format_type($1::oid, $2::int)",
                     {std::to_string(PQftype(d.get(), i)), std::to_string(PQfmod(d.get(), i))}, true});
  }
  auto typeRows = Read(std::move(types));
  const std::string temp = NewTempName();
  std::string ddl = "CREATE TEMP TABLE " + Quote(temp) + " (";
  for (int i = 0; i < n; ++i) {
    std::string type = PQgetvalue(typeRows[static_cast<size_t>(i)].get(), 0, 0);
    if (type == "unknown" || type == "-") type = "text";
    ddl += "c" + std::to_string(i) + " " + type + ", ";
  }
  ddl += "seq bigint PRIMARY KEY)";
  Run({{ddl, {}, false}}, false, false);
  try {
    if (serverTxn_) {
      // Rows in edit mode keep the transaction open: copy inside it.
      Run({{"INSERT INTO " + Quote(temp) + " SELECT s.*, row_number() OVER () FROM (" + text + ") AS s", {}, false}},
          true, true);
    } else {
      Run({{"BEGIN READ ONLY", {}, false},
           {"INSERT INTO " + Quote(temp) + " SELECT s.*, row_number() OVER () FROM (" + text + ") AS s", {}, false},
           {"COMMIT", {}, false}},
          false, false);
    }
  } catch (const PgError& e) {
    if (!serverTxn_ && conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      std::vector<Command> rb{{"ROLLBACK", {}, false}};
      try {
        Exchange(rb);
      } catch (...) {
      }
    }
    try {
      Run({{"DROP TABLE IF EXISTS " + Quote(temp), {}, false}}, serverTxn_, true);
    } catch (...) {
    }
    throw EDatabaseError("Cannot run the query: " + std::string(e.what()), e.ErrorCode());
  }
  auto found = Read({{"SELECT c.oid, n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "WHERE c.oid = (quote_ident('pg_temp') || '.' || quote_ident($1))::regclass",
                      {temp}}});
  FoundTable f{static_cast<unsigned>(std::strtoul(PQgetvalue(found[0].get(), 0, 0), nullptr, 10)),
               PQgetvalue(found[0].get(), 0, 1), temp};
  auto t = Table(f);
  t->temporary = true;
  for (int i = 0; i < n; ++i) t->columns[static_cast<size_t>(i)].name = names[static_cast<size_t>(i)];
  t->columns[static_cast<size_t>(n)].name = "seq";
  return std::make_unique<PgCursor>(shared_from_this(), t, "query", true, &t->indexes.front());
}

void PgConnection::CreateTable(const engine::TableDef& def) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError("Database " + Where() + " is open read-only (mode=ro)");
  if (def.name.empty() || def.fields.empty()) throw EDatabaseError("A table needs a name and at least one field");
  if (Find(def.name)) throw EDatabaseError("Table " + def.name + " already exists in " + Where());
  auto has = [&](const std::string& f) {
    for (auto& d : def.fields)
      if (rtl::SameText(d.name, f)) return true;
    return false;
  };
  // Names are made in lower case, as the server folds unquoted names, so
  // that SQL written without quotes finds them.
  auto ident = [](const std::string& s) { return Quote(rtl::LowerCase(s)); };
  const std::string table = rtl::LowerCase(WithoutDbExtension(def.name));
  std::string sql = "CREATE TABLE " + Quote(table) + " (";
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const auto& f = def.fields[i];
    if (f.name.empty()) throw EDatabaseError("Field " + std::to_string(i + 1) + " of table " + def.name + " has no name");
    sql += (i ? ", " : "") + ident(f.name) + " " + TypeOfKind(f.type, f.size);
    if (f.required) sql += " NOT NULL";
  }
  if (!def.primaryKey.empty()) {
    sql += ", PRIMARY KEY (";
    for (size_t i = 0; i < def.primaryKey.size(); ++i) {
      if (!has(def.primaryKey[i]))
        throw EDatabaseError("Key field " + def.primaryKey[i] + " is not a field of table " + def.name);
      sql += (i ? ", " : "") + ident(def.primaryKey[i]);
    }
    sql += ")";
  }
  std::vector<Command> ddl{{sql + ")", {}, false}};
  for (const auto& ix : def.indexes) {
    std::string name = ix.name;
    if (name.empty()) {
      name = table;
      for (auto& f : ix.fields) name += "_" + f;
    }
    // NULLs first, as the layer orders them.
    std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + ident(name) + " ON " +
                    Quote(table) + " (";
    for (size_t i = 0; i < ix.fields.size(); ++i) {
      if (!has(ix.fields[i])) throw EDatabaseError("Index field " + ix.fields[i] + " is not a field of table " + def.name);
      s += (i ? ", " : "") + ident(ix.fields[i]) + " NULLS FIRST";
    }
    ddl.push_back({s + ")", {}, false});
  }
  Commit();
  try {
    Run(std::move(ddl), true, true);
  } catch (const EDatabaseError& e) {
    if (serverTxn_ && !HoldsSomething()) EndServerTxn(false);
    throw EDatabaseError("Cannot create table " + def.name + " in " + Where() + ": " + e.what());
  }
  Commit();
}

std::vector<std::string> PgConnection::TableNames() {
  CheckOpen();
  // The journal's tables are the layer's, not the user's (pg_journal.h).
  auto r = Read({{"SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND pg_table_is_visible(c.oid) "
                  "AND c.relname NOT LIKE '\\_dbjournal\\_%' "
                  "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_temp%' "
                  "ORDER BY lower(c.relname)",
                  {}}});
  std::vector<std::string> names;
  for (int i = 0; i < PQntuples(r[0].get()); ++i) names.emplace_back(PQgetvalue(r[0].get(), i, 0));
  return names;
}

engine::TableDef PgConnection::DescribeTable(const std::string& name) {
  CheckOpen();
  auto found = Find(name);
  if (!found) throw EDatabaseError("Table " + name + " does not exist in " + Where());
  auto t = Table(*found);
  engine::TableDef def;
  def.name = found->name;
  for (const ColumnMeta& c : t->columns) def.fields.push_back({c.name, c.kind, c.size, c.notNull});
  for (int k : t->primaryKey) def.primaryKey.push_back(t->columns[static_cast<size_t>(k)].name);
  for (const IndexMeta& ix : t->indexes) {
    if (ix.primary) continue;
    engine::IndexDef out;
    out.name = ix.name;
    out.unique = ix.unique;
    for (int k : ix.columns) out.fields.push_back(t->columns[static_cast<size_t>(k)].name);
    def.indexes.push_back(std::move(out));
  }
  return def;
}

void PgConnection::DropTable(const std::string& name) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError("Database " + Where() + " is open read-only (mode=ro)");
  auto found = Find(name);
  if (!found) throw EDatabaseError("Table " + name + " does not exist in " + Where());
  // Deferred posts hold their table's description too: commit them first,
  // so that only an open cursor counts as a use.
  Commit();
  auto it = tables_.find(std::to_string(found->oid));
  if (it != tables_.end() && it->second.use_count() > 1)
    throw EDatabaseError("Table " + found->name + " cannot be removed while it is open");
  try {
    // Another session reading the table would hold the drop up for as long
    // as it reads: wait a while, then say so.
    Run({{"SET LOCAL lock_timeout = '5s'", {}, false},
         {"DROP TABLE " + Quote(found->schema) + "." + Quote(found->name), {}, false}},
        true, true);
  } catch (const EDatabaseError& e) {
    if (serverTxn_ && !HoldsSomething()) EndServerTxn(false);
    throw EDatabaseError("Cannot remove table " + found->name + " from " + Where() + ": " + e.what());
  }
  Commit();
  if (it != tables_.end()) tables_.erase(it);
}

}  // namespace db::postgres

namespace db::postgres {

engine::JournalStore* PgConnection::Journal() {
  CheckOpen();
  if (!journal_) journal_ = std::make_unique<PgJournal>(*this);
  return journal_.get();
}

void PgConnection::AddToCommit(Command command) {
  assert(Group().InTransaction());
  commitExtras_.push_back(std::move(command));
}

PGconn* PgConnection::OpenSession() {
  PGconn* s = PQconnectdb(conninfo_.c_str());
  if (!s) throw EDatabaseError("Cannot connect to " + Where() + ": out of memory");
  if (PQstatus(s) != CONNECTION_OK || PQsetClientEncoding(s, "UTF8") != 0) {
    const std::string m = Scrub(Trimmed(PQerrorMessage(s)));
    PQfinish(s);
    throw EDatabaseError("Cannot open a second session to " + Where() + ": " + m, 2);
  }
  return s;
}

}  // namespace db::postgres
