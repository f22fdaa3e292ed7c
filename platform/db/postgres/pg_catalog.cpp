// The PostgreSQL engine's catalogs (pg_engine.h): finding a table by name
// as users write it, a table's description read from the server's catalogs
// (loaded on first use, again when no cursor holds it), cursors on tables in
// the order of their key or of an index chosen by its leading fields, and
// creating, listing, describing and dropping tables.
#include <cstdlib>
#include <cstring>

#include "platform/db/postgres/pg_engine.h"
#include "platform/db/table_ddl.h"
#include "platform/rtl/text.h"

namespace db::postgres {
namespace {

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

}  // namespace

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
    if (base == "money") {
      // As numeric(18, lc_monetary's digits): a value with more decimals is
      // refused, never rounded by the server behind the journal's back.
      c.scale = moneyDigits_;
      c.precision = 18;
    }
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
      throw EDatabaseError("Table " + found->name + " has no index whose leading fields are " + rtl::Join(indexFields, ";"));
  } else if (!t->primaryKey.empty()) {
    chosen = &t->indexes.front();
  }
  return std::make_unique<PgCursor>(shared_from_this(), t, found->name, false, chosen);
}

void PgConnection::CreateTable(const engine::TableDef& def) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError("Database " + Where() + " is open read-only (mode=ro)");
  if (def.name.empty() || def.fields.empty()) throw EDatabaseError("A table needs a name and at least one field");
  if (Find(def.name)) throw EDatabaseError("Table " + def.name + " already exists in " + Where());
  // Names are made in lower case, as the server folds unquoted names, so
  // that SQL written without quotes finds them. Indexes order NULLs first,
  // as the layer does.
  std::vector<Command> ddl;
  for (std::string& s : engine::CreateTableSql(
           def, {rtl::LowerCase(WithoutDbExtension(def.name)),
                 [](const std::string& s) { return Quote(rtl::LowerCase(s)); }, TypeOfKind, " NULLS FIRST"}))
    ddl.push_back({std::move(s), {}, false});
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
