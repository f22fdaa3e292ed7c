// The PostgreSQL store of the pass journal (see pg_journal.h).
#include "platform/db/postgres/pg_journal.h"

#include <cstdlib>

#include "platform/db/postgres/pg_engine.h"

namespace db::postgres {
namespace {

// The primary's timeline, from the name of its current WAL file.
constexpr const char* kTimeline = "('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint";

constexpr const char* kTables[] = {"_dbjournal_meta", "_dbjournal_passes", "_dbjournal_chunks", "_dbjournal_claims"};

std::string Text(const Result& r, int row, int col) {
  return std::string(PQgetvalue(r.get(), row, col), static_cast<size_t>(PQgetlength(r.get(), row, col)));
}
int64_t Int(const Result& r, int row, int col) {
  return PQgetisnull(r.get(), row, col) ? 0 : std::strtoll(PQgetvalue(r.get(), row, col), nullptr, 10);
}

// One statement on a claim or set-up session; the result, or null with the
// server's message in `error` (and its SQLSTATE in `state`).
Result On(PGconn* s, const std::string& sql, const std::vector<std::string>& params, std::string& state,
          std::string& error) {
  state.clear();
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // Without parameters the text may hold several statements.
  Result r(params.empty() ? PQexec(s, sql.c_str())
                          : PQexecParams(s, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                         nullptr, nullptr, 0));
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  const char* code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  state = code ? code : "";
  // The server's own sentence, without its "ERROR:" and the echo of our SQL.
  const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  error = primary ? primary : PQerrorMessage(s);
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  return nullptr;
}

struct SessionCloser {
  PGconn* s;
  ~SessionCloser() {
    if (s) PQfinish(s);
  }
};

}  // namespace

std::string ByteaHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FromByteaHex(const char* text, size_t size) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (size < 2 || text[0] != '\\' || text[1] != 'x' || size % 2 != 0)
    throw EDatabaseError("A chunk of the pass journal is not in bytea's hex form");
  std::string out;
  out.reserve((size - 2) / 2);
  for (size_t i = 2; i < size; i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) throw EDatabaseError("A chunk of the pass journal is not in bytea's hex form");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

PgJournal::PgJournal(PgConnection& conn) : conn_(conn) {}

PgJournal::~PgJournal() {
  for (auto& [pass, session] : claims_) PQfinish(session);
}

std::string PgJournal::What(const std::string& doing) const {
  return "Cannot " + doing + " the pass journal of " + conn_.UrlText();
}

bool PgJournal::Exists() {
  if (known_) return true;
  auto r = conn_.ReadOnPrimary({{"SELECT count(*) FROM pg_class c WHERE c.relkind = 'r' AND pg_table_is_visible(c.oid) "
                        "AND c.relname IN ('_dbjournal_meta', '_dbjournal_passes', '_dbjournal_chunks', "
                        "'_dbjournal_claims')",
                        {}}});
  const int64_t n = Int(r[0], 0, 0);
  if (n == 0) return false;
  if (n != static_cast<int64_t>(std::size(kTables)))
    throw EDatabaseError(What("read") + ": some of its tables are missing; remove what is left of it with "
                         "`" + engine::ForgetJournalCommand(conn_.UrlText()) + "`");
  known_ = true;
  return true;
}

int PgJournal::Version() {
  if (!Exists()) return 0;
  auto r = conn_.ReadOnPrimary({{"SELECT value FROM _dbjournal_meta WHERE key = 'version'", {}}});
  if (PQntuples(r[0].get()) != 1 || PQgetisnull(r[0].get(), 0, 0))
    throw EDatabaseError(What("read") + ": it has no version; remove it with `" +
                         engine::ForgetJournalCommand(conn_.UrlText()) + "`");
  return static_cast<int>(Int(r[0], 0, 0));
}

std::string PgJournal::WhyNoJournal() {
  // The journal's tables go into the first schema of the search path, as
  // Create makes them; a server since version 15 lets a new user create
  // nothing in the public schema.
  auto r = conn_.Read({{"SELECT current_user, current_schema(), "
                        "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)",
                        {}}});
  if (PQntuples(r[0].get()) != 1 || PQgetvalue(r[0].get(), 0, 2)[0] == 't') return "";
  const std::string user = PQgetvalue(r[0].get(), 0, 0);
  if (PQgetisnull(r[0].get(), 0, 1)) return "user " + user + " has no schema to create its tables in";
  return "user " + user + " may not create tables in schema " + PQgetvalue(r[0].get(), 0, 1);
}

void PgJournal::Create(int version) {
  if (Exists()) return;
  // Committed at once, in a session of its own, so that claim sessions see
  // the tables (pg_journal.h). IF NOT EXISTS: two programs may start the
  // first passes of a database at once.
  SessionCloser s{conn_.OpenSession()};
  std::string state, error;
  const std::string v = std::to_string(version);
  if (!On(s.s,
          "BEGIN; "
          "CREATE TABLE IF NOT EXISTS _dbjournal_meta (key text PRIMARY KEY, value bigint NOT NULL); "
          "CREATE TABLE IF NOT EXISTS _dbjournal_passes (id bigint PRIMARY KEY, tool text NOT NULL, "
          "target bigint NOT NULL, started text NOT NULL, finished text NOT NULL, state text NOT NULL, "
          "host text NOT NULL, pid bigint NOT NULL); "
          "CREATE TABLE IF NOT EXISTS _dbjournal_chunks (pass bigint NOT NULL, seq bigint NOT NULL, "
          "last_step bigint NOT NULL, count bigint NOT NULL, bytes bytea NOT NULL, PRIMARY KEY (pass, seq)); "
          "CREATE TABLE IF NOT EXISTS _dbjournal_claims (pass bigint PRIMARY KEY); "
          "INSERT INTO _dbjournal_meta VALUES ('version', " + v + ") ON CONFLICT (key) DO NOTHING; "
          "COMMIT",
          {}, state, error)) {
    if (state == "42501")   // insufficient privilege: the schema is not this user's to add tables to
      throw EDatabaseError(What("create") + ": " + error + ". The journal's tables (_dbjournal_meta, "
                           "_dbjournal_passes, _dbjournal_chunks, _dbjournal_claims) need a user who may create "
                           "tables in the schema: have its owner grant this user CREATE on it, or have them create "
                           "the tables (as README.md shows) and grant this user SELECT, INSERT, UPDATE and DELETE "
                           "on them; DBJOURNAL=off runs passes unjournaled");
    throw EDatabaseError(What("create") + ": " + error);
  }
  known_ = true;
}

std::vector<engine::JournalPass> PgJournal::Passes() {
  std::vector<engine::JournalPass> out;
  if (!Exists()) return out;
  auto r = conn_.ReadOnPrimary(
      {{"SELECT id, tool, target, started, finished, state, host, pid FROM _dbjournal_passes ORDER BY id", {}}});
  for (int i = 0; i < PQntuples(r[0].get()); ++i) {
    engine::JournalPass p;
    p.id = Int(r[0], i, 0);
    p.tool = Text(r[0], i, 1);
    p.target = Int(r[0], i, 2);
    p.started = Text(r[0], i, 3);
    p.finished = Text(r[0], i, 4);
    p.state = Text(r[0], i, 5);
    p.host = Text(r[0], i, 6);
    p.pid = Int(r[0], i, 7);
    out.push_back(std::move(p));
  }
  return out;
}

int64_t PgJournal::PutPass(const engine::JournalPass& p, int version) {
  Create(version);
  const std::vector<std::optional<std::string>> values{p.tool, std::to_string(p.target), p.started, p.finished,
                                                       p.state, p.host, std::to_string(p.pid)};
  try {
    conn_.Run({{"UPDATE _dbjournal_meta SET value = $1 WHERE key = 'version' AND value < $1",
                {std::to_string(version)}}},
              true);
    if (p.id) {
      std::vector<std::optional<std::string>> params{std::to_string(p.id)};
      params.insert(params.end(), values.begin(), values.end());
      conn_.Run({{"INSERT INTO _dbjournal_passes (id, tool, target, started, finished, state, host, pid) VALUES "
                  "($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET tool = EXCLUDED.tool, "
                  "target = EXCLUDED.target, started = EXCLUDED.started, finished = EXCLUDED.finished, "
                  "state = EXCLUDED.state, host = EXCLUDED.host, pid = EXCLUDED.pid",
                  params}},
                true);
      return p.id;
    }
    // A new pass takes the next id after the last (not a sequence, whose
    // values a rolled-back first commit would burn): ids stay 1, 2, 3 as the
    // user sees passes. Another program that starts a pass at the same time
    // takes the same id: the later INSERT waits for the earlier commit, then
    // fails on the key (never overwriting the other's pass), and takes the
    // next id.
    for (int attempt = 1;; ++attempt) {
      try {
        auto r = conn_.Run({{"INSERT INTO _dbjournal_passes (id, tool, target, started, finished, state, host, pid) "
                             "VALUES ((SELECT coalesce(max(id), 0) + 1 FROM _dbjournal_passes), $1, $2, $3, $4, $5, "
                             "$6, $7) RETURNING id",
                             values}},
                           true);
        const int64_t id = Int(r[0], 0, 0);
        conn_.Run({{std::string("INSERT INTO _dbjournal_meta SELECT 'system ' || $1, system_identifier FROM "
                                "pg_control_system() UNION ALL SELECT 'timeline ' || $1, ") +
                        kTimeline + " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                    {std::to_string(id)}}},
                  true);
        return id;
      } catch (const PgError& e) {
        if (e.SqlState() != "23505" || attempt == 5) throw;
      }
    }
  } catch (const EDatabaseError& e) {
    throw EDatabaseError(What("write") + ": " + e.what(), e.ErrorCode());
  }
}

void PgJournal::PutChunk(int64_t pass, const engine::JournalChunk& c) {
  if (!conn_.Group().InTransaction()) throw EDatabaseError(What("write") + ": no transaction is open");
  conn_.AddToCommit({"INSERT INTO _dbjournal_chunks (pass, seq, last_step, count, bytes) VALUES ($1, $2, $3, $4, "
                     "$5::bytea)",
                     {std::to_string(pass), std::to_string(c.seq), std::to_string(c.lastStep), std::to_string(c.count),
                      ByteaHex(c.bytes)}});
}

bool PgJournal::NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& c) {
  if (!Exists()) return false;
  auto r = conn_.ReadOnPrimary({{descending ? "SELECT seq, last_step, count, bytes FROM _dbjournal_chunks WHERE pass = $1 "
                                     "AND seq < $2 ORDER BY seq DESC LIMIT 1"
                                   : "SELECT seq, last_step, count, bytes FROM _dbjournal_chunks WHERE pass = $1 "
                                     "AND seq > $2 ORDER BY seq LIMIT 1",
                        {std::to_string(pass), std::to_string(seq)}}});
  if (PQntuples(r[0].get()) == 0) return false;
  c.seq = Int(r[0], 0, 0);
  c.lastStep = Int(r[0], 0, 1);
  c.count = Int(r[0], 0, 2);
  c.bytes = FromByteaHex(PQgetvalue(r[0].get(), 0, 3), static_cast<size_t>(PQgetlength(r[0].get(), 0, 3)));
  return true;
}

engine::JournalStore::Totals PgJournal::PassTotals(int64_t pass) {
  Totals t;
  if (!Exists()) return t;
  auto r = conn_.ReadOnPrimary({{"SELECT max(seq), sum(count), (SELECT last_step FROM _dbjournal_chunks WHERE pass = $1 "
                        "ORDER BY seq DESC LIMIT 1) FROM _dbjournal_chunks WHERE pass = $1",
                        {std::to_string(pass)}}});
  if (PQgetisnull(r[0].get(), 0, 0)) return t;
  t.lastSeq = Int(r[0], 0, 0);
  t.changes = Int(r[0], 0, 1);
  t.lastStep = Int(r[0], 0, 2);
  return t;
}

void PgJournal::DeletePasses(const std::vector<int64_t>& ids) {
  if (ids.empty() || !Exists()) return;
  std::string list = "{";
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  list += "}";
  // A claim row held by a session (this process's own, forgetting a pass it
  // claimed) stays: it names no pass, and waiting on it would never end.
  conn_.Run({{"DELETE FROM _dbjournal_passes WHERE id = ANY($1::bigint[])", {list}},
             {"DELETE FROM _dbjournal_meta WHERE key IN (SELECT w || ' ' || p FROM unnest($1::bigint[]) AS p, "
              "unnest(ARRAY['system', 'timeline']) AS w)",
              {list}},
             {"DELETE FROM _dbjournal_chunks WHERE pass = ANY($1::bigint[])", {list}},
             {"DELETE FROM _dbjournal_claims WHERE pass IN (SELECT pass FROM _dbjournal_claims WHERE pass = "
              "ANY($1::bigint[]) FOR UPDATE SKIP LOCKED)",
              {list}}},
            true);
}

void PgJournal::Drop() {
  // A pass that another program is running holds its claim row: rather than
  // wait for it without end, fail after a while and say so.
  try {
    conn_.Run({{"SET LOCAL lock_timeout = '5s'", {}, false},
               {"DROP TABLE IF EXISTS _dbjournal_meta, _dbjournal_passes, _dbjournal_chunks, _dbjournal_claims", {},
                false}},
              true);
  } catch (const PgError& e) {
    if (e.SqlState() == "55P03")
      throw EDatabaseError(What("remove") + ": a pass is being run by another program now; wait for it to end");
    throw EDatabaseError(What("remove") + ": " + e.what(), e.ErrorCode());
  }
  known_ = false;
}

bool PgJournal::Claim(int64_t pass) {
  if (conn_.ReadOnly())
    throw EDatabaseError("Database " + conn_.UrlText() + " is open read-only: its passes cannot be run");
  if (claims_.count(pass)) return false;   // one claim per pass, as a lock is
  Create(1);   // a claim needs its table (the version mark is PutPass's)
  SessionCloser s{conn_.OpenSession()};
  const std::string id = std::to_string(pass);
  std::string state, error;
  // The claim is this session's open transaction, idle for the whole pass:
  // a server set to end idle transactions would end the claim under a
  // running pass and let a second program complete it too. A client machine
  // that vanishes (no FIN, no RST) would keep its claim for the system's
  // default of two hours: the server probes this session after a minute of
  // silence instead (ignored on a Unix socket). The settings are the
  // transaction's own (SET LOCAL): under a pooler in transaction mode a
  // session setting would stay behind in a server session that other clients
  // get next.
  if (!On(s.s, "INSERT INTO _dbjournal_claims VALUES ($1::bigint) ON CONFLICT (pass) DO NOTHING", {id}, state, error) ||
      !On(s.s,
          "BEGIN; SET LOCAL idle_in_transaction_session_timeout = 0; SET LOCAL tcp_keepalives_idle = 60; "
          "SET LOCAL tcp_keepalives_interval = 10; SET LOCAL tcp_keepalives_count = 6",
          {}, state, error))
    throw EDatabaseError(What("claim a pass in") + ": " + error);
  if (!On(s.s, "SELECT pass FROM _dbjournal_claims WHERE pass = $1::bigint FOR UPDATE NOWAIT", {id}, state, error)) {
    if (state == "55P03") return false;   // held by another session
    throw EDatabaseError(What("claim a pass in") + ": " + error);
  }
  claims_[pass] = s.s;
  s.s = nullptr;
  return true;
}

std::string PgJournal::ResumeNote(const engine::JournalPass& pass) {
  if (conn_.ReadOnly() || conn_.OnStandby() || !Exists()) return "";
  const std::string id = std::to_string(pass.id);
  auto r = conn_.ReadOnPrimary(
      {{std::string("SELECT (SELECT value FROM _dbjournal_meta WHERE key = 'system ' || $1), (SELECT value FROM "
                    "_dbjournal_meta WHERE key = 'timeline ' || $1), (SELECT system_identifier FROM "
                    "pg_control_system()), ") +
            kTimeline,
        {id}}});
  if (PQgetisnull(r[0].get(), 0, 0) || PQgetisnull(r[0].get(), 0, 1)) return "";   // recorded by an older version
  const std::string system = Text(r[0], 0, 0), timeline = Text(r[0], 0, 1);
  const std::string nowSystem = Text(r[0], 0, 2), nowTimeline = Text(r[0], 0, 3);
  if (system != nowSystem)
    return "pass " + id + " began on another server cluster (system identifier " + system + ", now " + nowSystem +
           "): the database was restored or replaced since, and what the pass committed there after the copy was "
           "taken is not here; an earlier run may have reported the pass finished. This run completes it from what "
           "the tables and the journal hold now";
  if (timeline != nowTimeline)
    return "the server failed over since pass " + id + " began (timeline " + timeline + ", now " + nowTimeline +
           "): what the old primary committed after its standby's last replay is gone, so an earlier run may have "
           "reported the pass finished. The journal and the tables agree; this run completes the pass from what "
           "they hold now";
  return "";
}

void PgJournal::Release(int64_t pass) noexcept {
  auto it = claims_.find(pass);
  if (it == claims_.end()) return;
  PQfinish(it->second);   // ends its transaction, and so the row lock
  claims_.erase(it);
}

}  // namespace db::postgres
