// The PostgreSQL engine's session (pg_engine.h): the URL made into libpq's
// connection string, with its password kept out of every message; the
// session itself, made again when it is lost between transactions; and the
// exchanges in pipeline mode, where a transaction's BEGIN, a savepoint, the
// statements, the deferred posts before them and the RELEASE go out in one
// round trip, and the first statement that fails is the one reported.
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/db/postgres/pg_engine.h"
#include "platform/db/postgres/pg_journal.h"
#include "platform/rtl/text.h"

namespace db::postgres {
namespace {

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

// The server's notices and warnings ("table ... does not exist, skipping",
// "terminating connection because of ...") are not the program's messages:
// what they announce comes back as a statement's error, which says it in
// our words.
void IgnoreNotice(void*, const char*) {}

std::string Trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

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
    for (size_t i = 0; i < passOn.size(); ++i) conninfo += (i ? "&" : "?") + passOn[i];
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
    throw PgError("Cannot connect to " + Where() + ": " + m, "08006", true);
  }
  if (PQsetClientEncoding(conn_, "UTF8") != 0)
    throw EDatabaseError("Cannot use UTF-8 with " + Where() + ": " + Scrub(Trimmed(PQerrorMessage(conn_))));
  Quieten(conn_);
  prepared_.clear();
  ProbeServer();
}

void PgConnection::ProbeServer() {
  // One round trip learns the server's side. The hint keeps a
  // load-balancing pooler from answering it from another server than the
  // one our writes go to; it is a comment to everyone else.
  char token[40];
  std::snprintf(token, sizeof token, "%d.%lld", static_cast<int>(::getpid()),
                static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<Command> probe{{"/*NO LOAD BALANCE*/ SELECT pg_is_in_recovery(), current_setting('transaction_read_only'), "
                              "current_setting('extra_float_digits')::int, current_setting('server_version_num')::int, "
                              "current_setting('DateStyle'), set_config('velmor.session_probe', $1, false), "
                              "scale(0::money::numeric)",
                              {std::string(token)}, false}};
  auto r = Exchange(probe);
  PGresult* p = r[0].get();
  standby_ = PQgetvalue(p, 0, 0)[0] == 't' || std::string(PQgetvalue(p, 0, 1)) == "on";
  const int floatDigits = std::atoi(PQgetvalue(p, 0, 2)), version = std::atoi(PQgetvalue(p, 0, 3));
  const bool isoDates = std::string(PQgetvalue(p, 0, 4)).rfind("ISO", 0) == 0;
  // A money column holds the fraction digits of the server's lc_monetary.
  moneyDigits_ = std::atoi(PQgetvalue(p, 0, 6));
  // Settings are made only where the server's own would not do: each one
  // outlives the transaction, and under a pooler in transaction mode it
  // would reach other clients' sessions. From version 12 on, any positive
  // extra_float_digits gives the shortest text that reads back exactly.
  std::vector<Command> setup;
  if (!isoDates) setup.push_back({"SET DateStyle = ISO, YMD", {}, false});
  if (floatDigits < (version >= 120000 ? 1 : 3)) setup.push_back({"SET extra_float_digits = 3", {}, false});
  if (!setup.empty()) Exchange(setup);
  // Is this session ours? A second session looks for the marker just set
  // (and takes it out of the server session it finds it in); then this
  // session, asked again in a transaction of its own, must still hold it. A
  // pooler in transaction mode hands the most recently freed server session
  // to the next transaction: the second session meets the marker, or it was
  // lent another server session, which this one gets next. The second
  // session holds no transaction open meanwhile, so that a pool of one
  // server session serves both.
  sharedSessions_ = false;
  PGconn* other = nullptr;
  try {
    other = OpenSession();
  } catch (const EDatabaseError&) {
    // No second session to be had (the server's connection limit): the
    // claims will say so; take the session as ours.
  }
  if (other) {
    auto value = [](PGresult* res) {
      return res && PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 ? std::string(PQgetvalue(res, 0, 0))
                                                                                  : std::string();
    };
    Result seen(PQexec(other, "SELECT current_setting('velmor.session_probe', true), "
                              "set_config('velmor.session_probe', '', false)"));
    const bool seenThere = value(seen.get()) == token;
    PQfinish(other);
    std::vector<Command> again{{"SELECT current_setting('velmor.session_probe', true)", {}, false}};
    const bool keptHere = value(Exchange(again)[0].get()) == token;
    sharedSessions_ = seenThere || !keptHere;
  }
  if (sharedSessions_) return;
  // Our statements are planned once: their shapes (a key, a range, a batch
  // of arrays) need no plan per value, and planning each execution costs more
  // than running it. A server that lacks the setting plans as it will.
  std::vector<Command> plans{{"SET plan_cache_mode = force_generic_plan", {}, false}};
  try {
    Exchange(plans);
  } catch (const PgError&) {
  }
}

bool PgConnection::PassUnderway() const {
  return journal_ && static_cast<const PgJournal*>(journal_.get())->HoldsClaims();
}

std::string PgConnection::CompletionAdvice() const {
  return PassUnderway() ? " (what the pass committed before stays; running the program again completes the pass)" : "";
}

std::string PgConnection::StandbyRefusal(const std::string& doing) const {
  return "Cannot " + doing + " in " + Where() +
         ": the server is a read-only standby (or read-only by default_transaction_read_only), where nothing can "
         "be written; nothing was changed. Give the primary's address, or list every server of the cluster with "
         "target_session_attrs=read-write (postgresql:///DB?host=A,B&target_session_attrs=read-write) so that the "
         "connection reaches the one that accepts writes. A standby can be read with ?mode=ro or --dry-run";
}

PgConnection::~PgConnection() { CloseQuietly(); }

void PgConnection::Release() noexcept {
  ahead_.reset();   // its answer goes with the session
  aheadPostsFailed_.reset();
  tables_.clear();
  journal_.reset();   // its claims end with it
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

void PgConnection::Quieten(PGconn* session) { PQsetNoticeProcessor(session, IgnoreNotice, nullptr); }

PGconn* PgConnection::OpenSession() {
  PGconn* s = PQconnectdb(conninfo_.c_str());
  if (!s) throw EDatabaseError("Cannot connect to " + Where() + ": out of memory");
  Quieten(s);
  if (PQstatus(s) != CONNECTION_OK || PQsetClientEncoding(s, "UTF8") != 0) {
    const std::string m = Scrub(Trimmed(PQerrorMessage(s)));
    PQfinish(s);
    throw EDatabaseError("Cannot open a second session to " + Where() + ": " + m, 2);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Exchanges

void PgConnection::ThrowFailure(PGresult* r, const std::string& context) {
  bool lost = !conn_ || PQstatus(conn_) != CONNECTION_OK;
  std::string state, msg;
  if (r) {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    state = s ? s : "";
    msg = Trimmed(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    if (detail && *detail) msg += " (" + Trimmed(detail) + ")";
    // An error of the client library itself (no SQLSTATE) in a pipeline may
    // be a closed connection that the status does not show yet: reading
    // from the socket tells.
    if (!lost && state.empty()) lost = PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK;
  }
  if (msg.empty()) msg = Trimmed(conn_ ? PQerrorMessage(conn_) : "no connection");
  if (lost) msg = "the connection to " + Where() + " was lost: " + msg + CompletionAdvice();
  if (state == "25006")   // read_only_sql_transaction
    msg += " (the server accepts no writes: it is a read-only standby, or read-only by "
           "default_transaction_read_only; give the primary's address, or every server with "
           "target_session_attrs=read-write)";
  throw PgError(Scrub(context.empty() ? msg : context + ": " + msg), state, lost);
}

std::vector<Result> PgConnection::Exchange(std::vector<Command>& commands) {
  SettleAhead();
  std::vector<Sent> sent = ExchangeSend(commands);
  return ExchangeCollect(commands, sent);
}

std::vector<PgConnection::Sent> PgConnection::ExchangeSend(std::vector<Command>& commands) {
  failedIndex_ = -1;
  if (!conn_) throw PgError("Not connected to " + Where(), "08003", true);
  if (PQenterPipelineMode(conn_) != 1) ThrowFailure(nullptr, "Cannot talk to " + Where());
  std::vector<Sent> sent;
  std::vector<const char*> values;
  bool sendFailed = false;
  for (size_t i = 0; i < commands.size() && !sendFailed; ++i) {
    Command& c = commands[i];
    values.clear();
    for (const auto& p : c.params) values.push_back(p ? p->c_str() : nullptr);
    const int n = static_cast<int>(values.size());
    // Under a pooler in transaction mode a named statement would be left in
    // a server session that the next transaction may not get.
    if (c.prepare && !sharedSessions_) {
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
  return sent;
}

std::vector<Result> PgConnection::ExchangeCollect(std::vector<Command>& commands, const std::vector<Sent>& sent) {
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

void PgConnection::AddBegin(std::vector<Command>& all) const {
  all.push_back({"BEGIN", {}, false});
  // A statement that only a primary runs: a standby refuses it, and a
  // load-balancing pooler sends it, and the rest of the transaction after
  // it, to the primary. So every read of a write
  // transaction (the journal, the claim, the rows a pass edits) comes from
  // the server that the transaction writes on.
  all.push_back({kPinToPrimary, {}, false});
  // Each post stands alone, as if committed by itself: a deferred
  // constraint refuses the post that breaks it, at that post, and not the
  // group's commit later, which would cost every post of the group.
  all.push_back({"SET CONSTRAINTS ALL IMMEDIATE", {}, false});
  // Per transaction: a session setting would outlive it (pg_engine.h).
  if (syncFull_) all.push_back({"SET LOCAL synchronous_commit = on", {}, false});
}

void PgConnection::EnsureConnected() {
  CheckOpen();
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
  // A connection lost between transactions is made again, unless the
  // session held what a new one would not have: a query's result in a
  // temporary table, a pass's claim.
  assert(!serverTxn_);
  bool queryTable = false;
  for (const auto& [key, t] : tables_) queryTable = queryTable || (t->temporary && t.use_count() > 1);
  if (queryTable || PassUnderway())
    throw PgError("The connection to " + Where() + " was lost" + CompletionAdvice(), "08006", true);
  try {
    Connect();
  } catch (const EDatabaseError& e) {
    throw PgError(e.what(), "08006", true);
  }
}

void PgConnection::EndServerTxn(bool commit) noexcept {
  // What went ahead ends with the transaction; a refusal of its posts is
  // the ending's to report (the rollback's caller says what was lost).
  SettleAhead();
  aheadPostsFailed_.reset();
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

std::vector<Result> PgConnection::ReadOnPrimary(std::vector<Command> commands) {
  if (readOnly_ || standby_ || snapshot_) return Read(std::move(commands));
  if (serverTxn_) return Run(std::move(commands), true);
  EnsureConnected();
  const size_t n = commands.size();
  std::vector<Command> all{{"BEGIN", {}, false}, {kPinToPrimary, {}, false}};
  for (auto& c : commands) all.push_back(std::move(c));
  all.push_back({"COMMIT", {}, false});
  std::vector<Result> results;
  try {
    results = Exchange(all);
  } catch (const PgError& e) {
    const int at = failedIndex_;
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      std::vector<Command> rb{{"ROLLBACK", {}, false}};
      try {
        Exchange(rb);
      } catch (const PgError&) {
      }
    }
    if (at == 1 && RefusedByStandby(e)) {
      standby_ = true;
      throw PgError(StandbyRefusal("run a pass"), e.SqlState(), false);
    }
    throw;
  }
  std::vector<Result> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(results[i + 2]));
  return out;
}

std::vector<Result> PgConnection::RunEditLock(Command lock) {
  BeginWrite();
  std::vector<Command> commands;
  commands.push_back(std::move(lock));
  return Send(std::move(commands), true, true, true);
}

std::vector<Result> PgConnection::Send(std::vector<Command> commands, bool write, bool guard, bool editLock) {
  SettleAhead();
  if (aheadPostsFailed_) {
    // Posts written ahead with a read could not be written: as below, a
    // failed commit.
    const auto [table, reason] = *aheadPostsFailed_;
    aheadPostsFailed_.reset();
    for (PgCursor* c : editing_) c->LockLost();
    Group().Failed("Cannot write the posted changes to table " + table + " in " + Where(), reason, 1);
    Group().Throw();
  }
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
  if (begin) AddBegin(all);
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
    if (begin && at == 1 && RefusedByStandby(e)) {
      // The connection reaches a standby after all (a pooler's, or one
      // that was made a standby since): no write goes there.
      CheckTxnLost();
      standby_ = true;
      throw PgError(StandbyRefusal("write"), e.SqlState(), false);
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

bool PgConnection::SendAhead(const void* owner, Command read) {
  SettleAhead();
  if (ahead_ && ahead_->settled) ahead_.reset();   // an answer nobody took
  // Only in a savepoint (invariant 2): a read refused then costs only itself.
  if (ahead_ || aheadPostsFailed_ || !serverTxn_ || !HoldsSomething() || snapshot_ || !conn_ ||
      PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_INTRANS)
    return false;
  auto a = std::make_unique<Ahead>();
  a->owner = owner;
  a->generation = serverGen_;
  for (const auto& b : batches_) {
    a->all.push_back(BatchCommand(*b.table, b));
    a->batchTables.push_back(b.table->name);
  }
  a->all.push_back({"SAVEPOINT velmor_g", {}, false});
  a->command = a->all.size();
  a->all.push_back(std::move(read));
  a->all.push_back({"RELEASE SAVEPOINT velmor_g", {}, false});
  try {
    a->sent = ExchangeSend(a->all);
  } catch (const PgError&) {
    return false;   // the next statement finds out what became of the session
  }
  // The batches are on their way: later posts go into new ones, written after.
  batches_.clear();
  identities_.clear();
  ++guardedStatements_;
  txnWrote_ = true;
  ahead_ = std::move(a);
  return true;
}

void PgConnection::SettleAhead() noexcept {
  if (!ahead_ || ahead_->settled) return;
  Ahead& a = *ahead_;
  a.settled = true;
  std::vector<Result> results;
  try {
    results = ExchangeCollect(a.all, a.sent);
  } catch (const PgError& e) {
    const int at = failedIndex_;
    a.failed = true;
    if (e.ConnectionLost()) return;   // the next statement says so, with what it cost
    if (at >= 0 && static_cast<size_t>(at) < a.batchTables.size()) {
      // The transaction is gone with its posts: the next statement or the
      // commit reports it (Send, CommitTransaction), never a COMMIT that
      // the server would answer with a rollback.
      aheadPostsFailed_.emplace(a.batchTables[static_cast<size_t>(at)],
                                e.SqlState() == "22012" ? std::string("records were deleted by another program")
                                                        : std::string(e.what()));
      return;
    }
    // The read failed (another user holds one of its rows): it alone is
    // undone; its owner reads again as it would have.
    std::vector<Command> undo{{"ROLLBACK TO SAVEPOINT velmor_g", {}, false}, {"RELEASE SAVEPOINT velmor_g", {}, false}};
    try {
      std::vector<Sent> sent = ExchangeSend(undo);
      ExchangeCollect(undo, sent);
    } catch (const PgError&) {
      // The transaction is lost: the next statement finds it so.
    }
    return;
  }
  a.result = std::move(results[a.command]);
  if (!a.owner) ahead_.reset();
}

std::optional<Result> PgConnection::TakeAhead(const void* owner, bool& locked) {
  if (!ahead_ || ahead_->owner != owner) return std::nullopt;
  SettleAhead();
  std::unique_ptr<Ahead> a = std::move(ahead_);
  if (a->failed || !a->result) return std::nullopt;
  locked = a->generation == serverGen_ && serverTxn_;
  return std::move(a->result);
}

void PgConnection::DropAhead(const void* owner) noexcept {
  if (!ahead_ || ahead_->owner != owner) return;
  if (ahead_->settled) ahead_.reset();
  else ahead_->owner = nullptr;   // settled by the next exchange, its answer dropped
}

}  // namespace db::postgres
