// Small Paradox tables written from the format's description, for the
// variants that Paradox itself writes and that neither this engine nor pxlib
// makes: 3.x and 4.x headers, blocks of any size with the file ending after
// the used part of the last block, a .PX of its own block size and of one or
// two levels, BLOb fields of every type and size with their .MB, BCD fields,
// any code page and sort order. The writer knows the layout only from the
// format's description and shares no code with the engine, so that a test
// comparing the two compares two readings of the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace db::paradox::fixtures {

// Field type codes as the header stores them.
enum : uint8_t {
  kAlpha = 0x01, kDate = 0x02, kShort = 0x03, kLong = 0x04, kMoney = 0x05, kNumber = 0x06, kLogical = 0x09,
  kMemo = 0x0C, kBinary = 0x0D, kFmtMemo = 0x0E, kOle = 0x0F, kGraphic = 0x10, kBcd = 0x17, kBytes = 0x18,
};

struct Field {
  std::string name;
  uint8_t type;
  uint8_t size;   // as the header stores it: decimals for BCD
};

struct Table {
  std::string name;             // the files' stem: NAME.DB, NAME.PX, NAME.MB
  uint8_t version = 0x09;       // 0x03 3.0, 0x09 4.x, 0x0B 5.x, 0x0C 7.x
  int blockKiB = 1;
  int pxBlockKiB = 1;           // the .PX's own block size
  int codePage = 1252;          // recorded from 4.x on
  uint8_t sortOrder = 0;
  std::string sortOrderName = "ascii";
  int keyFields = 0;            // the first fields; 0: an unkeyed table
  bool markedKeyed = false;     // the keyed file type even without key fields
  int recordsPerBlock = 0;      // 0: as many as fit
  bool shortLastBlock = true;   // both files end after the used part of their last block
  std::vector<Field> fields;
  std::vector<std::vector<uint8_t>> records;   // whole records, in key order
};

// The bytes a field takes in a record, and a record's size.
int FieldBytes(const Field& f);
int RecordSize(const Table& t);
int FieldOffset(const Table& t, int field);

// Writes NAME.DB, and NAME.PX when the table is keyed, into `folder`.
void Write(const std::string& folder, const Table& t);

// Field encodings of the format, for building records.
std::vector<uint8_t> Int(int64_t v, int size);   // S, I, D: big-endian, top bit inverted
std::vector<uint8_t> Double(double v);            // N, $
// BCD from decimal text ("-12.5"); the field's decimals place the point.
std::vector<uint8_t> Bcd(const std::string& text, int decimals);
// A BLOb field of `size` bytes: the leader (up to size - 10 bytes of the
// value) and the reference to where the whole value lies (offset 0: in the
// leader alone).
std::vector<uint8_t> BlobField(int size, const std::string& leader, uint32_t offset, uint32_t length, uint16_t mod);

// Builds a record field by field.
class Record {
 public:
  explicit Record(const Table& t) : t_(t), bytes_(static_cast<size_t>(RecordSize(t)), 0) {}
  Record& Set(int field, const std::vector<uint8_t>& bytes);
  Record& Text(int field, const std::string& bytes);   // alpha: the bytes as given
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  const Table& t_;
  std::vector<uint8_t> bytes_;
};

// A .MB holding `values` each in a single-BLOb block of its own; returns each
// value's offset for its reference (the block's offset with index 0xFF).
std::vector<uint32_t> WriteMb(const std::string& path, const std::vector<std::string>& values);

// The sample tables of the tests, one of each variant.
// A 4.x price table keyed on a text code, `perBlock` records a block (0: as
// many as fit), 2 KiB blocks and a .PX of 1 KiB blocks.
Table Prices(const std::string& name, int rows, int perBlock);
// A 5.x table with a field of each BLOb type (G10, M30, F15, B11, O250)
// beside an Id and an Obs, writing its .MB into `folder`; `values` gets the
// values the BLOb fields of each record hold (empty: NULL).
Table Blobs(const std::string& folder, std::vector<std::vector<std::string>>* values = nullptr);
// A 5.x table of code page 1252 whose texts hold bytes that code page lacks
// (0x81, and 0x90 from DOS 850) beside readable ones and a price.
Table OutsideTheCodePage();
// Writes one folder for each variant under `root` (short blocks and a
// two-level .PX, BLOb fields, texts outside the code page, a 3.x table, a
// 7.x table of code page 936, BCD) and returns their paths.
std::vector<std::string> WriteSampleFolders(const std::string& root);

// The lines a shell command prints (the pxlib peer's dumps); `status` gets
// its exit status as pclose gives it.
std::vector<std::string> CommandLines(const std::string& command, int& status);

// Little-endian integers of 2 and 4 bytes at `at` in `b` (the format's
// byte order), for the writers of the fixture files.
void Le16(std::vector<uint8_t>& b, size_t at, uint32_t v);
void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace db::paradox::fixtures
