// Copying a database between engines and checking the copy (see copy.h).
// Everything goes through engine::Connection and engine::Cursor: the only
// engine-specific part is how an SQLite database file comes into being and
// replaces an old one.
#include "tools/dbtool/copy.h"
#include "tools/dbtool/staged_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"
#include "tools/dbtool/usage_error.h"

namespace dbtool {
namespace {

namespace fs = std::filesystem;
using db::Value;
using db::engine::Connection;
using db::engine::Cursor;
using db::engine::TableDef;

std::string WithoutDb(const std::string& s) {
  return s.size() > 3 && rtl::SameText(s.substr(s.size() - 3), ".db") ? s.substr(0, s.size() - 3) : s;
}

bool SameDatabase(const db::engine::Url& a, const db::engine::Url& b) {
  if (a.scheme != b.scheme) return false;
  std::error_code ec;
  if (fs::equivalent(a.path, b.path, ec)) return true;   // the same file or folder, by any name or link
  std::error_code ec1, ec2;
  const fs::path pa = fs::weakly_canonical(a.path, ec1), pb = fs::weakly_canonical(b.path, ec2);
  if (!ec1 && !ec2) return pa == pb;
  return a.path == b.path;
}

// ---------------------------------------------------------------------------
// Comparing values across engines

std::optional<rtl::Currency> AsCurrency(const Value& v) {
  try {
    if (const auto* c = std::get_if<rtl::Currency>(&v)) return *c;
    if (const auto* d = std::get_if<double>(&v)) return rtl::Currency::FromDouble(*d);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      if (*i > INT64_MAX / 10000 || *i < INT64_MIN / 10000) return std::nullopt;
      return rtl::Currency::FromCount(*i * 10000);
    }
  } catch (const rtl::Exception&) {
  }
  return std::nullopt;
}

// Whether two values of a field of kind `kind` are the same value, whatever
// alternative each engine hands it over in: a currency field compares as
// currency values (its four decimals), other numbers exactly.
bool SameValue(const Value& a, const Value& b, db::TFieldType kind) {
  if (a.index() == b.index()) {
    if (const auto* x = std::get_if<double>(&a)) {
      const double y = std::get<double>(b);
      return *x == y || (std::isnan(*x) && std::isnan(y));
    }
    return a == b;
  }
  if (db::IsNullValue(a) || db::IsNullValue(b)) return false;
  if (kind == db::TFieldType::ftCurrency) {
    const auto x = AsCurrency(a), y = AsCurrency(b);
    return x && y && *x == *y;
  }
  const auto* i = std::get_if<int64_t>(&a);
  const auto* d = std::get_if<double>(&b);
  if (!i || !d) {
    i = std::get_if<int64_t>(&b);
    d = std::get_if<double>(&a);
  }
  if (i && d) return std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18 && static_cast<int64_t>(*d) == *i;
  const auto x = AsCurrency(a), y = AsCurrency(b);   // a currency value against another number
  return (std::holds_alternative<rtl::Currency>(a) || std::holds_alternative<rtl::Currency>(b)) && x && y && *x == *y;
}

// ---------------------------------------------------------------------------
// Copying

// A source value, or for one that cannot be read as its field's kind (text
// in no character of the table's code page) its stored bytes, escaped: the
// copy carries what is there, and says so (CopyListener::asStored).
Value SourceValue(const Cursor& c, int field, int64_t* asStored = nullptr, std::string* first = nullptr) {
  try {
    return c.Get(field);
  } catch (const db::EUnreadableValue& e) {
    if (asStored && (*asStored)++ == 0 && first) *first = "field " + c.Fields()[static_cast<size_t>(field)].name + ", " + c.DescribeKey();
    return Value{e.Stored()};
  }
}

struct Copier {
  Connection& src;
  const CopyListener& listener;

  void Progress(const std::string& step, const std::string& table, int64_t done, int64_t total) const {
    StagedDatabase::CheckStop();
    if (listener.progress) listener.progress(step, table, done, total);
  }

  void Create(Connection& dst, const TableDef& def, const std::string& dstName) const {
    TableDef out = def;
    out.name = dstName;
    dst.CreateTable(out);
  }

  // Copies the rows of the table into its new twin in `dst`; returns their
  // number.
  int64_t CopyRows(Connection& dst, const TableDef& def, const std::string& dstName) const {
    auto from = src.OpenTable(def.name, {}, false);
    auto to = dst.OpenTable(dstName, {}, false);
    const int64_t total = from->Count();
    std::vector<int> all(from->Fields().size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    std::vector<Value> row(all.size());
    int64_t rows = 0, asStored = 0;
    std::string first;
    for (bool any = from->First(); any; any = from->Next()) {
      for (size_t i = 0; i < all.size(); ++i) row[i] = SourceValue(*from, static_cast<int>(i), &asStored, &first);
      to->Insert(all, row.data());
      dst.Tick();
      Progress("Copying", def.name, ++rows, total);
    }
    dst.Commit();
    if (asStored && listener.asStored) listener.asStored(def.name, asStored, first);
    return rows;
  }

  // Reads the copy back and compares it with the source, row by row. Rows
  // come in the same key order on both sides unless the engines order a
  // text key differently; then each source row is sought by its key.
  // Returns the number of empty texts and BLOb values that read as NULL in
  // the copy.
  int64_t Compare(Connection& dst, const TableDef& def, const std::string& dstName) const {
    auto a = src.OpenTable(def.name, {}, false);
    auto b = dst.OpenTable(dstName, {}, false);
    const auto& fields = a->Fields();
    const int64_t count = a->Count(), copied = b->Count();
    if (copied != count)
      throw std::runtime_error(fmt::format("The copy of table {} has {} rows where the source has {}", def.name, copied,
                                           count));
    if (b->Fields().size() != fields.size())
      throw std::runtime_error(fmt::format("The copy of table {} has {} fields where the source has {}", def.name,
                                           b->Fields().size(), fields.size()));
    const std::vector<int>& key = a->KeyFields();
    if (b->KeyFields().size() != key.size())
      throw std::runtime_error(fmt::format("The copy of table {} has a primary key of {} fields where the source's has {}",
                                           def.name, b->KeyFields().size(), key.size()));
    std::unique_ptr<Cursor> seeker;
    bool inStep = b->First();
    int64_t done = 0, emptyTexts = 0;
    for (bool any = a->First(); any; any = a->Next()) {
      const Cursor* other = inStep ? b.get() : nullptr;
      bool sameKey = other != nullptr;
      for (size_t k = 0; k < key.size() && sameKey; ++k)
        sameKey = SameValue(SourceValue(*a, key[k]), other->Get(key[k]), fields[static_cast<size_t>(key[k])].type);
      if (!sameKey) {
        if (key.empty())
          throw std::runtime_error(fmt::format("The copy of table {} lacks row {} of the source", def.name,
                                               a->DescribeKey()));
        if (!seeker) seeker = dst.OpenTable(dstName, {}, false);
        std::vector<Value> wanted;
        for (int k : key) wanted.push_back(SourceValue(*a, k));
        if (!seeker->FindKey(wanted))
          throw std::runtime_error(fmt::format("The copy of table {} lacks the row with key {}", def.name,
                                               a->DescribeKey()));
        other = seeker.get();
      }
      for (size_t f = 0; f < fields.size(); ++f) {
        const int i = static_cast<int>(f);
        const Value source = SourceValue(*a, i);
        // An engine that keeps no empty value apart from NULL (a Paradox
        // table's texts and BLObs) gives NULL back for an empty one.
        const db::TypeFamily family = db::FamilyOf(fields[f].type);
        if ((family == db::TypeFamily::Text || family == db::TypeFamily::Binary) && db::IsNullValue(other->Get(i))) {
          const auto* text = std::get_if<std::string>(&source);
          if (text && text->empty()) {
            ++emptyTexts;
            continue;
          }
        }
        if (!SameValue(source, other->Get(i), fields[f].type))
          throw std::runtime_error(fmt::format(
              "The copy of table {} differs from the source in row {}: field {} is {} in the source and {} in the copy",
              def.name, a->DescribeKey(), fields[f].name, db::ValueForMessage(source),
              db::ValueForMessage(other->Get(i))));
      }
      if (inStep) inStep = b->Next();
      Progress("Comparing", def.name, ++done, count);
    }
    return emptyTexts;
  }
};

// ---------------------------------------------------------------------------
// Where the copy goes



using Copied = std::vector<std::pair<std::string, int64_t>>;

Copied CopyToSqlite(const Copier& copier, const std::vector<TableDef>& defs, const db::engine::Url& url, bool force) {
  if (url.path.empty()) throw UsageError("the database URL names no file: " + url.text);
  if (url.options.count("mode") && url.options.at("mode") == "ro")
    throw UsageError("cannot copy into a database through a read-only URL: " + url.text);
  const fs::path target = fs::absolute(url.path);
  StagedDatabase staging(target, force);
  const fs::path& staged = staging.Staged();
  std::string stagedUrl = url.scheme + ":" + staged.string();
  if (url.options.count("sync")) stagedUrl += "?sync=" + url.options.at("sync");

  Copied copied;
  {
    auto dst = db::engine::Connect(stagedUrl);
    for (const TableDef& def : defs) {
      const std::string name = WithoutDb(def.name);
      copier.Create(*dst, def, name);
      copied.emplace_back(name, copier.CopyRows(*dst, def, name));
    }
    dst->Close();
  }
  {
    auto dst = db::engine::Connect(stagedUrl);
    for (size_t i = 0; i < defs.size(); ++i) {
      const int64_t emptyTexts = copier.Compare(*dst, defs[i], copied[i].first);
      if (copier.listener.copied) copier.listener.copied(copied[i].first, copied[i].second, emptyTexts);
    }
    dst->Close();
  }
  StagedDatabase::RemoveCompanions(staged);

  staging.MoveIntoPlace("the copy");
  return copied;
}

Copied CopyInPlace(const Copier& copier, const std::vector<TableDef>& defs, const std::string& dstUrl, bool force) {
  auto dst = db::engine::Connect(dstUrl);
  std::vector<std::string> clashes;
  for (const auto& existing : dst->TableNames())
    for (const TableDef& def : defs)
      if (rtl::SameText(WithoutDb(existing), WithoutDb(def.name))) clashes.push_back(existing);
  if (!clashes.empty() && !force)
    throw std::runtime_error(fmt::format("The database {} already holds table {}{}; use --force to replace {}", dstUrl,
                                         clashes[0],
                                         clashes.size() > 1 ? fmt::format(" and {} more", clashes.size() - 1) : "",
                                         clashes.size() > 1 ? "them" : "it"));
  for (const auto& name : clashes) dst->DropTable(name);

  Copied copied;
  try {
    for (const TableDef& def : defs) {
      const std::string name = WithoutDb(def.name);
      copier.Create(*dst, def, name);
      copied.emplace_back(name, -1);   // made: dropped again when the copy fails
      copied.back().second = copier.CopyRows(*dst, def, name);
    }
    dst->Close();
    dst = db::engine::Connect(dstUrl);
    for (size_t i = 0; i < defs.size(); ++i) {
      const int64_t emptyTexts = copier.Compare(*dst, defs[i], copied[i].first);
      if (copier.listener.copied) copier.listener.copied(copied[i].first, copied[i].second, emptyTexts);
    }
    dst->Close();
  } catch (...) {
    // Nothing half-written stays behind: the tables this copy made go.
    try {
      dst->Close();
      dst = db::engine::Connect(dstUrl);
      for (const auto& t : copied) {
        for (const auto& existing : dst->TableNames())
          if (rtl::SameText(existing, t.first)) {
            dst->DropTable(existing);
            break;
          }
      }
      dst->Close();
    } catch (...) {
    }
    throw;
  }
  return copied;
}

}  // namespace

std::string ReadOnlyUrl(const std::string& url) {
  const auto parsed = db::engine::Url::Parse(url);
  if (parsed.options.count("mode")) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "mode=ro";
}

std::vector<std::pair<std::string, int64_t>> CopyDatabase(const std::string& srcUrl, const std::string& dstUrl,
                                                          bool force, const CopyListener& listener) {
  const auto from = db::engine::Url::Parse(srcUrl), to = db::engine::Url::Parse(dstUrl);
  if (SameDatabase(from, to)) throw UsageError("the source and the destination are the same database: " + srcUrl);

  auto src = db::engine::Connect(ReadOnlyUrl(srcUrl));
  // Every definition is read before anything is written.
  std::vector<TableDef> defs;
  for (const auto& name : src->TableNames()) defs.push_back(src->DescribeTable(name));
  for (size_t i = 0; i < defs.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (rtl::SameText(WithoutDb(defs[i].name), WithoutDb(defs[j].name)))
        throw std::runtime_error(fmt::format("Tables {} and {} of {} would have the same name in the copy",
                                             defs[j].name, defs[i].name, srcUrl));
  const Copier copier{*src, listener};
  auto copied = to.scheme == "sqlite" ? CopyToSqlite(copier, defs, to, force) : CopyInPlace(copier, defs, dstUrl, force);
  src->Close();
  return copied;
}

}  // namespace dbtool
