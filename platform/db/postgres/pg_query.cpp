// The PostgreSQL engine's queries (pg_engine.h): a SELECT with its table
// names found as users write them, its ties ordered by key
// (query_order.h), copied under a READ ONLY transaction into a temporary
// table with a sequence column, on which a cursor pages as on a table; or,
// where no temporary table can serve (a standby, a pooler in transaction
// mode), paged as it stands, numbered in its own order.
#include <cstdlib>

#include "platform/db/postgres/pg_engine.h"
#include "platform/db/query_order.h"
#include "platform/rtl/text.h"

namespace db::postgres {

std::unique_ptr<engine::Cursor> PgConnection::OpenQuery(const std::string& sql) {
  CheckOpen();
  if (snapshot_)
    throw EDatabaseError("A query cannot be opened on " + Where() + " while it is read as one snapshot");
  // The tables' descriptions are held while the query opens: read once.
  std::vector<std::shared_ptr<TableMeta>> named;
  const std::string mapped = MapQueryNames(sql, [&](const std::string& name) -> std::optional<StoredTable> {
    auto found = Find(name);
    if (!found) return std::nullopt;
    named.push_back(Table(*found));
    StoredTable stored{Quote(found->schema) + "." + Quote(found->name), found->name, {}};
    for (const auto& c : named.back()->columns) stored.columns.push_back(c.name);
    return stored;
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
  const std::string ordered = engine::OrderTiesByKey(mapped, engine::SqlDialect::kPostgres, [&](const std::string& table) {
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
  if (standby_ || sharedSessions_) return OpenStreamedQuery(mapped, ordered, sql);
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

std::unique_ptr<engine::Cursor> PgConnection::OpenStreamedQuery(const std::string& mapped, const std::string& ordered,
                                                                const std::string& sql) {
  // The result's columns, from a run that returns no rows: one round trip
  // with an unnamed statement, which no server session keeps. The ordered
  // text first; should the server refuse it, the statement as written.
  std::string text;
  Result shape;
  for (const std::string* candidate : {&ordered, &mapped}) {
    try {
      shape = std::move(Read({{"SELECT * FROM (" + *candidate + ") AS s LIMIT 0", {}, false}})[0]);
      text = *candidate;
      break;
    } catch (const PgError& e) {
      if (candidate == &mapped || ordered == mapped) throw EDatabaseError("Cannot run the query: " + std::string(e.what()),
                                                                          e.ErrorCode());
    }
  }
  const int n = PQnfields(shape.get());
  if (n == 0) throw EDatabaseError("A query must be a SELECT statement, which this is not: " + sql);
  std::vector<Command> types;
  for (int i = 0; i < n; ++i)
    types.push_back({"SELECT bt.typname, CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE $2::int END, "
                     "format_type(bt.oid, NULL), format_type(t.oid, $2::int) FROM pg_type t JOIN pg_type bt ON bt.oid = "
                     "CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END WHERE t.oid = $1::oid",
                     {std::to_string(PQftype(shape.get(), i)), std::to_string(PQfmod(shape.get(), i))}, true});
  auto typeRows = Read(std::move(types));
  auto t = std::make_shared<TableMeta>();
  t->name = "query";
  t->isView = true;   // no ctid: rows are named by their number
  std::string aliases;
  for (int i = 0; i < n; ++i) {
    PGresult* tr = typeRows[static_cast<size_t>(i)].get();
    ColumnMeta c;
    c.name = PQfname(shape.get(), i);
    c.ident = "c" + std::to_string(i);
    std::string base = PQntuples(tr) == 1 ? PQgetvalue(tr, 0, 0) : "text";
    if (base == "unknown") base = "text";
    c.kind = KindOfType(base, PQntuples(tr) == 1 ? std::atoi(PQgetvalue(tr, 0, 1)) : -1, &c.size, &c.precision,
                        &c.scale);
    c.castType = PQntuples(tr) == 1 && base != "text" ? PQgetvalue(tr, 0, 2) : "text";
    c.typeName = PQntuples(tr) == 1 && base != "text" ? PQgetvalue(tr, 0, 3) : "text";
    c.fixedChar = base == "bpchar";
    c.isFloat4 = base == "float4";
    c.selectExpr = base == "money" ? c.ident + "::numeric" : c.ident;
    aliases += c.ident + ", ";
    t->columns.push_back(std::move(c));
  }
  ColumnMeta seq;
  seq.name = "seq";
  seq.ident = "seq";
  seq.kind = KindOfType("int8", -1, &seq.size, &seq.precision, &seq.scale);
  seq.castType = seq.typeName = "bigint";
  seq.notNull = true;
  seq.selectExpr = "seq";
  t->columns.push_back(std::move(seq));
  t->primaryKey = {n};
  t->indexes.push_back({"seq", true, true, {n}, {false}, {false}});
  t->indexedForLocate.assign(static_cast<size_t>(n) + 1, 0);
  // Numbered in the statement's own order (its ties by key, above), so that
  // the numbers are the same at every run of it: each page reads the rows
  // after the last one's number. A statement without ORDER BY has no order
  // that two runs must agree on; the server's plan gives one.
  t->from = "(SELECT s.*, row_number() OVER () AS seq FROM (" + text + ") AS s (" +
            aliases.substr(0, aliases.size() - 2) + ")) AS velmor_r";
  return std::make_unique<PgCursor>(shared_from_this(), t, "query", true, &t->indexes.front());
}

}  // namespace db::postgres
