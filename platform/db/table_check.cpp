// Walking every table and index through cursors to find what is wrong (see
// table_check.h). Each walk is bounded by the count the cursor reports, so a
// damaged engine structure that loops shows as a problem, never as a hang.
#include "platform/db/table_check.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/db/errors.h"
#include "platform/rtl/text.h"

namespace db::engine {
namespace {

// Problems reported for one table before the rest are only counted.
constexpr size_t kMaxProblemsPerTable = 20;
// Seeks made per walk at most: every row of a small table, an even sample of
// a large one.
constexpr int64_t kMaxSeeksPerWalk = 20000;
constexpr int64_t kProgressEvery = 8192;

std::optional<long double> NumberOf(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<long double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return static_cast<long double>(*d);
  if (const auto* c = std::get_if<rtl::Currency>(&v)) return static_cast<long double>(c->Count()) / 10000.0L;
  return std::nullopt;
}

size_t Characters(const std::string& utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}


// The problems of one table, capped.
class Report {
 public:
  Report(std::vector<std::string>& out, std::string table) : out_(out), table_(std::move(table)) {}
  ~Report() {
    if (dropped_ > 0)
      out_.push_back("Table " + table_ + ": " + std::to_string(dropped_) + " more problems not listed");
  }
  void Add(const std::string& what) {
    if (count_++ < kMaxProblemsPerTable) out_.push_back("Table " + table_ + ": " + what);
    else ++dropped_;
  }

 private:
  std::vector<std::string>& out_;
  std::string table_;
  size_t count_ = 0;
  int64_t dropped_ = 0;
};

// What a value of a field's kind must look like for the field classes to
// read it; "" when it does.
std::string ValueProblem(const FieldDef& f, const Value& v) {
  if (IsNullValue(v)) return f.required ? "is empty but required" : "";
  switch (FamilyOf(f.type)) {
    case TypeFamily::Whole:
      if (std::holds_alternative<int64_t>(v)) return "";
      return "holds " + ValueForMessage(v) + ", not a whole number as its kind " + FieldTypeName(f.type) + " needs";
    case TypeFamily::Floating:
      if (!NumberOf(v)) return "holds " + ValueForMessage(v) + ", not a number as its kind " + FieldTypeName(f.type) +
                               " needs";
      if (f.type == TFieldType::ftCurrency) {
        if (const auto* d = std::get_if<double>(&v)) {
          try {
            (void)rtl::Currency::FromDouble(*d);
          } catch (const std::exception&) {
            return "holds " + ValueForMessage(v) + ", which is no currency value";
          }
        }
      }
      return "";
    case TypeFamily::Text: {
      const auto* s = std::get_if<std::string>(&v);
      if (!s) return "holds " + ValueForMessage(v) + ", not a text";
      if (f.size > 0 && Characters(*s) > static_cast<size_t>(f.size))
        return "holds a text of " + std::to_string(Characters(*s)) + " characters, longer than its size " +
               std::to_string(f.size);
      return "";
    }
    default:
      return "";
  }
}

// One walk of a table in one order: the primary key's (index null) or a
// secondary index's.
void Walk(Connection& connection, const std::string& table, const TableDef& def, const IndexDef* index,
          Report& report, const Connection::Progress& progress) {
  const std::string what = index ? "index " + (index->name.empty() ? rtl::Join(index->fields, ";") : index->name) : "";
  const std::string in = index ? " in " + what : "";
  std::unique_ptr<Cursor> cursor, seeker;
  try {
    cursor = connection.OpenTable(table, index ? index->fields : std::vector<std::string>{}, false);
  } catch (const std::exception& e) {
    report.Add(index ? "cannot be read in the order of " + what + ": " + e.what() : std::string("cannot be opened: ") + e.what());
    return;
  }
  const std::vector<int>& order = index ? cursor->OrderFields() : cursor->KeyFields();
  const std::vector<FieldDef>& fields = cursor->Fields();
  const bool unique = index ? index->unique : !order.empty();
  // An index walk orders by the index's own fields only; the rest of the
  // cursor's order (the key it appends) is the engine's business.
  const size_t ordered = index ? std::min(order.size(), index->fields.size()) : order.size();

  int64_t count = 0, walked = 0;
  std::vector<Value> prev, key;
  // Where each ordered field's NULLs go: engines differ (a PostgreSQL index
  // made without NULLS FIRST puts them last), so the walk learns it from the
  // first change between NULL and a value and holds the rest to it.
  std::vector<int> nullsLast(ordered, -1);
  try {
    count = cursor->Count();
    const int64_t stride = std::max<int64_t>(1, count / kMaxSeeksPerWalk);
    for (bool any = cursor->First(); any; any = cursor->Next()) {
      ++walked;
      if (walked > count) {
        report.Add("walking" + in + " gives more rows than its count of " + std::to_string(count) +
                   "; the walk stops there");
        return;
      }
      key.clear();
      // A value its kind cannot read (a text outside the table's code page)
      // is kept as stored and read by no program that does not ask for it:
      // it compares by its stored form, and is not sought.
      bool unreadableKey = false;
      for (size_t i = 0; i < ordered; ++i) {
        try {
          key.push_back(cursor->Get(order[i]));
        } catch (const EUnreadableValue& e) {
          key.push_back(Value{e.Comparable()});
          unreadableKey = true;
        }
      }
      if (!index)
        for (size_t f = 0; f < fields.size(); ++f) {
          std::string p;
          try {
            p = ValueProblem(fields[f], cursor->Get(static_cast<int>(f)));
          } catch (const EUnreadableValue&) {
          }
          if (!p.empty()) report.Add("row " + cursor->DescribeKey() + ": field " + fields[f].name + " " + p);
        }
      if (walked > 1 && ordered > 0) {
        bool equal = true, anyNull = false;
        for (size_t i = 0; i < ordered && equal; ++i) {
          auto c = CompareKeyValues(prev[i], key[i]);
          const bool prevNull = IsNullValue(prev[i]), keyNull = IsNullValue(key[i]);
          anyNull = anyNull || keyNull;
          if (prevNull != keyNull) {
            if (nullsLast[i] < 0) nullsLast[i] = keyNull ? 1 : 0;
            if (nullsLast[i] == 1) c = keyNull ? -1 : 1;
          }
          if (!c || *c < 0) equal = false;
          else if (*c > 0) {
            report.Add("row " + cursor->DescribeKey() + " comes after a row with a greater key" + in);
            equal = false;
          }
        }
        // A unique index holds any number of rows with a NULL in its fields,
        // as SQL's unique constraints do; a primary key holds none.
        if (equal && unique && !(index && anyNull))
          report.Add("row " + cursor->DescribeKey() + " has the same " + (index ? "values in unique " + what : "primary key") +
                     " as the row before it");
      }
      if (ordered > 0 && walked % stride == 0 && !unreadableKey) {
        if (!seeker) seeker = connection.OpenTable(table, index ? index->fields : std::vector<std::string>{}, false);
        if (!seeker->FindKey(key)) {
          report.Add("row " + cursor->DescribeKey() + " is not found by a seek on its " +
                     (index ? what : std::string("primary key")));
        } else {
          for (size_t i = 0; i < ordered; ++i)
            if (CompareKeyValues(seeker->Get(order[i]), key[i]).value_or(0) != 0) {
              report.Add("a seek" + in + " for row " + cursor->DescribeKey() + " lands on row " + seeker->DescribeKey());
              break;
            }
        }
      }
      prev.swap(key);
      if (progress && walked % kProgressEvery == 0) progress(def.name, walked, count);
    }
    if (walked != count)
      report.Add("its count is " + std::to_string(count) + " but walking" + in + " gives " + std::to_string(walked) +
                 " rows");
    if (progress) progress(def.name, walked, count);
  } catch (const std::exception& e) {
    report.Add("reading" + in + " fails after " + std::to_string(walked) + " rows: " + e.what());
  }
}

}  // namespace

std::optional<int> CompareKeyValues(const Value& a, const Value& b) {
  const bool an = IsNullValue(a), bn = IsNullValue(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  const auto x = NumberOf(a), y = NumberOf(b);
  if (x && y) {
    if (const auto* ca = std::get_if<rtl::Currency>(&a))
      if (const auto* cb = std::get_if<rtl::Currency>(&b)) return ca->Count() < cb->Count() ? -1 : ca->Count() > cb->Count();
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  const auto* s = std::get_if<std::string>(&a);
  const auto* t = std::get_if<std::string>(&b);
  if (s && t && *s == *t) return 0;
  return std::nullopt;
}

std::vector<std::string> CheckTablesThroughCursors(Connection& connection, const Connection::Progress& progress) {
  std::vector<std::string> problems;
  for (const std::string& name : connection.TableNames()) {
    Report report(problems, name);
    TableDef def;
    try {
      def = connection.DescribeTable(name);
    } catch (const std::exception& e) {
      report.Add(std::string("cannot read its definition: ") + e.what());
      continue;
    }
    if (def.name.empty()) def.name = name;
    Walk(connection, name, def, nullptr, report, progress);
    for (const IndexDef& ix : def.indexes) Walk(connection, name, def, &ix, report, progress);
  }
  return problems;
}

}  // namespace db::engine
