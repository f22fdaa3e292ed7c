// The .VAL writer (fixture_val.h): header, one entry per field with checks,
// the referential integrity section and the footer, laid out byte by byte
// as the format's description gives them.
#include "tests/platform/db/paradox/fixture_val.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace db::paradox::fixtures {
namespace {

void Append(std::vector<uint8_t>& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
// `text` in a NUL-padded slot of `n` bytes.
void Slot(std::vector<uint8_t>& b, size_t at, const std::string& text, size_t n) {
  std::memcpy(b.data() + at, text.data(), std::min(text.size(), n - 1));
}

}  // namespace

std::vector<uint8_t> ValBytes(const ValFile& v) {
  std::vector<uint8_t> b(0x35, 0);
  b[0] = v.state;
  b[1] = v.version;
  b[2] = static_cast<uint8_t>(v.checks.size());
  for (const FieldChecks& c : v.checks) {
    const size_t at = b.size();
    b.resize(at + 0x1C, 0);
    b[at] = static_cast<uint8_t>(c.field + 1);
    b[at + 1] = c.picture.empty() ? 0 : static_cast<uint8_t>(c.picture.size() + 1);
    b[at + 2] = c.required ? 1 : 0;
    // The markers are run-time pointers in the engine's memory: any value
    // but 0 says that the item is there.
    const uint32_t marker = 0x0B6B0000;
    if (!c.lookup.empty()) Le32(b, at + 4, marker);
    if (!c.minimum.empty()) Le32(b, at + 0x0C, marker);
    if (!c.maximum.empty()) Le32(b, at + 0x10, marker);
    if (!c.fallback.empty()) Le32(b, at + 0x14, marker);
    if (!c.picture.empty()) Le32(b, at + 0x18, marker);
    if (!c.lookup.empty()) {
      const size_t l = b.size();
      b.resize(l + 0x1A + 0x36, 0);
      Slot(b, l, c.lookup, 0x1A);
    }
    for (const auto* value : {&c.minimum, &c.maximum, &c.fallback}) Append(b, value->data(), value->size());
    if (!c.picture.empty()) Append(b, c.picture.c_str(), c.picture.size() + 1);
  }
  if (!v.rules.empty()) {
    Le32(b, 0x0D, static_cast<uint32_t>(b.size()));
    const size_t at = b.size();
    b.resize(at + 2, 0);
    Le16(b, at, static_cast<uint32_t>(v.rules.size()));
    for (const RiRule& r : v.rules) {
      const size_t e = b.size();
      b.resize(e + 0x1E0, 0);
      Slot(b, e, r.name, 0x40);
      Slot(b, e + 0x40, r.fields.size() == 1 ? v.fields[static_cast<size_t>(r.fields[0])].name : r.name, 0x40);
      Slot(b, e + 0xD4, r.master, 0x72);
      Le32(b, e + 0x19A, r.cascade ? 1 : 0);
      Le16(b, e + 0x19E, static_cast<uint32_t>(r.fields.size()));
      for (size_t i = 0; i < r.fields.size(); ++i) {
        Le16(b, e + 0x1A0 + 2 * i, static_cast<uint32_t>(r.fields[i] + 1));
        Le16(b, e + 0x1C0 + 2 * i, static_cast<uint32_t>(r.masterFields[i] + 1));
      }
    }
  }
  // The footer: the table's fields as the checks were written for them.
  Le32(b, 0x09, static_cast<uint32_t>(b.size()));
  const size_t f = b.size();
  b.resize(f + 6, 0);
  Le16(b, f, static_cast<uint32_t>(v.fields.size()));
  for (size_t i = 0; i < v.fields.size(); ++i) {
    const uint8_t n[2] = {static_cast<uint8_t>(i + 1), 0};
    Append(b, n, 2);
  }
  for (const Field& fd : v.fields) {
    const uint8_t ts[2] = {fd.type, fd.size};
    Append(b, ts, 2);
  }
  const size_t name = b.size();
  b.resize(name + 0x4F, 0);
  Slot(b, name, v.table, 0x4F);
  for (const Field& fd : v.fields) Append(b, fd.name.c_str(), fd.name.size() + 1);
  return b;
}

ValFile ValFor(const std::string& dbPath) {
  const std::vector<uint8_t> db = ReadFile(dbPath);
  ValFile v;
  v.table = std::filesystem::path(dbPath).filename().string();
  v.state = db.at(0x2E);
  const size_t n = db.at(0x21) | (db.at(0x22) << 8);
  const uint8_t version = db.at(0x39);
  // Field types and sizes, the table-name pointer, one name pointer a field,
  // the table name, then the field names.
  size_t p = version >= 5 ? 0x78 : 0x58;
  for (size_t i = 0; i < n; ++i) v.fields.push_back({"", db.at(p + 2 * i), db.at(p + 2 * i + 1)});
  p += 2 * n + 4 + 4 * n + (version >= 0x0C ? 261 : 79);
  for (Field& f : v.fields) {
    while (db.at(p)) f.name += static_cast<char>(db[p++]);
    ++p;
  }
  return v;
}

void WriteVal(const std::string& folder, const std::string& stem, const ValFile& v) {
  WriteFile(folder + "/" + stem + ".VAL", ValBytes(v));
}

}  // namespace db::paradox::fixtures
