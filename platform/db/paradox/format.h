// The Paradox file layer: the byte layout of .DB and .PX files. Parsing and
// checking a table header, the field descriptors, and the codec between a
// record's bytes and db::Value for every field type of the format.
//
// Everything here works on memory; files are read and written by TableFile
// (table_file.h). Control data (headers, block headers) is little-endian;
// numbers inside records are stored high byte first with the top bit
// inverted (integers) or the sign handled as for doubles, which makes the
// byte order of a key its numeric order. All-zero bytes are NULL.
//
// Errors: ParseHeader throws EDatabaseError naming the file and what is wrong
// (truncated, unknown version or field type, encrypted, counts that cannot
// be right). EncodeField throws EDatabaseError naming the table, field and
// value when the field cannot hold the value; nothing is written then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/value.h"

namespace db::paradox {

// Field type codes as stored in the header.
enum class PxType : uint8_t {
  Alpha = 0x01,
  Date = 0x02,
  Short = 0x03,
  Long = 0x04,
  Currency = 0x05,
  Number = 0x06,
  Logical = 0x09,
  Memo = 0x0C,
  Blob = 0x0D,
  FmtMemo = 0x0E,
  Ole = 0x0F,
  Graphic = 0x10,
  Time = 0x14,
  Timestamp = 0x15,
  AutoInc = 0x16,
  Bcd = 0x17,
  Bytes = 0x18,
};

// Whether a field's value lies in its leader or the .MB (memo and BLOb types).
inline bool IsBlob(PxType t) {
  return t == PxType::Memo || t == PxType::Blob || t == PxType::FmtMemo || t == PxType::Ole || t == PxType::Graphic;
}

enum FileType : uint8_t {
  kKeyedDb = 0,
  kPrimaryIndex = 1,
  kUnkeyedDb = 2,
  // A secondary index is a keyed table of its own (.Xnn, .XGn) with a
  // primary index of its own (.Ynn, .YGn). Writers disagree on the codes
  // (one description gives 8 for every X file and 5 for every Y file), so
  // both readings are accepted, and which of the two a file is comes from
  // its name.
  kSingleIndexData = 3,
  kSingleIndexTree = 4,
  kSingleIndexDataMaintained = 5,
  kGroupIndexData = 6,
  kGroupIndexTree = 7,
  kGroupIndexDataMaintained = 8,
};
// Whether `type` may be that of a secondary index's records (.Xnn/.XGn) or of its tree (.Ynn/.YGn).
inline bool SecondaryDataType(uint8_t t) { return t == 3 || t == 5 || t == 6 || t == 8; }
inline bool SecondaryTreeType(uint8_t t) { return t == 4 || t == 5 || t == 7; }

struct PxField {
  std::string name;
  PxType type;
  int size = 0;     // bytes in the record
  int decimals = 0; // BCD only: the header's size byte
  int offset = 0;   // within the record
};

// A .DB or .PX header as this engine uses it.
struct Header {
  int recordSize = 0;
  int headerSize = 0;
  uint8_t fileType = 0;
  int blockSize = 0;        // bytes
  uint32_t numRecords = 0;
  int fileBlocks = 0;
  int firstBlock = 0;
  int lastBlock = 0;
  int indexRoot = 0;        // .PX only
  int indexLevels = 0;      // .PX only
  int keyFields = 0;
  uint8_t version = 0;      // the byte at 0x39
  int codePage = 0;         // 0: none recorded (3.x)
  uint8_t sortOrder = 0;
  // The byte at 0x2E, which Paradox moves when it restructures the table and
  // never when it writes records: a .VAL records it (validity.h).
  uint8_t structureCount = 0;
  std::string sortOrderName;  // "ascii", "intl"...; empty when the header has none
  uint32_t autoInc = 0;     // next autoincrement value
  int firstFreeBlock = 0;
  bool keyedWithoutKey = false;   // marked keyed, naming no key field: read as unkeyed
  std::string tableName;
  std::vector<PxField> fields;

  // A secondary index's records are keyed by every field but the last.
  bool Keyed() const { return fileType == kKeyedDb || SecondaryDataType(fileType); }
  bool Level4() const { return version >= 5; }
  int RecordsPerBlock() const { return (blockSize - 6) / recordSize; }
};

// Parses and checks the header of a .DB file (or, with index = true, a .PX)
// from its first bytes. `file` names the file in errors; `fileSize` is the
// whole file's size, checked against the block count. With secondary, the
// file is a secondary index's records (.Xnn/.XGn) or, with index as well,
// its tree (.Ynn/.YGn).
Header ParseHeader(const std::string& file, const uint8_t* data, size_t size, uint64_t fileSize,
                   bool index = false, bool secondary = false);

// The header bytes of a new 5.x table or of a .PX (headerSize bytes).
std::vector<uint8_t> BuildHeader(const Header& h, bool index);
// Rewrites the counts of an existing header in place (records, blocks,
// first/last block, free list, autoincrement, index root and levels).
void PatchCounts(uint8_t* header, const Header& h, bool index);

// The engine's kind for a stored type.
TFieldType KindOf(const PxField& f);
// The stored type for a kind asked of CreateTable, with its record size;
// nullopt when Paradox has no such type.
std::optional<PxField> FieldFor(TFieldType kind, int size);

// Big-endian numbers with the format's sign handling.
int64_t DecodeInt(const uint8_t* p, int size);       // requires not all zero
void EncodeInt(uint8_t* p, int size, int64_t v);
double DecodeDouble(const uint8_t* p);
void EncodeDouble(uint8_t* p, double v);
bool AllZero(const uint8_t* p, int size);

// Days from 1 Jan 1 (day 1) to and from civil dates.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

class CodePage;

// Decodes one field of a record. Alpha and memo leaders go through `cp` to
// UTF-8; a value the code page cannot convert throws EDatabaseError naming
// `table` and the field.
Value DecodeField(const PxField& f, const uint8_t* rec, const CodePage& cp, const std::string& table);
// Encodes a value into one field of a record (NULL clears it). Throws
// EDatabaseError naming the table, field and value when it does not fit:
// text too long or not in the code page, a number out of range, a value of
// the wrong kind, or a memo or BLOb field (IsBlob), which TableFile writes
// with its .MB.
void EncodeField(const PxField& f, const Value& v, uint8_t* rec, const CodePage& cp, const std::string& table);

// Little-endian control words.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

}  // namespace db::paradox
