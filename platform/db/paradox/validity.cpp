// Reading a TABLE.VAL (validity.h) and the checks of one post. Every offset
// and count the file gives is checked against its size before use: a .VAL
// is outside input, and a bad one must make the table refuse writes, never
// read past the end or stop a reader.
#include "platform/db/paradox/validity.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/db/errors.h"
#include "platform/db/paradox/table_file.h"

namespace db::paradox {
namespace {

constexpr size_t kBody = 0x35;
constexpr size_t kEntryFixed = 0x1C;
constexpr size_t kLookupBytes = 0x1A + 0x36;
constexpr size_t kReferenceBytes = 0x1E0;
constexpr int kMaxReferenceFields = 16;

std::string Hex(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

// A NUL-padded name of at most `n` bytes.
std::string Name(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n)); }

// A table name as a rule gives it ("C:\DATA\CLIENTES.DB", ":WORK:Clientes"):
// the name alone, without folder, alias or extension.
std::string TableOnly(std::string n) {
  const size_t cut = n.find_last_of("\\/:");
  if (cut != std::string::npos) n.erase(0, cut + 1);
  if (n.size() > 3 && strcasecmp(n.c_str() + n.size() - 3, ".db") == 0) n.resize(n.size() - 3);
  return n;
}

// The byte the header stores as a field's size (BCD: its decimals).
int SizeByte(const PxField& f) { return f.type == PxType::Bcd ? f.decimals : f.size; }

bool Blob(PxType t) {
  return t == PxType::Memo || t == PxType::Blob || t == PxType::FmtMemo || t == PxType::Ole || t == PxType::Graphic;
}

struct Failure {
  std::string what;
};

}  // namespace

Validity::Validity(std::string file, const uint8_t* data, size_t size, const Header& head, uint8_t state)
    : file_(std::move(file)) {
  try {
    Parse(data, size, head, state);
  } catch (const Failure& f) {
    unusable_ = file_ + " " + f.what;
    rules_.clear();
    references_.clear();
  }
}

Validity Validity::Unreadable(std::string file, const std::string& why) {
  Validity v;
  v.file_ = std::move(file);
  v.unusable_ = v.file_ + " cannot be read: " + why;
  return v;
}

void Validity::Parse(const uint8_t* d, size_t size, const Header& head, uint8_t state) {
  auto damaged = [](const std::string& what) { return Failure{"is damaged: " + what}; };
  if (size < kBody) throw damaged("it is truncated (" + std::to_string(size) + " bytes)");
  if (d[1] < 0x09 || d[1] > 0x0C)
    throw Failure{"is of an unknown version (" + Hex(d[1]) + "); versions 0x09 to 0x0C are read"};
  if (d[0] != state)
    throw Failure{"is out of date: it was written for the table's state " + std::to_string(d[0]) +
                  ", the table is at state " + std::to_string(state) + " (restructured since)"};
  const size_t count = d[2];
  const size_t footer = Le32(d + 0x09), refs = Le32(d + 0x0D);
  if (footer < kBody || footer >= size) throw damaged("its footer offset " + std::to_string(footer) + " lies outside the file");
  if (refs != 0 && (refs < kBody || refs >= size)) throw damaged("its referential integrity offset lies outside the file");

  // The footer: the fields the checks were written for, which must be the table's.
  size_t p = footer;
  auto need = [&](size_t at, size_t n, size_t limit, const char* what) {
    if (at > limit || n > limit - at) throw damaged(std::string(what) + " runs past its end");
  };
  need(p, 6, size, "the footer");
  const size_t n = Le16(d + p);
  p += 6;
  need(p, 4 * n + 0x4F, size, "the footer");
  const uint8_t* types = d + p + 2 * n;
  p += 4 * n + 0x4F;
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    const void* z = p < size ? std::memchr(d + p, 0, size - p) : nullptr;
    if (!z) throw damaged("the footer's field names run past its end");
    names.emplace_back(reinterpret_cast<const char*>(d + p), static_cast<const uint8_t*>(z) - (d + p));
    p = static_cast<size_t>(static_cast<const uint8_t*>(z) - d) + 1;
  }
  if (n != head.fields.size())
    throw Failure{"is out of date: it declares " + std::to_string(n) + " fields, the table has " + std::to_string(head.fields.size())};
  for (size_t i = 0; i < n; ++i) {
    const PxField& f = head.fields[i];
    if (strcasecmp(names[i].c_str(), f.name.c_str()) != 0 || types[2 * i] != static_cast<uint8_t>(f.type) ||
        types[2 * i + 1] != SizeByte(f))
      throw Failure{"is out of date: its field " + std::to_string(i + 1) + " is " + names[i] + " (type " + Hex(types[2 * i]) +
                    ", size " + std::to_string(types[2 * i + 1]) + "), the table's is " + f.name + " (type " +
                    Hex(static_cast<unsigned>(f.type)) + ", size " + std::to_string(SizeByte(f)) + ")"};
  }

  // The body, which ends where the next section starts.
  const size_t bodyEnd = refs != 0 && refs < footer ? refs : footer;
  std::vector<char> seen(n, 0);
  p = kBody;
  for (size_t k = 0; k < count; ++k) {
    need(p, kEntryFixed, bodyEnd, "the entry of a field");
    const uint8_t* e = d + p;
    if (e[0] < 1 || e[0] > n) throw damaged("an entry names field " + std::to_string(e[0]) + " of " + std::to_string(n));
    FieldRule r;
    r.field = e[0] - 1;
    if (seen[static_cast<size_t>(r.field)]++) throw damaged("field " + names[static_cast<size_t>(r.field)] + " has two entries");
    const PxField& f = head.fields[static_cast<size_t>(r.field)];
    const size_t pictureSize = e[1];
    r.required = e[2] == 1;
    const bool lookup = Le32(e + 4) != 0, pictured = Le32(e + 0x18) != 0;
    p += kEntryFixed;
    if (lookup) {
      need(p, kLookupBytes, bodyEnd, "a lookup table's name");
      r.lookup = TableOnly(Name(d + p, 0x1A));
      if (r.lookup.empty()) throw damaged("field " + f.name + " names a lookup table without a name");
      p += kLookupBytes;
    }
    for (auto [given, slot] : {std::pair{Le32(e + 0x0C) != 0, &r.minimum}, std::pair{Le32(e + 0x10) != 0, &r.maximum},
                               std::pair{Le32(e + 0x14) != 0, &r.fallback}}) {
      if (!given) continue;
      need(p, static_cast<size_t>(f.size), bodyEnd, "a field's value");
      *slot = std::vector<uint8_t>(d + p, d + p + f.size);
      p += static_cast<size_t>(f.size);
    }
    if (pictured && pictureSize > 0) {
      need(p, pictureSize, bodyEnd, "a picture");
      if (d[p + pictureSize - 1] != 0) throw damaged("the picture of field " + f.name + " does not end where its size says");
      std::string why;
      r.picture = Picture::Parse(std::string(reinterpret_cast<const char*>(d + p), pictureSize - 1), why);
      if (!r.picture) throw damaged("the picture of field " + f.name + " is malformed: " + why);
      p += pictureSize;
    }
    rules_.push_back(std::move(r));
  }

  // Referential integrity: the rules in which this table is the detail.
  if (refs == 0) return;
  p = refs;
  need(p, 2, size, "the referential integrity section");
  const size_t rules = Le16(d + p);
  p += 2;
  for (size_t k = 0; k < rules; ++k) {
    need(p, kReferenceBytes, size, "a rule of referential integrity");
    const uint8_t* e = d + p;
    Reference r;
    r.name = Name(e, 0x40);
    r.master = TableOnly(Name(e + 0xD4, 0x72));
    r.cascade = (Le32(e + 0x19A) & 0xFFFFFF) == 1;
    const int fields = Le16(e + 0x19E);
    if (r.master.empty()) throw damaged("rule '" + r.name + "' names no master table");
    if (fields < 1 || fields > kMaxReferenceFields)
      throw damaged("rule '" + r.name + "' links " + std::to_string(fields) + " fields");
    for (int i = 0; i < fields; ++i) {
      const int mine = Le16(e + 0x1A0 + 2 * i), theirs = Le16(e + 0x1C0 + 2 * i);
      if (mine < 1 || static_cast<size_t>(mine) > n || theirs < 1 || theirs > 255)
        throw damaged("rule '" + r.name + "' names a field that does not exist");
      r.fields.push_back(mine - 1);
      r.masterFields.push_back(theirs - 1);
    }
    references_.push_back(std::move(r));
    p += kReferenceBytes;
  }
}

namespace {

std::string Shown(TableFile& file, const PxField& f, const uint8_t* rec) {
  try {
    const Value v = file.Decode(f, rec);
    // A stored double as people write it (15 significant digits): 3.1664, not 3.1663999999999999.
    if (const double* d = std::get_if<double>(&v)) {
      char b[32];
      std::snprintf(b, sizeof b, "%.15g", *d);
      return b;
    }
    return ValueForMessage(v);
  } catch (const EDatabaseError&) {
    return "'" + EscapedBytes(std::string_view(reinterpret_cast<const char*>(rec + f.offset), static_cast<size_t>(f.size))) +
           "' (as stored)";
  }
}
// A value of the .VAL (a field's bytes) as a message shows it.
std::string ShownBytes(TableFile& file, const PxField& f, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> rec(static_cast<size_t>(file.Head().recordSize), 0);
  std::memcpy(rec.data() + f.offset, bytes.data(), bytes.size());
  return Shown(file, f, rec.data());
}

std::string KeyOf(TableFile& file, const uint8_t* rec) {
  const Header& h = file.Head();
  if (!h.Keyed()) return "a record of a table without key";
  std::string s;
  for (int i = 0; i < h.keyFields; ++i) s += (i ? ", " : "") + h.fields[static_cast<size_t>(i)].name + "=" + Shown(file, h.fields[static_cast<size_t>(i)], rec);
  return s;
}

[[noreturn]] void Refuse(TableFile& file, const PxField* f, const uint8_t* rec, const std::string& what) {
  throw EDatabaseError("Table " + file.Name() + (f ? ", field " + f->name : std::string()) + ", record " + KeyOf(file, rec) +
                       ": " + what + "; nothing was written");
}

// Field `from` of `rec` (in `src`) as the bytes of field `to` of `dst`;
// false when `to` cannot hold it.
bool Reencode(TableFile& src, const PxField& from, const uint8_t* rec, TableFile& dst, const PxField& to, std::vector<uint8_t>& out) {
  out.assign(rec + from.offset, rec + from.offset + from.size);
  if (from.type == to.type && from.size == to.size && (from.type != PxType::Alpha || src.Cp().Number() == dst.Cp().Number()))
    return true;
  std::vector<uint8_t> tmp(static_cast<size_t>(dst.Head().recordSize), 0);
  try {
    EncodeField(to, src.Decode(from, rec), tmp.data(), dst.Cp(), dst.Name());
  } catch (const EDatabaseError&) {
    return false;
  }
  out.assign(tmp.begin() + to.offset, tmp.begin() + to.offset + to.size);
  return true;
}

// Whether `t` holds a record whose `fields` hold `values` (each that field's
// bytes): a search when they lead its key, else a scan.
bool Holds(TableFile& t, const std::vector<int>& fields, const std::vector<std::vector<uint8_t>>& values) {
  const Header& h = t.Head();
  bool leading = h.Keyed() && static_cast<int>(fields.size()) <= h.keyFields;
  for (size_t i = 0; leading && i < fields.size(); ++i) leading = fields[i] == static_cast<int>(i);
  if (leading) {
    std::vector<uint8_t> key;
    for (const auto& v : values) key.insert(key.end(), v.begin(), v.end());
    const int64_t at = t.Bound(key.data(), static_cast<int>(key.size()), false);
    return at < t.Count() && std::memcmp(t.Record(at), key.data(), key.size()) == 0;
  }
  for (int64_t pos = 0; pos < t.Count(); ++pos) {
    const uint8_t* r = t.Record(pos);
    bool all = true;
    for (size_t i = 0; all && i < fields.size(); ++i) {
      const PxField& f = h.fields[static_cast<size_t>(fields[i])];
      all = std::memcmp(r + f.offset, values[i].data(), values[i].size()) == 0;
    }
    if (all) return true;
  }
  return false;
}

bool Changed(const PxField& f, const uint8_t* rec, const uint8_t* old) {
  return !old || std::memcmp(rec + f.offset, old + f.offset, static_cast<size_t>(f.size)) != 0;
}

// Refuses a change to master record `old` of `file` (its key changed, or it
// is deleted) that would leave records of a detail behind.
void CheckDetails(TableFile& file, const uint8_t* old, const OtherTables& others, const char* change) {
  if (!others.details) return;
  for (auto& [detail, ref] : others.details(file.Name())) {
    std::vector<std::vector<uint8_t>> values;
    bool fits = true;
    for (size_t i = 0; fits && i < ref.fields.size(); ++i) {
      if (static_cast<size_t>(ref.masterFields[i]) >= file.Head().fields.size()) { fits = false; break; }
      values.emplace_back();
      fits = Reencode(file, file.Head().fields[static_cast<size_t>(ref.masterFields[i])], old, *detail,
                      detail->Head().fields[static_cast<size_t>(ref.fields[i])], values.back());
    }
    if (!fits || !Holds(*detail, ref.fields, values)) continue;
    Refuse(file, nullptr, old,
           "table " + detail->Name() + " holds details of this record (referential integrity rule '" + ref.name + "'), so " +
               change + (ref.cascade ? "; the rule cascades such changes to the details, which this engine does not do: "
                                       "change or delete the details first"
                                     : ""));
  }
}

}  // namespace

void ApplyDefaults(const Validity& v, const Header& h, uint8_t* rec, const std::vector<char>& given) {
  for (const FieldRule& r : v.Rules())
    if (r.fallback && !given[static_cast<size_t>(r.field)])
      std::memcpy(rec + h.fields[static_cast<size_t>(r.field)].offset, r.fallback->data(), r.fallback->size());
}

void CheckPost(const Validity& v, TableFile& file, const uint8_t* rec, const uint8_t* old, const std::vector<char>& autoFilled,
               const OtherTables& others) {
  const Header& h = file.Head();
  for (const FieldRule& r : v.Rules()) {
    const PxField& f = h.fields[static_cast<size_t>(r.field)];
    if (!autoFilled.empty() && autoFilled[static_cast<size_t>(r.field)]) continue;
    const uint8_t* b = rec + f.offset;
    const bool blank = AllZero(b, f.size);
    if (r.required && blank) Refuse(file, &f, rec, "a value is required (" + v.File() + ")");
    // A value left as it was is not checked again: Paradox checks what is
    // entered, and a check added later does not judge the data before it.
    if (blank || !Changed(f, rec, old)) continue;
    const std::string value = Shown(file, f, rec);
    if (!Blob(f.type)) {
      if (r.minimum && std::memcmp(b, r.minimum->data(), r.minimum->size()) < 0)
        Refuse(file, &f, rec, "the value " + value + " is below the minimum " + ShownBytes(file, f, *r.minimum) + " that " + v.File() + " declares");
      if (r.maximum && std::memcmp(b, r.maximum->data(), r.maximum->size()) > 0)
        Refuse(file, &f, rec, "the value " + value + " is above the maximum " + ShownBytes(file, f, *r.maximum) + " that " + v.File() + " declares");
    }
    if (r.picture && f.type == PxType::Alpha) {
      const std::string stored(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), static_cast<size_t>(f.size)));
      if (!r.picture->Matches(stored))
        Refuse(file, &f, rec, "the value " + value + " does not fit the picture '" + r.picture->Text() + "' that " + v.File() + " declares");
    }
    if (!r.lookup.empty()) {
      TableFile* t = others.find ? others.find(r.lookup) : nullptr;
      if (!t) Refuse(file, &f, rec, "the value " + value + " cannot be checked: the lookup table " + r.lookup + " that " + v.File() + " names is missing");
      std::vector<uint8_t> bytes;
      if (!Reencode(file, f, rec, *t, t->Head().fields[0], bytes) || !Holds(*t, {0}, {bytes}))
        Refuse(file, &f, rec, "the value " + value + " is not in the lookup table " + t->Name() + " that " + v.File() + " names");
    }
  }
  for (const Reference& ref : v.References()) {
    bool changed = false, blank = true;
    for (int fi : ref.fields) {
      const PxField& f = h.fields[static_cast<size_t>(fi)];
      changed |= Changed(f, rec, old);
      blank &= AllZero(rec + f.offset, f.size);
    }
    if (!changed || blank) continue;   // a blank link names no master
    TableFile* master = others.find ? others.find(ref.master) : nullptr;
    const PxField& first = h.fields[static_cast<size_t>(ref.fields[0])];
    if (!master)
      Refuse(file, &first, rec, "its master table " + ref.master + " (referential integrity rule '" + ref.name + "' of " + v.File() + ") is missing");
    std::vector<std::vector<uint8_t>> values;
    bool fits = true;
    for (size_t i = 0; fits && i < ref.fields.size(); ++i) {
      if (static_cast<size_t>(ref.masterFields[i]) >= master->Head().fields.size()) { fits = false; break; }
      values.emplace_back();
      fits = Reencode(file, h.fields[static_cast<size_t>(ref.fields[i])], rec, *master,
                      master->Head().fields[static_cast<size_t>(ref.masterFields[i])], values.back());
    }
    if (!fits || !Holds(*master, ref.masterFields, values))
      Refuse(file, &first, rec, "the value " + Shown(file, first, rec) + " names no record of its master table " + master->Name() +
                                     " (referential integrity rule '" + ref.name + "' of " + v.File() + ")");
  }
  if (old && file.KeySize() && std::memcmp(rec, old, static_cast<size_t>(file.KeySize())) != 0)
    CheckDetails(file, old, others, "its key cannot be changed");
}

void CheckDelete(TableFile& file, const uint8_t* old, const OtherTables& others) {
  CheckDetails(file, old, others, "it cannot be deleted");
}

}  // namespace db::paradox
