// The summary of a pass (see pass_summary.h).
#include "platform/db/pass_summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/db/journal_codec.h"
#include "platform/db/record_name.h"
#include "platform/rtl/fnv.h"

namespace db {

std::string PassNumber(int64_t n) {
  std::string s = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string PassValueText(const Value& v) {
  int64_t c;
  if (std::holds_alternative<std::string>(v) || !journal::AsCount(v, c)) return ValueForMessage(v);
  const uint64_t m = c < 0 ? -static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  return fmt::format("{}{}.{:04}", c < 0 ? "-" : "", m / 10000, m % 10000);
}

std::string PassKeyText(const std::vector<std::string>& names, const Value* key, size_t nkey) {
  std::string s;
  for (size_t i = 0; i < nkey; ++i)
    s += (i ? ", " : "") + (i < names.size() ? names[i] : "#" + std::to_string(i + 1)) + "=" + ValueForMessage(key[i]);
  return s;
}

size_t PassSummary::TableOf(const std::string& name, const std::vector<std::string>* keyNames) {
  for (size_t i = 0; i < tables_.size(); ++i)
    if (tables_[i].name == name) {
      if (keyNames && tables_[i].keyNames.empty()) tables_[i].keyNames = *keyNames;
      return i;
    }
  Stats t;
  t.name = name;
  t.lockSeed = TableLockSeed(name);
  if (keyNames) t.keyNames = *keyNames;
  tables_.push_back(std::move(t));
  return tables_.size() - 1;
}

size_t PassSummary::TableOfPoster(const engine::Cursor& cursor) {
  if (postCursor_ == &cursor) return postTable_;
  const size_t t = TableOf(cursor.Name());
  if (tables_[t].keyNames.empty())
    for (int k : cursor.KeyFields()) tables_[t].keyNames.push_back(cursor.Fields()[k].name);
  postCursor_ = &cursor;
  postTable_ = t;
  return t;
}

const std::vector<int>& PassSummary::UnkeyedRowName(size_t table, const engine::Cursor& cursor,
                                                    const std::vector<int>& changed) {
  Stats& t = tables_[table];
  if (!t.unkeyedAsked) {
    t.unkeyedAsked = true;
    const auto& defs = cursor.Fields();
    for (int c = 0; c < static_cast<int>(defs.size()) && t.unkeyedColumns.size() < kMaxKey; ++c)
      if (std::find(changed.begin(), changed.end(), c) == changed.end()) t.unkeyedColumns.push_back(c);
    t.keyNames.clear();
    for (int c : t.unkeyedColumns) t.keyNames.push_back(defs[static_cast<size_t>(c)].name);
  }
  return t.unkeyedColumns;
}

void PassSummary::RowVisited(const engine::Cursor& cursor, bool opened) noexcept {
  if (opened) postCursor_ = nullptr;   // a new cursor may sit where the last one was
  if (cursor.ReadOnly() || !cursor.HasRow()) return;   // queries: only tables are summed up
  try {
    auto keyOf = [&] {
      // A row of a table without a key is told from the next by all its values.
      std::vector<Value> key;
      if (cursor.KeyFields().empty())
        for (size_t f = 0; f < cursor.Fields().size(); ++f) key.push_back(cursor.Get(static_cast<int>(f)));
      for (int k : cursor.KeyFields()) key.push_back(cursor.Get(k));
      return key;
    };
    if (opened) {
      justOpened_.push_back({&cursor, keyOf()});
    } else if (!justOpened_.empty()) {
      auto it = std::find_if(justOpened_.begin(), justOpened_.end(), [&](const auto& e) { return e.first == &cursor; });
      if (it != justOpened_.end()) {
        const bool same = it->second == keyOf();
        justOpened_.erase(it);
        if (same) return;
      }
    }
  } catch (...) {
  }
  try {
    if (lastCursor_ != &cursor || tables_[lastTable_].name != cursor.Name()) {
      lastTable_ = TableOf(cursor.Name());
      lastCursor_ = &cursor;
    }
    ++tables_[lastTable_].read;
  } catch (...) {
    // A count short by one is no reason to stop a pass.
  }
}

void PassSummary::Count(size_t table, const std::string& field, const Value* key, size_t nkey, const Value& before,
                        const Value& after) {
  Stats& t = tables_[table];
  ++t.changed;
  t.repeats->Add(rtl::Fnv1a(field, RecordLockId(t.lockSeed, key, nkey)));   // the row by its name (record_name.h)
  int64_t a, b;
  if (journal::AsCount(before, a) && journal::AsCount(after, b)) {
    const int64_t d = a > b ? a - b : b - a;
    if (d > t.largest) {
      t.largest = d;
      t.largestText = PassKeyText(t.keyNames, key, nkey) + ": " + field + " " + PassValueText(before) + " -> " +
                      PassValueText(after);
    }
  }
}

std::string PassSummary::LastChangeText() const {
  if (lastRowTable_ >= tables_.size()) return "";
  const Stats& t = tables_[lastRowTable_];
  return "last change: " + t.name + " (" + PassKeyText(t.keyNames, lastRowKey_.data(), lastRowKey_.size()) + ")";
}

std::string PassSummary::Table() const {
  size_t w = 5;
  for (const auto& t : tables_) w = std::max(w, t.name.size());
  std::string s = fmt::format("  {:<{}}  {:>12}  {:>12}  {:>16}  {}\n", "table", w, "rows read", "rows changed",
                              "more than once", "largest change");
  for (const auto& t : tables_) {
    const int64_t repeated = t.repeats->Repeated();
    std::string line = fmt::format("  {:<{}}  {:>12}  {:>12}  {:>16}  {}", t.name, w, PassNumber(t.read),
                                   PassNumber(t.changed), PassNumber(repeated), t.largest >= 0 ? t.largestText : "");
    while (line.back() == ' ') line.pop_back();
    s += line + "\n";
  }
  return s;
}

}  // namespace db
