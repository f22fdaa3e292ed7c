// The Paradox header parser and checker, and the record codec (format.h).
// Every offset read from a file is checked against the bytes at hand before
// use: a file is outside input, and a bad one must give an error naming it,
// never a read past the end.
#include "platform/db/paradox/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/db/errors.h"
#include "platform/db/paradox/codepage.h"
#include "platform/rtl/calendar.h"

namespace db::paradox {
namespace {

[[noreturn]] void Bad(const std::string& file, const std::string& what) {
  throw EDatabaseError(file + ": " + what);
}

bool KnownType(uint8_t t) {
  switch (static_cast<PxType>(t)) {
    case PxType::Alpha: case PxType::Date: case PxType::Short: case PxType::Long: case PxType::Currency:
    case PxType::Number: case PxType::Logical: case PxType::Memo: case PxType::Blob: case PxType::FmtMemo:
    case PxType::Ole: case PxType::Graphic: case PxType::Time: case PxType::Timestamp: case PxType::AutoInc:
    case PxType::Bcd: case PxType::Bytes:
      return true;
  }
  return false;
}

// The record bytes of a field whose header size byte is `size`; 0 when that
// size is impossible for the type.
int StoredSize(PxType t, int size) {
  switch (t) {
    case PxType::Alpha: case PxType::Bytes: return size >= 1 ? size : 0;
    case PxType::Date: case PxType::Long: case PxType::Time: case PxType::AutoInc: return size == 4 ? 4 : 0;
    case PxType::Short: return size == 2 ? 2 : 0;
    case PxType::Currency: case PxType::Number: case PxType::Timestamp: return size == 8 ? 8 : 0;
    case PxType::Logical: return size == 1 ? 1 : 0;
    // A leader of 0 to 240 bytes before the 10-byte reference; 10 (no
    // leader) is the usual size of a picture field.
    case PxType::Memo: case PxType::Blob: case PxType::FmtMemo: case PxType::Ole: case PxType::Graphic:
      return size >= 10 && size <= 250 ? size : 0;
    case PxType::Bcd: return size <= 32 ? 17 : 0;
  }
  return 0;
}

constexpr int kTableNameShort = 79;
constexpr int kTableName7 = 261;

std::string QuoteName(const std::string& table, const PxField& f) {
  return "table " + table + ", field " + f.name;
}

}  // namespace

Header ParseHeader(const std::string& file, const uint8_t* d, size_t size, uint64_t fileSize, bool index,
                   bool secondary) {
  if (size < 0x58) Bad(file, "the file is truncated (" + std::to_string(fileSize) + " bytes): it has no Paradox header");
  Header h;
  h.recordSize = Le16(d);
  h.headerSize = Le16(d + 2);
  h.fileType = d[4];
  const int code = d[5];
  h.numRecords = Le32(d + 6);
  h.fileBlocks = Le16(d + 0x0C);
  h.firstBlock = Le16(d + 0x0E);
  h.lastBlock = Le16(d + 0x10);
  h.indexRoot = Le16(d + 0x1E);
  h.indexLevels = d[0x20];
  const int numFields = Le16(d + 0x21);
  h.keyFields = Le16(d + 0x23);
  h.sortOrder = d[0x29];
  h.structureCount = d[0x2E];
  h.version = d[0x39];
  h.autoInc = Le32(d + 0x49);
  h.firstFreeBlock = Le16(d + 0x4D);

  if (h.version < 3 || h.version > 0x0C)
    Bad(file, "unknown Paradox file version (0x" + [&] { char b[8]; std::snprintf(b, sizeof b, "%02X", h.version); return std::string(b); }() + "); versions 3.0 to 7.x are read");
  if (secondary) {
    if (!(index ? SecondaryTreeType(h.fileType) : SecondaryDataType(h.fileType)))
      Bad(file, "is not a secondary index's " + std::string(index ? "tree" : "records") + " file (type " +
                    std::to_string(h.fileType) + ")");
  } else if (index ? h.fileType != kPrimaryIndex : (h.fileType != kKeyedDb && h.fileType != kUnkeyedDb)) {
    if (!index && h.fileType <= 8) Bad(file, "is an index file (type " + std::to_string(h.fileType) + "), not a table");
    Bad(file, "unknown Paradox file type " + std::to_string(h.fileType));
  }
  if (code < 1 || code > 32) Bad(file, "impossible block size code " + std::to_string(code));
  h.blockSize = code * 1024;
  if (h.headerSize < 0x58 || static_cast<uint64_t>(h.headerSize) > fileSize)
    Bad(file, "the header size " + std::to_string(h.headerSize) + " does not fit the file (" + std::to_string(fileSize) + " bytes): truncated or not a Paradox file");
  if (static_cast<size_t>(h.headerSize) > size) Bad(file, "the header is truncated");
  if (numFields < 1 || numFields > 255) Bad(file, "impossible number of fields " + std::to_string(numFields));
  if (h.recordSize < 1 || h.recordSize > h.blockSize - 6)
    Bad(file, "record size " + std::to_string(h.recordSize) + " does not fit a block of " + std::to_string(h.blockSize) + " bytes");
  const bool level4 = !index && h.version >= 5;
  if (level4) {
    if (size < 0x78) Bad(file, "the header is truncated");
    if (Le32(d + 0x5C) != 0) Bad(file, "the table is encrypted (password-protected); encrypted tables are not read");
    h.codePage = Le16(d + 0x6A);
  } else if (!index && Le32(d + 0x25) != 0) {
    Bad(file, "the table is encrypted (password-protected); encrypted tables are not read");
  }
  // Paradox ends a file after the used part of its last block, so the last
  // block may be short; each block's used part is checked where it is read.
  if (h.fileBlocks > 0 &&
      static_cast<uint64_t>(h.headerSize) + static_cast<uint64_t>(h.fileBlocks - 1) * h.blockSize + 6 > fileSize)
    Bad(file, "the file is truncated: the header counts " + std::to_string(h.fileBlocks) + " blocks of " +
                  std::to_string(h.blockSize) + " bytes, the file holds " +
                  std::to_string((fileSize - h.headerSize + h.blockSize - 1) / h.blockSize));
  if (h.firstBlock > h.fileBlocks || h.lastBlock > h.fileBlocks || h.firstFreeBlock > h.fileBlocks)
    Bad(file, "the header's block numbers lie beyond its " + std::to_string(h.fileBlocks) + " blocks");
  if (!index && h.keyFields > numFields) Bad(file, "more key fields than fields");
  // Some writers mark a table keyed without naming key fields: its records
  // are in no key order, so it is read as the unkeyed table it is.
  if (!index && h.fileType == kKeyedDb && h.keyFields == 0) {
    h.fileType = kUnkeyedDb;
    h.keyedWithoutKey = true;
  }

  // The variable part, bounded by the header size.
  const size_t end = static_cast<size_t>(h.headerSize);
  size_t p = level4 ? 0x78 : 0x58;
  auto need = [&](size_t n) {
    if (p + n > end) Bad(file, "the field descriptions run past the end of the header");
  };
  need(static_cast<size_t>(numFields) * 2);
  int offset = 0;
  for (int i = 0; i < numFields; ++i) {
    PxField f;
    const uint8_t t = d[p + 2 * i], s = d[p + 2 * i + 1];
    if (!KnownType(t)) Bad(file, "field " + std::to_string(i + 1) + " has an unknown type (0x" + [&] { char b[8]; std::snprintf(b, sizeof b, "%02X", t); return std::string(b); }() + ")");
    f.type = static_cast<PxType>(t);
    f.size = StoredSize(f.type, s);
    if (f.size == 0) Bad(file, "field " + std::to_string(i + 1) + " has an impossible size " + std::to_string(s));
    if (f.type == PxType::Bcd) f.decimals = s;
    f.offset = offset;
    offset += f.size;
    h.fields.push_back(f);
  }
  if (offset + (index ? 6 : 0) != h.recordSize)
    Bad(file, "the fields add up to " + std::to_string(offset) + " bytes, the header's record size is " + std::to_string(h.recordSize));
  p += static_cast<size_t>(numFields) * 2;
  need(4);
  p += 4;
  if (!index) {
    need(static_cast<size_t>(numFields) * 4);
    p += static_cast<size_t>(numFields) * 4;
  }
  const size_t nameLen = h.version >= 0x0C ? kTableName7 : kTableNameShort;
  if (p + nameLen <= end) {
    h.tableName.assign(reinterpret_cast<const char*>(d + p), strnlen(reinterpret_cast<const char*>(d + p), nameLen));
    p += nameLen;
  } else if (!index) {
    Bad(file, "the header is truncated before the table name");
  }
  if (!index) {
    for (auto& f : h.fields) {
      const void* z = p < end ? std::memchr(d + p, 0, end - p) : nullptr;
      if (!z) Bad(file, "the field names run past the end of the header");
      f.name.assign(reinterpret_cast<const char*>(d + p), static_cast<const uint8_t*>(z) - (d + p));
      if (f.name.empty()) Bad(file, "a field without a name");
      p = static_cast<size_t>(static_cast<const uint8_t*>(z) - d) + 1;
    }
  }
  // The field numbers, then the sort order's name, kept for the files this
  // engine writes (unread when the header ends before it).
  p += static_cast<size_t>(numFields) * 2;
  if (p < end) {
    const size_t n = strnlen(reinterpret_cast<const char*>(d + p), std::min<size_t>(end - p, 32));
    if (n < 32) h.sortOrderName.assign(reinterpret_cast<const char*>(d + p), n);
  }
  return h;
}

std::vector<uint8_t> BuildHeader(const Header& h, bool index) {
  std::vector<uint8_t> b(static_cast<size_t>(h.headerSize), 0);
  uint8_t* d = b.data();
  PutLe16(d, static_cast<uint32_t>(h.recordSize));
  PutLe16(d + 2, static_cast<uint32_t>(h.headerSize));
  d[4] = h.fileType;
  d[5] = static_cast<uint8_t>(h.blockSize / 1024);
  PutLe16(d + 0x21, static_cast<uint32_t>(h.fields.size()));
  PutLe16(d + 0x23, index ? 0 : static_cast<uint32_t>(h.keyFields));
  PutLe32(d + 0x25, index ? 0 : 0xFF00FF00u);
  d[0x29] = h.sortOrder;
  d[0x39] = h.version;
  d[0x3E] = 0x1F;
  d[0x3F] = 0x0F;
  PatchCounts(d, h, index);
  size_t p = 0x58;
  if (!index) {
    PutLe16(d + 0x58, 0x0100u | h.version);
    PutLe16(d + 0x5A, 0x0100u | h.version);
    PutLe32(d + 0x60, static_cast<uint32_t>(std::time(nullptr)));
    PutLe16(d + 0x64, static_cast<uint32_t>(h.fields.size() + 1));
    PutLe16(d + 0x6A, static_cast<uint32_t>(h.codePage));
    p = 0x78;
  }
  for (const auto& f : h.fields) {
    d[p++] = static_cast<uint8_t>(f.type);
    d[p++] = static_cast<uint8_t>(f.type == PxType::Bcd ? f.decimals : f.size);
  }
  p += 4;   // the run-time table-name pointer
  if (!index) p += 4 * h.fields.size();
  std::memcpy(d + p, h.tableName.data(), std::min<size_t>(h.tableName.size(), kTableNameShort - 1));
  p += kTableNameShort;
  if (!index) {
    for (const auto& f : h.fields) {
      std::memcpy(d + p, f.name.data(), f.name.size());
      p += f.name.size() + 1;
    }
  }
  for (size_t i = 0; i < h.fields.size(); ++i) {
    PutLe16(d + p, static_cast<uint32_t>(i + 1));
    p += 2;
  }
  const std::string& sort = h.sortOrderName.empty() ? std::string("ascii") : h.sortOrderName;
  std::memcpy(d + p, sort.data(), std::min<size_t>(sort.size(), b.size() - p - 1));
  return b;
}

void PatchCounts(uint8_t* d, const Header& h, bool index) {
  PutLe32(d + 6, h.numRecords);
  PutLe16(d + 0x0A, static_cast<uint32_t>(h.fileBlocks));
  PutLe16(d + 0x0C, static_cast<uint32_t>(h.fileBlocks));
  PutLe16(d + 0x0E, static_cast<uint32_t>(h.firstBlock));
  PutLe16(d + 0x10, static_cast<uint32_t>(h.lastBlock));
  PutLe16(d + 0x3A, static_cast<uint32_t>(h.fileBlocks));
  PutLe16(d + 0x4D, static_cast<uint32_t>(h.firstFreeBlock));
  if (index) {
    PutLe16(d + 0x1E, static_cast<uint32_t>(h.indexRoot));
    d[0x20] = static_cast<uint8_t>(h.indexLevels);
  } else {
    PutLe32(d + 0x49, h.autoInc);
  }
}

TFieldType KindOf(const PxField& f) {
  switch (f.type) {
    case PxType::Alpha: return TFieldType::ftString;
    case PxType::Date: return TFieldType::ftDate;
    case PxType::Short: return TFieldType::ftSmallint;
    case PxType::Long: return TFieldType::ftInteger;
    case PxType::Currency: return TFieldType::ftCurrency;
    case PxType::Number: case PxType::Bcd: return TFieldType::ftFloat;
    case PxType::Logical: return TFieldType::ftBoolean;
    case PxType::Memo: case PxType::FmtMemo: return TFieldType::ftMemo;
    case PxType::Blob: case PxType::Ole: case PxType::Graphic: case PxType::Bytes: return TFieldType::ftBlob;
    case PxType::Time: return TFieldType::ftTime;
    case PxType::Timestamp: return TFieldType::ftDateTime;
    case PxType::AutoInc: return TFieldType::ftAutoInc;
  }
  return TFieldType::ftUnknown;
}

std::optional<PxField> FieldFor(TFieldType kind, int size) {
  PxField f;
  switch (kind) {
    case TFieldType::ftString:
      if (size < 0 || size > 255) return std::nullopt;
      f.type = PxType::Alpha;
      f.size = size ? size : 255;
      return f;
    case TFieldType::ftSmallint: f.type = PxType::Short; f.size = 2; return f;
    case TFieldType::ftInteger: case TFieldType::ftWord: f.type = PxType::Long; f.size = 4; return f;
    case TFieldType::ftAutoInc: f.type = PxType::AutoInc; f.size = 4; return f;
    case TFieldType::ftFloat: f.type = PxType::Number; f.size = 8; return f;
    case TFieldType::ftCurrency: f.type = PxType::Currency; f.size = 8; return f;
    case TFieldType::ftDate: f.type = PxType::Date; f.size = 4; return f;
    case TFieldType::ftBoolean: f.type = PxType::Logical; f.size = 1; return f;
    case TFieldType::ftTime: f.type = PxType::Time; f.size = 4; return f;
    case TFieldType::ftDateTime: f.type = PxType::Timestamp; f.size = 8; return f;
    // A memo keeps its first 10 bytes in the record, so that short notes
    // need no .MB; other BLOb values (pictures, documents) are seldom that
    // short and take no leader.
    case TFieldType::ftMemo: f.type = PxType::Memo; f.size = 20; return f;
    case TFieldType::ftBlob: f.type = PxType::Blob; f.size = 10; return f;
    default: return std::nullopt;
  }
}

bool AllZero(const uint8_t* p, int size) {
  for (int i = 0; i < size; ++i)
    if (p[i]) return false;
  return true;
}

int64_t DecodeInt(const uint8_t* p, int size) {
  uint64_t u = 0;
  for (int i = 0; i < size; ++i) u = (u << 8) | p[i];
  const int bits = size * 8;
  u ^= uint64_t{1} << (bits - 1);
  // Sign-extend from `bits`.
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((u ^ sign) - sign);
}

void EncodeInt(uint8_t* p, int size, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << (size * 8 - 1));
  for (int i = size - 1; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

double DecodeDouble(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  if (u & (uint64_t{1} << 63)) u ^= uint64_t{1} << 63;
  else u = ~u;
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

void EncodeDouble(uint8_t* p, double v) {
  if (v == 0) v = 0;   // -0.0 is stored as +0.0
  uint64_t u;
  std::memcpy(&u, &v, 8);
  if (u & (uint64_t{1} << 63)) u = ~u;
  else u |= uint64_t{1} << 63;
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

// The format counts days from 1 Jan 1 as day 1, which makes 1970-01-01 day 719163.
constexpr int64_t kDayOf1970 = 719163;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) { return rtl::DaysFromCivil(y, m, d) + kDayOf1970; }

void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  rtl::CivilFromDays(days - kDayOf1970, y, m, d);
}

namespace {

std::string DateText(int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char b[32];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return b;
}

std::string TimeText(int64_t ms) {
  char b[32];
  const int64_t s = ms / 1000;
  std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return b;
}

bool ParseDate(const std::string& t, size_t& i, int64_t& days) {
  int y, m, d, n = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &n) != 3) return false;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  int64_t yy;
  unsigned mm, dd;
  CivilFromDays(days, yy, mm, dd);
  if (static_cast<int>(dd) != d) return false;   // 31 April and the like
  i = static_cast<size_t>(n);
  return true;
}

bool ParseTime(const std::string& t, size_t i, int64_t& ms) {
  int h, m, s = 0, n = 0;
  if (std::sscanf(t.c_str() + i, "%2d:%2d:%2d%n", &h, &m, &s, &n) != 3 || i + static_cast<size_t>(n) != t.size())
    return false;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
  ms = (h * 3600 + m * 60 + s) * int64_t{1000};
  return true;
}

// Numbers of every kind as a double, or nullopt for a value of another kind.
std::optional<double> AsNumber(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* c = std::get_if<rtl::Currency>(&v)) return c->ToDouble();
  return std::nullopt;
}

// BCD: 17 bytes. Byte 0 holds the sign (bit 7 set: positive), bit 6 set,
// and the number of decimals in its low bits; nibbles 2 to 33 are 32
// decimal digits, the last `decimals` of them the fraction. A negative
// value has every digit nibble complemented. Values are carried as decimal
// digits, never through binary fractions, so that what is stored is what
// is read.
constexpr int kBcdDigits = 32;

// The 32 digits (as '0'..'9') of a stored BCD value, with its sign; false
// when a nibble is no digit.
bool BcdDigits(const uint8_t* p, std::string& digits, bool& negative) {
  negative = !(p[0] & 0x80);
  digits.resize(kBcdDigits);
  for (int i = 0; i < kBcdDigits; ++i) {
    const int nib = i + 2;
    int digit = (nib & 1) ? (p[nib / 2] & 0x0F) : (p[nib / 2] >> 4);
    if (negative) digit = 15 - digit;
    if (digit > 9) return false;
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + digit);
  }
  return true;
}

// A BCD value: a currency (exact) when it has at most four decimals and
// fits one, else the double nearest its decimal text.
Value BcdValue(const std::string& digits, bool negative, int decimals) {
  const size_t whole = static_cast<size_t>(kBcdDigits - decimals);
  if (decimals <= 4) {
    const size_t first = digits.find_first_not_of('0');
    const size_t wholeDigits = first < whole ? whole - first : 0;
    // 18 digits of ten-thousandths always fit a 64-bit count.
    if (wholeDigits + 4 <= 18) {
      int64_t count = 0;
      for (size_t i = first == std::string::npos ? digits.size() : first; i < digits.size(); ++i)
        count = count * 10 + (digits[i] - '0');
      for (int i = decimals; i < 4; ++i) count *= 10;
      return Value{rtl::Currency::FromCount(negative ? -count : count)};
    }
  }
  std::string text = (negative ? "-" : "") + digits.substr(0, whole) + "." + digits.substr(whole) + "0";
  return Value{std::strtod(text.c_str(), nullptr)};
}

// The 32 digits of `v` with `decimals` decimals; "" with `why` set when the
// value is no number, has more decimals or more whole digits than fit.
std::string BcdDigitsOf(const Value& v, int decimals, bool& negative, std::string& why) {
  std::string whole, fraction;
  negative = false;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    negative = *i < 0;
    whole = std::to_string(*i);
    if (negative) whole.erase(0, 1);
  } else if (const auto* c = std::get_if<rtl::Currency>(&v)) {
    negative = c->Count() < 0;
    std::string t = std::to_string(c->Count());
    if (negative) t.erase(0, 1);
    if (t.size() < 5) t.insert(0, 5 - t.size(), '0');
    whole = t.substr(0, t.size() - 4);
    fraction = t.substr(t.size() - 4);
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return why = "is not a finite number", "";
    // The shortest decimal text that reads back as the same double: the
    // digits a user typed for it.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    if (r.ec != std::errc()) return why = "is out of the field's range", "";
    std::string t(buf, r.ptr);
    negative = !t.empty() && t[0] == '-';
    if (negative) t.erase(0, 1);
    const size_t dot = t.find('.');
    whole = t.substr(0, dot);
    if (dot != std::string::npos) fraction = t.substr(dot + 1);
  } else {
    return why = "is not a number", "";
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.size() > static_cast<size_t>(decimals))
    return why = "has more decimals than the field's " + std::to_string(decimals), "";
  const size_t firstWhole = whole.find_first_not_of('0');
  whole = firstWhole == std::string::npos ? "" : whole.substr(firstWhole);
  if (whole.size() > static_cast<size_t>(kBcdDigits - decimals))
    return why = "is out of the field's range (" + std::to_string(kBcdDigits - decimals) + " whole digits)", "";
  fraction.append(static_cast<size_t>(decimals) - fraction.size(), '0');
  std::string digits(static_cast<size_t>(kBcdDigits - decimals) - whole.size(), '0');
  digits += whole + fraction;
  if (digits.find_first_not_of('0') == std::string::npos) negative = false;   // no negative zero
  return digits;
}

void PutBcd(uint8_t* p, const std::string& digits, bool negative, int decimals) {
  std::memset(p, 0, 17);
  p[0] = static_cast<uint8_t>((negative ? 0x40 : 0xC0) | decimals);
  for (int i = 0; i < kBcdDigits; ++i) {
    int digit = digits[static_cast<size_t>(i)] - '0';
    if (negative) digit = 15 - digit;
    const int nib = i + 2;
    p[nib / 2] = static_cast<uint8_t>((nib & 1) ? (p[nib / 2] | digit) : (p[nib / 2] | (digit << 4)));
  }
}

[[noreturn]] void Unreadable(const std::string& table, const PxField& f, const std::string& what,
                             const uint8_t* p, size_t n) {
  const std::string stored = EscapedBytes(std::string_view(reinterpret_cast<const char*>(p), n));
  throw EUnreadableValue(QuoteName(table, f) + ": " + what + " ('" + stored + "' as stored)", stored);
}

}  // namespace

Value DecodeField(const PxField& f, const uint8_t* rec, const CodePage& cp, const std::string& table) {
  const uint8_t* p = rec + f.offset;
  if (AllZero(p, f.size)) return Value{};
  switch (f.type) {
    case PxType::Alpha: {
      if (p[0] == 0) return Value{};
      const size_t n = strnlen(reinterpret_cast<const char*>(p), static_cast<size_t>(f.size));
      std::string out;
      if (!cp.ToUtf8(reinterpret_cast<const char*>(p), n, out))
        Unreadable(table, f, "the stored text is not valid in code page " + std::to_string(cp.Number()), p, n);
      return Value{std::move(out)};
    }
    case PxType::Short: case PxType::Long: case PxType::AutoInc: return Value{DecodeInt(p, f.size)};
    case PxType::Date: {
      const int64_t days = DecodeInt(p, 4);
      if (days < 1 || days > DaysFromCivil(9999, 12, 31))
        Unreadable(table, f, "the stored date (day " + std::to_string(days) + ") is out of range", p, 4);
      return Value{DateText(days)};
    }
    case PxType::Time: {
      const int64_t ms = DecodeInt(p, 4);
      if (ms < 0 || ms >= 86'400'000)
        Unreadable(table, f, "the stored time (" + std::to_string(ms) + " ms) is out of range", p, 4);
      return Value{TimeText(ms)};
    }
    case PxType::Timestamp: {
      const double ms = DecodeDouble(p);
      if (!(ms >= 86'400'000.0 && ms < 86'400'000.0 * (DaysFromCivil(9999, 12, 31) + 1)))
        Unreadable(table, f, "the stored timestamp is out of range", p, 8);
      const int64_t whole = static_cast<int64_t>(ms);
      return Value{DateText(whole / 86'400'000) + " " + TimeText(whole % 86'400'000)};
    }
    case PxType::Currency: case PxType::Number: return Value{DecodeDouble(p)};
    case PxType::Logical: return Value{int64_t{(p[0] & 0x7F) != 0}};
    case PxType::Bcd: {
      std::string digits;
      bool negative = false;
      if (!BcdDigits(p, digits, negative)) Unreadable(table, f, "the stored BCD value holds a nibble that is no digit", p, 17);
      return BcdValue(digits, negative, f.decimals);
    }
    case PxType::Bytes: return Value{std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(f.size))};
    case PxType::Memo: case PxType::Blob: case PxType::FmtMemo: case PxType::Ole: case PxType::Graphic:
      // Blob fields are resolved by the table file, which has the .MB.
      return Value{};
  }
  return Value{};
}

void EncodeField(const PxField& f, const Value& v, uint8_t* rec, const CodePage& cp, const std::string& table) {
  uint8_t* p = rec + f.offset;
  auto refuse = [&](const std::string& why) -> void {
    throw EDatabaseError(QuoteName(table, f) + ": " + ValueForMessage(v) + " " + why + "; nothing was written");
  };
  uint8_t buf[256];
  if (IsNullValue(v)) {
    std::memset(p, 0, static_cast<size_t>(f.size));
    return;
  }
  switch (f.type) {
    case PxType::Alpha: {
      const auto* s = std::get_if<std::string>(&v);
      if (!s) refuse("is not text");
      if (s->find('\0') != std::string::npos) refuse("holds a NUL character");
      std::string bytes;
      if (!cp.FromUtf8(*s, bytes)) refuse("holds a character that code page " + std::to_string(cp.Number()) + " cannot hold");
      if (bytes.size() > static_cast<size_t>(f.size))
        refuse("is longer than the field's " + std::to_string(f.size) + " characters");
      std::memset(buf, 0, static_cast<size_t>(f.size));
      std::memcpy(buf, bytes.data(), bytes.size());
      break;
    }
    case PxType::Short: case PxType::Long: case PxType::AutoInc: {
      auto n = AsNumber(v);
      if (!n) refuse("is not a number");
      if (*n != std::floor(*n)) refuse("is not a whole number");
      // The lowest value of each width encodes as all zeros, which is NULL.
      const double limit = f.size == 2 ? 32767.0 : 2147483647.0;
      if (!(*n >= -limit && *n <= limit)) refuse("is out of the field's range (±" + std::to_string(static_cast<int64_t>(limit)) + ")");
      EncodeInt(buf, f.size, static_cast<int64_t>(*n));
      break;
    }
    case PxType::Currency: case PxType::Number: {
      auto n = AsNumber(v);
      if (!n) refuse("is not a number");
      if (!std::isfinite(*n)) refuse("is not a finite number");
      EncodeDouble(buf, *n);
      break;
    }
    case PxType::Logical: {
      auto n = AsNumber(v);
      if (!n) refuse("is not a logical value");
      buf[0] = *n != 0 ? 0x81 : 0x80;
      break;
    }
    case PxType::Date: case PxType::Timestamp: case PxType::Time: {
      const auto* s = std::get_if<std::string>(&v);
      if (!s) refuse("is not a date or time");
      size_t i = 0;
      int64_t days = 0, ms = 0;
      if (f.type == PxType::Time) {
        if (!ParseTime(*s, 0, ms)) refuse("is not a time");
        EncodeInt(buf, 4, ms);
      } else if (!ParseDate(*s, i, days)) {
        refuse("is not a date");
      } else if (f.type == PxType::Date) {
        if (i != s->size()) refuse("is not a date");
        EncodeInt(buf, 4, days);
      } else {
        if (i < s->size() && (!((*s)[i] == ' ' || (*s)[i] == 'T') || !ParseTime(*s, i + 1, ms))) refuse("is not a date and time");
        EncodeDouble(buf, static_cast<double>(days) * 86'400'000.0 + static_cast<double>(ms));
      }
      break;
    }
    case PxType::Bcd: {
      bool negative = false;
      std::string why;
      const std::string digits = BcdDigitsOf(v, f.decimals, negative, why);
      if (digits.empty()) refuse(why);
      PutBcd(buf, digits, negative, f.decimals);
      break;
    }
    case PxType::Bytes: {
      // Raw bytes, as many as the field holds; a shorter value is padded
      // with NULs, as the field is read back whole.
      const auto* s = std::get_if<std::string>(&v);
      if (!s) refuse("is not a byte string");
      if (s->size() > static_cast<size_t>(f.size)) refuse("is longer than the field's " + std::to_string(f.size) + " bytes");
      std::memset(buf, 0, static_cast<size_t>(f.size));
      std::memcpy(buf, s->data(), s->size());
      break;
    }
    default:
      refuse("cannot be written here: memo and BLOb fields are written with their .MB");
  }
  std::memcpy(p, buf, static_cast<size_t>(f.size));
}

}  // namespace db::paradox
