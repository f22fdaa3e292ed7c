// Queries over an engine's cursors through SQLite's virtual-table interface
// (see virtual_query.h). Three parts: the module that serves a table to SQLite
// (EngineTable, EngineScan and the xBestIndex/xFilter callbacks), preparing
// the user's statement while declaring the tables it names, and the cursor
// on the copied result (SnapshotCursor).
//
// A failure inside a callback cannot cross SQLite's C frames as an
// exception: it is kept (ModuleState::error) and the callback returns
// SQLITE_ERROR; once SQLite hands the failure back, the kept exception is
// raised as the engine raised it.
#include "platform/db/sqlite/virtual_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/db/errors.h"
#include "platform/db/query_order.h"
#include "platform/db/sqlite/schema.h"
#include "platform/db/sqlite/sql_names.h"
#include "platform/db/sqlite/statement.h"
#include "platform/rtl/text.h"

namespace db::sqlite {
namespace {

using engine::Connection;
using engine::Cursor;
using engine::FieldDef;
using engine::IndexDef;
using engine::TableDef;

constexpr const char* kModuleName = "velmor_engine_table";
constexpr int kPageRows = 256;

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

bool EndsWithDb(const std::string& s) { return s.size() > 3 && rtl::SameText(s.substr(s.size() - 3), ".db"); }
std::string WithoutDb(const std::string& s) { return EndsWithDb(s) ? s.substr(0, s.size() - 3) : s; }

// ---------------------------------------------------------------------------
// The module

struct EngineTable;

// What the module's callbacks share while one query is prepared and run.
struct ModuleState {
  Connection* connection = nullptr;
  std::string next;                  // the stored name of the table being declared
  std::vector<EngineTable*> live;    // every declared table, to release its cursors
  std::exception_ptr error;          // the first failure of an engine call

  // Keeps the failure being handled (called in a catch block), hands its
  // message to SQLite through `slot` (a vtab's zErrMsg or xCreate's error
  // text) and returns the code for SQLite.
  int Keep(char** slot) {
    std::string message = "engine failure";
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    if (!error) error = std::current_exception();
    sqlite3_free(*slot);
    *slot = sqlite3_mprintf("%s", message.c_str());
    return SQLITE_ERROR;
  }
  int Keep(sqlite3_vtab* vtab) { return Keep(&vtab->zErrMsg); }
};

// An order the engine can visit a table in: its primary key or a secondary
// index, by the fields' column numbers.
struct Order {
  std::vector<std::string> fields;   // for OpenTable (empty: the primary key)
  std::vector<int> columns;
  bool unique = false;
};

struct EngineTable : sqlite3_vtab {
  ModuleState* state = nullptr;
  std::string name;   // as the engine spells it
  std::vector<FieldDef> fields;
  std::vector<Order> orders;   // the primary key first; none for a table without one
  int64_t rows = -1;           // the table's count, read when first planned
  // Cursors not in use, by order (-1: physical order of a table without key):
  // a join scans the inner table once per outer row, and an engine's open can
  // cost more than a scan.
  std::map<int, std::vector<std::unique_ptr<Cursor>>> idle;

  std::unique_ptr<Cursor> Take(int order) {
    auto& pool = idle[order];
    if (!pool.empty()) {
      auto c = std::move(pool.back());
      pool.pop_back();
      return c;
    }
    return state->connection->OpenTable(name, order >= 0 ? orders[static_cast<size_t>(order)].fields
                                                         : std::vector<std::string>{},
                                        false);
  }
  void Give(int order, std::unique_ptr<Cursor> c) {
    if (c) idle[order].push_back(std::move(c));
  }
  int64_t Rows() {
    if (rows < 0) {
      auto c = Take(orders.empty() ? -1 : 0);
      rows = c->Count();
      Give(orders.empty() ? -1 : 0, std::move(c));
    }
    return rows;
  }
};

struct EngineScan : sqlite3_vtab_cursor {
  std::unique_ptr<Cursor> cursor;
  int order = -2;
  bool eof = true;
  int64_t ordinal = 0;   // the row's place in a physical-order scan: the rowid
};

EngineTable* TableOf(sqlite3_vtab* v) { return static_cast<EngineTable*>(v); }
EngineScan* ScanOf(sqlite3_vtab_cursor* c) { return static_cast<EngineScan*>(c); }

// Kinds whose values the planner may hand to SetRange: the engine compares
// them as SQLite does.
bool Seekable(TFieldType kind) {
  switch (FamilyOf(kind)) {
    case TypeFamily::Whole:
    case TypeFamily::Floating:
    case TypeFamily::Text:
    case TypeFamily::Temporal:
    case TypeFamily::Logical: return true;
    default: return false;
  }
}
// Kinds whose key order is SQLite's order too (numbers, and dates as their
// ISO text sorts).
bool OrderedAsSqlite(TFieldType kind) {
  const TypeFamily f = FamilyOf(kind);
  return f == TypeFamily::Whole || f == TypeFamily::Floating || f == TypeFamily::Logical ||
         kind == TFieldType::ftDate;
}

int Connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char** err) {
  auto* state = static_cast<ModuleState*>(aux);
  auto table = std::make_unique<EngineTable>();
  std::memset(static_cast<sqlite3_vtab*>(table.get()), 0, sizeof(sqlite3_vtab));
  table->state = state;
  table->name = state->next;
  try {
    const TableDef def = state->connection->DescribeTable(table->name);
    table->fields = def.fields;
    auto column = [&](const std::string& f) {
      for (size_t i = 0; i < def.fields.size(); ++i)
        if (rtl::SameText(def.fields[i].name, f)) return static_cast<int>(i);
      return -1;
    };
    std::string ddl = "CREATE TABLE x(";
    for (size_t i = 0; i < def.fields.size(); ++i)
      ddl += (i ? ", " : "") + Quote(def.fields[i].name) + " " +
             DeclTypeOfKind(def.fields[i].type, def.fields[i].size);
    if (!def.primaryKey.empty()) {
      // Keyed: rows are told apart by their key, never by a made-up rowid
      // (SQLite uses it to merge the rows of an OR served by several scans).
      Order pk{{}, {}, true};
      ddl += ", PRIMARY KEY (";
      for (size_t i = 0; i < def.primaryKey.size(); ++i) {
        ddl += (i ? ", " : "") + Quote(def.primaryKey[i]);
        pk.columns.push_back(column(def.primaryKey[i]));
      }
      ddl += ")) WITHOUT ROWID";
      table->orders.push_back(std::move(pk));
      for (const IndexDef& ix : def.indexes) {
        Order o{ix.fields, {}, ix.unique};
        for (const auto& f : ix.fields) o.columns.push_back(column(f));
        if (!o.columns.empty() && std::find(o.columns.begin(), o.columns.end(), -1) == o.columns.end())
          table->orders.push_back(std::move(o));
      }
      for (const int c : table->orders.front().columns)
        if (c < 0) throw EDatabaseError("Table " + table->name + ": a key field is not one of its fields");
    } else {
      ddl += ")";
    }
    const int rc = sqlite3_declare_vtab(db, ddl.c_str());
    if (rc != SQLITE_OK)
      throw EDatabaseError("Table " + table->name + " cannot be queried: " + sqlite3_errmsg(db), rc);
  } catch (...) {
    *err = nullptr;
    return state->Keep(err);
  }
  state->live.push_back(table.get());
  *out = table.release();
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* v) {
  EngineTable* t = TableOf(v);
  auto& live = t->state->live;
  live.erase(std::remove(live.begin(), live.end(), t), live.end());
  sqlite3_free(v->zErrMsg);
  delete t;
  return SQLITE_OK;
}

// The planner asks how the table can serve a set of constraints and an
// ORDER BY: each order (key, index) is scored by the equalities it serves on
// its leading fields and by whether it gives the asked order; the best wins.
int BestIndex(sqlite3_vtab* v, sqlite3_index_info* info) {
  EngineTable* t = TableOf(v);
  try {
    const double rows = static_cast<double>(std::max<int64_t>(t->Rows(), 1));
    struct Plan {
      int order = -1;
      std::vector<int> constraints;   // served, by leading field
      std::string ops;                // 'e' for =, 'i' for IS
      bool ordered = false;
    } best;
    best.order = t->orders.empty() ? -1 : 0;
    bool bestOrdered = false;
    for (int o = 0; o < static_cast<int>(t->orders.size()); ++o) {
      const Order& order = t->orders[static_cast<size_t>(o)];
      Plan p;
      p.order = o;
      for (const int column : order.columns) {
        const TFieldType kind = t->fields[static_cast<size_t>(column)].type;
        if (!Seekable(kind)) break;
        int found = -1;
        for (int k = 0; k < info->nConstraint; ++k) {
          const auto& c = info->aConstraint[k];
          if (!c.usable || c.iColumn != column) continue;
          if (c.op != SQLITE_INDEX_CONSTRAINT_EQ && c.op != SQLITE_INDEX_CONSTRAINT_IS) continue;
          // A text compared under another collation may match rows the
          // engine's equality does not.
          if (FamilyOf(kind) == TypeFamily::Text && !rtl::SameText(sqlite3_vtab_collation(info, k), "BINARY"))
            continue;
          if (found < 0 || c.op == SQLITE_INDEX_CONSTRAINT_EQ) found = k;
        }
        if (found < 0) break;
        p.constraints.push_back(found);
        p.ops += info->aConstraint[found].op == SQLITE_INDEX_CONSTRAINT_EQ ? 'e' : 'i';
      }
      // The order asked for: leading fields after the equalities, ascending,
      // of kinds SQLite orders as the engine does. Fields fixed by an
      // equality may appear anywhere in it.
      if (info->nOrderBy > 0) {
        size_t next = p.constraints.size();
        bool ok = true;
        for (int k = 0; k < info->nOrderBy && ok; ++k) {
          const auto& term = info->aOrderBy[k];
          const auto fixed = std::find(order.columns.begin(), order.columns.begin() + static_cast<ptrdiff_t>(p.constraints.size()),
                                       term.iColumn);
          if (fixed != order.columns.begin() + static_cast<ptrdiff_t>(p.constraints.size())) continue;
          ok = !term.desc && next < order.columns.size() && order.columns[next] == term.iColumn &&
               OrderedAsSqlite(t->fields[static_cast<size_t>(term.iColumn)].type);
          ++next;
        }
        p.ordered = ok;
      }
      const bool better = p.constraints.size() > best.constraints.size() ||
                          (p.constraints.size() == best.constraints.size() && p.ordered && !bestOrdered);
      if (o == 0 || better) {
        bestOrdered = p.ordered;
        best = std::move(p);
      }
    }

    const size_t n = best.constraints.size();
    double estimate = rows, cost = rows;
    if (n > 0) {
      const Order& order = t->orders[static_cast<size_t>(best.order)];
      if (n == order.columns.size() && order.unique) {
        estimate = 1;
        info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
      } else {
        estimate = std::max(1.0, rows / std::pow(10.0, static_cast<double>(n)));
      }
      cost = std::log2(rows) + estimate * (best.order > 0 ? 2.0 : 1.0);
    } else if (best.order > 0) {
      cost = rows * 2.0;   // a whole walk in an index's order
    }
    for (size_t j = 0; j < n; ++j) {
      info->aConstraintUsage[best.constraints[j]].argvIndex = static_cast<int>(j) + 1;
      info->aConstraintUsage[best.constraints[j]].omit = 0;   // SQLite checks again: see Filter
    }
    info->idxNum = best.order;
    if (!best.ops.empty()) {
      info->idxStr = sqlite3_mprintf("%s", best.ops.c_str());
      info->needToFreeIdxStr = 1;
    }
    info->orderByConsumed = bestOrdered ? 1 : 0;
    info->estimatedRows = static_cast<sqlite3_int64>(estimate);
    info->estimatedCost = cost;
    return SQLITE_OK;
  } catch (...) {
    return t->state->Keep(v);
  }
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* scan = new EngineScan();
  std::memset(static_cast<sqlite3_vtab_cursor*>(scan), 0, sizeof(sqlite3_vtab_cursor));
  *out = scan;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* c) {
  EngineScan* s = ScanOf(c);
  TableOf(c->pVtab)->Give(s->order, std::move(s->cursor));
  delete s;
  return SQLITE_OK;
}

// A constraint's value as the field's kind holds it, for SetRange.
enum class Fit { Exact, NoRow, Unknown };
Fit ValueFor(sqlite3_value* v, TFieldType kind, char op, Value& out) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) {
    out = std::monostate{};
    return op == 'i' ? Fit::Exact : Fit::NoRow;   // "= NULL" is never true
  }
  switch (FamilyOf(kind)) {
    case TypeFamily::Whole:
    case TypeFamily::Logical:
      if (type == SQLITE_INTEGER) {
        out = static_cast<int64_t>(sqlite3_value_int64(v));
        return Fit::Exact;
      }
      if (type == SQLITE_FLOAT) {
        const double d = sqlite3_value_double(v);
        if (d == std::trunc(d) && std::fabs(d) < 9.0e15) {
          out = static_cast<int64_t>(d);
          return Fit::Exact;
        }
      }
      return Fit::Unknown;   // a text, or a fraction: let SQLite compare
    case TypeFamily::Floating:
      if (type == SQLITE_INTEGER) {
        const sqlite3_int64 i = sqlite3_value_int64(v);
        if (i > -(int64_t{1} << 53) && i < (int64_t{1} << 53)) {
          out = static_cast<double>(i);
          return Fit::Exact;
        }
      } else if (type == SQLITE_FLOAT) {
        out = sqlite3_value_double(v);
        return Fit::Exact;
      }
      return Fit::Unknown;
    case TypeFamily::Text:
    case TypeFamily::Temporal:
      if (type == SQLITE_TEXT) {
        out = std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                          static_cast<size_t>(sqlite3_value_bytes(v)));
        return Fit::Exact;
      }
      if (type == SQLITE_INTEGER && FamilyOf(kind) == TypeFamily::Text) {   // text affinity: '42'
        out = std::to_string(sqlite3_value_int64(v));
        return Fit::Exact;
      }
      return Fit::Unknown;
    default:
      return Fit::Unknown;
  }
}

// Every constraint served here is also checked by SQLite (omit = 0), so a
// value that does not convert exactly only ends the range early: the scan
// then covers more rows than needed, never fewer.
int Filter(sqlite3_vtab_cursor* c, int idxNum, const char* idxStr, int argc, sqlite3_value** argv) {
  EngineScan* s = ScanOf(c);
  EngineTable* t = TableOf(c->pVtab);
  try {
    if (s->order != idxNum) {
      t->Give(s->order, std::move(s->cursor));
      s->cursor = t->Take(idxNum);
      s->order = idxNum;
    }
    std::vector<Value> leading;
    s->eof = false;
    for (int j = 0; j < argc; ++j) {
      const Order& order = t->orders[static_cast<size_t>(idxNum)];
      const TFieldType kind = t->fields[static_cast<size_t>(order.columns[static_cast<size_t>(j)])].type;
      Value value;
      const Fit fit = ValueFor(argv[j], kind, idxStr ? idxStr[j] : 'e', value);
      if (fit == Fit::NoRow) s->eof = true;
      if (fit != Fit::Exact) break;
      leading.push_back(std::move(value));
    }
    if (s->eof) return SQLITE_OK;
    s->cursor->SetRange(leading);
    s->eof = !s->cursor->First();
    s->ordinal = 1;
    return SQLITE_OK;
  } catch (...) {
    s->eof = true;
    return t->state->Keep(c->pVtab);
  }
}

int Next(sqlite3_vtab_cursor* c) {
  EngineScan* s = ScanOf(c);
  try {
    s->eof = !s->cursor->Next();
    ++s->ordinal;
    return SQLITE_OK;
  } catch (...) {
    s->eof = true;
    return TableOf(c->pVtab)->state->Keep(c->pVtab);
  }
}

int Eof(sqlite3_vtab_cursor* c) { return ScanOf(c)->eof ? 1 : 0; }

int Column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
  EngineScan* s = ScanOf(c);
  try {
    const Value& v = s->cursor->Get(i);
    switch (KindOf(v)) {
      case ValueKind::kNull: sqlite3_result_null(ctx); break;
      case ValueKind::kInteger: sqlite3_result_int64(ctx, std::get<int64_t>(v)); break;
      case ValueKind::kFloat:
        // SQLite makes a NaN NULL, which would show a number field that
        // holds no number as holding nothing: it is shown as the text NaN,
        // which reads as no number, as it does in the table.
        if (std::isnan(std::get<double>(v))) [[unlikely]]
          sqlite3_result_text(ctx, "NaN", 3, SQLITE_STATIC);
        else
          sqlite3_result_double(ctx, std::get<double>(v));
        break;
      case ValueKind::kText: {
        const std::string& text = std::get<std::string>(v);
        if (TableOf(c->pVtab)->fields[static_cast<size_t>(i)].type == TFieldType::ftBlob)
          sqlite3_result_blob64(ctx, text.data(), text.size(), SQLITE_TRANSIENT);
        else
          sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case ValueKind::kCurrency: sqlite3_result_double(ctx, std::get<rtl::Currency>(v).ToDouble()); break;
    }
    return SQLITE_OK;
  } catch (...) {
    return TableOf(c->pVtab)->state->Keep(c->pVtab);
  }
}

int Rowid(sqlite3_vtab_cursor* c, sqlite3_int64* rowid) {
  *rowid = ScanOf(c)->ordinal;
  return SQLITE_OK;
}

sqlite3_module MakeModule() {
  sqlite3_module m;
  std::memset(&m, 0, sizeof m);
  m.iVersion = 1;
  m.xCreate = Connect;
  m.xConnect = Connect;
  m.xBestIndex = BestIndex;
  m.xDisconnect = Disconnect;
  m.xDestroy = Disconnect;
  m.xOpen = Open;
  m.xClose = Close;
  m.xFilter = Filter;
  m.xNext = Next;
  m.xEof = Eof;
  m.xColumn = Column;
  m.xRowid = Rowid;
  return m;
}
const sqlite3_module kModule = MakeModule();

// ---------------------------------------------------------------------------
// Preparing the user's statement

// Names after FROM and JOIN may carry the file extension (see sql_names.h):
// such a name of a table that exists is replaced by the table's name without
// it, quoted.
std::string RewriteExtensions(const std::string& sql, const std::function<std::optional<std::string>(const std::string&)>& find) {
  return ReplaceDbTableNames(sql, [&find](const std::string& written) -> std::optional<std::string> {
    if (auto found = find(written)) return Quote(WithoutDb(*found));
    return std::nullopt;
  });
}

// Only reading is allowed while the user's statement is prepared.
int ReadOnlyAuthorizer(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    default: return SQLITE_DENY;
  }
}

[[noreturn]] void NotASelect(const std::string& sql) {
  throw EDatabaseError("A query must be a SELECT statement, which this is not: " + sql);
}

void Exec(sqlite3* db, const std::string& sql, const std::string& what) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string message = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  if (rc != SQLITE_OK) throw EDatabaseError(what + ": " + message, rc);
}

// ---------------------------------------------------------------------------
// The result

class SnapshotCursor : public Cursor {
 public:
  SnapshotCursor(Connection& owner, DbHandle db, std::vector<FieldDef> fields, int64_t rows)
      : owner_(owner), db_(std::move(db)), fields_(std::move(fields)), rows_(rows), indexed_(fields_.size(), 0) {
    std::string cols;
    for (size_t i = 0; i < fields_.size(); ++i) cols += (i ? ", c" : "c") + std::to_string(i);
    page_ = Prepare(db_.get(), "SELECT seq, " + cols + " FROM result WHERE seq >= ?1 ORDER BY seq LIMIT ?2",
                            "Cannot read the query's result");
  }
  ~SnapshotCursor() override {
    page_.reset();
    seeks_.clear();
  }

  Connection& Owner() const override { return owner_; }
  const std::string& Name() const override { return name_; }
  const std::vector<FieldDef>& Fields() const override { return fields_; }
  const std::vector<int>& OrderFields() const override { return none_; }
  const std::vector<int>& KeyFields() const override { return none_; }
  bool ReadOnly() const override { return true; }

  void SetRange(const std::vector<Value>& leading, bool none) override {
    if (!leading.empty())
      throw EDatabaseError("The query's result has no key to restrict: " + std::to_string(leading.size()) +
                           " range values given");
    empty_ = none;
    pos_ = 0;
  }
  bool First() override { return MoveTo(1) || (pos_ = 0, false); }
  bool Last() override { return MoveTo(Rows()) || (pos_ = 0, false); }
  bool Next() override { return pos_ > 0 && MoveTo(pos_ + 1); }
  bool Prior() override { return pos_ > 0 && MoveTo(pos_ - 1); }
  bool HasRow() const override { return pos_ > 0; }
  int64_t RecNo() override { return pos_; }
  int64_t Count() override { return Rows(); }
  bool FindKey(const std::vector<Value>& leading) override {
    if (!leading.empty())
      throw EDatabaseError("The query's result has no key to seek: " + std::to_string(leading.size()) +
                           " key values given");
    return false;
  }
  bool Locate(int field, const Value& value) override {
    if (field < 0 || field >= static_cast<int>(fields_.size())) throw EDatabaseError("Locate: no such field");
    if (empty_) return false;
    const std::string column = "c" + std::to_string(field);
    if (!indexed_[static_cast<size_t>(field)]) {
      // An index makes every later Locate on the field a seek, not a scan.
      Exec(db_.get(), "CREATE INDEX result_i" + std::to_string(field) + " ON result (" + column + ", seq)",
           "Cannot index the query's result");
      indexed_[static_cast<size_t>(field)] = 1;
    }
    const bool null = IsNullValue(value);
    auto& s = seeks_[field * 2 + (null ? 1 : 0)];
    if (!s)
      s = Prepare(db_.get(),
                          "SELECT min(seq) FROM result WHERE " + column + (null ? " IS NULL" : " = ?1"),
                          "Cannot search the query's result");
    ResetGuard guard(s.get());
    if (!null) Bind(s.get(), 1, value);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) Fail(db_.get(), rc, "Cannot search the query's result");
    if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return false;
    return MoveTo(sqlite3_column_int64(s.get(), 0));
  }

  const Value& Get(int field) const override {
    if (pos_ <= 0) return null_;
    return rowsData_[static_cast<size_t>(pos_ - start_) * fields_.size() + static_cast<size_t>(field)];
  }
  std::string DescribeKey() const override { return pos_ > 0 ? "record " + std::to_string(pos_) : "(no record)"; }

  void Lock() override { ReadOnlyError(); }
  void Unlock() override {}
  void Update(const std::vector<int>&, const Value*) override { ReadOnlyError(); }
  void Insert(const std::vector<int>&, const Value*) override { ReadOnlyError(); }
  void Delete() override { ReadOnlyError(); }

 private:
  [[noreturn]] static void ReadOnlyError() {
    throw EDatabaseError("Cannot modify a read-only dataset (a query's result)");
  }
  int64_t Rows() const { return empty_ ? 0 : rows_; }

  // Makes row `seq` current, reading the page around it when it is not in
  // the one held; false (and no move) when there is no such row.
  bool MoveTo(int64_t seq) {
    if (seq < 1 || seq > Rows()) return false;
    if (seq < start_ || seq >= start_ + held_) {
      // Walking backwards reads the page that ends at the row.
      const int64_t from = seq < start_ ? std::max<int64_t>(1, seq - kPageRows + 1) : seq;
      ResetGuard guard(page_.get());
      sqlite3_bind_int64(page_.get(), 1, from);
      sqlite3_bind_int(page_.get(), 2, kPageRows);
      const size_t width = fields_.size();
      rowsData_.resize(static_cast<size_t>(kPageRows) * width);
      int64_t n = 0;
      int rc;
      while ((rc = sqlite3_step(page_.get())) == SQLITE_ROW) {
        for (size_t c = 0; c < width; ++c)
          ReadColumn(page_.get(), static_cast<int>(c) + 1, rowsData_[static_cast<size_t>(n) * width + c]);
        ++n;
      }
      if (rc != SQLITE_DONE) Fail(db_.get(), rc, "Cannot read the query's result");
      start_ = from;
      held_ = n;
      if (seq >= start_ + held_) return false;
    }
    pos_ = seq;
    return true;
  }

  Connection& owner_;
  DbHandle db_;
  std::vector<FieldDef> fields_;
  int64_t rows_;
  std::vector<char> indexed_;
  Stmt page_;
  std::map<int, Stmt> seeks_;
  std::vector<Value> rowsData_;
  int64_t start_ = 1, held_ = 0, pos_ = 0;
  bool empty_ = false;
  const std::string name_ = "query";
  const std::vector<int> none_;
  const Value null_;
};

std::unique_ptr<Cursor> OpenVirtualQuery(Connection& connection, const std::string& sql) {
  // "": a private database in a temporary file, removed when it closes.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2("", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK)
    throw EDatabaseError(std::string("Cannot set up the query: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)), rc);
  auto* state = new ModuleState;
  state->connection = &connection;
  // SQLite owns the state from here on, and frees it even when this fails.
  rc = sqlite3_create_module_v2(db.get(), kModuleName, &kModule, state,
                                [](void* p) { delete static_cast<ModuleState*>(p); });
  if (rc != SQLITE_OK) throw EDatabaseError(std::string("Cannot set up the query: ") + sqlite3_errmsg(db.get()), rc);
  auto rethrown = [&] {
    if (state->error) {
      auto e = state->error;
      state->error = nullptr;
      std::rethrow_exception(e);
    }
  };

  std::optional<std::vector<std::string>> names;
  auto find = [&](const std::string& written) -> std::optional<std::string> {
    if (!names) names = connection.TableNames();
    const std::string wanted = WithoutDb(written);
    for (const auto& n : *names)
      if (n == written || n == wanted) return n;
    for (const auto& n : *names)
      if (rtl::SameText(WithoutDb(n), wanted)) return n;
    return std::nullopt;
  };
  // Equal sort keys in primary-key order (query_order.h), as on every engine.
  const std::string text = engine::OrderTiesByKey(RewriteExtensions(sql, find), engine::SqlDialect::kSqlite, [&](const std::string& table) {
    try {
      if (const auto stored = find(table)) return connection.DescribeTable(*stored).primaryKey;
    } catch (const std::exception&) {
    }
    return std::vector<std::string>{};   // the statement as written then says what is wrong
  });

  // Prepare, declaring each table the statement names as SQLite asks for it.
  Stmt user;
  const char* tail = nullptr;
  std::set<std::string> declared;
  for (;;) {
    sqlite3_set_authorizer(db.get(), ReadOnlyAuthorizer, nullptr);
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db.get(), text.c_str(), static_cast<int>(text.size()), &s, &tail);
    sqlite3_set_authorizer(db.get(), nullptr, nullptr);
    user.reset(s);
    if (rc == SQLITE_OK) break;
    rethrown();
    const std::string message = sqlite3_errmsg(db.get());
    static constexpr std::string_view kNoSuchTable = "no such table: ";
    if (message.rfind(kNoSuchTable, 0) == 0) {
      std::string written = message.substr(kNoSuchTable.size());
      if (written.size() > 5 && rtl::SameText(written.substr(0, 5), "main.")) written = written.substr(5);
      const auto stored = find(written);
      if (!stored)
        throw EDatabaseError("Table " + written + " does not exist in database " + connection.UrlText(), SQLITE_ERROR);
      if (declared.insert(written).second) {
        state->next = *stored;
        try {
          Exec(db.get(), "CREATE VIRTUAL TABLE main." + Quote(written) + " USING " + kModuleName,
               "Cannot query table " + *stored);
        } catch (...) {
          rethrown();
          throw;
        }
        continue;
      }
    }
    if (rc == SQLITE_AUTH || message.find("may not be modified") != std::string::npos) NotASelect(sql);
    throw EDatabaseError("Cannot run the query: " + message, rc);
  }
  while (tail && *tail && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (!user) throw EDatabaseError("The query has no SQL text");
  if (tail && *tail) throw EDatabaseError("A query holds one SQL statement; this one goes on with: " + std::string(tail));
  const int n = sqlite3_column_count(user.get());
  if (!sqlite3_stmt_readonly(user.get()) || n == 0) NotASelect(sql);

  // Copy the result as the statement runs.
  std::vector<FieldDef> fields(static_cast<size_t>(n));
  std::vector<char> decided(static_cast<size_t>(n), 0);
  std::string ddl = "CREATE TABLE result (seq INTEGER PRIMARY KEY", cols, marks;
  for (int i = 0; i < n; ++i) {
    const std::string c = "c" + std::to_string(i);
    ddl += ", " + c;
    cols += (i ? ", " : "") + c;
    marks += i ? ", ?" : "?";
    const char* name = sqlite3_column_name(user.get(), i);
    FieldDef& f = fields[static_cast<size_t>(i)];
    f.name = name ? name : c;
    if (const char* decl = sqlite3_column_decltype(user.get(), i)) {
      f.type = KindOfDeclType(decl, &f.size);
      decided[static_cast<size_t>(i)] = 1;
    } else {
      f.type = TFieldType::ftString;
    }
  }
  Exec(db.get(), ddl + ")", "Cannot hold the query's result");
  Exec(db.get(), "BEGIN", "Cannot hold the query's result");
  Stmt insert = Prepare(db.get(), "INSERT INTO result (" + cols + ") VALUES (" + marks + ")",
                                "Cannot hold the query's result");
  int64_t rows = 0;
  while ((rc = sqlite3_step(user.get())) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) {
      if (rows == 0 && !decided[static_cast<size_t>(i)]) {
        switch (sqlite3_column_type(user.get(), i)) {
          case SQLITE_INTEGER: fields[static_cast<size_t>(i)].type = TFieldType::ftInteger; break;
          case SQLITE_FLOAT: fields[static_cast<size_t>(i)].type = TFieldType::ftFloat; break;
          case SQLITE_BLOB: fields[static_cast<size_t>(i)].type = TFieldType::ftBlob; break;
          default: break;
        }
      }
      sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(user.get(), i));
    }
    const int irc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    if (irc != SQLITE_DONE) Fail(db.get(), irc, "Cannot hold the query's result");
    ++rows;
  }
  if (rc != SQLITE_DONE) {
    rethrown();
    throw EDatabaseError(std::string("Cannot run the query: ") + sqlite3_errmsg(db.get()), rc);
  }
  user.reset();
  insert.reset();
  Exec(db.get(), "COMMIT", "Cannot hold the query's result");
  // The engine's cursors go now: the result no longer needs its tables.
  for (EngineTable* t : state->live) t->idle.clear();
  return std::make_unique<SnapshotCursor>(connection, std::move(db), std::move(fields), rows);
}

class VirtualQueryService final : public engine::QueryService {
 public:
  std::unique_ptr<Cursor> OpenQuery(Connection& connection, const std::string& sql) override {
    return OpenVirtualQuery(connection, sql);
  }
};

}  // namespace

engine::QueryService& VirtualQueries() {
  static VirtualQueryService service;
  return service;
}

}  // namespace db::sqlite
